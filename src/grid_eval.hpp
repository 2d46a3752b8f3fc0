// Cell evaluation: how many pixels of each cell changed by `delta`, against
// `needed`, under the channel rule, the mask and (in the processing step)
// the shake tolerance; with levels on, the exact counts too.  Shared by
// calculateGrid and the processing step.  Raw pointers and strides only.
#pragma once

#include "grid_kernels.hpp"
#include "vedrano.h"

#include <cstddef>
#include <cstdint>

namespace vedrano {

struct GridPlan {
    enum class Outcome { Count, AllActive, AllQuiet };
    int32_t cols = 0, rows = 0;
    int32_t cellWidth = 0, cellHeight = 0;
    int64_t needed = 0;
    uint8_t delta = 0; // valid when pixels are counted, then 1..255
    Outcome outcome = Outcome::Count;
    // Pixels are counted: the outcome needs it, or levels ask for counts.
    bool countPixels = true;
    Rule rule = Rule::First;
    const uint8_t *mask = nullptr; // cols x rows, non-zero masked
    int32_t *counts = nullptr;     // levels on: the exact counts go here
    float *levels = nullptr;
    float *change = nullptr;
};

// The plan for the open grabber, or false when there is nothing to evaluate
// (no grabber, no table, no records).
bool planGrid(const Grabber &grabber, GridPlan &plan);
// The same with another delta than setGrid's (the processing step's
// adaptive delta, which moves only a delta of 1..255, within 1..255).
bool planGrid(const Grabber &grabber, GridPlan &plan, int32_t delta);

// Evaluates every cell from the grabber's difference image.
void evaluateCells(const Grabber &grabber, const GridPlan &plan);

// Writes |frame - reference| into the difference image (unless the host let
// it go) and evaluates the cells in the same pass.  `frame` has the
// reference's size, 8-bit BGR, rows `frameStep` bytes apart.
void diffAndEvaluate(const Grabber &grabber, const GridPlan &plan, const uint8_t *frame,
                     std::size_t frameStep);

} // namespace vedrano
