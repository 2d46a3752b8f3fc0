#include "detector/busy_cells.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tool {
namespace {

// Busy: stirring for this share of the recent time (a film's calm shots
// stir less).  A person who stands changes the cell without stirring it.
constexpr float kStirringShare = 0.5f;
// Stirring: moved within this long; a screen moves every few frames.
constexpr double kStirSeconds = 0.5;
// A neighbour changed for less than this share of the recent time is calm:
// an object enters from there, not the screen's own edge.
constexpr float kCalmNeighbour = 0.3f;
// A frame in which more than this share of the shown cells move is the
// camera or the whole scene moving, not a region: it teaches nothing.
constexpr double kWideMovement = 1.0 / 3.0;
// A calm neighbour's changed pixels along the shared side, 2 pixels inside
// it, at least this share of the side (and two): an object reaches over.
constexpr int32_t kStripInset = 2;
constexpr double kEnteringShare = 0.15;
// A busy region changes in place: a cell is first taken as busy only when
// it also differed from the reference for this share of the time, on the
// same samples (their share of the time changed, weighted by itself, at
// least kSeedPlaces) and what changed travelled for less than
// kSeedTravel of the time.  A cell beside a busy one joins at the lower
// kJoinChanged, kJoinPlaces and kJoinTravel (the edge of a screen is
// partly covered, and changes less).  People who walk through, slowly or
// in groups, travel; what stands does not stir.
constexpr float kSeedChanged = 0.5f, kSeedPlaces = 0.5f, kSeedTravel = 0.2f;
constexpr float kJoinChanged = 0.15f, kJoinPlaces = 0.3f, kJoinTravel = 0.25f;
// Travelling: the middle of a cell's changed samples moved by this share of
// the cell's side within kTravelSeconds (people who walk slowly or in
// groups included; a screen's middle stays put).
constexpr double kTravelSeconds = 3.0;
constexpr float kTravelDistance = 0.2f;
constexpr size_t kTravelSlots = 12;
// Samples every this many pixels, in the middles of equal parts of a cell;
// a cell's middle needs this many changed samples.
constexpr int32_t kPlaceStep = 8;
constexpr int32_t kFewestForMiddle = 3;

} // namespace

void BusyCells::reset(int32_t cols, int32_t rows, double seconds) {
    const size_t n =
        static_cast<size_t>(std::max(cols, 0)) * static_cast<size_t>(std::max(rows, 0));
    if (cols == cols_ && rows == rows_ && seconds == seconds_ && busy_.size() == n)
        return;
    cols_ = cols;
    rows_ = rows;
    seconds_ = seconds > 0 ? seconds : 0;
    started_ = false;
    changed_.assign(n, 0.0f);
    stirring_.assign(n, 0.0f);
    was_.assign(n, 0);
    lastMoved_.assign(n, -1e300);
    busy_.assign(n, 0);
    keep_.assign(n, 0);
    places_.assign(n, 0.0f);
    travel_.assign(n, 0.0f);
    sampleChanged_.clear();
    snapshots_.clear();
    cellWidth_ = cellHeight_ = 0;
}

void BusyCells::watchPlaces(const Pixels &p, float rate, bool learn, double time) {
    const cv::Mat &picture = *p.picture;
    const size_t n = busy_.size();
    const int32_t cw = picture.cols / cols_, ch = picture.rows / rows_;
    if (cw != cellWidth_ || ch != cellHeight_ || sampleChanged_.empty()) {
        // Once per grid and picture size.
        cellWidth_ = cw;
        cellHeight_ = ch;
        sampleCols_ = std::max(1, cw / kPlaceStep);
        sampleRows_ = std::max(1, ch / kPlaceStep);
        sampleChanged_.assign(n * static_cast<size_t>(sampleCols_) * sampleRows_, 0.0f);
        snapshots_.assign(n * kTravelSlots * 2, -1.0f);
        snapshot_ = 0;
        nextSnapshot_ = time;
        std::fill(places_.begin(), places_.end(), 0.0f);
        std::fill(travel_.begin(), travel_.end(), 0.0f);
    }
    const bool snapshot = time >= nextSnapshot_;
    if (snapshot)
        nextSnapshot_ = time + kTravelSeconds / kTravelSlots;
    float scale[3];
    for (int b = 0; b < 3; ++b)
        scale[b] = 1.0f / std::max(p.gains ? p.gains[b] : 1.0f, 0.05f);
    const size_t perCell = static_cast<size_t>(sampleCols_) * sampleRows_;
    for (size_t k = 0; k < n; ++k) {
        const int32_t r = static_cast<int32_t>(k) / cols_, c = static_cast<int32_t>(k) % cols_;
        float *share = sampleChanged_.data() + k * perCell;
        float sum = 0, squares = 0;
        long changed = 0;
        double sx = 0, sy = 0;
        for (int32_t i = 0; i < sampleRows_; ++i) {
            const int32_t y = r * ch + (2 * i + 1) * ch / (2 * sampleRows_);
            const uint8_t *row = picture.ptr<uint8_t>(y);
            const uint8_t *ref = p.reference + static_cast<std::size_t>(y) * p.referenceStep;
            for (int32_t j = 0; j < sampleCols_; ++j, ++share) {
                const int32_t x = 3 * (c * cw + (2 * j + 1) * cw / (2 * sampleCols_));
                bool differs = false;
                for (int b = 0; b < 3; ++b)
                    differs = differs || std::abs(row[x + b] * scale[b] - ref[x + b]) >= p.delta;
                if (learn)
                    *share += rate * (static_cast<float>(differs) - *share);
                sum += *share;
                squares += *share * *share;
                if (differs) {
                    ++changed;
                    sx += (j + 0.5) / sampleCols_;
                    sy += (i + 0.5) / sampleRows_;
                }
            }
        }
        // Half a sample's worth of change at least, or nothing is steady.
        places_[k] = sum > 0.5f ? squares / sum : 0.0f;
        const bool middle = changed >= kFewestForMiddle;
        const float mx = middle ? static_cast<float>(sx / changed) : -1.0f,
                    my = middle ? static_cast<float>(sy / changed) : -1.0f;
        // The oldest snapshot, about kTravelSeconds ago, is the one replaced.
        float *slot = snapshots_.data() + (k * kTravelSlots + snapshot_) * 2;
        if (middle && slot[0] >= 0) {
            const bool far = std::hypot(mx - slot[0], my - slot[1]) >= kTravelDistance;
            travel_[k] += rate * (static_cast<float>(far) - travel_[k]);
        }
        if (snapshot) {
            slot[0] = mx;
            slot[1] = my;
        }
    }
    if (snapshot)
        snapshot_ = (snapshot_ + 1) % kTravelSlots;
}

bool BusyCells::entered(const Pixels &p, size_t from, size_t to) const {
    const cv::Mat &picture = *p.picture;
    const int32_t cw = picture.cols / cols_, ch = picture.rows / rows_;
    const int32_t fr = static_cast<int32_t>(from) / cols_, fc = static_cast<int32_t>(from) % cols_;
    const int32_t tr = static_cast<int32_t>(to) / cols_, tc = static_cast<int32_t>(to) % cols_;
    // The line of `from` that runs along the side it shares with `to`.
    int32_t x = fc * cw, y = fr * ch, dx = 1, dy = 0, length = cw;
    if (tr < fr) {
        y += kStripInset;
    } else if (tr > fr) {
        y += ch - 1 - kStripInset;
    } else {
        x += tc < fc ? kStripInset : cw - 1 - kStripInset;
        dx = 0;
        dy = 1;
        length = ch;
    }
    float scale[3];
    for (int b = 0; b < 3; ++b)
        scale[b] = 1.0f / std::max(p.gains ? p.gains[b] : 1.0f, 0.05f);
    long changed = 0;
    for (int32_t i = 0; i < length; ++i, x += dx, y += dy) {
        const uint8_t *f = picture.ptr<uint8_t>(y) + 3 * x;
        const uint8_t *r = p.reference + static_cast<std::size_t>(y) * p.referenceStep + 3 * x;
        bool differs = false;
        for (int b = 0; b < 3; ++b)
            differs = differs || std::abs(f[b] * scale[b] - r[b]) >= p.delta;
        changed += differs;
    }
    return changed >= std::max(2L, std::lround(kEnteringShare * length));
}

bool BusyCells::update(const int32_t *table, const std::vector<uint8_t> &moving,
                       const uint8_t *mask, const Pixels &pixels, double time,
                       std::vector<int32_t> &cells, std::vector<uint8_t> &comingOn, long &active,
                       std::vector<uint8_t> &renew) {
    const size_t n = busy_.size();
    if (!on() || !table || n == 0 || moving.size() != n || cells.size() != n || renew.size() != n ||
        comingOn.size() != n)
        return false;
    // Smoothed over `seconds_` of media time, whatever the frame rate.
    const double step = started_ ? std::clamp(time - lastTime_, 0.0, seconds_) : 0.0;
    started_ = true;
    lastTime_ = time;
    const float rate = static_cast<float>(-std::expm1(-step / seconds_));
    long shown = 0, movingNow = 0;
    for (size_t k = 0; k < n; ++k)
        if (!(mask && mask[k])) {
            ++shown;
            movingNow += moving[k] != 0;
        }
    const bool learn = rate > 0 && static_cast<double>(movingNow) <= kWideMovement * shown;
    const bool pixelsKnown = pixels.picture && pixels.reference && !pixels.picture->empty() &&
                             pixels.picture->type() == CV_8UC3 &&
                             pixels.picture->cols / cols_ >= 2 * kStripInset + 2 &&
                             pixels.picture->rows / rows_ >= 2 * kStripInset + 2;
    if (pixelsKnown)
        watchPlaces(pixels, rate, learn, time);
    for (size_t k = 0; k < n; ++k) {
        if (moving[k])
            lastMoved_[k] = time;
        if (!learn)
            continue;
        const bool stirring = time - lastMoved_[k] < kStirSeconds;
        changed_[k] += rate * (static_cast<float>(table[k] == 1) - changed_[k]);
        stirring_[k] += rate * (static_cast<float>(stirring) - stirring_[k]);
    }
    const auto neighbours = [&](size_t k, auto &&fn) {
        const int32_t r = static_cast<int32_t>(k) / cols_, c = static_cast<int32_t>(k) % cols_;
        if (r > 0)
            fn(k - static_cast<size_t>(cols_));
        if (r + 1 < rows_)
            fn(k + static_cast<size_t>(cols_));
        if (c > 0)
            fn(k - 1);
        if (c + 1 < cols_)
            fn(k + 1);
    };

    // Which busy cells something entered, judged on this frame's decision
    // before any busy cell is left out of it.
    for (size_t k = 0; k < n; ++k) {
        keep_[k] = 0;
        was_[k] = busy_[k];
        if (!busy_[k] || cells[k] != 1 || !pixelsKnown)
            continue;
        // A neighbour on its way to being busy (the screen's edge) is no
        // way in.
        neighbours(k, [&](size_t m) {
            keep_[k] = keep_[k] || (!busy_[m] && changed_[m] < kCalmNeighbour && cells[m] == 1 &&
                                    entered(pixels, m, k));
        });
    }

    bool calmed = false;
    for (size_t k = 0; k < n; ++k) {
        if (mask && mask[k]) {
            busy_[k] = 0;
            continue;
        }
        if (!was_[k]) {
            // Stirring and changed in place most of the time, or changed in
            // place beside a busy cell: the still parts of a screen belong
            // to it.  What walks through travels.
            bool besideBusy = false;
            neighbours(k, [&](size_t m) { besideBusy = besideBusy || was_[m]; });
            const bool seed = changed_[k] >= kSeedChanged && stirring_[k] >= kStirringShare &&
                              places_[k] >= kSeedPlaces && travel_[k] < kSeedTravel;
            const bool join = besideBusy && changed_[k] >= kJoinChanged &&
                              places_[k] >= kJoinPlaces && travel_[k] < kJoinTravel;
            busy_[k] = pixelsKnown && (seed || join);
        } else {
            // Busy while it or a busy neighbour moved within the seconds.
            bool recent = time - lastMoved_[k] < seconds_ || keep_[k];
            neighbours(k, [&](size_t m) {
                recent = recent || (was_[m] && time - lastMoved_[m] < seconds_);
            });
            if (!recent) {
                // Calm again: what it learnt goes, and the reference is
                // taken anew so that the calm cell counts at full
                // sensitivity.
                busy_[k] = 0;
                changed_[k] = stirring_[k] = 0.0f;
                renew[k] = 1;
                calmed = true;
            }
        }
        if (was_[k] && cells[k] == 1 && !keep_[k]) {
            cells[k] = -1;
            comingOn[k] = 0;
            --active;
        }
    }
    return calmed;
}

} // namespace tool
