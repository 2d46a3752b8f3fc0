// The plain C++ kernels, which every build has and every vector set must
// match byte for byte, and the choice of the set in use.
#include "grid_kernels.hpp"

#include <array>
#include <cstring>

namespace vedrano {
namespace detail {

namespace {
constexpr std::array<uint8_t, kChunkBytes + 64> makeFirstByteMask() {
    std::array<uint8_t, kChunkBytes + 64> mask{};
    for (std::size_t k = 0; k < mask.size(); k += 3)
        mask[k] = 0xFF;
    return mask;
}
} // namespace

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
    if (!add)
        std::memset(acc, 0, n);
    for (int y = 0; y < rows; ++y) {
        const uint8_t *p = base + y * step;
        for (std::size_t k = 0; k + 2 < n; k += 3)
            acc[k] += counts(p + k, rule, delta);
    }
}

void diffCountPlain(const uint8_t *a, std::size_t aStep, const uint8_t *b, std::size_t bStep,
                    uint8_t *out, std::size_t outStep, int rows, std::size_t n, uint8_t delta,
                    uint8_t *acc) {
    std::memset(acc, 0, n);
    for (int y = 0; y < rows; ++y)
        for (std::size_t k = 0; k < n; ++k) {
            const uint8_t x = a[y * aStep + k], r = b[y * bStep + k];
            const uint8_t v = x > r ? x - r : r - x;
            out[y * outStep + k] = v;
            if (k % 3 == 0)
                acc[k] += v >= delta;
        }
}

void shakeCountPlain(const uint8_t *f, std::size_t fStep, const uint8_t *b, std::size_t bStep,
                     const uint8_t *lo, const uint8_t *hi, std::size_t rangeStep, uint8_t *out,
                     std::size_t outStep, int rows, std::size_t n, uint8_t delta, uint8_t *acc) {
    std::memset(acc, 0, n);
    for (int y = 0; y < rows; ++y) {
        const uint8_t *pf = f + y * fStep, *pb = b + y * bStep;
        const uint8_t *pl = lo + y * rangeStep, *ph = hi + y * rangeStep;
        for (std::size_t k = 0; k < n; ++k)
            out[y * outStep + k] = pf[k] > pb[k] ? pf[k] - pb[k] : pb[k] - pf[k];
        for (std::size_t k = 0; k + 2 < n; k += 3) {
            const int e = pf[k] < pl[k] ? pl[k] - pf[k] : pf[k] > ph[k] ? pf[k] - ph[k] : 0;
            acc[k] += e >= delta;
        }
    }
}

void diffPlain(const uint8_t *a, const uint8_t *b, uint8_t *out, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k)
        out[k] = a[k] > b[k] ? a[k] - b[k] : b[k] - a[k];
}

void outsidePlain(const uint8_t *f, const uint8_t *lo, const uint8_t *hi, uint8_t *out,
                  std::size_t n) {
    for (std::size_t k = 0; k < n; ++k)
        out[k] = f[k] < lo[k] ? lo[k] - f[k] : f[k] > hi[k] ? f[k] - hi[k] : 0;
}

uint32_t sumPlain(const uint8_t *acc, std::size_t n) {
    uint32_t sum = 0;
    for (std::size_t k = 0; k < n; k += 3)
        sum += acc[k];
    return sum;
}

constexpr Kernels kPlain{countPlain,   diffCountPlain, shakeCountPlain, diffPlain,
                         outsidePlain, sumPlain,       "plain"};

const Kernels *best() {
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
    if (!set)
        return false;
    current = set;
    return true;
}

} // namespace vedrano
