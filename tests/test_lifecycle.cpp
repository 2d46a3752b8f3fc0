/*
 * Checks how starting and stopping a capture builds and tears down the global myGrabber, against a
 * camera, a window and an allocator the tests control. A test loads script() with frames or
 * failure switches, starts a capture, then inspects the grabber, the captured stdout, the recorded
 * window calls and the probe's live count. Tests that call startCapture again after an earlier
 * open first set reads back to 0 and replace the frames.
 */
#include "alloc_probe.hpp"
#include "scripted.hpp"

#include <opencv2/core.hpp>

#include <cmath>
#include <cstring>

using namespace vt;

namespace {

// NORM_INF is the largest absolute difference over all pixels and channels, so one channel off by
// 1 already fails. cv::norm needs equal sizes and types: a mismatch throws instead of returning
// false.
bool sameVisible(const ImageRecord &record, const cv::Mat &frame) {
    return cv::norm(visible(record), frame, cv::NORM_INF) == 0;
}

using Lifecycle = Scripted;

TEST_F(Lifecycle, StartBuildsTheGrabberFromTheFirstFrame) {
    // Two different pictures, so a reference taken from the second one would fail the comparison
    // with frames[0] below.
    script().frames = {noise(320, 240, 1), noise(320, 240, 2)};
    std::string out = stdoutOf([] { EXPECT_EQ(startCapture(3), 0); });
    EXPECT_EQ(out, "StartCapture\ncvCaptureFromCam\n");
    ASSERT_NE(myGrabber, nullptr);
    ASSERT_EQ(script().opened.size(), 1u);
    EXPECT_TRUE(script().opened[0].byIndex);
    EXPECT_EQ(script().opened[0].index, 3);
    EXPECT_EQ(script().sizeRequests, (std::vector<std::pair<int, int>>{{320, 240}}));
    EXPECT_EQ(script().reads, 1);

    EXPECT_NE(myGrabber->capture, nullptr);
    EXPECT_EQ(myGrabber->internalTable, nullptr);
    EXPECT_EQ(getGrid(), nullptr);
    EXPECT_EQ(myGrabber->delta, 0);
    EXPECT_EQ(myGrabber->threshold, 0.0f);
    EXPECT_EQ(myGrabber->grabPending, 1);
    ASSERT_EQ(getBaseFrame(), myGrabber->baseFrame);
    ASSERT_EQ(getResult(), myGrabber->result);
    // The two records must not share storage: one holds the camera picture while the other is
    // filled with {255, 0, 0}, which is blue in OpenCV's BGR order.
    ASSERT_NE(getBaseFrame(), getResult());
    EXPECT_TRUE(sameVisible(*getBaseFrame(), *script().frames[0]));
    EXPECT_TRUE(sameVisible(*getResult(), solid(320, 240, {255, 0, 0})));
    // Buffer sides are the next power of two: 320 goes to 512 and 240 to 256, so the buffer is
    // larger than the visible picture.
    EXPECT_EQ(getBaseFrame()->bufWidth, 512);
    EXPECT_EQ(getBaseFrame()->bufHeight, 256);
    EXPECT_EQ(window().calls, (std::vector<std::string>{"create Prova"}));
}

TEST_F(Lifecycle, FollowsTheSizeTheCameraDelivers) {
    open({solid(640, 480)});
    for (const ImageRecord *record : {getBaseFrame(), getResult()}) {
        EXPECT_EQ(record->width, 640);
        EXPECT_EQ(record->height, 480);
        EXPECT_EQ(record->bufWidth, 1024);
        EXPECT_EQ(record->bufHeight, 512);
    }
}

TEST_F(Lifecycle, AGreyFirstFrameBecomesAThreeChannelReference) {
    // cv::Mat takes rows before columns, so this is 320 wide and 240 high, matching solid(320,
    // 240) below.
    cv::Mat grey(240, 320, CV_8UC1, cv::Scalar(77));
    open({grey});
    EXPECT_TRUE(sameVisible(*getBaseFrame(), solid(320, 240, {77, 77, 77})));
}

TEST_F(Lifecycle, StopReleasesEverythingAndIsSafeToRepeat) {
    ProbeScope probe;
    open({solid(320, 240)});
    setGrid(4, 3, 10, 0.5f);
    ASSERT_NE(getGrid(), nullptr);
    // Shows that the probe does see the grabber's allocations; without it the zero after the stop
    // could pass for nothing.
    EXPECT_GT(AllocProbe::live, 0);
    // The second pass runs with no grabber left and must still return 0, print its line and
    // destroy the window. The calls are cleared each time so that the list holds one pass only.
    for (int i = 0; i < 2; ++i) {
        window().calls.clear();
        std::string out = stdoutOf([] { EXPECT_EQ(stopCapture(), 0); });
        EXPECT_EQ(out, "StopCapture\n");
        EXPECT_EQ(myGrabber, nullptr);
        EXPECT_EQ(window().calls, (std::vector<std::string>{"destroy Prova"}));
        EXPECT_EQ(getBaseFrame(), nullptr);
        EXPECT_EQ(getResult(), nullptr);
        EXPECT_EQ(setDelta(5), 1);
        EXPECT_EQ(setThreshold(0.5f), 1);
        EXPECT_EQ(AllocProbe::live, 0);
    }
}

TEST_F(Lifecycle, StopWithoutGridDeletesBothRecordsSilently) {
    open({solid(320, 240)});
    std::string out = stdoutOf([] { stopCapture(); });
    EXPECT_EQ(out, "StopCapture\n"); // no "immagine non valida" line
    EXPECT_EQ(myGrabber, nullptr);
}

TEST_F(Lifecycle, ReopenGivesAFreshGrabber) {
    open({solid(320, 240), solid(320, 240)});
    // Gives the first grabber a table, and process() then runs on it, so the null table and zero
    // settings checked after the reopen cannot be values that were never changed.
    setGrid(4, 3, 40, 0.5f);
    ASSERT_EQ(process(), 0);
    stdoutOf([] { stopCapture(); });
    script().reads = 0;
    script().frames = {solid(160, 120, {1, 2, 3})};
    ASSERT_EQ(stdoutOf([] { startCapture(0); }), "StartCapture\ncvCaptureFromCam\n");
    ASSERT_NE(myGrabber, nullptr);
    EXPECT_EQ(myGrabber->internalTable, nullptr);
    EXPECT_EQ(myGrabber->delta, 0);
    EXPECT_EQ(myGrabber->threshold, 0.0f);
    EXPECT_EQ(myGrabber->grabPending, 1);
    EXPECT_EQ(getBaseFrame()->width, 160);
    EXPECT_TRUE(sameVisible(*getBaseFrame(), solid(160, 120, {1, 2, 3})));
}

TEST_F(Lifecycle, StartWhileOpenReleasesTheOpenGrabberFirst) {
    ProbeScope probe;
    open({solid(320, 240)});
    setGrid(2, 2, 1, 0.1f);
    // Taken with the table in place. The second grabber has the same picture size but no table, so
    // the count must end exactly one lower; a leaked record would keep it higher.
    const long liveWithOne = AllocProbe::live;
    script().reads = 0;
    script().frames = {solid(320, 240)};
    ASSERT_EQ(stdoutOf([] { startCapture(1); }), "StartCapture\ncvCaptureFromCam\n");
    ASSERT_NE(myGrabber, nullptr);
    EXPECT_EQ(myGrabber->internalTable, nullptr);
    // The table is gone and nothing of the first grabber is left behind.
    EXPECT_EQ(AllocProbe::live, liveWithOne - 1);
}

struct OpenFailure {
    const char *name;
    bool opens;
    bool firstFrame;
    const char *line;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OpenFailure; otherwise failures print the struct's raw bytes.
void PrintTo(const OpenFailure &c, std::ostream *os) {
    *os << c.name;
}

class OpenFailures : public Scripted, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(OpenFailures, ReportAndLeaveNoGrabber) {
    const OpenFailure &c = GetParam();
    ProbeScope probe;
    script().opens = c.opens;
    if (c.firstFrame)
        script().frames = {solid(320, 240)};
    std::string out = stdoutOf([] { EXPECT_EQ(startCapture(7), -1); });
    EXPECT_EQ(out, std::string("StartCapture\ncvCaptureFromCam\n") + c.line + "\n");
    EXPECT_EQ(myGrabber, nullptr);
    EXPECT_EQ(AllocProbe::live, 0);
    // No "create Prova" comes first: a start that fails this early never makes the window, yet
    // still goes through the destroy call.
    EXPECT_EQ(window().calls, (std::vector<std::string>{"destroy Prova"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFailures,
    ::testing::Values(OpenFailure{"Unopenable", false, false, "startCapture: cannot open camera 7"},
                      OpenFailure{"NoFirstFrame", true, false, "startCapture: no first frame"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Lifecycle, ASourceThatThrowsIsAFailureOnOneLine) {
    ProbeScope probe;
    script().throws = true;
    std::string out = stdoutOf([] { EXPECT_EQ(startCapture(0), -1); });
    // rfind with position 0 can match only at the start, which makes this a prefix test; the rest
    // of the line is the exception's own text.
    EXPECT_EQ(out.rfind("StartCapture\ncvCaptureFromCam\nstartCapture: capture failed: ", 0), 0u)
        << out;
    // Two progress lines and one error line make three newlines, so a line break inside the
    // exception's text would fail here.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
    EXPECT_EQ(myGrabber, nullptr);
    EXPECT_EQ(AllocProbe::live, 0);
    EXPECT_STREQ(vedranoLastError(), "the capture back end failed");
    // Once open, a throwing read is process()'s internal error (-3, not the
    // -1 of a missing table), with the grabber whole.
    script().throws = false;
    open({solid(32, 24), solid(32, 24)});
    setGrid(2, 2, 1, 0.5f);
    script().throws = true;
    EXPECT_EQ(process(), -3);
    EXPECT_STREQ(vedranoLastError(), "internal error");
    EXPECT_EQ(grabAndShow(), 0);
    EXPECT_EQ(grabAndProcess(), -1);
    ASSERT_NE(myGrabber, nullptr);
    EXPECT_NE(myGrabber->baseFrame, nullptr);
    EXPECT_EQ(myGrabber->grabPending, 1);
}

TEST_F(Lifecycle, AnEmptyOrNullSourceIsAFailure) {
    // The cast gives both list elements the type const char *; a bare nullptr beside "" would not
    // compile.
    for (const char *source : {static_cast<const char *>(nullptr), ""}) {
        std::string out = stdoutOf([&] { EXPECT_EQ(startCaptureFrom(source), -1); });
        EXPECT_EQ(out, "StartCapture\ncvCaptureFromCam\nstartCaptureFrom: no source given\n");
        EXPECT_EQ(myGrabber, nullptr);
    }
    // The source was never asked to open, so the name is rejected before the back end is reached.
    EXPECT_TRUE(script().opened.empty());
}

TEST_F(Lifecycle, StartFromPassesTheNameToTheSource) {
    script().frames = {solid(32, 24)};
    ASSERT_EQ(stdoutOf([] { startCaptureFrom("frames/%04d.png"); }),
              "StartCapture\ncvCaptureFromCam\n");
    ASSERT_EQ(script().opened.size(), 1u);
    EXPECT_FALSE(script().opened[0].byIndex);
    EXPECT_EQ(script().opened[0].name, "frames/%04d.png");
    EXPECT_EQ(script().sizeRequests.size(), 1u);
}

TEST_F(Lifecycle, EveryFailedAllocationDuringStartIsCleanlyReported) {
    long total = 0;
    {
        ProbeScope probe;
        open({solid(320, 240)});
        stdoutOf([] { stopCapture(); });
        // A run without failures sets the range for k below. Each k must make startCapture fail,
        // so an allocation made only by stopCapture, or one whose failure startCapture survives,
        // would break the loop.
        total = AllocProbe::calls;
    }
    // With a total of 0 the loops below would run no case and the test would pass without checking
    // anything.
    ASSERT_GT(total, 3);
    std::printf("startCapture makes %ld allocations through the seam; each fails in turn\n", total);
    for (bool onward : {false, true})
        for (long k = 0; k < total; ++k) {
            ProbeScope probe(k, onward);
            script().reads = 0;
            script().frames = {solid(320, 240)};
            std::string out = stdoutOf([] { EXPECT_EQ(startCapture(0), -1); });
            // The source itself is one of the allocations; failing it reads
            // as a source that cannot be opened.
            const bool reported =
                out.find("startCapture: out of memory") != std::string::npos ||
                out.find("startCapture: cannot open camera 0") != std::string::npos;
            EXPECT_TRUE(reported) << "allocation " << k << ": " << out;
            EXPECT_EQ(myGrabber, nullptr);
            EXPECT_EQ(AllocProbe::live, 0) << "allocation " << k;
        }
    // And the library still opens afterwards.
    open({solid(320, 240)});
}

} // namespace
