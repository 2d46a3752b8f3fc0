// The dashboard's history of activity: the share of active cells (and of
// each zone's, when there are zones) over media time, one sample a second
// for the last hour and a coarser one for the whole run, with the light
// changes, so that a page opened late still sees what happened.  Both are
// bounded: the run's samples double their span when they fill up.
#pragma once

#include "outputs/web/replies.hpp"
#include "zones.hpp"

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tool::web {

struct ActivityLimits {
    double fineStep = 1.0;           // seconds a sample of the recent history spans
    std::size_t fineSamples = 3600;  // and how many it keeps: an hour
    double coarseStep = 1.0;         // the run's first span, doubled as it fills
    std::size_t coarseSamples = 720; // at most this many for the run
    std::size_t lightChanges = 1000; // the newest kept
};

class ActivityHistory {
  public:
    explicit ActivityHistory(ActivityLimits limits = {});

    // One frame: its media time, the share of its cells that are active, and
    // its zones' states (null: none), each counted by the share of its cells
    // active; taken as the frame has them, so a frame costs no allocation.
    // Time never goes back (a frame that says so counts in the newest sample).
    void add(double time, double share, const std::vector<ZoneState> *zones);
    void lightChange(double time);

    // {"now":T,"hour":SERIES,"run":SERIES,"light_changes":[T...]}, a series
    // being {"step":S,"t":[...],"active":[...],"max":[...],"zones":{NAME:[...]}}:
    // each sample's start, its mean share and its highest, the zones' means
    // (null where a zone was not there).
    Json json() const;

  private:
    struct Sample {
        long long index = 0; // start / step
        double sum = 0, max = 0;
        long frames = 0;
        std::map<std::string, double> zones; // sums
    };
    struct Series {
        double step;
        std::size_t limit;
        std::deque<Sample> samples; // the last one still filling
    };
    static void add(Series &s, double time, double share, const std::vector<ZoneState> *zones);
    static void coarsen(Series &s);
    static Json json(const Series &s);

    const ActivityLimits limits_;
    mutable std::mutex mutex_;
    Series fine_, coarse_;
    std::deque<double> lights_;
    double now_ = 0;
    bool any_ = false;
};

} // namespace tool::web
