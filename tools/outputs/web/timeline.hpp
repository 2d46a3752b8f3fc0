// The dashboard's event timeline: each motion event's start paired with its
// end, with the snapshots and the clip the command wrote for it, served by
// the event's number only, so that no path from a client reaches the file
// system.
#pragma once

#include "outputs/web/replies.hpp"
#include "pipeline.hpp"

#include <httplib.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tool::web {

// A file the command wrote for an event, and the real path of the folder it
// was written in, taken when the event came.
struct EventFile {
    std::string path, folder;
    explicit operator bool() const { return !path.empty(); }
};

struct TimelineEntry {
    long seq = 0, endSeq = 0; // endSeq 0: still going on
    std::string zone;         // a zone's event; empty for the whole picture
    double start = 0, end = 0;
    std::string wall, endWall;
    std::optional<double> peak;
    std::vector<Cell> cells; // every cell active during the event
    int32_t cols = 0, rows = 0;
    EventFile startSnapshot, bestSnapshot, clip;
};

class EventTimeline {
  public:
    explicit EventTimeline(std::size_t limit = 500) : limit_(limit) {}

    // Every event the pipeline emits; `cols` x `rows` is the grid of its cells.
    void event(const Event &e, int32_t cols, int32_t rows);
    // {"events":[ENTRY...],"light_changes":[{"seq","time","wall"}...]}, oldest
    // first; an entry's clip is named once its file is whole.
    Json json() const;
    // The snapshot of event `seq` (a motion_start's first, a motion_end's
    // best) and the clip of the motion event it starts or ends.
    EventFile snapshot(long seq) const;
    EventFile clip(long seq) const;

  private:
    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::deque<TimelineEntry> entries_;
    std::deque<Event> lights_;
};

// Serves `file` (Range requests answered with 206, the Content-Type of its
// name) once it is checked to be a regular file of a name the command makes,
// in the folder it was written to, reached through no symbolic link; else a
// 404 or a 403.  `done` runs when the answer is over, whatever it was.
void serveEventFile(const httplib::Request &req, httplib::Response &res, const EventFile &file,
                    std::function<void()> done);

} // namespace tool::web
