// What the command does with changes that stopped moving.  A cell that
// differs from the reference but no longer from the frames before is
// either something that arrived and stays (a person standing: still
// motion) or what something left behind: the ghost of a chair that left,
// or a door standing open.  Ghosts and large changes are taken into the
// reference; what stays is kept.
#pragma once

#include <opencv2/core/mat.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tool {

class StillRegions {
  public:
    // A new grid, or new settings: forgets everything.
    void reset(int32_t cols, int32_t rows, int32_t delta);

    // The delta of the frame at hand (the library's, which may follow the
    // noise and the light), for what is compared with the reference; reset()
    // sets the grid's.  Moving compares two noisy frames, and so never goes
    // below the grid's.
    void setDelta(int32_t delta) { delta_ = delta < 1 ? 1 : delta > 255 ? 255 : delta; }

    // Each cell's "moving now" flag from samples of `picture` (the
    // reference's size, BGR) against the same samples of the frame before.
    // False when the picture does not fit the grid.
    bool sample(const cv::Mat &picture);

    // After sample() on the same picture: fills `renew` (cols x rows, 1 to
    // take into the reference) for the still groups of changed cells that
    // are ghosts or large.
    // `changed` is the command's decision, +1 active.  `reference` rows are
    // `referenceStep` bytes apart; `gains` the frame's over the reference.
    // True when a cell is to be renewed.
    bool update(const cv::Mat &picture, const uint8_t *reference, std::size_t referenceStep,
                const float gains[3], const int32_t *changed, const uint8_t *mask, double time,
                std::vector<uint8_t> &renew);

    // Cells that moved against the frame before, 1 or 0.
    const std::vector<uint8_t> &moving() const { return moving_; }

    // The boundary test on one region of cells: edges along where the frame
    // departs from the reference are the reference's (a ghost: what was
    // there is gone) rather than the frame's.  Exposed for tests.
    bool ghost(const cv::Mat &picture, const uint8_t *reference, std::size_t referenceStep,
               const float gains[3], const std::vector<size_t> &cells) const;

  private:
    int32_t cols_ = 0, rows_ = 0, delta_ = 30, gridDelta_ = 30;
    int32_t cellWidth_ = 0, cellHeight_ = 0;
    std::vector<uint8_t> samples_; // per cell, kSamples BGR samples of the frame before
    std::vector<int32_t> sampleRows_, sampleBytes_; // the samples' rows and bytes in a cell
    bool sampled_ = false;
    std::vector<uint8_t> moving_;
    std::vector<double> stillSince_; // when the cell was last active and moving; <0 quiet
    std::vector<double> lastTest_;   // when its group was last judged
    std::vector<int32_t> group_;     // scratch: the group of each cell
    std::vector<size_t> stack_, members_;
    mutable std::vector<uint8_t> rowAbove_, row_; // scratch of ghost()
};

} // namespace tool
