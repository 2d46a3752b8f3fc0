#include "outputs/events/motion_events.hpp"

#include "options.hpp"
#include "outputs.hpp"
#include "outputs/mqtt/mqtt_output.hpp"
#include "outputs/on_event/event_command.hpp"
#include "outputs/pictures/pictures.hpp"
#include "outputs/terminal/terminal_view.hpp"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tool {

std::string eventConsoleLine(const Event &e) {
    char head[160];
    std::snprintf(head, sizeof head, "vedrano: %s #%ld at frame %ld (%.2f s)", e.kind.c_str(),
                  e.seq, e.frame, e.time);
    std::string line = head;
    if (!e.cells.empty())
        line += ", " + std::to_string(e.cells.size()) + " cells";
    if (e.peak) {
        char peak[32];
        std::snprintf(peak, sizeof peak, ", peak %.2f", *e.peak);
        line += peak;
    }
    if (!e.reason.empty())
        line += ": " + e.reason;
    if (!e.snapshot.empty())
        line += ", snapshot " + e.snapshot;
    if (!e.clip.empty())
        line += ", clip " + e.clip;
    return line;
}

MotionEvents::MotionEvents(MotionSettings settings, OutputContext context)
    : settings_(std::move(settings)), context_(std::move(context)), files_(settings_.files) {}

std::optional<std::string> MotionEvents::prepare() {
    return files_.prepare();
}

std::optional<std::string> MotionEvents::failure() const {
    return files_.failure();
}

void MotionEvents::frame(const FrameInfo &f) {
    if (!f.cells)
        return;
    if (f.picture && files_.clips()) // a clip's frames are converted only for a clip
        files_.frame(*f.picture, f.time);
    const bool busy = f.active >= settings_.minCells && f.active > 0;
    if (!moving_) {
        run_ = busy ? run_ + 1 : 0;
        if (run_ >= settings_.minFrames)
            start(f);
        return;
    }
    if (!busy) {
        if (f.time - lastBusy_ >= settings_.eventGap)
            end(f);
        return;
    }
    lastBusy_ = f.time;
    if (auto p = peakLevel(f); p && (!peak_ || *p > *peak_))
        peak_ = p;
    for (int32_t i = 0; i < f.rows; ++i)
        for (int32_t j = 0; j < f.cols; ++j)
            if (f.cells[static_cast<std::size_t>(i) * f.cols + j] == 1)
                cells_.insert({i, j});
    if (f.active > bestActive_ && files_.snapshots() && f.picture) {
        bestActive_ = f.active;
        best_ = snapshotImage(*f.picture, f.cols, f.rows, f.cells);
    }
}

void MotionEvents::start(const FrameInfo &f) {
    moving_ = true;
    lastBusy_ = f.time;
    id_ = eventFileId(f.frame);
    cells_.clear();
    Event e;
    e.kind = "motion_start";
    e.frame = f.frame;
    e.time = f.time;
    for (int32_t i = 0; i < f.rows; ++i)
        for (int32_t j = 0; j < f.cols; ++j)
            if (f.cells[static_cast<std::size_t>(i) * f.cols + j] == 1) {
                cells_.insert({i, j});
                e.cells.push_back({j, i});
            }
    peak_ = e.peak = peakLevel(f);
    bestActive_ = -1;
    best_.release();
    if (files_.snapshots() && f.picture) {
        best_ = snapshotImage(*f.picture, f.cols, f.rows, f.cells);
        bestActive_ = f.active;
        e.snapshot = files_.snapshot(id_, "start", best_);
    }
    if (files_.clips())
        e.clip = clip_ = files_.startClip(id_);
    if (context_.emit)
        context_.emit(std::move(e));
}

void MotionEvents::end(const FrameInfo &f) {
    moving_ = false;
    run_ = 0;
    Event e;
    e.kind = "motion_end";
    e.frame = f.frame;
    e.time = f.time;
    for (const auto &[i, j] : cells_)
        e.cells.push_back({j, i});
    e.peak = peak_;
    if (!best_.empty())
        e.snapshot = files_.snapshot(id_, "best", best_);
    best_.release();
    if (!clip_.empty()) {
        // The path the clip will have once its post-roll is in.
        e.clip = std::move(clip_);
        clip_.clear();
        files_.endClip(f.time);
    } else {
        files_.prune();
    }
    if (context_.emit)
        context_.emit(std::move(e));
}

void MotionEvents::event(const Event &e) {
    // Over the progress bar's line, which is drawn again with the next frame.
    if (settings_.console && e.kind.rfind("motion_", 0) == 0)
        consoleLine(eventConsoleLine(e)); // above the terminal view, when it draws
}

void MotionEvents::finish(const Summary &) {
    if (finished_)
        return;
    finished_ = true;
    files_.finish();
    if (const long dropped = files_.droppedFrames(); dropped > 0)
        std::fprintf(stderr, "vedrano: %ld frames left out of clips: the encoder fell behind\n",
                     dropped);
}

void addEventOptions(OptionGroup g, EventOptions &o) {
    CLI::App &app = g.app;
    app.add_option("--min-cells", o.minCells, "active cells that count as motion")
        ->check(CLI::Range(1L, 1000000L))
        ->default_val(o.minCells);
    app.add_option("--min-frames", o.minFrames, "frames in a row with them before motion_start")
        ->check(CLI::Range(1L, 1000000L))
        ->default_val(o.minFrames);
    app.add_option("--event-gap", o.eventGap, "seconds with fewer before motion_end")
        ->check(CLI::Range(0.0, 86400.0))
        ->default_val(o.eventGap);
    app.add_option("--snapshot-dir", o.snapshotDir,
                   "write a picture of each event's start and best frame here");
    app.add_option("--snapshot-format", o.snapshotFormat, "jpg or png")
        ->check(CLI::IsMember({"jpg", "png"}))
        ->default_val(o.snapshotFormat);
    app.add_option("--clip-dir", o.clipDir, "write a clip of each event here (MJPEG AVI)");
    app.add_option("--pre", o.pre, "seconds of clip before an event")
        ->check(CLI::Range(0.0, 60.0))
        ->default_val(o.pre);
    app.add_option("--post", o.post, "seconds of clip after an event")
        ->check(CLI::Range(0.0, 60.0))
        ->default_val(o.post);
    app.add_option("--keep", o.keep, "keep the files of the newest N events (0: all)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--on-event", o.onEvent,
                   "run \"PROGRAM ARG...\" for each event, its facts in VEDRANO_* variables");
    app.add_option("--on-event-timeout", o.onEventTimeout,
                   "seconds before an --on-event program is stopped")
        ->check(CLI::Range(0.1, 86400.0))
        ->default_val(o.onEventTimeout);
    app.add_option("--mqtt", o.mqtt, "publish to mqtt://[USER@]HOST[:PORT][/PREFIX] or mqtts://");
    app.add_option("--mqtt-cafile", o.mqttCafile, "certificate authority for mqtts://")
        ->check(CLI::ExistingFile);
    app.add_option("--mqtt-password-file", o.mqttPasswordFile,
                   "the MQTT password, in a file of mode 0600 (else VEDRANO_MQTT_PASSWORD)");
    app.add_option("--mqtt-rate", o.mqttRate, "state messages a second at most")
        ->check(CLI::Range(0.0, 100.0))
        ->default_val(o.mqttRate);
    app.add_option("--name", o.name, "this camera's name on MQTT")->default_val(o.name);
    app.add_option("--ha-prefix", o.haPrefix, "home-automation discovery prefix")
        ->default_val(o.haPrefix);
    app.add_flag("--ha-remove", o.haRemove,
                 "clear this camera's retained MQTT messages and discovery configs, and end");
    g.checks.push_back([&o]() -> std::string {
        if (!o.onEvent.empty()) {
            std::vector<std::string> words;
            if (auto error = splitCommand(o.onEvent, words))
                return *error;
            if (!findProgram(words.front()))
                return "--on-event names a program that cannot be run: " + words.front();
        }
        if (!o.mqtt.empty()) {
            MqttSettings m;
            if (auto error = parseMqttUrl(o.mqtt, m))
                return *error;
            if (!m.tls && !o.mqttCafile.empty())
                return "--mqtt-cafile needs an mqtts:// URL";
        } else if (o.haRemove) {
            return "--ha-remove needs --mqtt";
        }
        if (o.name.empty() || !topicName(o.name) || o.haPrefix.empty() || !topicName(o.haPrefix))
            return "--name and --ha-prefix take a non-empty name without + or #";
        return "";
    });
}

namespace {

std::optional<std::string> mqttSettings(const EventOptions &o, MqttSettings &s) {
    if (auto error = parseMqttUrl(o.mqtt, s))
        return error;
    s.cafile = o.mqttCafile;
    s.name = o.name;
    s.haPrefix = o.haPrefix;
    s.rate = o.mqttRate;
    return readMqttPassword(o.mqttPasswordFile, std::getenv("VEDRANO_MQTT_PASSWORD"), s);
}

} // namespace

std::optional<std::string> makeEventOutputs(const Options &options, const OutputEnvironment &env,
                                            Outputs &outputs) {
    const EventOptions &o = options.events;
    MotionSettings m;
    m.minCells = o.minCells;
    m.minFrames = o.minFrames;
    m.eventGap = o.eventGap;
    m.files.snapshotDir = o.snapshotDir;
    m.files.format = o.snapshotFormat;
    m.files.clipDir = o.clipDir;
    m.files.pre = o.pre;
    m.files.post = o.post;
    m.files.keep = o.keep;
    // On a terminal view, a line per motion event on standard error.
    m.console = !options.outputs.json && env.out && isatty(fileno(env.out));
    auto motion = std::make_unique<MotionEvents>(m, env.context);
    if (auto error = motion->prepare())
        return error;
    outputs.push_back(std::move(motion));
    if (!o.onEvent.empty()) {
        std::vector<std::string> words;
        if (auto error = splitCommand(o.onEvent, words))
            return error;
        outputs.push_back(std::make_unique<EventCommand>(std::move(words), o.onEventTimeout));
    }
    if (!o.mqtt.empty()) {
        MqttSettings s;
        if (auto error = mqttSettings(o, s))
            return error;
        s.binary = options.outputs.binary;
        auto mqtt = std::make_unique<MqttOutput>(s, env.context);
        if (auto error = mqtt->start())
            return error;
        outputs.push_back(std::move(mqtt));
    }
    return std::nullopt;
}

int removeMqttDiscovery(const EventOptions &o) {
    MqttSettings s;
    if (auto error = mqttSettings(o, s)) {
        std::fprintf(stderr, "vedrano: %s\n", error->c_str());
        return 1;
    }
    return MqttOutput::removeRetained(s, 10.0);
}

} // namespace tool
