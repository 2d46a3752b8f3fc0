// Frame sources of the host's own, opened by the same rules as the grabber's
// camera, and the settings those rules read.  A source touches no grabber
// state and prints nothing, so a host may read it on a thread of its own.
#include "alloc.hpp"
#include "backends.hpp"
#include "capture_handle.hpp"
#include "console.hpp"
#include "guard.hpp"
#include "vedrano.h"

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <cmath>

struct VedranoSource {
    vedrano::FrameSource *source = nullptr;
    VedranoSourceInfo info{};
    cv::Mat frame; // frames that cannot be read straight into the caller's buffer
    vedrano::FrameBuffers buffers;
    bool firstPending = false; // `frame` holds the first frame, read at open
    bool fitsCaller = false;   // the last frame had the caller's size and layout
    int64_t delivered = 0;     // frames handed out since open or rewind

    ~VedranoSource() { vedrano::destroy(source); }
};

namespace vedrano {
namespace {

// Without a frame rate, FFmpeg's assumption for image sequences.
constexpr double kAssumedFps = 25.0;

VedranoSource *openSourceHandle(SourceSpec &request) {
    const char *why = nullptr;
    bool refused = false;
    auto *handle = create<VedranoSource>();
    if (!handle) {
        setLastError("out of memory");
        return nullptr;
    }
    handle->source = openByRules(request, why, refused);
    if (!handle->source) {
        destroy(handle);
        setLastError(why);
        return nullptr;
    }
    // The first frame gives the size, and proves the source delivers.
    if (!handle->source->read(handle->frame) || handle->frame.empty()) {
        destroy(handle);
        setLastError("no first frame");
        return nullptr;
    }
    handle->firstPending = true;
    VedranoSourceInfo &info = handle->info;
    info.width = handle->frame.cols;
    info.height = handle->frame.rows;
    const double fps = handle->source->property(cv::CAP_PROP_FPS);
    info.fps = std::isfinite(fps) && fps > 0 ? fps : 0;
    const double count = handle->source->property(cv::CAP_PROP_FRAME_COUNT);
    info.live = request.plan.live ? 1 : 0;
    info.frameCount = !info.live && std::isfinite(count) && count >= 1
                          ? static_cast<int64_t>(std::llround(count))
                          : 0;
    clearLastError();
    return handle;
}

VedranoSource *guardedOpen(SourceSpec &request) {
    VedranoSource *opened = nullptr;
    try {
        opened = openSourceHandle(request);
    } catch (...) {
        setLastError("the source failed while opening");
    }
    return opened;
}

// Reads the next frame into `target`: straight into the caller's pixels while
// frames keep fitting them, else through the handle's own frame.
bool readInto(VedranoSource &s, cv::Mat &target) {
    if (s.firstPending) {
        s.firstPending = false;
    } else if (s.fitsCaller) {
        cv::Mat view = target;
        if (!s.source->read(view) || view.empty())
            return false;
        if (view.data == target.data)
            return true;
        // The source gave its own storage (another size, or a source that
        // hands out shared frames): keep it for the conversion below.
        s.frame = view;
    } else if (!s.source->read(s.frame) || s.frame.empty()) {
        return false;
    }
    s.fitsCaller = s.frame.size() == target.size() && s.frame.type() == CV_8UC3;
    // A resize writes straight into the caller's pixels (the header has
    // their size and type, so nothing is allocated); other conversions
    // land in the handle's buffers and are copied once.
    if (s.frame.size() != target.size())
        s.buffers.sized = target;
    const cv::Mat &fitted = conformFrame(s.frame, target.size(), s.buffers);
    if (fitted.data != target.data)
        fitted.copyTo(target);
    return true;
}

} // namespace
} // namespace vedrano

extern "C" {

VEDRANO_API int32_t vedranoSetBackend(int32_t backend) {
    if (backend < VEDRANO_BACKEND_AUTO || backend > VEDRANO_BACKEND_GSTREAMER) {
        vedrano::setLastError("vedranoSetBackend: unknown back end");
        return -1;
    }
    vedrano::sourceSettings().backend = backend;
    vedrano::clearLastError();
    return 0;
}

VEDRANO_API int32_t vedranoSetTimeouts(int32_t openMs, int32_t readMs) {
    if (openMs < 0 || readMs < 0) {
        vedrano::setLastError("vedranoSetTimeouts: a timeout below 0");
        return -1;
    }
    vedrano::sourceSettings().openMs = openMs;
    vedrano::sourceSettings().readMs = readMs;
    vedrano::clearLastError();
    return 0;
}

VEDRANO_API int32_t vedranoSetCaptureSize(int32_t width, int32_t height) {
    const bool unset = width == 0 && height == 0;
    if (!unset && (width < 1 || height < 1)) {
        vedrano::setLastError("vedranoSetCaptureSize: both sides above 0, or both 0");
        return -1;
    }
    vedrano::sourceSettings().width = width;
    vedrano::sourceSettings().height = height;
    vedrano::clearLastError();
    return 0;
}

VEDRANO_API int32_t vedranoSetCameraControl(int32_t control, double value) {
    const bool onOff =
        control == VEDRANO_CONTROL_AUTO_EXPOSURE || control == VEDRANO_CONTROL_AUTO_WB;
    if (control < VEDRANO_CONTROL_AUTO_EXPOSURE || control > VEDRANO_CONTROL_AUTO_WB ||
        std::isinf(value) || (onOff && !std::isnan(value) && value != 0 && value != 1)) {
        vedrano::setLastError("vedranoSetCameraControl: unknown control or value out of range");
        return -1;
    }
    vedrano::sourceSettings().controls[control] = value;
    vedrano::clearLastError();
    return 0;
}

VEDRANO_API VedranoSource *vedranoSourceOpen(const char *source) {
    if (!source || !*source) {
        vedrano::setLastError("no source given");
        return nullptr;
    }
    return vedrano::guarded<VedranoSource *>(nullptr, [&] {
        vedrano::SourceSpec request;
        request.byIndex = false;
        request.name = source;
        return vedrano::guardedOpen(request);
    });
}

VEDRANO_API VedranoSource *vedranoSourceOpenCamera(int32_t index) {
    return vedrano::guarded<VedranoSource *>(nullptr, [&] {
        vedrano::SourceSpec request;
        request.index = index;
        return vedrano::guardedOpen(request);
    });
}

VEDRANO_API int32_t vedranoSourceInfo(const VedranoSource *source, VedranoSourceInfo *info) {
    if (!source || !info) {
        vedrano::setLastError("vedranoSourceInfo: no source or no record");
        return -1;
    }
    *info = source->info;
    vedrano::clearLastError();
    return 0;
}

VEDRANO_API int32_t vedranoSourceRead(VedranoSource *source, uint8_t *bgr, int32_t width,
                                      int32_t height, int32_t stride, double *seconds,
                                      int64_t *position) {
    if (!source || !bgr || width < 1 || height < 1 ||
        static_cast<int64_t>(stride) < static_cast<int64_t>(width) * 3) {
        vedrano::setLastError("vedranoSourceRead: no source, no buffer, or a bad size or stride");
        return -1;
    }
    try {
        cv::Mat target(height, width, CV_8UC3, bgr, static_cast<size_t>(stride));
        if (!vedrano::readInto(*source, target)) {
            vedrano::setLastError("no frame came");
            return -2;
        }
        const int64_t at = source->delivered++;
        if (position)
            *position = at;
        if (seconds) {
            const double ms = source->source->property(cv::CAP_PROP_POS_MSEC);
            const double fps = source->info.fps > 0 ? source->info.fps : vedrano::kAssumedFps;
            *seconds = std::isfinite(ms) ? ms / 1000.0 : static_cast<double>(at) / fps;
        }
    } catch (...) {
        vedrano::setLastError("the source failed while reading");
        return -3;
    }
    vedrano::clearLastError();
    return 0;
}

VEDRANO_API int32_t vedranoSourceRewind(VedranoSource *source) {
    return vedrano::guarded<int32_t>(-3, [&]() -> int32_t {
        if (!source || source->info.live ||
            !source->source->setProperty(cv::CAP_PROP_POS_FRAMES, 0)) {
            vedrano::setLastError("vedranoSourceRewind: no source, or one that cannot rewind");
            return -1;
        }
        source->firstPending = false;
        source->delivered = 0;
        vedrano::clearLastError();
        return 0;
    });
}

VEDRANO_API void vedranoSourceClose(VedranoSource *source) {
    vedrano::guarded([&] { vedrano::destroy(source); });
}

} // extern "C"
