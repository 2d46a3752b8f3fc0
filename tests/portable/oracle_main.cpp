// The image records, the kernels and the cell evaluation, built without
// OpenCV for other architectures: every kernel set this processor runs must
// give the tables of a plain per-pixel count, under every channel rule, with
// levels and a mask, on both the evaluation and the difference pass.
#include "../channel_oracle.hpp"
#include "grid_eval.hpp"
#include "grid_kernels.hpp"
#include "vedrano.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

extern "C" {
// The global that setGrid() and the vedrano calls work on, as they take no grabber argument.
// evaluation() points it at its own local record and sets it back to null before that record goes.
VEDRANO_API Grabber *myGrabber = nullptr;
}

namespace {

int passed = 0, failed = 0;

// A failure is counted and printed but does not stop the run, so one run lists each mismatch.
void check(bool ok, const std::string &what) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        std::printf("FAILED: %s\n", what.c_str());
    }
}

// The plain count of every cell of the difference record.
std::vector<int32_t> plainCounts(const Grabber &g, vedrano::Rule rule, const uint8_t *mask) {
    const ImageRecord &r = *g.result;
    // Integer division leaves the remainder outside the grid: 97x61 with 7x5 cells gives 13x12
    // pixels a cell, so the last 6 columns and the last row belong to no cell.
    const int cw = g.baseFrame->width / g.gridCols, ch = g.baseFrame->height / g.gridRows;
    // Rows are stepped by the buffer's padded width, not the visible one: a picture 5 wide has a
    // buffer 8 wide, hence 24 bytes a row.
    const std::size_t step = static_cast<std::size_t>(r.bufWidth) * 3;
    std::vector<int32_t> counts(static_cast<std::size_t>(g.gridCols) * g.gridRows, 0);
    for (int i = 0; i < g.gridRows; ++i)
        for (int j = 0; j < g.gridCols; ++j) {
            const std::size_t k = static_cast<std::size_t>(i) * g.gridCols + j;
            // A masked cell keeps a count of 0, which compareTables() then demands of the kernels
            // too.
            if (mask && mask[k])
                continue;
            for (int y = i * ch; y < (i + 1) * ch; ++y)
                for (int x = j * cw; x < (j + 1) * cw; ++x)
                    counts[k] += vt::pixelCounts(r.buffer + y * step + 3 * x,
                                                 static_cast<int>(rule), g.delta);
        }
    return counts;
}

struct Level {
    vedrano::KernelLevel level;
    const char *name;
};
const Level kLevels[] = {{vedrano::KernelLevel::Plain, "plain"},
                         {vedrano::KernelLevel::Sse2, "sse2"},
                         {vedrano::KernelLevel::Avx2, "avx2"},
                         {vedrano::KernelLevel::Avx512, "avx512"},
                         {vedrano::KernelLevel::Neon, "neon"}};

// Reads the tables the last pass left behind, and recounts from g.result, so it must be called
// right after that pass, before the image or the settings change.
void compareTables(const Grabber &g, vedrano::Rule rule, const uint8_t *mask,
                   const std::string &what) {
    const std::vector<int32_t> want = plainCounts(g, rule, mask);
    const int cw = g.baseFrame->width / g.gridCols, ch = g.baseFrame->height / g.gridRows;
    // The pixels a cell needs, rounded down: cells of 213x240 at 0.0001 give 51120 * 0.0001 =
    // 5.112, so 5 are enough.
    const auto needed = static_cast<int64_t>(static_cast<double>(cw * ch) * g.threshold);
    const int32_t *counts = vedranoGetCounts();
    const float *levels = vedranoGetLevels();
    // A null table fails the check here, and the loop then never reads through it.
    bool cellsOk = true, countsOk = counts && levels;
    for (std::size_t k = 0; k < want.size(); ++k) {
        const bool masked = mask && mask[k];
        // The mask is tested apart from the count, because a masked cell's 0 would still pass when
        // needed rounds down to 0.
        const int32_t cell = !masked && want[k] >= needed ? 1 : -1;
        cellsOk = cellsOk && g.internalTable[k] == cell;
        // Levels are compared exactly: the quotient is formed in double and narrowed to float
        // once, and a different rounding would fail.
        if (countsOk)
            countsOk = counts[k] == want[k] &&
                       levels[k] == static_cast<float>(static_cast<double>(want[k]) /
                                                       static_cast<double>(cw * ch));
    }
    check(cellsOk, what + ": cells");
    check(countsOk, what + ": counts and levels");
}

void records() {
    // The next power of two above 1 << 30 does not fit in an int, so the expected answer is 0.
    check(get2Fold(1) == 2 && get2Fold(3) == 4 && get2Fold(320) == 512 &&
              get2Fold((1 << 30) + 1) == 0,
          "get2Fold");
    ImageRecord *r = creaImmagine(5, 3);
    check(r && r->bufWidth == 8 && r->bufHeight == 4 && r->image, "creaImmagine sizes");
    if (!r)
        return;
    // The buffer is 8x4 for a 5x3 picture, so the loops cover the padding as well, which must stay
    // zero.
    bool fill = true;
    for (int y = 0; y < r->bufHeight; ++y)
        for (int x = 0; x < r->bufWidth; ++x) {
            const uint8_t *p = r->buffer + y * r->bufWidth * 3 + 3 * x;
            const bool visible = x < 5 && y < 3;
            fill = fill && p[0] == (visible ? 255 : 0) && p[1] == 0 && p[2] == 0;
        }
    check(fill, "a new record is (255, 0, 0) in its visible area only");
    check(fillImmagine(r, 300, -4, 7) == 0 && r->buffer[0] == 255 && r->buffer[1] == 0 &&
              r->buffer[2] == 7,
          "fillImmagine saturates");
    check(deleteImmagine(r) == 0, "deleteImmagine");
    check(deleteImmagine(r) == -1, "a second deleteImmagine is refused");
}

// Takes one grid shape through each kernel set that can be selected. Both passes run on the same
// random pixels, and their tables are checked against the plain count.
void evaluation(int width, int height, int cols, int rows, int delta, float threshold,
                unsigned seed) {
    Grabber g{};
    g.baseFrame = creaImmagine(width, height);
    g.result = creaImmagine(width, height);
    myGrabber = &g;
    setGrid(cols, rows, delta, threshold);
    vedranoSetLevels(1);
    std::mt19937 random(seed);
    // Values around delta, so off-by-one comparisons show.
    std::uniform_int_distribution<int> near(std::max(0, delta - 3), std::min(255, delta + 3));
    std::uniform_int_distribution<int> any(0, 255);
    const std::size_t step = static_cast<std::size_t>(g.result->bufWidth) * 3;
    std::vector<uint8_t> frame(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width * 3; ++x) {
            g.result->buffer[y * step + x] =
                static_cast<uint8_t>(random() % 2 ? near(random) : any(random));
            g.baseFrame->buffer[y * step + x] = static_cast<uint8_t>(any(random));
            frame[static_cast<std::size_t>(y) * width * 3 + x] = static_cast<uint8_t>(any(random));
        }
    // Kept because the difference pass overwrites g.result, and the next kernel set must start
    // from the same pixels.
    const std::vector<uint8_t> difference(g.result->buffer, g.result->buffer + step * height);
    std::vector<uint8_t> mask(static_cast<std::size_t>(cols) * rows, 0);
    // Masks cells 0, 3, 6 and so on; an 8x6 grid gets 16 masked cells out of 48.
    for (std::size_t k = 0; k < mask.size(); k += 3)
        mask[k] = 1;
    const std::string shape = std::to_string(width) + "x" + std::to_string(height) + " grid " +
                              std::to_string(cols) + "x" + std::to_string(rows) + " delta " +
                              std::to_string(delta);
    for (const Level &level : kLevels) {
        // A set that cannot be selected here is skipped, not counted as a failure.
        if (!vedrano::selectKernels(level.level))
            continue;
        // Stepping through the rules as integers relies on their constants being consecutive, and
        // the cast below on vedrano::Rule using the same numbers.
        for (int rule = VEDRANO_CHANNEL_FIRST; rule <= VEDRANO_CHANNEL_LUMA; ++rule)
            for (bool masked : {false, true}) {
                vedranoSetChannel(rule);
                vedranoSetMask(masked ? mask.data() : nullptr, static_cast<int32_t>(mask.size()));
                std::copy(difference.begin(), difference.end(), g.result->buffer);
                // Planned anew after the kernels, rule and mask are set, so no plan is used under
                // settings other than its own.
                vedrano::GridPlan plan;
                vedrano::planGrid(g, plan);
                vedrano::evaluateCells(g, plan);
                compareTables(g, static_cast<vedrano::Rule>(rule), masked ? mask.data() : nullptr,
                              std::string(level.name) + " " + shape + " rule " +
                                  std::to_string(rule) + (masked ? " masked" : ""));
            }
        // The difference pass writes |frame - reference| and counts it alike.
        vedranoSetChannel(VEDRANO_CHANNEL_FIRST);
        vedranoSetMask(nullptr, 0);
        vedrano::GridPlan plan;
        vedrano::planGrid(g, plan);
        // The frame is packed at width * 3 bytes a row while the records are padded, so the pass
        // has to keep two strides apart.
        vedrano::diffAndEvaluate(g, plan, frame.data(), static_cast<std::size_t>(width) * 3);
        bool diffOk = true;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width * 3; ++x) {
                const int a = frame[static_cast<std::size_t>(y) * width * 3 + x];
                const int b = g.baseFrame->buffer[y * step + x];
                diffOk = diffOk && g.result->buffer[y * step + x] == std::abs(a - b);
            }
        // Checked before the tables, since compareTables() counts from this very image and would
        // not notice wrong differences by itself.
        check(diffOk, std::string(level.name) + " " + shape + ": difference image");
        compareTables(g, vedrano::Rule::First, nullptr,
                      std::string(level.name) + " " + shape + " difference pass");
    }
    // Without this the last set tried would stay selected, and main() would print its name as the
    // widest.
    vedrano::selectKernels(vedrano::KernelLevel::Best);
    vedranoSetLevels(0);
    free(g.internalTable);
    deleteImmagine(g.baseFrame);
    deleteImmagine(g.result);
    myGrabber = nullptr;
}

} // namespace

int main() {
    records();
    // The thresholds reach both ends: 1.0 on 33x100 cells needs all 3300 pixels, while 0.0001 on
    // the 640x480 picture needs 5.
    const struct {
        int width, height, cols, rows, delta;
        float threshold;
    } cases[] = {
        {320, 240, 8, 6, 30, 0.05f},   {97, 61, 7, 5, 1, 0.3f},    {640, 480, 3, 2, 255, 0.0001f},
        {1920, 1080, 16, 9, 40, 0.1f}, {4500, 20, 2, 1, 17, 0.5f}, {33, 300, 1, 3, 100, 1.0f},
    };
    // Each case has its own fixed seed, from 1 to 6, so a failing case can be run again on the
    // same pixels.
    unsigned seed = 1;
    for (const auto &c : cases)
        evaluation(c.width, c.height, c.cols, c.rows, c.delta, c.threshold, seed++);
    const char *sets = vedrano::kernels().name;
    std::printf("widest kernel set here: %s\n", sets);
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
