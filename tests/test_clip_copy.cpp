// Event clips copied from an H.264 (or HEVC) source's packets, through the
// vedrano command, read back by ffprobe alone: the clip's packets are a run
// of the source's own, from a key frame, covering every frame the event's
// span holds; other sources are encoded as before.
#include "command_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace fs = std::filesystem;
using nlohmann::json;
using testing_command::shellQuote;
using testing_command::slurp;

namespace {

const char *const kSample = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
constexpr double kPre = 1.05, kPost = 1.05; // off the frame grid: no frame sits on an edge

// A command's standard output, its standard error in `err`.
std::string capture(const std::string &command, std::string *err = nullptr) {
    const fs::path errFile =
        fs::temp_directory_path() / ("vedrano-clipcopy-err-" + std::to_string(getpid()) + ".txt");
    std::string out;
    if (FILE *p = popen((command + " 2>" + shellQuote(errFile.string())).c_str(), "r")) {
        char buf[65536];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        pclose(p);
    }
    if (err)
        *err = slurp(errFile);
    fs::remove(errFile);
    return out;
}

// 3 s of the sample's empty first frame, 4 s of people walking, 6 s empty,
// at 10 frames a second, `repeats` times; encoded by ffmpeg with `codec`.
void makeScene(const fs::path &out, const std::string &codec, int repeats = 1) {
    std::string graph = "[0]split=3[a][b][c];"
                        "[a]trim=start_frame=0:end_frame=1,loop=loop=29:size=1,setpts=N/10/TB[s1];"
                        "[b]trim=start_frame=1:end_frame=41,setpts=N/10/TB[m];"
                        "[c]trim=start_frame=0:end_frame=1,loop=loop=59:size=1,setpts=N/10/TB[s2];"
                        "[s1][m][s2]concat=n=3:v=1:a=0,setpts=N/10/TB";
    graph += repeats > 1
                 ? ",loop=loop=" + std::to_string(repeats - 1) + ":size=130,setpts=N/10/TB[o]"
                 : "[o]";
    const std::string cmd = "ffmpeg -v error -y -i " + shellQuote(kSample) + " -filter_complex " +
                            shellQuote(graph) + " -map '[o]' -r 10 " + codec + " " +
                            shellQuote(out.string());
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

struct Packet {
    double pts = 0;
    bool key = false;
    std::string hash;
};

// The video packets in decode order, as ffprobe reads them.
std::vector<Packet> packetsOf(const fs::path &file) {
    const std::string text =
        capture("ffprobe -v error -select_streams v:0 -show_packets -show_data_hash md5 "
                "-show_entries packet=pts_time,flags,data_hash -of csv=p=0 " +
                shellQuote(file.string()));
    std::vector<Packet> v;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string pts, flags, hash;
        std::getline(fields, pts, ',');
        std::getline(fields, flags, ',');
        std::getline(fields, hash, ',');
        v.push_back({std::stod(pts), flags.find('K') != std::string::npos, hash});
    }
    return v;
}

json streamOf(const fs::path &file, const std::string &entries, const std::string &extra = "",
              std::string *err = nullptr) {
    const std::string text = capture("ffprobe -v error " + extra +
                                         " -select_streams v:0 -show_entries stream=" + entries +
                                         " -of json " + shellQuote(file.string()),
                                     err);
    return json::parse(text)["streams"][0];
}

struct ClipRun {
    int status = -1;
    std::vector<json> lines;
    std::string err;
    std::vector<json> motion() const {
        std::vector<json> v;
        for (const auto &l : lines)
            if (l["type"] == "event" && l["kind"].get<std::string>().rfind("motion_", 0) == 0)
                v.push_back(l);
        return v;
    }
};

ClipRun runCommand(const fs::path &dir, const std::vector<std::string> &args) {
    testing_command::Command c(VEDRANO_COMMAND, args, dir / "err.txt");
    ClipRun r;
    r.status = c.finish(120);
    r.lines = c.lines();
    r.err = c.err();
    return r;
}

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Why the clip is not a copy of the source's packets from the last key frame
// at or before `spanFrom` through `spanTo`, or "".
std::string notACopy(const std::vector<Packet> &source, const std::vector<Packet> &clip,
                     double spanFrom, double spanTo) {
    if (clip.empty())
        return "the clip has no packets";
    if (!clip.front().key)
        return "the clip does not start on a key frame";
    // Every packet the same bytes at the same time from the start as in the
    // source, from a key frame of the source on; only the pictures of an
    // open GOP that show before its key frame (they need the GOP before) are
    // left out.
    for (size_t k = 0; k < source.size(); ++k) {
        if (!source[k].key || source[k].hash != clip.front().hash)
            continue;
        std::vector<size_t> run; // the source's packets the clip holds
        for (size_t i = k; i < source.size() && run.size() < clip.size(); ++i)
            if (source[i].pts >= source[k].pts)
                run.push_back(i);
        bool same = run.size() == clip.size();
        for (size_t j = 0; j < run.size() && same; ++j)
            same = source[run[j]].hash == clip[j].hash &&
                   std::abs((source[run[j]].pts - source[k].pts) - clip[j].pts) < 1e-3;
        if (!same)
            continue;
        for (size_t i = 0; i < source.size(); ++i)
            if (source[i].pts >= spanFrom && source[i].pts <= spanTo &&
                std::find(run.begin(), run.end(), i) == run.end())
                return "the source's frame at " + std::to_string(source[i].pts) +
                       " s is missing from the clip";
        // From the last key frame by the pre-roll: no longer a lead-in than needed.
        for (size_t i = k + 1; i < source.size(); ++i)
            if (source[i].key && source[i].pts <= spanFrom)
                return "the clip starts at the key frame at " + std::to_string(source[k].pts) +
                       " s, not at the last one before the pre-roll";
        return "";
    }
    return "the clip's packets are no run of the source's";
}

class ClipCopy : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = testing_command::testFolder("vedrano-clipcopy"); }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

} // namespace

// Each source as the command takes it: an H.264 or HEVC stream of 8-bit
// 4:2:0 is copied; anything else, or --clip-encode, is encoded to H.264.
TEST_F(ClipCopy, CopiedFromH264AndHevcEncodedOtherwise) {
    struct Case {
        const char *name, *file, *codec;
        bool copied;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {"H.264 with B-frames, a key frame a second",
         "h264.mp4",
         "-c:v libx264 -g 10 -pix_fmt yuv420p",
         true,
         {}},
        {"HEVC",
         "hevc.mp4",
         "-c:v libx265 -x265-params log-level=error:keyint=10 -pix_fmt yuv420p -tag:v hvc1",
         true,
         {}},
        {"H.264 in Matroska, no B-frames, a key frame in 2.5 s",
         "h264.mkv",
         "-c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p",
         true,
         {}},
        {"H.264 in 4:2:2, which browsers do not play",
         "h264-422.mp4",
         "-c:v libx264 -g 10 -pix_fmt yuv422p",
         false,
         {}},
        {"MJPEG", "mjpeg.avi", "-c:v mjpeg -q:v 3", false, {}},
        {"H.264 with --clip-encode",
         "h264.mp4",
         "-c:v libx264 -g 10 -pix_fmt yuv420p",
         false,
         {"--clip-encode"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path scene = dir_ / c.file, clips = dir_ / "clips";
        fs::remove_all(clips);
        makeScene(scene, c.codec);
        std::vector<std::string> args = {
            "--json", "--no-realtime",      "--min-cells",  "3",     "--log-level",
            "debug",  "--clip-dir",         clips.string(), "--pre", std::to_string(kPre),
            "--post", std::to_string(kPost)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(scene.string());
        const ClipRun r = runCommand(dir_, args);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto events = r.motion();
        ASSERT_EQ(events.size(), 2u) << r.err;
        const auto &start = events[0], &end = events[1];
        const fs::path clip = start["clip"].get<std::string>();
        EXPECT_EQ(end["clip"], start["clip"]);
        // Only the clip: no temporary left behind.
        ASSERT_TRUE(fs::exists(clip)) << r.err;
        EXPECT_EQ(std::distance(fs::directory_iterator(clips), fs::directory_iterator()), 1);

        // It decodes whole, with no error.
        std::string errors;
        const json s = streamOf(clip, "codec_name,profile,pix_fmt,width,nb_read_frames,start_time",
                                "-count_frames", &errors);
        EXPECT_EQ(errors, "");
        EXPECT_NEAR(std::stod(s["start_time"].get<std::string>()), 0.0, 1e-3);
        // The encoder is opened for an encoded clip only.
        EXPECT_EQ(has(r.err, "a clip copied from the source's"), c.copied) << r.err;
        EXPECT_EQ(has(r.err, "a clip encoded with"), !c.copied) << r.err;
        const double from = start["time"].get<double>() - kPre,
                     to = end["time"].get<double>() + kPost;
        if (c.copied) {
            // The source's parameter sets and profile, and its very packets.
            const std::string entries = "codec_name,profile,width,height,extradata_hash";
            const json a = streamOf(scene, entries, "-show_data_hash md5"),
                       b = streamOf(clip, entries, "-show_data_hash md5");
            EXPECT_EQ(a, b);
            EXPECT_EQ(notACopy(packetsOf(scene), packetsOf(clip), from, to), "");
        } else {
            EXPECT_EQ(s["codec_name"], "h264");
            EXPECT_EQ(s["pix_fmt"], "yuv420p");
            long covered = 0;
            for (const auto &l : r.lines)
                if (l["type"] == "frame" && l["time"] >= from && l["time"] <= to)
                    ++covered;
            EXPECT_EQ(std::stol(s["nb_read_frames"].get<std::string>()), covered);
        }
    }
}

// SIGTERM while a copied clip is being written: the command ends at once,
// and the clip is whole (ffprobe decodes it with no error) or absent.
TEST_F(ClipCopy, ACopiedClipCutBySigtermIsWholeOrAbsent) {
    const fs::path scene = dir_ / "scene.mp4", clips = dir_ / "clips";
    makeScene(scene, "-c:v libx264 -g 10 -pix_fmt yuv420p");
    testing_command::Command c(VEDRANO_COMMAND,
                               {"--json", "--realtime", "--min-cells", "3", "--log-level", "debug",
                                "--clip-dir", clips.string(), "--pre", "1", "--post", "3",
                                scene.string()},
                               dir_ / "err.txt");
    ASSERT_TRUE(c.waitCatching(SIGTERM, 10));
    const auto start = c.waitEvent("motion_start", 20);
    ASSERT_TRUE(start) << c.err();
    usleep(1500 * 1000);
    c.signal(SIGTERM);
    const auto signalled = testing_command::Clock::now();
    EXPECT_EQ(c.finish(5), 0) << c.err();
    EXPECT_LT(testing_command::secondsSince(signalled), 2.0);
    for (const auto &entry : fs::directory_iterator(clips))
        EXPECT_NE(entry.path().filename().string()[0], '.') << "a temporary was left";
    const fs::path clip = (*start)["clip"].get<std::string>();
    EXPECT_TRUE(has(c.err(), "a clip copied from the source's h264 packets")) << c.err();
    if (fs::exists(clip)) {
        std::string errors;
        const json s = streamOf(clip, "codec_name,nb_read_frames", "-count_frames", &errors);
        EXPECT_EQ(errors, "");
        EXPECT_GE(std::stol(s["nb_read_frames"].get<std::string>()), 10);
    }
}

// A source whose key frames are further apart than the packets held for a
// pre-roll may reach: clips are encoded from then on, said once; the clip
// copied before is whole.
TEST_F(ClipCopy, AGopTooLongFallsBackToEncodingOnce) {
    const fs::path scene = dir_ / "scene.mp4", clips = dir_ / "clips";
    // 26 s with one key frame: two events, at 3 s and at 16 s.
    makeScene(scene, "-c:v libx264 -g 1000 -sc_threshold 0 -pix_fmt yuv420p", 2);
    const ClipRun r = runCommand(dir_, {"--json", "--no-realtime", "--min-cells", "3",
                                        "--log-level", "debug", "--clip-dir", clips.string(),
                                        "--pre", "1", "--post", "1", scene.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto events = r.motion();
    ASSERT_EQ(events.size(), 4u) << r.err;
    const std::string note =
        "clips are encoded from here on: the source gives no key frame for 10 s";
    EXPECT_EQ(r.err.find(note), r.err.rfind(note)) << r.err;
    EXPECT_TRUE(has(r.err, note)) << r.err;
    for (const size_t k : {0u, 2u}) {
        const fs::path clip = events[k]["clip"].get<std::string>();
        ASSERT_TRUE(fs::exists(clip)) << clip;
        EXPECT_TRUE(has(r.err, (k == 0 ? "a clip copied from the source's h264 packets: "
                                       : "a clip encoded with libx264: ")))
            << r.err;
        std::string errors;
        const json s = streamOf(clip, "codec_name,nb_read_frames", "-count_frames", &errors);
        EXPECT_EQ(errors, "") << clip;
        EXPECT_GE(std::stol(s["nb_read_frames"].get<std::string>()), 40) << clip;
    }
}

// A live H.264 stream (MPEG-TS over TCP on loopback, from ffmpeg at its own
// rate): its clip is copied too, its Annex B packets muxed as MP4 wants them.
TEST_F(ClipCopy, ALiveH264StreamIsCopiedToo) {
    const fs::path scene = dir_ / "scene.mp4", clips = dir_ / "clips";
    makeScene(scene, "-c:v libx264 -g 10 -bf 0 -pix_fmt yuv420p");
    const int port = testing_command::freePort();
    const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
    const pid_t server =
        testing_command::spawn({"ffmpeg", "-v", "error", "-re", "-i", scene.string(), "-c", "copy",
                                "-f", "mpegts", url + "?listen=1"},
                               nullptr, dir_ / "server.txt");
    ASSERT_GT(server, 0);
    ASSERT_TRUE(testing_command::waitListening(port, 10));
    testing_command::Command c(VEDRANO_COMMAND,
                               {"--json", "--min-cells", "3", "--log-level", "debug", "--clip-dir",
                                clips.string(), "--pre", "1", "--post", "1", "--no-reconnect", url},
                               dir_ / "err.txt");
    const auto end = c.waitEvent("motion_end", 30);
    const int status = c.finish(30); // the stream ends with the file
    kill(-server, SIGKILL);
    testing_command::waitFor(server, 5);
    ASSERT_TRUE(end) << c.err();
    EXPECT_EQ(status, 3) << c.err(); // lost, as a live stream that ends is
    const fs::path clip = (*end)["clip"].get<std::string>();
    ASSERT_TRUE(fs::exists(clip)) << c.err();
    EXPECT_TRUE(has(c.err(), "a clip copied from the source's h264 packets")) << c.err();
    EXPECT_FALSE(has(c.err(), "a clip encoded with")) << c.err();
    std::string errors;
    const json s =
        streamOf(clip, "codec_name,profile,nb_read_frames,start_time", "-count_frames", &errors);
    EXPECT_EQ(errors, "");
    EXPECT_EQ(s["profile"], streamOf(scene, "profile")["profile"]);
    EXPECT_NEAR(std::stod(s["start_time"].get<std::string>()), 0.0, 1e-3);
    // The event's 4 s and more, from a key frame at or before the pre-roll.
    EXPECT_GE(std::stol(s["nb_read_frames"].get<std::string>()), 50);
    EXPECT_TRUE(packetsOf(clip).front().key);
}
