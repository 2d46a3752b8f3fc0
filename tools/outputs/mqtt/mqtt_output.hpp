// MQTT: availability with a last will, the motion state, the cells and levels
// at a capped rate, the events, snapshots on request, control topics for the
// live settings, and home-automation discovery.  A thread of ours drives
// libmosquitto: it connects with a 1-30 s backoff from the first attempt
// (a broker that is down, silent or slow alike) and feeds the broker from a
// queue bounded in bytes and messages, so the detector never waits on it.
#pragma once

#include "pipeline.hpp"

#include "repeated_lines.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace tool {

struct MqttSettings {
    bool tls = false;
    std::string host;
    int port = 1883;
    std::string prefix = "vedrano"; // the URL's path, else this
    std::string user, password;     // the password never comes from the URL
    std::string cafile;
    std::string name = "vedrano"; // keeps cameras apart
    std::string haPrefix = "homeassistant";
    double rate = 2.0; // state messages a second at most
    bool binary = false;
    // The outgoing queue: past either bound the oldest messages go, those
    // not retained first.
    long queueBytes = 8L << 20, queueMessages = 10000;
    double connectTimeout = 10.0;   // seconds for a broker to answer a connection
    std::string pageUrl;            // the dashboard, for discovery's configuration_url; "" none
    std::vector<std::string> zones; // --ha-remove clears these zones' entities too
};

// "mqtt://[user@]host[:port][/prefix]" or "mqtts://..."; a message when the
// URL is not one, or carries a password.
std::optional<std::string> parseMqttUrl(std::string_view url, MqttSettings &settings);

// Whether `text` can stand in a topic: no wildcard and no control character.
bool topicName(std::string_view text);

// The password from VEDRANO_MQTT_PASSWORD, or from `file`, which only its
// owner may read.  A message when the file is unsafe or unreadable.
std::optional<std::string> readMqttPassword(const std::string &file, const char *fromEnvironment,
                                            MqttSettings &settings);

// The camera's topics, and the discovery config topics and payloads.
struct MqttTopics {
    explicit MqttTopics(const MqttSettings &s);
    std::string base, availability, motion, state, event, light, snapshot, snapshotGet, set,
        settings, error, problem;
    std::string node; // the name as the discovery topics allow it
    // (config topic, JSON payload) for the motion, level, light-change,
    // problem and snapshot entities, and the controls of the live settings.
    std::vector<std::pair<std::string, std::string>> discovery;
    // A zone's state topic (ON/OFF, retained) and its binary sensor's discovery.
    std::string zone(const std::string &name) const;
    std::pair<std::string, std::string> zoneDiscovery(const std::string &name) const;

  private:
    std::string haPrefix_, device_, origin_; // the device and origin as discovery JSON
};

class MqttOutput : public Output {
  public:
    MqttOutput(MqttSettings settings, OutputContext context);
    ~MqttOutput() override;
    MqttOutput(const MqttOutput &) = delete;
    MqttOutput &operator=(const MqttOutput &) = delete;

    // Starts the client's thread and the first connection attempt; a message
    // when the client cannot be made, the TLS set-up fails or the broker
    // refuses us at once (a broker that is down is not an error).
    std::optional<std::string> start();

    void frame(const FrameInfo &f) override;
    void event(const Event &e) override;
    // Says offline, lets the last messages go and stops the client's thread.
    void finish(const Summary &) override;
    // Set when the first connection failed for good (TLS, refused).
    std::optional<std::string> failure() const override;

    bool connected() const { return connected_; }
    // State messages left out (rate, a slow link, no broker).
    long dropped() const { return dropped_; }
    // Queued messages dropped because the queue was full; what waits now.
    long queueDropped() const { return queueDropped_; }
    long queuedBytes() const;
    long queuedMessages() const;
    long attempts() const { return attempts_; }

    // --ha-remove: clears the camera's retained messages and returns the
    // exit status (0, or 1 when the broker could not be reached in time).
    static int removeRetained(const MqttSettings &settings, double timeoutSeconds);

  private:
    struct Queued {
        std::string topic, payload;
        int qos;
        bool retain;
    };
    static void onConnect(mosquitto *, void *self, int rc);
    static void onPublish(mosquitto *, void *self, int mid);
    static void onMessage(mosquitto *, void *self, const mosquitto_message *m);
    static void onLog(mosquitto *, void *self, int level, const char *text);
    void run();
    void connectedNow();
    void handOver();
    void drain(std::chrono::steady_clock::duration limit);
    void send(const std::string &topic, const std::string &payload, int qos, bool retain);
    void fail(std::string message);
    void control(const std::string &topic, const std::string &payload);
    // Queues a message for the broker, dropping the oldest past the bounds.
    void publish(std::string topic, std::string payload, int qos, bool retain);
    std::string settingsJson() const;
    void publishSettings();
    // Announces zones that are new since the last frame and removes those gone.
    void followZones(const FrameInfo &f);
    // The source's health as the problem sensor and the motion state show it.
    void publishHealth(bool down);
    // The state message of a frame: its JSON line, peak, change and source_down.
    std::string stateLine(const FrameInfo &f, bool down) const;
    // Sends a state when connected and `room`, and keeps it for a reconnect.
    void publishState(std::string line, bool room);
    // While the source is down: the last state's shape, nothing active.
    void publishQuietState(const Event &e);
    // The connection and the drops, for /metrics.
    void reportState();

    MqttSettings settings_;
    MqttTopics topics_;
    OutputContext context_;
    mosquitto *client_ = nullptr;
    bool started_ = false;
    std::thread thread_;
    std::atomic<bool> connected_{false}, snapshotWanted_{false};
    bool stopping_ = false; // under the mutex
    std::atomic<long> dropped_{0}, queueDropped_{0}, attempts_{0};
    std::atomic<long> publishedVersion_{-1}; // the hub's version the retained settings show
    std::chrono::steady_clock::time_point lastState_{};
    // The shape of the last state published (detector thread).
    struct Shown {
        int32_t cols = 0, rows = 0;
        long sourceFrame = 0;
        bool levels = false;
    } shown_;
    // When frame() last published the settings.
    std::chrono::steady_clock::time_point lastSettings_{};
    mutable std::mutex mutex_; // all below
    std::condition_variable wake_;
    std::string latestState_; // the latest state, kept for a reconnect
    bool moving_ = false;
    std::map<std::string, bool> zones_; // each zone announced, and whether it is in motion
    std::deque<Queued> queue_;
    long bytes_ = 0;
    std::optional<std::string> failure_;
    bool decided_ = false; // the first connection succeeded or failed for good
    bool finishing_ = false;
    // Only the client's thread touches these.
    int refused_ = 0;      // the CONNACK code of the attempt, 0 when none
    long outstanding_ = 0; // handed to libmosquitto, not yet sent or acknowledged
    bool everConnected_ = false;
    std::string lastLog_; // libmosquitto's last error line
    std::set<std::string> retainedWarned_;
    RepeatedLines lines_;
};

} // namespace tool
