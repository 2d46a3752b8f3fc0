// The MQTT output against a real mosquitto broker on loopback.
#include "command_process.hpp"
#include "outputs/mqtt/mqtt_output.hpp"
#include "test_mqtt_broker.hpp"
#include "wall_clock.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testmqtt::Broker;
using testmqtt::Collector;
using testmqtt::Message;
using testmqtt::TempDir;

namespace {

TEST(MqttUrl, ReadsHostPortPrefixAndUser) {
    const struct {
        const char *url;
        bool tls;
        const char *host;
        int port;
        const char *prefix, *user;
    } cases[] = {
        {"mqtt://broker", false, "broker", 1883, "vedrano", ""},
        {"mqtt://127.0.0.1:1884/house/cams", false, "127.0.0.1", 1884, "house/cams", ""},
        {"mqtts://cam@broker.lan/x/", true, "broker.lan", 8883, "x", "cam"},
        {"mqtt://[::1]:2000/p", false, "::1", 2000, "p", ""},
    };
    for (const auto &c : cases) {
        tool::MqttSettings s;
        EXPECT_FALSE(tool::parseMqttUrl(c.url, s)) << c.url;
        EXPECT_EQ(s.tls, c.tls) << c.url;
        EXPECT_EQ(s.host, c.host) << c.url;
        EXPECT_EQ(s.port, c.port) << c.url;
        EXPECT_EQ(s.prefix, c.prefix) << c.url;
        EXPECT_EQ(s.user, c.user) << c.url;
    }
    for (const char *bad : {"http://broker", "mqtt://", "mqtt://host:0", "mqtt://host:65536",
                            "mqtt://host:x", "mqtt://host/a/#", "mqtt://[::1", "mqtt://h/+/x"}) {
        tool::MqttSettings s;
        EXPECT_TRUE(tool::parseMqttUrl(bad, s)) << bad;
    }
}

TEST(MqttUrl, APasswordInTheUrlIsRefusedWithoutRepeatingIt) {
    tool::MqttSettings s;
    const auto message = tool::parseMqttUrl("mqtt://cam:hunter2@broker/x", s);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->find("hunter2"), std::string::npos);
    EXPECT_NE(message->find("VEDRANO_MQTT_PASSWORD"), std::string::npos);
    EXPECT_TRUE(s.password.empty());
}

TEST(MqttPassword, FromTheEnvironmentOrAFileOnlyItsOwnerReads) {
    TempDir dir;
    const fs::path file = dir.path / "password";
    std::ofstream(file) << "s3cret\n";
    tool::MqttSettings s;
    ::chmod(file.c_str(), 0644);
    const auto refused = tool::readMqttPassword(file.string(), nullptr, s);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("chmod 600"), std::string::npos);
    EXPECT_TRUE(s.password.empty());
    ::chmod(file.c_str(), 0600);
    EXPECT_FALSE(tool::readMqttPassword(file.string(), "ignored", s));
    EXPECT_EQ(s.password, "s3cret");
    tool::MqttSettings e;
    EXPECT_FALSE(tool::readMqttPassword("", "from-env", e));
    EXPECT_EQ(e.password, "from-env");
    EXPECT_TRUE(tool::readMqttPassword((dir.path / "missing").string(), nullptr, e));
}

// One frame of a 4x3 grid with `active` cells on and a grey picture.
struct FrameMaker {
    std::vector<int32_t> cells = std::vector<int32_t>(12, -1);
    std::vector<float> levels = std::vector<float>(12, 0.0f);
    cv::Mat picture = cv::Mat(60, 80, CV_8UC3, cv::Scalar::all(90));
    tool::FrameInfo make(long n, long active) {
        std::fill(cells.begin(), cells.end(), -1);
        std::fill(levels.begin(), levels.end(), 0.0f);
        for (long k = 0; k < active; ++k) {
            cells[static_cast<std::size_t>(k)] = 1;
            levels[static_cast<std::size_t>(k)] = 0.25f;
        }
        tool::FrameInfo f;
        f.frame = f.sourceFrame = n;
        f.time = static_cast<double>(n) / 10.0;
        f.cols = 4;
        f.rows = 3;
        f.cells = cells.data();
        f.levels = levels.data();
        f.active = active;
        f.picture = &picture;
        return f;
    }
};

auto topicIs(const std::string &topic, const std::string &payload) {
    return [=](const std::vector<Message> &v) { return testmqtt::has(v, topic, payload); };
}

class Mqtt : public ::testing::Test {
  protected:
    TempDir dir;
    Broker broker{dir.path};
    tool::SettingsHub hub{tool::Settings{}};

    tool::MqttSettings settings(const char *name = "porch") {
        tool::MqttSettings s;
        EXPECT_FALSE(tool::parseMqttUrl(broker.url(), s));
        s.name = name;
        s.haPrefix = "ha";
        s.rate = 5;
        return s;
    }
    tool::OutputContext context() {
        tool::OutputContext c;
        c.settings = &hub;
        return c;
    }
    // Whether the hub is asked for a new reference within the collector's wait.
    bool referenceAsked(Collector &all) {
        tool::Settings taken;
        bool reference = false;
        return all.waitFor([&](const std::vector<Message> &) {
            hub.take(taken, reference);
            return reference;
        });
    }
};

TEST_F(Mqtt, DiscoveryConfigsAndAvailabilityAreRetained) {
    {
        auto s = settings();
        s.pageUrl = "http://porch.lan:8080/";
        tool::MqttOutput out(s, context());
        ASSERT_FALSE(out.start());
        Collector all(broker.port(), "#");
        ASSERT_TRUE(all.waitFor(topicIs("test/porch/availability", "online")));
        out.finish({});
        ASSERT_TRUE(all.waitFor(topicIs("test/porch/availability", "offline")));
    }
    // A newcomer gets every config and the last availability from the broker.
    Collector late(broker.port(), "#");
    ASSERT_TRUE(late.waitFor([](const std::vector<Message> &v) { return v.size() >= 13; }));
    std::this_thread::sleep_for(200ms);
    std::map<std::string, nlohmann::json> configs;
    for (const auto &m : late.messages()) {
        EXPECT_TRUE(m.retained) << m.topic;
        if (m.topic.rfind("ha/", 0) == 0)
            configs[m.topic] = nlohmann::json::parse(m.payload); // throws if not JSON
    }
    const std::set<std::string> expected = {"ha/binary_sensor/vedrano_porch/motion/config",
                                            "ha/sensor/vedrano_porch/level/config",
                                            "ha/binary_sensor/vedrano_porch/light_change/config",
                                            "ha/binary_sensor/vedrano_porch/problem/config",
                                            "ha/camera/vedrano_porch/snapshot/config",
                                            "ha/number/vedrano_porch/delta/config",
                                            "ha/number/vedrano_porch/threshold/config",
                                            "ha/select/vedrano_porch/channel/config",
                                            "ha/switch/vedrano_porch/shake/config",
                                            "ha/button/vedrano_porch/reference/config"};
    std::set<std::string> got;
    for (const auto &[t, j] : configs) {
        got.insert(t);
        EXPECT_EQ(j["availability_topic"], "test/porch/availability") << t;
        EXPECT_EQ(j["device"]["identifiers"][0], "vedrano_porch") << t;
        EXPECT_TRUE(j.contains("unique_id")) << t;
        // The entity id as HA now takes it: DOMAIN.ID, where object_id is deprecated.
        const std::string component = t.substr(3, t.find('/', 3) - 3);
        EXPECT_EQ(j["default_entity_id"], component + "." + j["unique_id"].get<std::string>()) << t;
        EXPECT_FALSE(j.contains("object_id")) << t;
        EXPECT_EQ(j["origin"]["name"], "vedrano") << t;
        EXPECT_EQ(j["origin"]["sw_version"], j["device"]["sw_version"]) << t;
        // A browsable page, never a wildcard.
        EXPECT_EQ(j["device"]["configuration_url"], "http://porch.lan:8080/") << t;
    }
    EXPECT_EQ(got, expected);
    const auto &motion = configs["ha/binary_sensor/vedrano_porch/motion/config"];
    EXPECT_EQ(motion["state_topic"], "test/porch/motion");
    EXPECT_EQ(motion["device_class"], "motion");
    EXPECT_EQ(motion["json_attributes_topic"], "test/porch/state");
    const auto &problem = configs["ha/binary_sensor/vedrano_porch/problem/config"];
    EXPECT_EQ(problem["state_topic"], "test/porch/problem");
    EXPECT_EQ(problem["device_class"], "problem");
    EXPECT_TRUE(testmqtt::has(late.messages(), "test/porch/problem", "OFF"));
    EXPECT_EQ(configs["ha/camera/vedrano_porch/snapshot/config"]["topic"], "test/porch/snapshot");
    EXPECT_EQ(configs["ha/sensor/vedrano_porch/level/config"]["state_topic"], "test/porch/state");
    EXPECT_TRUE(testmqtt::has(late.messages(), "test/porch/availability", "offline"));

    // --ha-remove clears them.
    EXPECT_EQ(tool::MqttOutput::removeRetained(settings(), 5.0), 0);
    Collector after(broker.port(), "#");
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(after.messages().empty()) << after.messages().front().topic;
}

TEST_F(Mqtt, StateAtACappedRateEventsAndMotion) {
    tool::MqttOutput out(settings(), context());
    ASSERT_FALSE(out.start());
    Collector all(broker.port(), "test/#");
    ASSERT_TRUE(all.waitFor(topicIs("test/porch/availability", "online")));
    ASSERT_TRUE(all.waitFor(topicIs("test/porch/motion", "OFF")));
    FrameMaker maker;
    const auto began = std::chrono::steady_clock::now();
    for (long n = 0; n < 60; ++n) { // 1.2 s at 50 frames a second
        tool::FrameInfo f = maker.make(n, n % 4);
        f.change = static_cast<double>(n % 4) / 12.0;
        out.frame(f);
        std::this_thread::sleep_for(20ms);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    tool::Event e;
    e.seq = 1;
    e.kind = "motion_start";
    e.frame = 59;
    e.cells = {{0, 0}};
    out.event(e);
    ASSERT_TRUE(all.waitFor(topicIs("test/porch/motion", "ON")));
    ASSERT_TRUE(all.waitFor(
        [](const std::vector<Message> &v) {
            for (const auto &m : v)
                if (m.topic == "test/porch/event")
                    return true;
            return false;
        },
        3s));
    const auto states = all.on("test/porch/state");
    // At most 5 a second, the first at once.
    EXPECT_GE(states.size(), 3u);
    EXPECT_LE(static_cast<double>(states.size()), seconds * 5 + 1.5);
    long last = -1;
    for (const auto &m : states) {
        const auto j = nlohmann::json::parse(m.payload);
        EXPECT_FALSE(m.retained);
        EXPECT_GT(j["frame"].get<long>(), last);
        last = j["frame"];
        EXPECT_EQ(j["cells"].size(), 3u);
        EXPECT_EQ(j["levels"][0].size(), 4u);
        EXPECT_EQ(j["active"].get<long>(), last % 4);
        EXPECT_NEAR(j["peak"].get<double>(), last % 4 ? 0.25 : 0.0, 1e-6);
        EXPECT_NEAR(j["change"].get<double>(), static_cast<double>(last % 4) / 12.0, 1e-6);
        EXPECT_EQ(j["source_down"], false);
        // Beside those three, the frame's own line, field for field.
        auto rest = j;
        for (const char *added : {"peak", "change", "source_down"})
            rest.erase(added);
        EXPECT_EQ(rest,
                  nlohmann::json::parse(tool::frameJsonLine(maker.make(last, last % 4), false)))
            << m.payload;
    }
    const auto event = nlohmann::json::parse(all.on("test/porch/event").at(0).payload);
    EXPECT_EQ(event["kind"], "motion_start");
    EXPECT_EQ(event["seq"], 1);
    // The start of an event also refreshes the snapshot camera.
    out.frame(maker.make(60, 1));
    ASSERT_TRUE(all.waitFor([](const std::vector<Message> &v) {
        for (const auto &m : v)
            if (m.topic == "test/porch/snapshot")
                return true;
        return false;
    }));
    const auto jpeg = all.on("test/porch/snapshot").at(0).payload;
    const cv::Mat picture =
        cv::imdecode(std::vector<unsigned char>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR);
    EXPECT_EQ(picture.size(), cv::Size(80, 60));
}

TEST_F(Mqtt, ControlTopicsChangeSettingsThroughTheHub) {
    tool::MqttOutput out(settings(), context());
    ASSERT_FALSE(out.start());
    Collector all(broker.port(), "test/#");
    ASSERT_TRUE(all.waitFor(topicIs("test/porch/availability", "online")));
    all.publish("test/porch/set/delta", "80");
    all.publish("test/porch/set/grid", "10x7");
    ASSERT_TRUE(all.waitFor([&](const std::vector<Message> &) {
        return hub.current().delta == 80 && hub.current().cols == 10;
    }));
    EXPECT_EQ(hub.current().rows, 7);
    // The retained settings follow.
    ASSERT_TRUE(all.waitFor([](const std::vector<Message> &v) {
        for (const auto &m : v)
            if (m.topic == "test/porch/settings" && m.payload.find("\"10x7\"") != std::string::npos)
                return nlohmann::json::parse(m.payload)["delta"] == 80;
        return false;
    }));
    // Refused: a bad value, a file path from the network, an unknown key.
    all.publish("test/porch/set/delta", "900");
    all.publish("test/porch/set/mask", "/etc/shadow");
    all.publish("test/porch/set/colour", "red");
    ASSERT_TRUE(all.waitFor([](const std::vector<Message> &v) {
        return std::count_if(v.begin(), v.end(),
                             [](const Message &m) { return m.topic == "test/porch/error"; }) == 3;
    }));
    const tool::Settings now = hub.current();
    EXPECT_EQ(now.delta, 80);
    EXPECT_TRUE(now.maskFile.empty());
    // The reference and the hand mask.
    all.publish("test/porch/set/mask_toggle", "2,3");
    ASSERT_TRUE(all.waitFor(
        [&](const std::vector<Message> &) { return hub.current().handMask.size() == 1; }));
    EXPECT_EQ(hub.current().handMask.cells(), (std::vector<tool::Cell>{{2, 3}}));
    // A cell outside the grid, or not a cell, is refused and said so.
    all.publish("test/porch/set/mask_toggle", "10,0");
    all.publish("test/porch/set/mask_toggle", "2,3junk");
    ASSERT_TRUE(all.waitFor([](const std::vector<Message> &v) {
        return testmqtt::has(v, "test/porch/error", "the cell [10, 0] is outside the 10x7 grid") &&
               testmqtt::has(v, "test/porch/error", "mask_toggle takes COL,ROW");
    }));
    EXPECT_EQ(hub.current().handMask.size(), 1u);
    all.publish("test/porch/set/reference", "");
    EXPECT_TRUE(referenceAsked(all));
}

TEST_F(Mqtt, SurvivesABrokerRestartAndPublishesTheLatestState) {
    // The collector's subscription outlives the restart, so it sees the
    // first state after the reconnect whether it or the output comes back first.
    broker.stop();
    broker.keepSessions();
    ASSERT_TRUE(broker.start());
    tool::MqttOutput out(settings(), context());
    ASSERT_FALSE(out.start());
    Collector all(broker.port(), "test/#", "survivor");
    ASSERT_TRUE(all.waitFor([&](const std::vector<Message> &) { return out.connected(); }));
    broker.stop();
    FrameMaker maker;
    ASSERT_TRUE(testmqtt::waitUntil([&] { return !out.connected(); }, 5s));
    // Offline: frames keep coming and cost nothing but a dropped message.
    const auto before = std::chrono::steady_clock::now();
    for (long n = 0; n < 29; ++n) {
        out.frame(maker.make(n, 2));
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(300ms); // past the rate cap, so the last one is kept
    out.frame(maker.make(29, 2));
    EXPECT_LT(std::chrono::steady_clock::now() - before, wall_clock::bound(2s));
    EXPECT_GT(out.dropped(), 0);
    ASSERT_TRUE(broker.start());
    // The last frame from while it was away comes first, within the backoff.
    ASSERT_TRUE(all.waitFor(
        [](const std::vector<Message> &v) {
            return std::any_of(v.begin(), v.end(),
                               [](const Message &m) { return m.topic == "test/porch/state"; });
        },
        40s))
        << std::ifstream(dir.path / "mosquitto.log").rdbuf();
    EXPECT_EQ(nlohmann::json::parse(all.on("test/porch/state").front().payload)["frame"], 29);
    out.frame(maker.make(30, 1));
    ASSERT_TRUE(all.waitFor([](const std::vector<Message> &v) {
        for (const auto &m : v)
            if (m.topic == "test/porch/state" && nlohmann::json::parse(m.payload)["frame"] == 30)
                return true;
        return false;
    }));
}

// A second listener that takes only `user` with `password`, for the
// broker's configuration; its port in `port`.
std::string passwordListener(const fs::path &dir, int &port, const char *user,
                             const char *password) {
    port = testmqtt::freePort();
    const std::string file = (dir / "passwd").string();
    const std::string make = "mosquitto_passwd -c -b '" + file + "' " + user + " " + password +
                             " >/dev/null 2>&1 && chmod 644 '" + file + "'";
    EXPECT_EQ(std::system(make.c_str()), 0);
    return "listener " + std::to_string(port) +
           " 127.0.0.1\nallow_anonymous false\npassword_file " + file + "\n";
}

long residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

tool::MqttSettings settingsFor(int port, const char *name = "porch") {
    tool::MqttSettings s;
    EXPECT_FALSE(tool::parseMqttUrl("mqtt://127.0.0.1:" + std::to_string(port) + "/test", s));
    s.name = name;
    s.haPrefix = "ha";
    return s;
}

TEST(MqttReconnect, ABrokerDownAtTheStartIsReachedWithinTheBackoff) {
    TempDir dir;
    Broker broker(dir.path, "", false);
    tool::MqttOutput out(settingsFor(broker.port()), {});
    const auto began = std::chrono::steady_clock::now();
    ASSERT_FALSE(out.start()); // a broker that is down is no error
    EXPECT_FALSE(out.connected());
    std::this_thread::sleep_until(began + 3s);
    ASSERT_TRUE(broker.start());
    const auto up = std::chrono::steady_clock::now();
    // Attempts at 0, 1, 3 and 7 s: the one at 3 or 7 s finds it.
    Collector all(broker.port(), "test/#");
    ASSERT_TRUE(all.waitFor(topicIs("test/porch/availability", "online"), 6s));
    EXPECT_LT(std::chrono::steady_clock::now() - up, wall_clock::bound(5s));
    EXPECT_TRUE(out.connected());
    EXPECT_GE(out.attempts(), 2);
    EXPECT_LE(out.attempts(), 4);
    EXPECT_FALSE(out.failure());
}

TEST(MqttReconnect, ASilentServerIsLeftAfterItsTimeoutAndTriedAgainWithABackoff) {
    testing_command::SilentServer silent; // takes the connection, never answers
    auto s = settingsFor(silent.port());
    s.connectTimeout = 1.0;
    tool::MqttOutput out(s, {});
    const auto began = std::chrono::steady_clock::now();
    ASSERT_FALSE(out.start());
    // Attempts at 0, 2 (1 s without an answer, then 1 s), 5 (then 2 s) and
    // 10 s (then 4 s): three by 8 s.  A fixed 1 s would make four, no retry one.
    std::this_thread::sleep_until(began + 8s);
    EXPECT_EQ(silent.accepted(), 3u);
    EXPECT_EQ(out.attempts(), 3);
    EXPECT_FALSE(out.connected());
    EXPECT_FALSE(out.failure());
}

TEST(MqttReconnect, RefusedCredentialsAtTheFirstConnectAreAnErrorLaterOnesABackoff) {
    TempDir dir;
    int secured = 0;
    const std::string listener = passwordListener(dir.path, secured, "cam", "right");
    Broker broker(dir.path, listener);
    ASSERT_TRUE(testmqtt::waitUntil([&] { return testmqtt::accepts(secured); }, 5s));
    auto s = settingsFor(secured);
    s.user = "cam";
    s.password = "wrong";
    {
        tool::MqttOutput out(s, {});
        const auto message = out.start();
        ASSERT_TRUE(message);
        EXPECT_NE(message->find("refused"), std::string::npos) << *message;
        EXPECT_NE(message->find("127.0.0.1:" + std::to_string(secured)), std::string::npos);
        EXPECT_EQ(message->find("wrong"), std::string::npos); // never the password
        EXPECT_EQ(out.attempts(), 1);
    }
    // Connected once, then refused after a broker restart: a backoff, no failure.
    s.password = "right";
    tool::MqttOutput out(s, {});
    ASSERT_FALSE(out.start());
    ASSERT_TRUE(out.connected());
    broker.stop();
    // Now only another user may.
    ASSERT_EQ(std::system(("mosquitto_passwd -c -b '" + (dir.path / "passwd").string() +
                           "' other x >/dev/null 2>&1 && chmod 644 '" +
                           (dir.path / "passwd").string() + "'")
                              .c_str()),
              0);
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(testmqtt::waitUntil([&] { return out.attempts() >= 3; }, 8s));
    EXPECT_FALSE(out.connected());
    EXPECT_FALSE(out.failure());
}

TEST(MqttQueue, ABrokerThatHangsCostsAtMostTheBoundAndTheOldestGoFirst) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's quarantine keeps freed memory resident, so the bound "
                    "is measured in the plain build";
#endif
    TempDir dir;
    Broker broker(dir.path);
    auto s = settingsFor(broker.port());
    s.queueBytes = 256 * 1024;
    s.queueMessages = 100000;
    tool::MqttOutput out(s, {});
    ASSERT_FALSE(out.start());
    ASSERT_TRUE(out.connected());
    Collector all(broker.port(), "test/#");
    broker.pause();
    auto event = [](long seq, const char *kind) {
        tool::Event e;
        e.seq = seq;
        e.kind = kind;
        e.frame = seq;
        for (int k = 0; k < 100; ++k) // about 1 KB a message
            e.cells.push_back({k % 40, k / 40});
        return e;
    };
    long seq = 0;
    // These go to the socket; then a retained motion ON that waits in the
    // queue, and 20 MB of events behind it.
    for (int k = 0; k < 100; ++k)
        out.event(event(++seq, "light_change"));
    std::this_thread::sleep_for(300ms);
    const long before = residentKiB();
    out.event(event(++seq, "motion_start"));
    for (int k = 0; k < 20000; ++k)
        out.event(event(++seq, "light_change"));
    EXPECT_LE(out.queuedBytes(), s.queueBytes);
    EXPECT_GT(out.queueDropped(), 15000);
    EXPECT_LT(residentKiB() - before, 8 * 1024) << "KiB";
    broker.resume();
    // The newest events and the retained motion state arrive.
    ASSERT_TRUE(all.waitFor(
        [&](const std::vector<Message> &v) {
            for (const auto &m : v)
                if (m.topic == "test/porch/event" && nlohmann::json::parse(m.payload)["seq"] == seq)
                    return true;
            return false;
        },
        15s));
    ASSERT_TRUE(all.waitFor(topicIs("test/porch/motion", "ON"), 5s));
    std::this_thread::sleep_for(500ms);
    std::set<long> got;
    for (const auto &m : all.on("test/porch/event"))
        got.insert(nlohmann::json::parse(m.payload)["seq"].get<long>());
    EXPECT_FALSE(got.count(500)); // an old one, dropped
    EXPECT_TRUE(got.count(seq - 10));
    // Every message not retained (an event each, a light_change for all but
    // one) arrived or was counted as dropped.
    const long light = static_cast<long>(all.on("test/porch/light_change").size());
    EXPECT_EQ(static_cast<long>(got.size()) + light + out.queueDropped(), 2 * seq - 1);
}

TEST_F(Mqtt, RetainedControlMessagesAreNotAppliedLiveOnesAre) {
    {
        Collector setter(broker.port(), "none");
        setter.publish("test/porch/set/delta", "80", true);
        setter.publish("test/porch/set/mask_toggle", "3,3", true);
        std::this_thread::sleep_for(300ms);
    }
    ::testing::internal::CaptureStderr();
    tool::MqttOutput out(settings(), context());
    ASSERT_FALSE(out.start());
    Collector all(broker.port(), "test/#");
    ASSERT_TRUE(all.waitFor(topicIs("test/porch/availability", "online")));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(hub.current().delta, tool::Settings{}.delta);
    EXPECT_TRUE(hub.current().handMask.empty());
    all.publish("test/porch/set/delta", "70");
    ASSERT_TRUE(
        all.waitFor([&](const std::vector<Message> &) { return hub.current().delta == 70; }));
    out.finish({});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("test/porch/set/delta"), std::string::npos) << err;
    EXPECT_NE(err.find("test/porch/set/mask_toggle"), std::string::npos) << err;
    all.publish("test/porch/set/delta", "", true); // clears the retained ones
    all.publish("test/porch/set/mask_toggle", "", true);
}

// The controls of the discovery configs, driven through their own command
// topics: each lands in the settings table's one validating function.
TEST_F(Mqtt, DiscoveredControlsChangeSettingsAndRefuseBadValuesWithTheTablesMessage) {
    tool::MqttOutput out(settings(), context());
    ASSERT_FALSE(out.start());
    Collector all(broker.port(), "#");
    ASSERT_TRUE(all.waitFor(topicIs("test/porch/availability", "online")));
    std::map<std::string, nlohmann::json> config;
    ASSERT_TRUE(all.waitFor([&](const std::vector<Message> &v) {
        for (const auto &m : v)
            if (m.topic.rfind("ha/", 0) == 0)
                config[m.topic.substr(3, m.topic.find("/config") - 3)] =
                    nlohmann::json::parse(m.payload);
        return config.size() == 10;
    }));
    const auto &delta = config.at("number/vedrano_porch/delta");
    EXPECT_EQ(delta["min"], 0);
    EXPECT_EQ(delta["max"], 255);
    EXPECT_EQ(config.at("number/vedrano_porch/threshold")["max"], 1);
    EXPECT_EQ(config.at("select/vedrano_porch/channel")["options"],
              nlohmann::json::array({"first", "any", "luma"}));
    for (const char *control : {"number/vedrano_porch/delta", "number/vedrano_porch/threshold",
                                "select/vedrano_porch/channel", "switch/vedrano_porch/shake"})
        EXPECT_EQ(config.at(control)["state_topic"], "test/porch/settings") << control;
    const struct {
        const char *entity, *payload;
        std::function<bool(const tool::Settings &)> holds;
    } changes[] = {
        {"number/vedrano_porch/delta", "77", [](const tool::Settings &s) { return s.delta == 77; }},
        {"number/vedrano_porch/threshold", "0.125",
         [](const tool::Settings &s) { return s.threshold == 0.125; }},
        {"select/vedrano_porch/channel", "luma",
         [](const tool::Settings &s) { return s.channel == tool::Channel::Luma; }},
        {"switch/vedrano_porch/shake", "off", [](const tool::Settings &s) { return !s.shake; }},
    };
    for (const auto &c : changes) {
        const auto &entity = config.at(c.entity);
        all.publish(entity["command_topic"], c.payload);
        ASSERT_TRUE(all.waitFor([&](const std::vector<Message> &) {
            return c.holds(hub.current());
        })) << c.entity;
        // Its state, read from the retained settings as HA reads it.
        ASSERT_TRUE(all.waitFor([&](const std::vector<Message> &v) {
            for (auto m = v.rbegin(); m != v.rend(); ++m)
                if (m->topic == "test/porch/settings") {
                    const auto s = nlohmann::json::parse(m->payload);
                    const std::string key = entity["command_topic"].get<std::string>().substr(
                        std::string("test/porch/set/").size());
                    return tool::settingText(s[key]) ==
                           (key == "shake" ? std::string("off") : std::string(c.payload));
                }
            return false;
        })) << c.entity;
    }
    // Refused with the table's own words, and nothing changes.
    const tool::Settings before = hub.current();
    const struct {
        const char *entity, *key, *payload;
    } refused[] = {{"number/vedrano_porch/delta", "delta", "256"},
                   {"number/vedrano_porch/threshold", "threshold", "2"},
                   {"select/vedrano_porch/channel", "channel", "green"},
                   {"switch/vedrano_porch/shake", "shake", "maybe"}};
    for (const auto &r : refused) {
        tool::Settings scratch;
        const auto message = tool::applySetting(scratch, r.key, r.payload);
        ASSERT_TRUE(message) << r.key;
        all.publish(config.at(r.entity)["command_topic"], r.payload);
        EXPECT_TRUE(all.waitFor(topicIs("test/porch/error", *message))) << *message;
    }
    const tool::Settings after = hub.current();
    EXPECT_EQ(after.delta, before.delta);
    EXPECT_EQ(after.threshold, before.threshold);
    EXPECT_EQ(after.channel, before.channel);
    EXPECT_EQ(after.shake, before.shake);
    // The button asks for a new reference.
    const auto &button = config.at("button/vedrano_porch/reference");
    all.publish(button["command_topic"], button["payload_press"]);
    EXPECT_TRUE(referenceAsked(all));
}

// The newest state message received, parsed; an empty object when none came.
nlohmann::json lastState(const std::vector<Message> &v) {
    for (auto m = v.rbegin(); m != v.rend(); ++m)
        if (m->topic == "test/porch/state")
            return nlohmann::json::parse(m->payload);
    return nlohmann::json::object();
}

// A lost source: the problem sensor on, motion off and a state with nothing
// active that says so, until it is back; a newcomer (or a reconnect) reads
// the same from the retained messages.
TEST_F(Mqtt, ALostSourceSetsTheProblemAndEndsMotion) {
    tool::RunState run;
    auto c = context();
    c.state = &run;
    tool::MqttOutput out(settings(), c);
    ASSERT_FALSE(out.start());
    Collector all(broker.port(), "test/#");
    ASSERT_TRUE(all.waitFor(topicIs("test/porch/problem", "OFF")));
    ASSERT_TRUE(all.waitFor([&](const std::vector<Message> &) { return run.mqttConnected == 1; }));
    FrameMaker maker;
    // Frame n until its state arrives: a state goes only into an empty queue
    // (a snapshot may be ahead of it), and past the rate cap.
    auto shown = [&](long n, long active) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            testmqtt::waitUntil([&] { return out.queuedMessages() == 0; }, 5s);
            out.frame(maker.make(n, active));
            if (all.waitFor(
                    [&](const std::vector<Message> &v) {
                        const auto s = lastState(v);
                        return s.value("frame", -1L) == n && s["source_down"] == false &&
                               s["active"] == active;
                    },
                    500ms))
                return true;
        }
        return false;
    };
    tool::Event e;
    e.kind = "motion_start";
    out.event(e);
    ASSERT_TRUE(all.waitFor(topicIs("test/porch/motion", "ON")));
    ASSERT_TRUE(shown(6, 3));
    run.setSourceDown(true, "source_lost");
    e.kind = "source_lost";
    e.frame = 7;
    e.time = 0.7;
    out.event(e);
    ASSERT_TRUE(all.waitFor([](const std::vector<Message> &v) {
        std::string motion, problem;
        for (const auto &m : v) {
            if (m.topic == "test/porch/motion")
                motion = m.payload;
            if (m.topic == "test/porch/problem")
                problem = m.payload;
        }
        return motion == "OFF" && problem == "ON" && lastState(v).value("source_down", false);
    }));
    {
        const auto down = lastState(all.messages());
        EXPECT_EQ(down["frame"], 7);
        EXPECT_EQ(down["source_frame"], 6);
        EXPECT_EQ(down["active"], 0);
        EXPECT_EQ(down["peak"], 0);
        EXPECT_EQ(down["cells"],
                  nlohmann::json(std::vector<std::vector<int>>(3, {-1, -1, -1, -1})));
        EXPECT_EQ(down["levels"], nlohmann::json(std::vector<std::vector<int>>(3, {0, 0, 0, 0})));
    }
    {
        Collector late(broker.port(), "test/porch/+");
        ASSERT_TRUE(late.waitFor([](const std::vector<Message> &v) {
            return testmqtt::has(v, "test/porch/problem", "ON") &&
                   testmqtt::has(v, "test/porch/motion", "OFF");
        }));
    }
    run.setSourceDown(false);
    e.kind = "source_back";
    out.event(e);
    ASSERT_TRUE(all.waitFor([](const std::vector<Message> &v) {
        // Once at the connection, once back.
        return std::count_if(v.begin(), v.end(), [](const Message &m) {
                   return m.topic == "test/porch/problem" && m.payload == "OFF";
               }) == 2;
    }));
    // Frames again: their states say the source is up.
    ASSERT_TRUE(shown(8, 1));
    out.finish({});
    EXPECT_EQ(run.mqttConnected, 0);
}

} // namespace
