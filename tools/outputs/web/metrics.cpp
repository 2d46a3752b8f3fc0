/*
 * Turns a run's counters into one reply in Prometheus' text format. metricsText() fills a local
 * Exposition, putting each metric's HELP and TYPE lines before its samples, and moves the whole
 * text out at the end. Nothing is kept between calls, so each scrape reads the counters afresh.
 * They are loaded one after another while the run may go on, so the values in one reply need not
 * belong to the same instant.
 */
#include "outputs/web/metrics.hpp"

#include "text.hpp"

namespace tool::web {
namespace {

// Every kind the command emits, so a rate over a kind not yet seen reads 0.
constexpr const char *kEventKinds[] = {"motion_start",       "motion_end",    "light_change",
                                       "source_lost",        "source_back",   "source_gave_up",
                                       "source_ended_early", "source_resized"};

class Exposition {
  public:
    void head(const char *name, const char *type, const char *help) {
        text_ +=
            std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    // `labels` goes in as it stands, so its values must be escaped already. A value of 3 with
    // kind="light_change" gives `name{kind="light_change"} 3`; with no labels the braces are left
    // out.
    template <class T> void sample(const char *name, T value, const std::string &labels = {}) {
        text_ += name;
        if (!labels.empty())
            text_ += "{" + labels + "}";
        text_ += ' ';
        appendNumber(text_, value);
        text_ += '\n';
    }
    template <class T> void one(const char *name, const char *type, const char *help, T value) {
        head(name, type, help);
        sample(name, value);
    }
    std::string take() { return std::move(text_); }

  private:
    std::string text_;
};

// A label value: backslash, double quote and newline escaped.
std::string labelValue(const std::string &value) {
    std::string out;
    for (char c : value) {
        // The backslash goes in front and the character itself follows below: a"b becomes a\"b. A
        // newline is replaced by the two characters \n, as a real one would end the sample's line.
        if (c == '\\' || c == '"')
            out += '\\';
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return out;
}

} // namespace

std::string metricsText(const RunState *run, int pageClients) {
    Exposition m;
    const RunState none;
    // Without a run, the counters of a fresh RunState are reported, so the metrics below need no
    // null test.
    const RunState &r = run ? *run : none;
    m.one("vedrano_frames_total", "counter", "Frames processed.", r.frames.load());
    m.one("vedrano_dropped_frames_total", "counter",
          "Frames of a live source left for a newer one before detection.", r.droppedFrames.load());
    m.one("vedrano_decode_seconds_total", "counter", "Seconds spent reading and decoding frames.",
          r.decodeSeconds.load());
    m.one("vedrano_detection_seconds_total", "counter", "Seconds spent detecting on frames.",
          r.detectionSeconds.load());
    m.head("vedrano_events_total", "counter", "Events, by kind.");
    // A copy, so adding the missing kinds leaves the run's own counts alone. try_emplace() adds a
    // 0 only where the kind is absent and never resets a count.
    auto counts = r.eventCounts();
    for (const char *kind : kEventKinds)
        counts.try_emplace(kind, 0);
    for (const auto &[kind, n] : counts)
        m.sample("vedrano_events_total", n, "kind=\"" + labelValue(kind) + "\"");
    m.one("vedrano_reconnects_total", "counter", "Times a lost source came back.",
          r.reconnects.load());
    m.one("vedrano_source_up", "gauge", "1 while the source gives frames, 0 while it is lost.",
          r.sourceDown() ? 0 : 1);
    // A negative value leaves both MQTT metrics out, rather than reporting a broker as
    // disconnected; 0 and 1 are reported as they are.
    if (r.mqttConnected >= 0) {
        m.one("vedrano_mqtt_connected", "gauge", "1 while the MQTT broker is connected.",
              r.mqttConnected.load());
        m.one("vedrano_mqtt_dropped_messages_total", "counter",
              "MQTT messages left out or dropped from a full queue.", r.mqttDropped.load());
    }
    m.one("vedrano_page_clients", "gauge", "Viewers of the page's streams (MJPEG and events).",
          pageClients);
    return m.take();
}

} // namespace tool::web
