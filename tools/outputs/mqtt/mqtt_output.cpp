/*
 * Sends motion detection results to an MQTT broker, with discovery messages in Home Assistant's
 * format, and takes control messages back. The detector's calls to frame() and event() turn
 * results into JSON or ON/OFF texts and put them in a bounded queue guarded by mutex_. A thread
 * made by start() owns the connection: it moves queued messages into libmosquitto and runs the
 * callbacks, which change the shared settings or raise flags that frame() looks at later. Until
 * start() has set up the client, frame() and event() do nothing, and finish() must join the thread
 * before the client is destroyed. removeRetained() stands apart, with a short-lived client of its
 * own that clears the retained topics.
 */
#include "outputs/mqtt/mqtt_output.hpp"

#include "files.hpp"
#include "log.hpp"
#include "net.hpp"
#include "outputs/pictures/pictures.hpp"
#include "run_control.hpp"
#include "text.hpp"

#include <vedrano.h>

#include <mosquitto.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <tuple>

namespace tool {
namespace {

// In bytes. The test in onMessage() is "greater than", so a payload of 256 bytes is accepted and
// one of 257 is answered on the error topic.
constexpr std::size_t kMaxControlPayload = 256;

using Clock = std::chrono::steady_clock;

// In seconds. Each failed attempt doubles the wait up to the cap, so the waits run 1, 2, 4, 8, 16,
// 30, 30 until a connection succeeds and sets it back to 1.
constexpr double kFirstBackoff = 1.0, kMaxBackoff = 30.0;
constexpr int kKeepAlive = 10;
constexpr long kOutstanding = 32; // messages in libmosquitto's hands at once

// Whether `path` holds at least one PEM certificate.
bool pemCertificates(const std::string &path) {
    // Reads at most the first MiB. A file that cannot be opened gives a count of 0, hence an empty
    // text and false. The marker line is all that is looked for; whether the certificate decodes
    // is left to the TLS library.
    std::ifstream in(path, std::ios::binary);
    std::string text(1 << 20, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text.find("-----BEGIN CERTIFICATE-----") != std::string::npos;
}

// libmosquitto's result as English, with its own last error line if any.
std::string reason(int rc, const std::string &log) {
    // errno is read here, so nothing that may change it should come between the failing library
    // call and this function.
    std::string text = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    // Callers put more text after the reason, such as "; retrying in", so a closing full stop
    // would land in mid-sentence.
    while (!text.empty() && text.back() == '.')
        text.pop_back();
    if (!log.empty())
        text += " (" + log + ")";
    return text;
}

// Both start() and removeRetained() come through here. A function-local static is initialised
// once, even when threads race for it, so the library is set up a single time per process.
void initialiseOnce() {
    static const int done = mosquitto_lib_init();
    (void)done;
}

} // namespace

// + and # are wildcards in MQTT and may not stand in a topic that is published to. The cast
// matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be negative and count as
// a control character. An empty string passes.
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
    // The path is cut off first, so an @ or a colon inside the prefix cannot be taken for a user
    // or a port. Without a slash, substr(0, npos) leaves the whole rest as the authority.
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (slash != std::string_view::npos) {
        std::string_view prefix = rest.substr(slash + 1);
        // Trailing slashes go because a slash is added when the base topic is built; "home/" would
        // give "home//node". A prefix of slashes alone leaves the one already in the settings.
        while (!prefix.empty() && prefix.back() == '/')
            prefix.remove_suffix(1);
        if (!prefix.empty()) {
            if (!topicName(prefix))
                return "--mqtt's topic prefix may not hold + or #";
            s.prefix = std::string(prefix);
        }
    }
    // The last @ splits user from host, so a user name may itself hold one: a@b@host gives the
    // user a@b.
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
    // The scheme's default port stays unless the URL names one. The lower bound of 1 refuses port
    // 0.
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

// A password file takes precedence: when one is named, the environment's value is not looked at.
// With neither given, s.password stays as it was.
std::optional<std::string> readMqttPassword(const std::string &file, const char *fromEnvironment,
                                            MqttSettings &s) {
    if (file.empty()) {
        if (fromEnvironment)
            s.password = fromEnvironment;
        return std::nullopt;
    }
    return readSecretFile(file, "the password file", s.password);
}

namespace {

// The bounds of a number of the settings table, for a number entity.
std::pair<double, double> settingBounds(const char *key) {
    // A key that is not in the table, or whose kind is neither whole nor real, gives 0 and 0.
    const SettingRow *row = findSetting(key);
    if (const auto *w = row ? std::get_if<WholeSetting>(&row->kind) : nullptr)
        return {w->min, w->max};
    if (const auto *r = row ? std::get_if<RealSetting>(&row->kind) : nullptr)
        return {r->min, r->max};
    return {0, 0};
}

// The choices of a setting whose shape lists them: "first|any|luma".
nlohmann::ordered_json settingChoices(const char *key) {
    // Made as an array from the start, so that a setting without choices gives [] and not null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    const SettingRow *row = findSetting(key);
    std::string_view shape = row ? row->shape : "";
    while (!shape.empty()) {
        // With no bar left, substr(0, npos) takes the last choice whole and the empty view ends
        // the loop.
        const auto bar = shape.find('|');
        out.push_back(std::string(shape.substr(0, bar)));
        shape = bar == std::string_view::npos ? std::string_view() : shape.substr(bar + 1);
    }
    return out;
}

} // namespace

// Builds the topic names and discovery payloads once, so that each new connection can send them
// again without rebuilding. The node comes first because the base topic and all ids are derived
// from it.
MqttTopics::MqttTopics(const MqttSettings &s) {
    // The node is one topic level and part of the entity ids, so other characters become
    // underscores: "Front door" gives Front_door. Two cameras called "cam 1" and "cam_1" would
    // share their topics and ids, so names must differ after the replacement.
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
    // Ends in a slash, so that a key can be appended to it directly; with "+" appended it is the
    // subscription for all keys.
    set = base + "/set/";
    settings = base + "/settings";
    error = base + "/error";
    problem = base + "/problem";

    const std::string version = std::to_string(VEDRANO_VERSION_MAJOR) + "." +
                                std::to_string(VEDRANO_VERSION_MINOR) + "." +
                                std::to_string(VEDRANO_VERSION_PATCH);
    nlohmann::ordered_json device = {{"identifiers", {"vedrano_" + node}},
                                     {"name", s.name.empty() ? node : s.name},
                                     {"manufacturer", "libvedrano"},
                                     {"model", "vedrano"},
                                     {"sw_version", version}};
    if (!s.pageUrl.empty())
        device["configuration_url"] = s.pageUrl;
    nlohmann::ordered_json origin = {{"name", "vedrano"}, {"sw_version", version}};
    if (*VEDRANO_SUPPORT_URL)
        origin["support_url"] = VEDRANO_SUPPORT_URL;
    haPrefix_ = s.haPrefix;
    // Kept as text for zoneDiscovery(), since zones become known only while frames arrive.
    device_ = device.dump();
    origin_ = origin.dump();
    // Returns the config topic and a payload that still lacks its state topic, which the callers
    // add. For node cam and object motion the id is vedrano_cam_motion and the topic ends in
    // /binary_sensor/vedrano_cam/motion/config. Changing the id makes Home Assistant see a new
    // entity.
    auto entity = [&](const char *component, const char *object, const char *name) {
        const std::string id = "vedrano_" + node + "_" + object;
        nlohmann::ordered_json j = {{"name", name},
                                    {"unique_id", id},
                                    {"default_entity_id", std::string(component) + "." + id},
                                    {"availability_topic", availability},
                                    {"payload_available", "online"},
                                    {"payload_not_available", "offline"},
                                    {"device", device},
                                    {"origin", origin}};
        return std::make_pair(
            s.haPrefix + "/" + component + "/vedrano_" + node + "/" + object + "/config", j);
    };
    auto motionEntity = entity("binary_sensor", "motion", "Motion");
    motionEntity.second["state_topic"] = motion;
    motionEntity.second["payload_on"] = "ON";
    motionEntity.second["payload_off"] = "OFF";
    motionEntity.second["device_class"] = "motion";
    // The frame's levels, cells (and zones) as the sensor's attributes.
    motionEntity.second["json_attributes_topic"] = state;
    auto level = entity("sensor", "level", "Level");
    level.second["state_topic"] = state;
    // stateLine() writes "peak" as a fraction: 0.042 is shown as 4.2 %.
    level.second["value_template"] = "{{ (value_json.peak * 100) | round(1) }}";
    level.second["unit_of_measurement"] = "%";
    level.second["state_class"] = "measurement";
    auto lightEntity = entity("binary_sensor", "light_change", "Light change");
    lightEntity.second["state_topic"] = light;
    lightEntity.second["payload_on"] = "ON";
    lightEntity.second["payload_off"] = "OFF";
    lightEntity.second["device_class"] = "light";
    // event() sends ON for a light change and no OFF afterwards, so Home Assistant itself returns
    // the sensor to off after 10 seconds.
    lightEntity.second["off_delay"] = 10;
    auto problemEntity = entity("binary_sensor", "problem", "Camera problem");
    problemEntity.second["state_topic"] = problem;
    problemEntity.second["payload_on"] = "ON";
    problemEntity.second["payload_off"] = "OFF";
    problemEntity.second["device_class"] = "problem";
    problemEntity.second["entity_category"] = "diagnostic";
    auto camera = entity("camera", "snapshot", "Snapshot");
    camera.second["topic"] = snapshot;
    // The payloads are turned to text here, after the last field was added; a field set later
    // would not be sent.
    for (auto *e : {&motionEntity, &level, &lightEntity, &problemEntity, &camera})
        discovery.emplace_back(e->first, e->second.dump());

    // The controls: each command goes to set/KEY, where the settings table
    // checks it as it checks an option; the state is the retained settings.
    auto control = [&](const char *component, const char *key, const char *name) {
        auto c = entity(component, key, name);
        c.second["command_topic"] = set + key;
        c.second["entity_category"] = "config";
        // A button has no state to show, so it gets a command topic alone.
        if (std::string_view(component) != "button") {
            c.second["state_topic"] = settings;
            c.second["value_template"] = std::string("{{ value_json.") + key + " }}";
        }
        return c;
    };
    // Steps as the page's sliders take them.
    for (const auto &[key, name, step] :
         {std::tuple{"delta", "Delta", 1.0}, std::tuple{"threshold", "Threshold", 0.005}}) {
        auto number = control("number", key, name);
        // The limits come from the settings table, so the slider offers the range the table holds
        // for the key.
        const auto [min, max] = settingBounds(key);
        number.second["min"] = min;
        number.second["max"] = max;
        number.second["step"] = step;
        number.second["mode"] = "slider";
        discovery.emplace_back(number.first, number.second.dump());
    }
    auto channel = control("select", "channel", "Channel rule");
    channel.second["options"] = settingChoices("channel");
    auto shake = control("switch", "shake", "Shake tolerance");
    // Replaces the template that control() set, so that the rendered word matches state_on or
    // state_off.
    shake.second["value_template"] = "{{ 'on' if value_json.shake else 'off' }}";
    shake.second["payload_on"] = "on";
    shake.second["payload_off"] = "off";
    shake.second["state_on"] = "on";
    shake.second["state_off"] = "off";
    auto reference = control("button", "reference", "New reference");
    // The word itself does not matter to this program: control() acts on the key "reference"
    // whatever the payload holds.
    reference.second["payload_press"] = "PRESS";
    for (auto *e : {&channel, &shake, &reference})
        discovery.emplace_back(e->first, e->second.dump());
}

std::string MqttTopics::zone(const std::string &name) const {
    return base + "/zone/" + name;
}

// Gives the config topic and payload of one zone's motion sensor. For node cam and zone door the
// id is vedrano_cam_zone_door. The topic half also serves to remove the entity, by sending an
// empty retained message to it.
std::pair<std::string, std::string> MqttTopics::zoneDiscovery(const std::string &name) const {
    const std::string object = "zone_" + name, id = "vedrano_" + node + "_" + object;
    const nlohmann::ordered_json j = {{"name", "Zone " + name},
                                      {"unique_id", id},
                                      {"default_entity_id", "binary_sensor." + id},
                                      {"availability_topic", availability},
                                      {"payload_available", "online"},
                                      {"payload_not_available", "offline"},
                                      {"device", nlohmann::ordered_json::parse(device_)},
                                      {"origin", nlohmann::ordered_json::parse(origin_)},
                                      {"state_topic", zone(name)},
                                      {"payload_on", "ON"},
                                      {"payload_off", "OFF"},
                                      {"device_class", "motion"}};
    return {haPrefix_ + "/binary_sensor/vedrano_" + node + "/" + object + "/config", j.dump()};
}

// Members are initialised in the order of their declaration, and topics_ reads settings_, so
// settings_ must stay declared before it.
MqttOutput::MqttOutput(MqttSettings settings, OutputContext context)
    : settings_(std::move(settings)), topics_(settings_), context_(std::move(context)) {}

// The thread uses client_, so it has to be joined before the client is destroyed. finish() returns
// at once if start() never got as far as the thread or the output was already finished.
MqttOutput::~MqttOutput() {
    finish({});
    if (client_)
        mosquitto_destroy(client_);
}

// Returns an error text, or nothing when the run may go on, which includes a broker that has not
// answered yet. The early returns leave started_ false, and the destructor then frees the client.
std::optional<std::string> MqttOutput::start() {
    initialiseOnce();
    // A broker drops an existing client when another connects with the same id; the process id
    // keeps two runs under one name apart.
    const std::string id = "vedrano-" + topics_.node + "-" + std::to_string(::getpid());
    // Asks for a clean session, so the broker keeps no subscriptions between connections. `this`
    // comes back to the callbacks as `self`.
    client_ = mosquitto_new(id.c_str(), true, this);
    if (!client_)
        return "cannot make an MQTT client";
    if (!settings_.user.empty() &&
        mosquitto_username_pw_set(
            client_, settings_.user.c_str(),
            settings_.password.empty() ? nullptr : settings_.password.c_str()) != MOSQ_ERR_SUCCESS)
        return "cannot set the MQTT user";
    if (settings_.tls) {
        // Exactly one of the two is non-null: the user's file, or else the system's certificate
        // directory.
        const char *cafile = settings_.cafile.empty() ? nullptr : settings_.cafile.c_str();
        const char *capath = cafile ? nullptr : "/etc/ssl/certs";
        // libmosquitto reads the file only once a broker answers; a file
        // that is no certificate is told now, whether the broker is up or not.
        if (cafile && !pemCertificates(settings_.cafile))
            return "the MQTT certificate authority file " + settings_.cafile +
                   " holds no PEM certificate";
        if (mosquitto_tls_set(client_, cafile, capath, nullptr, nullptr, nullptr) !=
            MOSQ_ERR_SUCCESS)
            return "cannot use the MQTT certificate authority " +
                   (cafile ? settings_.cafile : std::string(capath));
    }
    // The will travels in the connect request, so it must be set before the first attempt. 7 is
    // the length of "offline".
    if (mosquitto_will_set(client_, topics_.availability.c_str(), 7, "offline", 1, true) !=
        MOSQ_ERR_SUCCESS)
        return "cannot set the MQTT last will";
    mosquitto_connect_callback_set(client_, onConnect);
    mosquitto_publish_callback_set(client_, onPublish);
    mosquitto_message_callback_set(client_, onMessage);
    mosquitto_log_callback_set(client_, onLog);
    // Set before the wait below, because finish() does nothing without it and the failure path
    // needs it to join the thread.
    started_ = true;
    thread_ = std::thread([this] { run(); });
    // A short wait for the first answer, so that a broker at hand sees the
    // run from its start and a refusal ends it before the source opens;
    // detection never waits on the broker afterwards.
    std::unique_lock lock(mutex_);
    // The wait is cut into steps of 100 ms so that a stop request is noticed soon. If the 2
    // seconds pass undecided, start() succeeds and the thread goes on trying.
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (!decided_ && !stopRequested() && Clock::now() < until)
        wake_.wait_for(lock, std::chrono::milliseconds(100));
    if (failure_) {
        // Copied and unlocked before finish(), which takes mutex_ itself and joins a thread that
        // needs it too; holding the lock here would deadlock.
        std::string message = *failure_;
        lock.unlock();
        finish({});
        return message;
    }
    return std::nullopt;
}

// A first connection refused after start() has stopped waiting is reported here and not by
// start(), so the caller has to ask again during the run.
std::optional<std::string> MqttOutput::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

long MqttOutput::queuedBytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

long MqttOutput::queuedMessages() const {
    std::lock_guard lock(mutex_);
    return static_cast<long>(queue_.size());
}

// Called on the client's thread when trying again makes no sense; run() leaves its loop right
// after. Setting decided_ ends the wait in start().
void MqttOutput::fail(std::string message) {
    connected_ = false;
    std::lock_guard lock(mutex_);
    failure_ = std::move(message);
    decided_ = true;
    wake_.notify_all();
}

// Runs on the client's thread: libmosquitto is called from here only (its
// callbacks too), so the attempts, their timeouts and the backoff are ours.
void MqttOutput::run() {
    // Waiting holds until nextAttempt, Connecting until the broker accepts or the time is up,
    // Connected until the loop reports an error. The callback sets connected_, and the phase
    // follows after mosquitto_loop() has returned.
    enum class Phase { Waiting, Connecting, Connected } phase = Phase::Waiting;
    const std::string where = settings_.host + ":" + std::to_string(settings_.port);
    double backoff = kFirstBackoff;
    Clock::time_point nextAttempt = Clock::now(), attemptAt;
    auto retryLater = [&](const std::string &why,
                          const char *kind = "MQTT broker not reached; retrying") {
        connected_ = false;
        // Acknowledgements due on the lost connection may not come, and counting on would leave
        // the 32 places taken for good.
        outstanding_ = 0;
        phase = Phase::Waiting;
        nextAttempt = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(backoff));
        lines_.line(kind,
                    "MQTT broker " + where + ": " + why + "; retrying in " + secondsText(backoff));
        // Doubled after it was used, so the wait just logged is the one that applies.
        backoff = std::min(backoff * 2, kMaxBackoff);
    };
    for (;;) {
        lines_.tick();
        reportState();
        {
            std::unique_lock lock(mutex_);
            if (stopping_)
                break;
            if (phase == Phase::Waiting) {
                const auto now = Clock::now();
                // Sleeps at most 200 ms at a time, so the log lines and the reported state keep
                // moving during a long backoff. A wake-up by publish() or finish() is harmless, as
                // the loop starts over and checks again.
                if (now < nextAttempt) {
                    wake_.wait_until(lock,
                                     std::min(nextAttempt, now + std::chrono::milliseconds(200)));
                    continue;
                }
            }
        }
        if (phase == Phase::Waiting) {
            ++attempts_;
            // Cleared so that the reason given for a failure belongs to this attempt and not to an
            // earlier one.
            refused_ = 0;
            lastLog_.clear();
            attemptAt = Clock::now();
            // Each attempt starts afresh (and closes what the last one left).
            const int rc = mosquitto_connect_async(client_, settings_.host.c_str(), settings_.port,
                                                   kKeepAlive);
            if (rc == MOSQ_ERR_SUCCESS) {
                phase = Phase::Connecting;
            } else if (!everConnected_ && (rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_INVAL)) {
                // Before any successful connection these two codes point to the settings, which
                // another attempt would not change, so the run ends. Once a connection has worked,
                // the same codes lead to a retry.
                fail("cannot connect to MQTT at " + where + ": " + reason(rc, lastLog_));
                break;
            } else {
                retryLater(reason(rc, lastLog_));
            }
            continue;
        }
        handOver();
        // Waits up to 50 ms for the network and runs the callbacks on this thread. A message
        // queued meanwhile is handed over on the next pass.
        const int rc = mosquitto_loop(client_, 50, 1);
        if (phase == Phase::Connecting && connected_) {
            phase = Phase::Connected;
            // The backoff is reset when the broker has accepted the session, not when the socket
            // opens; a broker that keeps refusing is still asked more and more rarely.
            backoff = kFirstBackoff;
        }
        // A host that takes the connection but does not answer gives no error from the loop, so
        // the time is measured here.
        if (rc == MOSQ_ERR_SUCCESS && phase == Phase::Connecting &&
            Clock::now() - attemptAt > std::chrono::duration<double>(settings_.connectTimeout)) {
            retryLater("no answer within " + secondsText(settings_.connectTimeout));
            continue;
        }
        if (rc == MOSQ_ERR_SUCCESS)
            continue;
        // onConnect() left the broker's code during the loop call above. It is tested first, since
        // it explains more than the loop's own error.
        if (refused_ != 0) {
            std::string why = std::string("the broker refused the connection: ") +
                              mosquitto_connack_string(refused_);
            while (!why.empty() && why.back() == '.')
                why.pop_back();
            if (!everConnected_) {
                fail("MQTT at " + where + ": " + why);
                break;
            }
            retryLater(why, "the MQTT broker refused the connection");
        } else if (!everConnected_ && rc == MOSQ_ERR_TLS) {
            fail("TLS with the MQTT broker " + where + " failed: " + reason(rc, lastLog_));
            break;
        } else {
            if (phase == Phase::Connected)
                log(LogLevel::Warning, "lost the MQTT broker; reconnecting");
            retryLater(reason(rc, lastLog_));
        }
    }
    bool finishing;
    {
        std::lock_guard lock(mutex_);
        finishing = finishing_;
    }
    // Without a connection there is nobody to say goodbye to, and what is queued stays there for
    // finish() to count. A requested stop gets the shorter limit so that the program ends
    // promptly.
    if (finishing && phase == Phase::Connected && connected_)
        drain(stopRequested() ? std::chrono::milliseconds(400) : std::chrono::milliseconds(1000));
    connected_ = false;
    reportState();
}

void MqttOutput::reportState() {
    if (!context_.state)
        return;
    context_.state->mqttConnected = connected_ ? 1 : 0;
    // Adds the state lines that were skipped to the messages lost from the queue.
    context_.state->mqttDropped = dropped_ + queueDropped_;
}

// Runs on the client's thread after the main loop has ended. publish() only queues, so the loop
// below hands over and drives the network in turn until all is taken or the limit passes.
void MqttOutput::drain(Clock::duration limit) {
    const auto until = Clock::now() + limit;
    // A clean goodbye: the will only speaks for a process that died.
    publish(topics_.availability, "offline", 1, true);
    publish(topics_.motion, "OFF", 1, true);
    {
        // The names are copied first because publish() locks mutex_ itself.
        std::vector<std::string> names;
        {
            std::lock_guard lock(mutex_);
            for (const auto &[name, on] : zones_)
                names.push_back(name);
        }
        for (const auto &name : names)
            publish(topics_.zone(name), "OFF", 1, true);
    }
    while (Clock::now() < until) {
        handOver();
        {
            std::lock_guard lock(mutex_);
            // An empty queue is not enough: messages already handed over may still wait for the
            // broker's acknowledgement.
            if (queue_.empty() && outstanding_ == 0)
                break;
        }
        if (mosquitto_loop(client_, 20, 1) != MOSQ_ERR_SUCCESS)
            return;
    }
    // On a proper disconnect the broker discards the will. The loop calls that follow, 5 of 20 ms
    // at most, give the library time to write it out.
    mosquitto_disconnect(client_);
    for (int k = 0; k < 5 && mosquitto_loop(client_, 20, 1) == MOSQ_ERR_SUCCESS; ++k) {
    }
}

void MqttOutput::onConnect(mosquitto *, void *self, int rc) {
    auto *me = static_cast<MqttOutput *>(self);
    if (rc != 0) {
        // Only noted here; run() decides between giving up and trying again once mosquitto_loop()
        // has returned.
        me->refused_ = rc;
        return;
    }
    me->connectedNow();
}

void MqttOutput::onPublish(mosquitto *, void *self, int) {
    auto *me = static_cast<MqttOutput *>(self);
    // The count may have been set to 0 by a retry in the meantime and must not go negative. QoS 1
    // messages are counted down on the broker's acknowledgement, QoS 0 ones once they are sent.
    if (me->outstanding_ > 0)
        --me->outstanding_;
}

void MqttOutput::onLog(mosquitto *, void *self, int level, const char *text) {
    if (level == MOSQ_LOG_ERR && text)
        static_cast<MqttOutput *>(self)->lastLog_ = text;
}

// Goes past the queue and its bounds, straight to the library, so it belongs on the client's
// thread. connectedNow() uses it to get ahead of whatever was queued while away.
void MqttOutput::send(const std::string &topic, const std::string &payload, int qos, bool retain) {
    if (mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), qos, retain) == MOSQ_ERR_SUCCESS)
        ++outstanding_;
}

void MqttOutput::connectedNow() {
    // Repeated at each connection, since with a clean session the broker has forgotten the earlier
    // subscriptions.
    mosquitto_subscribe(client_, nullptr, (topics_.set + "+").c_str(), 1);
    mosquitto_subscribe(client_, nullptr, topics_.snapshotGet.c_str(), 0);
    for (const auto &[topic, payload] : topics_.discovery)
        send(topic, payload, 1, true);
    send(topics_.availability, "online", 1, true);
    std::string state;
    bool moving;
    std::map<std::string, bool> zones;
    {
        // Copied under the lock and sent without it, so that frame() and event() are not held up
        // by the library.
        std::lock_guard lock(mutex_);
        state = latestState_;
        moving = moving_;
        zones = zones_;
    }
    // While the source is down motion is reported OFF even if the last event said otherwise:
    // moving and down gives motion OFF, problem ON.
    const bool down = context_.state && context_.state->sourceDown();
    send(topics_.motion, moving && !down ? "ON" : "OFF", 1, true);
    send(topics_.problem, down ? "ON" : "OFF", 1, true);
    for (const auto &[name, on] : zones) {
        const auto [topic, payload] = topics_.zoneDiscovery(name);
        send(topic, payload, 1, true);
        send(topics_.zone(name), on && !down ? "ON" : "OFF", 1, true);
    }
    const long version = context_.settings ? context_.settings->version() : 0;
    send(topics_.settings, settingsJson(), 1, true);
    publishedVersion_ = version;
    if (!state.empty()) // the latest state, whatever was dropped while away
        send(topics_.state, state, 0, false);
    // Set after the messages above, so the other methods see a connection once the broker has been
    // given the present state.
    connected_ = true;
    everConnected_ = true;
    std::lock_guard lock(mutex_);
    decided_ = true;
    wake_.notify_all();
}

// Feeds libmosquitto from the queue while it has few messages in hand: a
// broker that does not take them leaves them here, where the bounds hold.
void MqttOutput::handOver() {
    if (!connected_)
        return;
    while (outstanding_ < kOutstanding) {
        // Taken out under the lock and published after it is released, so that publishers do not
        // wait on the library.
        Queued q;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty())
                return;
            q = std::move(queue_.front());
            queue_.pop_front();
            bytes_ -= static_cast<long>(q.topic.size() + q.payload.size());
        }
        // A message the library does not take is counted as dropped and not put back.
        if (mosquitto_publish(client_, nullptr, q.topic.c_str(), static_cast<int>(q.payload.size()),
                              q.payload.data(), q.qos, q.retain) == MOSQ_ERR_SUCCESS)
            ++outstanding_;
        else
            ++queueDropped_;
    }
}

void MqttOutput::onMessage(mosquitto *, void *self, const mosquitto_message *m) {
    auto *me = static_cast<MqttOutput *>(self);
    if (!m || !m->topic)
        return;
    // The message belongs to libmosquitto and ends with this callback, so topic and payload are
    // copied.
    const std::string topic = m->topic;
    // A retained control message would be applied again at every reconnect
    // (a cell toggled, a reference taken): only live ones count.
    if (m->retain) {
        // insert() reports true for a new topic only, so each topic is warned about once however
        // often the broker reconnects.
        if (me->retainedWarned_.insert(topic).second)
            log(LogLevel::Warning,
                "the retained MQTT control message on " + topic +
                    " is not applied; control messages are sent without the retain flag (clear "
                    "it with an empty retained message)");
        return;
    }
    if (topic == me->topics_.snapshotGet) {
        // The picture is at hand only in frame(), so the request is left there as a flag; the
        // payload is not looked at.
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

// Runs on the client's thread. A change that succeeds is confirmed by publishing all settings
// again, a refused one by a text on the error topic, which is not retained.
void MqttOutput::control(const std::string &topic, const std::string &payload) {
    if (topic.compare(0, topics_.set.size(), topics_.set) != 0 || !context_.settings)
        return;
    // With the base home/cam, the topic home/cam/set/delta leaves the key delta.
    const std::string key = topic.substr(topics_.set.size());
    std::optional<std::string> error;
    if (key == "reference") {
        context_.settings->requestReference();
    } else if (key == "mask_toggle") {
        const auto cell = parseCell(payload);
        error = cell ? context_.settings->toggleMask(*cell) : "mask_toggle takes COL,ROW";
    } else {
        // The live keys of the settings table, checked as the options check them.
        error = context_.settings->change({{key, payload}});
    }
    if (error) {
        publish(topics_.error, *error, 1, false);
        return;
    }
    publishSettings();
}

// Called from the client's thread after a control message and from frame() after a change made
// elsewhere.
void MqttOutput::publishSettings() {
    // The version first: a change landing in between is published again.
    const long version = context_.settings ? context_.settings->version() : 0;
    publish(topics_.settings, settingsJson(), 1, true);
    publishedVersion_ = version;
}

// One line of JSON. With the replace handler, bytes that are not valid UTF-8 become replacement
// characters; the default handler would throw.
std::string MqttOutput::settingsJson() const {
    if (!context_.settings)
        return "{}";
    return tool::settingsJson(context_.settings->current())
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Callable from both threads, and does not wait for the broker: it queues the message and, if a
// limit is passed, drops others. Topic and payload bytes both count towards queueBytes.
void MqttOutput::publish(std::string topic, std::string payload, int qos, bool retain) {
    const long size = static_cast<long>(topic.size() + payload.size());
    long dropped = 0;
    {
        std::lock_guard lock(mutex_);
        if (size > settings_.queueBytes) {
            dropped = 1; // a message larger than the whole queue would empty it for nothing
        } else {
            queue_.push_back({std::move(topic), std::move(payload), qos, retain});
            bytes_ += size;
            while (static_cast<long>(queue_.size()) > settings_.queueMessages ||
                   bytes_ > settings_.queueBytes) {
                // The oldest message without the retain flag goes first, as a lost retained one
                // would leave the broker holding an outdated value. With a limit of 3, a queue of
                // retained A, event B, retained C that gets event D loses B. If the others are all
                // retained, the new event itself is the victim.
                auto victim = std::find_if(queue_.begin(), queue_.end(),
                                           [](const Queued &q) { return !q.retain; });
                if (victim == queue_.end())
                    victim = queue_.begin();
                bytes_ -= static_cast<long>(victim->topic.size() + victim->payload.size());
                queue_.erase(victim);
                ++dropped;
            }
        }
        wake_.notify_all();
    }
    // Logged after the lock is released, so the queue stays open to the other thread.
    if (dropped > 0) {
        queueDropped_ += dropped;
        lines_.line("the MQTT queue is full",
                    "the MQTT queue is full (" + std::to_string(settings_.queueMessages) +
                        " messages or " + std::to_string(settings_.queueBytes) +
                        " bytes); dropping the oldest");
    }
}

// Compares the frame's zones with those known so far, then announces new ones and removes those
// that are gone. A frame without a zone list counts as having none, so the known zones are
// removed.
void MqttOutput::followZones(const FrameInfo &f) {
    std::set<std::string> now;
    if (f.zones)
        for (const ZoneState &z : *f.zones)
            now.insert(z.zone->name);
    // Collected under the lock and published after it, because publish() locks mutex_ itself.
    std::vector<std::string> added, gone;
    {
        std::lock_guard lock(mutex_);
        for (const auto &name : now)
            if (!zones_.count(name)) {
                zones_[name] = false;
                added.push_back(name);
            }
        for (auto at = zones_.begin(); at != zones_.end();)
            if (now.count(at->first)) {
                ++at;
            } else {
                gone.push_back(at->first);
                // erase() returns the next element, so the iterator advances in one branch or the
                // other, not in both.
                at = zones_.erase(at);
            }
    }
    for (const auto &name : added) {
        // The discovery message goes ahead of the first OFF, so the entity is described before its
        // state arrives.
        auto [topic, payload] = topics_.zoneDiscovery(name);
        publish(std::move(topic), std::move(payload), 1, true);
        publish(topics_.zone(name), "OFF", 1, true);
    }
    for (const auto &name : gone) { // an empty retained message removes one
        publish(topics_.zoneDiscovery(name).first, "", 1, true);
        publish(topics_.zone(name), "", 1, true);
    }
}

// Runs on the caller's thread and leaves the network to the client's. Zones, settings and
// snapshots come before the rate check, so they do not depend on how often the state is published.
void MqttOutput::frame(const FrameInfo &f) {
    if (!started_)
        return;
    followZones(f);
    // A change from any channel (the page, OSC, MQTT) reaches the retained
    // settings, at most five times a second, so that a flood of toggles
    // costs the detector a few JSON texts a second and no more.
    const auto now = Clock::now();
    if (context_.settings && context_.settings->version() != publishedVersion_ && connected_ &&
        now - lastSettings_ >= std::chrono::milliseconds(200)) {
        lastSettings_ = now;
        publishSettings();
    }
    // The flag is taken before the other conditions are tested, so a request that meets no picture
    // or no connection lapses and does not fire at some later frame.
    if (snapshotWanted_.exchange(false) && f.picture && f.cells && connected_) {
        std::vector<unsigned char> jpeg;
        // A picture that cannot be encoded costs this one snapshot; the exception must not reach
        // the detector.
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
    // A rate of 0 or less turns the state off and also guards the division. At a rate of 5, frames
    // closer than 0.2 s to the last state are skipped.
    if (settings_.rate <= 0 ||
        now - lastState_ < std::chrono::duration<double>(1.0 / settings_.rate))
        return;
    lastState_ = now;
    // Remembers the shape of the last state, for publishQuietState() to imitate when the source is
    // lost.
    shown_ = {f.cols, f.rows, f.sourceFrame, f.levels != nullptr};
    // Only into an empty queue: the state is worth nothing late, and a
    // slow broker keeps its room for the events.
    publishState(stateLine(f, false), queuedMessages() == 0);
}

// Adds peak, change and source_down to the frame's JSON. A frame without a peak level is given 0,
// so the level sensor's template finds a number.
std::string MqttOutput::stateLine(const FrameInfo &f, bool down) const {
    nlohmann::ordered_json state = frameJson(f, settings_.binary);
    // The level sensor reads one number: the frame's highest level.
    state["peak"] = levelValue(static_cast<float>(peakLevel(f).value_or(0.0)));
    state["change"] = f.change;
    state["source_down"] = down;
    return state.dump();
}

// The line is saved even when it is not sent, so connectedNow() can send the newest one. It is
// copied into publish() first, as the move below empties it.
void MqttOutput::publishState(std::string line, bool room) {
    if (connected_ && room)
        publish(topics_.state, line, 0, false);
    else
        ++dropped_;
    std::lock_guard lock(mutex_);
    latestState_ = std::move(line); // one kept, never a queue
}

void MqttOutput::publishQuietState(const Event &e) {
    if (shown_.cols < 1 || shown_.rows < 1)
        return; // no state was published yet: nothing stale to replace
    // The last state's shape with nothing active: a down camera sees nothing,
    // and the motion sensor's attributes and the level say so too.
    const auto n = static_cast<std::size_t>(shown_.cols) * static_cast<std::size_t>(shown_.rows);
    // -1 marks a cell as inactive. A grid of 16 by 9 gives 144 entries in each vector.
    const std::vector<int32_t> cells(n, -1);
    const std::vector<float> levels(n, 0.0f);
    std::vector<Zone> zones;
    {
        std::lock_guard lock(mutex_);
        for (const auto &entry : zones_)
            zones.push_back(Zone{entry.first, 0, {}});
    }
    // Each state points into `zones`, so that vector must be complete before the first address is
    // taken; growing it afterwards would leave the pointers dangling.
    std::vector<ZoneState> states;
    for (const Zone &z : zones)
        states.push_back(ZoneState{&z, false, 0.0f, 0});
    FrameInfo f;
    f.frame = e.frame;
    f.sourceFrame = shown_.sourceFrame;
    f.time = e.time;
    f.cols = shown_.cols;
    f.rows = shown_.rows;
    f.cells = cells.data();
    // Levels are included only if the last state had them, so readers get the same fields as
    // before.
    f.levels = shown_.levels ? levels.data() : nullptr;
    f.zones = &states;
    // Goes out even when the queue holds other messages, because the state it replaces is no
    // longer true.
    publishState(stateLine(f, true), true);
}

// Updates the remembered state under the lock as well as publishing, so that a reconnect can
// repeat what is current. Kinds not named below change nothing and still go to the event topic.
void MqttOutput::event(const Event &e) {
    if (!started_)
        return;
    if ((e.kind == "motion_start" || e.kind == "motion_end") && !e.zone.empty()) {
        const bool on = e.kind == "motion_start";
        {
            std::lock_guard lock(mutex_);
            // Looked up with find(), since indexing would add a zone that followZones() does not
            // know.
            if (auto at = zones_.find(e.zone); at != zones_.end())
                at->second = on;
        }
        publish(topics_.zone(e.zone), on ? "ON" : "OFF", 1, true);
    } else if (e.kind == "motion_start" || e.kind == "motion_end") {
        const bool on = e.kind == "motion_start";
        {
            std::lock_guard lock(mutex_);
            moving_ = on;
        }
        publish(topics_.motion, on ? "ON" : "OFF", 1, true);
        if (on)
            snapshotWanted_ = true; // the camera entity shows the start of each event
    } else if (e.kind == "light_change") {
        // Not retained: a client that connects later must not take an old light change for a new
        // one.
        publish(topics_.light, "ON", 1, false);
    } else if (e.kind == "source_lost" || e.kind == "source_gave_up") {
        // The problem and motion topics are put right first, then the state, whose attributes
        // would otherwise still show the last picture's activity.
        publishHealth(true);
        publishQuietState(e);
    } else if (e.kind == "source_back") {
        publishHealth(false);
    }
    publish(topics_.event, eventJsonLine(e), 1, false);
}

void MqttOutput::publishHealth(bool down) {
    if (down) {
        {
            std::lock_guard lock(mutex_);
            // Without this, a reconnect after the source is back could report motion that ended
            // with the loss.
            moving_ = false;
        }
        publish(topics_.motion, "OFF", 1, true);
    }
    publish(topics_.problem, down ? "ON" : "OFF", 1, true);
}

// Stops the thread, waits for its goodbye and logs what was lost. The summary is not used, so
// start() and the destructor pass an empty one.
void MqttOutput::finish(const Summary &) {
    if (!started_)
        return;
    // Cleared first, so that a second call, such as the destructor's, returns at once.
    started_ = false;
    {
        // Both flags are set under one lock, so when run() sees the stop it also sees that a
        // goodbye is wanted.
        std::lock_guard lock(mutex_);
        finishing_ = true;
        stopping_ = true;
        wake_.notify_all();
    }
    if (thread_.joinable())
        thread_.join();
    lines_.flush();
    // Read after the join, when the thread can take no more from the queue; what is left was not
    // delivered.
    const long left = queuedMessages();
    if (queueDropped_ > 0 || left > 0)
        log(LogLevel::Warning, "MQTT: " + std::to_string(queueDropped_.load()) +
                                   " messages dropped from a full queue, " + std::to_string(left) +
                                   " not delivered");
}

// Clears the retained messages of a camera under these settings. Returns 0 once all removals are
// acknowledged in time and 1 otherwise. No MqttOutput is involved, and the library's own thread
// drives the network here.
int MqttOutput::removeRetained(const MqttSettings &settings, double timeoutSeconds) {
    initialiseOnce();
    const MqttTopics topics(settings);
    // Shared between this function and the library's thread through the client's user pointer, so
    // it must outlive the client.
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
        // A refusal leaves this false, and the wait below then runs to its deadline.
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
    // One deadline covers both waits: with a timeout of 5 seconds, a connection that takes 2
    // leaves 3 for the removals.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeoutSeconds));
    // Has to name the topics published with the retain flag; a new retained topic needs an entry
    // here, or it stays on the broker.
    std::vector<std::string> clear;
    for (const auto &d : topics.discovery)
        clear.push_back(d.first);
    for (const auto *t : {&topics.availability, &topics.motion, &topics.settings, &topics.snapshot,
                          &topics.problem})
        clear.push_back(*t);
    // No frames arrive here to tell the zones, so they are taken from the settings.
    for (const auto &zone : settings.zones) {
        clear.push_back(topics.zoneDiscovery(zone).first);
        clear.push_back(topics.zone(zone));
    }
    int status = 1;
    {
        std::unique_lock lock(w.mutex);
        if (w.wake.wait_until(lock, deadline, [&] { return w.connected; })) {
            // Released while publishing, because the publish callback needs the same mutex to
            // count.
            lock.unlock();
            for (const auto &t : clear) // an empty retained message removes one
                mosquitto_publish(client, nullptr, t.c_str(), 0, nullptr, 1, true);
            lock.lock();
            // The messages go out with QoS 1, so the callback comes after the broker's
            // acknowledgement and the count shows what it has really taken.
            if (w.wake.wait_until(lock, deadline,
                                  [&] { return w.published >= static_cast<int>(clear.size()); }))
                status = 0;
        }
    }
    if (status != 0)
        std::fprintf(stderr, "vedrano: the MQTT broker %s:%d did not take the removal in time\n",
                     settings.host.c_str(), settings.port);
    mosquitto_disconnect(client);
    // After a success the disconnect lets the library's thread end by itself. After a failure it
    // may still be busy connecting, so it is stopped by force. Either way it has ended before the
    // client is destroyed.
    mosquitto_loop_stop(client, status != 0);
    mosquitto_destroy(client);
    return status;
}

} // namespace tool
