/*
 * Turns the state of each frame into events for the start and end of motion, and builds the event
 * outputs the options ask for. While idle, frame() counts busy frames in a row until start() is
 * due; while moving, it gathers cells, peak and best picture until a long enough quiet spell leads
 * to end(). Both share the members that describe the current motion and hand their event to the
 * context's emit when one is set.
 */
#include "motion_events.hpp"

#include "event_command.hpp"
#include "mqtt_output.hpp"
#include "options.hpp"
#include "pictures.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tool {

// The peak starts from 0, so levels that are all negative give 0, while nullopt means the frame
// had no levels or no grid.
std::optional<double> peakLevel(const FrameInfo &f) {
    if (!f.levels || f.cols <= 0 || f.rows <= 0)
        return std::nullopt;
    float peak = 0;
    const std::size_t n = static_cast<std::size_t>(f.cols) * f.rows;
    for (std::size_t k = 0; k < n; ++k)
        peak = std::max(peak, f.levels[k]);
    return peak;
}

// Gives for example "vedrano: motion_start #3 at frame 120 (4.80 s), 5 cells, peak 0.82". Reason
// and paths are appended to the string because head is cut at 159 characters.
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
    // Each picture goes to the files, moving or not, before start() or end() can open or close a
    // clip on the same frame.
    if (f.picture)
        files_.frame(*f.picture, f.time);
    const bool busy = f.active >= settings_.minCells && f.active > 0;
    if (!moving_) {
        // A quiet frame resets the count: with minFrames 3, busy, busy, quiet, busy leaves run_ at
        // 1 and starts nothing.
        run_ = busy ? run_ + 1 : 0;
        if (run_ >= settings_.minFrames)
            start(f);
        return;
    }
    if (!busy) {
        // Short pauses stay inside one event: with eventGap 2 and the last busy frame at 10.0 s, a
        // quiet frame at 11.9 s changes nothing and one at 12.0 s ends it.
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

// frame() returns right after this call, so the starting frame's own cells, peak and picture have
// to be recorded here.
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
                // Kept as row, column in cells_ but reported as column, row.
                e.cells.push_back({j, i});
            }
    peak_ = e.peak = peakLevel(f);
    // With -1, a later busy frame can still become the best when this one has no picture.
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
        // A moved-from string has no promised content, and end() reads an empty clip_ as no clip.
        clip_.clear();
        files_.endClip(f.time);
    } else {
        files_.prune();
    }
    if (context_.emit)
        context_.emit(std::move(e));
}

void MotionEvents::finish(const Summary &) {
    if (finished_)
        return;
    finished_ = true;
    files_.finish();
}

// Status 2 stands for a command or URL that cannot be parsed, 1 for a failure while setting up. An
// error leaves the outputs already appended in `outputs`.
std::optional<std::pair<int, std::string>>
makeEventOutputs(const Options &o, const OutputContext &context,
                 std::vector<std::unique_ptr<Output>> &outputs) {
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
    auto motion = std::make_unique<MotionEvents>(m, context);
    if (auto error = motion->prepare())
        return std::make_pair(1, *error);
    outputs.push_back(std::move(motion));
    if (!o.onEvent.empty()) {
        std::vector<std::string> words;
        if (auto error = splitCommand(o.onEvent, words))
            return std::make_pair(2, *error);
        outputs.push_back(std::make_unique<EventCommand>(std::move(words), o.onEventTimeout));
    }
    if (!o.mqtt.empty()) {
        MqttSettings s;
        if (auto error = parseMqttUrl(o.mqtt, s))
            return std::make_pair(2, *error);
        s.cafile = o.mqttCafile;
        s.name = o.name;
        s.haPrefix = o.haPrefix;
        s.rate = o.mqttRate;
        if (auto error =
                readMqttPassword(o.mqttPasswordFile, std::getenv("VEDRANO_MQTT_PASSWORD"), s))
            return std::make_pair(1, *error);
        auto mqtt = std::make_unique<MqttOutput>(s, context);
        if (auto error = mqtt->start())
            return std::make_pair(1, *error);
        outputs.push_back(std::move(mqtt));
    }
    return std::nullopt;
}

} // namespace tool
