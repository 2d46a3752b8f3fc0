// The open grabber's detection settings beyond the four of the grid: levels,
// channel rule, adaptive reference, shake tolerance, cell mask.  They live
// beside the grabber (whose record is fixed) and go back to their defaults
// when it closes.  Raw pointers only, so this builds without OpenCV.
#pragma once

#include "grid_kernels.hpp"
#include "vedrano.h"

#include <cstddef>
#include <cstdint>

namespace vedrano {

struct Detection {
    // Per-cell counts and levels, sized to the table of the last setGrid.
    bool levels = false;
    int32_t *counts = nullptr;
    float *levelTable = nullptr;
    float change = -1.0f; // share of examined pixels that changed
    std::size_t tableCells = 0;

    Rule rule = Rule::First;
    bool keepDifference = true;

    // Cell mask, gridCols x gridRows bytes, or nullptr.
    uint8_t *mask = nullptr;
    int32_t maskCols = 0, maskRows = 0;

    // Adaptive reference: 8.8 fixed point per byte of the reference (the
    // reference byte holds it rounded, `accumulator` its low byte), and per
    // byte how many evaluations in a row its pixel has been changed (kept
    // per byte, so that the update runs over contiguous bytes; 8-bit
    // counters in the first bytes of `streak` when narrowRuns(acceptFrames)).
    // rateQ15 and acceptFrames are per update of a row; with bands > 1 a
    // row is updated once every `bands` evaluations, and they are derived
    // from the host's per-evaluation `learnRate` and `learnAccept`.
    int32_t rateQ15 = 0; // 0: fixed reference
    int32_t acceptFrames = 0;
    float learnRate = 0.0f;
    int32_t learnAccept = 0;
    int32_t bands = 1;
    int32_t nextBand = 0;
    uint8_t *accumulator = nullptr;
    uint16_t *streak = nullptr;
    uint8_t *learnRows = nullptr; // blendRowScratch(width) bytes

    // Shake tolerance: per byte the least and the largest reference value
    // within `shake` pixels, rebuilt whenever the reference changes.
    int32_t shake = 0;
    uint8_t *lowest = nullptr;
    uint8_t *highest = nullptr;
    uint8_t *rangeRows = nullptr; // rangeScratchBytes(width) of scratch for building them
    bool rangeStale = true;
    // Per reference row, whether an update moved it since the ranges were
    // built: only the rows near a moved one are built again.
    uint8_t *movedRows = nullptr;
    bool rowsMoved = false;
    int32_t width = 0, height = 0; // the reference these buffers fit

    // Gain compensation: the frame scaled per channel to the reference's
    // exposure before it is compared and learnt, into `corrected` (the
    // reference's size); `gainRow` holds a row of Q9 factors (width * 3).
    bool gain = false;
    uint8_t *corrected = nullptr;
    uint16_t *gainRow = nullptr;
    int32_t gainWidth = 0, gainHeight = 0;
    float gains[3] = {1.0f, 1.0f, 1.0f}; // the last frame's, frame over reference

    // Adaptive delta: each step's delta rises to noiseFactor times the noise
    // of the cells the last evaluation found quiet (the 90th percentile of
    // the distances the evaluation judges, smoothed over frames) and, with
    // darkLevel, falls in proportion to the reference's brightness below
    // that level, never below the noise.  0: off.
    float noiseFactor = 0.0f, darkLevel = 0.0f;
    float noise = -1.0f;    // < 0: not measured yet
    int32_t stepDelta = -1; // the last step's delta; -1: setGrid's

    // Cells whose pixels the next processing step copies from the frame into
    // the reference (gridCols x gridRows bytes, non-zero renew), or nullptr.
    uint8_t *renew = nullptr;
    int32_t renewCols = 0, renewRows = 0;
    bool renewPending = false;
};

Detection &detection() noexcept;

// Frees every buffer and restores the defaults; the grabber is going away.
void forgetDetection() noexcept;

// setGrid made a table of cols x rows (or none): levels tables follow it,
// and the mask stays only when the dimensions did.  False when the levels
// tables cannot be had (they are then off).
bool gridChanged(int32_t cols, int32_t rows, bool tableMade) noexcept;

// The reference was just renewed from a frame.
void referenceRenewed(const Grabber &grabber) noexcept;

// Before an evaluation in the processing step: rebuilds the shake ranges
// when the reference changed since they were built.
void prepareShake(const Grabber &grabber) noexcept;

// After an evaluation in the processing step: the adaptive reference takes
// in `frame` (the reference's size, rows `frameStep` bytes apart).
void learnFrame(const Grabber &grabber, const uint8_t *frame, std::size_t frameStep) noexcept;

// Before an evaluation: with gain compensation on, estimates the frame's
// gain per channel against the reference from sampled pixels of the cells
// the last evaluation found quiet and, when it is not 1, points `frame` and
// `frameStep` at the frame scaled back to the reference's exposure.
void compensateGain(const Grabber &grabber, const uint8_t *&frame, std::size_t &frameStep) noexcept;

// Before an evaluation, after the gain and the shake ranges: the delta the
// step compares with (setGrid's unless the adaptive delta is on), also kept
// for the learning and for vedranoGetDelta.
int32_t adaptDelta(const Grabber &grabber, const uint8_t *frame, std::size_t frameStep) noexcept;

// Whether the shake ranges fit the reference as it stands.
bool shakeReady(const Grabber &grabber) noexcept;

// Before an evaluation, after the gain: copies the cells asked for by
// vedranoRenewCells from `frame` into the reference, restarting their
// learning and shake ranges.
void renewCells(const Grabber &grabber, const uint8_t *frame, std::size_t frameStep) noexcept;

// Frees the gain buffers and switches compensation off.
void releaseGain() noexcept;

// The robust gain of `frame` over `reference` per channel (B, G, R) from
// pixels sampled every `every` pixels and rows, leaving out cells whose
// `table` value is 1 or whose mask byte is set (either may be null).
// 1 for a channel with too few usable samples.
void estimateGains(const uint8_t *frame, std::size_t frameStep, const uint8_t *reference,
                   std::size_t referenceStep, int32_t width, int32_t height, const int32_t *table,
                   const uint8_t *mask, int32_t cols, int32_t rows, int32_t every,
                   float gains[3]) noexcept;

// A run never passes acceptFrames - 1, so 8 bits hold it for 1..255.
constexpr bool narrowRuns(int32_t acceptFrames) {
    return acceptFrames >= 1 && acceptFrames <= 255;
}

// The pure per-pixel rules.  blendReference needs blendScratchBytes(width)
// bytes of scratch and, given movedRows (height flags), sets the flag of
// every row whose reference bytes changed (and leaves the others);
// accumulator and streak hold width * 3 items a row (streak 8-bit items
// when narrowRuns(acceptFrames)), the
// accumulator the low bytes of the 8.8 values the reference holds rounded.
// Only rows [fromRow, toRow) are updated (toRow < 0: to the last).
std::size_t blendScratchBytes(int32_t width) noexcept;
void blendReference(const uint8_t *frame, std::size_t frameStep, uint8_t *reference,
                    std::size_t referenceStep, uint8_t *accumulator, uint16_t *streak,
                    int32_t width, int32_t height, Rule rule, int32_t delta, int32_t rateQ15,
                    int32_t acceptFrames, uint8_t *scratch, uint8_t *movedRows = nullptr,
                    int32_t fromRow = 0, int32_t toRow = -1) noexcept;

// The per-update rate (Q15) and accept count of a row updated once every
// `bands` evaluations, for a host's per-evaluation rate and accept count.
struct LearningPace {
    int32_t rateQ15, acceptFrames;
};
LearningPace learningPace(float rate, int32_t acceptFrames, int32_t bands) noexcept;
// With `onlyRows` (height flags), builds only the rows within `radius` of a
// flagged row and leaves the others as they are.  `scratch` holds
// rangeScratchBytes(width) bytes.
inline constexpr std::size_t kRangePad = 6; // bytes two pixels span
std::size_t rangeScratchBytes(int32_t width) noexcept;
void neighbourhoodRange(const uint8_t *reference, std::size_t referenceStep, int32_t width,
                        int32_t height, int32_t radius, uint8_t *lowest, uint8_t *highest,
                        uint8_t *scratch, const uint8_t *onlyRows = nullptr) noexcept;

} // namespace vedrano
