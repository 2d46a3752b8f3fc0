// Frame sources: which back end opens what, the settings that reach a
// source, and real opens, reads and failures through OpenCV.
#include "mat_probe.hpp"
#include "scripted.hpp"
#include "wall_clock.hpp"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iterator>
#include <thread>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

using namespace vt;
namespace fs = std::filesystem;

namespace {

// A sample clip from OpenCV's documentation package. RealSources counts on its exact properties:
// 768 x 576 pixels, 10 frames a second and 795 frames.
const char *const kClip = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
  public:
    TempDir() {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/vedrano-sources-XXXXXX";
        path_ = ::mkdtemp(name) ? name : "";
    }
    ~TempDir() {
        // With an error code remove_all reports failures through it and does not throw, which
        // matters because an exception leaving a destructor ends the program.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // Joins with a slash and gives a plain string. An empty leaf leaves the directory's own path
    // with a slash at its end, which RefusalsSayWhy uses as a source name.
    std::string operator/(const std::string &leaf) const { return path_ + "/" + leaf; }

  private:
    std::string path_;
};

// The listing holds a descriptor of its own while it counts. That one is in every result, so two
// counts can be compared, though a single one is too high.
long openDescriptors() {
    long n = 0;
    for ([[maybe_unused]] const auto &entry : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// The second field of statm is the resident size in pages, hence the multiplication by the page
// size.
long residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// AddressSanitizer's quarantine keeps freed blocks on purpose, so resident
// memory says nothing there; its leak check at exit covers the same ground.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFreedMemoryIsHeld = true;
#else
constexpr bool kFreedMemoryIsHeld = false;
#endif

// OpenCV's own warnings for each failed open are expected noise here.
class QuietOpenCv {
  public:
    // setLogLevel returns the level it replaces, so one call both quiets OpenCV and remembers what
    // the destructor puts back.
    QuietOpenCv()
        : previous_(cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR)) {}
    ~QuietOpenCv() { cv::utils::logging::setLogLevel(previous_); }

  private:
    cv::utils::logging::LogLevel previous_;
};

// ---- The rule -------------------------------------------------------------

struct RuleCase {
    // One request and the plan expected for it. `byIndex` decides whether `index` or `name` is the
    // one that counts.
    const char *what;
    bool byIndex;
    int32_t index;
    std::string name;
    int32_t backend;
    int api;
    int camera; // checked for requests by index
    bool live;
    // For a refused name the test looks at nothing else; for a refused index the back end and
    // camera number are still checked.
    bool refused;
};

TEST(SourceRule, EachKindOfSourceGetsItsOwnBackEnd) {
    // An index of 200 or more carries OpenCV's back-end number in its hundreds: 1703 is 1700,
    // gphoto2, plus camera 3, and 200 is V4L2 plus camera 0. Smaller numbers, and -1, go to V4L2
    // as they stand.
    const RuleCase cases[] = {
        {"camera 0", true, 0, "", VEDRANO_BACKEND_AUTO, cv::CAP_V4L2, 0, true, false},
        {"camera 99", true, 99, "", VEDRANO_BACKEND_AUTO, cv::CAP_V4L2, 99, true, false},
        {"camera -1 (the first)", true, -1, "", VEDRANO_BACKEND_AUTO, cv::CAP_V4L2, -1, true,
         false},
        {"index 200: V4L2 + 0", true, 200, "", VEDRANO_BACKEND_AUTO, cv::CAP_V4L2, 0, true, false},
        {"index 1703: gphoto2 + 3", true, 1703, "", VEDRANO_BACKEND_AUTO, cv::CAP_GPHOTO2, 3, true,
         false},
        {"index 1800: GStreamer, not asked for", true, 1800, "", VEDRANO_BACKEND_AUTO,
         cv::CAP_GSTREAMER, 0, true, true},
        {"index 1800: GStreamer, asked for", true, 1800, "", VEDRANO_BACKEND_GSTREAMER,
         cv::CAP_GSTREAMER, 0, true, false},
        {"the back end setting is for names only", true, 4, "", VEDRANO_BACKEND_FFMPEG,
         cv::CAP_V4L2, 4, true, false},
        {"a file", false, 0, "clip.avi", VEDRANO_BACKEND_AUTO, cv::CAP_FFMPEG, 0, false, false},
        {"a file URL", false, 0, "file:///tmp/clip.avi", VEDRANO_BACKEND_AUTO, cv::CAP_FFMPEG, 0,
         false, false},
        {"RTSP", false, 0, "rtsp://127.0.0.1:8554/cam", VEDRANO_BACKEND_AUTO, cv::CAP_FFMPEG, 0,
         true, false},
        {"HTTP, any case", false, 0, "HTTP://127.0.0.1:8080/v.mjpg", VEDRANO_BACKEND_AUTO,
         cv::CAP_FFMPEG, 0, true, false},
        {"UDP", false, 0, "udp://127.0.0.1:5000", VEDRANO_BACKEND_AUTO, cv::CAP_FFMPEG, 0, true,
         false},
        {"a sequence %04d", false, 0, "frames/%04d.png", VEDRANO_BACKEND_AUTO, cv::CAP_IMAGES, 0,
         false, false},
        {"a sequence %d", false, 0, "f%d.jpg", VEDRANO_BACKEND_AUTO, cv::CAP_IMAGES, 0, false,
         false},
        {"a percent sign that is no pattern", false, 0, "100%.avi", VEDRANO_BACKEND_AUTO,
         cv::CAP_FFMPEG, 0, false, false},
        {"a character device is a camera node", false, 0, "/dev/null", VEDRANO_BACKEND_AUTO,
         cv::CAP_V4L2, 0, true, false},
        {"a pipeline string is only a file name", false, 0, "videotestsrc ! videoconvert ! appsink",
         VEDRANO_BACKEND_AUTO, cv::CAP_FFMPEG, 0, false, false},
        {"a pipeline when asked for", false, 0, "videotestsrc ! videoconvert ! appsink",
         VEDRANO_BACKEND_GSTREAMER, cv::CAP_GSTREAMER, 0, true, false},
        {"FFmpeg chosen", false, 0, "/dev/null", VEDRANO_BACKEND_FFMPEG, cv::CAP_FFMPEG, 0, false,
         false},
        {"images chosen", false, 0, "still.png", VEDRANO_BACKEND_IMAGES, cv::CAP_IMAGES, 0, false,
         false},
        {"V4L2 chosen", false, 0, "/dev/video3", VEDRANO_BACKEND_V4L2, cv::CAP_V4L2, 0, true,
         false},
        {"an empty name", false, 0, "", VEDRANO_BACKEND_AUTO, 0, 0, false, true},
    };
    for (const RuleCase &c : cases) {
        SCOPED_TRACE(c.what);
        vedrano::SourceSpec request;
        request.byIndex = c.byIndex;
        request.index = c.index;
        request.name = c.name;
        vedrano::SourceSettings settings;
        settings.backend = c.backend;
        const vedrano::OpenPlan plan = vedrano::planOpen(request, settings);
        EXPECT_EQ(plan.refusal != nullptr, c.refused);
        // An empty name gets no plan worth comparing. The refused index 1800 goes on, since its
        // plan still names GStreamer and camera 0.
        if (c.refused && !c.byIndex)
            continue;
        EXPECT_EQ(plan.api, c.api);
        // CAP_ANY would let OpenCV try its back ends in turn, including those the rule keeps for
        // hosts that ask for them.
        EXPECT_NE(plan.api, cv::CAP_ANY);
        EXPECT_EQ(plan.live, c.live);
        // Live and camera are different things: an RTSP stream is live but no camera, while a
        // request by index is a camera with any back end.
        EXPECT_EQ(plan.isCamera, c.api == cv::CAP_V4L2 || c.byIndex);
        if (c.byIndex) {
            EXPECT_EQ(plan.camera, c.camera);
        }
    }
}

// ---- Settings, on the scripted source -------------------------------------

using CaptureSettings = Scripted;

TEST_F(CaptureSettings, TheCaptureSizeIsAskedUntilChanged) {
    script().frames = {solid(32, 24), solid(32, 24), solid(32, 24)};
    auto startAndStop = [] {
        // Puts the script back to its first frame, so that each start finds the same frames.
        script().reads = 0;
        stdoutOf([] { ASSERT_EQ(startCapture(0), 0); });
    };
    startAndStop();
    // The size is asked once here and must then apply to all three opens that follow, the last of
    // them through vedranoSourceOpenCamera.
    ASSERT_EQ(vedranoSetCaptureSize(640, 480), 0);
    startAndStop();
    startAndStop();
    VedranoSource *camera = vedranoSourceOpenCamera(1);
    ASSERT_NE(camera, nullptr);
    vedranoSourceClose(camera);
    // Zero for both sides brings back the default, seen as 320 x 240 at the end of the expected
    // list. Zero for one side alone is refused, as a later test shows.
    ASSERT_EQ(vedranoSetCaptureSize(0, 0), 0);
    startAndStop();
    EXPECT_EQ(script().sizeRequests,
              (std::vector<std::pair<int, int>>{
                  {320, 240}, {640, 480}, {640, 480}, {640, 480}, {320, 240}}));
}

TEST_F(CaptureSettings, CameraControlsReachCamerasOnly) {
    script().frames = {solid(32, 24)};
    // The controls are set in another order than they are expected below, which shows that the
    // order at the open does not depend on the order of these calls.
    ASSERT_EQ(vedranoSetCameraControl(VEDRANO_CONTROL_AUTO_WB, 0), 0);
    ASSERT_EQ(vedranoSetCameraControl(VEDRANO_CONTROL_EXPOSURE, 156), 0);
    ASSERT_EQ(vedranoSetCameraControl(VEDRANO_CONTROL_AUTO_EXPOSURE, 0), 0);
    stdoutOf([] { ASSERT_EQ(startCapture(2), 0); });
    // Auto exposure goes first, so the manual exposure then holds.
    const std::vector<std::pair<int, double>> all{
        {cv::CAP_PROP_AUTO_EXPOSURE, 0}, {cv::CAP_PROP_EXPOSURE, 156}, {cv::CAP_PROP_AUTO_WB, 0}};
    // The whole list is compared, so the order counts as well as the values.
    EXPECT_EQ(script().properties, all);

    // A file gets none of them.
    script().properties.clear();
    // The earlier capture used up the script's single frame, so it has to be rewound before the
    // next open can read one.
    script().reads = 0;
    stdoutOf([] { ASSERT_EQ(startCaptureFrom("clip.avi"), 0); });
    EXPECT_TRUE(script().properties.empty());

    // NaN leaves a control as the camera has it.
    ASSERT_EQ(vedranoSetCameraControl(VEDRANO_CONTROL_EXPOSURE, std::nan("")), 0);
    script().reads = 0;
    VedranoSource *camera = vedranoSourceOpenCamera(0);
    ASSERT_NE(camera, nullptr);
    vedranoSourceClose(camera);
    // Only the exposure is gone. The two automatic controls set at the top of the test still
    // apply, in the same order as before.
    EXPECT_EQ(script().properties,
              (std::vector<std::pair<int, double>>{{cv::CAP_PROP_AUTO_EXPOSURE, 0},
                                                   {cv::CAP_PROP_AUTO_WB, 0}}));
}

TEST_F(CaptureSettings, TimeoutsAndTheBackEndReachTheOpen) {
    script().frames = {solid(32, 24)};
    // The open and read limits differ, so that a mix-up of the two would show.
    ASSERT_EQ(vedranoSetTimeouts(1500, 700), 0);
    ASSERT_EQ(vedranoSetBackend(VEDRANO_BACKEND_IMAGES), 0);
    stdoutOf([] { ASSERT_EQ(startCaptureFrom("still.png"), 0); });
    // One start must make one open, with no second try through another back end.
    ASSERT_EQ(script().opened.size(), 1u);
    EXPECT_EQ(script().opened[0].plan.api, cv::CAP_IMAGES);
    EXPECT_EQ(script().opened[0].plan.openMs, 1500);
    EXPECT_EQ(script().opened[0].plan.readMs, 700);
}

TEST_F(CaptureSettings, BadSettingsAreRefusedAndKeepTheOldOnes) {
    ASSERT_EQ(vedranoSetCaptureSize(640, 480), 0);
    // Each call has one thing wrong. Both timeouts and both halves of the size take their turn, so
    // a check on the first argument alone would not pass.
    const std::pair<const char *, std::function<int32_t()>> cases[] = {
        {"backend -1", [] { return vedranoSetBackend(-1); }},
        {"backend 5", [] { return vedranoSetBackend(5); }},
        {"open timeout -1", [] { return vedranoSetTimeouts(-1, 0); }},
        {"read timeout -1", [] { return vedranoSetTimeouts(0, -1); }},
        {"width 0 alone", [] { return vedranoSetCaptureSize(0, 240); }},
        {"negative size", [] { return vedranoSetCaptureSize(-320, -240); }},
        {"control 3", [] { return vedranoSetCameraControl(3, 1); }},
        {"control -1", [] { return vedranoSetCameraControl(-1, 1); }},
        {"auto exposure 0.5", [] { return vedranoSetCameraControl(0, 0.5); }},
        {"auto white balance 2", [] { return vedranoSetCameraControl(2, 2); }},
        {"infinite exposure", [] { return vedranoSetCameraControl(1, INFINITY); }},
    };
    // A refusal returns -1 and also leaves a message for vedranoLastError().
    for (const auto &[what, call] : cases) {
        EXPECT_EQ(call(), -1) << what;
        EXPECT_STRNE(vedranoLastError(), "") << what;
    }
    // None of the refused calls may leave a trace: the size is the one set at the top, and the
    // others are still at their defaults. NaN stands for a control that was not set.
    const vedrano::SourceSettings &now = vedrano::sourceSettings();
    EXPECT_EQ(now.backend, VEDRANO_BACKEND_AUTO);
    EXPECT_EQ(now.width, 640);
    EXPECT_EQ(now.openMs, 0);
    EXPECT_TRUE(std::isnan(now.controls[0]));
}

// ---- Frame sources on the scripted source ---------------------------------

using ScriptedSources = Scripted;

TEST_F(ScriptedSources, InfoComesFromTheFirstFrameAndTheSource) {
    script().frames = {solid(40, 30), solid(40, 30)};
    script().fps = 12.5;
    // Stays at 250 for the camera below as well, so the 0 expected there comes from the library
    // and not from the script.
    script().frameCount = 250;
    VedranoSource *file = vedranoSourceOpen("clip.avi");
    ASSERT_NE(file, nullptr) << vedranoLastError();
    VedranoSourceInfo info{};
    ASSERT_EQ(vedranoSourceInfo(file, &info), 0);
    EXPECT_EQ(info.width, 40);
    EXPECT_EQ(info.height, 30);
    EXPECT_EQ(info.fps, 12.5);
    EXPECT_EQ(info.frameCount, 250);
    EXPECT_EQ(info.live, 0);
    vedranoSourceClose(file);

    // A camera never has a length; unknown rates are 0.
    script().reads = 0;
    // NaN stands in for a source that does not know its rate; the host must see 0.
    script().fps = std::nan("");
    VedranoSource *camera = vedranoSourceOpenCamera(0);
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(vedranoSourceInfo(camera, &info), 0);
    EXPECT_EQ(info.fps, 0);
    EXPECT_EQ(info.frameCount, 0);
    EXPECT_EQ(info.live, 1);
    // A camera cannot go back, so the rewind fails here, while the test below rewinds a file.
    EXPECT_EQ(vedranoSourceRewind(camera), -1);
    vedranoSourceClose(camera);
    EXPECT_EQ(vedranoSourceInfo(nullptr, &info), -1);
}

TEST_F(ScriptedSources, ReadsConvertIntoTheCallersBufferAndCountPositions) {
    cv::Mat grey(30, 40, CV_8UC1, cv::Scalar(90));
    // Three kinds of frame: one that fits, one with a single channel and one of twice the size.
    // The empty entry then ends the source.
    script().frames = {noise(40, 30, 1), grey, noise(80, 60, 2), std::nullopt};
    script().fps = 20;
    VedranoSource *source = vedranoSourceOpen("clip.avi");
    ASSERT_NE(source, nullptr);
    // Rows 40 * 3 + 16 bytes apart: the padding must stay untouched.
    const int stride = 40 * 3 + 16;
    std::vector<uint8_t> buffer(static_cast<size_t>(stride) * 30, 0xEE);
    // A view over the caller's buffer with the same row distance. It copies nothing, so it shows
    // what each read wrote.
    const cv::Mat into(30, 40, CV_8UC3, buffer.data(), stride);
    // What each read should give: the first frame as it is, the grey one with 90 in all three
    // channels, and the large one shrunk to 40 x 30 by averaging areas. An exact match is
    // demanded, so the library must use the same filter.
    const cv::Mat expected[] = {
        *script().frames[0], solid(40, 30, {90, 90, 90}), [] {
            cv::Mat small;
            cv::resize(noise(80, 60, 2), small, {40, 30}, 0, 0, cv::INTER_AREA);
            return small;
        }()};
    for (int64_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        // -1 cannot be a valid result, so a read that leaves its output untouched is noticed.
        double seconds = -1;
        int64_t position = -1;
        ASSERT_EQ(vedranoSourceRead(source, buffer.data(), 40, 30, stride, &seconds, &position), 0);
        EXPECT_EQ(position, k);
        // The time is the position divided by the rate: frame 1 at 20 frames a second is at 0.05
        // s.
        EXPECT_DOUBLE_EQ(seconds, k / 20.0);
        EXPECT_EQ(cv::norm(into, expected[k], cv::NORM_INF), 0);
        // Checks the 16 bytes after the 120 bytes of pixels in each row. A copy that treated the
        // buffer as one block would overwrite them.
        for (int row = 0; row < 30; ++row)
            for (int b = 40 * 3; b < stride; ++b)
                ASSERT_EQ(buffer[static_cast<size_t>(row) * stride + b], 0xEE);
    }
    // The end of the source is -2, apart from the -1 of a bad call, so a host can tell them apart.
    // The two null pointers show that time and position need not be asked for.
    EXPECT_EQ(vedranoSourceRead(source, buffer.data(), 40, 30, stride, nullptr, nullptr), -2);
    EXPECT_STRNE(vedranoLastError(), "");

    // Back to the start: the first frame again, at position 0.
    ASSERT_EQ(vedranoSourceRewind(source), 0);
    int64_t position = -1;
    // The earlier read reached the end, so this also shows that a source can be used again after
    // -2.
    ASSERT_EQ(vedranoSourceRead(source, buffer.data(), 40, 30, stride, nullptr, &position), 0);
    EXPECT_EQ(position, 0);
    EXPECT_EQ(cv::norm(into, expected[0], cv::NORM_INF), 0);
    vedranoSourceClose(source);
}

TEST_F(ScriptedSources, FramesThatFitAreReadStraightIntoTheCallersPixels) {
    script().copiesOut = true;
    for (unsigned k = 0; k < 7; ++k)
        script().frames.push_back(noise(k == 3 ? 80 : 40, k == 3 ? 60 : 30, k + 1));
    VedranoSource *source = vedranoSourceOpen("clip.avi");
    ASSERT_NE(source, nullptr);
    // The padding makes the rows non-contiguous, so reading straight into the buffer has to
    // respect the row distance.
    const int stride = 40 * 3 + 4;
    std::vector<uint8_t> buffer(static_cast<size_t>(stride) * 30);
    const cv::Mat into(30, 40, CV_8UC3, buffer.data(), stride);
    for (size_t k = 0; k < 7; ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(vedranoSourceRead(source, buffer.data(), 40, 30, stride, nullptr, nullptr), 0);
        // Shares its pixels with the scripted frame. For the large frame, resize gives `expected`
        // new memory because the size differs, so the script keeps its frame.
        cv::Mat expected = *script().frames[k];
        if (k == 3)
            cv::resize(expected.clone(), expected, {40, 30}, 0, 0, cv::INTER_AREA);
        EXPECT_EQ(cv::norm(into, expected, cv::NORM_INF), 0);
    }
    // The first frame was read at open, before any buffer was known; the one
    // after the larger frame finds out again that frames fit.
    const std::vector<bool> straight{false, true, true, false, false, true, true};
    // Fatal on failure, because the loop below indexes both lists by the same number.
    ASSERT_EQ(script().readInto.size(), straight.size());
    for (size_t k = 0; k < straight.size(); ++k)
        EXPECT_EQ(script().readInto[k] == buffer.data(), straight[k]) << k;
    vedranoSourceClose(source);
}

TEST_F(ScriptedSources, BadReadsAndFailedOpensAnswerAsDocumented) {
    script().frames = {solid(8, 6), solid(8, 6)};
    VedranoSource *source = vedranoSourceOpen("clip.avi");
    ASSERT_NE(source, nullptr);
    uint8_t pixels[8 * 6 * 3];
    // Each call breaks one rule. The shortest row distance allowed is 8 * 3 = 24 bytes, so 23 is
    // one too few.
    const std::pair<const char *, std::function<int32_t()>> bad[] = {
        {"no source", [&] { return vedranoSourceRead(nullptr, pixels, 8, 6, 24, 0, 0); }},
        {"no buffer", [&] { return vedranoSourceRead(source, nullptr, 8, 6, 24, 0, 0); }},
        {"width 0", [&] { return vedranoSourceRead(source, pixels, 0, 6, 24, 0, 0); }},
        {"height -1", [&] { return vedranoSourceRead(source, pixels, 8, -1, 24, 0, 0); }},
        {"stride short", [&] { return vedranoSourceRead(source, pixels, 8, 6, 23, 0, 0); }},
    };
    for (const auto &[what, call] : bad) {
        EXPECT_EQ(call(), -1) << what;
        EXPECT_STRNE(vedranoLastError(), "") << what;
    }
    // The refused calls did not harm the source: a proper read still works, and its success clears
    // the message they left.
    EXPECT_EQ(vedranoSourceRead(source, pixels, 8, 6, 24, nullptr, nullptr), 0);
    EXPECT_STREQ(vedranoLastError(), "");
    vedranoSourceClose(source);
    // Closing a null source is allowed and does nothing.
    vedranoSourceClose(nullptr);

    EXPECT_EQ(vedranoSourceOpen(nullptr), nullptr);
    EXPECT_EQ(vedranoSourceOpen(""), nullptr);
    // Here the open itself fails. Further down the open works but there is no frame to read, and
    // the two must give different messages.
    script().opens = false;
    EXPECT_EQ(vedranoSourceOpenCamera(3), nullptr);
    EXPECT_STREQ(vedranoLastError(), "cannot open the camera");
    script().opens = true;
    script().frames = {};
    script().reads = 0;
    EXPECT_EQ(vedranoSourceOpen("clip.avi"), nullptr);
    EXPECT_STREQ(vedranoLastError(), "no first frame");
    // The library's console stays quiet for sources.
    EXPECT_EQ(stdoutOf([] { EXPECT_EQ(vedranoSourceOpen("clip.avi"), nullptr); }), "");
}

// ---- Real sources through OpenCV ------------------------------------------

TEST(RealSources, ReadsTheClipAsOpenCvDoesStraightIntoTheBuffer) {
    VedranoSource *source = vedranoSourceOpen(kClip);
    ASSERT_NE(source, nullptr) << vedranoLastError();
    VedranoSourceInfo info{};
    ASSERT_EQ(vedranoSourceInfo(source, &info), 0);
    EXPECT_EQ(info.width, 768);
    EXPECT_EQ(info.height, 576);
    EXPECT_DOUBLE_EQ(info.fps, 10);
    EXPECT_EQ(info.frameCount, 795);
    EXPECT_EQ(info.live, 0);

    // A second decoder on the same clip supplies the expected pixels. It names FFmpeg, the back
    // end the rule picks for a file, so both decode alike.
    cv::VideoCapture plain(kClip, cv::CAP_FFMPEG);
    ASSERT_TRUE(plain.isOpened());
    // 64 bytes of padding after each row, so the direct decode is tested on a buffer that is not
    // contiguous.
    const int stride = 768 * 3 + 64;
    std::vector<uint8_t> buffer(static_cast<size_t>(stride) * 576);
    const cv::Mat into(576, 768, CV_8UC3, buffer.data(), stride);
    cv::Mat expected;
    // Starts at -1, so the 0 expected after the loop can come only from rounds that were really
    // measured.
    long steadyAllocations = -1;
    for (int64_t k = 0; k < 12; ++k) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(plain.read(expected));
        double seconds = -1;
        int64_t position = -1;
        // Made after plain.read(), so that only the library's own read is counted.
        MatProbe mats;
        ASSERT_EQ(vedranoSourceRead(source, buffer.data(), 768, 576, stride, &seconds, &position),
                  0);
        // The first two reads are left out. Frame 0 was decoded at the open, before the buffer was
        // known, and the steady state is what matters here.
        if (k >= 2)
            steadyAllocations = std::max(steadyAllocations, mats.allocations);
        EXPECT_EQ(position, k);
        // At 10 frames a second frame k is at k * 0.1 s. A small tolerance is left because the
        // time need not be an exact multiple.
        EXPECT_NEAR(seconds, k * 0.1, 1e-6);
        EXPECT_EQ(cv::norm(into, expected, cv::NORM_INF), 0);
    }
    // Once frames fit, they are decoded into the caller's pixels: no buffer
    // of the library's own in between.
    EXPECT_EQ(steadyAllocations, 0);

    ASSERT_EQ(vedranoSourceRewind(source), 0);
    // Both decoders go back to the start, so the next frame of each must again be the first.
    plain.set(cv::CAP_PROP_POS_FRAMES, 0);
    ASSERT_TRUE(plain.read(expected));
    double seconds = -1;
    ASSERT_EQ(vedranoSourceRead(source, buffer.data(), 768, 576, stride, &seconds, nullptr), 0);
    EXPECT_EQ(seconds, 0);
    EXPECT_EQ(cv::norm(into, expected, cv::NORM_INF), 0);
    vedranoSourceClose(source);
}

// A host reads a source on a thread of its own while its grabber thread
// works: each keeps its own last error.
TEST(RealSources, ASourceOnAThreadOfItsOwnKeepsItsOwnErrors) {
    VedranoSource *source = vedranoSourceOpen(kClip);
    ASSERT_NE(source, nullptr);
    // A null frame is a sure way to leave an error on this thread before the other one starts.
    EXPECT_EQ(vedranoProcessFrame(nullptr, 8, 8, 24), -1);
    const std::string mine = vedranoLastError();
    ASSERT_NE(mine, "");
    std::string theirs;
    int frames = 0;
    std::thread reader([&] {
        std::vector<uint8_t> pixels(768 * 576 * 3);
        // Stops at the first failed read or at any message seen on this thread, such as the one
        // left by the main thread. `frames` then stays below 20 and the check after the join
        // fails.
        for (; frames < 20; ++frames)
            if (vedranoSourceRead(source, pixels.data(), 768, 576, 768 * 3, nullptr, nullptr) !=
                    0 ||
                *vedranoLastError() != '\0')
                break;
        // Provokes an error of another kind on this thread, so that the two messages differ and a
        // mix-up would show.
        vedranoSourceRead(source, nullptr, 768, 576, 768 * 3, nullptr, nullptr);
        theirs = vedranoLastError();
    });
    // The join also makes `theirs` and `frames` ready to be read here without a lock.
    reader.join();
    EXPECT_EQ(vedranoLastError(), mine);
    // A success clears this thread's message, as every call's does.
    vedranoSourceClose(source);
    EXPECT_STREQ(vedranoLastError(), "");
    EXPECT_EQ(frames, 20);
    EXPECT_NE(theirs, "");
    EXPECT_NE(theirs, mine);
}

TEST(RealSources, AGStreamerPipelineDoesNotOpenByDefault) {
    TempDir dir;
    const std::string written = dir / "written.raw";
    // The tee sends the frames to a file as well as to the application, so the file's existence is
    // proof that the pipeline ran.
    const std::string pipeline = "videotestsrc num-buffers=30 ! tee name=t ! queue ! "
                                 "videoconvert ! appsink t. ! queue ! filesink location=" +
                                 written;
    QuietOpenCv quiet;
    // Console and back-end settings apply to the whole library, so this test puts them back
    // itself.
    vedranoSetConsole(VEDRANO_CONSOLE_SILENT, nullptr, nullptr);
    EXPECT_EQ(startCaptureFrom(pipeline.c_str()), -1);
    // A failed start must not leave a grabber behind.
    EXPECT_EQ(myGrabber, nullptr);
    EXPECT_EQ(vedranoSourceOpen(pipeline.c_str()), nullptr);
    vedranoSetConsole(VEDRANO_CONSOLE_STDOUT, nullptr, nullptr);
    EXPECT_FALSE(fs::exists(written));

    // The same string does run once the host asks for GStreamer, so the
    // refusal above is the rule's doing (skipped where the plugins lack).
    ASSERT_EQ(vedranoSetBackend(VEDRANO_BACKEND_GSTREAMER), 0);
    VedranoSource *asked = vedranoSourceOpen(pipeline.c_str());
    // Put back right after the open and ahead of the skip below, which would otherwise leave
    // GStreamer chosen for the tests that follow.
    ASSERT_EQ(vedranoSetBackend(VEDRANO_BACKEND_AUTO), 0);
    if (!asked)
        GTEST_SKIP() << "GStreamer's base plugins are not installed";
    vedranoSourceClose(asked);
    EXPECT_TRUE(fs::exists(written));
}

// Opening a FIFO for reading waits until somebody opens it for writing, and nobody does here. The
// refusal therefore has to come before any back end touches the file.
TEST(RealSources, AFifoIsRefusedWithoutBlocking) {
    TempDir dir;
    const std::string fifo = dir / "no-writer";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // One clock for all the attempts below; the check at the end covers them together.
    const auto began = std::chrono::steady_clock::now();
    std::string out = stdoutOf([&] { EXPECT_EQ(startCaptureFrom(fifo.c_str()), -1); });
    EXPECT_NE(out.find("startCaptureFrom: cannot open source " + fifo + ": "), std::string::npos)
        << out;
    EXPECT_NE(out.find("FIFO"), std::string::npos) << out;
    EXPECT_NE(std::string(vedranoLastError()).find("FIFO"), std::string::npos);
    EXPECT_EQ(vedranoSourceOpen(fifo.c_str()), nullptr);
    EXPECT_NE(std::string(vedranoLastError()).find("FIFO"), std::string::npos);
    // Nor as the first frame of an image sequence.
    const std::string first = dir / "seq0001.png";
    ASSERT_EQ(::mkfifo(first.c_str(), 0600), 0);
    EXPECT_EQ(vedranoSourceOpen((dir / "seq%04d.png").c_str()), nullptr);
    EXPECT_NE(std::string(vedranoLastError()).find("FIFO"), std::string::npos);
    // Even the back end the host chose never gets it.
    ASSERT_EQ(vedranoSetBackend(VEDRANO_BACKEND_FFMPEG), 0);
    EXPECT_EQ(vedranoSourceOpen(fifo.c_str()), nullptr);
    ASSERT_EQ(vedranoSetBackend(VEDRANO_BACKEND_AUTO), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - began, wall_clock::bound(std::chrono::seconds(5)));
}

// Failed opens, a thousand times each: memory and descriptors stay put.
TEST(RealSources, FailedOpensLeakNothing) {
    TempDir dir;
    // The empty and the garbage file exist and get past a check for presence; the missing one does
    // not.
    const std::string empty = dir / "empty.avi", garbage = dir / "garbage.avi";
    std::ofstream(empty).close();
    {
        std::ofstream out(garbage, std::ios::binary);
        // One channel of 64 x 64 noise is 4096 bytes in one block, which the write below relies
        // on. The fixed seed makes the file the same in each run.
        cv::Mat bytes = noise(64, 64, 7, CV_8UC1);
        out.write(reinterpret_cast<const char *>(bytes.data), 64 * 64);
    }
    const std::string missing = dir / "missing.avi";
    // Each entry returns true when the open failed as it should. They mix the grabber's calls with
    // those for sources, since the two clean up separately.
    const std::pair<const char *, std::function<bool()>> cases[] = {
        {"a missing file", [&] { return startCaptureFrom(missing.c_str()) == -1; }},
        {"an empty file", [&] { return vedranoSourceOpen(empty.c_str()) == nullptr; }},
        {"a file that is no video", [&] { return startCaptureFrom(garbage.c_str()) == -1; }},
        {"a missing camera", [] { return startCapture(57) == -1; }},
        {"a missing camera, as a source", [] { return vedranoSourceOpenCamera(57) == nullptr; }},
    };
    QuietOpenCv quiet;
    vedranoSetConsole(VEDRANO_CONSOLE_SILENT, nullptr, nullptr);
    for (const auto &[what, fails] : cases) {
        SCOPED_TRACE(what);
        for (int i = 0; i < 20; ++i) // OpenCV's one-time set-up
            ASSERT_TRUE(fails());
        // The baseline is taken after the warm-up and anew for each case, so one case's growth
        // does not count against the next.
        const long fds = openDescriptors(), rss = residentBytes();
        for (int i = 0; i < 1000; ++i)
            ASSERT_TRUE(fails());
        EXPECT_EQ(openDescriptors(), fds);
        if (!kFreedMemoryIsHeld) {
            // The limit is 8 MiB over 1000 failures, about 8 KiB for each. The allocator may grow
            // a little, but a frame buffer lost each time would go well past it.
            EXPECT_LT(residentBytes() - rss, 8L << 20);
        }
    }
    vedranoSetConsole(VEDRANO_CONSOLE_STDOUT, nullptr, nullptr);
    EXPECT_EQ(myGrabber, nullptr);
}

TEST(RealSources, RefusalsSayWhy) {
    TempDir dir;
    const std::string empty = dir / "empty.avi";
    std::ofstream(empty).close();
    const std::pair<std::string, const char *> cases[] = {
        {dir / "missing.avi", "no such file"},
        {empty, "the source is an empty file"},
        {dir / "", "the source is a directory"},
    };
    // Each reason is looked for twice: on the console after the source's name, and alone in
    // vedranoLastError().
    for (const auto &[name, why] : cases) {
        std::string out = stdoutOf([&] { EXPECT_EQ(startCaptureFrom(name.c_str()), -1); });
        EXPECT_NE(out.find(std::string("cannot open source ") + name + ": " + why),
                  std::string::npos)
            << out;
        EXPECT_STREQ(vedranoLastError(), why);
    }
}

// ---- Timeouts, on loopback ------------------------------------------------

// A TCP listener on 127.0.0.1 that accepts and sends `payload`, then stays
// silent until the test ends.
class SilentServer {
  public:
    // After a failed bind or listen the port stays 0 and no thread is started, so a test can check
    // port() to see whether the server is there.
    explicit SilentServer(std::string payload = "") : payload_(std::move(payload)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so the port is 0 and the system picks a free one; getsockname then writes the
        // real address back into this variable.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        // Started last, when the listener and the port are set and no longer change.
        thread_ = std::thread([this] { serve(); });
    }
    ~SilentServer() {
        // Set ahead of the join, or the join would wait for the loop's own limit of 30 s. The
        // listener is closed after the thread has stopped using it.
        done_ = true;
        if (thread_.joinable())
            thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }

  private:
    void serve() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int client = -1;
        while (!done_ && std::chrono::steady_clock::now() < until) {
            // Watches the listener until a client is there, then the client. The 50 ms limit on
            // the poll is what lets the loop look at done_ again.
            pollfd ready{client < 0 ? listener_ : client, POLLIN, 0};
            // One client is accepted. A later connection is completed by the system and waits in
            // the listen queue, so it finds the same silence.
            if (::poll(&ready, 1, 50) <= 0 || client >= 0)
                continue;
            client = ::accept(listener_, nullptr, nullptr);
            // send may take part of the data, so the loop goes on from where it stopped. With an
            // empty payload it sends nothing, and the client just waits.
            for (size_t sent = 0; client >= 0 && sent < payload_.size();) {
                // MSG_NOSIGNAL turns a write to a closed connection into an error result; without
                // it the signal SIGPIPE would end the test program.
                const ssize_t n =
                    ::send(client, payload_.data() + sent, payload_.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<size_t>(n);
            }
        }
        if (client >= 0)
            ::close(client);
    }
    std::string payload_;
    int listener_ = -1, port_ = 0;
    // Atomic because the destructor sets it on one thread while serve() reads it on another.
    std::atomic<bool> done_{false};
    std::thread thread_;
};

double secondsSince(std::chrono::steady_clock::time_point began) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

TEST(Timeouts, SilentNetworkSourcesGiveUpInTime) {
    SilentServer server;
    // Port 0 would mean that the server did not start, and the test would then measure refused
    // connections and not silence.
    ASSERT_NE(server.port(), 0);
    const std::string port = std::to_string(server.port());
    ASSERT_EQ(vedranoSetTimeouts(500, 500), 0);
    // Two connections that are accepted but stay silent, and a UDP port on which nothing is sent.
    // Flipping the lowest bit gives a neighbour of the server's port, for example 40001 for 40000.
    const std::string sources[] = {"tcp://127.0.0.1:" + port,
                                   "http://127.0.0.1:" + port + "/stream.mjpg",
                                   "udp://127.0.0.1:" + std::to_string(server.port() ^ 1)};
    QuietOpenCv quiet;
    for (const std::string &source : sources) {
        SCOPED_TRACE(source);
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(vedranoSourceOpen(source.c_str()), nullptr);
        // Without the bound FFmpeg waits 30 s or more, or for ever for UDP.
        EXPECT_LT(secondsSince(began), 5.0);
        vedranoSetConsole(VEDRANO_CONSOLE_SILENT, nullptr, nullptr);
        EXPECT_EQ(startCaptureFrom(source.c_str()), -1);
        vedranoSetConsole(VEDRANO_CONSOLE_STDOUT, nullptr, nullptr);
        // Counts from the same start as the check above, so 10 s is the limit for both opens
        // together.
        EXPECT_LT(secondsSince(began), 10.0);
    }
    // The timeouts outlast this test, so they go back to 0, the default.
    ASSERT_EQ(vedranoSetTimeouts(0, 0), 0);
}

TEST(Timeouts, AStreamThatStallsEndsItsReadsInTime) {
    TempDir dir;
    const std::string clip = dir / "clip.ts";
    // Four seconds at 25 frames a second make 100 frames. An MPEG transport stream can be read
    // from a connection without seeking, as the server needs.
    const std::string make = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25 "
                             "-t 4 -c:v mpeg1video -f mpegts " +
                             clip;
    ASSERT_EQ(std::system(make.c_str()), 0);
    std::ifstream in(clip, std::ios::binary);
    // The whole clip is sent at the start, after which the connection stays open without further
    // data.
    SilentServer server(std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_EQ(vedranoSetTimeouts(5000, 500), 0);
    VedranoSource *source =
        vedranoSourceOpen(("tcp://127.0.0.1:" + std::to_string(server.port())).c_str());
    // Changed back right after the open and before any read. The test therefore relies on the
    // source keeping the 500 ms it was opened with.
    ASSERT_EQ(vedranoSetTimeouts(0, 0), 0);
    ASSERT_NE(source, nullptr) << vedranoLastError();
    VedranoSourceInfo info{};
    ASSERT_EQ(vedranoSourceInfo(source, &info), 0);
    EXPECT_EQ(info.live, 1);
    // A live stream has no length, although the clip behind it has.
    EXPECT_EQ(info.frameCount, 0);
    std::vector<uint8_t> pixels(160 * 120 * 3);
    int frames = 0;
    int32_t result = 0;
    auto began = std::chrono::steady_clock::now();
    while ((result = vedranoSourceRead(source, pixels.data(), 160, 120, 480, nullptr, nullptr)) ==
           0) {
        ++frames;
        // Restarted after each good frame, so the final check measures the last read alone and not
        // the playing time.
        began = std::chrono::steady_clock::now();
    }
    // The connection stays open and silent: only the read bound ends it.
    EXPECT_EQ(result, -2);
    // More than half of the 100 frames must arrive. The exact number is left open, because the
    // decoder may hold some back when the stream stalls.
    EXPECT_GT(frames, 50);
    EXPECT_LT(secondsSince(began), 5.0);
    vedranoSourceClose(source);
}

// An image sequence whose frames grow from 320 x 240 to 640 x 480: a white
// square walks over a 4 x 3 grid on black, and the table follows it on both
// sides of the change.
class SizeChange : public ::testing::Test {
  protected:
    TempDir dir;
    // Built from `dir`, so it has to be declared after it.
    std::string pattern = dir / "frame%03d.png";
    // Frames 0 to 5 have the small size and 6 to 11 the large one. The square goes round the four
    // columns, so it visits each of them on both sides of the change.
    static constexpr int kFrames = 12, kSwitch = 6;

    static int cellOf(int k) { return k % 4; } // the column of row 1
    void SetUp() override {
        for (int k = 0; k < kFrames; ++k) {
            // Doubles the frame and the square together, so the square covers the same cell of the
            // 4 x 3 grid at both sizes. Frame 7 has its square at x = 480, y = 160, 160 pixels
            // wide: column 3 of row 1 at 640 x 480.
            const int scale = k < kSwitch ? 1 : 2;
            cv::Mat frame(240 * scale, 320 * scale, CV_8UC3, cv::Scalar::all(0));
            if (k > 0) // frame 0, all black, becomes the reference
                frame(cv::Rect(cellOf(k) * 80 * scale, 80 * scale, 80 * scale, 80 * scale))
                    .setTo(cv::Scalar::all(255));
            char name[64];
            std::snprintf(name, sizeof name, "frame%03d.png", k);
            ASSERT_TRUE(cv::imwrite(dir / name, frame));
        }
    }
    // Frame k against a reference whose square is in `referenceColumn` (-1:
    // an all-black reference).
    static std::vector<int32_t> expectedTable(int k, int referenceColumn) {
        // Twelve cells row by row, so row 1 starts at index 4.
        std::vector<int32_t> cells(12, -1);
        if (referenceColumn >= 0)
            cells[4 + referenceColumn] = 1;
        // Comes after the reference's cell because it may overwrite it. With the reference in
        // column 1, frame 6 gives cells 5 and 6: one square left and another appeared. Frame 9 has
        // its square in column 1 too, so nothing differs and the table is all -1.
        cells[4 + cellOf(k)] = cellOf(k) == referenceColumn ? -1 : 1;
        return cells;
    }
};

TEST_F(SizeChange, TheGrabberKeepsDetectingAfterTheSwitch) {
    stdoutOf([&] { ASSERT_EQ(startCaptureFrom(pattern.c_str()), 0); });
    ASSERT_NE(myGrabber, nullptr);
    // Cells of 80 x 80 pixels on the small frames, the size of the square, so it fills one cell
    // and touches no other.
    setGrid(4, 3, 30, 0.5f);
    // The first call renews the reference with frame 1, its square in column 1.
    ASSERT_EQ(process(), 0);
    // The frame that becomes the reference cannot differ from itself, so the table is empty.
    EXPECT_EQ(table(), std::vector<int32_t>(12, -1));
    // Runs across the change at frame 6 with the same expectation on both sides: the reference
    // stays the small frame 1 throughout.
    for (int k = 2; k < kFrames; ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(process(), 0);
        EXPECT_EQ(table(), expectedTable(k, 1));
    }
    // The reference was not replaced by a large frame; incoming frames are compared at its size.
    EXPECT_EQ(getBaseFrame()->width, 320);
    stdoutOf([] { stopCapture(); });
}

TEST_F(SizeChange, ASourceConvertsEveryFrameToTheCallersSize) {
    VedranoSource *source = vedranoSourceOpen(pattern.c_str());
    ASSERT_NE(source, nullptr) << vedranoLastError();
    VedranoSourceInfo info{};
    ASSERT_EQ(vedranoSourceInfo(source, &info), 0);
    // The information describes the first frame and says nothing about the later, larger ones.
    EXPECT_EQ(info.width, 320);
    EXPECT_EQ(info.frameCount, kFrames);
    // The host fixes 320 x 240 for the whole run, and the source has to deliver that size for the
    // large frames too.
    ASSERT_EQ(vedranoStartHost(320, 240), 0);
    setGrid(4, 3, 30, 0.5f);
    std::vector<uint8_t> pixels(320 * 240 * 3);
    for (int k = 0; k < kFrames; ++k) {
        SCOPED_TRACE(k);
        double seconds = -1;
        ASSERT_EQ(vedranoSourceRead(source, pixels.data(), 320, 240, 320 * 3, &seconds, nullptr),
                  0);
        // Images carry no frame rate, so the times come from an assumed 25 a second: frame 5 is at
        // 0.2 s.
        EXPECT_DOUBLE_EQ(seconds, k / 25.0); // no rate of its own
        ASSERT_EQ(vedranoProcessFrame(pixels.data(), 320, 240, 320 * 3), 0);
        // Here frame 0, all black, is the reference, unlike in the test above. The -1 says that
        // there is no square in it, so each later frame sets exactly one cell.
        EXPECT_EQ(table(), k == 0 ? std::vector<int32_t>(12, -1) : expectedTable(k, -1));
    }
    // One read beyond the last image reports the end; the sequence does not start over.
    EXPECT_EQ(vedranoSourceRead(source, pixels.data(), 320, 240, 320 * 3, nullptr, nullptr), -2);
    vedranoSourceClose(source);
    stdoutOf([] { stopCapture(); });
}

} // namespace
