// Opening and closing the one process-wide grabber.
#include "alloc.hpp"
#include "capture_handle.hpp"
#include "console.hpp"
#include "detection.hpp"
#include "guard.hpp"
#include "image_record.hpp"

#include <cstddef>
#include <cstdio>
#include <exception>
#include <sstream>
#include <string>

// Opens, replaces and closes the one grabber that myGrabber points to, behind a small C interface.
// A start call releases the old grabber first, lets openGrabber build a new one, and publishes it
// only once it is complete, so a failed start leaves myGrabber null. With a camera or named
// source, the first frame becomes the reference and fixes the size of both records; a host start
// takes its size from the caller. getLastFrame later copies out the frame that the capture handle
// points to as its last.
static_assert(offsetof(Grabber, capture) == 0);
// Four pointers come first, then 4-byte fields: with 8-byte pointers gridCols sits at 32, gridRows
// at 36, delta at 40, grabPending at 44 and threshold at 48. myGrabber is exported, so moving a
// field would break a host that reads the record by offset; these checks make that a compile
// error.
static_assert(offsetof(Grabber, internalTable) == sizeof(void *));
static_assert(offsetof(Grabber, baseFrame) == 2 * sizeof(void *));
static_assert(offsetof(Grabber, result) == 3 * sizeof(void *));
static_assert(offsetof(Grabber, gridCols) == 4 * sizeof(void *));
static_assert(offsetof(Grabber, gridRows) == 4 * sizeof(void *) + 4);
static_assert(offsetof(Grabber, delta) == 4 * sizeof(void *) + 8);
static_assert(offsetof(Grabber, grabPending) == 4 * sizeof(void *) + 12);
static_assert(offsetof(Grabber, threshold) == 4 * sizeof(void *) + 16);

static_assert(VEDRANO_VERSION_MAJOR == VEDRANO_PROJECT_VERSION_MAJOR &&
                  VEDRANO_VERSION_MINOR == VEDRANO_PROJECT_VERSION_MINOR &&
                  VEDRANO_VERSION_PATCH == VEDRANO_PROJECT_VERSION_PATCH,
              "the header's version macros must match the project version");

extern "C" {
VEDRANO_API Grabber *myGrabber = nullptr;
}

namespace vedrano {

namespace {

// Frees whatever part of a grabber exists; used on close and on a failed open.
void releaseGrabber(Grabber *grabber) {
    // Null is normal here: the first start has nothing to close, and an open can fail before the
    // grabber is allocated.
    if (!grabber)
        return;
    forgetDetection();
    // The handle is reached through the capture field, so it must go before that field is cleared.
    destroy(handleOf(*grabber));
    grabber->capture = nullptr;
    release(grabber->internalTable);
    grabber->internalTable = nullptr;
    if (grabber->baseFrame)
        deleteImmagine(grabber->baseFrame);
    grabber->baseFrame = nullptr;
    if (grabber->result)
        deleteImmagine(grabber->result);
    grabber->result = nullptr;
    // The pointer was passed by value, so a caller holding it in myGrabber must null that itself.
    release(grabber);
}

// OpenCV's messages span several lines; the console gets one.
std::string firstLine(const char *text) {
    std::istringstream lines(text);
    // Leading blank lines are skipped: "\nbad device\nmore" gives "bad device".
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            return line;
    return "";
}

// Builds a whole grabber or none: on failure prints what failed and returns
// nullptr with everything released.  Without a request the grabber has no
// source and records of hostSize, for frames the host passes in.
Grabber *openGrabber(SourceSpec *request, cv::Size hostSize, const char *caller) {
    // Declared outside the try block and captured by reference, so that fail can release whatever
    // has been built, even from the catch handlers.
    Grabber *grabber = nullptr;
    // `what` is the console line, `error` the static text for vedranoLastError.
    auto fail = [&](const std::string &what, const char *error) -> Grabber * {
        say(std::string(caller) + ": " + what);
        releaseGrabber(grabber);
        setLastError(error);
        return nullptr;
    };
    if (request && !request->byIndex && request->name.empty())
        return fail("no source given", "no source given");
    try {
        grabber = create<Grabber>();
        if (!grabber)
            return fail("out of memory", kOutOfMemory);
        auto *handle = create<CaptureHandle>();
        if (!handle)
            return fail("out of memory", kOutOfMemory);
        // The field's declared type is only a cover for a CaptureHandle; handleOf gets the handle
        // back. From here on releaseGrabber frees it along with the grabber.
        grabber->capture = reinterpret_cast<CvCapture *>(handle);
        grabber->delta = 0;
        grabber->threshold = 0.0f;
        grabber->internalTable = nullptr;
        grabber->grabPending = 1;
        if (!request) {
            grabber->baseFrame = creaImmagine(hostSize.width, hostSize.height);
            grabber->result = creaImmagine(hostSize.width, hostSize.height);
            if (!grabber->baseFrame || !grabber->result)
                return fail("out of memory", kOutOfMemory);
            return grabber;
        }
        // Set by openByRules when no source comes back. It always becomes the last error, but
        // joins the console line only on a refusal, as in "startCapture: cannot open camera 2: "
        // followed by the reason.
        const char *why = nullptr;
        bool refused = false;
        handle->source = openByRules(*request, why, refused);
        if (!handle->source) {
            std::string what = request->byIndex
                                   ? "cannot open camera " + std::to_string(request->index)
                                   : "cannot open source " + request->name;
            if (refused)
                what += std::string(": ") + why;
            return fail(what, why);
        }

        // A successful read can still deliver an empty frame, which has no size to build the
        // records from.
        if (!handle->source->read(handle->frame) || handle->frame.empty())
            return fail("no first frame", kNoFrame);
        const cv::Mat &raw = handle->frame;
        grabber->baseFrame = creaImmagine(raw.cols, raw.rows);
        grabber->result = creaImmagine(raw.cols, raw.rows);
        if (!grabber->baseFrame || !grabber->result)
            return fail("out of memory", kOutOfMemory);
        // The first frame fixes the size; an odd format still becomes 8-bit BGR.
        handle->last = &conformFrame(raw, raw.size(), handle->buffers);
        // The copy fits because the record was created with the same columns and rows that the
        // frame was just conformed to.
        handle->last->copyTo(visibleArea(*grabber->baseFrame));
        return grabber;
    } catch (const std::exception &e) {
        return fail("capture failed: " + firstLine(e.what()),
                    currentExceptionIsOutOfMemory() ? kOutOfMemory : "the capture back end failed");
    } catch (...) {
        return fail("capture failed", "the capture back end failed");
    }
}

// Returns 0 or -1. The old grabber is gone even when the new open fails.
int32_t start(SourceSpec &request, const char *caller) {
    say("StartCapture");
    // A grabber left open would keep its camera busy and out of reach.
    releaseGrabber(myGrabber);
    myGrabber = nullptr;
    say("cvCaptureFromCam");
    Grabber *grabber = openGrabber(&request, {}, caller);
    PreviewWindow &win = window();
    if (!grabber) {
        // A window may remain from the capture just released, and nothing would feed it now.
        swallowed([&] { win.destroy(kWindowTitle); });
        return -1;
    }
    myGrabber = grabber;
    // Cleared only on success, so after a failure the text set by fail stays readable.
    clearLastError();
    swallowed([&] { win.create(kWindowTitle); });
    return 0;
}

} // namespace

int32_t startHost(int32_t width, int32_t height) {
    say("StartCapture");
    releaseGrabber(myGrabber);
    myGrabber = nullptr;
    // No window: a host feeding frames may run on a thread that must not
    // touch the toolkit, and has no capture for the preview loops to read.
    Grabber *grabber = openGrabber(nullptr, cv::Size(width, height), "vedranoStartHost");
    if (!grabber)
        return -1;
    myGrabber = grabber;
    clearLastError();
    return 0;
}

} // namespace vedrano

extern "C" {

VEDRANO_API const char *vedranoVersion(void) {
    return vedrano::guarded<const char *>(VEDRANO_PROJECT_VERSION,
                                          [] { return VEDRANO_PROJECT_VERSION; });
}

VEDRANO_API int32_t vedranoSizeOf(const char *type) {
    return vedrano::guarded<int32_t>(-1, [&]() -> int32_t {
        // Building a std::string from null is undefined, so null becomes an empty name, which
        // matches neither record and yields -1.
        const std::string name(type ? type : "");
        if (name == "Grabber")
            return sizeof(Grabber);
        if (name == "ImageRecord")
            return sizeof(ImageRecord);
        vedrano::setLastError("unknown record name: \"Grabber\" or \"ImageRecord\"");
        return -1;
    });
}

VEDRANO_API int32_t startCapture(int32_t index) {
    return vedrano::guarded<int32_t>(-1, [&] {
        vedrano::SourceSpec request;
        request.index = index;
        return vedrano::start(request, "startCapture");
    });
}

VEDRANO_API int32_t startCaptureFrom(const char *source) {
    return vedrano::guarded<int32_t>(-1, [&] {
        vedrano::SourceSpec request;
        request.byIndex = false;
        // A null source becomes an empty name, which openGrabber rejects with "no source given";
        // by then start has already closed the previous grabber.
        request.name = source ? source : "";
        return vedrano::start(request, "startCaptureFrom");
    });
}

VEDRANO_API int32_t getLastFrame(ImageRecord *into) {
    return vedrano::guarded<int32_t>(-1, [&] {
        // The grabber is tested first because the handle is read through it; the same test then
        // picks which of the two messages applies.
        if (!myGrabber || !into || !into->buffer) {
            vedrano::setLastError(myGrabber ? "no record given" : vedrano::kNoGrabber);
            return -1;
        }
        const cv::Mat *last = vedrano::handleOf(*myGrabber)->last;
        // Sizes must match exactly, as nothing is scaled: a 320x240 record for a 640x480 frame
        // gets -1 and is left untouched.
        if (!last || last->cols != into->width || last->rows != into->height) {
            vedrano::setLastError("the record is not of the reference's size");
            return -1;
        }
        last->copyTo(vedrano::visibleArea(*into));
        return 0;
    });
}

VEDRANO_API int32_t previewAvailable(void) {
    // The display is asked only when previews are allowed, since && stops at the first false.
    return vedrano::guarded<int32_t>(
        0, [] { return vedrano::previewAllowed() && vedrano::displayAnswers() ? 1 : 0; });
}

VEDRANO_API int32_t stopCapture(void) {
    vedrano::guarded([] {
        vedrano::say("StopCapture");
        vedrano::releaseGrabber(myGrabber);
        myGrabber = nullptr;
        vedrano::swallowed([] { vedrano::window().destroy(vedrano::kWindowTitle); });
    });
    // Stopping reports 0 even when no grabber was open.
    return 0;
}

} // extern "C"
