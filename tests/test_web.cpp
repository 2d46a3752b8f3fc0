// The web dashboard over loopback with a real HTTP client, fed by a small
// detector of its own over the sample clip.
#include "command_process.hpp"
#include "outputs/web/web_server.hpp"
#include "prometheus_text.hpp"
#include "settings.hpp"
#include "wall_clock.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Source of every frame fed to the servers. PicturesAndTheEndedState expects pictures of 768 by
// 576, this clip's size, so another clip needs those numbers changed too.
const char *const kClip = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

// Plays the clip into an output as the command's detector does: settings
// taken from the hub between frames, cells from a per-cell share of changed
// pixels against the first frame.
class ClipDriver {
  public:
    // Holds references only: the output and the hub must outlive the driver. The fixture therefore
    // destroys the driver before it stops or replaces the server.
    ClipDriver(tool::Output &out, tool::SettingsHub &hub) : out_(out), hub_(hub) {}

    // Runs `frames` frames on the calling thread.
    void run(long frames, std::chrono::milliseconds pause = 0ms) {
        // The driver's own copy of the settings. It is refreshed only by take() at the top of a
        // frame, so one frame is computed with one grid, delta and threshold, even if a request
        // changes the hub meanwhile.
        tool::Settings s = hub_.current();
        for (long n = 0; n < frames && !stop_; ++n) {
            cv::Mat picture;
            // A failed read is taken as the end of the clip: the file is opened again and read
            // from its start. Frame numbers go on counting, as frame_ is not reset.
            if (!capture_.read(picture)) {
                capture_.open(kClip);
                ASSERT_TRUE(capture_.read(picture));
            }
            bool renew = false;
            hub_.take(s, renew);
            // The first picture becomes the reference, and so does the current one when take()
            // sets renew. copyTo gives the reference pixels of its own; the frame that renews it
            // differs from it nowhere, so its shares are all 0.
            if (reference_.empty() || renew)
                picture.copyTo(reference_);
            cv::Mat diff, changed;
            cv::absdiff(picture, reference_, diff);
            cv::cvtColor(diff, changed, cv::COLOR_BGR2GRAY);
            // Comparing a matrix with a number gives 255 where it holds and 0 elsewhere, which
            // countNonZero below turns into a count of changed pixels.
            changed = changed >= s.delta;
            // Whole pixels only, so a grid that doesn't divide the picture leaves a strip at the
            // right or bottom uncounted. With 768x576, a 4x3 grid has cells of 192x192; a 5x4 grid
            // has cells of 153x144 and leaves out 3 columns of pixels.
            const int cw = picture.cols / s.cols, ch = picture.rows / s.rows;
            std::vector<int32_t> cells(static_cast<size_t>(s.cols) * s.rows);
            std::vector<float> levels(cells.size());
            long active = 0;
            for (int r = 0; r < s.rows; ++r)
                for (int c = 0; c < s.cols; ++c) {
                    // Row by row: cell (c, r) lies at r * cols + c, so (2, 3) in an 8-column grid
                    // is element 26.
                    const size_t k = static_cast<size_t>(r) * s.cols + c;
                    // Dividing by a double keeps the fraction; two integers would give only 0 or
                    // 1. In a 192x192 cell, 4608 changed pixels of 36864 give 0.125.
                    const float share = static_cast<float>(
                        cv::countNonZero(changed(cv::Rect(c * cw, r * ch, cw, ch))) /
                        double(cw * ch));
                    const bool masked = s.handMask.contains({c, r});
                    levels[k] = masked ? 0.0f : share;
                    // 1 is an active cell, -1 a quiet one. A share equal to the threshold counts
                    // as active, and a masked cell is quiet whatever its share, even with a
                    // threshold of 0.
                    cells[k] = !masked && share >= s.threshold ? 1 : -1;
                    active += cells[k] == 1;
                }
            // The frame only points at cells, levels and picture, which are locals of this loop
            // round. The pointers are dead once the round ends.
            tool::FrameInfo f;
            f.frame = frame_;
            f.sourceFrame = frame_;
            // Time comes from the frame number at 25 frames a second, not from the clock, so it
            // doesn't depend on the pause or the load: frame 50 is at 2.0 s.
            f.time = frame_ / 25.0;
            f.cols = s.cols;
            f.rows = s.rows;
            f.cells = cells.data();
            f.levels = levels.data();
            f.active = active;
            f.picture = &picture;
            f.fps = 25;
            {
                // The line is stored before the output gets the frame, so a number that a client
                // has received can already be looked up. The lock is released before out_.frame(),
                // so line() doesn't wait for a slow output.
                std::lock_guard lock(mutex_);
                lines_[frame_] = tool::frameJsonLine(f, false);
            }
            // Times only the output's handling of the frame, without decoding, the cell arithmetic
            // or the pause. StalledViewersNeverHoldUpTheDetector puts a bound on the longest of
            // these.
            const auto started = std::chrono::steady_clock::now();
            out_.frame(f);
            longest_ = std::max(longest_, std::chrono::steady_clock::now() - started);
            ++frame_;
            // frame_ belongs to the thread that runs the loop; frames_ is its atomic copy for
            // other threads, and is raised only after the output has returned from the frame.
            frames_ = frame_;
            std::this_thread::sleep_for(pause);
        }
    }
    // Runs until stopped, on a thread of its own.
    void start(std::chrono::milliseconds pause = 5ms) {
        // 2^40 frames stand for "no end": at 5 ms each that is well over a century, so in practice
        // only stop_ ends the loop.
        thread_ = std::thread([this, pause] { run(1L << 40, pause); });
    }
    // May be called more than once: the joinable() check lets the destructor run it again after a
    // test already has. stop_ is never cleared, so a stopped driver makes no more frames;
    // startServer makes a new one.
    void stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    ~ClipDriver() { stop(); }

    // Gives the JSON line recorded for a frame, or an empty string for a number that was never
    // made. Parsing that empty string as JSON throws, so a made-up frame number can't pass a
    // comparison.
    std::string line(long frame) {
        std::lock_guard lock(mutex_);
        auto at = lines_.find(frame);
        return at == lines_.end() ? "" : at->second;
    }
    long frames() const { return frames_; }
    // A plain field written by the loop without a lock. Read it after run() on the same thread, or
    // after stop() has joined the driver's thread.
    std::chrono::steady_clock::duration longest() const { return longest_; }
    // Waits 10 ms up to 1000 times, about 10 s, and then returns whether or not the frames came. A
    // caller that depends on them has to check for itself.
    void waitForFrames(long n) {
        for (int i = 0; i < 1000 && frames_ < n; ++i)
            std::this_thread::sleep_for(10ms);
    }

  private:
    tool::Output &out_;
    tool::SettingsHub &hub_;
    cv::VideoCapture capture_{kClip};
    cv::Mat reference_;
    long frame_ = 0;
    std::atomic<long> frames_{0};
    std::atomic<bool> stop_{false};
    std::chrono::steady_clock::duration longest_{};
    std::mutex mutex_;
    std::map<long, std::string> lines_;
    std::thread thread_;
};

using testing_command::stalledClient;

// Each test gets a hub with default settings, a running server on a port of its own and a driver
// that plays into that server. Settings travel from an HTTP request through the server to the hub,
// and from there to the driver at its next frame; the frame goes back through the server to the
// test's client. The driver makes no frames until a test calls run() or start().
class Web : public ::testing::Test {
  protected:
    void SetUp() override { startServer({}); }
    // The driver goes first: its thread may be inside server_->frame(), and its destructor joins
    // that thread before the server is stopped.
    void TearDown() override {
        driver_.reset();
        if (server_)
            server_->stop();
    }
    // Also replaces a running server, for tests that need another configuration. The old driver
    // refers to the old server and must go first. The hub stays, so settings changed earlier in
    // the test carry over, while the new driver counts frames from 0 again.
    void startServer(tool::WebConfig config, const tool::RunState *run = nullptr) {
        driver_.reset();
        if (server_)
            server_->stop();
        // Port 0 lets the system choose a free port, so test runs side by side don't collide. The
        // real number is known only after start(), hence the order of the next lines.
        config.port = 0;
        server_ = std::make_unique<tool::WebServer>(config, hub_, run);
        // start() gives something that tests false on success, like the other calls here that
        // return a failure.
        ASSERT_FALSE(server_->start());
        port_ = server_->port();
        driver_ = std::make_unique<ClipDriver>(*server_, hub_);
    }
    // A new client for each call, bound to the port of the moment. One made before startServer()
    // would still point at the old port.
    std::unique_ptr<httplib::Client> client() {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
        c->set_read_timeout(10, 0);
        c->set_connection_timeout(5, 0);
        return c;
    }
    httplib::Result postJson(const std::string &path, const std::string &body,
                             httplib::Headers headers = {}) {
        return client()->Post(path.c_str(), headers, body, "application/json");
    }
    // ASSERT macros return without a value and can't be used in a function that returns one, so a
    // failed request is noted by EXPECT and answered with a null Json.
    Json state() {
        auto res = client()->Get("/api/state");
        EXPECT_TRUE(res);
        if (!res)
            return {};
        EXPECT_EQ(res->status, 200);
        return Json::parse(res->body);
    }

    // Declared before the server and the driver, which are both given a reference to it. Members
    // are destroyed in reverse order, so the hub goes last.
    tool::SettingsHub hub_{tool::Settings{}};
    std::unique_ptr<tool::WebServer> server_;
    std::unique_ptr<ClipDriver> driver_;
    int port_ = 0;
};

// The values differ from one another, and the grid has unequal sides, so a swapped field or a
// swapped row and column count would show.
TEST_F(Web, SettingsRoundTripReachesTheFrames) {
    driver_->run(3);
    auto res = postJson("/api/settings", R"({"delta": 42, "threshold": 0.125, "channel": "luma",
                                              "grid": "4x3", "learn": 2.5, "hold": 0.5,
                                              "light_change": 0.8, "shake": true})");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const auto s = hub_.current();
    EXPECT_EQ(s.delta, 42);
    EXPECT_DOUBLE_EQ(s.threshold, 0.125);
    EXPECT_EQ(s.channel, tool::Channel::Luma);
    EXPECT_EQ(s.cols, 4);
    EXPECT_EQ(s.rows, 3);
    EXPECT_DOUBLE_EQ(s.learn, 2.5);
    EXPECT_DOUBLE_EQ(s.hold, 0.5);
    EXPECT_DOUBLE_EQ(s.lightChange, 0.8);
    EXPECT_TRUE(s.shake);

    // The first run made frames 0 to 2 with the old settings; these are 3 and 4, which is why the
    // last frame below is number 4. Its cells are a list of 3 rows with 4 entries each.
    driver_->run(2);
    const Json st = state();
    EXPECT_EQ(st["settings"]["delta"], 42);
    EXPECT_EQ(st["settings"]["grid"], "4x3");
    EXPECT_EQ(st["settings"]["channel"], "luma");
    EXPECT_EQ(st["settings"]["shake"], true);
    // The frames after the change carry the new grid.
    EXPECT_EQ(st["frame"]["frame"], 4);
    EXPECT_EQ(st["frame"]["cells"].size(), 3u);
    EXPECT_EQ(st["frame"]["cells"][0].size(), 4u);
    EXPECT_EQ(st["frame"]["levels"].size(), 3u);
}

TEST_F(Web, BadSettingsAre400AndChangeNothing) {
    // Starts from values other than the defaults (delta is 30 by default), so a refused request
    // that reset the settings would be noticed as well as one that applied them. The grid is set
    // before the mask, so cell (1, 1) is chosen in the 5x4 grid.
    ASSERT_FALSE(hub_.change({{"delta", "33"}, {"grid", "5x4"}}));
    hub_.toggleMask({1, 1});
    // Each body comes with a word its error must contain: the setting at fault, or what is wrong
    // with the body as a whole. The rows cover values out of range, wrong JSON types, unknown
    // names, and bodies that are empty, not an object or cut short.
    const struct {
        const char *body, *says;
    } cases[] = {
        {R"({"delta": 300})", "delta"},
        {R"({"delta": "lots"})", "delta"},
        {R"({"delta": 2.5})", "delta"},
        {R"({"threshold": 1.5})", "threshold"},
        {R"({"grid": "0x5"})", "grid"},
        {R"({"grid": "abc"})", "grid"},
        {R"({"channel": "red"})", "channel"},
        {R"({"learn": -1})", "learn"},
        {R"({"delta": 40, "threshold": 7})", "threshold"}, // all or nothing
        {R"({"colour": 1})", "unknown setting"},
        {R"({"mask": "/etc/passwd"})", "unknown setting"},
        {R"({"delta": [40]})", "delta"},
        {R"({"delta": null})", "delta"},
        {R"({})", "JSON object"},
        {R"([1, 2])", "JSON object"},
        {R"({"delta": 4)", "JSON object"},
    };
    for (const auto &c : cases) {
        auto res = postJson("/api/settings", c.body);
        ASSERT_TRUE(res) << c.body;
        EXPECT_EQ(res->status, 400) << c.body;
        // With exceptions off, an answer that isn't JSON gives a discarded value, for which
        // contains() is false. The test then fails with the body shown instead of throwing.
        const Json answer = Json::parse(res->body, nullptr, false);
        ASSERT_TRUE(answer.contains("error")) << res->body;
        EXPECT_NE(answer["error"].get<std::string>().find(c.says), std::string::npos)
            << c.body << " -> " << res->body;
        // Checked after every body, not once at the end, so a change that slips through is pinned
        // to the request that made it. In the row with delta 40 and threshold 7, the good delta
        // must not be kept either.
        const auto s = hub_.current();
        EXPECT_EQ(s.delta, 33) << c.body;
        EXPECT_DOUBLE_EQ(s.threshold, 0.05) << c.body;
        EXPECT_EQ(s.cols, 5) << c.body;
        EXPECT_EQ(s.handMask.cells(), (std::vector<tool::Cell>{{1, 1}})) << c.body;
    }
}

// A cell is [column, row], while the frame's arrays are indexed row first: cell [2, 3] is
// levels[3][2]. The same request sent twice sets the mask and clears it again.
TEST_F(Web, CellsToggleTheirMask) {
    auto res = postJson("/api/mask", R"({"cell": [2, 3]})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(hub_.current().handMask.cells(), (std::vector<tool::Cell>{{2, 3}}));
    driver_->run(2);
    const Json st = state();
    EXPECT_EQ(st["settings"]["masked"], Json::parse("[[2,3]]"));
    EXPECT_EQ(st["frame"]["levels"][3][2], 0.0);
    EXPECT_EQ(postJson("/api/mask", R"({"cell": [2, 3]})")->status, 200);
    EXPECT_TRUE(hub_.current().handMask.empty());
    // A column past the grid, a negative one, a pair with one number, a string and a missing cell.
    // The mask is empty before them and must be empty after, so none of them may toggle a cell.
    for (const char *bad : {R"({"cell": [8, 0]})", R"({"cell": [-1, 0]})", R"({"cell": [1]})",
                            R"({"cell": "1,2"})", R"({})"})
        EXPECT_EQ(postJson("/api/mask", bad)->status, 400) << bad;
    EXPECT_TRUE(hub_.current().handMask.empty());
}

// The check goes by the Host header, not by the connection: every request here arrives over
// loopback, and only the name it asks for differs.
TEST_F(Web, ForeignHostIsRefusedOnEveryRoute) {
    driver_->run(2);
    for (const char *path : {"/", "/api/state", "/healthz", "/snapshot.png", "/stream.mjpg"}) {
        auto res = client()->Get(path, {{"Host", "attacker.example"}});
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 403) << path;
    }
    auto post = postJson("/api/settings", R"({"delta": 99})", {{"Host", "attacker.example:80"}});
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 403);
    EXPECT_EQ(hub_.current().delta, 30);
    // Names for this machine pass with or without a port, in capitals, and as a bracketed IPv6
    // address. The port in the header needn't be the server's own, as 1234 shows.
    for (const char *host :
         {"localhost", "localhost:1234", "127.0.0.1", "[::1]:8080", "LOCALHOST"}) {
        auto res = client()->Get("/healthz", {{"Host", host}});
        ASSERT_TRUE(res) << host;
        EXPECT_EQ(res->status, 200) << host;
    }
    // The same name is refused here and accepted below once it is configured. The configured
    // spelling has a capital and no port, the request has neither the capital nor a bare name, so
    // case and port must both be set aside.
    EXPECT_EQ(client()->Get("/healthz", {{"Host", "kiosk.lan"}})->status, 403);
    tool::WebConfig config;
    config.allowHosts = {"Kiosk.lan"};
    startServer(config);
    EXPECT_EQ(client()->Get("/healthz", {{"Host", "kiosk.lan:8080"}})->status, 200);
    EXPECT_EQ(client()->Get("/healthz", {{"Host", "other.lan"}})->status, 403);
}

TEST_F(Web, StateChangesNeedOwnOriginJsonAndASmallBody) {
    // Built from the port of the running server, since an origin includes its port. It would be
    // stale after another startServer().
    const std::string own = "http://127.0.0.1:" + std::to_string(port_);
    // The first four refused origins range from a plainly different one to strings that begin with
    // the server's own, so comparing a prefix isn't enough. Next come a malformed Host, content
    // types other than exact JSON, and a body of over 5000 bytes. The last two rows are accepted,
    // and the second of them leaves delta at 32 for the check after the loop.
    const struct {
        httplib::Headers headers;
        const char *type;
        std::string body;
        int status;
    } cases[] = {
        {{{"Origin", "http://attacker.example"}}, "application/json", R"({"delta": 99})", 403},
        {{{"Origin", "null"}}, "application/json", R"({"delta": 99})", 403},
        {{{"Origin", own + ".attacker.example"}}, "application/json", R"({"delta": 99})", 403},
        {{{"Origin", own + "@attacker.example"}}, "application/json", R"({"delta": 99})", 403},
        {{{"Origin", "http://127.0.0.1"}, {"Host", "127.0.0.1:80.attacker.example"}},
         "application/json",
         R"({"delta": 99})",
         403},
        {{}, "text/plain", R"({"delta": 99})", 415},
        {{}, "application/x-www-form-urlencoded", "delta=99", 415},
        {{}, "application/jsonp", R"({"delta": 99})", 415},
        {{}, "application/json", R"({"delta": 99, "x": ")" + std::string(5000, 'a') + "\"}", 413},
        {{{"Origin", own}}, "application/json; charset=utf-8", R"({"delta": 31})", 200},
        {{{"Origin", "http://localhost:" + std::to_string(port_)}},
         "application/json",
         R"({"delta": 32})",
         200},
    };
    for (const auto &c : cases) {
        // Taken anew for each row, because the accepted rows do change delta.
        const int before = hub_.current().delta;
        auto res = client()->Post("/api/settings", c.headers, c.body, c.type);
        ASSERT_TRUE(res) << c.type;
        EXPECT_EQ(res->status, c.status) << c.type << " " << res->body;
        if (c.status != 200) {
            EXPECT_EQ(hub_.current().delta, before);
        }
    }
    EXPECT_EQ(hub_.current().delta, 32);
    // The body {} has no cell, which the mask route answers with 400 when the request is otherwise
    // in order. Getting 403 and 415 here shows that origin and content type are checked before the
    // body is looked at.
    for (const char *path : {"/api/reference", "/api/save", "/api/mask"}) {
        auto res =
            client()->Post(path, {{"Origin", "http://attacker.example"}}, "{}", "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403) << path;
        EXPECT_EQ(client()->Post(path, "{}", "text/plain")->status, 415) << path;
    }
}

TEST_F(Web, TokenOrCookieOrNothing) {
    tool::WebConfig config;
    config.token = "0123456789abcdef0123456789abcdef";
    startServer(config);
    driver_->run(2);
    // The list ends with a path that doesn't exist: it must give 401 and not 404, so someone
    // without the token can't find out which routes there are. The body is also searched for the
    // token, which a refusal must not give away.
    for (const char *path :
         {"/", "/?token=wrong", "/api/state", "/api/schema", "/metrics", "/snapshot.png",
          "/heatmap.png", "/stream.mjpg", "/events", "/nothing-here"}) {
        auto res = client()->Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 401) << path;
        EXPECT_EQ(res->body.find(config.token), std::string::npos);
    }
    EXPECT_EQ(postJson("/api/settings", R"({"delta": 99})")->status, 401);
    // The right token with one more character: a comparison that stops at the token's length would
    // let it through.
    EXPECT_EQ(postJson("/api/settings", R"({"delta": 99})",
                       {{"Authorization", "Bearer " + config.token + "x"}})
                  ->status,
              401);
    EXPECT_EQ(hub_.current().delta, 30);
    // A probe holds no token: liveness and readiness say up or down, no more.
    for (const char *path : {"/healthz", "/readyz"}) {
        auto res = client()->Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 200) << path;
        EXPECT_LE(Json::parse(res->body).size(), 2u) << res->body;
    }
    EXPECT_EQ(postJson("/healthz", "{}")->status, 401) << "only GET goes without the token";

    const httplib::Headers bearer = {{"Authorization", "Bearer " + config.token}};
    // The scheme's name is case-insensitive; the token is not.
    const struct {
        std::string authorization;
        int status;
    } schemes[] = {
        {"bearer " + config.token, 200},
        {"BEARER " + config.token, 200},
        {"Bearer  " + config.token, 200},
        {"Bearer 0123456789ABCDEF0123456789ABCDEF", 401},
        {"Basic " + config.token, 401},
        {"Bearer" + config.token, 401},
        {"Bearer", 401},
        {config.token, 401},
    };
    for (const auto &s : schemes)
        EXPECT_EQ(client()->Get("/api/state", {{"Authorization", s.authorization}})->status,
                  s.status)
            << s.authorization;
    EXPECT_EQ(client()->Get("/api/state", bearer)->status, 200);
    EXPECT_EQ(postJson("/api/settings", R"({"delta": 44})", bearer)->status, 200);
    EXPECT_EQ(hub_.current().delta, 44);

    // Opened once with the token, the page goes on with a cookie.
    auto login = client()->Get(("/?token=" + config.token).c_str());
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 303);
    EXPECT_EQ(login->get_header_value("Location"), "/");
    const std::string cookie = login->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
    // The cookie carries a value other than the token, so reading the cookie doesn't reveal the
    // token.
    EXPECT_EQ(cookie.find(config.token), std::string::npos);
    // Cuts the attributes off at the first semicolon and keeps name=value, as a browser would send
    // it back. Another cookie stands in front, so the server has to find its own among several.
    const httplib::Headers jar = {{"Cookie", "theme=dark; " + cookie.substr(0, cookie.find(';'))}};
    EXPECT_EQ(client()->Get("/", jar)->status, 200);
    EXPECT_EQ(client()->Get("/api/state", jar)->status, 200);
    EXPECT_EQ(client()->Get("/snapshot.png", jar)->status, 200);
    EXPECT_EQ(client()->Get("/api/state", {{"Cookie", "vedrano_session=forged"}})->status, 401);
}

TEST_F(Web, OnlyTheEmbeddedPageIsServed) {
    auto page = client()->Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<title>vedrano</title>"), std::string::npos);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"),
              std::string::npos);
    // Paths a file server might map to the disk, some with plain and some with encoded dots.
    // "root:" is how a Linux password file normally begins, so finding it would mean that a file
    // had been read.
    for (const char *path : {"/index.html", "/../../etc/passwd", "/tools/web/index.html",
                             "/%2e%2e/%2e%2e/etc/passwd", "/api/../../etc/passwd"}) {
        auto res = client()->Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 404) << path;
        EXPECT_EQ(res->body.find("root:"), std::string::npos) << path;
    }
}

// Splits a multipart/x-mixed-replace body into its JPEG parts.
std::vector<std::string> jpegParts(const std::string &body) {
    // Steps from part to part by the announced length instead of looking for the next boundary, so
    // JPEG bytes that happen to look like a boundary do no harm. It can be called on a body that
    // is still growing: a part not yet complete is left out and found on a later call.
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (true) {
        const auto head = body.find("--vedranoframe\r\n", at);
        if (head == std::string::npos)
            break;
        const auto lengthAt = body.find("Content-Length: ", head);
        const auto start = body.find("\r\n\r\n", head);
        if (lengthAt == std::string::npos || start == std::string::npos)
            break;
        // 16 is the length of "Content-Length: "; stoul stops at the line end after the digits.
        const std::size_t length = std::stoul(body.substr(lengthAt + 16));
        // The 4 are the bytes of the blank line that ends the part's head. A part whose data
        // begins at byte 100 and is 5000 long counts only once the body holds 5100 bytes.
        if (start + 4 + length > body.size())
            break;
        parts.push_back(body.substr(start + 4, length));
        at = start + 4 + length;
    }
    return parts;
}

TEST_F(Web, MjpegPartsAreJpegPicturesOfTheSourceSize) {
    // The expected size is read from the clip itself, so the stream must carry pictures at the
    // source's size, not scaled ones.
    cv::VideoCapture probe(kClip);
    const int width = static_cast<int>(probe.get(cv::CAP_PROP_FRAME_WIDTH));
    const int height = static_cast<int>(probe.get(cv::CAP_PROP_FRAME_HEIGHT));
    driver_->start(10ms);
    std::string body;
    std::string type;
    auto cli = client();
    auto res = cli->Get(
        "/stream.mjpg",
        [&](const httplib::Response &r) {
            type = r.get_header_value("Content-Type");
            return true;
        },
        [&](const char *data, size_t length) {
            body.append(data, length);
            return jpegParts(body).size() < 4;
        });
    EXPECT_NE(type.find("multipart/x-mixed-replace"), std::string::npos);
    const auto parts = jpegParts(body);
    ASSERT_GE(parts.size(), 4u);
    std::set<std::string> distinct(parts.begin(), parts.end());
    EXPECT_GT(distinct.size(), 1u); // the picture moves
    for (const auto &part : parts) {
        const cv::Mat picture =
            cv::imdecode(std::vector<uchar>(part.begin(), part.end()), cv::IMREAD_COLOR);
        ASSERT_FALSE(picture.empty());
        EXPECT_EQ(picture.cols, width);
        EXPECT_EQ(picture.rows, height);
    }
}

// Reads SSE messages until `enough` says so; returns (event name, data) pairs.
std::vector<std::pair<std::string, std::string>>
readEvents(httplib::Client &cli,
           const std::function<bool(const std::string &, const std::string &)> &more,
           std::chrono::milliseconds pauseEach = 0ms) {
    // Collects what arrives on /events until `more` returns false; the message that made it do so
    // is included in the result.
    std::vector<std::pair<std::string, std::string>> out;
    std::string buffer;
    // A stream that never gives what the test waits for ends its read here,
    // and the test's checks say what was missing.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The deadline is looked at only when data arrives. On a silent stream, the client's own read
    // timeout ends the call.
    cli.Get("/events", [&](const char *data, size_t length) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        buffer.append(data, length);
        std::size_t end;
        // A chunk may hold part of a message or several, and a blank line ends each. From "data:
        // a\n\ndata: b" the first message is handled and "data: b" stays in the buffer until its
        // end arrives.
        while ((end = buffer.find("\n\n")) != std::string::npos) {
            const std::string message = buffer.substr(0, end);
            buffer.erase(0, end + 2);
            // A message without an event line has the name "message", as the event stream format
            // lays down.
            std::string name = "message", payload;
            std::istringstream lines(message);
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind("event: ", 0) == 0)
                    name = line.substr(7);
                else if (line.rfind("data: ", 0) == 0)
                    payload = line.substr(6);
            }
            // Messages without data, such as a comment line that keeps the connection open, are
            // not handed on.
            if (payload.empty())
                continue;
            out.emplace_back(name, payload);
            if (!more(name, payload))
                return false;
        }
        // The pause follows a chunk, not a message, so a chunk with several messages costs one
        // pause. While this sleeps nothing is read from the socket, which is what makes a slow
        // reader.
        std::this_thread::sleep_for(pauseEach);
        return true;
    });
    return out;
}

TEST_F(Web, EventStreamCarriesTheFrameLinesAndEvents) {
    driver_->start(2ms);
    driver_->waitForFrames(3);
    // The event goes out once the client reads the stream, however long
    // its connection takes.
    std::atomic<bool> reading{false};
    std::thread events([&] {
        // The limit lets this thread end when no message ever arrives; without it the join below
        // would wait for good.
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!reading && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        tool::Event e;
        e.seq = 1;
        e.kind = "motion_start";
        e.frame = 7;
        e.cells = {{1, 2}};
        server_->event(e);
    });
    auto cli = client();
    int frames = 0;
    bool sawEvent = false;
    const auto got = readEvents(*cli, [&](const std::string &name, const std::string &data) {
        const Json j = Json::parse(data);
        // Set at the first message received, which proves that the server has this client on its
        // list, so the event sent next reaches it.
        reading = true;
        if (name == "message" && j["type"] == "frame")
            ++frames;
        if (name == "message" && j["type"] == "event")
            sawEvent = true;
        // Goes on until both have come: at least 40 frames and the event, in whichever order.
        return frames < 40 || !sawEvent;
    });
    events.join();
    driver_->stop();
    EXPECT_TRUE(sawEvent);
    long previous = -1;
    int checked = 0;
    for (const auto &[name, data] : got) {
        Json j = Json::parse(data);
        if (name != "message" || j["type"] != "frame")
            continue;
        const long frame = j["frame"];
        EXPECT_GT(frame, previous);
        // Frames the client missed are counted in the next one it gets; the
        // first may follow frames sent before the client came.
        if (previous >= 0) {
            EXPECT_EQ(frame - previous - 1, j.value("dropped", 0L)) << data;
        }
        previous = frame;
        // The recorded line has no such field, so it is taken out before comparing. Both sides are
        // compared as parsed JSON, so the order of keys and the spacing don't matter.
        j.erase("dropped");
        EXPECT_EQ(j, Json::parse(driver_->line(frame))) << frame;
        ++checked;
    }
    EXPECT_GE(checked, 40);
}

TEST_F(Web, SlowEventReaderDropsFramesButNoEvents) {
    // Long frame lines, so that a few fill the sockets' buffers whatever
    // sizes the kernel gives them.
    ASSERT_FALSE(hub_.change({{"grid", "64x48"}}));
    driver_->start(1ms);
    driver_->waitForFrames(3);
    std::atomic<bool> done{false};
    std::thread events([&] {
        // Numbers run from 1 without gaps until the reader is done, so a jump seen by the reader
        // is an event lost on the way.
        for (long seq = 1; !done; ++seq) {
            tool::Event e;
            e.seq = seq;
            e.kind = "motion_start";
            server_->event(e);
            std::this_thread::sleep_for(20ms);
        }
    });
    auto cli = client();
    // A small receive buffer, asked for before the connection is made, so that unread data backs
    // up to the server after a few lines.
    cli->set_socket_options([](int fd) {
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    });
    long lastSeq = 0, dropped = 0, frames = 0;
    long madeAtLastFrame = driver_->frames();
    const auto deadline = std::chrono::steady_clock::now() + wall_clock::bound(15s);
    const auto got = readEvents(
        *cli,
        [&](const std::string &, const std::string &data) {
            const Json j = Json::parse(data);
            if (j["type"] == "event") {
                // The first event seen may have any number, since some were sent before the client
                // came; only from the second on must the number be the last plus one.
                if (lastSeq > 0) {
                    EXPECT_EQ(j["seq"].get<long>(), lastSeq + 1);
                }
                lastSeq = j["seq"];
            } else if (j["type"] == "frame") {
                ++frames;
                dropped += j.value("dropped", 0L);
                // Slower than the detector however loaded the machine is: ten
                // frames made for each one read, so the socket fills up soon
                // even when the detector itself is slow.
                const auto wait = std::chrono::steady_clock::now() + 1s;
                while (driver_->frames() < madeAtLastFrame + 10 &&
                       std::chrono::steady_clock::now() < wait)
                    std::this_thread::sleep_for(1ms);
                madeAtLastFrame = driver_->frames();
            }
            // Goes on until 40 events have come and at least one frame was dropped. The deadline
            // ends it otherwise, and the checks after the join then say which of the two is
            // missing.
            return (lastSeq < 40 || dropped == 0) && std::chrono::steady_clock::now() < deadline;
        },
        50ms);
    // Must come before the join: the event loop ends only on this flag.
    done = true;
    events.join();
    EXPECT_GE(lastSeq, 40);
    EXPECT_GT(dropped, 0) << frames << " frames read";
}

TEST_F(Web, StalledViewersNeverHoldUpTheDetector) {
    std::vector<int> stalled;
    // Picture and event streams alternate, so the odd places in the list, stalled[1] among them,
    // are event clients.
    for (int i = 0; i < 3; ++i) {
        stalled.push_back(stalledClient(port_, "/stream.mjpg"));
        stalled.push_back(stalledClient(port_, "/events"));
    }
    std::this_thread::sleep_for(200ms);
    // Large events fill the stalled clients' sockets and queues.
    tool::Event big;
    big.kind = "motion_start";
    big.reason = std::string(64 * 1024, 'x');
    driver_->run(5);
    const auto before = std::chrono::steady_clock::now();
    // 300 events of 64 KiB come to almost 19 MiB for each event client, none of which is read.
    // event() is called on this thread, so waiting for a client would show in the time measured
    // below.
    for (int i = 0; i < 300; ++i) {
        big.seq = i + 1;
        server_->event(big);
    }
    driver_->run(200);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
    // Generous: a frame that waited for a viewer would take the write timeout.
    EXPECT_LT(driver_->longest(), wall_clock::bound(1s));
    // The page and the API still answer beside the held viewers.
    auto res = client()->Get("/api/state");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // A client whose events overflowed was let go: its stream ends.
    const int fd = stalled[1];
    timeval wait{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    }
    EXPECT_EQ(n, 0) << "the overflowing client was not disconnected";
    for (int fd : stalled)
        close(fd);
}

TEST_F(Web, ViewersAreLimited) {
    std::vector<int> held;
    // Both kinds of stream share one limit, so the places are filled with a mix of them.
    for (int i = 0; i < tool::kMaxWebViewers; ++i)
        held.push_back(stalledClient(port_, i % 2 ? "/events" : "/stream.mjpg"));
    // A connection made is not yet a viewer counted. The state is asked up to 50 times, 20 ms
    // apart, before one more is tried, or that one could get a place still free.
    for (int i = 0; i < 50; ++i) {
        const Json st = state();
        if (st["viewers"]["mjpeg"].get<int>() + st["viewers"]["events"].get<int>() ==
            tool::kMaxWebViewers)
            break;
        std::this_thread::sleep_for(20ms);
    }
    auto more = client()->Get("/events");
    ASSERT_TRUE(more);
    EXPECT_EQ(more->status, 503);
    // The limit is for streams only; an ordinary request is still answered while all the places
    // are held.
    EXPECT_EQ(client()->Get("/healthz")->status, 200);
    for (int fd : held)
        close(fd);
}

// Sends `request` on a fresh connection and returns the status line.
std::string rawStatus(int port, const std::string &request) {
    // Uses a bare socket because the requests sent here are too large or never finished, which an
    // HTTP client wouldn't send as they stand.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return "no connection";
    timeval wait{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // The server may answer and close before it has read the whole request. MSG_NOSIGNAL turns the
    // broken pipe into an error instead of a signal that would end the test program, and the error
    // is passed over because the answer may still be there to read.
    if (send(s, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    }
    char buffer[256] = {};
    const ssize_t n = recv(s, buffer, sizeof buffer - 1, 0);
    close(s);
    // A timeout, an error or a connection closed without an answer gives an empty string, which
    // matches none of the expected status lines.
    const std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    return text.substr(0, text.find("\r\n"));
}

// True once the server on `port` has accepted every connection made to it:
// its accept queue is empty and no handshake is pending (a full queue drops
// them, and a loaded machine completes them a second or more later).
bool acceptedEverything(int port, std::chrono::milliseconds timeout) {
    char want[8];
    // The kernel's table writes ports as four hexadecimal digits in capitals: 8080 becomes
    // ":1F90".
    std::snprintf(want, sizeof want, ":%04X", port);
    const auto until = std::chrono::steady_clock::now() + timeout;
    // Reads the table at least once, even with a timeout of 0, and then again every 10 ms until
    // the time is up.
    do {
        std::ifstream tcp("/proc/net/tcp");
        bool listening = false, pending = false;
        for (std::string line; std::getline(tcp, line);) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues;
            // The first five columns: slot, local address, remote address, state, and the two
            // queues as tx:rx. The table's title line is skipped because its second word doesn't
            // end in the port.
            f >> slot >> local >> remote >> state >> queues;
            if (local.size() < 5 || local.compare(local.size() - 5, 5, want) != 0)
                continue;
            // Each queue is eight hexadecimal digits, so the second number starts at character 9.
            // In "00000000:00000003" three connections still wait to be accepted.
            if (state == "0A") // listening: rx_queue is the accept queue
                listening = queues.size() > 9 && std::stoul(queues.substr(9), nullptr, 16) == 0;
            else if (state == "03") // SYN_RECV
                pending = true;
        }
        if (listening && !pending)
            return true;
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

// A /healthz request whose head holds `lines` headers of `size` bytes each
// (name, colon, value and line end).
std::string headOf(int lines, std::size_t size) {
    // `size` counts the line end too: the name "X-Filler-0: " has 12 characters, so a size of 50
    // gives 36 letters and 2 bytes of line end. It must be at least the name's length plus 2, or
    // the unsigned subtraction wraps round.
    std::string head = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < lines; ++i) {
        const std::string name = "X-Filler-" + std::to_string(i) + ": ";
        head += name + std::string(size - name.size() - 2, 'a') + "\r\n";
    }
    return head + "\r\n";
}

TEST_F(Web, RequestHeadsAndConnectionsAreBounded) {
    // The whole head may be 16 KiB, each header line 8 KiB.
    const struct {
        std::string request;
        const char *status;
    } heads[] = {
        {headOf(1, 8 * 1024), "HTTP/1.1 200 OK"},
        {headOf(15, 1000), "HTTP/1.1 200 OK"},
        {headOf(1, 8 * 1024 + 1), "HTTP/1.1 431 Request Header Fields Too Large"},
        {headOf(1, 15 * 1000), "HTTP/1.1 431 Request Header Fields Too Large"},
        {headOf(17, 1000), "HTTP/1.1 431 Request Header Fields Too Large"},
        {headOf(3000, 50), "HTTP/1.1 431 Request Header Fields Too Large"},
        {"GET /" + std::string(10000, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 URI Too Long"},
    };
    for (const auto &h : heads)
        EXPECT_EQ(rawStatus(port_, h.request), h.status) << h.request.size() << " bytes";
    // A head that never ends is cut off.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(rawStatus(port_, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n"),
              "HTTP/1.1 408 Request Timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);

    // Connections beyond the bound are refused at once, not queued.  Each
    // sends the start of a head, so the system hands it to the server.
    std::vector<int> idle;
    for (int i = 0; i < 50; ++i) {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        // Exactly the 16 bytes of a first line with its line end; the head is left open, so the
        // server goes on waiting for the rest.
        ASSERT_EQ(send(s, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);
        idle.push_back(s);
        std::this_thread::sleep_for(5ms);
    }
    // Each idle one holds its place for the head's 5 s; the probe must come
    // after all of them, not overtake the ones still in a handshake.
    EXPECT_TRUE(acceptedEverything(port_, 5s));
    EXPECT_EQ(rawStatus(port_, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
              "HTTP/1.1 503 Service Unavailable");
    for (int s : idle)
        close(s);
    // The server frees a place only once it notices that the connection is closed, so the probe is
    // repeated for at least 5 s before the test gives up.
    std::string status;
    for (int i = 0; i < 100 && status != "HTTP/1.1 200 OK"; ++i) {
        std::this_thread::sleep_for(50ms);
        status = rawStatus(port_, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
}

TEST_F(Web, PicturesAndTheEndedState) {
    // The server is up but has been given no frame yet, so there is no picture to send and the
    // answer is 503.
    EXPECT_EQ(client()->Get("/snapshot.png")->status, 503);
    driver_->run(30);
    for (const char *path : {"/snapshot.png", "/heatmap.png"}) {
        auto res = client()->Get(path);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << path;
        EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
        const cv::Mat png =
            cv::imdecode(std::vector<uchar>(res->body.begin(), res->body.end()), cv::IMREAD_COLOR);
        EXPECT_EQ(png.cols, 768) << path;
        EXPECT_EQ(png.rows, 576) << path;
    }
    // Frames 0 to 29 have been played, but the server isn't told of an end by that: only finish()
    // changes the state, and the last frame stays available.
    EXPECT_FALSE(state()["ended"]);
    tool::Summary summary;
    summary.frames = 30;
    server_->finish(summary);
    const Json st = state();
    EXPECT_TRUE(st["ended"]);
    EXPECT_EQ(st["frame"]["frame"], 29);
    // Alive, but no longer ready: there are no more frames.
    EXPECT_EQ(client()->Get("/healthz")->status, 200);
    auto ready = client()->Get("/readyz");
    EXPECT_EQ(ready->status, 503);
    EXPECT_EQ(Json::parse(ready->body), Json({{"ready", false}, {"reason", "ended"}}));
    // Still served after the end.
    EXPECT_EQ(client()->Get("/snapshot.png")->status, 200);
}

TEST_F(Web, ASourceThatIsDownIsSaidAndItsLastFrameShowsNoMotion) {
    tool::RunState run;
    startServer({}, &run);
    // Enough frames for people to have moved away from where they stood in the reference picture.
    // Without active cells, the zeros checked below would prove nothing.
    driver_->run(40);
    const Json live = state();
    ASSERT_GT(live["frame"]["active"].get<long>(), 0) << "people walk in the clip";
    EXPECT_EQ(live["health"], Json({{"source_up", true}}));
    // Down, up and down again with two different reasons. The middle row shows that a return
    // clears the reason and the 503, the last one that the source can go down a second time.
    const struct {
        bool down;
        const char *reason;
        int health, ready;
    } cases[] = {
        {true, "source_lost", 503, 503}, {false, "", 200, 200}, {true, "source_gave_up", 503, 503}};
    for (const auto &c : cases) {
        run.setSourceDown(c.down, c.reason);
        auto health = client()->Get("/healthz");
        EXPECT_EQ(health->status, c.health) << c.reason;
        EXPECT_EQ(client()->Get("/readyz")->status, c.ready) << c.reason;
        const Json st = state();
        if (c.down) {
            EXPECT_EQ(Json::parse(health->body), Json({{"ok", false}, {"reason", c.reason}}));
            EXPECT_EQ(st["health"], Json({{"source_up", false}, {"reason", c.reason}}));
            // While the source is down, the frame is shown with quiet cells (-1) and levels of 0.
            // No frame is played during the loop, so the row where it is back up must give the
            // earlier frame unchanged: the blanking may touch the answer but not the stored frame.
            EXPECT_EQ(st["frame"]["active"], 0);
            for (const auto &row : st["frame"]["cells"])
                for (const auto &cell : row)
                    EXPECT_EQ(cell, -1);
            for (const auto &row : st["frame"]["levels"])
                for (const auto &level : row)
                    EXPECT_EQ(level, 0);
        } else {
            EXPECT_EQ(Json::parse(health->body), Json({{"ok", true}}));
            EXPECT_EQ(st["frame"], live["frame"]) << "back up, the frame is as it was";
        }
    }
}

TEST_F(Web, MetricsAreTheRunsCountersInPrometheusText) {
    tool::RunState run;
    startServer({}, &run);
    // Set by hand and all different from one another, so a counter printed under another's name is
    // caught. 1.25 and 0.5 are exact in binary, which lets the values be compared without a
    // tolerance.
    run.frames = 42;
    run.droppedFrames = 3;
    run.decodeSeconds = 1.25;
    run.detectionSeconds = 0.5;
    run.reconnects = 2;
    run.mqttConnected = 1;
    run.mqttDropped = 7;
    for (const char *kind : {"motion_start", "motion_start", "source_lost", "zone_enter"})
        run.countEvent(kind);
    run.setSourceDown(true, "source_lost");
    // One event client has to be connected when the metrics are read, hence the wait until the
    // state counts it and the close only after the request.
    const int viewer = stalledClient(port_, "/events");
    ASSERT_GE(viewer, 0);
    for (int k = 0; k < 200 && state()["viewers"]["events"] != 1; ++k)
        std::this_thread::sleep_for(10ms);
    auto res = client()->Get("/metrics");
    close(viewer);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
    std::vector<std::string> faults;
    const auto samples = prometheus_text::parse(res->body, faults);
    // The message after << is built only when the check fails, so front() isn't called on an empty
    // list.
    EXPECT_TRUE(faults.empty()) << faults.front() << "\n" << res->body;
    // motion_start was counted twice. motion_end was never counted and must still be listed with
    // 0, so a kind is there before its first event.
    const std::map<std::string, double> expected = {
        {"vedrano_frames_total", 42},
        {"vedrano_dropped_frames_total", 3},
        {"vedrano_decode_seconds_total", 1.25},
        {"vedrano_detection_seconds_total", 0.5},
        {"vedrano_reconnects_total", 2},
        {"vedrano_source_up", 0},
        {"vedrano_mqtt_connected", 1},
        {"vedrano_mqtt_dropped_messages_total", 7},
        {"vedrano_page_clients", 1},
        {"vedrano_events_total{kind=\"motion_start\"}", 2},
        {"vedrano_events_total{kind=\"source_lost\"}", 1},
        {"vedrano_events_total{kind=\"zone_enter\"}", 1},
        {"vedrano_events_total{kind=\"motion_end\"}", 0},
    };
    for (const auto &[sample, value] : expected) {
        ASSERT_TRUE(samples.count(sample)) << sample << "\n" << res->body;
        EXPECT_EQ(samples.at(sample), value) << sample;
    }
    for (const auto &[sample, value] : samples)
        EXPECT_EQ(sample.rfind("vedrano_", 0), 0u) << sample;
}

TEST_F(Web, TheSchemaCarriesEveryRowOfTheSettingsTable) {
    auto res = client()->Get("/api/schema");
    ASSERT_EQ(res->status, 200);
    const Json rows = Json::parse(res->body)["settings"];
    ASSERT_EQ(rows.size(), tool::settingRows().size());
    // The rows are compared by position, so the schema has to keep the order of the table as well
    // as its contents.
    std::size_t k = 0;
    for (const tool::SettingRow &row : tool::settingRows()) {
        const Json &j = rows[k++];
        EXPECT_EQ(j["key"], row.key);
        EXPECT_EQ(j["help"], row.help) << row.key;
        EXPECT_EQ(j["live"], row.live) << row.key;
        EXPECT_FALSE(j["help"].get<std::string>().empty()) << row.key;
    }
    // A number's bounds are the ones its values are checked against.
    const auto delta =
        std::find_if(rows.begin(), rows.end(), [](const Json &j) { return j["key"] == "delta"; });
    ASSERT_NE(delta, rows.end());
    tool::Settings s;
    // The largest value the schema names is accepted and the next one refused, so the bound shown
    // to the page and the one enforced can't drift apart. applySetting returns something that
    // tests true only on a refusal.
    EXPECT_FALSE(tool::applySetting(s, "delta", std::to_string((*delta)["max"].get<int>())));
    EXPECT_TRUE(tool::applySetting(s, "delta", std::to_string((*delta)["max"].get<int>() + 1)));
}

TEST_F(Web, SaveWithoutConfigSaysWhy) {
    // The fixture's default configuration has no configPath, so there is nowhere to save to. The
    // state must say so in advance, with the same hint the refusal gives.
    auto res = postJson("/api/save", "{}");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 409);
    EXPECT_NE(res->body.find("--config"), std::string::npos);
    EXPECT_EQ(state()["config"]["can_save"], false);
    EXPECT_NE(state()["config"]["reason"].get<std::string>().find("--config"), std::string::npos);
}

TEST_F(Web, SaveErrorIsShown) {
    const fs::path dir = fs::temp_directory_path() / ("vedrano-web-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // The folder "gone" is never created, so writing the file fails whoever runs the test. The
    // process number in the outer folder's name keeps test runs apart.
    const fs::path file = dir / "gone" / "vedrano.toml";
    tool::WebConfig config;
    config.configPath = file.string();
    startServer(config);
    auto res = postJson("/api/save", "{}");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    // The failure is kept and shown in the state as well as in the answer, and it names the file
    // that couldn't be written.
    const Json st = state();
    EXPECT_EQ(st["config"]["last_save"]["ok"], false);
    EXPECT_NE(st["config"]["last_save"]["message"].get<std::string>().find(file.string()),
              std::string::npos);
    fs::remove_all(dir);
}

TEST(WebTokens, LoopbackBindingsNeedNone) {
    // The whole 127 range counts as loopback, not just 127.0.0.1.
    for (const char *host : {"127.0.0.1", "127.8.9.10", "::1", "localhost"})
        EXPECT_FALSE(tool::bindingNeedsToken(host)) << host;
    // The addresses for "all interfaces" need a token, and so does a name other than localhost.
    // The loopback address written in its IPv6-mapped form is treated as needing one too.
    for (const char *host :
         {"0.0.0.0", "::", "192.0.2.1", "198.51.100.7", "::ffff:127.0.0.1", "kiosk.lan", "fe80::1"})
        EXPECT_TRUE(tool::bindingNeedsToken(host)) << host;
}

TEST(WebTokens, TokenFilesAreOwnerOnly) {
    std::string path, token;
    ASSERT_FALSE(tool::makeTokenFile(path, token));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask leaves the permission bits and drops the file type: only the owner may read and
    // write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_GE(token.size(), 32u);
    std::string read;
    ASSERT_FALSE(tool::readTokenFile(path, read));
    EXPECT_EQ(read, token);
    // Once others may read the file, its token is no longer accepted. The message has to name the
    // remedy without repeating the token.
    chmod(path.c_str(), 0644);
    auto refused = tool::readTokenFile(path, read);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("chmod 600"), std::string::npos);
    EXPECT_EQ(refused->find(token), std::string::npos);
    // Removes the folder around the file too, so makeTokenFile must go on giving the token a
    // folder of its own.
    fs::remove_all(fs::path(path).parent_path());
}

// A service's generated token lies in its state folder, not its private /tmp.
TEST(WebTokens, AServiceKeepsItsTokenInItsStateFolder) {
    const fs::path dir = fs::temp_directory_path() / ("vedrano-state-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // The variable may list several folders separated by colons. The second one here doesn't
    // exist, so the token has to go into the first.
    setenv("STATE_DIRECTORY", (dir.string() + ":/nonexistent").c_str(), 1);
    std::string path, token;
    const auto failure = tool::makeTokenFile(path, token);
    // Taken back before the first check, since a failed ASSERT leaves the test at once and the
    // variable would stay set for the tests after it.
    unsetenv("STATE_DIRECTORY");
    ASSERT_FALSE(failure) << *failure;
    // The file lies two levels down: in a folder of its own inside the state folder, not directly
    // in it.
    EXPECT_EQ(fs::path(path).parent_path().parent_path(), dir);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string read;
    ASSERT_FALSE(tool::readTokenFile(path, read));
    EXPECT_EQ(read, token);
    fs::remove_all(dir);
}

} // namespace
