/*
 * Checks single calls of process, which reads one frame and either makes it the new reference or
 * compares it with the present one. Which of the two happens depends on grabPending: opening a
 * source leaves it set, grab sets it again, and a successful call clears it. Most tests therefore
 * spend one call on the renewal before they look at a real difference. The reference, the
 * difference image and the cell table are then compared with values worked out from the scripted
 * frames.
 */
#include "alloc_probe.hpp"
#include "grid_oracle.hpp"
#include "mat_probe.hpp"
#include "scripted.hpp"

#include <opencv2/imgproc.hpp>

using namespace vt;

namespace {

// The largest difference in any channel of any pixel, so 0 means the two pictures are identical.
double maxDiff(const cv::Mat &a, const cv::Mat &b) {
    return cv::norm(a, b, cv::NORM_INF);
}

using Process = Scripted;

TEST_F(Process, TheFirstCallRenewsTheReference) {
    const cv::Mat f0 = noise(320, 240, 1), f1 = noise(320, 240, 2);
    // A renewal leaves a difference of zero everywhere. With delta 0 a zero still reaches the
    // limit and the 12 cells are active; with delta 40 no pixel does and they are -1.
    for (int delta : {0, 40}) {
        open({f0, f1});
        setGrid(4, 3, delta, 0.5f);
        EXPECT_EQ(stdoutOf([] { EXPECT_EQ(process(), 0); }), "");
        EXPECT_EQ(myGrabber->grabPending, 0);
        EXPECT_EQ(maxDiff(visible(*getBaseFrame()), f1), 0);
        // countNonZero accepts one channel only, so the three-channel picture is viewed as a
        // single-channel one.
        EXPECT_EQ(cv::countNonZero(visible(*getResult()).reshape(1)), 0);
        EXPECT_EQ(table(), std::vector<int32_t>(12, delta > 0 ? -1 : 1));
        // The padding of the difference record is never written.
        const ImageRecord &res = *getResult();
        // The buffer is larger than the picture, with rows bufWidth pixels long at 3 bytes each.
        // The loop looks at the pixels right of column 319 or below row 239.
        long padding = 0;
        for (int y = 0; y < res.bufHeight; ++y)
            for (int x = 0; x < res.bufWidth; ++x)
                if (x >= 320 || y >= 240)
                    padding += res.buffer[(y * res.bufWidth + x) * 3] != 0;
        EXPECT_EQ(padding, 0);
        // Ends this capture so that the next delta starts from a fresh one with a renewal pending;
        // what it prints is of no interest here.
        stdoutOf([] { stopCapture(); });
    }
}

TEST_F(Process, GrabThenTwoCalls) {
    const cv::Mat f[] = {noise(320, 240, 1), noise(320, 240, 2), noise(320, 240, 3),
                         noise(320, 240, 4)};
    open({f[0], f[1], f[2], f[3]});
    setGrid(5, 4, 100, 0.3f);
    ASSERT_EQ(process(), 0); // renews with f1
    grab();
    EXPECT_EQ(myGrabber->grabPending, 1);
    ASSERT_EQ(process(), 0); // renews with f2
    EXPECT_EQ(maxDiff(visible(*getBaseFrame()), f[2]), 0);
    EXPECT_EQ(cv::countNonZero(visible(*getResult()).reshape(1)), 0);
    // The comparison has to be with f2, the latest reference, and not with f0 or f1.
    ASSERT_EQ(process(), 0); // f3 against f2
    cv::Mat expected;
    cv::absdiff(f[3], f[2], expected);
    EXPECT_EQ(maxDiff(visible(*getResult()), expected), 0);
    const std::vector<int32_t> cells = table();
    EXPECT_EQ(cells, oracleCells(*myGrabber));
    // Makes sure the table match above was not between two tables without an active cell.
    EXPECT_NE(std::count(cells.begin(), cells.end(), 1), 0);
}

// The request is a flag and not a counter. Opening the source and three grabs ask four times, yet
// the first call settles them together and the second already compares f2 with f1.
TEST_F(Process, SeveralGrabsGiveOneRenewal) {
    const cv::Mat f1 = noise(320, 240, 11), f2 = noise(320, 240, 12);
    open({noise(320, 240, 10), f1, f2});
    setGrid(4, 3, 10, 0.1f);
    grab();
    grab();
    grab();
    ASSERT_EQ(process(), 0);
    ASSERT_EQ(process(), 0);
    EXPECT_EQ(myGrabber->grabPending, 0);
    EXPECT_EQ(maxDiff(visible(*getBaseFrame()), f1), 0); // not renewed by the second call
    cv::Mat expected;
    cv::absdiff(f2, f1, expected);
    EXPECT_EQ(maxDiff(visible(*getResult()), expected), 0);
}

// The table is checked before the source is read, so the refused call loses no frame and the
// renewal stays pending for a later one.
TEST_F(Process, WithoutATableNoFrameIsRead) {
    open({solid(320, 240), solid(320, 240)});
    const int reads = script().reads;
    EXPECT_EQ(stdoutOf([] { EXPECT_EQ(process(), -1); }), "internalTable non esistente!\n");
    EXPECT_EQ(script().reads, reads);
    EXPECT_EQ(myGrabber->grabPending, 1);
}

TEST_F(Process, WithoutAGrabberItAnswersQuietly) {
    EXPECT_EQ(stdoutOf([] { EXPECT_EQ(process(), -1); }), "");
    // A grab without a capture is ignored and does not create a grabber.
    grab();
    EXPECT_EQ(myGrabber, nullptr);
}

TEST_F(Process, ASourceThatStopsLeavesEverythingAsItWas) {
    const cv::Mat later = noise(320, 240, 5);
    // An empty entry makes one read fail, so the source fails twice and then delivers again.
    open({noise(320, 240, 3), noise(320, 240, 4), std::nullopt, std::nullopt, later});
    setGrid(4, 3, 10, 0.1f);
    ASSERT_EQ(process(), 0);
    grab();
    // visible gives a view of the library's own buffer, as painting through it in the preview
    // tests shows. Without the clone the later check would compare the buffer with itself.
    const cv::Mat reference = visible(*getBaseFrame()).clone();
    const cv::Mat difference = visible(*getResult()).clone();
    const std::vector<int32_t> cells = table();
    for (int i = 0; i < 2; ++i) {
        // A failed read answers -2, which a caller can tell from the -1 for a missing table or
        // grabber.
        EXPECT_EQ(stdoutOf([] { EXPECT_EQ(process(), -2); }), "Errore nella cvQueryFrame\n");
        EXPECT_EQ(myGrabber->grabPending, 1);
        EXPECT_EQ(maxDiff(visible(*getBaseFrame()), reference), 0);
        EXPECT_EQ(maxDiff(visible(*getResult()), difference), 0);
        EXPECT_EQ(table(), cells);
    }
    // The frames come back: the pending renewal takes the first of them.
    ASSERT_EQ(process(), 0);
    EXPECT_EQ(myGrabber->grabPending, 0);
    EXPECT_EQ(maxDiff(visible(*getBaseFrame()), later), 0);
}

TEST_F(Process, FramesOfAnotherSizeOrFormatAreConverted) {
    const cv::Mat first = noise(320, 240, 1);
    cv::Mat grey = noise(320, 240, 2, CV_8UC1), bgra = noise(320, 240, 3, CV_8UC4);
    cv::Mat wide = noise(640, 480, 4), deep = noise(160, 120, 5, CV_16UC3);
    // The same picture is scripted twice because the first call renews the reference. The four
    // frames after it are then compared with a known reference.
    open({first, first, grey, bgra, wide, deep});
    setGrid(4, 3, 30, 0.2f);
    ASSERT_EQ(process(), 0);
    cv::Mat bgrGrey, bgrFromBgra, smaller, deep8, deepSized;
    cv::cvtColor(grey, bgrGrey, cv::COLOR_GRAY2BGR);
    cv::cvtColor(bgra, bgrFromBgra, cv::COLOR_BGRA2BGR);
    cv::resize(wide, smaller, {320, 240}, 0, 0, cv::INTER_AREA);
    // Dividing by 256 brings 16-bit values into 8 bits: 65535 becomes about 255.996, rounds to 256
    // and is clamped to 255. The depth is reduced before the resize, and the other order could
    // round differently.
    deep.convertTo(deep8, CV_8U, 1.0 / 256);
    cv::resize(deep8, deepSized, {320, 240}, 0, 0, cv::INTER_AREA);
    for (const cv::Mat *expectedFrame : {&bgrGrey, &bgrFromBgra, &smaller, &deepSized}) {
        ASSERT_EQ(process(), 0);
        cv::Mat expected;
        cv::absdiff(*expectedFrame, first, expected);
        EXPECT_EQ(maxDiff(visible(*getResult()), expected), 0);
        EXPECT_EQ(table(), oracleCells(*myGrabber));
    }
    EXPECT_EQ(getBaseFrame()->width, 320);
}

// Each mode uses 12 frames, 2 to warm up and 10 measured. Mode 0 gets frames that already fit, and
// mode 1 gets grey 640 x 480 ones that need both conversions.
TEST_F(Process, AllocatesNothingPerFrame) {
    std::vector<std::optional<cv::Mat>> frames;
    for (int i = 0; i < 13; ++i) // the first is the reference startCapture takes
        frames.push_back(noise(320, 240, i));
    for (int i = 0; i < 12; ++i)
        frames.push_back(noise(640, 480, 100 + i, CV_8UC1)); // converted on every call
    open(frames);
    setGrid(16, 12, 30, 0.2f);
    for (int mode = 0; mode < 2; ++mode) {
        ASSERT_EQ(process(), 0);
        ASSERT_EQ(process(), 0); // conversion buffers are made here, once
        // The probes start after the warm-up calls, so buffers made once are not counted against
        // the frames that follow.
        ProbeScope probe;
        MatProbe mats;
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(process(), 0);
        EXPECT_EQ(AllocProbe::calls, 0);
        EXPECT_EQ(mats.allocations, 0) << "mode " << mode;
    }
}

} // namespace

namespace {

// The last frame read is kept in the size and format of the reference, so a grey 640 x 480 frame
// comes back as 320 x 240 BGR. The failed read after it must not disturb that copy.
TEST_F(Process, TheLastFrameStaysReadableAfterTheSourceEnds) {
    const cv::Mat f0 = noise(320, 240, 1), f1 = noise(320, 240, 2);
    ImageRecord *copy = creaImmagine(320, 240);
    ImageRecord *wrong = creaImmagine(32, 24);
    EXPECT_EQ(getLastFrame(copy), -1); // no grabber
    open({f0, f1, noise(640, 480, 3, CV_8UC1)});
    EXPECT_EQ(getLastFrame(copy), 0);
    EXPECT_EQ(cv::norm(visible(*copy), f0, cv::NORM_INF), 0);
    setGrid(2, 2, 1, 0.5f);
    ASSERT_EQ(process(), 0);
    ASSERT_EQ(process(), 0); // a grey 640 x 480 frame, converted
    stdoutOf([] { EXPECT_EQ(process(), -2); });
    EXPECT_EQ(getLastFrame(copy), 0);
    cv::Mat grey, expected;
    cv::cvtColor(*script().frames[2], grey, cv::COLOR_GRAY2BGR);
    cv::resize(grey, expected, {320, 240}, 0, 0, cv::INTER_AREA);
    EXPECT_EQ(cv::norm(visible(*copy), expected, cv::NORM_INF), 0);
    // The target record must already have the picture's size; a smaller one or a null pointer is
    // refused with -1.
    EXPECT_EQ(getLastFrame(wrong), -1);
    EXPECT_EQ(getLastFrame(nullptr), -1);
    // The test made these records itself, so it has to free them; stopping the capture is a
    // separate matter.
    deleteImmagine(copy);
    deleteImmagine(wrong);
}

} // namespace
