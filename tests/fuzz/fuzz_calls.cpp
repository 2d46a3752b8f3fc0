// A stateful fuzzer: the input becomes a sequence of exported calls with
// boundary-biased arguments, against a scripted source whose frames change
// size and format, stop and come back.  After every call the invariants of
// the grabber and the documented results are checked; a violation aborts.
#include "alloc.hpp"
#include "backends.hpp"
#include "vedrano.h"

#include <opencv2/core.hpp>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <limits>
#include <vector>

namespace {

// ---- Input --------------------------------------------------------------

class Input {
  public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    // Past the end the input reads as an endless run of zeros, so a step whose bytes run out still
    // completes with defined arguments.
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    // Joins four bytes, the first as the highest: 0, 0, 1, 0 give 256. The shifting is done
    // unsigned because a signed left shift could overflow.
    int32_t raw32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = v << 8 | byte();
        return static_cast<int32_t>(v);
    }
    // Mostly values at the edges, sometimes any value.
    int32_t integer() {
        static const int32_t edges[] = {
            0,     1,     2,      3,  -1, -2, 255, 256, 7, INT_MAX, INT_MIN, 1 << 30, (1 << 30) + 1,
            46340, 46341, 100000, 64, 17};
        // Picks 0..199 wrap round the 18 edges, so 9 and 27 both give INT_MAX; the other 56 of 256
        // picks spend four more bytes on a raw value.
        const uint8_t pick = byte();
        if (pick < 200)
            return edges[pick % (sizeof edges / sizeof edges[0])];
        return raw32();
    }
    float real() {
        static const float edges[] = {0.0f,
                                      -0.0f,
                                      1.0f,
                                      0.5f,
                                      0.7f,
                                      0.25f,
                                      1e-4f,
                                      -1.0f,
                                      2.0f,
                                      std::numeric_limits<float>::quiet_NaN(),
                                      INFINITY,
                                      -INFINITY,
                                      std::numeric_limits<float>::denorm_min()};
        const uint8_t pick = byte();
        if (pick < 200)
            return edges[pick % (sizeof edges / sizeof edges[0])];
        // Any bit pattern may come out, NaNs with payloads and subnormals included. The bits go
        // through memcpy because reading an int through a float pointer is undefined.
        const int32_t bits = raw32();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }

  private:
    const uint8_t *data_;
    size_t size_, at_ = 0;
};

// ---- Scripted backends ----------------------------------------------------

// Frames the source will deliver; an empty Mat is a moment with no frame.
std::deque<cv::Mat> pending;

// Spends four bytes: width, height, type and the upper bound of the pixel values. Bytes 7, 0, 2
// give a one-channel frame 64 wide and 1 high.
cv::Mat makeFrame(Input &in) {
    static const int sides[] = {1, 2, 3, 5, 16, 31, 40, 64};
    static const int types[] = {CV_8UC3, CV_8UC3, CV_8UC1, CV_8UC4, CV_16UC3, CV_8UC2, CV_32FC3};
    const int w = sides[in.byte() % 8], h = sides[in.byte() % 8];
    const int type = types[in.byte() % 7];
    cv::Mat m(h, w, type);
    cv::randu(m, 0, in.byte());
    return m;
}

class Source final : public vedrano::FrameSource {
  public:
    void requestSize(int, int) override {}
    // An empty queue and a queued empty Mat both count as no frame, but the empty Mat is used up,
    // so the frames behind it arrive on later reads.
    bool read(cv::Mat &frame) override {
        if (pending.empty())
            return false;
        cv::Mat next = pending.front();
        pending.pop_front();
        if (next.empty())
            return false;
        frame = next;
        return true;
    }
};

// Set by case 1 and left alone by case 2, so a refusal scripted there holds until the next case 1
// or the next input.
bool sourceOpens = true;
vedrano::FrameSource *openSource(const vedrano::SourceSpec &) {
    return sourceOpens ? vedrano::create<Source>() : nullptr;
}

class Window final : public vedrano::PreviewWindow {
  public:
    std::deque<int> keys;
    void create(const char *) override {}
    void show(const char *, const cv::Mat &image) override {
        // Source frames may have one channel, 16 bits or floats, yet a window must be given a
        // non-empty 8-bit image of three channels.
        if (image.empty() || image.type() != CV_8UC3)
            std::abort();
    }
    // Hands out the keys queued by case 10 in order, then -1, which is also OpenCV's answer for no
    // key. It does not wait.
    int waitKey(int) override {
        if (keys.empty())
            return -1;
        const int k = keys.front();
        keys.pop_front();
        return k;
    }
    void destroy(const char *) override {}
};
Window window;

// The library's allocations beyond this are refused, as a real allocator
// refuses a request it cannot meet; anything that bypasses the seam is
// caught by libFuzzer's -malloc_limit_mb instead.
constexpr size_t kSeamLimit = size_t(64) << 20;
// A request of zero bytes gets one byte, so null means only that memory was refused; a request of
// exactly kSeamLimit still passes.
void *cappedAlloc(size_t bytes) {
    return bytes > kSeamLimit ? nullptr : std::calloc(1, bytes ? bytes : 1);
}
void cappedFree(void *p) {
    std::free(p);
}

// ---- Invariants -----------------------------------------------------------

void check(bool ok, const char *what) {
    if (!ok) {
        // Goes to stderr because quiet() sends stdout to /dev/null.
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

void checkGrabber() {
    const Grabber *g = myGrabber;
    if (!g)
        return;
    // Comes first because the checks below read through these pointers.
    check(g->capture && g->baseFrame && g->result, "open grabber has capture and records");
    check(g->baseFrame->width == g->result->width && g->baseFrame->height == g->result->height,
          "records of one size");
    check(g->grabPending == 0 || g->grabPending == 1, "grabPending is 0 or 1");
    check(g->delta >= 0, "delta >= 0");
    // NaN needs its own test, as it fails both range comparisons.
    check(std::isnan(g->threshold) || (g->threshold >= 0.0f && g->threshold <= 1.0f),
          "threshold in 0..1");
    if (g->internalTable) {
        check(g->gridCols >= 1 && g->gridRows >= 1, "grid counts >= 1");
        // Multiplied in 64 bits: 46341 x 46341 is 2147488281, just above INT_MAX, and would
        // overflow an int.
        const int64_t n = int64_t(g->gridCols) * g->gridRows;
        check(n <= INT_MAX, "table size fits int32");
        // Touch the whole table: ASan finds one smaller than gridCols x gridRows.
        for (int64_t k = 0; k < n; ++k)
            check(g->internalTable[k] >= -1 && g->internalTable[k] <= 1, "cells are -1, 0 or +1");
    }
    // With no table both sides must be null.
    check(getGrid() == g->internalTable, "getGrid is the table");
    check(getBaseFrame() == g->baseFrame && getResult() == g->result, "record getters");
}

void checkIn(long result, std::initializer_list<long> allowed, const char *what) {
    for (long a : allowed)
        if (result == a)
            return;
    std::fprintf(stderr, "%s returned %ld\n", what, result);
    std::abort();
}

void quiet() {
    // The library's console lines would drown the fuzzer's own output.
    static bool done = false;
    if (!done && !std::getenv("VEDRANO_FUZZ_VERBOSE")) {
        std::freopen("/dev/null", "w", stdout);
        done = true;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    quiet();
    vedrano::setBackends(openSource, &window);
    vedrano::setAllocHooks(cappedAlloc, cappedFree);
    Input in(data, size);
    // These globals outlive the call, so leftovers would make a saved input behave differently
    // when replayed alone.
    pending.clear();
    window.keys.clear();
    sourceOpens = true;

    for (int steps = 0; !in.empty() && steps < 64; ++steps) {
        // Both flags are taken before the call, because the expected result depends on the state
        // it started from and the call may change it.
        const bool open = myGrabber != nullptr;
        const bool table = open && myGrabber->internalTable;
        switch (in.byte() % 20) {
        case 0: // frames for the source, possibly with gaps
            // Queues one to four entries, since the loop still runs at n = 0; about one in five is
            // a gap.
            for (int n = in.byte() % 4; n >= 0; --n)
                pending.push_back(in.byte() % 5 ? makeFrame(in) : cv::Mat());
            break;
        case 1: {
            sourceOpens = in.byte() % 8 != 0;
            const long r = startCapture(in.integer());
            checkIn(r, {0, -1}, "startCapture");
            // A failed start must leave no grabber even when one was open before.
            check((r == 0) == (myGrabber != nullptr), "startCapture result matches the grabber");
            break;
        }
        case 2: {
            const uint8_t which = in.byte() % 3;
            const long r = startCaptureFrom(which == 0 ? nullptr : which == 1 ? "" : "clip.avi");
            // Choices 0 and 1 must be refused even while sourceOpens is true; choice 2 may go
            // either way.
            checkIn(
                r, which < 2 ? std::initializer_list<long>{-1} : std::initializer_list<long>{0, -1},
                "startCaptureFrom");
            break;
        }
        case 3:
            checkIn(stopCapture(), {0}, "stopCapture");
            check(myGrabber == nullptr, "stopCapture clears the grabber");
            break;
        case 4: {
            const int32_t cols = in.integer(), rows = in.integer(), delta = in.integer();
            setGrid(cols, rows, delta, in.real());
            if (open) {
                const int64_t n = int64_t(myGrabber->gridCols) * myGrabber->gridRows;
                // Counts below 1 are stored as 2, so 0 columns and -1 rows give a 2 x 2 grid. The
                // counts must be stored even when there is no table, which is why the table is
                // tested separately below.
                check(myGrabber->gridCols == (cols < 1 ? 2 : cols), "stored columns");
                check(myGrabber->gridRows == (rows < 1 ? 2 : rows), "stored rows");
                if (myGrabber->internalTable)
                    for (int64_t k = 0; k < n; ++k)
                        check(myGrabber->internalTable[k] == 0, "a fresh table holds zeros");
            }
            break;
        }
        case 5:
            // With no grabber open the setter must answer 1. The stored value is judged afterwards
            // by checkGrabber, which wants delta >= 0.
            checkIn(setDelta(in.integer()), {open ? 0L : 1L}, "setDelta");
            break;
        case 6:
            checkIn(setThreshold(in.real()), {open ? 0L : 1L}, "setThreshold");
            break;
        case 7:
            // Returns nothing to test here: the call has to survive null arguments, open or not,
            // and leave the invariants whole.
            calculateGrid(nullptr, nullptr);
            break;
        case 8:
            grab();
            if (open)
                check(myGrabber->grabPending == 1, "grab sets the renewal");
            break;
        case 9: {
            const long r = process();
            if (!table)
                checkIn(r, {-1}, "process without a table");
            else
                checkIn(r, {0, -1, -2}, "process");
            break;
        }
        case 10:
            // About a third of the keys have 27 in the low byte under random higher bits: 27 + 256
            // * 2 = 539, and 539 & 255 is 27 again.
            for (int n = in.byte() % 3; n > 0; --n)
                window.keys.push_back(in.byte() % 3 == 0 ? 27 + 256 * in.byte() : in.integer());
            break;
        case 11: {
            const long r = grabAndShow();
            check(r >= 0 && (open || r == 0), "grabAndShow counts frames");
            break;
        }
        case 12:
            checkIn(grabAndProcess(), {0, -1}, "grabAndProcess");
            break;
        case 13:
            checkIn(showOldFrame(), {0}, "showOldFrame");
            break;
        case 14: {
            // Small records only here: big ones are the seam cap's business.
            const int32_t w = in.integer(), h = in.integer();
            // At most 65536 pixels: 256 x 256 passes, 100000 x 1 does not. The 64-bit product
            // keeps two large sides from overflowing.
            const bool small = w >= 1 && h >= 1 && int64_t(w) * h <= 1 << 16;
            ImageRecord *r = creaImmagine(small ? w : std::min(w, 0), small ? h : h);
            if (r) {
                check(r->bufWidth >= r->width && r->bufHeight >= r->height,
                      "buffer holds the picture");
                checkIn(fillImmagine(r, in.integer(), in.integer(), in.integer()), {0},
                        "fillImmagine");
                // The record's size is unrelated to that of the source's frames, so getLastFrame
                // has to cope with a mismatch.
                if (open)
                    checkIn(getLastFrame(r), {0, -1}, "getLastFrame");
            }
            // Runs for a null record too, which must be answered with -1.
            checkIn(deleteImmagine(r), {r ? 0L : -1L}, "deleteImmagine");
            break;
        }
        case 15: {
            const int32_t n = in.integer(), f = get2Fold(n);
            // 2^31 does not fit an int32, so nothing above 2^30 has an answer. Otherwise the
            // result is the smallest power of two that is at least n and at least 2: 17 gives 32,
            // as 32 / 2 = 16 is too small, and -1 gives 2.
            if (n > (1 << 30))
                check(f == 0, "get2Fold has no result above 2^30");
            else
                check(f >= 2 && f >= n && (f & (f - 1)) == 0 && (f == 2 || f / 2 < n), "get2Fold");
            break;
        }
        case 16: {
            const int32_t w = in.integer(), h = in.integer();
            ImageRecord *r = creaImmagine(w, h);
            if (r)
                deleteImmagine(r); // sizes the caller cannot have: null, never a crash
            break;
        }
        case 17:
            checkIn(fillImmagine(nullptr, 1, 2, 3), {-1}, "fillImmagine(null)");
            checkIn(getLastFrame(nullptr), {-1}, "getLastFrame(null)");
            break;
        case 18:
            // Moderate settings beside the extreme ones of case 4: one to nine cells each way and
            // a threshold within 0..1.
            if (open && in.byte() % 2)
                setGrid(in.byte() % 9 + 1, in.byte() % 9 + 1, in.byte(), in.byte() / 255.0f);
            break;
        default:
            if (open && table)
                checkIn(process(), {0, -2}, "process with a table");
            break;
        }
        checkGrabber();
    }
    // Leaves no grabber for the next input. It must come before the hooks are cleared, so that
    // memory from cappedAlloc is still released through cappedFree.
    stopCapture();
    vedrano::setAllocHooks(nullptr, nullptr);
    return 0;
}
