// Frames from OpenCV's video capture: a camera by index, or a file, an
// image-sequence pattern or a stream URL by name.
#include "alloc.hpp"
#include "backends.hpp"

#include <opencv2/videoio.hpp>

namespace vedrano {
namespace {

class OpenCvSource final : public FrameSource {
  public:
    bool open(const SourceSpec &request) {
        return request.byIndex ? capture_.open(request.index) : capture_.open(request.name);
    }
    void requestSize(int width, int height) override {
        capture_.set(cv::CAP_PROP_FRAME_WIDTH, width);
        capture_.set(cv::CAP_PROP_FRAME_HEIGHT, height);
    }
    bool read(cv::Mat &frame) override { return capture_.read(frame) && !frame.empty(); }

  private:
    cv::VideoCapture capture_;
};

} // namespace

FrameSource *openOpenCvSource(const SourceSpec &request) {
    auto *source = create<OpenCvSource>();
    if (!source)
        return nullptr;
    bool opened = false;
    try {
        opened = source->open(request);
    } catch (...) {
    }
    if (!opened) {
        destroy(source);
        return nullptr;
    }
    return source;
}

} // namespace vedrano
