// MQTT: availability with a last will, the motion state, the cells and levels
// at a capped rate, the events, snapshots on request, control topics for the
// live settings, and home-automation discovery.  libmosquitto's own thread
// talks to the broker and reconnects; the detector only hands it messages
// while connected, so it never waits on the broker.
#pragma once

#include "pipeline.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
        settings, error;
    std::string node; // the name as the discovery topics allow it
    // (config topic, JSON payload) for the motion, level, light-change and
    // snapshot entities.
    std::vector<std::pair<std::string, std::string>> discovery;
};

class MqttOutput : public Output {
  public:
    MqttOutput(MqttSettings settings, OutputContext context);
    ~MqttOutput() override;
    MqttOutput(const MqttOutput &) = delete;
    MqttOutput &operator=(const MqttOutput &) = delete;

    // Starts the client's thread and the first connection attempt; a message
    // when the client cannot be made (a broker that is down is not an error).
    std::optional<std::string> start();

    void frame(const FrameInfo &f) override;
    void event(const Event &e) override;
    // Says offline, lets the last messages go and stops the client's thread.
    void finish(const Summary &) override;

    bool connected() const { return connected_; }
    long dropped() const { return dropped_; }

    // --ha-remove: clears the camera's retained messages and returns the
    // exit status (0, or 1 when the broker could not be reached in time).
    static int removeRetained(const MqttSettings &settings, double timeoutSeconds);

  private:
    static void onConnect(mosquitto *, void *self, int rc);
    static void onDisconnect(mosquitto *, void *self, int rc);
    static void onMessage(mosquitto *, void *self, const mosquitto_message *m);
    void connectedNow();
    void control(const std::string &topic, const std::string &payload);
    bool publish(const std::string &topic, const std::string &payload, int qos, bool retain);
    std::string settingsJson() const;
    void publishSettings();

    MqttSettings settings_;
    MqttTopics topics_;
    OutputContext context_;
    mosquitto *client_ = nullptr;
    bool started_ = false;
    std::atomic<bool> connected_{false}, snapshotWanted_{false}, stopping_{false};
    std::atomic<long> dropped_{0};
    std::atomic<long> publishedVersion_{-1}; // the hub's version the retained settings show
    std::chrono::steady_clock::time_point lastState_{};
    mutable std::mutex mutex_; // the latest state, kept for a reconnect
    std::string latestState_;
    bool moving_ = false;
};

} // namespace tool
