// The command on real sources over loopback: clips made with ffmpeg, an
// MJPEG-over-HTTP server that stops and comes back, servers that never
// answer, a FIFO with no writer.  Every case bounds how long it may take and
// stops what it started.
#include "command_process.hpp"
#include "wall_clock.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>

namespace {

using namespace testing_command;

// Generous: a loaded machine runs eight test processes at once.
constexpr double kSignalBound = wall_clock::bound(1.5);

class LiveSources : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        haveFfmpeg_ = std::system("command -v ffmpeg >/dev/null 2>&1") == 0;
        dir_ = fs::temp_directory_path() / ("vedrano-live-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        if (!haveFfmpeg_)
            return;
        clip_ = dir_ / "clip.avi";
        const std::string make = "ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                                 "testsrc=size=160x120:rate=25 -frames:v 40 -c:v mjpeg -q:v 5 " +
                                 clip_.string();
        ASSERT_EQ(std::system(make.c_str()), 0);
        // The same clip cut in the middle: the header still says 40 frames.
        cut_ = dir_ / "cut.avi";
        const auto size = fs::file_size(clip_);
        std::ifstream in(clip_, std::ios::binary);
        std::string bytes(size / 2, '\0');
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        std::ofstream(cut_, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }
    void SetUp() override {
        if (!haveFfmpeg_)
            GTEST_SKIP() << "ffmpeg is not installed";
    }

    static fs::path file(const std::string &name) {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        return dir_ / (std::string(info->name()) + "-" + name);
    }
    static std::unique_ptr<Command> command(const std::vector<std::string> &args) {
        return std::make_unique<Command>(VEDRANO_COMMAND, args, file("err.txt"));
    }

    static inline bool haveFfmpeg_ = false;
    static inline fs::path dir_, clip_, cut_;
};

TEST_F(LiveSources, AClipThatEndsEndsWithStatusZero) {
    auto c = command({"--json", "--no-realtime", clip_.string()});
    ASSERT_EQ(c->finish(20), 0) << c->err();
    EXPECT_EQ(c->frames(), 40);
    EXPECT_TRUE(c->events().empty()) << c->events().front().dump();
    EXPECT_FALSE(c->badLine());
    EXPECT_NE(c->err().find("frames processed: 40"), std::string::npos) << c->err();
}

TEST_F(LiveSources, ALoopKeepsCountingAndMediaTimeKeepsGrowing) {
    auto c = command({"--json", "--loop", "--frames", "100", clip_.string()});
    ASSERT_EQ(c->finish(30), 0) << c->err();
    const auto lines = c->frameLines();
    ASSERT_EQ(lines.size(), 100u);
    double last = -1;
    for (size_t n = 0; n < lines.size(); ++n) {
        EXPECT_EQ(lines[n]["frame"], n);
        EXPECT_EQ(lines[n]["source_frame"], n % 40) << n;
        EXPECT_GT(lines[n]["time"].get<double>(), last) << n;
        last = lines[n]["time"].get<double>();
    }
    // 100 frames at 25 a second, continued across two rewinds.
    EXPECT_NEAR(last, 99 / 25.0, 0.05);
}

TEST_F(LiveSources, AClosedPipeEndsItQuietly) {
    const fs::path snapshot = file("snap.png");
    auto c = command({"--json", "--loop", "--snapshot", snapshot.string(), clip_.string()});
    ASSERT_TRUE(c->waitFrames(3, 60)) << c->err();
    c->closeOutput();
    EXPECT_EQ(c->finish(5), 141) << c->err();
    EXPECT_TRUE(fs::exists(snapshot)) << "pictures are still written";
}

TEST_F(LiveSources, AFileCutShortEndsEarlyWithStatusThree) {
    // No motion events, so the source's event is the first.
    auto c = command({"--json", "--min-cells", "1000000", cut_.string()});
    ASSERT_EQ(c->finish(20), 3) << c->err();
    const auto events = c->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["kind"], "source_ended_early");
    EXPECT_GE(events[0]["seq"], 1);
    EXPECT_FALSE(events[0].value("reason", "").empty());
    EXPECT_EQ(events[0]["frame"], c->frames() - 1);
    EXPECT_GT(c->frames(), 5);
    EXPECT_LT(c->frames(), 40);
    EXPECT_NE(c->err().find("frames processed: " + std::to_string(c->frames())), std::string::npos);
}

TEST_F(LiveSources, PacingFollowsTheFileOrTheCap) {
    const struct {
        std::vector<std::string> args;
        double atLeast; // seconds the run must take
    } cases[] = {
        // 25 frames of a 25 fps clip in real time: a second, less the first frame.
        {{"--realtime", "--frames", "25"}, 0.9},
        // A switch given off is its opposite.
        {{"--no-realtime=off", "--frames", "25"}, 0.9},
        // Five frames at a cap of 10 a second.
        {{"--no-realtime", "--fps", "10", "--frames", "6"}, 0.45},
    };
    for (const auto &t : cases) {
        auto args = t.args;
        args.push_back("--json");
        args.push_back(clip_.string());
        auto c = command(args);
        ASSERT_EQ(c->finish(20), 0) << c->err();
        EXPECT_GE(c->elapsed(), t.atLeast) << args[0];
        // A file loses no frame to pacing.
        const auto lines = c->frameLines();
        for (size_t n = 0; n < lines.size(); ++n)
            EXPECT_EQ(lines[n]["source_frame"], n) << args[0];
    }
    // Without the options, a file plays as fast as it decodes.
    auto fast = command({"--json", "--loop", "--frames", "400", clip_.string()});
    ASSERT_EQ(fast->finish(20), 0);
    EXPECT_LT(fast->elapsed(), 400 / 25.0 / 2);
}

TEST_F(LiveSources, AStreamThatStopsAndComesBackReconnects) {
    const int port = freePort();
    MjpegServer server(port, file("ffmpeg.txt"));
    ASSERT_TRUE(server.listening());
    auto c = command({"--json", "--timeout", "2", "--reconnect-for", "30", server.url()});
    ASSERT_TRUE(c->waitFrames(10, 15)) << c->err();
    server.stop();
    const auto stopped = Clock::now();
    const auto lost = c->waitEvent("source_lost", 10);
    ASSERT_TRUE(lost) << c->err();
    EXPECT_LT(secondsSince(stopped), 2 + 3.0);
    const long before = c->frames();
    // Another picture: against the old reference most cells would be active.
    server.start("smptebars");
    ASSERT_TRUE(server.listening());
    const auto back = c->waitEvent("source_back", 15);
    ASSERT_TRUE(back) << c->err();
    // The first frame after the return is the new reference: nothing active.
    const auto next = c->waitFrames(before + 1, 10);
    ASSERT_TRUE(next) << c->err();
    EXPECT_EQ((*next)["frame"], before) << "the frame counter keeps counting";
    EXPECT_EQ((*next)["active"], 0);
    ASSERT_TRUE(c->waitFrames(before + 5, 10));
    c->signal(SIGINT);
    const auto asked = Clock::now();
    EXPECT_EQ(c->finish(10), 0) << c->err();
    EXPECT_LT(secondsSince(asked), kSignalBound);
    const auto events = c->events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0]["kind"], "source_lost");
    EXPECT_GT(events[1]["seq"], events[0]["seq"]);
    EXPECT_EQ(events[1]["kind"], "source_back");
    EXPECT_GE((*back)["time"].get<double>(), (*lost)["time"].get<double>());
    EXPECT_FALSE(c->badLine());
}

// A stream that comes back at another picture size is a size change as one
// mid-stream is: one event and one warning, a new reference, and the working
// picture chosen anew unless a size was asked for.
TEST_F(LiveSources, AStreamBackAtAnotherSizeIsResized) {
    const struct {
        std::vector<std::string> args;
        const char *size, *detected;
    } cases[] = {
        {{}, "1280x720", "640x360"},
        {{"--detect-size", "native"}, "640x480", "640x480"},
        {{"--detect-size", "320x240"}, "640x480", "320x240"},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.size);
        MjpegServer server(freePort(), file("ffmpeg.txt"));
        ASSERT_TRUE(server.listening());
        std::vector<std::string> args{"--json", "--timeout", "1", "--reconnect-for", "30"};
        args.insert(args.end(), t.args.begin(), t.args.end());
        args.push_back(server.url());
        auto c = command(args);
        ASSERT_TRUE(c->waitFrames(10, 15)) << c->err();
        server.stop();
        ASSERT_TRUE(c->waitEvent("source_lost", 10)) << c->err();
        server.start("testsrc", t.size);
        ASSERT_TRUE(server.listening());
        const auto resized = c->waitEvent("source_resized", 15);
        ASSERT_TRUE(resized) << c->err();
        EXPECT_EQ(resized->value("reason", ""),
                  std::string("the picture is now ") + t.size + ", detected at " + t.detected);
        const long before = c->frames();
        ASSERT_TRUE(c->waitFrames(before + 10, 15)) << c->err();
        c->signal(SIGINT);
        EXPECT_EQ(c->finish(10), 0) << c->err();
        // The first frame at the new size is the new reference: nothing active.
        const auto &lines = c->lines();
        const auto event = std::find(lines.begin(), lines.end(), *resized);
        const auto next = std::find_if(event, lines.end(), [](const nlohmann::json &j) {
            return j.value("type", "") == "frame";
        });
        ASSERT_NE(next, lines.end());
        EXPECT_EQ((*next)["active"], 0) << next->dump();
        std::vector<std::string> kinds;
        for (const auto &e : c->events())
            kinds.push_back(e["kind"]);
        EXPECT_EQ(kinds,
                  (std::vector<std::string>{"source_lost", "source_back", "source_resized"}));
        const std::string err = c->err();
        // One line says so.
        EXPECT_NE(err.find("source_resized"), std::string::npos) << err;
        EXPECT_EQ(err.find("source_resized"), err.rfind("source_resized")) << err;
    }
}

// A source lost during an event ends the event, and its clip is written at
// once, whole, with what it has: no frame comes to make its post-roll.
TEST_F(LiveSources, AClipBeingRecordedIsWrittenWhenTheSourceIsLost) {
    MjpegServer server(freePort(), file("ffmpeg.txt"));
    ASSERT_TRUE(server.listening());
    const fs::path clips = file("clips");
    auto c = command({"--json", "--timeout", "1", "--reconnect-for", "60", "--post", "30",
                      "--clip-dir", clips.string(), server.url()});
    ASSERT_TRUE(c->waitEvent("motion_start", 15)) << c->err();
    ASSERT_TRUE(c->waitFrames(25, 10)) << c->err(); // a second of frames in the clip
    server.stop();
    const auto end = c->waitLine(
        [](const nlohmann::json &j) {
            return j.value("kind", "") == "motion_end" && j.value("reason", "") == "source_lost";
        },
        10);
    ASSERT_TRUE(end) << c->err();
    const std::string clip = end->value("clip", "");
    ASSERT_FALSE(clip.empty()) << end->dump();
    // Well before the 30 s post-roll, and while the command waits for the source.
    const auto lostAt = Clock::now();
    while (!fs::exists(clip) && secondsSince(lostAt) < 10)
        usleep(50000);
    ASSERT_TRUE(fs::exists(clip)) << c->err();
    EXPECT_TRUE(c->running());
    const std::string probe = "ffprobe -v error -count_frames -select_streams v -show_entries "
                              "stream=nb_read_frames -of csv=p=0 " +
                              clip + " > " + file("probe.txt").string();
    ASSERT_EQ(std::system(probe.c_str()), 0);
    EXPECT_GE(std::stol(slurp(file("probe.txt"))), 25) << "the frames up to the loss";
    c->signal(SIGINT);
    EXPECT_EQ(c->finish(10), 0) << c->err();
}

TEST_F(LiveSources, CorruptFramesOfAStreamAreSkippedNotALoss) {
    // An MJPEG stream whose every 50th frame is garbled after its first bytes
    // (no tables, no frame header), served as it is by ffmpeg.
    const fs::path clean = file("clean.mjpeg"), corrupt = file("corrupt.mjpeg");
    ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                           "testsrc=size=160x120:rate=25 -t 12 -c:v mjpeg -q:v 5 -f mjpeg " +
                           clean.string())
                              .c_str()),
              0);
    std::string bytes = slurp(clean);
    std::vector<size_t> starts;
    for (size_t at = bytes.find("\xff\xd8\xff"); at != std::string::npos;
         at = bytes.find("\xff\xd8\xff", at + 3))
        starts.push_back(at);
    ASSERT_GT(starts.size(), 250u);
    int garbled = 0;
    for (size_t k = 25; k + 1 < starts.size(); k += 50, ++garbled)
        for (size_t q = starts[k] + 20; q + 2 < starts[k + 1]; ++q)
            bytes[q] = static_cast<char>(static_cast<unsigned char>(bytes[q]) * 7 + 13);
    std::ofstream(corrupt, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const int port = freePort();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    const pid_t server =
        spawn({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "mjpeg", "-framerate", "25",
               "-i", corrupt.string(), "-c", "copy", "-f", "mpjpeg", "-listen", "1", url},
              nullptr, file("ffmpeg.txt"));
    ASSERT_TRUE(waitListening(port, 10));
    auto c = command({"--json", "--timeout", "2", url});
    // Past four corrupt frames (one every 2 s).
    ASSERT_TRUE(c->waitFrames(220, 20)) << c->err();
    c->signal(SIGINT);
    EXPECT_EQ(c->finish(10), 0) << c->err();
    kill(-server, SIGKILL);
    waitpid(server, nullptr, 0);
    EXPECT_TRUE(c->events().empty()) << c->events().front().dump();
    EXPECT_NE(c->err().find("a frame could not be read (corrupt or cut); skipped"),
              std::string::npos)
        << c->err();
    // Frame numbers run on with no gap; media time grows.
    const auto frames = c->frameLines();
    for (size_t n = 1; n < frames.size(); ++n) {
        EXPECT_EQ(frames[n]["frame"], n);
        EXPECT_GE(frames[n]["time"].get<double>(), frames[n - 1]["time"].get<double>());
    }
    EXPECT_GE(garbled, 4);
}

TEST_F(LiveSources, AStreamThatStaysLostGivesUp) {
    const struct {
        const char *name;
        bool stall; // the server stops sending but keeps the connection
        std::vector<std::string> args;
        double atLeast, atMost; // seconds from the loss to the end
    } cases[] = {
        {"server gone", false, {"--timeout", "2", "--reconnect-for", "2"}, 2, 2 + 2 + 3.0},
        {"server gone, no reconnect", false, {"--timeout", "2", "--no-reconnect"}, 0, 3.0},
        // A read that waits for --timeout, then reconnects that time out too.
        {"stream stalled", true, {"--timeout", "1", "--reconnect-for", "2"}, 3, 1 + 2 + 1 + 3.0},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        MjpegServer server(freePort(), file("ffmpeg.txt"));
        ASSERT_TRUE(server.listening());
        auto args = t.args;
        args.push_back("--json");
        args.push_back(server.url());
        auto c = command(args);
        ASSERT_TRUE(c->waitFrames(5, 15)) << c->err();
        if (t.stall)
            server.pause();
        else
            server.stop();
        const auto lost = Clock::now();
        EXPECT_EQ(c->finish(t.atMost + 10), 3) << c->err();
        const double took = secondsSince(lost);
        EXPECT_GE(took, t.atLeast);
        EXPECT_LT(took, t.atMost);
        const auto events = c->events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0]["kind"], "source_lost");
        EXPECT_EQ(events[1]["kind"], "source_gave_up");
        EXPECT_FALSE(events[1].value("reason", "").empty());
        EXPECT_NE(c->err().find("frames processed:"), std::string::npos);
    }
}

TEST_F(LiveSources, SourcesThatNeverAnswerTimeOut) {
    SilentServer silent;
    const fs::path fifo = file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string udp = "udp://127.0.0.1:" + std::to_string(freePort(SOCK_DGRAM));
    const std::string sources[] = {"tcp://127.0.0.1:" + std::to_string(silent.port()),
                                   "http://127.0.0.1:" + std::to_string(silent.port()) + "/", udp,
                                   fifo.string()};
    for (const std::string &source : sources) {
        auto c = command({"--json", "--timeout", "1", source});
        EXPECT_EQ(c->finish(10), 1) << source << c->err();
        EXPECT_LT(c->elapsed(), 1 + 3.0) << source;
        EXPECT_NE(c->err().find("vedrano: cannot open " + source), std::string::npos) << c->err();
        EXPECT_EQ(c->frames(), 0);
    }
    EXPECT_GE(silent.accepted(), 2u) << "the command reached the server";
}

// Image sequences have no bound of their own inside the library: a file of
// the sequence that blocks (a FIFO) is caught by the command's watchdog, and
// a signal still ends the command while the open hangs.
TEST_F(LiveSources, TheWatchdogBoundsAnImageSequence) {
    const fs::path seq = file("seq");
    fs::create_directories(seq);
    const std::string make = "ffmpeg -nostdin -loglevel error -f lavfi -i "
                             "testsrc=size=160x120:rate=25 -frames:v 10 -start_number 0 " +
                             (seq / "f%03d.png").string();
    ASSERT_EQ(std::system(make.c_str()), 0);
    ASSERT_EQ(mkfifo((seq / "f010.png").c_str(), 0600), 0);
    const std::string pattern = (seq / "f%03d.png").string();
    auto timed = command({"--json", "--timeout", "1", pattern});
    const int status = timed->finish(10);
    // The start of a loaded machine counts too; under the default timeout of
    // 5 s still, so a watchdog that ignored --timeout fails here.
    EXPECT_LT(timed->elapsed(), 1 + 3.5);
    if (timed->frames() == 0) { // the open read ahead into the FIFO
        EXPECT_EQ(status, 1) << timed->err();
        EXPECT_NE(timed->err().find("vedrano: cannot open " + pattern + ": no answer within 1 s"),
                  std::string::npos)
            << timed->err();
    } else { // the read of the eleventh frame hung
        EXPECT_EQ(status, 3) << timed->err();
        ASSERT_EQ(timed->events().size(), 2u);
        EXPECT_EQ(timed->events()[0]["kind"], "source_lost");
        EXPECT_EQ(timed->events()[1]["kind"], "source_gave_up");
    }
    for (int sig : {SIGINT, SIGTERM}) {
        auto c = command({"--json", "--timeout", "30", pattern});
        usleep(500000);
        ASSERT_TRUE(c->waitCatching(sig, 10)) << c->err();
        ASSERT_TRUE(c->running());
        c->signal(sig);
        const auto asked = Clock::now();
        EXPECT_EQ(c->finish(10), 0) << c->err();
        EXPECT_LT(secondsSince(asked), kSignalBound);
        EXPECT_NE(c->err().find("frames processed: "), std::string::npos);
    }
}

// A live source hands over its newest frame only: a detector capped at 5
// frames a second skips the frames in between instead of queueing them.
TEST_F(LiveSources, ALiveSourceGivesTheNewestFrame) {
    MjpegServer server(freePort(), file("ffmpeg.txt"));
    ASSERT_TRUE(server.listening());
    auto c = command({"--json", "--fps", "5", server.url()});
    ASSERT_TRUE(c->waitFrames(8, 20)) << c->err();
    c->signal(SIGTERM);
    EXPECT_EQ(c->finish(10), 0) << c->err();
    const auto lines = c->frameLines();
    ASSERT_GE(lines.size(), 8u);
    for (size_t n = 3; n < lines.size(); ++n) {
        const long step =
            lines[n]["source_frame"].get<long>() - lines[n - 1]["source_frame"].get<long>();
        // 25 frames a second sampled 5 times a second.
        EXPECT_GE(step, 3) << n;
        EXPECT_LE(step, 8) << n;
    }
}

// --detect-fps takes a live stream's frames evenly at the rate asked, and a
// reload of the config file changes it while running.
TEST_F(LiveSources, TheDetectRateTakesEvenlySpacedFramesAndChangesLive) {
    MjpegServer server(freePort(), file("ffmpeg.txt"));
    ASSERT_TRUE(server.listening());
    const fs::path config = file("vedrano.toml");
    const auto write = [&](const char *rate) {
        std::ofstream(config) << "[detection]\ndetect_fps = " << rate << "\n";
    };
    write("5");
    auto c = command({"--json", "--config", config.string(), server.url()});
    ASSERT_TRUE(c->waitFrames(12, 20)) << c->err();
    ASSERT_TRUE(c->waitCatching(SIGHUP, 5));
    write("12.5");
    c->signal(SIGHUP);
    const auto reloaded = Clock::now();
    while (c->err().find("changed detect_fps = 12.5") == std::string::npos &&
           secondsSince(reloaded) < 10)
        usleep(50000);
    ASSERT_NE(c->err().find("changed detect_fps = 12.5"), std::string::npos) << c->err();
    const long before = c->frames();
    ASSERT_TRUE(c->waitFrames(before + 14, 20)) << c->err();
    c->signal(SIGTERM);
    EXPECT_EQ(c->finish(10), 0) << c->err();
    const auto lines = c->frameLines();
    const auto steps = [&](size_t from, size_t to) {
        std::vector<long> out;
        for (size_t n = from + 1; n < to; ++n)
            out.push_back(lines[n]["source_frame"].get<long>() -
                          lines[n - 1]["source_frame"].get<long>());
        return out;
    };
    // 25 frames a second: every fifth, then every second (two or three apart).
    for (long step : steps(2, 12))
        EXPECT_EQ(step, 5);
    for (long step : steps(static_cast<size_t>(before) + 4, lines.size()))
        EXPECT_TRUE(step == 2 || step == 3) << step;
}

// With H.264 B-frames and a rate far below the stream's, the decoder skips the
// frames nothing refers to: positions still count the stream's frames.
TEST_F(LiveSources, SkippedBFramesKeepTheirPlaces) {
    TsServer server(freePort(), file("ffmpeg.txt"),
                    {"-c:v", "libx264", "-preset", "veryfast", "-bf", "3", "-g", "50"}, "320x240");
    ASSERT_TRUE(server.listening());
    auto c = command({"--json", "--detect-fps", "5", server.url()});
    const bool streamed = c->waitFrames(25, 30).has_value();
    c->signal(SIGTERM);
    EXPECT_EQ(c->finish(10), 0) << c->err();
    ASSERT_TRUE(streamed) << c->err() << slurp(file("ffmpeg.txt"));
    const auto lines = c->frameLines();
    // The first frames come in a burst from the open; then one in five.
    const long from = lines[5]["source_frame"], to = lines.back()["source_frame"];
    const double mean = static_cast<double>(to - from) / static_cast<double>(lines.size() - 6);
    EXPECT_NEAR(mean, 5.0, 0.5);
    for (size_t n = 6; n < lines.size(); ++n) {
        const long step =
            lines[n]["source_frame"].get<long>() - lines[n - 1]["source_frame"].get<long>();
        EXPECT_GE(step, 3) << n;
        EXPECT_LE(step, 7) << n;
    }
}

// What a process holds: threads, open files, resident memory.
struct Held {
    long threads = 0, files = 0, rssKb = 0;
};
Held heldBy(pid_t pid) {
    Held h;
    const fs::path proc = "/proc/" + std::to_string(pid);
    for ([[maybe_unused]] const auto &e : fs::directory_iterator(proc / "task"))
        ++h.threads;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator(proc / "fd"))
        ++h.files;
    std::ifstream status(proc / "status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            h.rssKb = std::stol(line.substr(6));
    return h;
}

// The UDP sockets `pid` holds, from /proc/net/udp's inodes.
long udpSockets(pid_t pid) {
    std::set<std::string> udp;
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::istringstream f(line);
        std::string field;
        for (int k = 0; k < 10 && f >> field; ++k) {
        }
        udp.insert(field); // the tenth field is the inode
    }
    long n = 0;
    for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(e.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0 && udp.count(target.substr(8, target.size() - 9)))
            ++n;
    }
    return n;
}

// RTSP is carried over TCP unless --rtsp-transport udp asks otherwise.
TEST_F(LiveSources, RtspGoesOverTcpByDefault) {
    if (!RtspServer::available())
        GTEST_SKIP() << "GStreamer's RTSP server, x264enc or rtph264pay is missing";
    RtspServer server(freePort(), file("server.txt"));
    ASSERT_TRUE(server.listening()) << slurp(file("server.txt"));
    const struct {
        std::vector<std::string> args;
        bool udp;
    } cases[] = {
        {{}, false}, {{"--rtsp-transport", "tcp"}, false}, {{"--rtsp-transport", "udp"}, true}};
    for (const auto &t : cases) {
        SCOPED_TRACE(t.args.empty() ? "default" : t.args[1]);
        auto args = t.args;
        args.insert(args.end(), {"--json", server.url()});
        auto c = command(args);
        ASSERT_TRUE(c->waitFrames(10, 20)) << c->err();
        EXPECT_EQ(udpSockets(c->pid()) > 0, t.udp);
        c->signal(SIGTERM);
        EXPECT_EQ(c->finish(10), 0) << c->err();
    }
}

// An RTSP server stopped and started five times: the command reconnects
// each time over TCP, and holds no more threads, files or memory after the
// fifth return than after the second.
TEST_F(LiveSources, AnRtspServerThatRestartsIsReconnectedWithoutGrowth) {
    if (!RtspServer::available())
        GTEST_SKIP() << "GStreamer's RTSP server, x264enc or rtph264pay is missing";
    RtspServer server(freePort(), file("server.txt"));
    ASSERT_TRUE(server.listening()) << slurp(file("server.txt"));
    auto c = command({"--json", "--timeout", "2", "--reconnect-for", "30", server.url()});
    ASSERT_TRUE(c->waitFrames(10, 20)) << c->err();
    const auto nth = [&](const char *kind, int n, double timeout) {
        int seen = 0;
        return c->waitLine(
            [&](const nlohmann::json &j) {
                return j.value("type", "") == "event" && j["kind"] == kind && ++seen >= n;
            },
            timeout);
    };
    Held second;
    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE("restart " + std::to_string(round));
        server.stop();
        ASSERT_TRUE(nth("source_lost", round, 10)) << c->err();
        server.start(round % 2 ? "ball" : "smpte");
        ASSERT_TRUE(server.listening());
        ASSERT_TRUE(nth("source_back", round, 20)) << c->err();
        ASSERT_TRUE(c->waitFrames(c->frames() + 10, 10)) << c->err();
        if (round == 2)
            second = heldBy(c->pid());
    }
    const Held fifth = heldBy(c->pid());
    for (const auto &[name, value] : {std::pair{"threads", fifth.threads - second.threads},
                                      std::pair{"files", fifth.files - second.files},
                                      std::pair{"rss_kb", fifth.rssKb - second.rssKb}})
        RecordProperty(std::string(name) + "_grown", std::to_string(value));
    RecordProperty("after_second", std::to_string(second.threads) + " threads, " +
                                       std::to_string(second.files) + " files, " +
                                       std::to_string(second.rssKb) + " kB");
    EXPECT_LE(fifth.threads, second.threads);
    EXPECT_LE(fifth.files, second.files);
#if !defined(__SANITIZE_ADDRESS__) // ASan's quarantine keeps what was freed resident
    // Allocators keep some slack; a leaked frame or decoder would be megabytes a round.
    EXPECT_LE(fifth.rssKb, second.rssKb + 4096) << second.rssKb << " kB after the second";
#endif
    c->signal(SIGTERM);
    const auto asked = Clock::now();
    EXPECT_EQ(c->finish(10), 0) << c->err();
    EXPECT_LT(secondsSince(asked), kSignalBound);
    const auto events = c->events();
    ASSERT_EQ(events.size(), 10u) << c->err();
    for (size_t k = 0; k < events.size(); ++k)
        EXPECT_EQ(events[k]["kind"], k % 2 ? "source_back" : "source_lost") << k;
    EXPECT_FALSE(c->badLine());
}

// SIGINT and SIGTERM end the command within the bound whatever it is doing,
// with the summary written: HTTP, RTSP and plain TCP sources that never
// answer (opening), stream, stall with the connection kept, or drop it and
// are being reopened.
TEST_F(LiveSources, SignalsEndItInEveryPhase) {
    enum class Phase { Opening, Streaming, Stalled, Reconnecting };
    const struct {
        Phase phase;
        const char *name;
    } phases[] = {{Phase::Opening, "opening"},
                  {Phase::Streaming, "streaming"},
                  {Phase::Stalled, "stalled"},
                  {Phase::Reconnecting, "reconnecting"}};
    const struct {
        const char *name;
        std::string (*silent)(int port); // a URL on a server that never answers
        std::unique_ptr<ServerProcess> (*make)(int port, const fs::path &log);
        bool available;
    } kinds[] = {
        {"http", [](int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; },
         [](int port, const fs::path &log) -> std::unique_ptr<ServerProcess> {
             return std::make_unique<MjpegServer>(port, log);
         },
         true},
        {"rtsp", [](int port) { return "rtsp://127.0.0.1:" + std::to_string(port) + "/test"; },
         [](int port, const fs::path &log) -> std::unique_ptr<ServerProcess> {
             return std::make_unique<RtspServer>(port, log);
         },
         RtspServer::available()},
        {"tcp", [](int port) { return "tcp://127.0.0.1:" + std::to_string(port); },
         [](int port, const fs::path &log) -> std::unique_ptr<ServerProcess> {
             return std::make_unique<TsServer>(port, log);
         },
         true},
    };
    std::string missing; // kinds whose test server is not installed
    for (const auto &kind : kinds) {
        if (!kind.available) {
            missing += std::string(missing.empty() ? "" : ", ") + kind.name;
            continue;
        }
        for (const auto &p : phases)
            for (int sig : {SIGINT, SIGTERM}) {
                SCOPED_TRACE(std::string(kind.name) + " " + p.name +
                             (sig == SIGINT ? " SIGINT" : " SIGTERM"));
                SilentServer silent;
                std::unique_ptr<ServerProcess> server;
                std::string url = kind.silent(silent.port());
                if (p.phase != Phase::Opening) {
                    server = kind.make(freePort(), file("server.txt"));
                    ASSERT_TRUE(server->listening()) << slurp(file("server.txt"));
                    url = server->url();
                }
                // Long bounds, so only the signal can end it; a stream that
                // stopped is lost after its timeout, then reopened for ever.
                auto c =
                    command({"--json", "--timeout", p.phase == Phase::Reconnecting ? "2" : "30",
                             "--reconnect-for", "0", url});
                if (p.phase == Phase::Opening) {
                    // However long a loaded machine takes to start it.
                    const auto launched = Clock::now();
                    while (silent.accepted() == 0 && secondsSince(launched) < 20)
                        usleep(10000);
                    usleep(200000);
                    EXPECT_GE(silent.accepted(), 1u);
                } else {
                    ASSERT_TRUE(c->waitFrames(5, 20)) << c->err();
                }
                if (p.phase == Phase::Stalled) {
                    server->pause();
                    usleep(500000);
                }
                if (p.phase == Phase::Reconnecting) {
                    server->stop();
                    ASSERT_TRUE(c->waitEvent("source_lost", 10)) << c->err();
                    usleep(300000);
                }
                ASSERT_TRUE(c->running());
                ASSERT_TRUE(c->waitCatching(sig, 20)) << "a signal before its handler kills it";
                const long framesBefore = c->frames();
                c->signal(sig);
                const auto asked = Clock::now();
                EXPECT_EQ(c->finish(10), 0) << c->err();
                EXPECT_LT(secondsSince(asked), kSignalBound);
                const std::string err = c->err();
                EXPECT_NE(err.find("frames processed: "), std::string::npos) << err;
                EXPECT_GE(c->frames(), framesBefore);
                EXPECT_FALSE(c->badLine());
                if (server)
                    server->stop();
            }
    }
    if (!missing.empty())
        GTEST_SKIP() << "no test server for " << missing << " (scripts/deps.sh installs them)";
}

} // namespace
