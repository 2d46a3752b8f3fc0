// The command's FFmpeg source on real clips made with ffmpeg: the literal
// rule at native size against the library's own reading of the sample clip,
// a stream whose picture size changes, packets that cannot be decoded, and a
// stalled TCP stream that a signal must still end at once.
#include "command_process.hpp"
#include "wall_clock.hpp"

#include <vedrano.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>

namespace {

using namespace testing_command;

const char *const kSample = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
constexpr double kSignalBound = wall_clock::bound(1.5); // generous: eight test processes at once

class FfmpegSource : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        haveFfmpeg_ = std::system("command -v ffmpeg >/dev/null 2>&1") == 0;
        dir_ = fs::temp_directory_path() / ("vedrano-ffmpeg-" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }
    void SetUp() override {
        if (!haveFfmpeg_ || !fs::exists(kSample))
            GTEST_SKIP() << "ffmpeg or the sample clip is missing";
    }
    static fs::path file(const std::string &name) {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        return dir_ / (std::string(info->name()) + "-" + name);
    }
    static std::unique_ptr<Command> command(const std::vector<std::string> &args) {
        return std::make_unique<Command>(VEDRANO_COMMAND, args, file("err.txt"));
    }
    static void make(const std::string &args) {
        const std::string line = "ffmpeg -nostdin -loglevel error -y " + args;
        ASSERT_EQ(std::system(line.c_str()), 0) << line;
    }
    static std::vector<int32_t> flat(const nlohmann::json &cells) {
        std::vector<int32_t> v;
        for (const auto &row : cells)
            for (const auto &c : row)
                v.push_back(c.get<int32_t>());
        return v;
    }

    static inline bool haveFfmpeg_ = false;
    static inline fs::path dir_;
};

// With the literal rule at native size the command's cells are the library's
// table on every frame, the library reading the clip through OpenCV itself.
TEST_F(FfmpegSource, TheLiteralRuleAtNativeSizeIsTheLibrarysTable) {
    constexpr int kCols = 8, kRows = 6, kDelta = 30, kFrames = 300;
    constexpr float kThreshold = 0.05f;
    auto c = command({"--json",         "--no-realtime",
                      "--detect-size",  "native",
                      "--channel",      "first",
                      "--learn",        "0",
                      "--hold",         "0",
                      "--light-change", "1",
                      "--shake",        "off",
                      "--grid",         "8x6",
                      "--delta",        "30",
                      "--threshold",    "0.05",
                      "--frames",       std::to_string(kFrames),
                      kSample});
    ASSERT_EQ(c->finish(60), 0) << c->err();
    const auto lines = c->frameLines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kFrames));

    vedranoSetConsole(VEDRANO_CONSOLE_SILENT, nullptr, nullptr);
    VedranoSource *source = vedranoSourceOpen(kSample);
    ASSERT_NE(source, nullptr) << vedranoLastError();
    VedranoSourceInfo info{};
    ASSERT_EQ(vedranoSourceInfo(source, &info), 0);
    ASSERT_EQ(vedranoStartHost(info.width, info.height), 0);
    setGrid(kCols, kRows, kDelta, kThreshold);
    std::vector<uint8_t> frame(static_cast<size_t>(info.width) * info.height * 3);
    long active = 0;
    for (int n = 0; n < kFrames; ++n) {
        ASSERT_EQ(vedranoSourceRead(source, frame.data(), info.width, info.height, info.width * 3,
                                    nullptr, nullptr),
                  0);
        ASSERT_EQ(vedranoProcessFrame(frame.data(), info.width, info.height, info.width * 3), 0);
        const std::vector<int32_t> table(getGrid(), getGrid() + kCols * kRows);
        ASSERT_EQ(flat(lines[n]["cells"]), table) << "frame " << n;
        active += std::count(table.begin(), table.end(), 1);
    }
    stopCapture();
    vedranoSourceClose(source);
    EXPECT_GT(active, 100) << "the clip has motion to compare";
}

// The first line says the source's size and the working picture's, as the
// option chooses it.
TEST_F(FfmpegSource, TheOpenedLineGivesBothSizes) {
    const fs::path clip = file("clip.mp4");
    make("-f lavfi -i testsrc=size=1280x720:rate=25 -frames:v 5 -c:v mpeg4 -q:v 5 " +
         clip.string());
    const struct {
        const char *detectSize;
        int width, height;
    } cases[] = {{nullptr, 640, 360}, {"320x240", 320, 240}, {"native", 1280, 720}};
    for (const auto &t : cases) {
        SCOPED_TRACE(t.detectSize ? t.detectSize : "default");
        std::vector<std::string> args{"--json", "--no-realtime"};
        if (t.detectSize)
            args.insert(args.end(), {"--detect-size", t.detectSize});
        args.push_back(clip.string());
        auto c = command(args);
        ASSERT_EQ(c->finish(30), 0) << c->err();
        ASSERT_FALSE(c->lines().empty());
        const auto &opened = c->lines().front();
        EXPECT_EQ(opened["type"], "opened") << opened.dump();
        EXPECT_EQ(opened["source_width"], 1280);
        EXPECT_EQ(opened["source_height"], 720);
        EXPECT_EQ(opened["detect_width"], t.width);
        EXPECT_EQ(opened["detect_height"], t.height);
        EXPECT_EQ(opened["live"], false);
        EXPECT_EQ(opened["fps"], 25.0);
        EXPECT_EQ(opened["frame_count"], 5);
        long openedLines = 0;
        for (const auto &line : c->lines())
            openedLines += line["type"] == "opened";
        EXPECT_EQ(openedLines, 1);
        EXPECT_EQ(c->frames(), 5);
    }
}

// A source shrunk onto the working picture, by the decoder itself (MPEG-4
// at 1/2, MJPEG at 1/4 or 1/2 on one decoder or four) or by the scaler (H.264, decoded without its
// loop filter), keeps every cell's motion: the cells equal those found at native size, and the cell
// under the moving box's centre is active on every frame.
TEST_F(FfmpegSource, AShrunkPictureKeepsEveryCellsMotion) {
    const struct {
        const char *name, *codec;
        int w, h;
        const char *threads; // --decoder-threads
    } cases[] = {
        {"mpeg4.avi", "-c:v mpeg4 -q:v 3", 768, 576, "0"},
        {"mjpeg.avi", "-c:v mjpeg -q:v 3", 1920, 1080, "0"}, // four decoders at once
        {"mjpeg-1.avi", "-c:v mjpeg -q:v 3", 1920, 1080, "1"},
        {"mjpeg-422.avi", "-c:v mjpeg -q:v 3 -pix_fmt yuvj422p", 1280, 720, "0"},
        {"h264.mp4", "-c:v libx264 -preset veryfast -pix_fmt yuv420p", 1280, 720, "0"},
    };
    constexpr int kFrames = 60, kCols = 8, kRows = 6;
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        const int bw = t.w / 10, bh = t.h / 5, y = t.h * 35 / 100;
        const fs::path clip = file(t.name);
        // A white box crossing a grey picture at W/5 pixels a second.
        make("-f lavfi -i \"color=c=0x606060:s=" + std::to_string(t.w) + "x" + std::to_string(t.h) +
             ":r=25[bg];color=c=white:s=" + std::to_string(bw) + "x" + std::to_string(bh) +
             ":r=25[fg];[bg][fg]overlay=x='20+t*" + std::to_string(t.w / 5) +
             "':y=" + std::to_string(y) + ":shortest=1\" -frames:v " + std::to_string(kFrames) +
             " " + t.codec + " " + clip.string());
        std::vector<std::vector<int32_t>> cells[2];
        for (int native = 0; native < 2; ++native) {
            std::vector<std::string> args = {
                "--json", "--no-realtime",  "--channel", "first",   "--learn", "0", "--hold",
                "0",      "--light-change", "1",         "--shake", "off"};
            if (native)
                args.insert(args.end(), {"--detect-size", "native"});
            args.insert(args.end(), {"--decoder-threads", t.threads, clip.string()});
            auto c = command(args);
            ASSERT_EQ(c->finish(60), 0) << c->err();
            for (const auto &line : c->frameLines())
                cells[native].push_back(flat(line["cells"]));
            ASSERT_EQ(cells[native].size(), static_cast<size_t>(kFrames));
        }
        long same = 0, active = 0;
        for (int n = 0; n < kFrames; ++n) {
            for (size_t k = 0; k < cells[0][n].size(); ++k) {
                same += cells[0][n][k] == cells[1][n][k];
                active += cells[0][n][k] == 1;
            }
            if (n == 0)
                continue;
            const double x = 20 + n / 25.0 * (t.w / 5) + bw / 2.0;
            const int col = static_cast<int>(x) / (t.w / kCols), row = (y + bh / 2) / (t.h / kRows);
            if (col < kCols) {
                EXPECT_EQ(cells[0][n][static_cast<size_t>(row * kCols + col)], 1) << "frame " << n;
            }
        }
        EXPECT_GE(same, kFrames * kCols * kRows * 99 / 100) << "cells agreeing with native size";
        EXPECT_GT(active, kFrames) << "the box is seen";
    }
}

// An H.264 file of short closed GOPs is decoded by several single-threaded
// decoders at once, a GOP each: the frames come in the stream's order with
// the same pixels as on one decoder, so every frame line (cells, levels,
// times) equals the one decoder's, and the frame threads' too.  Open GOPs
// stay on one decoder, and a GOP longer than a decoder may hold ahead keeps
// the frame threads; a loop rewinds the decoders in flight.
TEST_F(FfmpegSource, DecodersOnWholeGopsGiveTheOneDecodersFrames) {
    const struct {
        const char *name, *encode;
        int frames;
        bool gops; // decoded on whole GOPs at once
        std::vector<std::string> options;
    } cases[] = {
        {"closed.mp4", "-g 12 -bf 3", 80, true, {}},
        {"closed-7x5-loop.mp4",
         "-g 9 -keyint_min 3",
         80,
         true,
         {"--grid", "7x5", "--loop", "--frames", "200"}},
        {"scene-cuts.mp4", "-g 30 -keyint_min 2 -sc_threshold 100", 80, true, {}},
        {"open.mp4", "-g 12 -x264-params open-gop=1", 80, true, {}},
        {"long.mp4", "-g 100 -keyint_min 100", 150, false, {}},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        const fs::path clip = file(t.name);
        make(std::string("-i ") + kSample + " -frames:v " + std::to_string(t.frames) +
             " -vf scale=1280:720 -c:v libx264 -preset veryfast -pix_fmt yuv420p " + t.encode +
             " " + clip.string());
        std::vector<nlohmann::json> runs[3];
        const char *threads[] = {nullptr, "1", "4"};
        for (int k = 0; k < 3; ++k) {
            std::vector<std::string> args{"--json", "--no-realtime", "--log-level", "debug"};
            args.insert(args.end(), t.options.begin(), t.options.end());
            if (threads[k])
                args.insert(args.end(), {"--decoder-threads", threads[k]});
            args.push_back(clip.string());
            auto c = command(args);
            ASSERT_EQ(c->finish(60), 0) << c->err();
            const bool gops = c->err().find("each on whole GOPs") != std::string::npos;
            EXPECT_EQ(gops, k == 0 && t.gops) << "run " << k;
            for (auto line : c->frameLines()) {
                line.erase("fps");
                runs[k].push_back(line);
            }
        }
        const size_t expected = t.options.empty() ? static_cast<size_t>(t.frames) : 200u;
        ASSERT_EQ(runs[1].size(), expected);
        long active = 0;
        for (size_t n = 0; n < expected; ++n) {
            ASSERT_EQ(runs[0].at(n), runs[1][n]) << "frame " << n;
            ASSERT_EQ(runs[2].at(n), runs[1][n]) << "frame " << n;
            active += runs[1][n]["active"].get<long>();
        }
        EXPECT_GT(active, 0) << "the clip has motion to compare";
    }
}

// A stream whose picture size changes goes on: one warning, one event, a new
// reference, and every frame processed.
TEST_F(FfmpegSource, APictureSizeChangeKeepsItRunning) {
    const fs::path a = file("a.ts"), b = file("b.ts"), joined = file("joined.ts");
    make("-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 25 -c:v mpeg2video -q:v 4 " +
         a.string());
    make("-f lavfi -i smptebars=size=480x360:rate=25 -frames:v 25 -c:v mpeg2video -q:v 4 " +
         b.string());
    {
        std::ofstream out(joined, std::ios::binary);
        for (const auto &part : {a, b})
            out << std::ifstream(part, std::ios::binary).rdbuf();
    }
    auto c = command({"--json", "--no-realtime", joined.string()});
    ASSERT_EQ(c->finish(30), 0) << c->err();
    EXPECT_GE(c->frames(), 48);
    std::vector<nlohmann::json> resized;
    for (const auto &e : c->events())
        if (e["kind"] == "source_resized")
            resized.push_back(e);
    ASSERT_EQ(resized.size(), 1u) << c->err();
    EXPECT_NE(resized[0].value("reason", "").find("480x360"), std::string::npos);
    const long at = resized[0]["frame"].get<long>();
    EXPECT_GE(at, 22);
    EXPECT_LE(at, 26);
    // The first frame at the new size is the new reference: nothing active.
    for (const auto &line : c->frameLines()) {
        if (line["frame"].get<long>() == at + 1) {
            EXPECT_EQ(line["active"], 0) << line.dump();
        }
    }
    const std::string err = c->err();
    size_t lines = 0;
    for (size_t p = 0; (p = err.find("source_resized", p)) != std::string::npos; ++p)
        ++lines;
    EXPECT_EQ(lines, 1u) << err;
}

// Packets the decoder cannot use are skipped and counted, and the file
// still ends normally: at native size (FFmpeg's decoder) and reduced
// (libjpeg-turbo first, then FFmpeg's decoder for what it refuses).
TEST_F(FfmpegSource, CorruptPacketsAreCountedNotFatal) {
    for (const char *size : {"320x240", "1280x720"}) {
        SCOPED_TRACE(size);
        const fs::path clip = file(std::string(size) + ".avi");
        make(std::string("-f lavfi -i testsrc=size=") + size +
             ":rate=25 -frames:v 60 -c:v mjpeg -q:v 5 " + clip.string());
        // The packets' sizes and places in the file, from ffprobe (which
        // prints them in that order).
        const std::string probe =
            "ffprobe -v error -select_streams v -show_entries packet=size,pos "
            "-of csv=p=0 " +
            clip.string();
        std::FILE *p = popen(probe.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::vector<std::pair<long, long>> packets;
        long pos = 0, bytes = 0;
        while (std::fscanf(p, "%ld,%ld", &bytes, &pos) == 2)
            packets.emplace_back(pos, bytes);
        pclose(p);
        ASSERT_EQ(packets.size(), 60u);
        // Packets 20 to 24 become noise.
        std::fstream f(clip, std::ios::binary | std::ios::in | std::ios::out);
        std::mt19937 noise(7);
        for (int k = 20; k < 25; ++k) {
            std::string garbled(static_cast<size_t>(packets[k].second), '\0');
            for (char &b : garbled)
                b = static_cast<char>(noise());
            f.seekp(packets[k].first);
            f.write(garbled.data(), static_cast<std::streamsize>(garbled.size()));
        }
        f.close();
        auto c = command({"--json", "--no-realtime", clip.string()});
        ASSERT_EQ(c->finish(30), 0) << c->err();
        EXPECT_GE(c->frames(), 55);
        EXPECT_LT(c->frames(), 60);
        EXPECT_NE(c->err().find("corrupt packets or frames skipped"), std::string::npos)
            << c->err();
        EXPECT_TRUE(c->events().empty() || c->events()[0]["kind"] != "source_ended_early");
    }
}

// A TCP stream that stalls (the sender stopped, the connection kept): SIGINT
// and SIGTERM end the command at once, and --timeout ends the stall itself.
TEST_F(FfmpegSource, AStalledTcpStreamAnswersSignalsAndTheTimeout) {
    for (const int sig : {SIGINT, SIGTERM, 0}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "timeout");
        const int port = freePort();
        const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
        const pid_t server = [&] {
            const pid_t pid = fork();
            if (pid == 0) {
                setpgid(0, 0);
                execlp("ffmpeg", "ffmpeg", "-nostdin", "-loglevel", "quiet", "-re", "-f", "lavfi",
                       "-i", "testsrc=size=160x120:rate=25", "-t", "60", "-c:v", "mpeg2video", "-f",
                       "mpegts", (url + "?listen=1").c_str(), nullptr);
                _exit(127);
            }
            return pid;
        }();
        ASSERT_TRUE(waitListening(port, 10));
        const std::vector<std::string> bounds =
            sig ? std::vector<std::string>{"--timeout", "30", "--reconnect-for", "0"}
                : std::vector<std::string>{"--timeout", "1", "--no-reconnect"};
        auto args = bounds;
        args.insert(args.end(), {"--json", url});
        auto c = command(args);
        const bool streaming = c->waitFrames(5, 15).has_value();
        kill(server, SIGSTOP);
        usleep(500000);
        if (streaming && sig) {
            ASSERT_TRUE(c->running());
            c->signal(sig);
            const auto asked = Clock::now();
            EXPECT_EQ(c->finish(10), 0) << c->err();
            EXPECT_LT(secondsSince(asked), kSignalBound);
            EXPECT_NE(c->err().find("frames processed: "), std::string::npos) << c->err();
        } else if (streaming) {
            const auto stalled = Clock::now();
            EXPECT_EQ(c->finish(10), 3) << c->err();
            EXPECT_LT(secondsSince(stalled), 1 + 3.0);
            const auto events = c->events();
            ASSERT_EQ(events.size(), 2u);
            EXPECT_EQ(events[0]["kind"], "source_lost");
            EXPECT_NE(events[0].value("reason", "").find("frame within 1 s"), std::string::npos)
                << events[0].dump();
            EXPECT_EQ(events[1]["kind"], "source_gave_up");
        }
        kill(server, SIGCONT);
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
        ASSERT_TRUE(streaming) << c->err();
    }
}

} // namespace
