// Image records: a power-of-two pixel buffer with an IplImage header over
// its visible top-left area.
#include "image_record.hpp"
#include "alloc.hpp"
#include "console.hpp"
#include "guard.hpp"

#include <opencv2/core/core_c.h>

#include <climits>
#include <cstddef>
#include <cstdio>

static_assert(offsetof(ImageRecord, width) == 0);
static_assert(offsetof(ImageRecord, height) == 4);
static_assert(offsetof(ImageRecord, bufWidth) == 8);
static_assert(offsetof(ImageRecord, bufHeight) == 12);
static_assert(offsetof(ImageRecord, buffer) == 16);
static_assert(offsetof(ImageRecord, image) == 16 + sizeof(void *));
static_assert(sizeof(ImageRecord) == 16 + 2 * sizeof(void *));

namespace {

constexpr int32_t kLargestFold = 1 << 30;

void freeRecord(ImageRecord *record) {
    vedrano::release(record->image);
    vedrano::release(record->buffer);
    vedrano::release(record);
}

} // namespace

extern "C" {

VEDRANO_API int32_t get2Fold(int32_t n) {
    if (n <= 2)
        return 2;
    if (n > kLargestFold)
        return 0; // no power of two at least n fits in int32
    int32_t value = 2;
    while (value < n)
        value *= 2;
    return value;
}

VEDRANO_API ImageRecord *creaImmagine(int32_t width, int32_t height) {
    return vedrano::guarded<ImageRecord *>(nullptr, [&]() -> ImageRecord * {
        if (width < 1 || height < 1)
            return nullptr;
        const int64_t bufWidth = get2Fold(width);
        const int64_t bufHeight = get2Fold(height);
        // The header keeps the row step and the whole size in signed 32 bits.
        const int64_t step = bufWidth * 3;
        if (bufWidth == 0 || bufHeight == 0 || step > INT_MAX || step * bufHeight > INT_MAX)
            return nullptr;

        auto *record = vedrano::create<ImageRecord>();
        if (!record)
            return nullptr;
        record->width = width;
        record->height = height;
        record->bufWidth = static_cast<int32_t>(bufWidth);
        record->bufHeight = static_cast<int32_t>(bufHeight);
        record->buffer = static_cast<uint8_t *>(vedrano::allocate(step * bufHeight));
        record->image = static_cast<IplImage *>(vedrano::allocate(sizeof(IplImage)));
        if (!record->buffer || !record->image) {
            freeRecord(record);
            return nullptr;
        }
        try {
            IplImage &header = *record->image;
            cvInitImageHeader(&header, cvSize(width, height), IPL_DEPTH_8U, 3);
            // What cvSetData does, without its row-step rounding.
            header.imageData = header.imageDataOrigin = reinterpret_cast<char *>(record->buffer);
            header.widthStep = static_cast<int>(step);
            header.imageSize = static_cast<int>(step * height);
            vedrano::visibleArea(*record).setTo(cv::Scalar(255, 0, 0));
        } catch (...) {
            freeRecord(record);
            return nullptr;
        }
        return record;
    });
}

VEDRANO_API int32_t deleteImmagine(ImageRecord *record) {
    if (!record) {
        vedrano::say("deleteImmagine: immagine non valida!");
        return -1;
    }
    vedrano::release(record->image);
    record->image = nullptr;
    vedrano::release(record->buffer);
    record->buffer = nullptr;
    vedrano::release(record);
    return 0;
}

VEDRANO_API int32_t fillImmagine(ImageRecord *record, int32_t c0, int32_t c1, int32_t c2) {
    if (!record)
        return -1;
    return vedrano::guarded<int32_t>(-1, [&] {
        // setTo saturates each value into 0..255, as OpenCV's drawing does.
        vedrano::visibleArea(*record).setTo(cv::Scalar(c0, c1, c2));
        return 0;
    });
}

VEDRANO_API ImageRecord *getBaseFrame(void) {
    return myGrabber ? myGrabber->baseFrame : nullptr;
}

VEDRANO_API ImageRecord *getResult(void) {
    return myGrabber ? myGrabber->result : nullptr;
}

} // extern "C"
