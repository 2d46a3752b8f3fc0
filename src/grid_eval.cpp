// The cells are counted strip by strip: for one row of cells, every pixel row
// of the strip runs through a byte kernel that adds, per byte position, 1
// when the pixel starting there counts.  Reading whole rows keeps the walk
// contiguous and vectorised; summing each cell's span of the accumulators
// gives exactly the per-cell counts of a pixel-by-pixel walk.
#include "grid_eval.hpp"

#include "detection.hpp"
#include "wide_loops.hpp"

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

// Rows of values the shake rule or a skipped difference image works on
// before they are counted; the library runs one call at a time.
alignas(64) uint8_t scratch[kRowGroup][kChunkBytes + 64];
constexpr std::size_t kScratchStep = sizeof(scratch[0]);

// The widest kernel step: two vectors of 64 bytes.
constexpr std::size_t kWidestStep = 128;
static_assert(kChunkBytes % kWidestStep == 0);

// The bytes to count of a span of n in the scratch rows: whole kernel
// steps, so that no byte-by-byte tail runs (the largest-channel rule reads
// two bytes past its lanes).  The scratch rows and the accumulators have
// room for it; the lanes past n are never summed.
std::size_t wholeSteps(std::size_t n, Rule rule) {
    return (n + kWidestStep - 1) / kWidestStep * kWidestStep + (rule == Rule::Any ? 2 : 0);
}

// Adds one chunk's accumulated counts into the per-cell counts: the cell
// begun in the chunk before, the chunk's whole cells in one call, and the
// cell it leaves for the next.  Bytes past the last whole cell belong to no
// cell and are left out.
void addChunk(const GridPlan &plan, const uint8_t *acc, std::size_t chunkStart, std::size_t n,
              std::size_t cellsBytes, int32_t *counts) {
    const std::size_t cellBytes = static_cast<std::size_t>(plan.cellWidth) * 3;
    const std::size_t end = std::min(chunkStart + n, cellsBytes);
    if (chunkStart >= end)
        return;
    const Kernels &k = kernels();
    std::size_t cell = chunkStart / cellBytes, at = chunkStart;
    if (at > cell * cellBytes) {
        const std::size_t stop = std::min(end, (cell + 1) * cellBytes);
        counts[cell++] += static_cast<int32_t>(k.sum(acc, stop - at));
        at = stop;
    }
    const std::size_t whole = (end - at) / cellBytes;
    if (whole) {
        k.sumCells(acc + (at - chunkStart), cellBytes, whole, counts + cell);
        at += whole * cellBytes;
        cell += whole;
    }
    if (at < end)
        counts[cell] += static_cast<int32_t>(k.sum(acc + (at - chunkStart), end - at));
}

// True when no cell of the strip can change its outcome any more.
bool stripDecided(const GridPlan &plan, const int32_t *counts, int remainingRows) {
    const int64_t remaining = static_cast<int64_t>(remainingRows) * plan.cellWidth;
    for (int32_t j = 0; j < plan.cols; ++j)
        if (counts[j] < plan.needed && counts[j] + remaining >= plan.needed)
            return false;
    return true;
}

// Byte `start` of row y of an image whose rows lie `step` bytes apart.
template <class T> T *at(T *base, std::size_t step, int y, std::size_t start) {
    return base + static_cast<std::size_t>(y) * step + start;
}

int32_t decide(const GridPlan &plan, int64_t count) {
    switch (plan.outcome) {
    case GridPlan::Outcome::AllActive:
        return 1;
    case GridPlan::Outcome::AllQuiet:
        return -1;
    case GridPlan::Outcome::Count:
        break;
    }
    return count >= plan.needed ? 1 : -1;
}

bool masked(const GridPlan &plan, std::size_t cell) {
    return plan.mask && plan.mask[cell];
}

// Turns one strip's counts (in its row of the table) into the cells' values,
// keeping the exact counts first when levels ask for them.  Without a mask
// and with a count to decide, the loops have no branches and vectorise.
VEDRANO_WIDE_LOOPS void finishStrip(const GridPlan &plan, int32_t strip, int32_t *row) {
    const std::size_t first = static_cast<std::size_t>(strip) * plan.cols;
    if (plan.mask || plan.outcome != GridPlan::Outcome::Count) {
        for (int32_t j = 0; j < plan.cols; ++j) {
            const bool off = masked(plan, first + j);
            if (plan.counts)
                plan.counts[first + j] = off ? 0 : row[j];
            row[j] = off ? -1 : decide(plan, row[j]);
        }
        return;
    }
    // Locals, so that the stores to the row cannot be taken to change them.
    const int32_t cols = plan.cols;
    const int64_t needed = plan.needed;
    if (plan.counts)
        std::copy_n(row, cols, plan.counts + first);
    int32_t *__restrict cells = row;
    for (int32_t j = 0; j < cols; ++j)
        cells[j] = cells[j] >= needed ? 1 : -1;
}

// Counts one strip of cells into its own row of the table, then turns the
// counts into +1 / -1, so nothing is allocated.  `blockKernel(y, rows, start,
// n, acc)` fills acc with the counts of bytes [start, start + n) over pixel
// rows [y, y + rows), or returns false when they are all 0 (acc then left
// as it was); chunks cover `rowBytes` bytes of each row.
template <class BlockKernel>
void countStrip(const Grabber &grabber, const GridPlan &plan, int32_t strip, std::size_t rowBytes,
                bool earlyStop, BlockKernel &&blockKernel) {
    alignas(64) uint8_t acc[kChunkBytes + kSumSlack];
    int32_t *counts = grabber.internalTable + static_cast<std::size_t>(strip) * plan.cols;
    std::fill_n(counts, plan.cols, 0);
    const std::size_t cellsBytes = static_cast<std::size_t>(plan.cols) * plan.cellWidth * 3;
    const int top = strip * plan.cellHeight, bottom = top + plan.cellHeight;
    // Exact counts need every row; so does a decision that is not a count.
    earlyStop = earlyStop && plan.cellHeight >= kEarlyStopFrom && !plan.counts &&
                plan.outcome == GridPlan::Outcome::Count;
    int block = earlyStop ? kFirstEarlyBlock : kMaxBlockRows;
    for (int y = top; y < bottom;) {
        const int rows = std::min(block, bottom - y);
        for (std::size_t start = 0; start < rowBytes; start += kChunkBytes) {
            const std::size_t n = std::min(kChunkBytes, rowBytes - start);
            if (blockKernel(y, rows, start, n, acc))
                addChunk(plan, acc, start, n, cellsBytes, counts);
        }
        y += rows;
        if (earlyStop && stripDecided(plan, counts, bottom - y))
            break;
        block = std::min(2 * block, kMaxBlockRows);
    }
    finishStrip(plan, strip, counts);
}

// Every cell decided without a look at the pixels: every examined pixel
// counts with delta 0 or below, none above 255 or in a cell of no pixels.
void fillUncounted(const Grabber &grabber, const GridPlan &plan) {
    const int64_t area = static_cast<int64_t>(plan.cellWidth) * plan.cellHeight;
    const int32_t everyPixel = static_cast<int32_t>(grabber.delta <= 0 ? area : 0);
    const std::size_t cells = static_cast<std::size_t>(plan.cols) * plan.rows;
    for (std::size_t cell = 0; cell < cells; ++cell) {
        const bool off = masked(plan, cell);
        grabber.internalTable[cell] = off ? -1 : decide(plan, everyPixel);
        if (plan.counts)
            plan.counts[cell] = off ? 0 : everyPixel;
    }
}

VEDRANO_WIDE_LOOPS void finishLevels(const GridPlan &plan) {
    if (!plan.counts)
        return;
    const int64_t area = static_cast<int64_t>(plan.cellWidth) * plan.cellHeight;
    const std::size_t cells = static_cast<std::size_t>(plan.cols) * plan.rows;
    // The exact quotient in double, then rounded once to float.
    const int32_t *__restrict counts = plan.counts;
    float *__restrict levels = plan.levels;
    if (area <= 0) {
        std::fill_n(levels, cells, 0.0f);
    } else if (area < (int64_t{1} << 24)) {
        // Count and area are exact in float here, and a float quotient
        // correctly rounded equals the double quotient rounded to float
        // (double has more than 2 x 24 + 2 bits, so rounding twice is
        // harmless): the same levels, twice the lanes per division.
        const float cellPixels = static_cast<float>(area);
        for (std::size_t cell = 0; cell < cells; ++cell)
            levels[cell] = static_cast<float>(counts[cell]) / cellPixels;
    } else {
        const double cellPixels = static_cast<double>(area);
        for (std::size_t cell = 0; cell < cells; ++cell)
            levels[cell] = static_cast<float>(static_cast<double>(counts[cell]) / cellPixels);
    }
    // Masked cells have count 0 and leave the examined pixels too.
    int64_t changed = 0, shown = static_cast<int64_t>(cells);
    for (std::size_t cell = 0; cell < cells; ++cell)
        changed += counts[cell];
    if (plan.mask)
        for (std::size_t cell = 0; cell < cells; ++cell)
            shown -= plan.mask[cell] != 0;
    const int64_t examined = shown * area;
    *plan.change =
        examined > 0
            ? static_cast<float>(static_cast<double>(changed) / static_cast<double>(examined))
            : 0.0f;
}

} // namespace

bool planGrid(const Grabber &grabber, GridPlan &plan) {
    return planGrid(grabber, plan, grabber.delta);
}

bool planGrid(const Grabber &grabber, GridPlan &plan, int32_t delta) {
    if (!grabber.internalTable || !grabber.baseFrame || !grabber.result ||
        !grabber.baseFrame->image || !grabber.result->image || !grabber.baseFrame->buffer ||
        !grabber.result->buffer || grabber.gridCols < 1 || grabber.gridRows < 1)
        return false;
    const ImageRecord &reference = *grabber.baseFrame;
    const ImageRecord &difference = *grabber.result;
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
    else if (delta <= 0)
        plan.outcome = Outcome::AllActive; // every pixel counts
    else if (delta > 255)
        plan.outcome = Outcome::AllQuiet; // no byte reaches it
    else
        plan.outcome = Outcome::Count;

    Detection &det = detection();
    const std::size_t cells = static_cast<std::size_t>(plan.cols) * plan.rows;
    plan.rule = det.rule;
    plan.mask =
        det.mask && det.maskCols == plan.cols && det.maskRows == plan.rows ? det.mask : nullptr;
    plan.counts = nullptr;
    plan.levels = nullptr;
    plan.change = nullptr;
    if (det.levels && det.counts && det.levelTable && det.tableCells == cells) {
        plan.counts = det.counts;
        plan.levels = det.levelTable;
        plan.change = &det.change;
    }
    const bool countable = delta >= 1 && delta <= 255 && area > 0;
    plan.countPixels = plan.outcome == Outcome::Count || (plan.counts && countable);
    plan.delta = countable ? static_cast<uint8_t>(delta) : 0;
    return true;
}

void evaluateCells(const Grabber &grabber, const GridPlan &plan) {
    if (!plan.countPixels) {
        fillUncounted(grabber, plan);
        finishLevels(plan);
        return;
    }
    const ImageRecord &difference = *grabber.result;
    const uint8_t *data = difference.buffer;
    const std::size_t step = static_cast<std::size_t>(difference.bufWidth) * 3;
    const std::size_t cellsBytes = static_cast<std::size_t>(plan.cols) * plan.cellWidth * 3;
    const Kernels &k = kernels();
    for (int32_t strip = 0; strip < plan.rows; ++strip)
        countStrip(grabber, plan, strip, cellsBytes, true,
                   [&](int y, int rows, std::size_t start, std::size_t n, uint8_t *acc) {
                       k.count(data + y * step + start, step, rows, n, plan.delta, plan.rule, false,
                               acc);
                       return true;
                   });
    finishLevels(plan);
}

namespace {

// Under shake without the difference image, rows [y, y + rows) of bytes
// [start, start + n): the distances outside the shake ranges into the
// scratch rows, of which only the rows where one reaches delta are counted
// (no other pixel counts under any rule).  False when no row was.
bool countOutside(const GridPlan &plan, const uint8_t *frame, std::size_t frameStep,
                  const ImageRecord &ref, int y, int rows, std::size_t start, std::size_t n,
                  uint8_t *acc) {
    const Detection &det = detection();
    const std::size_t rowBytes = static_cast<std::size_t>(ref.width) * 3;
    const Kernels &k = kernels();
    int slot = 0;
    bool counted = false;
    const auto countSlots = [&] {
        k.count(scratch[0], kScratchStep, slot, wholeSteps(n, plan.rule), plan.delta, plan.rule,
                counted, acc);
        counted = true;
        slot = 0;
    };
    for (int row = y; row < y + rows; ++row) {
        if (k.outside(at(frame, frameStep, row, start), at(det.lowest, rowBytes, row, start),
                      at(det.highest, rowBytes, row, start), scratch[slot], n, plan.delta) &&
            ++slot == kRowGroup)
            countSlots();
    }
    if (slot > 0)
        countSlots();
    return counted;
}

} // namespace

void diffAndEvaluate(const Grabber &grabber, const GridPlan &plan, const uint8_t *frame,
                     std::size_t frameStep) {
    const ImageRecord &ref = *grabber.baseFrame;
    const ImageRecord &res = *grabber.result;
    const Detection &det = detection();
    const std::size_t refStep = static_cast<std::size_t>(ref.bufWidth) * 3;
    const std::size_t resStep = static_cast<std::size_t>(res.bufWidth) * 3;
    const std::size_t rowBytes = static_cast<std::size_t>(ref.width) * 3;
    const std::size_t cellsBytes = static_cast<std::size_t>(plan.cols) * plan.cellWidth * 3;
    const bool keep = det.keepDifference;
    const bool shake = shakeReady(grabber);
    const Kernels &k = kernels();
    int countedRows = 0;
    if (plan.countPixels) {
        // Without the difference image only the cells' bytes need a look.
        const std::size_t countBytes = keep ? rowBytes : cellsBytes;
        // Row by row, the values each pixel is judged by go through a few
        // scratch rows (the distance outside the reference's neighbourhood
        // range under shake, else the difference itself) and are counted
        // there while they are in the cache: one pass over each image, in
        // order, measured faster than fused kernels walking rows in groups.
        const bool viaScratch = shake || !keep;
        for (int32_t strip = 0; strip < plan.rows; ++strip)
            countStrip(
                grabber, plan, strip, countBytes, false,
                [&](int y, int rows, std::size_t start, std::size_t n, uint8_t *acc) {
                    if (shake && !keep)
                        return countOutside(plan, frame, frameStep, ref, y, rows, start, n, acc);
                    for (int g = 0; g < rows; g += kRowGroup) {
                        const int group = std::min(kRowGroup, rows - g);
                        for (int r = 0; r < group; ++r) {
                            const int row = y + g + r;
                            const uint8_t *f = at(frame, frameStep, row, start);
                            const uint8_t *b = at(ref.buffer, refStep, row, start);
                            uint8_t *out = at(res.buffer, resStep, row, start);
                            if (shake)
                                k.diffOutside(f, b, at(det.lowest, rowBytes, row, start),
                                              at(det.highest, rowBytes, row, start), out,
                                              scratch[r], n);
                            else
                                k.diff(f, b, keep ? out : scratch[r], n);
                        }
                        if (viaScratch)
                            k.count(scratch[0], kScratchStep, group, wholeSteps(n, plan.rule),
                                    plan.delta, plan.rule, g > 0, acc);
                        else
                            k.count(at(res.buffer, resStep, y + g, start), resStep, group, n,
                                    plan.delta, plan.rule, g > 0, acc);
                    }
                    return true;
                });
        countedRows = plan.rows * plan.cellHeight;
    } else {
        fillUncounted(grabber, plan);
    }
    // Rows below the last whole cell still belong to the difference image.
    if (keep)
        for (int y = countedRows; y < ref.height; ++y)
            k.diff(at(frame, frameStep, y, 0), at(ref.buffer, refStep, y, 0),
                   at(res.buffer, resStep, y, 0), rowBytes);
    finishLevels(plan);
}

} // namespace vedrano
