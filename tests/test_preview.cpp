/*
 * Runs the preview loops grabAndShow and grabAndProcess, and showOldFrame, on scripted frames and
 * key presses, then compares what reached the scripted window. A test loads its frames with open,
 * which uses up the first one as the reference, so a loop starts at the second. It then queues the
 * keys, runs the loop and reads back the shown pictures, the call log and the cell table. Painted
 * goes further: it plants a known difference image and works out the expected red cells before the
 * loop runs.
 */
#include "grid_oracle.hpp"
#include "mat_probe.hpp"
#include "scripted.hpp"

#include <opencv2/imgproc.hpp>

using namespace vt;

namespace {

// Counts the log entries for a key wait of exactly 10, so a wait of another length would not be
// found here.
long waits() {
    return std::count(window().calls.begin(), window().calls.end(), "wait 10");
}

using Preview = Scripted;

// The frame on which Escape arrives is counted but not shown: the second scripted frame is read,
// the key 27 is seen, and the result is 1 with an empty window.
TEST_F(Preview, ShowEndsOnEscapeBeforeShowingThatFrame) {
    open({solid(32, 24), solid(32, 24), solid(32, 24)});
    window().keys = {27};
    EXPECT_EQ(stdoutOf([] { EXPECT_EQ(grabAndShow(), 1); }), "");
    EXPECT_TRUE(window().shown.empty());
}

// The low bytes of the queued keys are 255, 97, 0, 26 and 27, so the fifth key ends the loop. That
// gives a count of 5 with 4 pictures shown, and 'b' is not reached.
TEST_F(Preview, OnlyTheLowByteOfTheKeyMatters) {
    std::vector<std::optional<cv::Mat>> frames(20, solid(32, 24));
    open(frames);
    // No key, other keys and 27 shifted out of the low byte go on; 27 + 256k stops.
    window().keys = {-1, 'a', 27 << 8, 0x1b1a, 27 + 256 * 5, 'b'};
    EXPECT_EQ(grabAndShow(), 5);
    EXPECT_EQ(window().shown.size(), 4u);
    // Adding 256 * 0x10000 leaves the low byte at 27, so this key stops the loop on its second
    // frame.
    window().keys = {'q', 27 + 256 * 0x10000};
    window().shown.clear();
    EXPECT_EQ(grabAndShow(), 2);
    EXPECT_EQ(window().shown.size(), 1u);
}

// Five frames are scripted and the first is the reference, so four are left to show before the
// read fails. A second run on the ended source counts 0 and reports the failure again.
TEST_F(Preview, ShowCountsEveryFrameUntilTheSourceStops) {
    std::vector<std::optional<cv::Mat>> frames{solid(32, 24)};
    for (int i = 0; i < 4; ++i)
        frames.push_back(noise(32, 24, i));
    open(frames);
    EXPECT_EQ(stdoutOf([] { EXPECT_EQ(grabAndShow(), 4); }), "Errore nella cvQueryFrame\n");
    ASSERT_EQ(window().shown.size(), 4u);
    // Picture i comes from script entry i + 1, because entry 0 went to the reference.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(cv::norm(window().shown[i], *script().frames[i + 1], cv::NORM_INF), 0);
    EXPECT_EQ(stdoutOf([] { EXPECT_EQ(grabAndShow(), 0); }), "Errore nella cvQueryFrame\n");
    // Four waits over both runs mean one for each shown frame and none for the two failed reads.
    EXPECT_EQ(waits(), 4);
}

// The painted preview of a known difference image.
class Painted : public Scripted {
  protected:
    // A 320 x 240 grabber whose difference image has the first byte set in
    // the cells listed as (column, row) of a cols x rows grid.
    void prepare(int cols, int rows, std::vector<std::pair<int, int>> active, int passes) {
        // One frame for the reference plus one for each pass, so a loop that is not stopped by a
        // key runs out after exactly that many passes.
        std::vector<std::optional<cv::Mat>> frames{solid(320, 240)};
        for (int i = 0; i < passes; ++i)
            frames.push_back(noise(320, 240, 40 + i));
        open(frames);
        setGrid(cols, rows, 100, 0.5f);
        // The pointer leads to the library's own difference image, so what is written here is what
        // the loop evaluates. It has to be cleared first, or cells outside the list could count as
        // active too.
        ImageRecord *diff = getResult();
        fillImmagine(diff, 0, 0, 0);
        // The division drops the remainder. With 7 x 7 cells the grid covers 315 x 238 pixels, and
        // the last 5 columns and 2 rows belong to no cell.
        const int cw = 320 / cols, ch = 240 / rows;
        for (auto [j, i] : active)
            visible (*diff)(cv::Rect(j * cw, i * ch, cw, ch)).setTo(cv::Scalar(200, 0, 0));
        // The oracle reads the grabber's present state, so this must come after the grid is set
        // and the cells are planted.
        expected_ = oracleCells(*myGrabber);
    }
    // What one pass must show: the frame in RGB order with the +1 cells red,
    // each from its corner to the next cell's corner, clipped to the picture.
    cv::Mat expectedImage(const cv::Mat &frame, int cols, int rows) {
        // The swap comes before the painting, so the red written below is not swapped with it. The
        // inclusive bounds make a 45 x 34 cell cover 46 x 35 pixels, and neighbours share a line.
        cv::Mat image;
        cv::cvtColor(frame, image, cv::COLOR_BGR2RGB);
        const int cw = 320 / cols, ch = 240 / rows;
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j)
                if (expected_[i * cols + j] == 1)
                    for (int y = i * ch; y <= std::min(i * ch + ch, 239); ++y)
                        for (int x = j * cw; x <= std::min(j * cw + cw, 319); ++x)
                            image.at<cv::Vec3b>(y, x) = {0, 0, 255};
        return image;
    }
    // One entry for each cell, row by row, so column j of row i is at i * cols + j. It is filled
    // by prepare, which must run before expectedImage.
    std::vector<int32_t> expected_;
};

TEST_F(Painted, ActiveCellsArePaintedRedOverTheSwappedPicture) {
    // 7 x 7 on 320 x 240: cells of 45 x 34; the last one spans (270, 204)-(315, 238).
    prepare(7, 7, {{6, 6}, {0, 0}, {3, 2}, {4, 2}}, 3);
    // Two passes are shown and Escape ends the third, which is why three frames are prepared.
    // Escape gives the result 0, while a source that ends gives -1.
    window().keys = {-1, -1, 27};
    EXPECT_EQ(stdoutOf([] { EXPECT_EQ(grabAndProcess(), 0); }), "");
    ASSERT_EQ(window().shown.size(), 2u);
    for (int pass = 0; pass < 2; ++pass) {
        const cv::Mat want = expectedImage(*script().frames[pass + 1], 7, 7);
        EXPECT_EQ(cv::norm(window().shown[pass], want, cv::NORM_INF), 0) << "pass " << pass;
    }
    const cv::Mat &shot = window().shown[0];
    // Pixels are addressed as (row, column). This is the last painted corner of cell (6, 6), and
    // the next line checks a pixel just past it on both axes.
    EXPECT_EQ(shot.at<cv::Vec3b>(238, 315), cv::Vec3b(0, 0, 255));
    EXPECT_NE(shot.at<cv::Vec3b>(239, 316), cv::Vec3b(0, 0, 255));
    EXPECT_EQ(table(), expected_);
}

// Cells are 80 x 80 here. The far corner of cell (3, 2) would be (320, 240), one past the picture
// on both axes, so painting has to stop at 319 and 239.
TEST_F(Painted, TheLastRowAndColumnAreClippedToThePicture) {
    prepare(4, 3, {{3, 2}, {1, 0}}, 1);
    window().keys = {-1};
    EXPECT_EQ(stdoutOf([] { EXPECT_EQ(grabAndProcess(), -1); }), "Errore nella cvQueryFrame\n");
    ASSERT_EQ(window().shown.size(), 1u);
    EXPECT_EQ(cv::norm(window().shown[0], expectedImage(*script().frames[1], 4, 3), cv::NORM_INF),
              0);
}

TEST_F(Painted, EveryPassPaintsTheSameCellsAndTheWorkingImageIsFreed) {
    prepare(5, 4, {{1, 1}, {2, 3}}, 6);
    // Both ways out of the loop are tried, since each has to release the working image.
    for (bool escape : {true, false}) {
        window().shown.clear();
        window().keys = escape ? std::deque<int>{-1, -1, 27} : std::deque<int>{};
        // Rewinds the script to the frame after the reference, so the second round sees the same
        // six frames without a new capture.
        script().reads = 1;
        MatProbe mats;
        EXPECT_EQ(stdoutOf([] { grabAndProcess(); }), escape ? "" : "Errore nella cvQueryFrame\n");
        // Only the copies the scripted window keeps are still alive.
        EXPECT_EQ(mats.live, static_cast<long>(window().shown.size()))
            << (escape ? "escape" : "frames stopped");
        // Shows that the probe really counted something; otherwise the check on live images could
        // pass with a probe that sees nothing.
        EXPECT_GE(mats.allocations, 1);
        const size_t passes = escape ? 2 : 6;
        ASSERT_EQ(window().shown.size(), passes);
        cv::Mat firstRed;
        // Only the red areas are compared between passes, because the frames underneath differ.
        cv::inRange(window().shown[0], cv::Scalar(0, 0, 255), cv::Scalar(0, 0, 255), firstRed);
        for (const cv::Mat &shot : window().shown) {
            cv::Mat red;
            cv::inRange(shot, cv::Scalar(0, 0, 255), cv::Scalar(0, 0, 255), red);
            EXPECT_EQ(cv::countNonZero(red != firstRed), 0);
        }
        EXPECT_EQ(table(), expected_);
        window().shown.clear(); // its copies go back through the probe while it lives
    }
}

// The table is filled before the key is looked at, so even a loop that ends on its first pass
// leaves a full evaluation behind.
TEST_F(Painted, EscapeOnTheFirstPassShowsNothingButEvaluates) {
    prepare(4, 3, {{0, 0}}, 2);
    window().keys = {27};
    EXPECT_EQ(grabAndProcess(), 0);
    EXPECT_TRUE(window().shown.empty());
    EXPECT_EQ(table(), expected_); // the fresh zeros became one evaluation
}

TEST_F(Painted, AnUntouchedDifferenceImagePaintsEveryCell) {
    open({solid(320, 240), solid(320, 240)});
    // The strictest settings: a pixel must differ by 255 and the whole cell must do so. The cells
    // still come out active, so an untouched difference image counts as fully different.
    setGrid(4, 3, 255, 1.0f);
    window().keys = {-1, 27};
    grabAndProcess();
    EXPECT_EQ(table(), std::vector<int32_t>(12, 1));
    ASSERT_EQ(window().shown.size(), 1u);
    cv::Mat red;
    cv::inRange(window().shown[0], cv::Scalar(0, 0, 255), cv::Scalar(0, 0, 255), red);
    // A 4 x 3 grid divides 320 x 240 without remainder, so the red cells cover the whole picture.
    EXPECT_EQ(cv::countNonZero(red), 320 * 240);
}

// The missing table is found before a frame is read, so the script position does not move and the
// window gets no further call.
TEST_F(Preview, ProcessLoopNeedsATable) {
    open({solid(32, 24), solid(32, 24)});
    const int reads = script().reads;
    EXPECT_EQ(stdoutOf([] { EXPECT_EQ(grabAndProcess(), -1); }), "internalTable non esistente!\n");
    EXPECT_EQ(script().reads, reads);
    EXPECT_TRUE(window().calls.size() == 1); // only the create of startCapture
}

TEST_F(Preview, OtherFramesAreConvertedFirst) {
    cv::Mat wide = noise(640, 480, 9);
    // Two large frames are needed: one to be shown and one for the pass that Escape ends.
    open({solid(320, 240), wide, wide});
    setGrid(2, 2, 1, 0.0f);
    window().keys = {-1, 27};
    grabAndProcess();
    ASSERT_EQ(window().shown.size(), 1u);
    EXPECT_EQ(window().shown[0].size(), cv::Size(320, 240));
}

// Without a capture the functions return at once and print nothing, unlike the missing table,
// which is reported.
TEST_F(Preview, WithoutAGrabberNothingHappens) {
    EXPECT_EQ(stdoutOf([] {
                  EXPECT_EQ(grabAndShow(), 0);
                  EXPECT_EQ(grabAndProcess(), -1);
                  EXPECT_EQ(showOldFrame(), 0);
              }),
              "");
    EXPECT_TRUE(window().calls.empty());
}

TEST_F(Preview, ShowOldFrameShowsTheReferenceUntilProcessRenewsIt) {
    const cv::Mat f0 = noise(32, 24, 1), f1 = noise(32, 24, 2), f2 = noise(32, 24, 3);
    open({f0, f1, f2});
    setGrid(2, 2, 1, 0.5f);
    EXPECT_EQ(showOldFrame(), 0);
    ASSERT_EQ(process(), 0); // renews with f1
    // A grab only asks for a renewal. The reference shown next is still f1, and it becomes f2 when
    // process runs.
    grab();
    EXPECT_EQ(showOldFrame(), 0);
    ASSERT_EQ(process(), 0); // renews with f2
    EXPECT_EQ(showOldFrame(), 0);
    ASSERT_EQ(window().shown.size(), 3u);
    EXPECT_EQ(cv::norm(window().shown[0], f0, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(window().shown[1], f1, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(window().shown[2], f2, cv::NORM_INF), 0);
    // showOldFrame does not wait for a key, so a caller's own loop has to do that.
    EXPECT_EQ(waits(), 0);
}

} // namespace
