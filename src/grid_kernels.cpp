// The plain C++ kernels, which every build has and every vector set must
// match byte for byte, and the choice of the set in use.
#include "grid_kernels.hpp"

#include <array>
#include <cstring>

namespace vedrano {
namespace detail {

namespace {
// Computes, one byte or pixel at a time, the results for counting changed pixels, differencing
// rows, measuring the distance outside a range, blending the adaptive reference and summing
// counters. The functions are gathered in kPlain, a table of pointers shaped like each vector
// set's. kernels() picks a table on first use and keeps it in the shared pointer current, which
// selectKernels replaces. The mask built first serves the vector counters; the plain ones step
// from pixel to pixel instead.
constexpr std::array<uint8_t, kChunkBytes + 64> makeFirstByteMask() {
    std::array<uint8_t, kChunkBytes + 64> mask{};
    for (std::size_t k = 0; k < mask.size(); k += 3)
        mask[k] = 0xFF;
    return mask;
}
} // namespace

// The alignment allows aligned loads of up to 64 bytes, and constinit has the mask ready before
// any dynamic initialization runs.
alignas(64) constinit const std::array<uint8_t, kChunkBytes + 64> kFirstByteMask =
    makeFirstByteMask();

} // namespace detail

namespace {

// Whether the pixel whose bytes start at p counts.
inline bool counts(const uint8_t *p, Rule rule, uint8_t delta) {
    switch (rule) {
    case Rule::First:
        return p[0] >= delta;
    case Rule::Any:
        return p[0] >= delta || p[1] >= delta || p[2] >= delta;
    case Rule::Luma:
        return p[0] * kLumaB + p[1] * kLumaG + p[2] * kLumaR >= lumaBound(delta);
    }
    return false;
}

void countPlain(const uint8_t *base, std::size_t step, int rows, std::size_t n, uint8_t delta,
                Rule rule, bool add, uint8_t *acc) {
    // Clearing all n bytes also zeroes the second and third byte of each pixel, which the loop
    // below never writes.
    if (!add)
        std::memset(acc, 0, n);
    for (int y = 0; y < rows; ++y) {
        const uint8_t *p = base + y * step;
        for (std::size_t k = 0; k + 2 < n; k += 3)
            acc[k] += counts(p + k, rule, delta);
    }
}

void diffPlain(const uint8_t *a, const uint8_t *b, uint8_t *out, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k)
        out[k] = a[k] > b[k] ? a[k] - b[k] : b[k] - a[k];
}

bool outsidePlain(const uint8_t *f, const uint8_t *lo, const uint8_t *hi, uint8_t *out,
                  std::size_t n, uint8_t delta) {
    bool reached = false;
    for (std::size_t k = 0; k < n; ++k) {
        out[k] = f[k] < lo[k] ? lo[k] - f[k] : f[k] > hi[k] ? f[k] - hi[k] : 0;
        reached = reached || out[k] >= delta;
    }
    return reached;
}

void diffOutsidePlain(const uint8_t *f, const uint8_t *b, const uint8_t *lo, const uint8_t *hi,
                      uint8_t *diffOut, uint8_t *out, std::size_t n) {
    diffPlain(f, b, diffOut, n);
    // The delta of 1 only fills the parameter: out does not depend on it, and the result is
    // dropped.
    outsidePlain(f, lo, hi, out, n, 1);
}

template <class Run>
uint8_t blendRunsPlain(const uint8_t *f, uint8_t *r, uint8_t *frac, Run *run,
                       const uint8_t *changed, std::size_t n, int32_t rateQ15, int32_t accept) {
    // 255 or 65535: a counter that gets there stays, since wrapping to 0 would start the run anew.
    constexpr Run cap = static_cast<Run>(~Run{0});
    uint8_t moved = 0;
    for (std::size_t k = 0; k < n; ++k) {
        // The high byte wraps as a byte, as the vector sets compute it.
        int32_t acc = static_cast<uint8_t>(r[k] - (frac[k] >> 7)) << 8 | frac[k];
        if (!changed[k]) {
            run[k] = 0;
            // |gap| * rate stays below 2^31: 65280 * 32768.
            const int32_t gap = (f[k] << 8) - acc;
            // Adding half before the shift rounds to nearest, halves upwards: at rate 16384 a gap
            // of 1 moves by 1, a gap of -1 by 0.
            acc += (gap * rateQ15 + (1 << 14)) >> 15;
        } else if (run[k] < cap && ++run[k] >= accept) {
            run[k] = 0;
            acc = f[k] << 8;
        }
        // An acc of 26240 is 102.5: it is stored as r = 103 and frac = 128, and the next call
        // rebuilds the high byte as 103 - 1 = 102.
        const uint8_t rounded = static_cast<uint8_t>((acc + 128) >> 8);
        moved |= rounded ^ r[k];
        frac[k] = static_cast<uint8_t>(acc);
        r[k] = rounded;
    }
    return moved;
}

uint8_t blendPlain(const uint8_t *f, uint8_t *r, uint8_t *frac, uint16_t *run,
                   const uint8_t *changed, std::size_t n, int32_t rateQ15, int32_t accept) {
    return blendRunsPlain(f, r, frac, run, changed, n, rateQ15, accept);
}

uint8_t blendNarrowPlain(const uint8_t *f, uint8_t *r, uint8_t *frac, uint8_t *run,
                         const uint8_t *changed, std::size_t n, int32_t rateQ15, int32_t accept) {
    return blendRunsPlain(f, r, frac, run, changed, n, rateQ15, accept);
}

uint32_t sumPlain(const uint8_t *acc, std::size_t n) {
    uint32_t sum = 0;
    for (std::size_t k = 0; k < n; k += 3)
        sum += acc[k];
    return sum;
}

constexpr Kernels kPlain{
    countPlain, diffPlain,        diffOutsidePlain, outsidePlain,
    blendPlain, blendNarrowPlain, sumPlain,         detail::sumEachCell<sumPlain>,
    "plain"};

const Kernels *best() {
    // Widest first within x86; a set that is absent gives nullptr and is passed over.
    for (const Kernels *set : {detail::avx512Kernels(), detail::avx2Kernels(),
                               detail::sse2Kernels(), detail::neonKernels()})
        if (set)
            return set;
    return &kPlain;
}

const Kernels *current = nullptr;

} // namespace

const Kernels &detail::plainKernels() {
    return kPlain;
}

const Kernels &kernels() {
    if (!current)
        current = best();
    return *current;
}

bool selectKernels(KernelLevel level) {
    const Kernels *set = nullptr;
    switch (level) {
    case KernelLevel::Best:
        set = best();
        break;
    case KernelLevel::Plain:
        set = &kPlain;
        break;
    case KernelLevel::Sse2:
        set = detail::sse2Kernels();
        break;
    case KernelLevel::Avx2:
        set = detail::avx2Kernels();
        break;
    case KernelLevel::Avx512:
        set = detail::avx512Kernels();
        break;
    case KernelLevel::Neon:
        set = detail::neonKernels();
        break;
    }
    // A level that is absent leaves the set in use as it was.
    if (!set)
        return false;
    current = set;
    return true;
}

} // namespace vedrano
