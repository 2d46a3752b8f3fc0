// The cells are counted strip by strip: for one row of cells, every pixel row
// of the strip runs through a byte kernel that adds, per byte position, 1
// when the first channel reaches delta.  Reading whole rows keeps the walk
// contiguous and vectorised; summing each cell's span of the accumulators
// gives exactly the per-cell counts of a pixel-by-pixel walk.
#include "grid_eval.hpp"

#include "grid_kernels.hpp"

#include <opencv2/core/types_c.h>

#include <algorithm>
#include <cmath>

namespace vedrano {
namespace {

// The first block of a strip that may stop early; later blocks double up to
// the most the 8-bit counters hold, so deciding costs few extra sums.  Cells
// shorter than kEarlyStopFrom rows are counted in one block: the sums a
// check needs would cost more than the rows it could skip.
constexpr int kFirstEarlyBlock = 16;
constexpr int kEarlyStopFrom = 64;

// Adds one chunk's accumulated counts into the per-cell counts.  Bytes past
// the last whole cell belong to no cell and are left out.
void addChunk(const GridPlan &plan, const uint8_t *acc, std::size_t chunkStart, std::size_t n,
              std::size_t cellsBytes, int32_t *counts) {
    const std::size_t cellBytes = static_cast<std::size_t>(plan.cellWidth) * 3;
    const std::size_t end = std::min(chunkStart + n, cellsBytes);
    const Kernels &k = kernels();
    std::size_t cell = chunkStart / cellBytes;
    std::size_t cellEnd = (cell + 1) * cellBytes;
    for (std::size_t at = chunkStart; at < end; ++cell, cellEnd += cellBytes) {
        const std::size_t stop = std::min(end, cellEnd);
        counts[cell] += static_cast<int32_t>(k.sum(acc + (at - chunkStart), stop - at));
        at = stop;
    }
}

// True when no cell of the strip can change its outcome any more.
bool stripDecided(const GridPlan &plan, const int32_t *counts, int remainingRows) {
    const int64_t remaining = static_cast<int64_t>(remainingRows) * plan.cellWidth;
    for (int32_t j = 0; j < plan.cols; ++j)
        if (counts[j] < plan.needed && counts[j] + remaining >= plan.needed)
            return false;
    return true;
}

// Counts one strip of cells into its own row of the table, then turns the
// counts into +1 / -1, so nothing is allocated.  `blockKernel(y, rows, start,
// n, acc)` fills acc with the counts of bytes [start, start + n) over pixel
// rows [y, y + rows); chunks cover `rowBytes` bytes of each row.
template <class BlockKernel>
void countStrip(const Grabber &grabber, const GridPlan &plan, int32_t strip, std::size_t rowBytes,
                bool earlyStop, BlockKernel &&blockKernel) {
    alignas(64) uint8_t acc[kChunkBytes];
    int32_t *counts = grabber.internalTable + static_cast<std::size_t>(strip) * plan.cols;
    std::fill_n(counts, plan.cols, 0);
    const std::size_t cellsBytes = static_cast<std::size_t>(plan.cols) * plan.cellWidth * 3;
    const int top = strip * plan.cellHeight, bottom = top + plan.cellHeight;
    earlyStop = earlyStop && plan.cellHeight >= kEarlyStopFrom;
    int block = earlyStop ? kFirstEarlyBlock : kMaxBlockRows;
    for (int y = top; y < bottom;) {
        const int rows = std::min(block, bottom - y);
        for (std::size_t start = 0; start < rowBytes; start += kChunkBytes) {
            const std::size_t n = std::min(kChunkBytes, rowBytes - start);
            blockKernel(y, rows, start, n, acc);
            addChunk(plan, acc, start, n, cellsBytes, counts);
        }
        y += rows;
        if (earlyStop && stripDecided(plan, counts, bottom - y))
            break;
        block = std::min(2 * block, kMaxBlockRows);
    }
    for (int32_t j = 0; j < plan.cols; ++j)
        counts[j] = counts[j] >= plan.needed ? 1 : -1;
}

void fillTable(const Grabber &grabber, const GridPlan &plan, int32_t value) {
    std::fill_n(grabber.internalTable, static_cast<std::size_t>(plan.cols) * plan.rows, value);
}

} // namespace

bool planGrid(const Grabber &grabber, GridPlan &plan) {
    if (!grabber.internalTable || !grabber.baseFrame || !grabber.result ||
        !grabber.baseFrame->image || !grabber.result->image || grabber.gridCols < 1 ||
        grabber.gridRows < 1)
        return false;
    const IplImage &reference = *grabber.baseFrame->image;
    const IplImage &difference = *grabber.result->image;
    // The walk reads the difference image over the reference's size.
    if (difference.width < reference.width || difference.height < reference.height)
        return false;
    plan.cols = grabber.gridCols;
    plan.rows = grabber.gridRows;
    plan.cellWidth = reference.width / plan.cols;
    plan.cellHeight = reference.height / plan.rows;
    // Exact in double for any cell below 2^29 pixels; single precision is not.
    const double wanted =
        static_cast<double>(static_cast<int64_t>(plan.cellWidth) * plan.cellHeight) *
        static_cast<double>(grabber.threshold);
    plan.needed = std::isnan(wanted) ? 0 : static_cast<int64_t>(std::clamp(wanted, -1.0, 0x1p62));
    const int64_t area = static_cast<int64_t>(plan.cellWidth) * plan.cellHeight;
    using Outcome = GridPlan::Outcome;
    if (plan.needed <= 0)
        plan.outcome = Outcome::AllActive; // every count reaches 0
    else if (plan.needed > area)
        plan.outcome = Outcome::AllQuiet; // only a threshold above 1 asks this
    else if (grabber.delta <= 0)
        plan.outcome = Outcome::AllActive; // every pixel counts
    else if (grabber.delta > 255)
        plan.outcome = Outcome::AllQuiet; // no byte reaches it
    else {
        plan.outcome = Outcome::Count;
        plan.delta = static_cast<uint8_t>(grabber.delta);
    }
    return true;
}

void evaluateCells(const Grabber &grabber, const GridPlan &plan) {
    if (plan.outcome != GridPlan::Outcome::Count) {
        fillTable(grabber, plan, plan.outcome == GridPlan::Outcome::AllActive ? 1 : -1);
        return;
    }
    const IplImage &difference = *grabber.result->image;
    const auto *data = reinterpret_cast<const uint8_t *>(difference.imageData);
    const std::size_t step = static_cast<std::size_t>(difference.widthStep);
    const std::size_t cellsBytes = static_cast<std::size_t>(plan.cols) * plan.cellWidth * 3;
    const Kernels &k = kernels();
    for (int32_t strip = 0; strip < plan.rows; ++strip)
        countStrip(grabber, plan, strip, cellsBytes, true,
                   [&](int y, int rows, std::size_t start, std::size_t n, uint8_t *acc) {
                       k.count(data + y * step + start, step, rows, n, plan.delta, acc);
                   });
}

void diffAndEvaluate(const Grabber &grabber, const GridPlan &plan, const cv::Mat &frame) {
    const ImageRecord &ref = *grabber.baseFrame;
    const ImageRecord &res = *grabber.result;
    const std::size_t refStep = static_cast<std::size_t>(ref.bufWidth) * 3;
    const std::size_t resStep = static_cast<std::size_t>(res.bufWidth) * 3;
    const std::size_t rowBytes = static_cast<std::size_t>(ref.width) * 3;
    const Kernels &k = kernels();
    auto diffRow = [&](int y, std::size_t start, std::size_t n) {
        k.diff(frame.ptr<uint8_t>(y) + start, ref.buffer + y * refStep + start,
               res.buffer + y * resStep + start, n);
    };
    int countedRows = 0;
    if (plan.outcome == GridPlan::Outcome::Count) {
        for (int32_t strip = 0; strip < plan.rows; ++strip)
            countStrip(grabber, plan, strip, rowBytes, false,
                       [&](int y, int rows, std::size_t start, std::size_t n, uint8_t *acc) {
                           k.diffCount(frame.ptr<uint8_t>(y) + start, frame.step[0],
                                       ref.buffer + y * refStep + start, refStep,
                                       res.buffer + y * resStep + start, resStep, rows, n,
                                       plan.delta, acc);
                       });
        countedRows = plan.rows * plan.cellHeight;
    } else {
        fillTable(grabber, plan, plan.outcome == GridPlan::Outcome::AllActive ? 1 : -1);
    }
    // Rows below the last whole cell still belong to the difference image.
    for (int y = countedRows; y < ref.height; ++y)
        diffRow(y, 0, rowBytes);
}

} // namespace vedrano
