// Blocking preview loops in the window "Prova", ended by Escape.
#include "capture_handle.hpp"
#include "console.hpp"
#include "guard.hpp"
#include "image_record.hpp"

#include <opencv2/imgproc.hpp>

#include <cstdio>

namespace {

// Shows the global grabber's frames until Escape is pressed or a read fails. Both loops read a
// frame, poll the keyboard, then show the frame. grabAndProcess also evaluates the grid and fills
// the active cells before showing, while showOldFrame draws the stored reference once without
// looping.
constexpr int kKeyWaitMs = 10;

// Escape arrives as 27 in the low byte, whatever modifier bits come above it.
bool isEscape(int key) {
    // waitKey's -1 for no key masks to 255, so it does not pass for Escape; 0x10001B masks to
    // 0x1B, which is 27.
    return (key & 0xFF) == 27;
}

void paintActiveCells(cv::Mat &image, const Grabber &grabber, int cellWidth, int cellHeight) {
    const cv::Scalar red(0, 0, 255, 0);
    for (int32_t j = 0; j < grabber.gridCols; ++j)
        for (int32_t i = 0; i < grabber.gridRows; ++i) {
            // The table is row-major with i as the row: with 8 columns, row 2, column 3 is entry 2
            // * 8 + 3 = 19.
            if (grabber.internalTable[static_cast<std::size_t>(i) * grabber.gridCols + j] != 1)
                continue;
            // The second corner is the neighbour's first; drawing clips it.
            const cv::Point first(j * cellWidth, i * cellHeight);
            const cv::Point second(first.x + cellWidth, first.y + cellHeight);
            cv::rectangle(image, first, second, red, cv::FILLED, cv::LINE_8, 0);
        }
}

} // namespace

extern "C" {

VEDRANO_API int32_t grabAndShow(void) {
    int32_t count = 0;
    vedrano::guarded([&] {
        Grabber *grabber = myGrabber;
        if (!grabber) {
            vedrano::setLastError(vedrano::kNoGrabber);
            return;
        }
        vedrano::PreviewWindow &window = vedrano::window();
        for (;;) {
            const cv::Mat *frame = vedrano::readFrame(*grabber);
            if (!frame) {
                // The count alone cannot tell this end from an Escape.
                vedrano::say("Errore nella cvQueryFrame");
                vedrano::setLastError(vedrano::kNoFrame);
                return;
            }
            ++count;
            // The key is tested before the frame is shown, so Escape in the third pass returns 3
            // with only two frames shown.
            if (isEscape(window.waitKey(kKeyWaitMs)))
                return;
            window.show(vedrano::kWindowTitle, *frame);
        }
    });
    return count;
}

VEDRANO_API int32_t grabAndProcess(void) {
    return vedrano::guarded<int32_t>(-1, []() -> int32_t {
        Grabber *grabber = vedrano::grabberWithTable();
        if (!grabber)
            return -1;
        const ImageRecord &reference = *grabber->baseFrame;
        // Integer division drops the remainder: 650 pixels over 20 columns give 32 each, so the
        // grid ends at x = 640.
        const int cellWidth = reference.width / grabber->gridCols;
        const int cellHeight = reference.height / grabber->gridRows;
        // Made once per call and freed on every way out.
        cv::Mat working(reference.height, reference.width, CV_8UC3);
        vedrano::PreviewWindow &window = vedrano::window();
        for (;;) {
            const cv::Mat *frame = vedrano::readFrame(*grabber);
            if (!frame) {
                vedrano::say("Errore nella cvQueryFrame");
                vedrano::setLastError(vedrano::kNoFrame);
                return -1;
            }
            cv::cvtColor(*frame, working, cv::COLOR_BGR2RGB);
            // calculateGrid ignores both arguments and works on myGrabber, so the cells are judged
            // from state the grabber already holds, not from the frame just read.
            calculateGrid(nullptr, reference.image);
            paintActiveCells(working, *grabber, cellWidth, cellHeight);
            if (isEscape(window.waitKey(kKeyWaitMs)))
                return 0;
            window.show(vedrano::kWindowTitle, working);
        }
    });
}

VEDRANO_API int32_t showOldFrame(void) {
    vedrano::guarded([] {
        if (myGrabber)
            vedrano::window().show(vedrano::kWindowTitle,
                                   vedrano::visibleArea(*myGrabber->baseFrame));
        else
            vedrano::setLastError(vedrano::kNoGrabber);
    });
    // 0 comes back even without a grabber; only the last error tells.
    return 0;
}

} // extern "C"
