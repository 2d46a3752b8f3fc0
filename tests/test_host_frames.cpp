// Frames the host passes in: a grabber without a capture, and the same
// processing step as process() on whatever the host hands over.
#include "alloc_probe.hpp"
#include "mat_probe.hpp"
#include "scripted.hpp"

#include <opencv2/imgproc.hpp>

#include <functional>

using namespace vt;

namespace {

using HostFrames = Scripted;

bool sameVisible(const ImageRecord &record, const cv::Mat &expected) {
    // The infinity norm is the largest absolute difference, so 0 means that every visible byte is
    // equal; the padding is not compared.
    return cv::norm(visible(record), expected, cv::NORM_INF) == 0;
}

// Hands `frame` over through a buffer with padded rows, as a host's decoder
// would lay it out.
int32_t hand(const cv::Mat &frame, int padding = 8) {
    // The stride is in bytes: 64 pixels with 8 bytes of padding give 200.
    const int stride = frame.cols * 3 + padding;
    // The filler makes a reader that takes the rows as contiguous pick up wrong pixels.
    std::vector<uint8_t> buffer(static_cast<size_t>(stride) * frame.rows, 0x5A);
    frame.copyTo(cv::Mat(frame.rows, frame.cols, CV_8UC3, buffer.data(), stride));
    // The buffer is gone after this return, so the grabber must have finished with it by then.
    return vedranoProcessFrame(buffer.data(), frame.cols, frame.rows, stride);
}

TEST_F(HostFrames, StartMakesTheRecordsAsStartCaptureDoes) {
    std::string out = stdoutOf([] { EXPECT_EQ(vedranoStartHost(100, 60), 0); });
    EXPECT_EQ(out, "StartCapture\n");
    ASSERT_NE(myGrabber, nullptr);
    EXPECT_NE(myGrabber->capture, nullptr);
    EXPECT_EQ(myGrabber->internalTable, nullptr);
    EXPECT_EQ(myGrabber->delta, 0);
    EXPECT_EQ(myGrabber->threshold, 0.0f);
    // Pending means that the next good frame becomes the reference; a failed step leaves it at 1.
    EXPECT_EQ(myGrabber->grabPending, 1);
    for (const ImageRecord *record : {getBaseFrame(), getResult()}) {
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->width, 100);
        EXPECT_EQ(record->height, 60);
        // The buffer is larger than the picture, 128 x 64 for 100 x 60, so the comparison below
        // looks at the visible part only.
        EXPECT_EQ(record->bufWidth, 128);
        EXPECT_EQ(record->bufHeight, 64);
        EXPECT_TRUE(sameVisible(*record, solid(100, 60, {255, 0, 0})));
    }
    // Neither a camera nor a window may have been asked for.
    EXPECT_TRUE(script().opened.empty());
    EXPECT_TRUE(window().calls.empty());

    // With no capture, process() is a camera that gives no frame.
    setGrid(4, 3, 10, 0.5f);
    // The table exists by now, so the call gets as far as asking for a frame and fails there with
    // -2, not at the table check with -1.
    out = stdoutOf([] { EXPECT_EQ(process(), -2); });
    EXPECT_EQ(out, "Errore nella cvQueryFrame\n");
    EXPECT_EQ(myGrabber->grabPending, 1);
    EXPECT_EQ(grabAndProcess(), -1);
    ImageRecord *into = creaImmagine(100, 60);
    EXPECT_EQ(getLastFrame(into), -1);
    deleteImmagine(into);

    // Another start replaces it, and stop releases everything.
    ProbeScope probe;
    stdoutOf([] { EXPECT_EQ(vedranoStartHost(32, 24), 0); });
    EXPECT_EQ(getBaseFrame()->width, 32);
    stdoutOf([] { stopCapture(); });
    EXPECT_EQ(myGrabber, nullptr);
    EXPECT_EQ(AllocProbe::live, 0);
}

TEST_F(HostFrames, BadStartsLeaveNoGrabber) {
    // The last pair is positive but asks for 2^60 pixels, so it must be refused for its size and
    // not for its sign.
    for (auto [w, h] : {std::pair{0, 10}, {10, 0}, {-4, 4}, {1 << 30, 1 << 30}}) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        ProbeScope probe;
        stdoutOf([&] { EXPECT_EQ(vedranoStartHost(w, h), -1); });
        EXPECT_EQ(myGrabber, nullptr);
        EXPECT_STRNE(vedranoLastError(), "");
        EXPECT_EQ(AllocProbe::live, 0);
    }
}

TEST_F(HostFrames, EveryFailedAllocationDuringStartIsClean) {
    long total = 0;
    {
        // A clean start and stop counts the allocations; the loop below then makes each one fail
        // in turn.
        ProbeScope probe;
        stdoutOf([] { ASSERT_EQ(vedranoStartHost(64, 48), 0); });
        stdoutOf([] { stopCapture(); });
        total = AllocProbe::calls;
    }
    ASSERT_GT(total, 2);
    for (long k = 0; k < total; ++k) {
        ProbeScope probe(k, false);
        std::string out = stdoutOf([] { EXPECT_EQ(vedranoStartHost(64, 48), -1); });
        EXPECT_NE(out.find("vedranoStartHost: out of memory"), std::string::npos) << out;
        EXPECT_EQ(myGrabber, nullptr);
        // Blocks obtained before the failing one must be given back: with k = 2, two had already
        // succeeded.
        EXPECT_EQ(AllocProbe::live, 0) << "allocation " << k;
    }
}

TEST_F(HostFrames, WrongCallsAnswerMinusOne) {
    uint8_t pixels[16 * 12 * 3] = {};
    EXPECT_EQ(vedranoProcessFrame(pixels, 16, 12, 48), -1); // no grabber
    EXPECT_STRNE(vedranoLastError(), "");
    stdoutOf([] { ASSERT_EQ(vedranoStartHost(16, 12), 0); });
    // The arguments are good here and only the table is missing, which gives the same message as
    // process().
    std::string out = stdoutOf([&] { EXPECT_EQ(vedranoProcessFrame(pixels, 16, 12, 48), -1); });
    EXPECT_EQ(out, "internalTable non esistente!\n");
    EXPECT_EQ(myGrabber->grabPending, 1);
    setGrid(2, 2, 10, 0.5f);
    // Each row spoils one argument of a call that is otherwise valid. 47 is one byte less than the
    // 16 * 3 a row needs.
    const std::pair<const char *, std::function<int32_t()>> bad[] = {
        {"no pixels", [] { return vedranoProcessFrame(nullptr, 16, 12, 48); }},
        {"width 0", [&] { return vedranoProcessFrame(pixels, 0, 12, 48); }},
        {"height -1", [&] { return vedranoProcessFrame(pixels, 16, -1, 48); }},
        {"short stride", [&] { return vedranoProcessFrame(pixels, 16, 12, 47); }},
    };
    for (const auto &[what, call] : bad) {
        EXPECT_EQ(call(), -1) << what;
        EXPECT_STRNE(vedranoLastError(), "") << what;
    }
    // A refused call must not use up the pending renewal; the good call below does, and it also
    // empties the error text.
    EXPECT_EQ(myGrabber->grabPending, 1);
    EXPECT_EQ(vedranoProcessFrame(pixels, 16, 12, 48), 0);
    EXPECT_STREQ(vedranoLastError(), "");
    EXPECT_EQ(myGrabber->grabPending, 0);
}

// The same frames through process() on a scripted camera and through
// vedranoProcessFrame on a host grabber give the same tables and images,
// frames of another size included.
TEST_F(HostFrames, TheSameStepAsProcess) {
    std::vector<cv::Mat> frames;
    for (unsigned k = 0; k < 6; ++k)
        frames.push_back(noise(64, 48, k + 1));
    // 128 x 96 is exactly twice the reference, while 50 x 30 also changes the proportions.
    frames[3] = noise(128, 96, 40); // a mode switch in the middle
    frames[4] = noise(50, 30, 41);
    struct Step {
        std::vector<int32_t> table;
        cv::Mat reference, difference;
    };
    auto run = [&](const std::function<int32_t(const cv::Mat &)> &feed) {
        std::vector<Step> steps;
        setGrid(4, 3, 60, 0.3f);
        // Frame 0 only opens the scripted camera. The host grabber never sees it, yet the tables
        // can agree because the first step renews the reference on both sides.
        for (size_t k = 1; k < frames.size(); ++k) {
            if (k == 4)
                grab();
            EXPECT_EQ(feed(frames[k]), 0) << k;
            // The clones are needed because visible() looks into record buffers that later steps
            // write again.
            steps.push_back(
                {table(), visible(*getBaseFrame()).clone(), visible(*getResult()).clone()});
        }
        return steps;
    };
    std::vector<std::optional<cv::Mat>> scripted(frames.begin(), frames.end());
    open(scripted);
    // The frame argument is ignored, since process() takes the same frames in order from the
    // script.
    const std::vector<Step> byProcess = run([](const cv::Mat &) { return process(); });
    stdoutOf([] { stopCapture(); });

    stdoutOf([] { ASSERT_EQ(vedranoStartHost(64, 48), 0); });
    const std::vector<Step> byHost = run([](const cv::Mat &frame) { return hand(frame); });
    ASSERT_EQ(byHost.size(), byProcess.size());
    for (size_t k = 0; k < byHost.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(byHost[k].table, byProcess[k].table);
        EXPECT_EQ(cv::norm(byHost[k].reference, byProcess[k].reference, cv::NORM_INF), 0);
        EXPECT_EQ(cv::norm(byHost[k].difference, byProcess[k].difference, cv::NORM_INF), 0);
    }
    // The renewing calls (the first, and the one after grab) compare a frame
    // with itself; the others see the noise change.
    const cv::Mat zero = cv::Mat::zeros(48, 64, CV_8UC3);
    EXPECT_EQ(cv::norm(byHost[0].difference, zero, cv::NORM_INF), 0);
    // Steps are stored from frame 1 on, so index 3 is frame 4, the one fed right after grab().
    EXPECT_EQ(cv::norm(byHost[3].difference, zero, cv::NORM_INF), 0);
    EXPECT_GT(cv::norm(byHost[2].difference, zero, cv::NORM_INF), 0);
    cv::Mat shrunk;
    // Frame 4 became the reference, so the record must hold its 50 x 30 pixels brought to 64 x 48
    // by exactly this interpolation.
    cv::resize(frames[4], shrunk, {64, 48}, 0, 0, cv::INTER_AREA);
    EXPECT_EQ(cv::norm(byHost[3].reference, shrunk, cv::NORM_INF), 0);
}

TEST_F(HostFrames, AFailedConversionIsAnInternalErrorWithTheGrabberWhole) {
    stdoutOf([] { ASSERT_EQ(vedranoStartHost(64, 48), 0); });
    setGrid(2, 2, 10, 0.5f);
    // Made before the probe starts, so its own allocation succeeds. Its size differs from the
    // grabber's, which forces a conversion.
    const cv::Mat large = noise(128, 96, 3);
    {
        MatProbe mats;
        // Every Mat allocation fails from the first on. hand() only wraps its buffer in a Mat, so
        // the failure falls inside vedranoProcessFrame.
        mats.failAt = 0;
        mats.failOnward = true;
        // -3 sets an internal failure apart from the -1 of a wrong call.
        EXPECT_EQ(hand(large), -3);
        EXPECT_STRNE(vedranoLastError(), "");
    }
    ASSERT_NE(myGrabber, nullptr);
    // Still pending, so the same frame can be handed over again and becomes the reference once
    // allocations work.
    EXPECT_EQ(myGrabber->grabPending, 1);
    EXPECT_EQ(hand(large), 0);
    EXPECT_EQ(myGrabber->grabPending, 0);
}

} // namespace
