// What the grabber's opaque `capture` field points to: the frame source and
// the frame storage reused from call to call.
#pragma once

#include "alloc.hpp"
#include "backends.hpp"
#include "vedrano.h"

#include <opencv2/core/mat.hpp>

namespace vedrano {

// One buffer per conversion stage, so each keeps its size from frame to
// frame and nothing is reallocated while a source stays in one mode.
struct FrameBuffers {
    cv::Mat depth; // converted to 8 bits
    cv::Mat bgr;   // converted to three channels
    cv::Mat sized; // resized to the reference
};

// A grabber opened by vedranoStartHost has no source: frames come from the
// host through vedranoProcessFrame.
struct CaptureHandle {
    FrameSource *source = nullptr;
    cv::Mat frame;    // the last frame the source delivered
    cv::Mat incoming; // where the next one is read, so a failed read keeps `frame`
    FrameBuffers buffers;
    const cv::Mat *last = nullptr; // `frame` in the reference's layout
    FrameBuffers hostBuffers;      // host frames' conversions, apart from `last`

    ~CaptureHandle() { destroy(source); }
};

inline CaptureHandle *handleOf(const Grabber &grabber) {
    return reinterpret_cast<CaptureHandle *>(grabber.capture);
}

// Brings `frame` to `size` and 8-bit three-channel layout.  Returns `frame`
// itself when it already fits, else one of `buffers`.
const cv::Mat &conformFrame(const cv::Mat &frame, cv::Size size, FrameBuffers &buffers);

// The open grabber when it has a cell table, else nullptr; a grabber without
// one is reported with its console line.
Grabber *grabberWithTable();

// The next frame in the layout of the grabber's reference, or nullptr when
// the source gives none (or there is no source).  Valid until the next
// successful read.
const cv::Mat *readFrame(Grabber &grabber);

// The one processing step of process() and vedranoProcessFrame(): conforms
// `frame` to the reference's size and layout (through `buffers`), renews the
// reference if a renewal is pending, forms the difference and evaluates the
// cells.  The grabber has a cell table.
void processStep(Grabber &grabber, const cv::Mat &frame, FrameBuffers &buffers);

// Opens the grabber for host-supplied frames of width x height: 0 or -1.
int32_t startHost(int32_t width, int32_t height);

} // namespace vedrano
