#include "outputs/events/motion_events.hpp"

#include "log.hpp"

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
            end(f.frame, f.time, "");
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

void MotionEvents::end(long frame, double time, std::string reason) {
    moving_ = false;
    run_ = 0;
    Event e;
    e.kind = "motion_end";
    e.frame = frame;
    e.time = time;
    e.reason = std::move(reason);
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
        files_.endClip(time);
    } else {
        files_.prune();
    }
    if (context_.emit)
        context_.emit(std::move(e));
}

void MotionEvents::event(const Event &e) {
    // A camera that is down sees nothing: the motion it saw ends with it.
    if ((e.kind == "source_lost" || e.kind == "source_gave_up") && moving_)
        end(e.frame, e.time, e.kind);
    if (e.kind == "source_lost" || e.kind == "source_gave_up")
        run_ = 0;
    // Over the progress bar's line, which is drawn again with the next frame.
    if (settings_.console && e.kind.rfind("motion_", 0) == 0)
        if (logShows(LogLevel::Info))
            consoleLine(eventConsoleLine(e)); // above the terminal view, when it draws
}

void MotionEvents::finish(const Summary &) {
    if (finished_)
        return;
    finished_ = true;
    files_.finish();
    if (const long dropped = files_.droppedFrames(); dropped > 0)
        log(LogLevel::Warning,
            std::to_string(dropped) + " frames left out of clips: the encoder fell behind");
}

} // namespace tool
