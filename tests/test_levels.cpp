// Levels, channel rules, the cell mask, coverage and the settings' answers,
// against plain per-cell counts written out from the definitions.
#include "grid_kernels.hpp"
#include "grid_oracle.hpp"
#include "scripted.hpp"

#include <opencv2/imgproc.hpp>

#include <climits>
#include <cmath>
#include <limits>
#include <random>

using namespace vt;
using vedrano::KernelLevel;

namespace {

// The grid's counts, and the cells, levels and overall change derived from them, are compared with
// plain counts over the same difference image. Levels writes that image itself and then calls
// calculateGrid, while LevelsStep feeds host frames and lets the processing step do both. Levels
// must be switched on before there are counts to read, and a mask needs a grid first. The chosen
// kernel set is shared by the whole process, so both fixtures put it back when a test ends.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
// selectKernels answers false for a set it cannot provide, and the loops below then pass over it.
const KernelLevel kAllKernelLevels[] = {KernelLevel::Plain, KernelLevel::Sse2, KernelLevel::Avx2,
                                        KernelLevel::Avx512, KernelLevel::Neon};

// The length comes from the grid now set, so a grabber must be open. With no counts the result is
// empty, which makes a comparison fail instead of reading through a null pointer.
std::vector<int32_t> countsTable() {
    const size_t n = static_cast<size_t>(myGrabber->gridCols) * myGrabber->gridRows;
    const int32_t *counts = vedranoGetCounts();
    return counts ? std::vector<int32_t>(counts, counts + n) : std::vector<int32_t>();
}

// The cells' values the counts must give: +1 from `needed` up, masked -1.
std::vector<int32_t> decisions(const Grabber &g, const std::vector<int32_t> &counts,
                               const std::vector<uint8_t> &mask = {}) {
    const int W = g.baseFrame->width, H = g.baseFrame->height;
    // Cells have whole-pixel sides, so the divisions round down: 7 x 7 on 320 x 240 gives cells of
    // 45 x 34, or 1530 pixels. More columns than pixels give an area of 0.
    const long area = static_cast<long>(W / g.gridCols) * (H / g.gridRows);
    const double wanted = static_cast<double>(area) * static_cast<double>(g.threshold);
    // The product is cut, not rounded: 1530 pixels at 0.25 make 382.5, so 382 are needed. NaN is
    // caught first because converting it to an integer is undefined; it needs 0 pixels, as does a
    // tiny threshold, and then even a cell with no changed pixel is +1.
    const long needed = std::isnan(wanted) ? 0 : static_cast<long>(wanted);
    std::vector<int32_t> cells(counts.size());
    for (size_t i = 0; i < counts.size(); ++i)
        cells[i] = !mask.empty() && mask[i] ? -1 : counts[i] >= needed ? 1 : -1;
    return cells;
}

// A grabber whose difference image the test writes, as in the grid tests.
class Levels : public Scripted {
  protected:
    // The image is cleared up to bufWidth and bufHeight, padding included, so that only what a
    // test writes can count.
    void SetUp() override {
        Scripted::SetUp();
        open({solid(kWidth, kHeight)});
        diff = getResult();
        std::fill_n(diff->buffer, diff->bufWidth * 3 * diff->bufHeight, 0);
    }
    // Restoring the kernels here also covers a test that an ASSERT ends in the middle of its
    // kernel loop.
    void TearDown() override {
        vedrano::selectKernels(KernelLevel::Best);
        Scripted::TearDown();
    }
    // Rows are bufWidth pixels apart, which may be more than the visible width. The pointer is to
    // the first of the pixel's three channel bytes.
    uint8_t *px(int x, int y) { return diff->buffer + (y * diff->bufWidth + x) * 3; }
    void randomise(std::mt19937 &rng, double density) { randomiseDifference(*diff, rng, density); }
    static constexpr int kWidth = 320, kHeight = 240;
    // This points into the open grabber and is not owned here; after stopCapture and a new open it
    // must be fetched again.
    ImageRecord *diff = nullptr;
};

TEST_F(Levels, AreOffByDefault) {
    setGrid(4, 3, 10, 0.5f);
    calculateGrid(nullptr, nullptr);
    EXPECT_EQ(vedranoGetCounts(), nullptr);
    EXPECT_EQ(vedranoGetLevels(), nullptr);
    // A real change is a share between 0 and 1, so -1 cannot be mistaken for one.
    EXPECT_EQ(vedranoGetChange(), -1.0f);
    EXPECT_STRNE(vedranoLastError(), "");
}

// Every kernel set, every rule, settings on both sides of every decision and
// thresholds at which the ±1 walk stops early: the counts stay exact.
TEST_F(Levels, AreExactCountsForEveryKernelAndRule) {
    ASSERT_EQ(vedranoSetLevels(1), 0);
    std::mt19937 rng(99);
    // The 7 x 7 and 13 x 29 grids do not divide the image evenly: the first leaves 5 columns and 2
    // rows over, the second 8 of each.
    const std::pair<int, int> grids[] = {{1, 1}, {4, 3}, {7, 7}, {13, 29}, {64, 48}, {1, 2}};
    // 100 and 200 lie on either side of 128, where a byte comparison done as signed would go
    // wrong.
    const int deltas[] = {1, 100, 128, 200, 255};
    const float thresholds[] = {1e-4f, 0.25f, 1.0f};
    long compared = 0;
    for (KernelLevel level : kAllKernelLevels) {
        if (!vedrano::selectKernels(level))
            continue;
        for (double density : {0.05, 0.5, 0.97}) {
            randomise(rng, density);
            for (int rule = 0; rule < 3; ++rule) {
                ASSERT_EQ(vedranoSetChannel(rule), 0);
                for (auto [cols, rows] : grids)
                    for (int delta : deltas)
                        for (float threshold : thresholds) {
                            setGrid(cols, rows, delta, threshold);
                            calculateGrid(nullptr, nullptr);
                            const std::vector<int32_t> want = oracleCounts(*myGrabber, rule);
                            ASSERT_EQ(countsTable(), want)
                                << vedrano::kernels().name << " rule " << rule << " " << cols << "x"
                                << rows << " delta " << delta << " t " << threshold;
                            ASSERT_EQ(table(), decisions(*myGrabber, want));
                            // For the first-channel rule there is a second, separate oracle that
                            // gives the cells directly.
                            if (rule == 0) {
                                ASSERT_EQ(table(), oracleCells(*myGrabber));
                            }
                            // The integer divisions inside the brackets must come first, since
                            // they give the cell's real size; only the product becomes a double.
                            const double area = (kWidth / cols) * (kHeight / rows);
                            long total = 0;
                            for (size_t i = 0; i < want.size(); ++i) {
                                // The values are compared exactly: the level must be the double
                                // quotient rounded to float.
                                ASSERT_EQ(vedranoGetLevels()[i],
                                          static_cast<float>(want[i] / area));
                                total += want[i];
                            }
                            // The share is of the pixels the cells cover, not of the image: for 7
                            // x 7 that is 49 * 1530 = 74970 of 76800.
                            ASSERT_EQ(vedranoGetChange(),
                                      static_cast<float>(total / (area * want.size())));
                            ++compared;
                        }
            }
        }
    }
    // The product is 1620: two kernel sets times densities, rules, grids, deltas and thresholds. A
    // run in which only one set could be selected fails here, so skipped sets cannot make the test
    // pass with little compared.
    EXPECT_GE(compared, 2 * 3 * 3 * 6 * 5 * 3);
}

// Levels of cells under 2^24 pixels are divided in float: that must equal
// the double quotient rounded to float for every count a cell can have.
// Every area up to 4096, and random ones up to 2^24 (this would catch a
// build that divides by a reciprocal).
TEST(LevelQuotients, FloatDivisionEqualsTheDoubleOneRounded) {
    volatile float keep = 0; // the divisions are not folded away
    // Integers up to 2^24 convert to float exactly, so the only rounding in f is that of the
    // division.
    auto same = [&](int32_t count, int32_t area) {
        const float f = static_cast<float>(count) / static_cast<float>(area);
        keep = f;
        return keep == static_cast<float>(static_cast<double>(count) / static_cast<double>(area));
    };
    for (int32_t area = 1; area <= 4096; ++area)
        for (int32_t count = 0; count <= area; ++count)
            ASSERT_TRUE(same(count, area)) << count << " / " << area;
    std::mt19937 rng(5);
    for (int i = 0; i < 2000000; ++i) {
        // The remainder is 0 to 2^24 - 2, so the area is 1 to 2^24 - 1: never zero and always
        // below the limit.
        const int32_t area = static_cast<int32_t>(rng() % ((1u << 24) - 1)) + 1;
        // Taking the remainder by area + 1 lets the count be anything from 0 to the full area.
        const int32_t count = static_cast<int32_t>(rng() % (static_cast<uint32_t>(area) + 1));
        ASSERT_TRUE(same(count, area)) << count << " / " << area;
    }
}

// Only the largest channel or the weighted sum sees these; the first byte
// stays below delta everywhere.
TEST_F(Levels, ChannelRulesSeeWhatTheFirstChannelMisses) {
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth / 2; ++x) {
            px(x, y)[0] = 5;
            px(x, y)[1] = 60; // luma (60 * 19235 + 5 * 3735 + 16384) >> 15 is 36
            px(x, y)[2] = 0;
        }
    ASSERT_EQ(vedranoSetLevels(1), 0);
    // Each rule is tried at the last delta that counts and the first that does not: the largest
    // channel is 60, so 30 passes and 61 fails; the luma is 36, so 36 passes and 37 fails.
    struct Case {
        int rule;
        int delta;
        std::vector<int32_t> cells;
    } cases[] = {{VEDRANO_CHANNEL_FIRST, 30, {-1, -1}},
                 {VEDRANO_CHANNEL_ANY, 30, {1, -1}},
                 {VEDRANO_CHANNEL_ANY, 61, {-1, -1}},
                 {VEDRANO_CHANNEL_LUMA, 36, {1, -1}},
                 {VEDRANO_CHANNEL_LUMA, 37, {-1, -1}}};
    for (const Case &c : cases) {
        ASSERT_EQ(vedranoSetChannel(c.rule), 0);
        setGrid(2, 1, c.delta, 0.5f);
        calculateGrid(nullptr, nullptr);
        EXPECT_EQ(table(), c.cells) << "rule " << c.rule << " delta " << c.delta;
        // The left cell is changed throughout or not at all, so its count is 160 * 240 = 38400 or
        // 0.
        EXPECT_EQ(countsTable()[0], c.cells[0] == 1 ? kWidth / 2 * kHeight : 0);
    }
}

// The luma rule against OpenCV's own conversion, one cell per pixel.
TEST_F(Levels, LumaRoundsAsOpenCvConverts) {
    std::mt19937 rng(5);
    randomise(rng, 0.5);
    cv::Mat gray;
    // The conversion sees only the visible part, so its rows and columns match the cells one to
    // one.
    cv::cvtColor(visible(*diff), gray, cv::COLOR_BGR2GRAY);
    ASSERT_EQ(vedranoSetLevels(1), 0);
    ASSERT_EQ(vedranoSetChannel(VEDRANO_CHANNEL_LUMA), 0);
    for (int delta : {1, 64, 100, 101, 127, 128, 200, 255}) {
        // With one pixel per cell and threshold 1 a cell needs one pixel, and its count is the
        // verdict on that pixel, 0 or 1.
        setGrid(kWidth, kHeight, delta, 1.0f);
        calculateGrid(nullptr, nullptr);
        const std::vector<int32_t> counts = countsTable();
        // Mismatches are summed and checked once per delta, so a wrong rounding gives one failure
        // with a number instead of thousands.
        long mismatches = 0;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                mismatches += counts[y * kWidth + x] != (gray.at<uint8_t>(y, x) >= delta ? 1 : 0);
        EXPECT_EQ(mismatches, 0) << "delta " << delta;
    }
}

TEST_F(Levels, SettingsThatDecideWithoutALookStillCount) {
    std::mt19937 rng(3);
    randomise(rng, 0.5);
    ASSERT_EQ(vedranoSetLevels(1), 0);
    // Delta 0 counts all 6400 pixels of a cell and 256 none. Thresholds 0 and NaN settle the cell
    // as +1 but not the count, which is taken from the oracle. With 400 columns or 241 rows the
    // cells have no pixels: 0 counted, 0 needed, so +1.
    struct Case {
        int cols, rows, delta;
        float threshold;
        int32_t cell, count; // count -1: as the plain count says
    } cases[] = {{4, 3, 0, 0.5f, 1, 80 * 80}, {4, 3, 256, 0.5f, -1, 0}, {4, 3, 100, 0.0f, 1, -1},
                 {4, 3, 100, kNaN, 1, -1},    {400, 3, 10, 0.5f, 1, 0}, {3, 241, 10, 0.5f, 1, 0}};
    for (const Case &c : cases) {
        setGrid(c.cols, c.rows, c.delta, c.threshold);
        calculateGrid(nullptr, nullptr);
        EXPECT_EQ(table(), std::vector<int32_t>(c.cols * c.rows, c.cell));
        const std::vector<int32_t> want = c.count >= 0
                                              ? std::vector<int32_t>(c.cols * c.rows, c.count)
                                              : oracleCounts(*myGrabber, 0);
        EXPECT_EQ(countsTable(), want) << c.cols << "x" << c.rows << " delta " << c.delta;
        // For cells without pixels a plain division would be 0 / 0, which is NaN; the level has to
        // be 0.
        if (c.count == 0) {
            EXPECT_EQ(vedranoGetLevels()[0], 0.0f);
        }
    }
}

TEST_F(Levels, MaskedCellsAreQuietAndLeftOut) {
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            px(x, y)[0] = x < 80 ? 255 : 0; // column 0 of a 4 x 3 grid changed wholly
    ASSERT_EQ(vedranoSetLevels(1), 0);
    setGrid(4, 3, 10, 0.5f);
    // Any nonzero byte masks a cell, so 7 works like 1. The order is row by row: entry 0 is the
    // top left cell and entry 11 the bottom right, while cells 4 and 8 are the unmasked rest of
    // the changed column.
    const std::vector<uint8_t> mask = {7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    ASSERT_EQ(vedranoSetMask(mask.data(), 12), 0);
    calculateGrid(nullptr, nullptr);
    EXPECT_EQ(table(), (std::vector<int32_t>{-1, -1, -1, -1, 1, -1, -1, -1, 1, -1, -1, -1}));
    EXPECT_EQ(countsTable()[0], 0);
    EXPECT_EQ(countsTable()[4], 6400);
    EXPECT_EQ(vedranoGetLevels()[0], 0.0f);
    // Masked cells leave both sides of the share: two of the ten remaining cells are wholly
    // changed.
    EXPECT_EQ(vedranoGetChange(), static_cast<float>(2.0 / 10.0));
    // Masked cells stay quiet even where every pixel counts.
    setGrid(4, 3, 0, 0.5f);
    // The dimensions were set again unchanged, which keeps the mask; only the delta differs.
    calculateGrid(nullptr, nullptr);
    EXPECT_EQ(table()[0], -1);
    EXPECT_EQ(table()[11], -1);
    EXPECT_EQ(table()[1], 1);
    // Other dimensions clear the mask.
    setGrid(2, 6, 10, 0.5f);
    // Going back to 4 x 3 does not bring the old mask back, so cell 0 counts again.
    setGrid(4, 3, 10, 0.5f);
    calculateGrid(nullptr, nullptr);
    EXPECT_EQ(table()[0], 1);
    // And a mask is gone with NULL.
    ASSERT_EQ(vedranoSetMask(mask.data(), 12), 0);
    ASSERT_EQ(vedranoSetMask(nullptr, 0), 0);
    calculateGrid(nullptr, nullptr);
    EXPECT_EQ(table()[0], 1);
}

TEST_F(Levels, CoverageIsWhatTheCellsLeaveOut) {
    // The remainder is the image side less the number of cells times their rounded-down side: 320
    // - 7 * 45 = 5 and 240 - 7 * 34 = 2. With 400 columns the cells are 0 wide and the whole 320
    // is left over.
    struct Case {
        int cols, rows, right, bottom;
    } cases[] = {{7, 7, 5, 2}, {4, 3, 0, 0}, {400, 1, 320, 0}, {1, 241, 0, 240}, {3, 7, 2, 2}};
    for (const Case &c : cases) {
        setGrid(c.cols, c.rows, 10, 0.5f);
        int32_t right = -1, bottom = -1;
        ASSERT_EQ(vedranoGetCoverage(&right, &bottom), 0);
        EXPECT_EQ(right, c.right) << c.cols << "x" << c.rows;
        EXPECT_EQ(bottom, c.bottom) << c.cols << "x" << c.rows;
    }
    // Either pointer may be null if the other is given. The grid is still the last case's 3 x 7,
    // hence 2.
    int32_t bottom = -1;
    EXPECT_EQ(vedranoGetCoverage(nullptr, &bottom), 0);
    EXPECT_EQ(bottom, 2);
}

// The answers of every setting, in and out of range, with and without a
// grabber; each failure says why.
TEST_F(Levels, BadArgumentsAndWrongStatesAreRefused) {
    const uint8_t mask[12] = {};
    int32_t a = 0, b = 0;
    struct Case {
        const char *name;
        int32_t (*call)();
    };
    // A lambda converts to a plain function pointer only if it captures nothing, so the locals are
    // reached through statics. They point at this test's own variables and hold only while it
    // runs.
    static const uint8_t *maskPtr;
    maskPtr = mask;
    static int32_t *pa, *pb;
    pa = &a;
    pb = &b;
    // This list has to run before the first setGrid: the mask, coverage and renew entries have
    // good arguments and fail only because there is no grid yet.
    const Case bad[] = {
        {"levels 2", [] { return vedranoSetLevels(2); }},
        {"channel 3", [] { return vedranoSetChannel(3); }},
        {"channel -1", [] { return vedranoSetChannel(-1); }},
        {"rate -0.1", [] { return vedranoSetLearning(-0.1f, 10); }},
        {"rate 1.5", [] { return vedranoSetLearning(1.5f, 10); }},
        {"rate NaN", [] { return vedranoSetLearning(std::nanf(""), 10); }},
        {"accept -1", [] { return vedranoSetLearning(0.1f, -1); }},
        {"shake 3", [] { return vedranoSetShake(3); }},
        {"shake -1", [] { return vedranoSetShake(-1); }},
        {"mask before setGrid", [] { return vedranoSetMask(maskPtr, 12); }},
        {"coverage before setGrid", [] { return vedranoGetCoverage(pa, pb); }},
        {"difference image 2", [] { return vedranoSetDifferenceImage(2); }},
        {"gain compensation 2", [] { return vedranoSetGainCompensation(2); }},
        {"renew before setGrid", [] { return vedranoRenewCells(maskPtr, 12); }},
        {"gain nowhere", [] { return vedranoGetGain(nullptr); }},
    };
    for (const Case &c : bad) {
        EXPECT_EQ(c.call(), -1) << c.name;
        EXPECT_STRNE(vedranoLastError(), "") << c.name;
    }
    setGrid(4, 3, 10, 0.5f);
    // A mask must have exactly one byte per cell, 12 here; one too few and one too many are both
    // refused.
    EXPECT_EQ(vedranoSetMask(mask, 11), -1);
    EXPECT_EQ(vedranoSetMask(mask, 13), -1);
    EXPECT_EQ(vedranoGetCoverage(nullptr, nullptr), -1);
    EXPECT_EQ(vedranoRenewCells(mask, 11), -1);
    EXPECT_EQ(vedranoRenewCells(nullptr, 12), -1);
    EXPECT_EQ(vedranoSetMask(mask, 12), 0);
    // A call that succeeds clears the message left by the refusals before it.
    EXPECT_STREQ(vedranoLastError(), "");

    stopCapture();
    // The arguments here are in range, so the closed grabber is the only reason to refuse, and the
    // message must say so.
    const Case closed[] = {
        {"levels", [] { return vedranoSetLevels(1); }},
        {"channel", [] { return vedranoSetChannel(1); }},
        {"learning", [] { return vedranoSetLearning(0.1f, 10); }},
        {"shake", [] { return vedranoSetShake(1); }},
        {"mask", [] { return vedranoSetMask(maskPtr, 12); }},
        {"coverage", [] { return vedranoGetCoverage(pa, pb); }},
        {"difference image", [] { return vedranoSetDifferenceImage(0); }},
        {"gain compensation", [] { return vedranoSetGainCompensation(1); }},
        {"renew", [] { return vedranoRenewCells(maskPtr, 12); }},
        {"gain",
         [] {
             float g[3];
             return vedranoGetGain(g);
         }},
    };
    for (const Case &c : closed) {
        EXPECT_EQ(c.call(), -1) << c.name;
        EXPECT_STREQ(vedranoLastError(), "no grabber is open") << c.name;
    }
    EXPECT_EQ(vedranoGetCounts(), nullptr);
    EXPECT_EQ(vedranoGetChange(), -1.0f);
}

// A new grabber starts from the defaults again.
TEST_F(Levels, SettingsEndWithTheGrabber) {
    ASSERT_EQ(vedranoSetLevels(1), 0);
    ASSERT_EQ(vedranoSetChannel(VEDRANO_CHANNEL_ANY), 0);
    setGrid(4, 3, 10, 0.5f);
    const uint8_t mask[12] = {1};
    ASSERT_EQ(vedranoSetMask(mask, 12), 0);
    stopCapture();
    open({solid(kWidth, kHeight)});
    // The old pointer belonged to the grabber just closed, so the image is fetched and cleared
    // anew.
    diff = getResult();
    std::fill_n(diff->buffer, diff->bufWidth * 3 * diff->bufHeight, 0);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            px(x, y)[1] = 255; // seen by the any rule only
    setGrid(4, 3, 10, 0.5f);
    calculateGrid(nullptr, nullptr);
    // Had the any rule survived, the second channel's 255 would turn cells to +1; the default rule
    // looks at the first channel, which is 0.
    EXPECT_EQ(table(), std::vector<int32_t>(12, -1));
    EXPECT_EQ(vedranoGetCounts(), nullptr);
}

// ---- Through the processing step, with host frames ------------------------

class LevelsStep : public Scripted {
  protected:
    // A failing ASSERT leaves only this helper, not the test that called it; the feeds that follow
    // would then report the trouble.
    void start(int w, int h) {
        ASSERT_EQ(vedranoStartHost(w, h), 0);
        width = w;
        height = h;
    }
    // The row step is passed in bytes, so a frame whose rows are padded can be fed as well.
    int32_t feed(const cv::Mat &frame) {
        return vedranoProcessFrame(frame.data, frame.cols, frame.rows,
                                   static_cast<int32_t>(frame.step[0]));
    }
    void TearDown() override {
        vedrano::selectKernels(KernelLevel::Best);
        Scripted::TearDown();
    }
    int width = 0, height = 0;
};

// Every rule, with the difference image written and skipped, on every
// kernel set: the counts are the plain counts of |frame - reference|.
TEST_F(LevelsStep, CountsFollowTheDifferenceWithOrWithoutWritingIt) {
    start(333, 199); // odd sizes leave margins and a tail in every row
    const cv::Mat reference = noise(333, 199, 1);
    for (KernelLevel level : kAllKernelLevels) {
        if (!vedrano::selectKernels(level))
            continue;
        for (int rule = 0; rule < 3; ++rule) {
            ASSERT_EQ(vedranoSetLevels(1), 0);
            ASSERT_EQ(vedranoSetChannel(rule), 0);
            setGrid(9, 5, 90, 0.3f);
            // The reference is fed again right after grab(), ahead of the frame that is measured
            // against it.
            grab();
            ASSERT_EQ(feed(reference), 0);
            const cv::Mat frame = noise(333, 199, 2 + rule);
            // The image must be switched on again here, because the previous round of the loop
            // ended with it off.
            ASSERT_EQ(vedranoSetDifferenceImage(1), 0);
            ASSERT_EQ(feed(frame), 0);
            cv::Mat expected;
            cv::absdiff(frame, reference, expected);
            ASSERT_EQ(cv::norm(visible(*getResult()), expected, cv::NORM_INF), 0);
            // The oracle counts from the difference image, so it has to run before the marker
            // colour below overwrites it.
            const std::vector<int32_t> want = oracleCounts(*myGrabber, rule);
            ASSERT_EQ(countsTable(), want) << vedrano::kernels().name << " rule " << rule;
            ASSERT_EQ(table(), decisions(*myGrabber, want));

            // Skipped: the counts do not change, the old image stays.
            ASSERT_EQ(vedranoSetDifferenceImage(0), 0);
            // The marker does two jobs: its values are far below delta 90, so counts taken from
            // the old image would be 0, and if it is still there afterwards, nothing was written.
            visible(*getResult()).setTo(cv::Scalar(1, 2, 3));
            ASSERT_EQ(feed(frame), 0);
            EXPECT_EQ(countsTable(), want) << vedrano::kernels().name << " rule " << rule;
            EXPECT_EQ(table(), decisions(*myGrabber, want));
            EXPECT_EQ(cv::norm(visible(*getResult()), solid(333, 199, {1, 2, 3}), cv::NORM_INF), 0);
        }
    }
}

// Levels stay off and the channel rule is the default, so this covers the cells on their own,
// without counts.
TEST_F(LevelsStep, SkippingTheDifferenceImageKeepsTheDefaultCells) {
    start(320, 240);
    setGrid(8, 6, 40, 0.2f);
    const cv::Mat a = noise(320, 240, 11), b = noise(320, 240, 12);
    ASSERT_EQ(feed(a), 0);
    ASSERT_EQ(feed(b), 0);
    // The second feed of b has the same reference and settings, so only the switch could make the
    // cells differ from this table.
    const std::vector<int32_t> written = table();
    ASSERT_EQ(vedranoSetDifferenceImage(0), 0);
    ASSERT_EQ(feed(b), 0);
    EXPECT_EQ(table(), written);
}

} // namespace
