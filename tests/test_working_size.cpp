// The working picture: its size as chosen per source, and the map from the
// source's pixels onto it, checked against an oracle written from the rule
// itself (a pixel's cell is the one its centre falls in, at either size).
#include "source/ffmpeg_source.hpp"
#include "source/source_thread.hpp"
#include "source/working_size.hpp"

extern "C" {
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <cstring>
#include <string>

namespace {

using tool::chooseWorkingSize;
using tool::DetectSize;

// A cell's label, far enough from its neighbours' to survive rounding.
int label(int32_t c, int32_t r) {
    return 20 + ((c * 7 + r * 3) % 21) * 10;
}

struct FrameDeleter {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};

// A grey frame whose pixels carry the label of their cell at the source's
// size, by the library's geometry (cells of floor(W/cols) x floor(H/rows),
// the margin at the right and bottom 0): 8-bit grey, or full-range YUV 4:2:0
// with neutral chroma (a decoder's frame, whose BGR is its Y).
std::unique_ptr<AVFrame, FrameDeleter> labelled(int32_t w, int32_t h, int32_t cols, int32_t rows,
                                                AVPixelFormat format = AV_PIX_FMT_GRAY8) {
    std::unique_ptr<AVFrame, FrameDeleter> f(av_frame_alloc());
    f->format = format;
    f->width = w;
    f->height = h;
    EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    for (int p = 1; p < 3 && format == AV_PIX_FMT_YUVJ420P; ++p)
        for (int32_t y = 0; y < (h + 1) / 2; ++y)
            std::memset(f->data[p] + static_cast<size_t>(y) * f->linesize[p], 128,
                        static_cast<size_t>((w + 1) / 2));
    const int32_t cw = w / cols, ch = h / rows;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const bool inside = x < cols * cw && y < rows * ch;
            f->data[0][static_cast<size_t>(y) * f->linesize[0] + x] =
                static_cast<uint8_t>(inside ? label(x / cw, y / ch) : 0);
        }
    return f;
}

TEST(WorkingSize, TheDefaultIsSmallKeepsCellsAndAspect) {
    const struct {
        int32_t w, h, cols, rows;
        int32_t expectW, expectH; // 0: native
    } cases[] = {
        {768, 576, 8, 6, 384, 288},   // the sample clip: 640x480 would keep 69 %, so half
        {768, 576, 16, 12, 384, 288}, // 48 x 48 cells: 40 x 40 keeps 69 %, 24 x 24 is enough
        {800, 600, 8, 6, 400, 300},
        {700, 500, 20, 16, 0, 0}, // 35 x 31 cells: 32 x 28 keeps most, and half is below 16
        {1280, 720, 8, 6, 640, 360},
        {1920, 1080, 8, 6, 640, 360}, // 240 x 180 cells become 80 x 60
        {3840, 2160, 8, 6, 640, 360},
        {1920, 1080, 16, 12, 640, 360},
        {1920, 1080, 48, 36, 1008, 576}, // 40 x 30 cells: 13 x 10 grows to 21 x 16
        {1920, 1080, 64, 48, 0, 0},      // 30 x 22 cells: 22 x 16 keeps 52 %, half is below 16
        {1920, 1080, 120, 67, 0, 0},     // 16 x 16 cells: no room to shrink
        {640, 480, 8, 6, 0, 0},          // already that small
        {160, 120, 8, 6, 0, 0},
        {1001, 777, 7, 5, 637, 495}, // odd: 143 x 155 cells become 91 x 99
        {1279, 719, 3, 3, 639, 360}, // 426 x 239 cells become 213 x 120
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(std::to_string(t.w) + "x" + std::to_string(t.h) + " grid " +
                     std::to_string(t.cols) + "x" + std::to_string(t.rows));
        const tool::WorkingSize ws = chooseWorkingSize(t.w, t.h, t.cols, t.rows, {}, 0);
        if (t.expectW == 0) {
            EXPECT_TRUE(ws.native);
            EXPECT_EQ(ws.width, t.w);
            EXPECT_EQ(ws.height, t.h);
            continue;
        }
        EXPECT_FALSE(ws.native);
        EXPECT_EQ(ws.width, t.expectW);
        EXPECT_EQ(ws.height, t.expectH);
        // A whole number of pixels per cell, at least 16 each way.
        EXPECT_EQ(ws.width % t.cols, 0);
        EXPECT_EQ(ws.height % t.rows, 0);
        EXPECT_GE(ws.width / t.cols, 16);
        EXPECT_GE(ws.height / t.rows, 16);
        // The cells' aspect within a pixel.
        const double cellAspect = static_cast<double>(t.w / t.cols) / (t.h / t.rows);
        EXPECT_NEAR(static_cast<double>(ws.width / t.cols) / cellAspect, ws.height / t.rows, 0.5);
        EXPECT_EQ(ws.lowres, 0);
    }
}

TEST(WorkingSize, TheDecoderShrinksOnlyWhereEveryCellBoundaryStaysWhole) {
    const struct {
        int32_t w, h, cols, rows;
        DetectSize asked;
        int32_t maxLowres; // what the decoder can: MJPEG and the MPEG-4 family 3
        int32_t lowres, expectW, expectH;
    } cases[] = {
        // 240 x 180 cells at 1/4: 60 x 45, and 480 x 270 is the working picture.
        {1920, 1080, 8, 6, {}, 3, 2, 480, 270},
        // 3840 x 2160 at 1/8: 480 x 270.
        {3840, 2160, 8, 6, {}, 3, 3, 480, 270},
        // A decoder that halves at most: 960 x 540, scaled to 640 x 360.
        {1920, 1080, 8, 6, {}, 1, 1, 640, 360},
        // No reduction (H.264): scaled from the whole picture.
        {1920, 1080, 8, 6, {}, 0, 0, 640, 360},
        // The sample clip (MPEG-4 part 2): decoded at half, 96 x 96 cells to 48 x 48.
        {768, 576, 8, 6, {}, 3, 1, 384, 288},
        {768, 576, 8, 6, {}, 0, 0, 384, 288},
        // 1920 / 7 = 274, 1080 / 5 = 216: only 1/2 keeps the boundaries.
        {1920, 1080, 7, 5, {}, 3, 1, 637, 360},
        // 16 x 12: 120 x 90 cells; 1/4 would split pixels (90 / 4), so 1/2,
        // then scaled to 640 x 360.
        {1920, 1080, 16, 12, {}, 3, 1, 640, 360},
        // Asked for 960 x 540: 1/2 gives exactly that.
        {1920, 1080, 8, 6, {false, 960, 540}, 3, 1, 960, 540},
        {1920, 1080, 8, 6, {true, 0, 0}, 3, 0, 1920, 1080},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(std::to_string(t.w) + "x" + std::to_string(t.h) + " grid " +
                     std::to_string(t.cols) + "x" + std::to_string(t.rows) + " max lowres " +
                     std::to_string(t.maxLowres));
        const tool::WorkingSize ws =
            chooseWorkingSize(t.w, t.h, t.cols, t.rows, t.asked, t.maxLowres);
        EXPECT_EQ(ws.lowres, t.lowres);
        EXPECT_EQ(ws.width, t.expectW);
        EXPECT_EQ(ws.height, t.expectH);
        const int32_t step = 1 << ws.lowres;
        EXPECT_EQ((t.w / t.cols) % step, 0);
        EXPECT_EQ((t.h / t.rows) % step, 0);
    }
}

TEST(WorkingSize, DetectSizeIsParsedAndRefusedWithTheValueQuoted) {
    DetectSize d;
    EXPECT_FALSE(tool::parseDetectSize("native", d));
    EXPECT_TRUE(d.native);
    EXPECT_FALSE(tool::parseDetectSize("320x240", d));
    EXPECT_FALSE(d.native);
    EXPECT_EQ(d.width, 320);
    EXPECT_EQ(d.height, 240);
    for (const char *bad : {"", "x", "320", "320x", "x240", "8x8", "320x240x1", "-320x240",
                            "320 x 240", "99999x240", "Native"}) {
        const auto message = tool::parseDetectSize(bad, d);
        ASSERT_TRUE(message) << bad;
        EXPECT_NE(message->find(std::string("\"") + bad + "\""), std::string::npos) << *message;
    }
}

// Every working pixel lies in the cell its centre falls in at the source's
// size; a pixel whose whole footprint lies in one source cell carries that
// cell's value, so no cell's pixels reach another cell.
TEST(WorkingSize, EveryWorkingPixelKeepsTheCellOfItsCentre) {
    const struct {
        int32_t w, h, cols, rows;
        DetectSize asked;
    } cases[] = {
        {768, 576, 8, 6, {false, 640, 480}},
        {1920, 1080, 8, 6, {}},
        {1001, 777, 7, 5, {}},
        {1279, 719, 3, 3, {}},
        {1920, 1080, 64, 48, {false, 1408, 768}},
        {1000, 750, 8, 6, {false, 333, 211}},
        {801, 601, 9, 7, {false, 100, 100}},
        {1920, 1080, 13, 11, {false, 641, 359}},
        // Whole factors down (3, 6, 2 and 4 rows to one): a decoder's YUV
        // frame is read a row in each group.
        {3840, 2160, 8, 6, {}},
        {1920, 1080, 16, 12, {false, 960, 540}},
        {1280, 960, 8, 6, {false, 320, 240}},
    };
    for (const auto &t : cases)
        for (const AVPixelFormat format : {AV_PIX_FMT_GRAY8, AV_PIX_FMT_YUVJ420P}) {
            SCOPED_TRACE(std::to_string(t.w) + "x" + std::to_string(t.h) + " grid " +
                         std::to_string(t.cols) + "x" + std::to_string(t.rows) +
                         (format == AV_PIX_FMT_GRAY8 ? " grey" : " yuvj420p"));
            const tool::WorkingSize ws = chooseWorkingSize(t.w, t.h, t.cols, t.rows, t.asked, 0);
            ASSERT_FALSE(ws.native);
            auto frame = labelled(t.w, t.h, t.cols, t.rows, format);
            cv::Mat work = cv::Mat::zeros(ws.height, ws.width, CV_8UC3);
            tool::FrameScaler scaler;
            ASSERT_TRUE(tool::fitWorking(scaler, *frame, work, false, t.cols, t.rows));
            // The oracle: source cells of floor(W/cols), working cells of
            // floor(w/cols); the grid's extent at one size spans it at the other.
            const double cw = t.w / t.cols, ch = t.h / t.rows;
            const int32_t kw = ws.width / t.cols, kh = ws.height / t.rows;
            const double sx = cw / kw, sy = ch / kh; // source pixels per working pixel
            long exact = 0;
            for (int32_t y = 0; y < ws.height; ++y)
                for (int32_t x = 0; x < ws.width; ++x) {
                    const cv::Vec3b px = work.at<cv::Vec3b>(y, x);
                    if (x >= t.cols * kw || y >= t.rows * kh) {
                        ASSERT_EQ(px, cv::Vec3b(0, 0, 0)) << "the margin stays black";
                        continue;
                    }
                    const int32_t c = static_cast<int32_t>(std::floor((x + 0.5) * sx / cw));
                    const int32_t r = static_cast<int32_t>(std::floor((y + 0.5) * sy / ch));
                    ASSERT_EQ(c, x / kw) << x; // the cell of its centre is the cell it is in
                    ASSERT_EQ(r, y / kh) << y;
                    // Its footprint, a pixel of margin either way for the filter.
                    const bool inside = std::floor(x * sx - 1) >= c * cw &&
                                        std::ceil((x + 1) * sx + 1) <= (c + 1) * cw &&
                                        std::floor(y * sy - 1) >= r * ch &&
                                        std::ceil((y + 1) * sy + 1) <= (r + 1) * ch;
                    if (!inside)
                        continue;
                    ++exact;
                    // YUV to BGR rounds a step more than grey does.
                    ASSERT_NEAR(px[1], label(c, r), format == AV_PIX_FMT_GRAY8 ? 1 : 2)
                        << x << "," << y;
                }
            EXPECT_GT(exact, static_cast<long>(ws.width) * ws.height / 4);
        }
}

} // namespace

// The detector maps each decoded frame itself (the source thread only
// decodes): for the grid in force, mapped anew with black margins when the
// grid changed after the read, untouched when the picture was made already.
TEST(WorkingSize, EachFrameIsMappedForTheGridInForce) {
    const int32_t w = 1001, h = 777;
    const tool::WorkingSize ws = chooseWorkingSize(w, h, 8, 6, {}, 0);
    ASSERT_FALSE(ws.native);
    auto frame = labelled(w, h, 8, 6);
    // What a fresh map onto a black picture gives, by its own scaler.
    const auto fresh = [&](bool native, int32_t cols, int32_t rows) {
        cv::Mat out = cv::Mat::zeros(native ? h : ws.height, native ? w : ws.width, CV_8UC3);
        tool::FrameScaler scaler;
        EXPECT_TRUE(tool::fitWorking(scaler, *frame, out, native, cols, rows));
        return out;
    };
    const cv::Mat stale(ws.height, ws.width, CV_8UC3, cv::Scalar(255, 255, 255));
    const struct {
        const char *what;
        bool native, unmapped;
        int32_t readCols, readRows, cols, rows;
        bool expectStale;
    } cases[] = {
        {"still to be made", false, true, 8, 6, 8, 6, false},
        {"the grid changed after the read", false, false, 8, 6, 7, 5, false},
        {"the grid changed, still to be made", false, true, 8, 6, 13, 11, false},
        {"made already", false, false, 8, 6, 8, 6, true},
        {"native, still to be made", true, true, 8, 6, 3, 2, false},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        cv::Mat picture =
            t.native ? cv::Mat(h, w, CV_8UC3, cv::Scalar(255, 255, 255)) : stale.clone();
        tool::SourceItem item;
        item.picture = &picture;
        item.decoded = frame.get();
        item.cols = t.readCols;
        item.rows = t.readRows;
        item.unmapped = t.unmapped;
        tool::FrameScaler scaler;
        ASSERT_TRUE(tool::mapPicture(item, scaler, t.native, t.cols, t.rows));
        const cv::Mat expected = t.expectStale ? stale : fresh(t.native, t.cols, t.rows);
        ASSERT_EQ(picture.size(), expected.size());
        EXPECT_EQ(cv::norm(picture, expected, cv::NORM_INF), 0.0);
    }
}
