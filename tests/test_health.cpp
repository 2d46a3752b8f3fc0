// A camera that says when it is down, through the command itself: an MJPEG
// stream over loopback that is killed and started again, a real mosquitto,
// and the dashboard's /healthz, /readyz, /metrics and state, all within
// bounded times.
#include "test_mqtt_broker.hpp"

#include "command_process.hpp"
#include "prometheus_text.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace {

using namespace testing_command;
using nlohmann::json;
using testmqtt::Collector;
using testmqtt::Message;

const std::string kToken = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// The last payload published on `topic`, or "" when none.
std::string lastOn(Collector &c, const std::string &topic) {
    const auto v = c.on(topic);
    return v.empty() ? "" : v.back().payload;
}

class Health : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "ffmpeg is not installed";
        dir_ = testFolder("vedrano-health");
        tokenFile_ = dir_ / "token";
        std::ofstream(tokenFile_) << kToken << "\n";
        ::chmod(tokenFile_.c_str(), 0600);
    }
    void TearDown() override {
        if (!dir_.empty())
            fs::remove_all(dir_);
    }
    // Keeps reading the command's lines (a full pipe would stall it) until
    // `done` holds, at most `timeout` seconds.
    bool until(Command &c, const std::function<bool()> &done, double timeout) {
        const auto start = Clock::now();
        while (!done()) {
            if (secondsSince(start) > timeout)
                return false;
            c.waitLine([](const json &) { return false; }, 0.1);
        }
        return true;
    }
    // A GET with or without the token; status 0 when there is no answer.
    std::pair<int, std::string> get(int port, const std::string &path, bool token) {
        httplib::Client cli("127.0.0.1", port);
        cli.set_connection_timeout(2, 0);
        cli.set_read_timeout(3, 0);
        httplib::Headers headers;
        if (token)
            headers.emplace("Authorization", "Bearer " + kToken);
        const auto res = cli.Get(path.c_str(), headers);
        return res ? std::make_pair(res->status, res->body) : std::make_pair(0, std::string());
    }
    std::map<std::string, double> metrics(int port) {
        const auto [status, body] = get(port, "/metrics", true);
        EXPECT_EQ(status, 200);
        std::vector<std::string> faults;
        auto samples = prometheus_text::parse(body, faults);
        EXPECT_TRUE(faults.empty()) << faults.front() << "\n" << body;
        return samples;
    }

    fs::path dir_, tokenFile_;
};

TEST_F(Health, ALostSourceIsSaidEverywhereAndAllComesBackWithIt) {
    testmqtt::TempDir brokerDir;
    testmqtt::Broker broker(brokerDir.path);
    Collector mqtt(broker.port(), "#");
    const int streamPort = freePort(), page = freePort();
    MjpegServer stream(streamPort, dir_ / "ffmpeg.txt");
    ASSERT_TRUE(stream.listening());
    // A fixed reference: testsrc's moving parts keep some cells active.
    Command c(VEDRANO_COMMAND,
              {"--json", "--timeout", "2", "--reconnect-for", "60", "--learn", "0", "--serve",
               "127.0.0.1:" + std::to_string(page), "--token-file", tokenFile_.string(), "--mqtt",
               broker.url(), "--name", "porch", "--ha-prefix", "ha", stream.url()},
              dir_ / "err.txt");
    const std::string motion = "test/porch/motion", problem = "test/porch/problem";
    ASSERT_TRUE(until(
        c, [&] { return lastOn(mqtt, motion) == "ON"; }, 20))
        << c.err();
    EXPECT_EQ(lastOn(mqtt, problem), "OFF");
    // Discovery points at the page served, an address a browser opens.
    const auto config = json::parse(lastOn(mqtt, "ha/binary_sensor/vedrano_porch/problem/config"));
    EXPECT_EQ(config["device"]["configuration_url"],
              "http://127.0.0.1:" + std::to_string(page) + "/");
    // Up: liveness and readiness without the token; the API and /metrics need it.
    const struct {
        const char *path;
        bool token;
        int status;
    } up[] = {{"/healthz", false, 200}, {"/readyz", false, 200},   {"/api/state", false, 401},
              {"/metrics", false, 401}, {"/api/state", true, 200}, {"/metrics", true, 200}};
    for (const auto &r : up)
        EXPECT_EQ(get(page, r.path, r.token).first, r.status) << r.path << " token " << r.token;
    EXPECT_EQ(json::parse(get(page, "/healthz", false).second), json({{"ok", true}}));
    auto before = metrics(page);
    EXPECT_EQ(before["vedrano_source_up"], 1);
    EXPECT_EQ(before["vedrano_mqtt_connected"], 1);
    EXPECT_GT(before["vedrano_frames_total"], 0);
    EXPECT_GT(before["vedrano_detection_seconds_total"], 0);
    EXPECT_GT(before["vedrano_decode_seconds_total"], 0);
    EXPECT_GE(before["vedrano_events_total{kind=\"motion_start\"}"], 1);

    stream.stop();
    const auto stopped = Clock::now();
    // Within the timeout (2 s) and the watchdog's margin.
    ASSERT_TRUE(until(
        c, [&] { return get(page, "/healthz", false).first == 503; }, 10))
        << c.err();
    EXPECT_LT(secondsSince(stopped), 2 + 4.0);
    EXPECT_EQ(json::parse(get(page, "/healthz", false).second),
              json({{"ok", false}, {"reason", "source_lost"}}));
    const auto ready = json::parse(get(page, "/readyz", false).second);
    EXPECT_EQ(ready["ready"], false);
    EXPECT_EQ(ready["reason"], "source_lost");
    ASSERT_TRUE(until(
        c, [&] { return lastOn(mqtt, problem) == "ON" && lastOn(mqtt, motion) == "OFF"; }, 5));
    const auto down = json::parse(get(page, "/api/state", true).second);
    EXPECT_EQ(down["health"], json({{"source_up", false}, {"reason", "source_lost"}}));
    EXPECT_EQ(down["frame"]["active"], 0) << "the last frame shows no motion while down";
    // The motion seen ends with the source, said as such.
    const auto end = c.waitEvent("motion_end", 2);
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["reason"], "source_lost");
    auto lost = metrics(page);
    EXPECT_EQ(lost["vedrano_source_up"], 0);
    EXPECT_EQ(lost["vedrano_events_total{kind=\"source_lost\"}"], 1);
    EXPECT_EQ(lost["vedrano_reconnects_total"], 0);

    stream.start();
    ASSERT_TRUE(stream.listening());
    ASSERT_TRUE(until(
        c, [&] { return get(page, "/healthz", false).first == 200; }, 15))
        << c.err();
    ASSERT_TRUE(until(
        c, [&] { return lastOn(mqtt, problem) == "OFF" && lastOn(mqtt, motion) == "ON"; }, 10))
        << c.err();
    EXPECT_EQ(get(page, "/readyz", false).first, 200);
    const auto back = json::parse(get(page, "/api/state", true).second);
    EXPECT_EQ(back["health"], json({{"source_up", true}}));
    auto after = metrics(page);
    EXPECT_EQ(after["vedrano_source_up"], 1);
    EXPECT_EQ(after["vedrano_reconnects_total"], 1);
    EXPECT_EQ(after["vedrano_events_total{kind=\"source_back\"}"], 1);
    EXPECT_GT(after["vedrano_frames_total"], lost["vedrano_frames_total"]);
    // Counters never go down.
    for (const auto &[sample, value] : lost) {
        if (sample.find("_total") != std::string::npos) {
            EXPECT_GE(after[sample], value) << sample;
        }
    }

    c.signal(SIGINT);
    EXPECT_EQ(c.finish(10), 0) << c.err();
    EXPECT_EQ(c.err().find(kToken), std::string::npos) << "the token stays out of the log";
}

} // namespace

namespace {

// The reader itself: it must refuse what a scraper would.
TEST(PrometheusText, TheReaderRefusesWhatAScraperWould) {
    const std::string good = "# HELP a_total A.\n# TYPE a_total counter\na_total 3\n"
                             "# HELP b B.\n# TYPE b gauge\nb{kind=\"x\\\"y\"} 1.5\n";
    std::vector<std::string> faults;
    const auto samples = prometheus_text::parse(good, faults);
    EXPECT_TRUE(faults.empty()) << faults.front();
    EXPECT_EQ(samples.at("a_total"), 3);
    EXPECT_EQ(samples.at("b{kind=\"x\"y\"}"), 1.5);
    const char *bad[] = {
        "a_total 3\n",                                  // no TYPE before it
        "# TYPE a counter\na 3\n",                      // a counter without _total
        "# TYPE b gauge\nb 1\n# TYPE b gauge\n",        // a second TYPE
        "# TYPE b gauge\nb one\n",                      // not a number
        "# TYPE b gauge\nb{kind=\"x} 1\n",              // an unclosed label
        "# TYPE b gauge\n9b 1\n",                       // a bad name
        "# TYPE b gauge\nb 1",                          // no final newline
        "# TYPE b gauge\nb{k=\"v\"} 1\nb{k=\"v\"} 2\n", // the same sample twice
        "# TYPE b thing\nb 1\n",                        // an unknown type
    };
    for (const char *text : bad) {
        std::vector<std::string> f;
        prometheus_text::parse(text, f);
        EXPECT_FALSE(f.empty()) << text;
    }
}

} // namespace
