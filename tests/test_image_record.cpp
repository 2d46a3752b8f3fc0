/*
 * Checks the power-of-two rounding, then the life of an image record from creation through filling
 * to deletion, and last the two records that belong to an open grabber. A record holds a visible
 * picture in the top left of a larger buffer whose sides are powers of two, and the image header
 * points into that same buffer. The tests therefore look at visible pixels and padding separately.
 * Records made here are released with deleteImmagine, and the allocation probe confirms that
 * nothing stays behind, even when creation fails halfway.
 */
#include "alloc_probe.hpp"
#include "scripted.hpp"

#include <opencv2/core/types_c.h>

#include <climits>
#include <cstring>

using namespace vt;

namespace {

struct FoldCase {
    int32_t n, expected;
};

// Zero and negative input give the minimum of 2. The largest power of two an int32_t holds is 1 <<
// 30, so anything above it gives 0: 257 becomes 512, but (1 << 30) + 1 has no answer.
TEST(Get2Fold, SmallestPowerOfTwoAtLeastNAndTwo) {
    const FoldCase cases[] = {{-5, 2},
                              {0, 2},
                              {1, 2},
                              {2, 2},
                              {3, 4},
                              {4, 4},
                              {5, 8},
                              {240, 256},
                              {256, 256},
                              {257, 512},
                              {320, 512},
                              {480, 512},
                              {640, 1024},
                              {1 << 30, 1 << 30},
                              {(1 << 29) + 1, 1 << 30},
                              {INT_MIN, 2},
                              {(1 << 30) + 1, 0},
                              {INT_MAX, 0}};
    for (const FoldCase &c : cases)
        EXPECT_EQ(get2Fold(c.n), c.expected) << "n = " << c.n;
}

// Checks the layout of a new record: visible pixels (255, 0, 0), all else 0.
void expectFreshLayout(const ImageRecord &r, int w, int h, int bw, int bh) {
    EXPECT_EQ(r.width, w);
    EXPECT_EQ(r.height, h);
    EXPECT_EQ(r.bufWidth, bw);
    EXPECT_EQ(r.bufHeight, bh);
    // Stops before the header is dereferenced; a fatal assertion leaves only this helper, and the
    // calling test goes on.
    ASSERT_NE(r.image, nullptr);
    EXPECT_EQ(r.image->width, w);
    EXPECT_EQ(r.image->height, h);
    EXPECT_EQ(r.image->depth, IPL_DEPTH_8U);
    EXPECT_EQ(r.image->nChannels, 3);
    // Rows are spaced by the buffer's width, not the picture's: a 320 pixel wide picture in a 512
    // wide buffer has a step of 1536 bytes, not 960.
    EXPECT_EQ(r.image->widthStep, bw * 3);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(r.image->imageData), r.buffer);
    // Mismatches are summed so that a wrong layout reports one failure instead of one per byte.
    long wrong = 0;
    for (int y = 0; y < bh; ++y)
        for (int x = 0; x < bw; ++x)
            for (int k = 0; k < 3; ++k) {
                const uint8_t want = (x < w && y < h && k == 0) ? 255 : 0;
                wrong += r.buffer[(y * bw + x) * 3 + k] != want;
            }
    EXPECT_EQ(wrong, 0);
}

TEST(ImageRecords, NewRecordLayouts) {
    // Each side is rounded on its own, so 3x600 needs a 4x1024 buffer.
    struct Case {
        int w, h, bw, bh;
    } cases[] = {{320, 240, 512, 256}, {256, 128, 256, 128}, {1, 1, 2, 2}, {3, 600, 4, 1024}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        ImageRecord *r = creaImmagine(c.w, c.h);
        ASSERT_NE(r, nullptr);
        expectFreshLayout(*r, c.w, c.h, c.bw, c.bh);
        EXPECT_EQ(stdoutOf([&] { EXPECT_EQ(deleteImmagine(r), 0); }), "");
    }
}

TEST(ImageRecords, FillSaturatesAndLeavesThePaddingAlone) {
    struct Case {
        int c0, c1, c2;
        uint8_t e0, e1, e2;
    } cases[] = {
        {10, 20, 30, 10, 20, 30}, {300, -5, 128, 255, 0, 128}, {INT_MAX, INT_MIN, 0, 255, 0, 0}};
    for (const Case &c : cases) {
        // A 5x3 picture sits in an 8x4 buffer, which leaves padding both to the right and below
        // for the loop to check.
        ImageRecord *r = creaImmagine(5, 3);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(fillImmagine(r, c.c0, c.c1, c.c2), 0);
        for (int y = 0; y < r->bufHeight; ++y)
            for (int x = 0; x < r->bufWidth; ++x) {
                const uint8_t *px = r->buffer + (y * r->bufWidth + x) * 3;
                const bool visible = x < 5 && y < 3;
                EXPECT_EQ(px[0], visible ? c.e0 : 0);
                EXPECT_EQ(px[1], visible ? c.e1 : 0);
                EXPECT_EQ(px[2], visible ? c.e2 : 0);
            }
        deleteImmagine(r);
    }
}

TEST(ImageRecords, NullRecords) {
    EXPECT_EQ(stdoutOf([] { EXPECT_EQ(deleteImmagine(nullptr), -1); }),
              "deleteImmagine: immagine non valida!\n");
    EXPECT_EQ(stdoutOf([] { EXPECT_EQ(fillImmagine(nullptr, 1, 2, 3), -1); }), "");
}

// For 32768x32768 the sides are already powers of two, yet three bytes a pixel make 3221225472
// bytes, above INT_MAX.
TEST(ImageRecords, SizesWithoutARecord) {
    // Sides below 1, and buffers whose step or size overflow the header's int32.
    const std::pair<int32_t, int32_t> sizes[] = {{0, 10},
                                                 {10, 0},
                                                 {-1, 5},
                                                 {INT_MIN, 1},
                                                 {INT_MAX, 1},
                                                 {1, INT_MAX},
                                                 {(1 << 29) + 1, 1},
                                                 {32768, 32768},
                                                 {1 << 20, 1 << 10}};
    for (auto [w, h] : sizes)
        EXPECT_EQ(creaImmagine(w, h), nullptr) << w << "x" << h;
}

TEST(ImageRecords, AFailedAllocationGivesNullAndLeaksNothing) {
    // Each round makes a different one of the three allocations fail, so every partly built state
    // has to be undone.
    for (long k = 0; k < 3; ++k) {
        ProbeScope probe(k);
        EXPECT_EQ(creaImmagine(64, 64), nullptr) << "allocation " << k;
        EXPECT_EQ(AllocProbe::live, 0);
    }
    ProbeScope probe;
    ImageRecord *r = creaImmagine(64, 64);
    ASSERT_NE(r, nullptr);
    // Ties the loop above to the real number of allocations: if creation ever makes more or fewer,
    // the loop's bound must change too.
    EXPECT_EQ(AllocProbe::calls, 3);
    deleteImmagine(r);
    EXPECT_EQ(AllocProbe::live, 0);
}

using GrabberRecords = Scripted;

TEST_F(GrabberRecords, OnlyWhileAGrabberIsOpen) {
    // These null checks hold only before open() is called, so they have to come first.
    EXPECT_EQ(getBaseFrame(), nullptr);
    EXPECT_EQ(getResult(), nullptr);
    open({solid(320, 240)});
    EXPECT_NE(getBaseFrame(), nullptr);
    EXPECT_NE(getResult(), nullptr);
    EXPECT_NE(getBaseFrame(), getResult());
}

} // namespace
