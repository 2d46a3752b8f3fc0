// Byte kernels of the cell evaluation.  Every build has the plain C++ set;
// x86 builds add SSE2, AVX2 and AVX-512BW sets and arm64 builds a NEON set,
// and the widest the processor runs is picked on first use.  No OpenCV here:
// the kernels see raw pointers and strides only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vedrano {

// Bytes of a row handled per pass over a strip: 4096 pixels, a multiple of 3
// so that every chunk starts on a pixel.
inline constexpr std::size_t kChunkBytes = 3 * 4096;
// Bytes a sum may read past the end of its span.
inline constexpr std::size_t kSumSlack = 64;
// Rows one pass may accumulate before its 8-bit counters could overflow.
inline constexpr int kMaxBlockRows = 255;
// Rows walked together while the counters stay in registers.
inline constexpr int kRowGroup = 8;

// Which bytes of a difference pixel (B, G, R) decide whether it changed.
enum class Rule : uint8_t {
    First, // the first byte reaches delta
    Any,   // the largest of the three reaches delta
    Luma,  // their BT.601 weighting, rounded as OpenCV's BGR2GRAY, reaches delta
};

// The BT.601 weighting as OpenCV's BGR2GRAY computes it for 8-bit pixels,
// in 15-bit fixed point (checked against cv::cvtColor over every B, G, R): a
// pixel's luma reaches delta exactly when
// b*kLumaB + g*kLumaG + r*kLumaR >= lumaBound(delta).
inline constexpr int32_t kLumaB = 3735, kLumaG = 19235, kLumaR = 9798;
constexpr int32_t lumaBound(int32_t delta) {
    return (delta << 15) - (1 << 14);
}

// Every acc below is 64-byte aligned and holds n bytes (sum: n + kSumSlack).
struct Kernels {
    // For byte positions k in [0, n) of `rows` rows `step` bytes apart, k on
    // a pixel: acc[k] = how many of the rows have a pixel at k that counts
    // under `rule` (0 at the other two bytes of each pixel).  With `add` the
    // counts are added to acc instead.  rows <= kMaxBlockRows in total.
    void (*count)(const uint8_t *base, std::size_t step, int rows, std::size_t n, uint8_t delta,
                  Rule rule, bool add, uint8_t *acc);
    // out[k] = |a[k] - b[k]| for one row.
    void (*diff)(const uint8_t *a, const uint8_t *b, uint8_t *out, std::size_t n);
    // diff and outside in one pass over f: diffOut = |f - b|, out = outside.
    void (*diffOutside)(const uint8_t *f, const uint8_t *b, const uint8_t *lo, const uint8_t *hi,
                        uint8_t *diffOut, uint8_t *out, std::size_t n);
    // out[k] = how far f[k] lies outside [lo[k], hi[k]] (0 inside), one row.
    // True when some byte of out reaches delta (1..255): a row where none
    // does has no pixel that any rule counts.
    bool (*outside)(const uint8_t *f, const uint8_t *lo, const uint8_t *hi, uint8_t *out,
                    std::size_t n, uint8_t delta);
    // One row of the adaptive reference, per byte: run counts the
    // evaluations in a row the byte's pixel changed (`changed` non-zero);
    // reaching `accept` takes the frame, else quiet bytes blend at rateQ15
    // (rate * 2^15) in 8.8 fixed point; r gets the rounded reference.  The
    // 8.8 value is kept as r and its low byte `frac` alone: its high byte is
    // r - (frac >> 7), which saves two of every eleven bytes of traffic.
    // Non-zero when some byte of r changed.
    uint8_t (*blend)(const uint8_t *f, uint8_t *r, uint8_t *frac, uint16_t *run,
                     const uint8_t *changed, std::size_t n, int32_t rateQ15, int32_t accept);
    // The same with 8-bit run counters, for accept 1..255: a run never
    // passes accept - 1, and the counters are the largest part of the
    // update's traffic.
    uint8_t (*blendNarrow)(const uint8_t *f, uint8_t *r, uint8_t *frac, uint8_t *run,
                           const uint8_t *changed, std::size_t n, int32_t rateQ15, int32_t accept);
    // Sum of acc[0..n); acc starts on a pixel, so only every third byte counts.
    // May read up to kSumSlack bytes past n.
    uint32_t (*sum)(const uint8_t *acc, std::size_t n);
    // counts[c] += the sum of span c, for `cells` spans of cellBytes (a
    // multiple of 3) one after another from acc: a strip's whole cells in
    // one call, which fine grids need.  May read kSumSlack bytes past them.
    void (*sumCells)(const uint8_t *acc, std::size_t cellBytes, std::size_t cells, int32_t *counts);
    const char *name;
};

namespace detail {
// sumCells over a set's own sum, for the sets with nothing faster.
template <uint32_t (*Sum)(const uint8_t *, std::size_t)>
void sumEachCell(const uint8_t *acc, std::size_t cellBytes, std::size_t cells, int32_t *counts) {
    for (std::size_t c = 0; c < cells; ++c)
        counts[c] += static_cast<int32_t>(Sum(acc + c * cellBytes, cellBytes));
}
} // namespace detail

enum class KernelLevel { Best, Plain, Sse2, Avx2, Avx512, Neon };

const Kernels &kernels();
// For tests and benchmarks; false when this build or processor lacks the level.
bool selectKernels(KernelLevel level);

namespace detail {
// The sets of each architecture, or nullptr where this build or processor
// has none (defined in the per-architecture files).
const Kernels *sse2Kernels();
const Kernels *avx2Kernels();
const Kernels *avx512Kernels();
const Kernels *neonKernels();
const Kernels &plainKernels();

// 0xFF at the first byte of every pixel, 0 at the other two: counting
// through this mask keeps the second and third bytes out of every count.
extern const std::array<uint8_t, kChunkBytes + 64> kFirstByteMask;
} // namespace detail

} // namespace vedrano
