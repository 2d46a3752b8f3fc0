/*
 * Replays a per-test script of frames to the library and records what it asks for. Source, fixture
 * and tests share one script object and one window object, both function-local statics. SetUp
 * resets them before installing the backends, so a test changes the script's flags after SetUp and
 * before open(), which replaces just the frames and the read position.
 */
#include "scripted.hpp"

#include <opencv2/videoio.hpp>

namespace vt {
namespace {

class ScriptedSource final : public vedrano::FrameSource {
  public:
    void requestSize(int width, int height) override {
        script().sizeRequests.emplace_back(width, height);
    }
    bool read(cv::Mat &frame) override {
        SourceScript &s = script();
        if (s.throws)
            CV_Error(cv::Error::StsError, "\nthe back end broke\nin the middle of a read\n");
        // The position advances on gaps and past the end too, but not on a throwing read. With
        // frames {A, nullopt, B}, the reads give A, false, B, then false.
        const std::size_t at = static_cast<std::size_t>(s.reads++);
        if (at >= s.frames.size() || !s.frames[at])
            return false;
        if (s.copiesOut)
            s.frames[at]->copyTo(frame);
        else
            frame = *s.frames[at]; // shares the scripted pixels, as a capture would
        s.readInto.push_back(frame.data);
        return true;
    }
    bool setProperty(int property, double value) override {
        SourceScript &s = script();
        s.properties.emplace_back(property, value);
        // Only a seek to frame 0 with rewinds set restarts the script; other seeks return false,
        // and other properties are recorded and accepted.
        if (property != cv::CAP_PROP_POS_FRAMES || value != 0 || !s.rewinds)
            return property != cv::CAP_PROP_POS_FRAMES;
        s.reads = 0;
        return true;
    }
    double property(int property) const override {
        switch (property) {
        case cv::CAP_PROP_FPS:
            return script().fps;
        case cv::CAP_PROP_FRAME_COUNT:
            return script().frameCount;
        default:
            return std::numeric_limits<double>::quiet_NaN();
        }
    }
};

vedrano::FrameSource *openScripted(const vedrano::SourceSpec &request) {
    script().opened.push_back(request);
    if (!script().opens)
        return nullptr;
    return vedrano::create<ScriptedSource>();
}

} // namespace

SourceScript &script() {
    static SourceScript instance;
    return instance;
}

ScriptedWindow &window() {
    static ScriptedWindow instance;
    return instance;
}

cv::Mat solid(int width, int height, cv::Scalar colour) {
    return cv::Mat(height, width, CV_8UC3, colour);
}

cv::Mat noise(int width, int height, unsigned seed, int type) {
    cv::Mat m(height, width, type);
    cv::RNG rng(seed);
    // The upper bound is exclusive, so bytes span 0 to 255.
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

void Scripted::SetUp() {
    script() = SourceScript{};
    vedrano::sourceSettings() = vedrano::SourceSettings{};
    window().keys.clear();
    window().shown.clear();
    window().calls.clear();
    vedrano::setBackends(openScripted, &window());
}

void Scripted::TearDown() {
    // Stops the capture while the scripted backends are still installed, swallowing its output.
    stdoutOf([] { stopCapture(); });
    vedrano::setBackends(nullptr, nullptr);
    vedrano::sourceSettings() = vedrano::SourceSettings{};
}

void Scripted::open(std::vector<std::optional<cv::Mat>> frames) {
    script().frames = std::move(frames);
    script().reads = 0;
    // A failed ASSERT here leaves just the lambda, so myGrabber is checked again below.
    std::string out = stdoutOf([] { ASSERT_EQ(startCapture(0), 0); });
    ASSERT_NE(myGrabber, nullptr) << out;
}

} // namespace vt
