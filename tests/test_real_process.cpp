// The processing step over a real clip, checked against the test's own
// decoding, difference and evaluation.
#include "grid_oracle.hpp"
#include "scripted.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <filesystem>
#include <set>

using vt::visible;

namespace {

const char *const kClip = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

// The documented evaluation over a plain difference image.
std::vector<int32_t> plainCells(const cv::Mat &diff, int cols, int rows, int delta, float t) {
    // Cells are cut with whole-number division, so pixels left over at the right and bottom are
    // not counted.
    const int cw = diff.cols / cols, ch = diff.rows / rows;
    // The number of pixels needed is cut to a whole number. A cell of 96 x 96 has 9216 pixels, and
    // a share of 0.05 gives 460.8, so 460 are enough.
    const long needed = static_cast<long>(double(cw * ch) * double(t));
    std::vector<int32_t> cells(size_t(cols) * rows);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            long count = 0;
            // Only the first channel of the difference is looked at; changes in the other two do
            // not make a pixel count.
            for (int y = i * ch; y < i * ch + ch; ++y)
                for (int x = j * cw; x < j * cw + cw; ++x)
                    count += diff.at<cv::Vec3b>(y, x)[0] >= delta;
            cells[size_t(i) * cols + j] = count >= needed ? 1 : -1;
        }
    return cells;
}

// The library and a second decoder go through the clip in step, one frame each per turn. Skipping
// a read on either side would shift the comparisons that follow.
TEST(RealFootage, EveryTableMatchesAnIndependentEvaluation) {
    if (!std::filesystem::exists(kClip))
        GTEST_SKIP() << kClip << " is missing (Debian package opencv-doc)";
    ASSERT_EQ(startCaptureFrom(kClip), 0);
    const int cols = 8, rows = 6, delta = 25;
    const float threshold = 0.05f;
    setGrid(cols, rows, delta, threshold);
    cv::VideoCapture decoder(kClip);
    cv::Mat frame, reference;
    ASSERT_TRUE(decoder.read(frame)); // the frame startCaptureFrom took
    bool renew = true;                // startCaptureFrom leaves a renewal pending
    const std::set<int> grabs = {20, 45};
    long activeSeen = 0;
    for (int n = 0; n < 70; ++n) {
        // The grab comes before process, so the frame read in this same turn becomes the
        // reference.
        if (grabs.count(n)) {
            grab();
            renew = true;
        }
        ASSERT_TRUE(decoder.read(frame));
        ASSERT_EQ(process(), 0) << "frame " << n;
        // A clone is needed because the decoder may write the next picture into the same buffer,
        // which would change the reference as well.
        if (renew)
            reference = frame.clone();
        renew = false;
        cv::Mat diff;
        // On a renewal both pictures are the same, so the expected difference is zero.
        cv::absdiff(frame, reference, diff);
        // The pictures are compared before the tables, so a decoding mismatch is not mistaken for
        // a wrong evaluation.
        ASSERT_EQ(cv::norm(visible(*getResult()), diff, cv::NORM_INF), 0) << "frame " << n;
        const std::vector<int32_t> expected = plainCells(diff, cols, rows, delta, threshold);
        ASSERT_EQ(std::vector<int32_t>(getGrid(), getGrid() + cols * rows), expected)
            << "frame " << n;
        activeSeen += std::count(expected.begin(), expected.end(), 1);
    }
    EXPECT_GT(activeSeen, 0); // people walk through the clip
    stopCapture();
}

} // namespace
