/*
 * Turns the active cells of each frame into motion_start and motion_end events, for the whole
 * picture and for each zone, and drives the snapshots and clips of the whole-picture ones. A frame
 * first feeds the clip files; then the picture and the zones each put a busy flag through a
 * MotionRun of their own, which decides when motion starts and ends. Cells, peak and best picture
 * gather in members from start() until end() sends them out through the context's emit.
 * Lost-source events come in through event() and end whatever is moving. prepare() comes before
 * the frames, finish() after them.
 */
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

// Adds only the parts the event has, for example "vedrano: motion_start #3 at frame 120 (4.80 s)
// in zone door, 5 cells, peak 0.42". The texts of open length are appended to the string, outside
// the fixed buffer, where snprintf would cut them.
std::string eventConsoleLine(const Event &e) {
    char head[160];
    std::snprintf(head, sizeof head, "vedrano: %s #%ld at frame %ld (%.2f s)", e.kind.c_str(),
                  e.seq, e.frame, e.time);
    std::string line = head;
    if (!e.zone.empty())
        line += " in zone " + e.zone;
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

// Counts busy frames in a row until there are minFrames, then stays in motion until gap seconds
// pass without a busy one. With minFrames 2 and gap 2.0, busy frames at 0.0 and 0.5 give Quiet and
// Start; idle frames at 2.4 and 2.5 then give Quiet (1.9 < 2.0) and End. minFrames must be at
// least 1, since 0 would start on an idle frame.
MotionRun::Step MotionRun::step(bool busy, double time, long minFrames, double gap) {
    if (!moving) {
        run = busy ? run + 1 : 0;
        if (run < minFrames)
            return Step::Quiet;
        moving = true;
        lastBusy = time;
        return Step::Start;
    }
    if (busy) {
        lastBusy = time;
        return Step::Busy;
    }
    // Quiet also covers a pause inside the motion, so callers tell the two cases apart by moving.
    // The end needs a frame to arrive at or after the gap; time passing without frames ends
    // nothing.
    if (time - lastBusy < gap)
        return Step::Quiet;
    moving = false;
    run = 0;
    return Step::End;
}

// Keeps one run per zone name, created the first time the name is seen, and emits at most one
// event per zone and frame.
void ZoneEvents::frame(const FrameInfo &f, long minFrames, double gap,
                       const std::function<void(Event)> &emit) {
    // Stands in for a frame without zones, so the loop is skipped, present stays empty and the
    // loop below ends and removes every run.
    static const std::vector<ZoneState> none;
    std::set<std::string> present;
    for (const ZoneState &s : f.zones ? *f.zones : none) {
        const std::string &name = s.zone->name;
        present.insert(name);
        Run &r = runs_[name];
        const auto step = r.run.step(s.active, f.time, minFrames, gap);
        if (step == MotionRun::Step::Quiet)
            continue;
        if (step == MotionRun::Step::End) {
            emit(end(name, r, &f));
            continue;
        }
        if (step == MotionRun::Step::Start) {
            // Cells and peak gather from the starting frame on; the busy frames that only counted
            // towards the start are not in them.
            r.cells.clear();
            r.peak.reset();
        }
        std::vector<Cell> now;
        // A cell is (column, row), so with 16 columns the cell (3, 2) is read at 2 * 16 + 3 = 35.
        // Only the value 1 counts as active.
        for (const Cell &cell : s.zone->cells)
            if (f.cells[static_cast<std::size_t>(cell.second) * f.cols + cell.first] == 1) {
                r.cells.insert(cell);
                now.push_back(cell);
            }
        if (f.levels && (!r.peak || s.level > *r.peak))
            r.peak = s.level;
        if (step == MotionRun::Step::Start) {
            Event e;
            e.kind = "motion_start";
            e.zone = name;
            e.frame = f.frame;
            e.time = f.time;
            e.cells = std::move(now);
            if (f.levels)
                e.peak = s.level;
            emit(std::move(e));
        }
    }
    // A zone taken away while in motion ends with it.
    for (auto at = runs_.begin(); at != runs_.end();) {
        // The event is built from the map entry, so it is emitted before the erase, which returns
        // the next entry to go on with.
        if (present.count(at->first)) {
            ++at;
            continue;
        }
        if (at->second.run.moving)
            emit(end(at->first, at->second, &f));
        at = runs_.erase(at);
    }
}

// Ends the zones in motion and also clears the counts of those not yet started, so earlier busy
// frames cannot help a later start. A null f leaves the event's frame and time at their defaults.
void ZoneEvents::endAll(const FrameInfo *f, const std::string &reason,
                        const std::function<void(Event)> &emit) {
    for (auto &[name, r] : runs_) {
        if (r.run.moving) {
            Event e = end(name, r, f);
            e.reason = reason;
            emit(std::move(e));
        }
        r.run = MotionRun{};
    }
}

Event ZoneEvents::end(const std::string &name, Run &r, const FrameInfo *f) {
    r.run.moving = false;
    r.run.run = 0;
    Event e;
    e.kind = "motion_end";
    e.zone = name;
    if (f) {
        e.frame = f->frame;
        e.time = f->time;
    }
    for (const Cell &cell : r.cells)
        e.cells.push_back(cell);
    // Puts the cells in reading order, by row and then by column: (5, 0) comes before (1, 1).
    std::sort(e.cells.begin(), e.cells.end(), [](Cell a, Cell b) {
        return a.second != b.second ? a.second < b.second : a.first < b.first;
    });
    e.peak = r.peak;
    r.cells.clear();
    r.peak.reset();
    return e;
}

// files_ is built from the member settings_, as the parameter has been moved from by then. This
// relies on settings_ being declared before files_.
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
    // The clip files get the frame before whole() looks at it, so a clip opened by this frame
    // already has it in the ring.
    if (files_.clips()) {
        if (files_.copying())
            files_.frameTime(f.time); // the source's packets carry the pictures
        else if (f.picture)           // a clip's frames are converted only for a clip
            files_.frame(*f.picture, f.time);
    }
    whole(f);
    if (context_.emit)
        zones_.frame(f, settings_.minFrames, settings_.eventGap, context_.emit);
}

void MotionEvents::whole(const FrameInfo &f) {
    // The second test keeps an empty frame from being busy even if minCells were 0.
    const bool busy = f.active >= settings_.minCells && f.active > 0;
    // Only Busy goes on below: start() records its own frame, and the idle frames within the gap
    // add nothing.
    switch (run_.step(busy, f.time, settings_.minFrames, settings_.eventGap)) {
    case MotionRun::Step::Start:
        start(f);
        return;
    case MotionRun::Step::End:
        end(f.frame, f.time, "");
        return;
    case MotionRun::Step::Quiet:
        return;
    case MotionRun::Step::Busy:
        break;
    }
    if (auto p = peakLevel(f); p && (!peak_ || *p > *peak_))
        peak_ = p;
    for (int32_t i = 0; i < f.rows; ++i)
        for (int32_t j = 0; j < f.cols; ++j)
            if (f.cells[static_cast<std::size_t>(i) * f.cols + j] == 1)
                cells_.insert({i, j});
    // The strict comparison keeps the first frame on ties, and the picture is painted only when it
    // becomes the new best.
    if (f.active > bestActive_ && files_.snapshots() && f.picture) {
        bestActive_ = f.active;
        best_ = snapshotImage(*f.picture, f.cols, f.rows, f.cells);
    }
}

void MotionEvents::start(const FrameInfo &f) {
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
                // The order is swapped: cells_ holds (row, column), events hold (column, row), so
                // row 2, column 3 is stored as (2, 3) and sent as (3, 2).
                e.cells.push_back({j, i});
            }
    peak_ = e.peak = peakLevel(f);
    // Below any count, so if this frame has no picture the first busy one that has takes its
    // place.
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
    // Needed when event() calls in, as the run has not ended itself then; after an End from step()
    // it changes nothing.
    run_.moving = false;
    run_.run = 0;
    Event e;
    e.kind = "motion_end";
    e.frame = frame;
    e.time = time;
    e.reason = std::move(reason);
    // The set is sorted by row and then column, so the cells come out in reading order without a
    // sort.
    for (const auto &[i, j] : cells_)
        e.cells.push_back({j, i});
    e.peak = peak_;
    if (!best_.empty())
        e.snapshot = files_.snapshot(id_, "best", best_);
    best_.release();
    if (!clip_.empty()) {
        // The path the clip will have once its post-roll is in.
        e.clip = std::move(clip_);
        // A moved-from string may still hold text, and a clip_ that is not empty would make the
        // next end() take this branch again.
        clip_.clear();
        files_.endClip(time);
    } else {
        // Without a clip nothing else would remove old files; with one, the pruning happens when
        // the clip is done.
        files_.prune();
    }
    if (context_.emit)
        context_.emit(std::move(e));
}

void MotionEvents::event(const Event &e) {
    // A camera that is down sees nothing: the motion it saw ends with it,
    // the picture's and every zone's, and its clip is written with what it
    // has, since no frame comes for the post-roll.
    if (e.kind == "source_lost" || e.kind == "source_gave_up") {
        if (run_.moving)
            end(e.frame, e.time, e.kind);
        // Comes after end(), which would otherwise leave the clip open for its post-roll. It is
        // called without motion too, for a clip still in the post-roll of an event that has ended.
        files_.cutClip();
        run_ = MotionRun{};
        if (context_.emit)
            zones_.endAll(nullptr, e.kind, context_.emit);
    }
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
    // Read after the files are finished, when the encoder is done and the count can no longer
    // grow.
    if (const long dropped = files_.droppedFrames(); dropped > 0)
        log(LogLevel::Warning,
            std::to_string(dropped) + " frames left out of clips: the encoder fell behind");
}

} // namespace tool
