// Image records: a power-of-two pixel buffer with an IplImage header over
// its visible top-left area.
#include "alloc.hpp"
#include "console.hpp"
#include "guard.hpp"
#include "image_header.hpp"

#include <climits>
#include <cstddef>
#include <cstdio>
#include <unordered_set>

// Makes, fills and releases image records for C callers, and hands out the two records the open
// grabber holds. Creation rounds both sides up to powers of two, allocates the record, its buffer
// and its header in turn, and enters the record in a process-wide set only once it is complete.
// Filling and releasing look the pointer up in that set before reading through it.
static_assert(offsetof(ImageRecord, width) == 0);
static_assert(offsetof(ImageRecord, height) == 4);
static_assert(offsetof(ImageRecord, bufWidth) == 8);
static_assert(offsetof(ImageRecord, bufHeight) == 12);
static_assert(offsetof(ImageRecord, buffer) == 16);
// Four int32 fields fill 16 bytes, so both pointers follow without padding: with 8-byte pointers
// image sits at 24 and the record takes 32 bytes.
static_assert(offsetof(ImageRecord, image) == 16 + sizeof(void *));
static_assert(sizeof(ImageRecord) == 16 + 2 * sizeof(void *));

namespace {

// The largest power of two an int32 holds; doubling it would overflow.
constexpr int32_t kLargestFold = 1 << 30;

// Frees the parts before the record that holds their pointers. It leaves the live set alone, so it
// suits only records not entered there.
void freeRecord(ImageRecord *record) {
    vedrano::release(record->image);
    vedrano::release(record->buffer);
    vedrano::release(record);
}

// The records creaImmagine made and nobody has released yet, so a second or
// a foreign release is answered instead of corrupting the heap.  Never
// destroyed: a host may still release records while the process exits.
std::unordered_set<const ImageRecord *> &liveRecords() {
    static auto *records = new std::unordered_set<const ImageRecord *>();
    return *records;
}

// The pointer is only looked up, never dereferenced, so a stale or foreign address can be tested.
bool isLive(const ImageRecord *record) {
    return record && liveRecords().count(record) != 0;
}

constexpr const char *kNotARecord = "not a record from creaImmagine, or released already";

} // namespace

extern "C" {

// Doubles from 2 until n is reached, so 640 gives 1024, 1024 stays, and anything up to 2,
// negatives included, gives 2. A result of 0 means failure.
VEDRANO_API int32_t get2Fold(int32_t n) {
    return vedrano::guarded<int32_t>(0, [&] {
        if (n <= 2)
            return 2;
        if (n > kLargestFold) {
            vedrano::setLastError("no power of two at least n fits in int32");
            return 0;
        }
        int32_t value = 2;
        while (value < n)
            value *= 2;
        return value;
    });
}

VEDRANO_API ImageRecord *creaImmagine(int32_t width, int32_t height) {
    return vedrano::guarded<ImageRecord *>(nullptr, [&]() -> ImageRecord * {
        if (width < 1 || height < 1) {
            vedrano::setLastError("width and height must be at least 1");
            return nullptr;
        }
        const int64_t bufWidth = get2Fold(width);
        const int64_t bufHeight = get2Fold(height);
        // The header keeps the row step and the whole size in signed 32 bits.
        const int64_t step = bufWidth * 3;
        // The 64-bit product cannot overflow. 640x480 becomes 1024x512, step 3072, 1572864 bytes;
        // 20000x20000 becomes 32768x32768, whose 3221225472 bytes are refused.
        if (bufWidth == 0 || bufHeight == 0 || step > INT_MAX || step * bufHeight > INT_MAX) {
            vedrano::setLastError("the image would exceed OpenCV's 32-bit sizes");
            return nullptr;
        }

        auto *record = vedrano::create<ImageRecord>();
        if (!record) {
            vedrano::setLastError(vedrano::kOutOfMemory);
            return nullptr;
        }
        record->width = width;
        record->height = height;
        record->bufWidth = static_cast<int32_t>(bufWidth);
        record->bufHeight = static_cast<int32_t>(bufHeight);
        record->buffer = static_cast<uint8_t *>(vedrano::allocate(step * bufHeight));
        if (!record->buffer) {
            freeRecord(record);
            vedrano::setLastError(vedrano::kOutOfMemory);
            return nullptr;
        }
        // Nothing else owns the record yet, so an exception from the header, the fill or the
        // insertion must free it before passing on to guarded().
        try {
            if (!vedrano::makeHeader(*record)) {
                freeRecord(record);
                vedrano::setLastError(vedrano::kOutOfMemory);
                return nullptr;
            }
            vedrano::fillVisible(*record, 255, 0, 0);
            liveRecords().insert(record);
        } catch (...) {
            freeRecord(record);
            throw; // the guard tells what failed
        }
        return record;
    });
}

VEDRANO_API int32_t deleteImmagine(ImageRecord *record) {
    return vedrano::guarded<int32_t>(-1, [&] {
        if (!isLive(record)) {
            vedrano::say("deleteImmagine: immagine non valida!");
            vedrano::setLastError(record ? kNotARecord : "no record given");
            return -1;
        }
        // Leaves the set before its memory goes, so a repeated call with this pointer gets -1.
        liveRecords().erase(record);
        vedrano::release(record->image);
        record->image = nullptr;
        vedrano::release(record->buffer);
        record->buffer = nullptr;
        vedrano::release(record);
        return 0;
    });
}

VEDRANO_API int32_t fillImmagine(ImageRecord *record, int32_t c0, int32_t c1, int32_t c2) {
    return vedrano::guarded<int32_t>(-1, [&] {
        if (!isLive(record)) {
            vedrano::setLastError(record ? kNotARecord : "no record given");
            return -1;
        }
        vedrano::fillVisible(*record, c0, c1, c2);
        return 0;
    });
}

// Returns the grabber's own pointer, not a copy. If a grabber is open but holds no base frame, the
// result is null with no message set here.
VEDRANO_API ImageRecord *getBaseFrame(void) {
    return vedrano::guarded<ImageRecord *>(nullptr, [] {
        if (!myGrabber)
            vedrano::setLastError(vedrano::kNoGrabber);
        return myGrabber ? myGrabber->baseFrame : nullptr;
    });
}

VEDRANO_API ImageRecord *getResult(void) {
    return vedrano::guarded<ImageRecord *>(nullptr, [] {
        if (!myGrabber)
            vedrano::setLastError(vedrano::kNoGrabber);
        return myGrabber ? myGrabber->result : nullptr;
    });
}

} // extern "C"
