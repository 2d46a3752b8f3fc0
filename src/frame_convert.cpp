// Cameras switch modes and streams come grey or with alpha; detection needs
// every frame in the reference's size and 8-bit BGR layout.
#include "capture_handle.hpp"

#include <opencv2/imgproc.hpp>

namespace vedrano {
namespace {

double depthScale(int depth) {
    switch (depth) {
    case CV_16U:
    case CV_16S:
        return 1.0 / 256.0;
    case CV_32F:
    case CV_64F:
        return 255.0; // floating-point pictures are 0..1
    default:
        return 1.0;
    }
}

// 8-bit, three channels, at the frame's own size.
const cv::Mat &toBgr8(const cv::Mat &frame, FrameBuffers &buffers) {
    const cv::Mat *eight = &frame;
    if (frame.depth() != CV_8U) {
        frame.convertTo(buffers.depth, CV_8U, depthScale(frame.depth()));
        eight = &buffers.depth;
    }
    cv::Mat &out = buffers.bgr;
    switch (eight->channels()) {
    case 3:
        return *eight;
    case 1:
        cv::cvtColor(*eight, out, cv::COLOR_GRAY2BGR);
        return out;
    case 4:
        cv::cvtColor(*eight, out, cv::COLOR_BGRA2BGR);
        return out;
    default: {
        // Any other count: the first channel as grey, or the first three.
        out.create(eight->size(), CV_8UC3);
        const int pairs3[] = {0, 0, 1, 1, 2, 2};
        const int pairsGrey[] = {0, 0, 0, 1, 0, 2};
        cv::mixChannels(eight, 1, &out, 1, eight->channels() >= 3 ? pairs3 : pairsGrey, 3);
        return out;
    }
    }
}

} // namespace

const cv::Mat &conformFrame(const cv::Mat &frame, cv::Size size, FrameBuffers &buffers) {
    if (frame.type() == CV_8UC3 && frame.size() == size)
        return frame;
    const cv::Mat &bgr = toBgr8(frame, buffers);
    if (bgr.size() == size)
        return bgr;
    cv::resize(bgr, buffers.sized, size, 0, 0, cv::INTER_AREA);
    return buffers.sized;
}

const cv::Mat *readFrame(Grabber &grabber) {
    CaptureHandle *handle = handleOf(grabber);
    if (!handle->source || !handle->source->read(handle->incoming))
        return nullptr;
    // Both buffers keep their storage, so the swap allocates nothing.
    cv::swap(handle->frame, handle->incoming);
    const ImageRecord &ref = *grabber.baseFrame;
    handle->last = &conformFrame(handle->frame, cv::Size(ref.width, ref.height), handle->buffers);
    return handle->last;
}

} // namespace vedrano
