// Frames from OpenCV's video capture: a camera by index, or a file, an
// image-sequence pattern or a stream URL by name, each with the one back end
// made for it.  Letting OpenCV walk its back ends costs memory and time on
// every failed open and lets a source string become a GStreamer pipeline.
#include "alloc.hpp"
#include "backends.hpp"
#include "console.hpp"
#include "vedrano.h"

#include <opencv2/videoio.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace vedrano {
namespace {

// "scheme://..." as RFC 3986 spells a scheme; its length, or 0.
std::size_t urlScheme(const std::string &name) {
    const std::size_t colon = name.find("://");
    if (colon == std::string::npos || colon == 0 ||
        !std::isalpha(static_cast<unsigned char>(name[0])))
        return 0;
    for (std::size_t i = 0; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
            return 0;
    }
    return colon;
}

bool networkScheme(std::string scheme) {
    for (char &c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char *live : {"rtsp", "rtsps", "rtmp", "rtmps", "udp", "tcp", "http", "https", "rtp",
                             "srt", "mms", "mmsh"})
        if (scheme == live)
            return true;
    return false;
}

// A printf-style frame number: "%d", "%04d", "%4d".
bool sequencePattern(const std::string &name) {
    for (std::size_t at = name.find('%'); at != std::string::npos; at = name.find('%', at + 1)) {
        std::size_t i = at + 1;
        while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])))
            ++i;
        if (i < name.size() && name[i] == 'd')
            return true;
    }
    return false;
}

bool characterDevice(const std::string &name) {
    struct stat info {};
    return ::stat(name.c_str(), &info) == 0 && S_ISCHR(info.st_mode);
}

// Why a local path must not be handed to a back end, or nullptr.  A FIFO
// would block the open until a writer comes; an empty file gives nothing.
const char *refuseLocalPath(const std::string &name) {
    struct stat info {};
    if (::stat(name.c_str(), &info) != 0)
        return "no such file";
    if (S_ISFIFO(info.st_mode))
        return "the source is a FIFO, which would block the open: refused";
    if (S_ISDIR(info.st_mode))
        return "the source is a directory";
    if (S_ISREG(info.st_mode) && info.st_size == 0)
        return "the source is an empty file";
    return nullptr;
}

// The image reader opens every frame of a sequence as a file, so a FIFO in
// the first place (frame 0, or 1 where the reader starts) would block the
// open.  The pattern is expanded here by hand: it is the host's text, never
// a format string.
const char *refuseSequenceStart(const std::string &pattern) {
    const std::size_t at = pattern.find('%');
    if (at == std::string::npos)
        return nullptr;
    std::size_t end = at + 1;
    while (end < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[end])))
        ++end;
    if (end >= pattern.size() || pattern[end] != 'd')
        return nullptr; // not the reader's pattern: it refuses the name itself
    std::size_t width = 0;
    for (std::size_t i = at + 1; i < end; ++i)
        width = std::min<std::size_t>(width * 10 + (pattern[i] - '0'), 64);
    for (const char *index : {"0", "1"}) {
        std::string number(index);
        if (number.size() < width)
            number.insert(0, width - number.size(), '0');
        const std::string name = pattern.substr(0, at) + number + pattern.substr(end + 1);
        struct stat info {};
        if (::stat(name.c_str(), &info) == 0 && S_ISFIFO(info.st_mode))
            return "the first frame of the sequence is a FIFO, which would block the open: "
                   "refused";
    }
    return nullptr;
}

constexpr const char *kGStreamerRefused =
    "GStreamer opens only after vedranoSetBackend(VEDRANO_BACKEND_GSTREAMER)";

class OpenCvSource final : public FrameSource {
  public:
    bool open(const SourceSpec &request) {
        const OpenPlan &plan = request.plan;
        api_ = plan.api;
        live_ = plan.live;
        if (request.byIndex)
            return capture_.open(plan.camera, plan.api);
        int pairs[4];
        std::size_t n = 0;
        if (plan.api == cv::CAP_FFMPEG) {
            // Read at open only, and only by the FFmpeg back end.
            if (plan.openMs > 0) {
                pairs[n++] = cv::CAP_PROP_OPEN_TIMEOUT_MSEC;
                pairs[n++] = plan.openMs;
            }
            if (plan.readMs > 0) {
                pairs[n++] = cv::CAP_PROP_READ_TIMEOUT_MSEC;
                pairs[n++] = plan.readMs;
            }
        }
        return capture_.open(request.name, plan.api, std::vector<int>(pairs, pairs + n));
    }
    void requestSize(int width, int height) override {
        capture_.set(cv::CAP_PROP_FRAME_WIDTH, width);
        capture_.set(cv::CAP_PROP_FRAME_HEIGHT, height);
    }
    bool read(cv::Mat &frame) override { return capture_.read(frame) && !frame.empty(); }
    bool setProperty(int property, double value) override {
        // V4L2 takes the driver's menu values: 3 is aperture priority
        // (automatic), 1 manual.
        if (property == cv::CAP_PROP_AUTO_EXPOSURE && api_ == cv::CAP_V4L2)
            value = value != 0 ? 3 : 1;
        return capture_.set(property, value);
    }
    double property(int property) const override {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        switch (property) {
        case cv::CAP_PROP_POS_MSEC:
            // Only FFmpeg's are media time; V4L2's come from a system clock.
            if (api_ != cv::CAP_FFMPEG)
                return nan;
            break;
        case cv::CAP_PROP_FPS:
            // The image reader answers 1 whatever the sequence is.
            if (api_ == cv::CAP_IMAGES)
                return nan;
            break;
        case cv::CAP_PROP_FRAME_COUNT:
            if (live_)
                return nan;
            break;
        default:
            break;
        }
        const double value = capture_.get(property);
        return value > 0 || (value == 0 && property == cv::CAP_PROP_POS_MSEC) ? value : nan;
    }

  private:
    cv::VideoCapture capture_;
    int api_ = 0;
    bool live_ = false;
};

} // namespace

OpenPlan planOpen(const SourceSpec &request, const SourceSettings &settings) {
    OpenPlan plan;
    plan.openMs = settings.openMs;
    plan.readMs = settings.readMs;
    if (request.byIndex) {
        plan.isCamera = plan.live = true;
        if (request.index < 100) {
            plan.api = cv::CAP_V4L2;
            plan.camera = request.index;
        } else {
            // OpenCV's own reading of a large index: back end + device.
            plan.api = request.index / 100 * 100;
            plan.camera = request.index % 100;
            if (plan.api == cv::CAP_GSTREAMER && settings.backend != VEDRANO_BACKEND_GSTREAMER)
                plan.refusal = kGStreamerRefused;
        }
        return plan;
    }
    const std::string &name = request.name;
    if (name.empty()) {
        plan.refusal = "no source given";
        return plan;
    }
    if (settings.backend == VEDRANO_BACKEND_GSTREAMER) {
        // A pipeline description, handed over as the host asked.
        plan.api = cv::CAP_GSTREAMER;
        plan.live = true;
        return plan;
    }
    const std::size_t scheme = urlScheme(name);
    const bool pattern = sequencePattern(name);
    plan.localPath = scheme == 0 && !pattern;
    const bool device = plan.localPath && characterDevice(name);
    switch (settings.backend) {
    case VEDRANO_BACKEND_V4L2:
        plan.api = cv::CAP_V4L2;
        break;
    case VEDRANO_BACKEND_FFMPEG:
        plan.api = cv::CAP_FFMPEG;
        break;
    case VEDRANO_BACKEND_IMAGES:
        plan.api = cv::CAP_IMAGES;
        break;
    default:
        // A character device is a camera node such as /dev/video0 or a
        // /dev/v4l/by-id link to one.
        plan.api = scheme    ? cv::CAP_FFMPEG
                   : pattern ? cv::CAP_IMAGES
                   : device  ? cv::CAP_V4L2
                             : cv::CAP_FFMPEG;
    }
    plan.isCamera = plan.api == cv::CAP_V4L2;
    plan.live = plan.isCamera || (scheme && networkScheme(name.substr(0, scheme)));
    return plan;
}

FrameSource *openOpenCvSource(const SourceSpec &request) {
    if (!request.byIndex) {
        const char *refusal = request.plan.localPath ? refuseLocalPath(request.name)
                              : request.plan.api == cv::CAP_IMAGES
                                  ? refuseSequenceStart(request.name)
                                  : nullptr;
        if (refusal) {
            setLastError(refusal);
            return nullptr;
        }
    }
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
