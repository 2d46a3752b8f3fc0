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

struct CaptureHandle {
    FrameSource *source = nullptr;
    cv::Mat frame;    // the last frame the source delivered
    cv::Mat incoming; // where the next one is read, so a failed read keeps `frame`
    FrameBuffers buffers;
    const cv::Mat *last = nullptr; // `frame` in the reference's layout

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
// the source gives none.  Valid until the next successful read.
const cv::Mat *readFrame(Grabber &grabber);

} // namespace vedrano
