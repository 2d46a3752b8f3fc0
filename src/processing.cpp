// The detection step: a frame against the reference, then the cells.
#include "capture_handle.hpp"
#include "console.hpp"
#include "detection.hpp"
#include "grid_eval.hpp"
#include "guard.hpp"
#include "image_record.hpp"

#include <cstdio>

namespace vedrano {

// Runs detection on the global grabber. process reads a frame and hands it to processStep, which
// fits it to the reference size, compares the two and lets the grabber learn from it. grab only
// raises a flag that the next step consumes, and calculateGrid repeats the planning and cell
// evaluation without a new frame. grabberWithTable guards entry: it gives null and sets the last
// error unless both grabber and table exist.
Grabber *grabberWithTable() {
    Grabber *grabber = myGrabber;
    if (!grabber)
        setLastError(kNoGrabber);
    if (grabber && !grabber->internalTable) {
        vedrano::say("internalTable non esistente!");
        setLastError(kNoTable);
        return nullptr;
    }
    return grabber;
}

void processStep(Grabber &grabber, const cv::Mat &frame, FrameBuffers &buffers) {
    const ImageRecord &reference = *grabber.baseFrame;
    const cv::Mat &conformed =
        conformFrame(frame, cv::Size(reference.width, reference.height), buffers);
    // Done before any comparison, so this same step already measures against the new reference.
    // The flag falls only after the copy, so a copy that throws leaves the grab pending.
    if (grabber.grabPending == 1) {
        conformed.copyTo(visibleArea(*grabber.baseFrame));
        grabber.grabPending = 0;
        referenceRenewed(grabber);
    }
    const uint8_t *pixels = conformed.ptr<uint8_t>();
    std::size_t step = conformed.step[0];
    compensateGain(grabber, pixels, step);
    renewCells(grabber, pixels, step);
    prepareShake(grabber);
    GridPlan plan;
    // adaptDelta runs first, as its result is an argument of planGrid. When planGrid refuses, only
    // the differencing is skipped; learnFrame still runs.
    if (planGrid(grabber, plan, adaptDelta(grabber, pixels, step)))
        diffAndEvaluate(grabber, plan, pixels, step);
    learnFrame(grabber, pixels, step);
}

} // namespace vedrano

extern "C" {

VEDRANO_API void calculateGrid(IplImage *, IplImage *) {
    vedrano::guarded([] {
        vedrano::GridPlan plan;
        if (!myGrabber)
            vedrano::setLastError(vedrano::kNoGrabber);
        else if (!myGrabber->internalTable)
            vedrano::setLastError(vedrano::kNoTable);
        // A missing table does not end the call above: planGrid's answer decides whether cells are
        // evaluated.
        if (myGrabber && vedrano::planGrid(*myGrabber, plan))
            vedrano::evaluateCells(*myGrabber, plan);
    });
}

VEDRANO_API void grab(void) {
    vedrano::guarded([] {
        if (myGrabber)
            myGrabber->grabPending = 1;
        else
            vedrano::setLastError(vedrano::kNoGrabber);
    });
}

VEDRANO_API int32_t process(void) {
    // An internal error is -3: -1 would claim a missing table.
    return vedrano::guarded<int32_t>(-3, []() -> int32_t {
        Grabber *grabber = vedrano::grabberWithTable();
        if (!grabber)
            return -1;
        const cv::Mat *frame = vedrano::readFrame(*grabber);
        if (!frame) {
            vedrano::say("Errore nella cvQueryFrame");
            vedrano::setLastError(vedrano::kNoFrame);
            return -2;
        }
        vedrano::processStep(*grabber, *frame, vedrano::handleOf(*grabber)->buffers);
        return 0;
    });
}

} // extern "C"
