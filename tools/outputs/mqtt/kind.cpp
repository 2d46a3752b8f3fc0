// MQTT: its options, its factory, and --ha-remove in place of a run.
#include "log.hpp"
#include "options.hpp"
#include "outputs.hpp"
#include "outputs/mqtt/mqtt_output.hpp"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>

namespace tool {
namespace {

class MqttKind : public OutputKind {
  public:
    void addOptions(OptionGroup g, const Options &) override {
        CLI::App &app = g.app;
        app.add_option("--mqtt", url_, "publish to mqtt://[USER@]HOST[:PORT][/PREFIX] or mqtts://")
            ->type_name("URL");
        app.add_option("--mqtt-cafile", cafile_, "certificate authority for mqtts://")
            ->type_name("FILE")
            ->check(CLI::ExistingFile.description(""));
        // Unlike the certificate file, this one is not checked while parsing; readMqttPassword()
        // deals with it when the settings are built.
        app.add_option("--mqtt-password-file", passwordFile_,
                       "the MQTT password, in a file of mode 0600 (else VEDRANO_MQTT_PASSWORD)")
            ->type_name("FILE");
        app.add_option("--mqtt-rate", rate_, "state messages a second at most")
            ->type_name("RATE")
            ->check(CLI::Range(0.0, 100.0).description(""))
            ->default_val(rate_);
        app.add_option("--mqtt-queue-bytes", queueBytes_,
                       "bytes waiting for the broker at most; the oldest go first")
            ->type_name("BYTES")
            ->check(CLI::Range(1024L, 1L << 30).description(""))
            ->default_val(queueBytes_);
        app.add_option("--mqtt-queue-messages", queueMessages_,
                       "messages waiting for the broker at most; the oldest go first")
            ->type_name("N")
            ->check(CLI::Range(1L, 10000000L).description(""))
            ->default_val(queueMessages_);
        app.add_option("--name", name_, "this camera's name on MQTT")
            ->type_name("NAME")
            ->default_val(name_);
        app.add_option("--ha-prefix", haPrefix_, "home-automation discovery prefix")
            ->type_name("PREFIX")
            ->default_val(haPrefix_);
        app.add_flag("--ha-remove", haRemove_,
                     "clear this camera's retained MQTT messages and discovery configs, and end");
        // Runs on the parsed values and returns a message, or an empty string when they fit
        // together. It captures this, so the kind must outlive the list of checks.
        g.checks.push_back([this]() -> std::string {
            if (!url_.empty()) {
                // Filled only to test the URL and see whether it asks for TLS, then thrown away;
                // settings() parses the URL again for the real run.
                MqttSettings m;
                if (auto error = parseMqttUrl(url_, m))
                    return *error;
                if (!m.tls && !cafile_.empty())
                    return "--mqtt-cafile needs an mqtts:// URL";
            } else if (haRemove_) {
                return "--ha-remove needs --mqtt";
            }
            // Checked even without --mqtt, so a bad name is reported whether or not it would be
            // used. In MQTT, + and # are wildcards for subscriptions and may not stand in a topic
            // that is published to.
            if (name_.empty() || !topicName(name_) || haPrefix_.empty() || !topicName(haPrefix_))
                return "--name and --ha-prefix take a non-empty name without + or #";
            return "";
        });
    }
    bool wanted() const override { return !url_.empty(); }
    bool network() const override { return true; }

    // Builds the settings, starts the output and only then adds it to the list, so an error from
    // either step leaves the list unchanged.
    std::optional<std::string> make(const Options &o, const OutputEnvironment &env,
                                    Outputs &outputs) override {
        MqttSettings s;
        if (auto error = settings(s))
            return error;
        s.binary = o.common.binary;
        // The dashboard is made before: its address for the device's configuration_url.
        if (env.context.state)
            s.pageUrl = env.context.state->pageUrl();
        auto mqtt = std::make_unique<MqttOutput>(s, env.context);
        if (auto error = mqtt->start())
            return error;
        outputs.push_back(std::move(mqtt));
        return std::nullopt;
    }

    // Gives an exit status when --ha-remove takes the place of a run, and nothing when the run
    // should go ahead. The check above has made sure of a URL by then.
    std::optional<int> instead(const Options &) override {
        if (!haRemove_)
            return std::nullopt;
        MqttSettings s;
        // There is no run to hand the message to here, so it is logged and the status is 1.
        if (auto error = settings(s)) {
            log(LogLevel::Error, *error);
            return 1;
        }
        return MqttOutput::removeRetained(s, 10.0);
    }

  private:
    // Shared by make() and instead(), so that removal works with the same broker, name and prefix
    // as publishing did with the same options. It stops at the first error, leaving s partly
    // filled.
    std::optional<std::string> settings(MqttSettings &s) const {
        if (auto error = parseMqttUrl(url_, s))
            return error;
        s.cafile = cafile_;
        s.name = name_;
        s.haPrefix = haPrefix_;
        s.rate = rate_;
        s.queueBytes = queueBytes_;
        s.queueMessages = queueMessages_;
        // getenv gives null when the variable is not set, and the password comes last, into
        // settings that already hold what the URL gave.
        return readMqttPassword(passwordFile_, std::getenv("VEDRANO_MQTT_PASSWORD"), s);
    }

    std::string url_, cafile_, passwordFile_, name_ = "vedrano", haPrefix_ = "homeassistant";
    double rate_ = 2.0;
    // 8L << 20 is 8388608 bytes, or 8 MiB, inside the range the option accepts. Bytes and messages
    // are separate limits.
    long queueBytes_ = 8L << 20, queueMessages_ = 10000;
    bool haRemove_ = false;
};

} // namespace

std::unique_ptr<OutputKind> mqttOutput() {
    return std::make_unique<MqttKind>();
}

} // namespace tool
