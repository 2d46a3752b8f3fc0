// The library on real decoded footage, through the default OpenCV backends.
#include "scripted.hpp"

#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>

#include <filesystem>

using vt::visible;

namespace {

const char *const kClip = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

class RealClip : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp leaves out the test body, but TearDown still runs, so stopCapture is
        // also called when no capture was started.
        if (!std::filesystem::exists(kClip))
            GTEST_SKIP() << kClip << " is missing (Debian package opencv-doc)";
    }
    void TearDown() override { stopCapture(); }
};

TEST_F(RealClip, TheReferenceIsTheClipsFirstFrame) {
    ASSERT_EQ(startCaptureFrom(kClip), 0);
    // A second decoder on the same file supplies the expected picture independently of the
    // library.
    cv::VideoCapture decoder(kClip);
    cv::Mat first;
    ASSERT_TRUE(decoder.read(first));
    const ImageRecord *ref = getBaseFrame();
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->width, first.cols);
    EXPECT_EQ(ref->height, first.rows);
    EXPECT_EQ(ref->bufWidth, get2Fold(first.cols));
    EXPECT_EQ(cv::norm(visible(*ref), first, cv::NORM_INF), 0);
}

// A failed start leaves no half-made grabber behind, so the pointer stays null.
TEST_F(RealClip, AMissingFileFailsCleanly) {
    EXPECT_EQ(startCaptureFrom("/nonexistent/clip.avi"), -1);
    EXPECT_EQ(myGrabber, nullptr);
}

} // namespace
