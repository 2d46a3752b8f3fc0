// The dashboard's event timeline, its event files and its history of
// activity: the server driven with events and frames over loopback, and
// the history on its own against sums worked out here.
#include "outputs/events/event_files.hpp"
#include "outputs/web/activity.hpp"
#include "outputs/web/web_server.hpp"
#include "wall_clock.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <random>

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Allocations made on a thread while it counts them.
thread_local long tAllocations = -1;

// GCC takes the pair for a mismatch where it inlines one into the other.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(std::size_t bytes) {
    if (tAllocations >= 0)
        ++tAllocations;
    if (void *p = std::malloc(bytes ? bytes : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

class CountAllocations {
  public:
    CountAllocations() { tAllocations = 0; }
    ~CountAllocations() { tAllocations = -1; }
    long made() const { return tAllocations; }
};

std::string bytesOf(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(n, '\0');
    for (auto &c : out)
        c = static_cast<char>(random() & 0xff);
    return out;
}

void writeFile(const fs::path &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

class WebTimeline : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vedrano-timeline-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "clips");
        fs::create_directories(dir_ / "snaps");
        start({});
    }
    void TearDown() override {
        if (server_)
            server_->stop();
        fs::remove_all(dir_);
    }
    void start(tool::WebConfig config) {
        if (server_)
            server_->stop();
        config.port = 0;
        server_ = std::make_unique<tool::WebServer>(config, hub_);
        ASSERT_FALSE(server_->start());
    }
    std::unique_ptr<httplib::Client> client() {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
        c->set_read_timeout(10, 0);
        c->set_connection_timeout(5, 0);
        return c;
    }
    Json getJson(const std::string &path) {
        auto res = client()->Get(path.c_str());
        EXPECT_TRUE(res) << path;
        if (!res)
            return {};
        EXPECT_EQ(res->status, 200) << path;
        return Json::parse(res->body);
    }
    // One motion event's start and end as the events output emits them, with
    // a clip and two snapshots named as the command names them.
    void motion(long seq, double from, double to, bool end = true) {
        const std::string id = tool::eventFileId(seq);
        clip_ = (dir_ / "clips" / (id + ".mp4")).string();
        startShot_ = (dir_ / "snaps" / (id + "-start.jpg")).string();
        bestShot_ = (dir_ / "snaps" / (id + "-best.png")).string();
        tool::Event e;
        e.seq = seq;
        e.kind = "motion_start";
        e.time = from;
        e.wall = "2026-01-01T00:00:00.000Z";
        e.cells = {{1, 2}};
        e.peak = 0.25;
        e.snapshot = startShot_;
        e.clip = clip_;
        server_->event(e);
        if (!end)
            return;
        e.seq = seq + 1;
        e.kind = "motion_end";
        e.time = to;
        e.cells = {{1, 2}, {3, 4}};
        e.peak = 0.75;
        e.snapshot = bestShot_;
        server_->event(e);
    }

    tool::SettingsHub hub_{tool::Settings{}};
    std::unique_ptr<tool::WebServer> server_;
    fs::path dir_;
    std::string clip_, startShot_, bestShot_;
};

TEST_F(WebTimeline, StartsPairWithTheirEndsAndFilesAppearWhenWhole) {
    motion(1, 2.5, 7.0);
    tool::Event light;
    light.seq = 3;
    light.kind = "light_change";
    light.time = 8.0;
    light.wall = "2026-01-01T00:00:08.000Z";
    server_->event(light);
    const std::string firstClip = clip_, firstBest = bestShot_;
    motion(4, 9.0, 0, false); // still going on

    Json t = getJson("/api/timeline");
    ASSERT_EQ(t["events"].size(), 2u);
    const Json &done = t["events"][0], &going = t["events"][1];
    EXPECT_EQ(done["seq"], 1);
    EXPECT_EQ(done["end_seq"], 2);
    EXPECT_DOUBLE_EQ(done["duration"].get<double>(), 4.5);
    EXPECT_EQ(done["peak"], 0.75);
    EXPECT_EQ(done["cells"], Json::parse("[[1,2],[3,4]]"));
    EXPECT_EQ(going["end_seq"], nullptr);
    EXPECT_EQ(going["duration"], nullptr);
    EXPECT_EQ(t["light_changes"],
              Json::parse(R"([{"seq":3,"time":8.0,"wall":"2026-01-01T00:00:08.000Z"}])"));
    // Nothing written yet: no file is named, and the clips are still to come.
    for (const auto &e : t["events"]) {
        EXPECT_EQ(e["snapshot"], nullptr);
        EXPECT_EQ(e["clip"], nullptr);
        EXPECT_EQ(e["clip_pending"], true);
    }

    writeFile(firstClip, "clip");
    writeFile(firstBest, "best");
    writeFile(startShot_, "start");
    t = getJson("/api/timeline");
    // The best frame of an event that is over, the first of one going on.
    EXPECT_EQ(t["events"][0]["snapshot"], "/api/events/2/snapshot");
    EXPECT_EQ(t["events"][0]["clip"], "/api/events/1/clip");
    EXPECT_EQ(t["events"][0]["clip_pending"], false);
    EXPECT_EQ(t["events"][1]["snapshot"], "/api/events/4/snapshot");
    EXPECT_EQ(t["events"][1]["clip"], nullptr);

    const struct {
        const char *path;
        int status;
        std::string type, body;
    } files[] = {
        {"/api/events/1/clip", 200, "video/mp4", "clip"},
        {"/api/events/2/clip", 200, "video/mp4", "clip"}, // the end's number names the same clip
        {"/api/events/2/snapshot", 200, "image/png", "best"},
        {"/api/events/4/snapshot", 200, "image/jpeg", "start"},
        {"/api/events/1/snapshot", 404, "", ""}, // its start picture was never written
        {"/api/events/4/clip", 404, "", ""},
        {"/api/events/3/clip", 404, "", ""}, // a light change has no files
        {"/api/events/5/clip", 404, "", ""},
    };
    for (const auto &f : files) {
        auto res = client()->Get(f.path);
        ASSERT_TRUE(res) << f.path;
        EXPECT_EQ(res->status, f.status) << f.path;
        if (f.status == 200) {
            EXPECT_EQ(res->get_header_value("Content-Type"), f.type) << f.path;
            EXPECT_EQ(res->body, f.body) << f.path;
        }
    }
}

// A zone's events interleave with the whole picture's: each end closes the
// start of its own zone, not the newest one open.
TEST_F(WebTimeline, AZonesEndClosesItsOwnStart) {
    const struct {
        long seq;
        const char *kind, *zone;
        double time;
    } events[] = {{1, "motion_start", "", 1.0},
                  {2, "motion_start", "door", 2.0},
                  {3, "motion_end", "", 4.0},
                  {4, "motion_start", "window", 4.5},
                  {5, "motion_end", "door", 6.0}};
    for (const auto &x : events) {
        tool::Event e;
        e.seq = x.seq;
        e.kind = x.kind;
        e.zone = x.zone;
        e.time = x.time;
        e.wall = "2026-01-01T00:00:00.000Z";
        server_->event(e);
    }
    const Json t = getJson("/api/timeline");
    ASSERT_EQ(t["events"].size(), 3u);
    const struct {
        long seq;
        Json zone, endSeq, duration;
    } expected[] = {{1, nullptr, 3, 3.0}, {2, "door", 5, 4.0}, {4, "window", nullptr, nullptr}};
    for (size_t k = 0; k < 3; ++k) {
        const Json &e = t["events"][k];
        EXPECT_EQ(e["seq"], expected[k].seq);
        EXPECT_EQ(e["zone"], expected[k].zone) << e.dump();
        EXPECT_EQ(e["end_seq"], expected[k].endSeq) << e.dump();
        EXPECT_EQ(e["duration"], expected[k].duration) << e.dump();
    }
}

TEST_F(WebTimeline, ClipsAnswerRangesAsAPlayerAsksForThem) {
    motion(1, 0, 1);
    const std::size_t n = 100000;
    const std::string bytes = bytesOf(n, 7);
    writeFile(clip_, bytes);
    const struct {
        std::string range;
        int status;
        long from, to; // the bytes sent, when one range is
        std::string refusal = "bytes */100000";
    } cases[] = {
        {"", 200, 0, n - 1},
        {"bytes=0-0", 206, 0, 0},
        {"bytes=100-199", 206, 100, 199},
        {"bytes=99990-", 206, 99990, n - 1},
        {"bytes=-10", 206, n - 10, n - 1},
        {"bytes=99995-200000", 206, 99995, n - 1}, // an end past the file is the file's end
        {"bytes=-200000", 206, 0, n - 1},
        {"bytes=100000-", 416, 0, 0},
        {"bytes=-0", 416, 0, 0},
        {"bytes=5-2", 416, 0, 0, ""}, // refused by the HTTP library itself
        // Several ranges get the whole file (the HTTP library cannot send them apart).
        {"bytes=10-19,30-39", 200, 0, n - 1},
        {"bytes=10-19,200000-", 200, 0, n - 1},
    };
    for (const auto &c : cases) {
        httplib::Headers headers;
        if (!c.range.empty())
            headers.emplace("Range", c.range);
        auto res = client()->Get("/api/events/1/clip", headers);
        ASSERT_TRUE(res) << c.range;
        EXPECT_EQ(res->status, c.status) << c.range;
        if (c.status == 416) {
            EXPECT_EQ(res->get_header_value("Content-Range"), c.refusal) << c.range;
            continue;
        }
        EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes");
        EXPECT_EQ(res->get_header_value("Content-Type"), "video/mp4") << c.range;
        EXPECT_TRUE(res->body == bytes.substr(c.from, c.to - c.from + 1)) << c.range;
        if (c.status == 206) {
            EXPECT_EQ(res->get_header_value("Content-Range"),
                      "bytes " + std::to_string(c.from) + "-" + std::to_string(c.to) + "/100000")
                << c.range;
        }
    }
}

TEST_F(WebTimeline, OnlyFilesTheCommandWroteInTheirFolder) {
    const fs::path outside = dir_ / "outside";
    fs::create_directories(outside);
    writeFile(outside / "secret", "root:x:0:0");
    // Each case lays out the clip's place its own way, then asks for it.
    const struct {
        const char *what;
        std::function<void(const fs::path &clip)> lay;
        int status;
    } cases[] = {
        {"the clip itself", [](const fs::path &clip) { writeFile(clip, "clip"); }, 200},
        {"a link in the clip's place",
         [&](const fs::path &clip) { fs::create_symlink(outside / "secret", clip); }, 403},
        {"the folder swapped for a link to another",
         [&](const fs::path &clip) {
             writeFile(outside / clip.filename(), "root:x:0:0");
             fs::remove_all(clip.parent_path());
             fs::create_directory_symlink(outside, clip.parent_path());
         },
         403},
        {"a FIFO in the clip's place",
         [](const fs::path &clip) { ASSERT_EQ(mkfifo(clip.c_str(), 0600), 0); }, 403},
        {"a folder in the clip's place", [](const fs::path &clip) { fs::create_directory(clip); },
         403},
        {"the clip pruned", [](const fs::path &) {}, 404},
        {"an empty file", [](const fs::path &clip) { writeFile(clip, ""); }, 404},
    };
    long seq = 1;
    for (const auto &c : cases) {
        fs::remove_all(dir_ / "clips");
        fs::create_directories(dir_ / "clips");
        motion(seq, 0, 1);
        c.lay(clip_);
        const auto asked = std::chrono::steady_clock::now();
        auto res = client()->Get(("/api/events/" + std::to_string(seq) + "/clip").c_str());
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
        EXPECT_EQ(res->body.find("root:"), std::string::npos) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - asked,
                  wall_clock::bound(std::chrono::seconds(2)))
            << c.what;
        seq += 2;
        if (fs::is_symlink(dir_ / "clips"))
            fs::remove(dir_ / "clips");
    }
    // A path in an event that is not of the command's naming is never opened.
    for (const std::string &path : {(outside / "secret").string(), std::string("/etc/passwd")}) {
        tool::Event e;
        e.seq = 100;
        e.kind = "motion_start";
        e.clip = path;
        e.snapshot = path;
        server_->event(e);
        for (const char *what : {"/api/events/100/clip", "/api/events/100/snapshot"}) {
            auto res = client()->Get(what);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 403) << path;
            EXPECT_EQ(res->body.find("root:"), std::string::npos) << path;
        }
    }
}

TEST_F(WebTimeline, EverythingNewAsksForTheToken) {
    tool::WebConfig config;
    config.token = "0123456789abcdef0123456789abcdef";
    start(config);
    motion(1, 0, 1);
    writeFile(clip_, "clip");
    const httplib::Headers bearer = {{"Authorization", "Bearer " + config.token}};
    for (const char *path : {"/api/timeline", "/api/activity", "/api/events/1/clip",
                             "/api/events/2/snapshot", "/chart.js"}) {
        auto refused = client()->Get(path);
        ASSERT_TRUE(refused) << path;
        EXPECT_EQ(refused->status, 401) << path;
        EXPECT_NE(refused->body, "clip") << path;
        auto foreign = client()->Get(
            path, {{"Host", "evil.example"}, {"Authorization", "Bearer " + config.token}});
        ASSERT_TRUE(foreign) << path;
        EXPECT_EQ(foreign->status, 403) << path;
    }
    EXPECT_EQ(client()->Get("/api/events/1/clip", bearer)->body, "clip");
}

TEST_F(WebTimeline, ThePlotsScriptComesFromItsPackageWhenInstalled) {
    const fs::path script = dir_ / "chart.min.js";
    writeFile(script, "window.Chart = function () {};");
    tool::WebConfig config;
    config.plotScript = script.string();
    start(config);
    auto res = client()->Get("/chart.js");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(res->body, "window.Chart = function () {};");
    fs::remove(script);
    res = client()->Get("/chart.js");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    // The page asks for it, with the nonce that lets it run, and plays clips from here.
    auto page = client()->Get("/");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find(R"(<script nonce=")"), std::string::npos);
    EXPECT_NE(page->body.find(R"(src="/chart.js")"), std::string::npos);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("media-src 'self'"),
              std::string::npos);
}

TEST_F(WebTimeline, FramesFeedTheActivityServed) {
    // 8x6 cells, 12 of them active through the second second only.
    std::vector<int32_t> cells(48, -1);
    tool::FrameInfo f;
    f.cols = 8;
    f.rows = 6;
    f.cells = cells.data();
    tool::Zone door{"door", 0, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}};
    std::vector<tool::ZoneState> zoneStates(1);
    zoneStates[0].zone = &door;
    f.zones = &zoneStates;
    for (long k = 0; k < 30; ++k) {
        f.frame = k;
        f.time = k / 10.0;
        f.active = k >= 10 && k < 20 ? 12 : 0;
        // A zone of four cells, two of them active through the third second.
        zoneStates[0].activeCells = k >= 20 ? 2 : 0;
        server_->frame(f);
    }
    const Json a = getJson("/api/activity");
    EXPECT_DOUBLE_EQ(a["now"].get<double>(), 2.9);
    EXPECT_EQ(a["hour"]["t"], Json::parse("[0.0,1.0,2.0]"));
    EXPECT_EQ(a["hour"]["active"], Json::parse("[0.0,0.25,0.0]"));
    EXPECT_EQ(a["run"]["active"], Json::parse("[0.0,0.25,0.0]"));
    EXPECT_EQ(a["hour"]["zones"]["door"], Json::parse("[0.0,0.0,0.5]")) << a.dump();
}

// The history against the frames' shares summed here, sample by sample: a
// frame at `time` is in the sample of `step` that starts at step * floor(time / step).
struct Fed {
    double time, share;
};
struct Expected {
    double sum = 0, max = 0;
    long frames = 0;
};

std::map<long long, Expected> expectedSamples(const std::vector<Fed> &fed, double step) {
    std::map<long long, Expected> out;
    for (const Fed &f : fed) {
        Expected &e = out[static_cast<long long>(std::floor(f.time / step))];
        e.max = e.frames ? std::max(e.max, f.share) : f.share;
        e.sum += f.share;
        ++e.frames;
    }
    return out;
}

TEST(WebActivity, BothSeriesStayBoundedAndTrue) {
    const struct {
        double fps, seconds;
        tool::web::ActivityLimits limits;
    } runs[] = {
        {10, 25, {1.0, 10, 1.0, 8, 5}},  // the hour drops its oldest; the run coarsens twice
        {25, 7, {1.0, 10, 1.0, 8, 5}},   // shorter than either: both hold every second
        {3, 200, {2.0, 30, 0.5, 16, 5}}, // coarser steps, many doublings
        {30, 3700, {1.0, 3600, 1.0, 720, 1000}}, // the defaults, over an hour
    };
    for (const auto &r : runs) {
        tool::web::ActivityHistory history(r.limits);
        std::vector<Fed> fed;
        const long frames = static_cast<long>(r.fps * r.seconds);
        for (long k = 0; k < frames; ++k) {
            const double t = k / r.fps;
            const double share = std::fmod(k * 0.37, 1.0) * (t > r.seconds / 2 ? 0.5 : 1.0);
            history.add(t, share, nullptr);
            fed.push_back({t, share});
        }
        const Json j = history.json();
        const double now = (frames - 1) / r.fps;
        EXPECT_DOUBLE_EQ(j["now"].get<double>(), now);
        // The hour: its step, only its window, the newest sample last.
        const Json &hour = j["hour"];
        EXPECT_EQ(hour["step"], r.limits.fineStep);
        EXPECT_LE(hour["t"].size(), r.limits.fineSamples);
        EXPECT_GT(hour["t"].front().get<double>(),
                  now - r.limits.fineStep * static_cast<double>(r.limits.fineSamples));
        EXPECT_LE(hour["t"].back().get<double>(), now);
        EXPECT_GT(hour["t"].back().get<double>(), now - r.limits.fineStep);
        // The run: from its start, within its bound, its step a doubling of the first.
        const Json &run = j["run"];
        const double step = run["step"];
        EXPECT_LE(run["t"].size(), r.limits.coarseSamples);
        EXPECT_EQ(run["t"].front(), 0.0);
        EXPECT_GT(run["t"].back().get<double>() + step, now);
        const double doublings = std::log2(step / r.limits.coarseStep);
        EXPECT_DOUBLE_EQ(doublings, std::round(doublings));
        EXPECT_GT(static_cast<double>(run["t"].size()),
                  static_cast<double>(r.limits.coarseSamples) / 2 - 1);
        for (const Json *series : {&hour, &run}) {
            const double s = (*series)["step"];
            const auto want = expectedSamples(fed, s);
            for (std::size_t k = 0; k < (*series)["t"].size(); ++k) {
                const double t = (*series)["t"][k];
                const auto at = want.find(std::llround(t / s));
                ASSERT_NE(at, want.end()) << "a sample at " << t << " with no frames";
                EXPECT_NEAR((*series)["active"][k].get<double>(),
                            at->second.sum / static_cast<double>(at->second.frames), 1e-4)
                    << t;
                EXPECT_NEAR((*series)["max"][k].get<double>(), at->second.max, 1e-4) << t;
            }
            // Every second of the window is there: none dropped in between.
            const auto first = want.find(std::llround((*series)["t"].front().get<double>() / s));
            EXPECT_EQ(static_cast<std::size_t>(std::distance(first, want.end())),
                      (*series)["t"].size());
        }
    }
}

// Zones as a frame holds them: a zone's share is its active cells over its cells.
struct ZoneFrame {
    tool::Zone yard{"yard", 0, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}}, door{"door", 0, {{0, 1}, {1, 1}}};
    std::vector<tool::ZoneState> states;
    const std::vector<tool::ZoneState> *at(long k, bool withDoor) {
        states.assign(1, {&yard, true, 0.3f, 2});
        if (withDoor)
            states.push_back({&door, k % 2 == 1, 0.2f, k % 2 ? 2 : 0});
        return &states;
    }
};

TEST(WebActivity, ZonesAndLightChanges) {
    tool::web::ActivityHistory history({1.0, 100, 1.0, 100, 3});
    ZoneFrame zones;
    // The door zone is there from the third second on.
    for (long k = 0; k < 50; ++k) {
        const double t = k / 10.0;
        history.add(t, 0.1, zones.at(k, t >= 3));
    }
    for (double t : {1.0, 2.0, 3.0, 4.0})
        history.lightChange(t);
    const Json j = history.json();
    for (const char *series : {"hour", "run"}) {
        EXPECT_EQ(j[series]["zones"]["yard"], Json::parse("[0.5,0.5,0.5,0.5,0.5]")) << series;
        EXPECT_EQ(j[series]["zones"]["door"], Json::parse("[null,null,null,0.5,0.5]")) << series;
    }
    // The newest three.
    EXPECT_EQ(j["light_changes"], Json::parse("[2.0,3.0,4.0]"));
    // A frame that says time went back counts in the newest sample.
    history.add(1.5, 0.9, nullptr);
    EXPECT_EQ(history.json()["hour"]["t"].size(), 5u);
    EXPECT_NEAR(history.json()["hour"]["max"].back().get<double>(), 0.9, 1e-9);
}

// A frame with zones costs the history no allocation: only a new sample
// (a second of media time) makes room for its zones.
TEST(WebActivity, AFrameWithZonesAllocatesNothing) {
    tool::web::ActivityHistory history;
    ZoneFrame zones;
    history.add(10.0, 0.1, zones.at(0, true)); // the sample's first frame
    long made = 0;
    {
        const CountAllocations count;
        for (long k = 1; k < 10; ++k)
            history.add(10.0 + k / 10.0, 0.1, zones.at(k, true));
        made = count.made();
    }
    EXPECT_EQ(made, 0);
    const Json j = history.json();
    EXPECT_EQ(j["hour"]["zones"]["door"], Json::parse("[0.5]"));
    EXPECT_EQ(j["hour"]["zones"]["yard"], Json::parse("[0.5]"));
}

} // namespace
