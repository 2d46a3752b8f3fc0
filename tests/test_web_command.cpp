// The vedrano command serving its dashboard: the event stream against the
// --json lines of the same run, the MJPEG stream, the state after the end,
// and the usage and environment errors of the dashboard's options.
#include "command_process.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <opencv2/imgcodecs.hpp>

using namespace testing_command;
using Json = nlohmann::json;

namespace {

// The picture tests rely on this clip's frames being 768 by 576, and the config test on its having
// movement outside two masked cells; a replacement needs both.
const char *const kClip = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

// The process id and the name keep runs and tests apart, and create_directories accepts a
// directory that is already there. Each test removes its directory as its last step, so a fatal
// assertion, which returns early, leaves err.txt behind to read.
fs::path scratch(const std::string &name) {
    const fs::path dir = fs::temp_directory_path() /
                         ("vedrano-web-command-" + std::to_string(getpid()) + "-" + name);
    fs::create_directories(dir);
    return dir;
}

// The port the command says it serves on, once it says so.
int servedPort(const Command &cmd, double timeout = 20) {
    const std::string said = "the dashboard is at http://127.0.0.1:";
    const auto start = Clock::now();
    // Polls the error output every 20 ms, because the command picks its port only once it runs.
    // atoi stops at the first character after the digits. A timeout gives 0, which callers turn
    // into a failure with ASSERT_GT.
    while (secondsSince(start) < timeout) {
        const std::string err = cmd.err();
        if (const auto at = err.find(said); at != std::string::npos)
            return std::atoi(err.c_str() + at + said.size());
        usleep(20000);
    }
    return 0;
}

TEST(WebCommand, EventStreamFramesEqualTheJsonLines) {
    const fs::path dir = scratch("sse");
    // Port 0 lets the system choose a free port, so parallel runs do not collide; the real number
    // comes from servedPort.
    Command cmd(VEDRANO_COMMAND,
                {"--json", "--serve", "127.0.0.1:0", "--no-realtime", "--fps", "40", "--frames",
                 "120", kClip},
                dir / "err.txt");
    const int port = servedPort(cmd);
    ASSERT_GT(port, 0) << cmd.err();
    // The reader thread fills received and ended without a lock. The test looks at them only after
    // join, which orders those writes before the reads.
    std::vector<Json> received;
    bool ended = false;
    std::thread reader([&] {
        httplib::Client cli("127.0.0.1", port);
        cli.set_read_timeout(20, 0);
        std::string buffer, name;
        // The chunks handed to this callback need not match events: one may hold several, or half
        // of one. The buffer keeps the unfinished tail until a blank line, two newlines in a row,
        // closes the event.
        cli.Get("/events", [&](const char *data, size_t length) {
            buffer.append(data, length);
            for (std::size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
                std::istringstream message(buffer.substr(0, end));
                buffer.erase(0, end + 2);
                // An event stream message without an event line has the type "message", hence the
                // default. A second data line would replace the first, so the test expects each
                // payload on one line.
                std::string event = "message", payload;
                for (std::string line; std::getline(message, line);) {
                    if (line.rfind("event: ", 0) == 0)
                        event = line.substr(7);
                    if (line.rfind("data: ", 0) == 0)
                        payload = line.substr(6);
                }
                if (event == "end")
                    ended = true;
                else if (event == "message" && !payload.empty())
                    received.push_back(Json::parse(payload));
            }
            // Returning false makes the library drop the transfer, so Get returns once the end
            // event has come and the thread can be joined.
            return !ended;
        });
    });
    ASSERT_TRUE(cmd.waitFrames(120, 60)) << cmd.err();
    reader.join();
    EXPECT_TRUE(ended);

    // Indexed by frame number, because the reader connects after the run has begun and its first
    // frame need not be the first line.
    std::map<long, Json> lines;
    for (const auto &j : cmd.lines())
        if (j.value("type", "") == "frame")
            lines[j["frame"].get<long>()] = j;
    int compared = 0;
    for (const auto &j : received) {
        if (j.value("type", "") != "frame")
            continue;
        const long frame = j["frame"];
        // Checked before the lookup, since operator[] on a map would insert an empty value for a
        // missing frame.
        ASSERT_TRUE(lines.count(frame)) << frame;
        const Json &line = lines[frame];
        EXPECT_EQ(j["cells"], line["cells"]) << frame;
        // A missing "levels" reads as null on both sides, so frames without it are equal, while
        // one present on only one side fails.
        EXPECT_EQ(j.value("levels", Json()), line.value("levels", Json())) << frame;
        EXPECT_EQ(j["active"], line["active"]) << frame;
        ++compared;
    }
    // Frames sent before the reader connected are lost to it, so half of the 120 is enough. The
    // bound also keeps the loop from passing on an empty stream.
    EXPECT_GE(compared, 60) << "of " << lines.size();

    // The run is over; the dashboard shows its last state until stopped.
    httplib::Client cli("127.0.0.1", port);
    auto state = cli.Get("/api/state");
    ASSERT_TRUE(state);
    const Json s = Json::parse(state->body);
    EXPECT_TRUE(s["ended"]);
    // Frames are numbered from 0, so a run of 120 ends with frame 119.
    EXPECT_EQ(s["frame"]["frame"], 119);
    EXPECT_EQ(s["frame"]["cells"], lines[119]["cells"]);
    EXPECT_TRUE(cmd.running());
    cmd.signal(SIGINT);
    EXPECT_EQ(cmd.finish(10), 0) << cmd.err();
    fs::remove_all(dir);
}

TEST(WebCommand, MjpegPartsAndPicturesHaveTheSourceSize) {
    const fs::path dir = scratch("mjpeg");
    Command cmd(VEDRANO_COMMAND, {"--serve", "127.0.0.1:0", "--loop", "--fps", "20", kClip},
                dir / "err.txt");
    const int port = servedPort(cmd);
    ASSERT_GT(port, 0) << cmd.err();
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(20, 0);
    std::string body;
    int parts = 0;
    // The markers are counted afresh over the whole body for each chunk, because one may be split
    // between two chunks. The transfer stops at the fourth marker: by then the three parts before
    // it are complete, and those are the ones decoded below.
    cli.Get("/stream.mjpg", [&](const char *data, size_t length) {
        body.append(data, length);
        parts = 0;
        for (std::size_t at = 0; (at = body.find("--vedranoframe\r\n", at)) != std::string::npos;
             ++at)
            ++parts;
        return parts < 4;
    });
    ASSERT_GE(parts, 4);
    std::size_t at = 0;
    for (int k = 0; k < 3; ++k) {
        const auto head = body.find("--vedranoframe\r\n", at);
        // "Content-Length: " is 16 characters long, and stoul stops at the carriage return after
        // the number.
        const auto length = std::stoul(body.substr(body.find("Content-Length: ", head) + 16));
        const auto start = body.find("\r\n\r\n", head) + 4;
        const cv::Mat picture =
            cv::imdecode(std::vector<uchar>(body.begin() + start, body.begin() + start + length),
                         cv::IMREAD_COLOR);
        ASSERT_FALSE(picture.empty());
        EXPECT_EQ(picture.cols, 768);
        EXPECT_EQ(picture.rows, 576);
        // The next search starts behind the picture's bytes, so nothing inside the compressed data
        // can be taken for a marker.
        at = start + length;
    }
    for (const char *path : {"/snapshot.png", "/heatmap.png"}) {
        auto res = cli.Get(path);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << path;
        const cv::Mat png =
            cv::imdecode(std::vector<uchar>(res->body.begin(), res->body.end()), cv::IMREAD_COLOR);
        EXPECT_EQ(png.cols, 768) << path;
        EXPECT_EQ(png.rows, 576) << path;
    }
    cmd.signal(SIGTERM);
    EXPECT_EQ(cmd.finish(10), 0) << cmd.err();
    fs::remove_all(dir);
}

TEST(WebCommand, StopsPromptlyWithStalledViewers) {
    const fs::path dir = scratch("stalled");
    // The library's plain rule keeps detection fast in every build (the
    // sanitizers' too), so a detector held up by a viewer stands out.
    Command cmd(VEDRANO_COMMAND,
                {"--json", "--serve", "127.0.0.1:0", "--no-realtime", "--loop", "--learn", "0",
                 "--shake", "off", kClip},
                dir / "err.txt");
    const int port = servedPort(cmd);
    ASSERT_GT(port, 0) << cmd.err();
    // Viewers that ask and then read nothing, and a connection that never asks.
    std::vector<int> held;
    // The four sockets stay open until the command has exited, so the stop is timed with all of
    // them still connected.
    for (const char *path : {"/stream.mjpg", "/events", "/stream.mjpg", ""}) {
        held.push_back(testing_command::stalledClient(port, path));
        ASSERT_GE(held.back(), 0) << path;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3)); // their buffers fill
    // Detection goes on at its own pace: 50 frames take well under a second
    // in a plain build and a few seconds under the sanitizers; a detector
    // that waited on a viewer's 5 s write timeout would make 6 at most.
    const long before = cmd.frames();
    // The count starts after the three seconds above, so frames made while the buffers still had
    // room do not help. The limit of 30 s divided by a 5 s wait per frame gives the 6 frames
    // mentioned above, far from 50.
    ASSERT_TRUE(cmd.waitFrames(before + 50, 30)) << cmd.err();
    const auto asked = Clock::now();
    cmd.signal(SIGINT);
    // The wait allows 10 s although the limit is 2 s, so a slow stop shows up as a measured time
    // and not only as a wait that ran out.
    EXPECT_EQ(cmd.finish(10), 0) << cmd.err();
    EXPECT_LT(secondsSince(asked), 2.0);
    for (int fd : held)
        close(fd);
    fs::remove_all(dir);
}

TEST(WebCommand, StopsWithinASecondBesideSlowClients) {
    const fs::path dir = scratch("slow");
    Command cmd(VEDRANO_COMMAND, {"--serve", "127.0.0.1:0", "--loop", "--fps", "20", kClip},
                dir / "err.txt");
    const int port = servedPort(cmd);
    ASSERT_GT(port, 0) << cmd.err();
    ASSERT_TRUE(cmd.waitCatching(SIGTERM, 10));
    // 100 connections from ten loopback addresses, each dripping its head.
    std::vector<int> slow;
    for (int i = 0; i < 100; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{}, server{};
        local.sin_family = server.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(0x7f000002u + static_cast<uint32_t>(i % 10));
        server.sin_port = htons(static_cast<uint16_t>(port));
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof server), 0);
        slow.push_back(fd);
    }
    // Atomic, because the test thread clears it while the drip thread reads it.
    std::atomic<bool> dripping{true};
    std::thread drip([&] {
        // The blank line that ends a request head is left out on purpose. After the last byte the
        // text starts again at "GET", so the head never completes. At one byte every 200 ms, its
        // 42 bytes take 8.4 s per round.
        const std::string head = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (std::size_t at = 0; dripping; at = (at + 1) % head.size()) {
            // The dripping goes on while the command exits. MSG_NOSIGNAL turns a write to a closed
            // connection into an error return; without it SIGPIPE would end the test program.
            for (int fd : slow)
                send(fd, &head[at], 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    // By now each slow connection has sent about five bytes, so the server is holding 100
    // unfinished heads when the health request arrives.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    httplib::Client cli("127.0.0.1", port);
    const auto asked = Clock::now();
    auto health = cli.Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_LT(secondsSince(asked), 1.0);
    const auto stopped = Clock::now();
    cmd.signal(SIGTERM);
    EXPECT_EQ(cmd.finish(10), 0) << cmd.err();
    const double took = secondsSince(stopped);
    std::printf("stopped in %.3f s beside 100 slow clients\n", took);
    EXPECT_LT(took, 1.0);
    // The thread is stopped and joined before the sockets are closed, or it could send on a
    // descriptor number that is already closed or reused.
    dripping = false;
    drip.join();
    for (int fd : slow)
        close(fd);
    fs::remove_all(dir);
}

// A wildcard bind is announced with addresses a browser can open, and only
// once every output is up: a later output that cannot bind leaves nothing said.
TEST(WebCommand, AnnouncesOnlyWhatIsUpWithAddressesThatOpen) {
    const fs::path dir = scratch("announce");
    {
        // The inner block ends this command before the second one starts.
        Command cmd(VEDRANO_COMMAND,
                    {"--serve", "0.0.0.0:0", "--loop", "--no-realtime", "--fps", "10", kClip},
                    dir / "err.txt");
        const std::string said = "the dashboard is at http://";
        std::string err;
        const auto start = Clock::now();
        while ((err = cmd.err()).find(said) == std::string::npos && secondsSince(start) < 20)
            usleep(20000);
        const auto at = err.find(said);
        ASSERT_NE(at, std::string::npos) << err;
        // Cut to the one announcing line, so that an address elsewhere in the error output does
        // not affect the checks.
        const std::string line = err.substr(at, err.find('\n', at) - at);
        EXPECT_EQ(line.find("0.0.0.0"), std::string::npos) << line;
        const auto loopback = line.find("http://127.0.0.1:");
        ASSERT_NE(loopback, std::string::npos) << line;
        const int port = std::atoi(line.c_str() + loopback + 17);
        httplib::Client cli("127.0.0.1", port);
        const auto r = cli.Get("/healthz");
        ASSERT_TRUE(r) << line;
        // The status does not matter here: an answer is enough to show that the announced address
        // reaches the server.
        EXPECT_NE(r->status, 0);
        cmd.signal(SIGINT);
        EXPECT_EQ(cmd.finish(10), 0) << cmd.err();
    }
    // A datagram socket holds a UDP port chosen by the system, and getsockname tells which. It
    // stays open until the command has failed on that port.
    const int taken = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    getsockname(taken, reinterpret_cast<sockaddr *>(&a), &length);
    Command cmd(VEDRANO_COMMAND,
                {"--serve", "127.0.0.1:0", "--osc-listen",
                 "127.0.0.1:" + std::to_string(ntohs(a.sin_port)), kClip},
                dir / "err2.txt");
    EXPECT_EQ(cmd.finish(20), 1);
    EXPECT_NE(cmd.err().find("--osc-listen cannot bind"), std::string::npos) << cmd.err();
    // The dashboard's own address was free, so silence about it shows that the announcement waits
    // for the other outputs.
    EXPECT_EQ(cmd.err().find("dashboard is at"), std::string::npos) << cmd.err();
    close(taken);
    fs::remove_all(dir);
}

TEST(WebCommand, ConfigFileFeedsTheRunAndOptionsWin) {
    const fs::path dir = scratch("config");
    const fs::path config = dir / "vedrano.toml";
    // The stream is a temporary that closes at the end of this statement, so the whole file is on
    // disk before the command reads it.
    std::ofstream(config) << "# a run from a file\n"
                          << "source = \"" << kClip << "\"\n"
                          << "json = true\n"
                          << "[detection]\n"
                          << "grid = \"4x3\"\n"
                          << "delta = 20\n"
                          << "[detection.masked] # saved by the dashboard\n"
                          << "grid = \"4x3\"\n"
                          << "cells = [[1, 1], [2, 1]]\n";
    {
        // The clip and the JSON output come from the file alone; the command line adds only the
        // frame limit that ends the run.
        Command cmd(VEDRANO_COMMAND, {"--config", config.string(), "--frames", "40"},
                    dir / "err.txt");
        ASSERT_EQ(cmd.finish(60), 0) << cmd.err();
        ASSERT_EQ(cmd.frames(), 40);
        long activeSomewhere = 0;
        for (const auto &j : cmd.lines()) {
            if (j.value("type", "") != "frame")
                continue;
            // The grid is written columns by rows, while the output is a list of rows: "4x3" gives
            // three rows of four.
            ASSERT_EQ(j["cells"].size(), 3u);
            ASSERT_EQ(j["cells"][0].size(), 4u);
            // The cells masked by hand in the file stay quiet.
            EXPECT_EQ(j["cells"][1][1], -1);
            EXPECT_EQ(j["cells"][1][2], -1);
            if (j.contains("levels")) {
                EXPECT_EQ(j["levels"][1][1], 0);
                EXPECT_EQ(j["levels"][1][2], 0);
            }
            // Summed over the run, since a single frame may have no active cell.
            activeSomewhere += j["active"].get<long>();
        }
        EXPECT_GT(activeSomewhere, 0); // the rest of the grid still sees the people
    }
    // The command line wins over the file; a mask saved for another grid is not applied.
    Command cmd(VEDRANO_COMMAND, {"--config", config.string(), "--frames", "5", "--grid", "2x2"},
                dir / "err.txt");
    ASSERT_EQ(cmd.finish(60), 0) << cmd.err();
    ASSERT_EQ(cmd.frames(), 5);
    // Two rows instead of three show that the option replaced the file's grid.
    EXPECT_EQ(cmd.lines().back()["cells"].size(), 2u);
    fs::remove_all(dir);
}

TEST(WebCommand, OptionErrorsAreUsageOrEnvironment) {
    const fs::path dir = scratch("errors");
    // This listener keeps its port occupied through the loop below, for the case that expects
    // "cannot serve".
    const int taken = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t len = sizeof a;
    getsockname(taken, reinterpret_cast<sockaddr *>(&a), &len);
    const std::string busy = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    const fs::path open = dir / "open-token", config = dir / "bad.toml";
    std::ofstream(open) << "0123456789abcdef0123456789abcdef\n";
    // Group and others may read this token file, which the command must refuse with a message
    // naming chmod 600.
    fs::permissions(open, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    std::ofstream(config) << "[detection]\ncolour = 3\n";
    // Status 2 stands for a mistake in the options or the config file, 1 for surroundings that do
    // not allow the run, such as a busy port or an unreadable token file. For instance, port 70000
    // is above 65535 and gives 2, while the well-formed busy address gives 1.
    const struct {
        std::vector<std::string> args;
        int status;
        const char *says;
    } cases[] = {
        {{"--serve", "nope:port"}, 2, "--serve"},
        {{"--serve", "127.0.0.1:70000"}, 2, "--serve"},
        {{"--serve", "::1:8080"}, 2, "brackets"},
        {{"--serve", "no-such-host.invalid:8080"}, 2, "resolved"},
        {{"--osc-listen", "[::1]:x"}, 2, "--osc-listen"},
        {{"--allow-host", "a.lan"}, 2, "--serve"},
        {{"--serve", "127.0.0.1:0", "--stream-fps", "0"}, 2, "--stream-fps"},
        {{"--config", config.string()}, 2, "colour"},
        {{"--serve", busy}, 1, "cannot serve"},
        {{"--serve", "127.0.0.1:0", "--token-file", open.string()}, 1, "chmod 600"},
        {{"--serve", "127.0.0.1:0", "--token-file", (dir / "none").string()}, 1, "token file"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        // Each case gets a valid source, so what is refused is the option under test and not a
        // missing clip.
        args.insert(args.end(), {"--frames", "1", kClip});
        Command cmd(VEDRANO_COMMAND, args, dir / "err.txt");
        // The message prints the first two arguments, so every case in the table needs at least
        // two.
        EXPECT_EQ(cmd.finish(30), c.status) << c.args[0] << " " << c.args[1] << "\n" << cmd.err();
        EXPECT_NE(cmd.err().find(c.says), std::string::npos) << cmd.err();
    }
    close(taken);
    fs::remove_all(dir);
}

} // namespace
