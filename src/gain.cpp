// Gain compensation: auto-exposure, a cloud or a colour-balance drift scale
// the whole picture; the frame is scaled back before it is compared, so that
// such a change never marks cells and never hides an object.  And the
// adaptive delta, measured from samples alike: the sensor's noise and the
// reference's brightness.
#include "detection.hpp"

#include "alloc.hpp"
#include "console.hpp"
#include "guard.hpp"
#include "wide_loops.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vedrano {
namespace {

constexpr double kAboutSamples = 600.0; // pixels sampled a frame, about
constexpr float kDeadBand = 0.02f;      // gains this close to 1 leave the frame alone
constexpr int64_t kFewestSamples = 64;

// At most this many samples a channel, frame and reference values; the
// library runs one call at a time.
constexpr std::size_t kMostSamples = 2048;
uint8_t samples[3][kMostSamples + 1][2]; // one past: the store before the count

// Samples about kAboutSamples pixels of any picture (every 12th pixel of
// every 12th row at 320 x 240), never more than kMostSamples.
int32_t sampleSpacing(int32_t width, int32_t height) {
    const double pixels = static_cast<double>(width) * height;
    return std::max(1, static_cast<int32_t>(std::ceil(std::sqrt(pixels / kAboutSamples))));
}

// The pixels a sampled estimate may take: those of the cells the last
// evaluation found quiet and that are not masked.  When it found most cells
// changed (a sudden change of exposure does that), every cell: the
// estimates then rely on their robust passes alone.
class QuietCells {
  public:
    QuietCells(const int32_t *table, const uint8_t *mask, int32_t cols, int32_t rows, int32_t width,
               int32_t height)
        : table_(table), mask_(mask), cols_(cols), rows_(rows),
          cellWidth_(cols > 0 ? width / cols : 0), cellHeight_(rows > 0 ? height / rows : 0) {
        if (table_) {
            long quiet = 0;
            const long cells = static_cast<long>(cols) * rows;
            for (long k = 0; k < cells; ++k)
                quiet += table_[k] != 1 && !(mask_ && mask_[k]);
            if (4 * quiet < cells)
                table_ = nullptr;
        }
    }
    // Calls visit(x, y, takes) for the pixels sampled every `every` pixels
    // and rows from every / 2, in order; `takes` says whether the pixel may
    // be sampled (pixels outside every cell may).  The cell is followed
    // along the row, with no division per pixel.
    template <class Visit>
    void walk(int32_t width, int32_t height, int32_t every, Visit &&visit) const {
        for (int32_t y = every / 2; y < height; y += every) {
            const int32_t row = cellHeight_ > 0 ? y / cellHeight_ : rows_;
            const bool below = row >= rows_;
            const std::size_t first = below ? 0 : static_cast<std::size_t>(row) * cols_;
            int32_t x = every / 2;
            int32_t col = cellWidth_ > 0 ? x / cellWidth_ : cols_;
            int64_t edge = (int64_t{col} + 1) * cellWidth_; // where the next cell starts
            for (; x < width; x += every) {
                while (col < cols_ && x >= edge) {
                    ++col;
                    edge += cellWidth_;
                }
                visit(x, y,
                      below || col >= cols_ || !blocked(first + static_cast<std::size_t>(col)));
            }
        }
    }

  private:
    bool blocked(std::size_t cell) const {
        return (table_ && table_[cell] == 1) || (mask_ && mask_[cell]);
    }

    const int32_t *table_;
    const uint8_t *mask_;
    int32_t cols_, rows_, cellWidth_, cellHeight_;
};

} // namespace

void estimateGains(const uint8_t *frame, std::size_t frameStep, const uint8_t *reference,
                   std::size_t referenceStep, int32_t width, int32_t height, const int32_t *table,
                   const uint8_t *mask, int32_t cols, int32_t rows, int32_t every,
                   float gains[3]) noexcept {
    const QuietCells quiet(table, mask, cols, rows, width, height);
    // The usable samples first, per channel (clipped values say nothing of
    // the gain); then two passes over them that keep only those within a
    // shrinking tolerance of the gain found so far, so that what moves in
    // cells the last evaluation found quiet does not pull the estimate.
    std::size_t count[3] = {0, 0, 0};
    quiet.walk(width, height, every, [&](int32_t x, int32_t y, bool takes) {
        if (!takes)
            return;
        const uint8_t *f = frame + static_cast<std::size_t>(y) * frameStep + 3 * std::size_t(x);
        const uint8_t *r =
            reference + static_cast<std::size_t>(y) * referenceStep + 3 * std::size_t(x);
        // Stored at the next place in any case, counted only when usable:
        // no branch to mispredict.
        for (int c = 0; c < 3; ++c) {
            const uint8_t fv = f[c], rv = r[c];
            samples[c][count[c]][0] = fv;
            samples[c][count[c]][1] = rv;
            count[c] += rv >= 12 && rv <= 243 && fv >= 3 && fv <= 252 && count[c] < kMostSamples;
        }
    });
    double gain[3] = {1.0, 1.0, 1.0};
    const double tolerance[3] = {-1.0, 0.15, 0.06}; // pass 0: every sample
    for (int c = 0; c < 3; ++c)
        for (int pass = 0; pass < 3; ++pass) {
            int64_t sumFrame = 0, sumReference = 0, kept = 0;
            const double g = gain[c], t = tolerance[pass];
            for (std::size_t i = 0; i < count[c]; ++i) {
                const int fv = samples[c][i][0], rv = samples[c][i][1];
                const double expected = g * rv;
                if (t >= 0 && std::abs(fv - expected) > t * expected + 8.0)
                    continue;
                sumFrame += fv;
                sumReference += rv;
                ++kept;
            }
            gain[c] = kept >= kFewestSamples && sumReference > 0
                          ? static_cast<double>(sumFrame) / static_cast<double>(sumReference)
                          : 1.0;
        }
    for (int c = 0; c < 3; ++c)
        gains[c] = static_cast<float>(gain[c]);
}

VEDRANO_WIDE_LOOPS
void compensateGain(const Grabber &grabber, const uint8_t *&frame,
                    std::size_t &frameStep) noexcept {
    Detection &det = detection();
    det.gains[0] = det.gains[1] = det.gains[2] = 1.0f;
    const ImageRecord *ref = grabber.baseFrame;
    if (!det.gain || !det.corrected || !ref || !ref->buffer || ref->width != det.gainWidth ||
        ref->height != det.gainHeight)
        return;
    const std::size_t refStep = static_cast<std::size_t>(ref->bufWidth) * 3;
    const bool table = grabber.internalTable && grabber.gridCols > 0 && grabber.gridRows > 0;
    const uint8_t *mask =
        det.mask && det.maskCols == grabber.gridCols && det.maskRows == grabber.gridRows ? det.mask
                                                                                         : nullptr;
    estimateGains(frame, frameStep, ref->buffer, refStep, ref->width, ref->height,
                  table ? grabber.internalTable : nullptr, table ? mask : nullptr,
                  table ? grabber.gridCols : 0, table ? grabber.gridRows : 0,
                  sampleSpacing(ref->width, ref->height), det.gains);
    if (std::all_of(det.gains, det.gains + 3,
                    [](float g) { return std::abs(g - 1.0f) < kDeadBand; }))
        return;
    uint16_t factor[3];
    for (int c = 0; c < 3; ++c)
        factor[c] = static_cast<uint16_t>(
            std::clamp(std::lround(512.0 / std::max(det.gains[c], 1e-3f)), 64L, 4096L));
    const std::size_t rowBytes = static_cast<std::size_t>(ref->width) * 3;
    uint16_t *__restrict q = det.gainRow;
    for (std::size_t k = 0; k < rowBytes; k += 3) {
        q[k] = factor[0];
        q[k + 1] = factor[1];
        q[k + 2] = factor[2];
    }
    for (int32_t y = 0; y < ref->height; ++y) {
        const uint8_t *__restrict in = frame + static_cast<std::size_t>(y) * frameStep;
        uint8_t *__restrict out = det.corrected + static_cast<std::size_t>(y) * rowBytes;
        // (v * q + 256) >> 9 as the high half of (v << 7) * q, rounded by the
        // low half's top bit: 16-bit lanes and the high multiply, no wider.
        for (std::size_t k = 0; k < rowBytes; ++k) {
            const uint16_t a = static_cast<uint16_t>(in[k] << 7);
            const uint16_t high = static_cast<uint16_t>((uint32_t{a} * q[k]) >> 16);
            const uint16_t low = static_cast<uint16_t>(a * q[k]);
            const uint16_t v = static_cast<uint16_t>(high + (low >> 15));
            out[k] = static_cast<uint8_t>(v > 255 ? 255 : v);
        }
    }
    frame = det.corrected;
    frameStep = rowBytes;
}

namespace {

// The adaptive delta never lowers a delta by more than this for the dark.
constexpr double kDarkestScale = 0.25;
// A new frame's noise moves the smoothed one by this share of the gap.
constexpr float kNoiseFollow = 0.25f;

// How far one byte of the frame lies from what the reference allows: the
// byte itself, or its neighbourhood range under the shake tolerance.
inline int distanceAt(const uint8_t *f, const uint8_t *r, const uint8_t *lo, const uint8_t *hi,
                      std::size_t k) {
    const int v = f[k];
    if (lo) // lo <= hi: at most one of the two is positive
        return std::max({lo[k] - v, v - hi[k], 0});
    return std::abs(v - r[k]);
}

} // namespace

int32_t adaptDelta(const Grabber &grabber, const uint8_t *frame, std::size_t frameStep) noexcept {
    Detection &det = detection();
    const int32_t delta = grabber.delta;
    const ImageRecord *ref = grabber.baseFrame;
    if (det.noiseFactor <= 0 || delta < 1 || delta > 255 || !ref || !ref->buffer ||
        ref->width < 1 || ref->height < 1) {
        det.stepDelta = -1;
        return delta;
    }
    const int32_t width = ref->width, height = ref->height;
    const std::size_t refStep = static_cast<std::size_t>(ref->bufWidth) * 3;
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;
    const bool shake = shakeReady(grabber);
    const int32_t cols = grabber.gridCols, rows = grabber.gridRows;
    const bool grid = grabber.internalTable && cols > 0 && rows > 0;
    const uint8_t *mask =
        grid && det.mask && det.maskCols == cols && det.maskRows == rows ? det.mask : nullptr;
    const QuietCells quiet(grid ? grabber.internalTable : nullptr, mask, grid ? cols : 0,
                           grid ? rows : 0, width, height);
    // The distances the evaluation will judge, under its channel rule, of
    // sampled pixels of the quiet cells; the reference's brightness from
    // every sampled pixel.
    uint32_t histogram[256] = {};
    uint32_t samples = 0, pixels = 0;
    uint64_t brightness = 0;
    const int32_t every = sampleSpacing(width, height);
    quiet.walk(width, height, every, [&](int32_t x, int32_t y, bool takes) {
        const uint8_t *f = frame + static_cast<std::size_t>(y) * frameStep;
        const uint8_t *r = ref->buffer + static_cast<std::size_t>(y) * refStep;
        const uint8_t *lo = shake ? det.lowest + static_cast<std::size_t>(y) * rowBytes : nullptr;
        const uint8_t *hi = shake ? det.highest + static_cast<std::size_t>(y) * rowBytes : nullptr;
        const std::size_t k = 3 * static_cast<std::size_t>(x);
        brightness += uint32_t{r[k]} + r[k + 1] + r[k + 2];
        ++pixels;
        if (!takes)
            return;
        const int b = distanceAt(f, r, lo, hi, k), g = distanceAt(f, r, lo, hi, k + 1),
                  c = distanceAt(f, r, lo, hi, k + 2);
        int d = b;
        if (det.rule == Rule::Any)
            d = std::max({b, g, c});
        else if (det.rule == Rule::Luma)
            d = (b * kLumaB + g * kLumaG + c * kLumaR + (1 << 14)) >> 15;
        ++histogram[d];
        ++samples;
    });
    if (samples >= kFewestSamples) {
        uint32_t below = 0, at = 0;
        while (at < 255 && 10 * (below + histogram[at]) < 9 * samples)
            below += histogram[at++];
        const float measured = static_cast<float>(at);
        det.noise = det.noise < 0 ? measured : det.noise + kNoiseFollow * (measured - det.noise);
    }
    double lowered = delta;
    // 255, the top of the range, keeps its meaning: nothing counts.
    if (det.darkLevel > 0 && pixels > 0 && delta < 255) {
        const double mean = static_cast<double>(brightness) / (3.0 * pixels);
        if (mean < det.darkLevel)
            lowered = delta * std::max(kDarkestScale, mean / det.darkLevel);
    }
    const double floor = det.noise >= 0 ? std::ceil(det.noiseFactor * det.noise) : delta;
    det.stepDelta = static_cast<int32_t>(std::clamp(std::max(lowered, floor), 1.0, 255.0));
    return det.stepDelta;
}

void releaseGain() noexcept {
    Detection &det = detection();
    release(det.corrected);
    release(det.gainRow);
    det.corrected = nullptr;
    det.gainRow = nullptr;
    det.gain = false;
    det.gainWidth = det.gainHeight = 0;
    det.gains[0] = det.gains[1] = det.gains[2] = 1.0f;
}

} // namespace vedrano

extern "C" {

VEDRANO_API int32_t vedranoSetGainCompensation(int32_t on) {
    return vedrano::guarded<int32_t>(-3, [&]() -> int32_t {
        Grabber *grabber = myGrabber;
        if (!grabber) {
            vedrano::setLastError(vedrano::kNoGrabber);
            return -1;
        }
        if (on != 0 && on != 1) {
            vedrano::setLastError("vedranoSetGainCompensation: on must be 0 or 1");
            return -1;
        }
        if (!on) {
            vedrano::releaseGain();
            return 0;
        }
        const ImageRecord *ref = grabber->baseFrame;
        if (!ref || !ref->buffer || ref->width < 1 || ref->height < 1) {
            vedrano::setLastError("vedranoSetGainCompensation: the grabber has no reference");
            return -1;
        }
        vedrano::Detection &det = vedrano::detection();
        if (!det.corrected || det.gainWidth != ref->width || det.gainHeight != ref->height) {
            vedrano::releaseGain();
            const std::size_t rowBytes = static_cast<std::size_t>(ref->width) * 3;
            det.corrected = static_cast<uint8_t *>(
                vedrano::allocate(rowBytes * static_cast<std::size_t>(ref->height)));
            det.gainRow = static_cast<uint16_t *>(vedrano::allocate(rowBytes * sizeof(uint16_t)));
            if (!det.corrected || !det.gainRow) {
                vedrano::releaseGain();
                vedrano::setLastError(vedrano::kOutOfMemory);
                return -3;
            }
            det.gainWidth = ref->width;
            det.gainHeight = ref->height;
        }
        det.gain = true;
        return 0;
    });
}

VEDRANO_API int32_t vedranoSetAdaptiveDelta(float noiseFactor, float darkLevel) {
    return vedrano::guarded<int32_t>(-3, [&]() -> int32_t {
        if (!myGrabber) {
            vedrano::setLastError(vedrano::kNoGrabber);
            return -1;
        }
        if (!(noiseFactor == 0 || (noiseFactor > 0 && noiseFactor <= 16))) {
            vedrano::setLastError(
                "vedranoSetAdaptiveDelta: the noise factor must be 0 or up to 16");
            return -1;
        }
        if (!(darkLevel == 0 || (darkLevel > 0 && darkLevel <= 255))) {
            vedrano::setLastError("vedranoSetAdaptiveDelta: the dark level must be 0 to 255");
            return -1;
        }
        // The measured noise is what bounds a delta lowered for the dark.
        if (darkLevel > 0 && noiseFactor == 0) {
            vedrano::setLastError("vedranoSetAdaptiveDelta: a dark level needs a noise factor");
            return -1;
        }
        vedrano::Detection &det = vedrano::detection();
        det.noiseFactor = noiseFactor;
        det.darkLevel = darkLevel;
        if (noiseFactor == 0) {
            det.noise = -1.0f;
            det.stepDelta = -1;
        }
        return 0;
    });
}

VEDRANO_API int32_t vedranoGetDelta(int32_t *delta, float *noise) {
    return vedrano::guarded<int32_t>(-3, [&]() -> int32_t {
        if (!myGrabber) {
            vedrano::setLastError(vedrano::kNoGrabber);
            return -1;
        }
        if (!delta && !noise) {
            vedrano::setLastError("vedranoGetDelta: nowhere to write");
            return -1;
        }
        const vedrano::Detection &det = vedrano::detection();
        if (delta)
            *delta = det.stepDelta >= 0 ? det.stepDelta : myGrabber->delta;
        if (noise)
            *noise = det.noise;
        return 0;
    });
}

VEDRANO_API int32_t vedranoGetGain(float *bgr) {
    return vedrano::guarded<int32_t>(-3, [&]() -> int32_t {
        if (!myGrabber) {
            vedrano::setLastError(vedrano::kNoGrabber);
            return -1;
        }
        if (!bgr) {
            vedrano::setLastError("vedranoGetGain: nowhere to write");
            return -1;
        }
        const vedrano::Detection &det = vedrano::detection();
        std::copy(det.gains, det.gains + 3, bgr);
        return 0;
    });
}

} // extern "C"
