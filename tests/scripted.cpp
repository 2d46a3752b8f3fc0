#include "scripted.hpp"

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
        const std::size_t at = static_cast<std::size_t>(s.reads++);
        if (at >= s.frames.size() || !s.frames[at])
            return false;
        frame = *s.frames[at]; // shares the scripted pixels, as a capture would
        return true;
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
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

void Scripted::SetUp() {
    script() = SourceScript{};
    window().keys.clear();
    window().shown.clear();
    window().calls.clear();
    vedrano::setBackends(openScripted, &window());
}

void Scripted::TearDown() {
    stdoutOf([] { stopCapture(); });
    vedrano::setBackends(nullptr, nullptr);
}

void Scripted::open(std::vector<std::optional<cv::Mat>> frames) {
    script().frames = std::move(frames);
    script().reads = 0;
    std::string out = stdoutOf([] { ASSERT_EQ(startCapture(0), 0); });
    ASSERT_NE(myGrabber, nullptr) << out;
}

} // namespace vt
