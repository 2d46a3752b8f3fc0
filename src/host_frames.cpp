// Frames the host passes in, to a grabber opened with no capture of its own
// (or to any open grabber): the same processing step as process().
#include "capture_handle.hpp"
#include "console.hpp"
#include "guard.hpp"
#include "vedrano.h"

extern "C" {

VEDRANO_API int32_t vedranoStartHost(int32_t width, int32_t height) {
    if (width < 1 || height < 1) {
        vedrano::setLastError("vedranoStartHost: a side below 1");
        return -1;
    }
    return vedrano::guarded<int32_t>(-1, [&] { return vedrano::startHost(width, height); });
}

VEDRANO_API int32_t vedranoProcessFrame(const uint8_t *bgr, int32_t width, int32_t height,
                                        int32_t stride) {
    if (!myGrabber) {
        vedrano::setLastError("vedranoProcessFrame: no grabber is open");
        return -1;
    }
    if (!bgr || width < 1 || height < 1 ||
        static_cast<int64_t>(stride) < static_cast<int64_t>(width) * 3) {
        vedrano::setLastError("vedranoProcessFrame: no frame, or a bad size or stride");
        return -1;
    }
    try {
        Grabber *grabber = vedrano::grabberWithTable();
        if (!grabber) {
            vedrano::setLastError("vedranoProcessFrame: no cell table; call setGrid first");
            return -1;
        }
        // Only read: the header is const in all but name.
        const cv::Mat frame(height, width, CV_8UC3, const_cast<uint8_t *>(bgr),
                            static_cast<size_t>(stride));
        vedrano::processStep(*grabber, frame, vedrano::handleOf(*grabber)->hostBuffers);
    } catch (...) {
        vedrano::setLastError("vedranoProcessFrame: internal error");
        return -3;
    }
    vedrano::clearLastError();
    return 0;
}

} // extern "C"
