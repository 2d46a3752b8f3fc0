/*
 * Checks how a grid's settings are clamped and stored, when its cell table can be allocated, and
 * how a difference image becomes 1 or -1 per cell. The tests share the global myGrabber: open
 * creates it, setGrid stores the settings and makes a zeroed table, and calculateGrid or process
 * fills that table for table() to read. An evaluation therefore needs setGrid first. The
 * evaluation tests skip the camera and write the difference bytes themselves, and the last suite
 * compares random images with an oracle, once per kernel set.
 */
#include "alloc_probe.hpp"
#include "grid_kernels.hpp"
#include "grid_oracle.hpp"
#include "grid_settings.hpp"
#include "scripted.hpp"

#include <climits>
#include <cmath>
#include <limits>
#include <random>

using namespace vt;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

using vedrano::KernelLevel;
// Best is left out because it is the value TearDown uses to restore the selection; the sets here
// are forced one at a time.
const KernelLevel kAllKernelLevels[] = {KernelLevel::Plain, KernelLevel::Sse2, KernelLevel::Avx2,
                                        KernelLevel::Avx512, KernelLevel::Neon};

// ---- Settings ---------------------------------------------------------------

struct GridArgs {
    int32_t cols, rows, delta;
    float threshold;
    int32_t wantCols, wantRows, wantDelta;
    float wantThreshold;
};

using GridSettings = Scripted;

TEST_F(GridSettings, OutOfRangeValuesAreReplaced) {
    open({solid(320, 240)});
    // A column or row count below 1 becomes 2, not 1, while an explicit 1 is kept. Delta has a
    // floor of 0 but no ceiling, so 300 and INT_MAX survive although a byte ends at 255.
    const GridArgs cases[] = {{0, -3, -5, -0.5f, 2, 2, 0, 0.0f},
                              {1, 1, 0, 0.0f, 1, 1, 0, 0.0f},
                              {4, 3, 300, 2.0f, 4, 3, 300, 1.0f},
                              {5, 7, 20, 1.0f, 5, 7, 20, 1.0f},
                              {INT_MIN, 1, INT_MIN, -INFINITY, 2, 1, 0, 0.0f},
                              {3, 2, INT_MAX, INFINITY, 3, 2, INT_MAX, 1.0f}};
    for (const GridArgs &c : cases) {
        EXPECT_EQ(stdoutOf([&] { setGrid(c.cols, c.rows, c.delta, c.threshold); }), "");
        EXPECT_EQ(myGrabber->gridCols, c.wantCols);
        EXPECT_EQ(myGrabber->gridRows, c.wantRows);
        EXPECT_EQ(myGrabber->delta, c.wantDelta);
        EXPECT_EQ(myGrabber->threshold, c.wantThreshold);
        ASSERT_NE(getGrid(), nullptr);
        // The table is sized from the replaced counts: 0 by -3 gives 2 x 2, so four zeros.
        EXPECT_EQ(table(), std::vector<int32_t>(c.wantCols * c.wantRows, 0));
    }
    // Comparisons with NaN are false, so it falls outside neither limit and must be stored as it
    // is.
    setGrid(4, 3, 1, kNaN);
    EXPECT_TRUE(std::isnan(myGrabber->threshold));
    EXPECT_EQ(myGrabber->gridCols * myGrabber->gridRows, 12);
}

TEST_F(GridSettings, SingleSettersClampAndLeaveTheCells) {
    // The first frame is used up by open, the second by process.
    open({solid(320, 240), solid(320, 240)});
    setGrid(4, 3, 10, 0.5f);
    ASSERT_EQ(process(), 0);
    const std::vector<int32_t> evaluated = table();
    EXPECT_EQ(setDelta(-7), 0);
    EXPECT_EQ(myGrabber->delta, 0);
    EXPECT_EQ(setThreshold(1.5f), 0);
    EXPECT_EQ(myGrabber->threshold, 1.0f);
    EXPECT_EQ(setThreshold(-0.2f), 0);
    EXPECT_EQ(myGrabber->threshold, 0.0f);
    EXPECT_EQ(setThreshold(kNaN), 0);
    EXPECT_TRUE(std::isnan(myGrabber->threshold));
    // The setters do not evaluate again: the cells keep the answers found under the old settings.
    EXPECT_EQ(table(), evaluated);
    EXPECT_EQ(myGrabber->gridCols, 4);
}

TEST_F(GridSettings, EachSetGridGivesAFreshTable) {
    open({solid(320, 240), solid(320, 240)});
    setGrid(4, 3, 10, 0.5f);
    ASSERT_EQ(process(), 0);
    // Two equal frames differ nowhere, so delta 10 is never reached. The -1 cells can be told from
    // the zeros of a new table.
    EXPECT_EQ(table(), std::vector<int32_t>(12, -1));
    setGrid(4, 3, 10, 0.5f);
    EXPECT_EQ(table(), std::vector<int32_t>(12, 0));
}

TEST_F(GridSettings, WithoutAGrabberNothingHappens) {
    setGrid(4, 3, 10, 0.5f);
    EXPECT_EQ(getGrid(), nullptr);
    EXPECT_EQ(setDelta(3), 1);
    EXPECT_EQ(setThreshold(0.3f), 1);
    // Must return without touching a table, since there is no grabber to hold one.
    calculateGrid(nullptr, nullptr);
    EXPECT_EQ(myGrabber, nullptr);
}

TEST_F(GridSettings, ATableThatCannotBeHadKeepsTheSettings) {
    open({solid(320, 240)});
    // 46341 squared is 2147488281, just above INT32_MAX (2147483647), so it is the smallest square
    // grid refused for its cell count. The last case is small enough and fails only through the
    // probe.
    struct Case {
        int32_t cols, rows;
        bool failAllocation;
    } cases[] = {
        {100000, 100000, false}, {INT_MAX, INT_MAX, false}, {46341, 46341, false}, {4, 3, true}};
    for (const Case &c : cases) {
        setGrid(2, 2, 1, 0.1f); // a table to be released first
        ProbeScope probe(c.failAllocation ? 0 : -1);
        EXPECT_EQ(stdoutOf([&] { setGrid(c.cols, c.rows, 17, 0.3f); }), "in realtà è null...\n");
        EXPECT_EQ(getGrid(), nullptr);
        // The new counts are stored although no table exists, so code that walks the cells has to
        // check the table pointer and cannot rely on the counts.
        EXPECT_EQ(myGrabber->gridCols, c.cols);
        EXPECT_EQ(myGrabber->gridRows, c.rows);
        EXPECT_EQ(myGrabber->delta, 17);
        EXPECT_EQ(myGrabber->threshold, 0.3f);
        calculateGrid(nullptr, nullptr); // no table: nothing to write
        EXPECT_EQ(stdoutOf([] { EXPECT_EQ(process(), -1); }), "internalTable non esistente!\n");
    }
    // The largest grid whose cell index still fits in int32 is one table.
    setGrid(46340, 46340, 1, 0.1f);
    EXPECT_NE(getGrid(), nullptr);
}

// On a 32-bit platform 2^30 cells already need 2^32 bytes: no table, rather
// than one whose size wrapped around to almost nothing.
TEST(TableSize, FitsTheCellIndexAndThePlatformsSizes) {
    // The size limit is a parameter, so the 32-bit answer can be checked on any build. With four
    // bytes a cell, 2^30 - 1 cells need 4294967292 bytes, three below that limit.
    const uint64_t size32 = 0xFFFFFFFFu, size64 = ~uint64_t{0};
    struct Case {
        int64_t cells;
        uint64_t sizeMax;
        bool fits;
    } cases[] = {{1, size32, true},
                 {(int64_t{1} << 30) - 1, size32, true},
                 {int64_t{1} << 30, size32, false},
                 {46341LL * 46341LL, size32, false},
                 {INT32_MAX, size64, true},
                 {int64_t{INT32_MAX} + 1, size64, false},
                 {100000LL * 100000LL, size64, false}};
    for (const Case &c : cases)
        EXPECT_EQ(vedrano::tableFits(c.cells, c.sizeMax), c.fits) << c.cells << " " << c.sizeMax;
}

// ---- Evaluation -------------------------------------------------------------

// A grabber on a 320 x 240 reference whose difference image the test writes.
class Evaluation : public Scripted {
  protected:
    void SetUp() override {
        Scripted::SetUp();
        open({solid(kWidth, kHeight)});
        diff = getResult();
        // A new record has 255 in its first channel, which would count as a difference everywhere.
        clear();
    }
    void clear() { std::fill_n(diff->buffer, diff->bufWidth * 3 * diff->bufHeight, 0); }
    // Rows are bufWidth pixels apart, not the visible width, with three bytes to a pixel.
    uint8_t *px(int x, int y) { return diff->buffer + (y * diff->bufWidth + x) * 3; }
    // Sets the first byte of `n` pixels of the rectangle, row by row.
    void mark(int x0, int y0, int w, int h, long n, uint8_t value) {
        // Stops in mid-row once n runs out: 1599 pixels in a rectangle 80 wide are 19 full rows
        // and 79 pixels of the next.
        for (int y = y0; y < y0 + h && n > 0; ++y)
            for (int x = x0; x < x0 + w && n > 0; ++x, --n)
                px(x, y)[0] = value;
    }
    std::vector<int32_t> evaluate(int cols, int rows, int delta, float threshold) {
        setGrid(cols, rows, delta, threshold);
        // Null images will do, because the evaluation reads the grabber's own difference record.
        calculateGrid(nullptr, nullptr);
        return table();
    }
    static constexpr int kWidth = 320, kHeight = 240;
    ImageRecord *diff = nullptr;
};

TEST_F(Evaluation, TheCountMustReachNeeded) {
    // 4 x 3 cells of 80 x 80; 0.25 of 6400 is 1600.
    mark(0, 0, 80, 80, 1600, 10);
    // One pixel short of needed. The marks equal delta 10, so the first cell also shows that a
    // byte equal to delta counts.
    mark(80, 0, 80, 80, 1599, 10);
    std::vector<int32_t> cells = evaluate(4, 3, 10, 0.25f);
    EXPECT_EQ(cells[0], 1);
    EXPECT_EQ(cells[1], -1);
    EXPECT_EQ(std::count(cells.begin(), cells.end(), 1), 1);
}

TEST_F(Evaluation, NeededComesFromTheStoredFloatInDoublePrecision) {
    // 0.7f is a little below 0.7: 4479 of 6400, and 69 of a 10 x 10 cell.
    mark(0, 0, 80, 80, 4479, 1);
    mark(80, 0, 80, 80, 4478, 1);
    // In double, 0.7f times 6400 is about 4479.9999 and is cut to 4479. A float product would
    // round to 4480 and turn the first cell to -1.
    std::vector<int32_t> big = evaluate(4, 3, 1, 0.7f);
    EXPECT_EQ(big[0], 1);
    EXPECT_EQ(big[1], -1);
    // The old marks would fill many of the smaller cells that follow.
    clear();
    mark(0, 0, 10, 10, 69, 1);
    mark(10, 0, 10, 10, 68, 1);
    std::vector<int32_t> small = evaluate(32, 24, 1, 0.7f);
    EXPECT_EQ(small[0], 1);
    EXPECT_EQ(small[1], -1);
}

TEST_F(Evaluation, PixelsOutsideEveryCellNeverCount) {
    // 7 x 7 cells of 45 x 34 leave columns 315-319 and rows 238-239 out.
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            if (x >= 315 || y >= 238)
                px(x, y)[0] = 255;
    // And the padding of the buffer beyond the visible picture.
    for (int y = 0; y < diff->bufHeight; ++y)
        for (int x = 0; x < diff->bufWidth; ++x)
            if (x >= kWidth || y >= kHeight)
                std::fill_n(px(x, y), 3, 255);
    // 1e-3 of the 1530 pixels in a cell is 1.53, cut to 1, so a single stray pixel would show.
    EXPECT_EQ(evaluate(7, 7, 1, 1e-3f), std::vector<int32_t>(49, -1));
    EXPECT_EQ(evaluate(1, 1, 1, 1e-3f), std::vector<int32_t>(1, 1)); // they do count in 320 x 240
}

TEST_F(Evaluation, OnlyTheFirstChannelCounts) {
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            px(x, y)[1] = px(x, y)[2] = 255;
    EXPECT_EQ(evaluate(4, 3, 1, 0.01f), std::vector<int32_t>(12, -1));
}

struct ByteCase {
    uint8_t value;
    int32_t delta;
    int32_t expected;
};

TEST_F(Evaluation, BytesCompareUnsigned) {
    // Read as signed, 200 would be -56 and fall below 150. Delta 256 is beyond every byte;
    // narrowed to a byte it would become 0 and let 255 pass.
    const ByteCase cases[] = {{200, 150, 1}, {128, 128, 1}, {127, 128, -1}, {255, 255, 1},
                              {255, 1, 1},   {0, 1, -1},    {255, 256, -1}, {0, 0, 1}};
    for (const ByteCase &c : cases) {
        fillImmagine(diff, c.value, 0, 0);
        EXPECT_EQ(evaluate(2, 2, c.delta, 1.0f), std::vector<int32_t>(4, c.expected))
            << int(c.value) << " against delta " << c.delta;
    }
}

struct WholeGridCase {
    const char *name;
    int cols, rows, delta;
    float threshold;
    bool untouched; // keep the fill of a new record instead of zeros
    int32_t expected;
};

TEST_F(Evaluation, SettingsThatDecideEveryCell) {
    // Several rows give 1 because needed is 0, which a count of 0 already reaches: 1e-5 of 6400 is
    // 0.064, cut to 0, and 320 / 400 or 240 / 241 gives a cell without area.
    const WholeGridCase cases[] = {
        {"delta 0", 4, 3, 0, 1.0f, false, 1},
        {"delta 256", 4, 3, 256, 0.01f, true, -1},
        {"threshold 0", 4, 3, 200, 0.0f, false, 1},
        {"needed below 1", 4, 3, 200, 1e-5f, false, 1},
        {"cellWidth 0", 400, 3, 1, 1.0f, false, 1},
        {"cellHeight 0", 3, 241, 1, 1.0f, false, 1},
        {"NaN", 4, 3, 1, kNaN, false, 1},
        {"all-zero difference", 4, 3, 1, 0.01f, false, -1},
        {"untouched record", 4, 3, 255, 1.0f, true, 1},
    };
    for (const WholeGridCase &c : cases) {
        clear();
        if (c.untouched)
            fillImmagine(diff, 255, 0, 0);
        std::vector<int32_t> cells = evaluate(c.cols, c.rows, c.delta, c.threshold);
        EXPECT_EQ(std::count(cells.begin(), cells.end(), c.expected),
                  static_cast<long>(cells.size()))
            << c.name;
    }
}

TEST_F(Evaluation, IsRepeatableAndIgnoresItsArguments) {
    cv::Mat n = noise(kWidth, kHeight, 7);
    // The Mat wraps the record's buffer with the same size and type, so copyTo writes in place
    // instead of allocating.
    n.copyTo(cv::Mat(kHeight, kWidth, CV_8UC3, diff->buffer, diff->bufWidth * 3));
    std::vector<int32_t> first = evaluate(9, 5, 128, 0.5f);
    // Runs on a table that is already filled and with real images as arguments; neither may change
    // the answer.
    calculateGrid(getBaseFrame()->image, diff->image);
    EXPECT_EQ(table(), first);
}

// The oracle comparison, once per kernel set; a set this build or processor
// lacks is skipped.
class EveryKernelSet : public Evaluation, public ::testing::WithParamInterface<KernelLevel> {
  protected:
    void TearDown() override {
        // The selection outlives a test, so without this later tests would run on the last forced
        // set.
        vedrano::selectKernels(KernelLevel::Best);
        Evaluation::TearDown();
    }
};

TEST_P(EveryKernelSet, AgreesWithTheDocumentedWalkOnRandomImages) {
    if (!vedrano::selectKernels(GetParam()))
        GTEST_SKIP() << "this build or processor lacks the kernel set";
    // The fixed seed gives each kernel set the same images.
    std::mt19937 rng(2024);
    // Cell widths run from 320 pixels down to 1, and to 0 for 400 columns; 45 and 24 are among
    // them, so rows do not all end on a whole vector.
    const std::pair<int, int> grids[] = {{1, 1},   {4, 3},   {7, 7},   {16, 12}, {13, 29},
                                         {64, 48}, {320, 1}, {1, 240}, {400, 7}, {100, 2}};
    const int deltas[] = {0, 1, 128, 255, 256};
    const float thresholds[] = {0.0f, 1e-4f, 0.25f, 0.7f, 1.0f, kNaN};
    long compared = 0;
    for (int image = 0; image < 6; ++image) {
        // Densities from sparse to full, so cells fall on both sides.
        const double density = std::array{0.01, 0.2, 0.5, 0.7, 0.95, 1.0}[image];
        randomiseDifference(*diff, rng, density);
        for (auto [cols, rows] : grids)
            for (int delta : deltas)
                for (float threshold : thresholds) {
                    std::vector<int32_t> cells = evaluate(cols, rows, delta, threshold);
                    // The oracle works from the grabber, so it must run after evaluate has stored
                    // the settings.
                    ASSERT_EQ(cells, oracleCells(*myGrabber))
                        << vedrano::kernels().name << " " << cols << "x" << rows << " delta "
                        << delta << " threshold " << threshold << " density " << density;
                    ++compared;
                }
    }
    // 1800 comparisons, so a loop that ran short cannot pass unnoticed.
    EXPECT_EQ(compared, 6 * 10 * 5 * 6);
}

std::string kernelSetName(const ::testing::TestParamInfo<KernelLevel> &info) {
    // Indexed by the enum's numeric value, so the order must follow KernelLevel. GoogleTest needs
    // these names to be unique and made of letters, digits or underscores.
    const char *names[] = {"best", "plain", "sse2", "avx2", "avx512bw", "neon"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Kernels, EveryKernelSet, ::testing::ValuesIn(kAllKernelLevels),
                         kernelSetName);

} // namespace
