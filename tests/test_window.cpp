// The preview loops in a real OpenCV window on an X server, driven by real
// key presses from xdotool.  Skipped when no display answers.
#include "backends.hpp"
#include "vedrano.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace {

const char *const kClip = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

class RealWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!vedrano::displayAnswers())
            GTEST_SKIP() << "no X display answers";
        if (!std::filesystem::exists(kClip))
            GTEST_SKIP() << kClip << " is missing";
        ASSERT_EQ(startCaptureFrom(kClip), 0);
    }
    void TearDown() override { stopCapture(); }

    // In the background: wait for the window, optionally take a screenshot
    // of it after a while, then press Escape in it.
    std::thread pressEscape(const std::string &screenshot = "") {
        std::string script =
            "id=$(timeout 20 xdotool search --sync --name '^Prova$' | head -n1) && "
            "sleep 1.5 && ";
        if (!screenshot.empty())
            script += "import -window \"$id\" '" + screenshot + "' && ";
        script += "xdotool windowfocus --sync \"$id\" key Escape";
        return std::thread([script] { status_ = std::system(script.c_str()); });
    }
    static inline int status_ = -1;
};

TEST_F(RealWindow, GrabAndShowEndsOnARealEscape) {
    std::thread keys = pressEscape();
    ::testing::internal::CaptureStdout();
    const int32_t frames = grabAndShow();
    const std::string out = ::testing::internal::GetCapturedStdout();
    keys.join();
    EXPECT_EQ(status_, 0);
    EXPECT_GE(frames, 1);
    EXPECT_LT(frames, 795); // the clip did not run out
    EXPECT_EQ(out.find("Errore nella cvQueryFrame"), std::string::npos);
}

TEST_F(RealWindow, ThePaintedCellsShowInRed) {
    const int cols = 8, rows = 6;
    setGrid(cols, rows, 25, 0.05f);
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(process(), 0);
    const int32_t *cells = getGrid();
    const int active = static_cast<int>(std::count(cells, cells + cols * rows, 1));
    ASSERT_GT(active, 0);
    ASSERT_LT(active, cols * rows);

    const std::string shot = (std::filesystem::temp_directory_path() /
                              ("vedrano-shot-" + std::to_string(getpid()) + ".png"))
                                 .string();
    std::thread keys = pressEscape(shot);
    EXPECT_EQ(grabAndProcess(), 0);
    keys.join();
    ASSERT_EQ(status_, 0);
    cv::Mat screen = cv::imread(shot);
    std::filesystem::remove(shot);
    ASSERT_FALSE(screen.empty());

    // Where the painting must be: each active cell to the next cell's corner.
    const ImageRecord *ref = getBaseFrame();
    const int cw = ref->width / cols, ch = ref->height / rows;
    cv::Mat expected(ref->height, ref->width, CV_8U, cv::Scalar(0));
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            if (cells[i * cols + j] == 1)
                cv::rectangle(expected, {j * cw, i * ch}, {j * cw + cw, i * ch + ch}, 255,
                              cv::FILLED);
    cv::Mat red;
    cv::inRange(screen, cv::Scalar(0, 0, 245), cv::Scalar(10, 10, 255), red);
    ASSERT_GE(screen.cols, expected.cols);
    ASSERT_GE(screen.rows, expected.rows);
    // The picture sits somewhere in the window, below any toolbar: find it.
    cv::Mat score;
    cv::Mat redF, expectedF;
    red.convertTo(redF, CV_32F, 1.0 / 255);
    expected.convertTo(expectedF, CV_32F, 1.0 / 255);
    cv::matchTemplate(redF, expectedF, score, cv::TM_CCORR);
    cv::Point at;
    cv::minMaxLoc(score, nullptr, nullptr, nullptr, &at);
    cv::Mat seen = red(cv::Rect(at, expected.size()));
    const int mismatched = cv::countNonZero(seen != expected);
    EXPECT_LT(mismatched, cv::countNonZero(expected) / 50)
        << "red in the window differs from the active cells at " << mismatched << " pixels";
    // And no red elsewhere in the window.
    EXPECT_LT(cv::countNonZero(red) - cv::countNonZero(seen), cv::countNonZero(expected) / 50);
}

} // namespace
