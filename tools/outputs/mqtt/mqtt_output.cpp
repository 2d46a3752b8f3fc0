#include "outputs/mqtt/mqtt_output.hpp"

#include "files.hpp"
#include "net.hpp"
#include "outputs/pictures/pictures.hpp"

#include <vedrano.h>

#include <mosquitto.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <thread>

namespace tool {
namespace {

// Keys a control topic may set: the live detection settings.  A mask picture
// is left out, since it names a file on this machine.
const char *const kControlKeys[] = {"grid", "delta", "threshold",    "channel", "learn",
                                    "hold", "shake", "light_change", "ignore"};

constexpr std::size_t kMaxControlPayload = 256;

void initialiseOnce() {
    static const int done = mosquitto_lib_init();
    (void)done;
}

} // namespace

bool topicName(std::string_view s) {
    for (char c : s)
        if (c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20)
            return false;
    return true;
}

std::optional<std::string> parseMqttUrl(std::string_view url, MqttSettings &s) {
    std::string_view rest;
    if (url.substr(0, 7) == "mqtt://") {
        s.tls = false;
        s.port = 1883;
        rest = url.substr(7);
    } else if (url.substr(0, 8) == "mqtts://") {
        s.tls = true;
        s.port = 8883;
        rest = url.substr(8);
    } else {
        return "--mqtt takes mqtt://HOST[:PORT][/PREFIX] or mqtts://...";
    }
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (slash != std::string_view::npos) {
        std::string_view prefix = rest.substr(slash + 1);
        while (!prefix.empty() && prefix.back() == '/')
            prefix.remove_suffix(1);
        if (!prefix.empty()) {
            if (!topicName(prefix))
                return "--mqtt's topic prefix may not hold + or #";
            s.prefix = std::string(prefix);
        }
    }
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view user = authority.substr(0, at);
        if (user.find(':') != std::string_view::npos)
            return "--mqtt takes no password in the URL (a command line is visible to every "
                   "user); give it in VEDRANO_MQTT_PASSWORD or a file of mode 0600 with "
                   "--mqtt-password-file";
        s.user = std::string(user);
        authority.remove_prefix(at + 1);
    }
    const auto split = splitHostPort(authority); // [::1]:1883
    if (const auto *fault = std::get_if<HostPortFault>(&split)) {
        switch (*fault) {
        case HostPortFault::UnclosedBracket:
            return "--mqtt has an unclosed [ in its host";
        case HostPortFault::AfterBracket:
            return "--mqtt has text after its host";
        case HostPortFault::BareIpv6:
            return "--mqtt needs an IPv6 address in brackets, for example mqtt://[::1]:1883";
        }
    }
    const HostPort &parts = std::get<HostPort>(split);
    if (parts.port) {
        const auto port = portNumber(*parts.port, 1);
        if (!port)
            return "--mqtt needs a port number from 1 to 65535";
        s.port = *port;
    }
    if (parts.host.empty())
        return "--mqtt needs a host";
    s.host = parts.host;
    return std::nullopt;
}

std::optional<std::string> readMqttPassword(const std::string &file, const char *fromEnvironment,
                                            MqttSettings &s) {
    if (file.empty()) {
        if (fromEnvironment)
            s.password = fromEnvironment;
        return std::nullopt;
    }
    return readSecretFile(file, "the password file", s.password);
}

MqttTopics::MqttTopics(const MqttSettings &s) {
    for (char c : s.name)
        node += std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ? c : '_';
    if (node.empty())
        node = "vedrano";
    base = s.prefix + "/" + node;
    availability = base + "/availability";
    motion = base + "/motion";
    state = base + "/state";
    event = base + "/event";
    light = base + "/light_change";
    snapshot = base + "/snapshot";
    snapshotGet = base + "/snapshot/get";
    set = base + "/set/";
    settings = base + "/settings";
    error = base + "/error";

    const std::string version = std::to_string(VEDRANO_VERSION_MAJOR) + "." +
                                std::to_string(VEDRANO_VERSION_MINOR) + "." +
                                std::to_string(VEDRANO_VERSION_PATCH);
    const nlohmann::ordered_json device = {{"identifiers", {"vedrano_" + node}},
                                           {"name", s.name.empty() ? node : s.name},
                                           {"manufacturer", "libvedrano"},
                                           {"model", "vedrano"},
                                           {"sw_version", version}};
    auto entity = [&](const char *component, const char *object, const char *name) {
        nlohmann::ordered_json j = {{"name", name},
                                    {"unique_id", "vedrano_" + node + "_" + object},
                                    {"object_id", "vedrano_" + node + "_" + object},
                                    {"availability_topic", availability},
                                    {"payload_available", "online"},
                                    {"payload_not_available", "offline"},
                                    {"device", device}};
        return std::make_pair(
            s.haPrefix + "/" + component + "/vedrano_" + node + "/" + object + "/config", j);
    };
    auto motionEntity = entity("binary_sensor", "motion", "Motion");
    motionEntity.second["state_topic"] = motion;
    motionEntity.second["payload_on"] = "ON";
    motionEntity.second["payload_off"] = "OFF";
    motionEntity.second["device_class"] = "motion";
    auto level = entity("sensor", "level", "Level");
    level.second["state_topic"] = state;
    level.second["value_template"] = "{{ (value_json.peak * 100) | round(1) }}";
    level.second["unit_of_measurement"] = "%";
    level.second["state_class"] = "measurement";
    auto lightEntity = entity("binary_sensor", "light_change", "Light change");
    lightEntity.second["state_topic"] = light;
    lightEntity.second["payload_on"] = "ON";
    lightEntity.second["payload_off"] = "OFF";
    lightEntity.second["device_class"] = "light";
    lightEntity.second["off_delay"] = 10;
    auto camera = entity("camera", "snapshot", "Snapshot");
    camera.second["topic"] = snapshot;
    for (auto *e : {&motionEntity, &level, &lightEntity, &camera})
        discovery.emplace_back(e->first, e->second.dump());
}

MqttOutput::MqttOutput(MqttSettings settings, OutputContext context)
    : settings_(std::move(settings)), topics_(settings_), context_(std::move(context)) {}

MqttOutput::~MqttOutput() {
    finish({});
    if (client_)
        mosquitto_destroy(client_);
}

std::optional<std::string> MqttOutput::start() {
    initialiseOnce();
    const std::string id = "vedrano-" + topics_.node + "-" + std::to_string(::getpid());
    client_ = mosquitto_new(id.c_str(), true, this);
    if (!client_)
        return "cannot make an MQTT client";
    if (!settings_.user.empty() &&
        mosquitto_username_pw_set(
            client_, settings_.user.c_str(),
            settings_.password.empty() ? nullptr : settings_.password.c_str()) != MOSQ_ERR_SUCCESS)
        return "cannot set the MQTT user";
    if (settings_.tls) {
        const char *cafile = settings_.cafile.empty() ? nullptr : settings_.cafile.c_str();
        const char *capath = cafile ? nullptr : "/etc/ssl/certs";
        if (mosquitto_tls_set(client_, cafile, capath, nullptr, nullptr, nullptr) !=
            MOSQ_ERR_SUCCESS)
            return "cannot use the MQTT certificate authority " +
                   (cafile ? settings_.cafile : std::string(capath));
    }
    if (mosquitto_will_set(client_, topics_.availability.c_str(), 7, "offline", 1, true) !=
        MOSQ_ERR_SUCCESS)
        return "cannot set the MQTT last will";
    mosquitto_connect_callback_set(client_, onConnect);
    mosquitto_disconnect_callback_set(client_, onDisconnect);
    mosquitto_message_callback_set(client_, onMessage);
    // Backoff from 1 s up to 30 s between attempts, doubling.
    mosquitto_reconnect_delay_set(client_, 1, 30, true);
    // A broker that is down now is retried by the client's thread.
    const int rc = mosquitto_connect_async(client_, settings_.host.c_str(), settings_.port, 10);
    if (rc == MOSQ_ERR_INVAL)
        return "cannot connect to MQTT at " + settings_.host;
    if (rc != MOSQ_ERR_SUCCESS)
        std::fprintf(stderr, "vedrano: MQTT broker %s:%d not reached yet; retrying\n",
                     settings_.host.c_str(), settings_.port);
    if (mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS)
        return "cannot start the MQTT client";
    started_ = true;
    // A short wait before the first frame, so that a broker at hand sees the
    // run from its start; detection never waits on it afterwards.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!connected_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::nullopt;
}

void MqttOutput::onConnect(mosquitto *, void *self, int rc) {
    auto *me = static_cast<MqttOutput *>(self);
    if (rc != 0) {
        std::fprintf(stderr, "vedrano: the MQTT broker refused the connection: %s\n",
                     mosquitto_connack_string(rc));
        return;
    }
    me->connectedNow();
}

void MqttOutput::connectedNow() {
    mosquitto_subscribe(client_, nullptr, (topics_.set + "+").c_str(), 1);
    mosquitto_subscribe(client_, nullptr, topics_.snapshotGet.c_str(), 0);
    for (const auto &[topic, payload] : topics_.discovery)
        mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, true);
    mosquitto_publish(client_, nullptr, topics_.availability.c_str(), 6, "online", 1, true);
    std::string state;
    bool moving;
    {
        std::lock_guard lock(mutex_);
        state = latestState_;
        moving = moving_;
    }
    mosquitto_publish(client_, nullptr, topics_.motion.c_str(), moving ? 2 : 3,
                      moving ? "ON" : "OFF", 1, true);
    const std::string current = settingsJson();
    mosquitto_publish(client_, nullptr, topics_.settings.c_str(), static_cast<int>(current.size()),
                      current.data(), 1, true);
    if (!state.empty()) // the latest state, whatever was dropped while away
        mosquitto_publish(client_, nullptr, topics_.state.c_str(), static_cast<int>(state.size()),
                          state.data(), 0, false);
    connected_ = true;
}

void MqttOutput::onDisconnect(mosquitto *, void *self, int rc) {
    auto *me = static_cast<MqttOutput *>(self);
    const bool was = me->connected_.exchange(false);
    if (rc != 0 && was && !me->stopping_)
        std::fprintf(stderr, "vedrano: lost the MQTT broker; reconnecting\n");
}

void MqttOutput::onMessage(mosquitto *, void *self, const mosquitto_message *m) {
    auto *me = static_cast<MqttOutput *>(self);
    if (!m || !m->topic)
        return;
    const std::string topic = m->topic;
    if (topic == me->topics_.snapshotGet) {
        me->snapshotWanted_ = true;
        return;
    }
    if (m->payloadlen < 0 || static_cast<std::size_t>(m->payloadlen) > kMaxControlPayload) {
        me->publish(me->topics_.error, "a control message holds at most 256 bytes", 1, false);
        return;
    }
    me->control(topic, std::string(static_cast<const char *>(m->payload),
                                   static_cast<std::size_t>(m->payloadlen)));
}

void MqttOutput::control(const std::string &topic, const std::string &payload) {
    if (topic.compare(0, topics_.set.size(), topics_.set) != 0 || !context_.settings)
        return;
    const std::string key = topic.substr(topics_.set.size());
    std::optional<std::string> error;
    if (key == "reference") {
        context_.settings->requestReference();
    } else if (key == "mask_toggle") {
        const auto comma = payload.find(',');
        int c = -1, r = -1;
        if (comma == std::string::npos || std::sscanf(payload.c_str(), "%d,%d", &c, &r) != 2)
            error = "mask_toggle takes COL,ROW";
        else
            context_.settings->toggleMask({c, r});
    } else if (std::find(std::begin(kControlKeys), std::end(kControlKeys), key) !=
               std::end(kControlKeys)) {
        error = context_.settings->change({{key, payload}});
    } else {
        error = "no setting \"" + key + "\" can be changed over MQTT";
    }
    if (error) {
        publish(topics_.error, *error, 1, false);
        return;
    }
    const std::string current = settingsJson();
    publish(topics_.settings, current, 1, true);
}

std::string MqttOutput::settingsJson() const {
    if (!context_.settings)
        return "{}";
    const Settings s = context_.settings->current();
    const char *channel = channelName(s.channel);
    auto cells = [](const std::vector<Cell> &v) {
        auto a = nlohmann::ordered_json::array();
        for (const auto &[c, r] : v)
            a.push_back({c, r});
        return a;
    };
    const nlohmann::ordered_json j = {
        {"grid", std::to_string(s.cols) + "x" + std::to_string(s.rows)},
        {"delta", s.delta},
        {"threshold", s.threshold},
        {"channel", channel},
        {"learn", s.learn},
        {"hold", s.hold},
        {"light_change", s.lightChange},
        {"shake", s.shake ? "on" : "off"},
        {"ignore", cells(s.ignore)},
        {"mask_cells", cells(s.handMask)}};
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool MqttOutput::publish(const std::string &topic, const std::string &payload, int qos,
                         bool retain) {
    if (!client_ || !connected_) {
        ++dropped_;
        return false;
    }
    const int rc = mosquitto_publish(client_, nullptr, topic.c_str(),
                                     static_cast<int>(payload.size()), payload.data(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS)
        ++dropped_;
    return rc == MOSQ_ERR_SUCCESS;
}

void MqttOutput::frame(const FrameInfo &f) {
    if (!started_)
        return;
    if (snapshotWanted_.exchange(false) && f.picture && f.cells && connected_) {
        std::vector<unsigned char> jpeg;
        try {
            cv::imencode(".jpg", snapshotImage(*f.picture, f.cols, f.rows, f.cells), jpeg,
                         {cv::IMWRITE_JPEG_QUALITY, 85});
        } catch (const cv::Exception &) {
            jpeg.clear();
        }
        if (!jpeg.empty())
            publish(topics_.snapshot,
                    std::string(reinterpret_cast<const char *>(jpeg.data()), jpeg.size()), 0, true);
    }
    const auto now = std::chrono::steady_clock::now();
    if (settings_.rate <= 0 ||
        now - lastState_ < std::chrono::duration<double>(1.0 / settings_.rate))
        return;
    lastState_ = now;
    std::string line = frameJsonLine(f, settings_.binary);
    // The level sensor reads one number: the frame's highest level.
    char extra[96];
    std::snprintf(extra, sizeof extra, ",\"peak\":%.6g,\"change\":%.6g}",
                  peakLevel(f).value_or(0.0), f.change);
    if (!line.empty() && line.back() == '}')
        line.pop_back();
    line += extra;
    // A broker that has not taken the last messages yet gets no new state:
    // the queue stays short however slow the link.
    if (connected_ && !mosquitto_want_write(client_))
        publish(topics_.state, line, 0, false);
    else
        ++dropped_;
    std::lock_guard lock(mutex_);
    latestState_ = std::move(line); // one kept, never a queue
}

void MqttOutput::event(const Event &e) {
    if (!started_)
        return;
    if (e.kind == "motion_start" || e.kind == "motion_end") {
        const bool on = e.kind == "motion_start";
        {
            std::lock_guard lock(mutex_);
            moving_ = on;
        }
        publish(topics_.motion, on ? "ON" : "OFF", 1, true);
        if (on)
            snapshotWanted_ = true; // the camera entity shows the start of each event
    } else if (e.kind == "light_change") {
        publish(topics_.light, "ON", 1, false);
    }
    publish(topics_.event, eventJsonLine(e), 1, false);
}

void MqttOutput::finish(const Summary &) {
    if (!started_)
        return;
    started_ = false;
    stopping_ = true;
    if (connected_) {
        // A clean goodbye: the will only speaks for a process that died.
        mosquitto_publish(client_, nullptr, topics_.availability.c_str(), 7, "offline", 1, true);
        mosquitto_publish(client_, nullptr, topics_.motion.c_str(), 3, "OFF", 1, true);
        // Up to a second for the queue to drain.
        for (int k = 0; k < 20 && mosquitto_want_write(client_); ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
}

int MqttOutput::removeRetained(const MqttSettings &settings, double timeoutSeconds) {
    initialiseOnce();
    const MqttTopics topics(settings);
    struct Waiter {
        std::mutex mutex;
        std::condition_variable wake;
        bool connected = false;
        int published = 0;
    } w;
    mosquitto *client = mosquitto_new(nullptr, true, &w);
    if (!client)
        return 1;
    if (!settings.user.empty())
        mosquitto_username_pw_set(client, settings.user.c_str(),
                                  settings.password.empty() ? nullptr : settings.password.c_str());
    if (settings.tls)
        mosquitto_tls_set(client, settings.cafile.empty() ? nullptr : settings.cafile.c_str(),
                          settings.cafile.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr,
                          nullptr);
    mosquitto_connect_callback_set(client, [](mosquitto *, void *p, int rc) {
        auto *w = static_cast<Waiter *>(p);
        std::lock_guard lock(w->mutex);
        w->connected = rc == 0;
        w->wake.notify_all();
    });
    mosquitto_publish_callback_set(client, [](mosquitto *, void *p, int) {
        auto *w = static_cast<Waiter *>(p);
        std::lock_guard lock(w->mutex);
        ++w->published;
        w->wake.notify_all();
    });
    mosquitto_connect_async(client, settings.host.c_str(), settings.port, 10);
    mosquitto_loop_start(client);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeoutSeconds));
    std::vector<std::string> clear;
    for (const auto &d : topics.discovery)
        clear.push_back(d.first);
    for (const auto *t : {&topics.availability, &topics.motion, &topics.settings, &topics.snapshot})
        clear.push_back(*t);
    int status = 1;
    {
        std::unique_lock lock(w.mutex);
        if (w.wake.wait_until(lock, deadline, [&] { return w.connected; })) {
            lock.unlock();
            for (const auto &t : clear) // an empty retained message removes one
                mosquitto_publish(client, nullptr, t.c_str(), 0, nullptr, 1, true);
            lock.lock();
            if (w.wake.wait_until(lock, deadline,
                                  [&] { return w.published >= static_cast<int>(clear.size()); }))
                status = 0;
        }
    }
    if (status != 0)
        std::fprintf(stderr, "vedrano: the MQTT broker %s:%d did not take the removal in time\n",
                     settings.host.c_str(), settings.port);
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, status != 0);
    mosquitto_destroy(client);
    return status;
}

} // namespace tool
