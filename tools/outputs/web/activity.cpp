/*
 * Sums up frames into two series of time samples and writes them as JSON. Each frame goes into
 * both: the fine series drops samples that grow too old, while the coarse one merges neighbours
 * and doubles its step when it is too long. Samples hold sums and frame counts, and the means are
 * worked out only on output, so merging loses no weight. One mutex guards the series, the light
 * changes and the newest time, and json() works on copies taken under it.
 */
#include "outputs/web/activity.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace tool::web {
namespace {

// Plain division rounds towards zero, which would put the indices -1 and 0 together. Here -3 by 2
// gives -1 - 1 = -2, so negative times merge in even pairs too.
long long floorDiv(long long a, long long b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Four decimals are more than a plot shows, and keep an hour's answer small.
double rounded(double v) {
    return std::round(v * 1e4) / 1e4;
}

} // namespace

// The lower bounds keep the trimming loops in add() sound. With no fine sample allowed, front()
// would be called on an empty deque; with one coarse sample allowed, the indices -1 and 0 would
// never merge, as halving leaves both unchanged, and the loop would not end.
ActivityHistory::ActivityHistory(ActivityLimits limits)
    : limits_(limits), fine_{limits.fineStep, std::max<std::size_t>(limits.fineSamples, 1), {}},
      coarse_{limits.coarseStep, std::max<std::size_t>(limits.coarseSamples, 2), {}} {}

void ActivityHistory::add(Series &s, double time, double share,
                          const std::vector<ZoneState> *zones) {
    // With a step of 2, the time 12.7 falls into sample 6, which starts at 12. A span without
    // frames gets no sample, so indices may skip.
    const auto index = static_cast<long long>(std::floor(time / s.step));
    if (s.samples.empty() || index > s.samples.back().index)
        s.samples.push_back({index, 0, 0, 0, {}});
    Sample &now = s.samples.back();
    now.sum += share;
    // The first frame sets the maximum; later ones can only raise it.
    now.max = now.frames ? std::max(now.max, share) : share;
    ++now.frames;
    if (!zones)
        return;
    for (const ZoneState &z : *zones) {
        // A zone without cells would divide by zero; left out here, it shows as null in the JSON
        // unless the sample has it from another entry.
        if (!z.zone || z.zone->cells.empty())
            continue;
        // A node is made only in a new sample; the frames after it find theirs.
        now.zones[z.zone->name] +=
            static_cast<double>(z.activeCells) / static_cast<double>(z.zone->cells.size());
    }
}

void ActivityHistory::coarsen(Series &s) {
    // Neighbours merge two by two: the run keeps its whole span at half the detail.
    s.step *= 2;
    std::deque<Sample> merged;
    for (Sample &x : s.samples) {
        // The indices 4 and 5 both become 2 and merge, while 7 becomes 3 and stands alone if 6 is
        // missing.
        const long long index = floorDiv(x.index, 2);
        if (merged.empty() || merged.back().index != index) {
            x.index = index;
            merged.push_back(std::move(x));
            continue;
        }
        Sample &m = merged.back();
        // Sums and counts add up, so the mean stays weighted by frames: 1.0 over 2 frames and 0.5
        // over 1 give 1.5 / 3 = 0.5.
        m.sum += x.sum;
        m.max = std::max(m.max, x.max);
        m.frames += x.frames;
        for (const auto &[name, sum] : x.zones)
            m.zones[name] += sum;
    }
    s.samples = std::move(merged);
}

void ActivityHistory::add(double time, double share, const std::vector<ZoneState> *zones) {
    // A NaN or infinite time has no sample index, and a NaN share would spoil the sum of its whole
    // sample.
    if (!std::isfinite(time) || !std::isfinite(share))
        return;
    std::lock_guard lock(mutex_);
    // After a frame at 10 s, one that says 9 s counts at 10, so indices never fall and both deques
    // stay sorted.
    if (any_)
        time = std::max(time, now_);
    now_ = time;
    any_ = true;
    add(fine_, time, share, zones);
    // With a step of 1 and a limit of 3600, the time 5000.2 gives 5000 - 3600 + 1 = 1401 as the
    // oldest index kept. The newest sample is never older than that, so the loop below cannot
    // empty the deque.
    const auto oldest = static_cast<long long>(std::floor(time / fine_.step)) -
                        static_cast<long long>(fine_.limit) + 1;
    while (fine_.samples.size() > fine_.limit || fine_.samples.front().index < oldest)
        fine_.samples.pop_front();
    add(coarse_, time, share, zones);
    // One halving may merge nothing when the samples lie far apart, so it is repeated until they
    // fit.
    while (coarse_.samples.size() > coarse_.limit)
        coarsen(coarse_);
}

void ActivityHistory::lightChange(double time) {
    std::lock_guard lock(mutex_);
    lights_.push_back(time);
    while (lights_.size() > limits_.lightChanges)
        lights_.pop_front();
}

Json ActivityHistory::json(const Series &s) {
    Json t = Json::array(), active = Json::array(), max = Json::array();
    // The names are gathered over all samples first, so that each zone's array gets one entry for
    // each entry of "t".
    std::set<std::string> names;
    for (const Sample &x : s.samples) {
        t.push_back(rounded(static_cast<double>(x.index) * s.step));
        // The count is at least 1, because add() makes a sample and counts its first frame under
        // one lock.
        active.push_back(rounded(x.sum / static_cast<double>(x.frames)));
        max.push_back(rounded(x.max));
        for (const auto &z : x.zones)
            names.insert(z.first);
    }
    Json zones = Json::object();
    for (const auto &name : names) {
        Json values = Json::array();
        for (const Sample &x : s.samples) {
            const auto at = x.zones.find(name);
            values.push_back(at == x.zones.end()
                                 ? Json(nullptr)
                                 : Json(rounded(at->second / static_cast<double>(x.frames))));
        }
        zones[name] = std::move(values);
    }
    return {{"step", s.step},
            {"t", std::move(t)},
            {"active", std::move(active)},
            {"max", std::move(max)},
            {"zones", std::move(zones)}};
}

Json ActivityHistory::json() const {
    Series fine, coarse;
    std::deque<double> lights;
    double now = 0;
    bool any = false;
    {
        // Copied, so that the detector never waits while the answer is written.
        std::lock_guard lock(mutex_);
        fine = fine_;
        coarse = coarse_;
        lights = lights_;
        now = now_;
        any = any_;
    }
    // Before the first frame there is no time to tell, and null keeps that apart from a time of 0.
    return {{"now", any ? Json(now) : Json(nullptr)},
            {"hour", json(fine)},
            {"run", json(coarse)},
            {"light_changes", Json(lights)}};
}

} // namespace tool::web
