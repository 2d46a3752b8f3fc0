// Scripted stand-ins for the camera and the preview window, and a fixture
// that installs them behind the library's exported functions.
#pragma once

#include "alloc.hpp"
#include "backends.hpp"
#include "vedrano.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vt {

// What the next scripted source delivers: a list of frames, then nothing
// (std::nullopt entries are gaps in which no frame comes).
struct SourceScript {
    std::vector<std::optional<cv::Mat>> frames;
    bool opens = true;
    bool throws = false; // reads raise an OpenCV error, as a failing back end does
    int reads = 0;       // how many reads the library made
    std::vector<std::pair<int, int>> sizeRequests;
    std::vector<vedrano::SourceSpec> opened;
    std::vector<std::pair<int, double>> properties; // setProperty calls, in order
    bool rewinds = true;    // setting the frame position to 0 starts the frames again
    bool copiesOut = false; // reads copy into the caller's Mat, as OpenCV's decoders do
    std::vector<const uint8_t *> readInto; // where each read put its pixels
    double fps = std::numeric_limits<double>::quiet_NaN();
    double frameCount = std::numeric_limits<double>::quiet_NaN();
};

SourceScript &script();

class ScriptedWindow final : public vedrano::PreviewWindow {
  public:
    std::deque<int> keys; // what waitKey answers, then -1
    std::vector<cv::Mat> shown;
    std::vector<std::string> calls;

    void create(const char *title) override { calls.push_back(std::string("create ") + title); }
    void show(const char *title, const cv::Mat &image) override {
        calls.push_back(std::string("show ") + title);
        shown.push_back(image.clone());
    }
    int waitKey(int ms) override {
        calls.push_back("wait " + std::to_string(ms));
        if (keys.empty())
            return -1;
        const int key = keys.front();
        keys.pop_front();
        return key;
    }
    void destroy(const char *title) override { calls.push_back(std::string("destroy ") + title); }
};

ScriptedWindow &window();

// A solid frame of the given size and BGR colour.
cv::Mat solid(int width, int height, cv::Scalar colour = {10, 20, 30});
// Frames with random bytes, reproducible from the seed.
cv::Mat noise(int width, int height, unsigned seed, int type = CV_8UC3);

// Installs the scripted backends for one test and closes any grabber after it.
class Scripted : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Opens the grabber on the given frames; fails the test if it cannot.
    void open(std::vector<std::optional<cv::Mat>> frames);
};

// A cv::Mat over a record's visible area.
inline cv::Mat visible(const ImageRecord &r) {
    return cv::Mat(r.height, r.width, CV_8UC3, r.buffer, static_cast<size_t>(r.bufWidth) * 3);
}

// A copy of the open grabber's cell table.
inline std::vector<int32_t> table() {
    const size_t n = static_cast<size_t>(myGrabber->gridCols) * myGrabber->gridRows;
    return std::vector<int32_t>(getGrid(), getGrid() + n);
}

// Runs `body` with standard output captured and returns what it printed.
template <class F> std::string stdoutOf(F &&body) {
    ::testing::internal::CaptureStdout();
    body();
    return ::testing::internal::GetCapturedStdout();
}

} // namespace vt
