// Cell evaluation: how many first-channel bytes of each cell reach `delta`,
// against `needed`.  Shared by calculateGrid and the processing step.
#pragma once

#include "vedrano.h"

#include <opencv2/core/mat.hpp>

#include <cstdint>

namespace vedrano {

struct GridPlan {
    enum class Outcome { Count, AllActive, AllQuiet };
    int32_t cols = 0, rows = 0;
    int32_t cellWidth = 0, cellHeight = 0;
    int64_t needed = 0;
    uint8_t delta = 0; // valid with Outcome::Count, then 1..255
    Outcome outcome = Outcome::Count;
};

// The plan for the open grabber, or false when there is nothing to evaluate
// (no grabber, no table, no records).
bool planGrid(const Grabber &grabber, GridPlan &plan);

// Evaluates every cell from the grabber's difference image.
void evaluateCells(const Grabber &grabber, const GridPlan &plan);

// Writes |frame - reference| into the difference image and evaluates the
// cells in the same pass.  `frame` has the reference's size and layout.
void diffAndEvaluate(const Grabber &grabber, const GridPlan &plan, const cv::Mat &frame);

} // namespace vedrano
