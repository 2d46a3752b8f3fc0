// Cells that change all the time (a screen, water, a flag in the wind): a
// cell that has differed from the reference for most of the last few
// seconds while its content kept moving, at the same places and without
// travelling, is busy, and so is a changed cell beside it that changes in
// place too (the still parts of the same screen); people who walk through
// move what they change across the cell and never are.  A busy cell's own change
// no longer counts, only something entering it from a calm neighbouring
// cell (a person walking in front of the screen) does.  When neither a
// busy cell nor its busy neighbours moved for as long again, it is calm:
// its part of the reference is taken anew and it counts at full
// sensitivity from then on.
#pragma once

#include <opencv2/core/mat.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tool {

class BusyCells {
  public:
    // A new grid, or `seconds` (the time a cell must keep changing; 0 off)
    // changed: forgets everything.  The same grid and seconds keep what was
    // learnt.
    void reset(int32_t cols, int32_t rows, double seconds);

    bool on() const { return seconds_ > 0; }
    bool busy(size_t cell) const { return cell < busy_.size() && busy_[cell]; }
    const std::vector<uint8_t> &cells() const { return busy_; }

    // The pixels a frame is judged on: BGR `picture`, the reference's
    // `reference` rows `referenceStep` bytes apart, the frame's `gains`
    // over the reference, the library's `delta` for this frame.
    struct Pixels {
        const cv::Mat *picture = nullptr;
        const uint8_t *reference = nullptr;
        std::size_t referenceStep = 0;
        const float *gains = nullptr;
        int32_t delta = 30;
    };

    // One frame, after the command's decision: `table` is the library's
    // (+1 changed), `moving` the cells' "moving now" flags, `cells` the
    // decision (+1 active), which busy cells that nothing entered leave
    // (their `comingOn` flag cleared, `active` lowered).  Cells that calmed get 1
    // in `renew`; true when there is one.
    bool update(const int32_t *table, const std::vector<uint8_t> &moving, const uint8_t *mask,
                const Pixels &pixels, double time, std::vector<int32_t> &cells,
                std::vector<uint8_t> &comingOn, long &active, std::vector<uint8_t> &renew);

  private:
    // Whether the changed pixels of calm active cell `from` reach the side
    // it shares with busy cell `to`.
    bool entered(const Pixels &p, size_t from, size_t to) const;
    // Each cell's samples against the reference: how steadily the same
    // places change (`places_`) and whether what changes travels across
    // the cell (`travel_`).
    void watchPlaces(const Pixels &p, float rate, bool learn, double time);

    int32_t cols_ = 0, rows_ = 0;
    double seconds_ = 0;
    double lastTime_ = 0;
    bool started_ = false;
    // Each cell's share of the recent time changed against the reference,
    // and stirring (moved within half a second), smoothed over the seconds.
    std::vector<float> changed_, stirring_;
    std::vector<double> lastMoved_; // media time each cell last moved
    std::vector<uint8_t> busy_;
    std::vector<uint8_t> keep_, was_; // scratch: busy cells something entered; busy before
    // Per cell and sample, the smoothed share of the time it differed from
    // the reference; per cell, that share on the samples that change (1:
    // always the same places), and the share of the time the middle of its
    // changed samples was far from where it was a few seconds before.
    std::vector<float> sampleChanged_, places_, travel_;
    int32_t sampleCols_ = 0, sampleRows_ = 0, cellWidth_ = 0, cellHeight_ = 0;
    // A ring of each cell's middle of changed samples (x, y in cell sides;
    // negative: too few), one snapshot every kTravelSeconds / slots.
    std::vector<float> snapshots_;
    size_t snapshot_ = 0;
    double nextSnapshot_ = 0;
};

} // namespace tool
