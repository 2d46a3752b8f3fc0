// The counters stay in registers while a few rows of a strip are walked
// together; they go to memory once per group of rows.
#include "grid_kernels.hpp"

#include <array>

#include <emmintrin.h>

namespace vedrano {
namespace {

// 16-byte vectors for baseline x86-64 (SSE2), 32-byte ones for AVX2.
typedef uint8_t V16 __attribute__((vector_size(16)));
typedef uint8_t V16U __attribute__((vector_size(16), aligned(1)));
typedef uint8_t V32 __attribute__((vector_size(32)));
typedef uint8_t V32U __attribute__((vector_size(32), aligned(1)));

// Rows walked together with the counters in registers: few enough that their
// streams stay friendly to the prefetcher and the TLB.
constexpr int kRowGroup = 8;

// 0xFF at the first byte of every pixel, 0 at the other two: counting through
// this mask keeps the second and third channels out of every count.
constexpr std::array<uint8_t, kChunkBytes + 64> makeFirstChannelMask() {
    std::array<uint8_t, kChunkBytes + 64> mask{};
    for (std::size_t k = 0; k < mask.size(); k += 3)
        mask[k] = 0xFF;
    return mask;
}
alignas(64) constexpr std::array<uint8_t, kChunkBytes + 64> kMask = makeFirstChannelMask();

// Written once, compiled once per instruction set below.  Comparisons of
// vectors give -1 per true lane, so subtracting them counts.  Each pass takes
// two vectors of every row in a group of rows, then adds to the counters.
#define VEDRANO_KERNELS(SUFFIX, TARGET, V, VU)                                                     \
    TARGET void count##SUFFIX(const uint8_t *base, std::size_t step, int rows, std::size_t n,      \
                              uint8_t delta, uint8_t *acc) {                                       \
        constexpr std::size_t W = sizeof(V);                                                       \
        const V d = V{} + delta;                                                                   \
        for (int y0 = 0; y0 < rows; y0 += kRowGroup) {                                             \
            const int group = rows - y0 < kRowGroup ? rows - y0 : kRowGroup;                       \
            const uint8_t *rowsBase = base + y0 * step;                                            \
            std::size_t k = 0;                                                                     \
            for (; k + 2 * W <= n; k += 2 * W) {                                                   \
                V s0 = y0 ? *reinterpret_cast<const V *>(acc + k) : V{};                           \
                V s1 = y0 ? *reinterpret_cast<const V *>(acc + k + W) : V{};                       \
                const uint8_t *p = rowsBase + k;                                                   \
                for (int y = 0; y < group; ++y, p += step) {                                       \
                    s0 -= reinterpret_cast<V>(*reinterpret_cast<const VU *>(p) >= d);              \
                    s1 -= reinterpret_cast<V>(*reinterpret_cast<const VU *>(p + W) >= d);          \
                }                                                                                  \
                *reinterpret_cast<V *>(acc + k) = s0 & *reinterpret_cast<const V *>(&kMask[k]);    \
                *reinterpret_cast<V *>(acc + k + W) =                                              \
                    s1 & *reinterpret_cast<const V *>(&kMask[k + W]);                              \
            }                                                                                      \
            for (; k < n; ++k) {                                                                   \
                uint8_t s = y0 ? acc[k] : 0;                                                       \
                for (int y = 0; y < group; ++y)                                                    \
                    s += rowsBase[y * step + k] >= delta;                                          \
                acc[k] = s & kMask[k];                                                             \
            }                                                                                      \
        }                                                                                          \
    }                                                                                              \
    TARGET void diffCount##SUFFIX(const uint8_t *a, std::size_t aStep, const uint8_t *b,           \
                                  std::size_t bStep, uint8_t *out, std::size_t outStep, int rows,  \
                                  std::size_t n, uint8_t delta, uint8_t *acc) {                    \
        constexpr std::size_t W = sizeof(V);                                                       \
        const V d = V{} + delta;                                                                   \
        for (int y0 = 0; y0 < rows; y0 += kRowGroup) {                                             \
            const int group = rows - y0 < kRowGroup ? rows - y0 : kRowGroup;                       \
            std::size_t k = 0;                                                                     \
            for (; k + 2 * W <= n; k += 2 * W) {                                                   \
                V s0 = y0 ? *reinterpret_cast<const V *>(acc + k) : V{};                           \
                V s1 = y0 ? *reinterpret_cast<const V *>(acc + k + W) : V{};                       \
                for (int y = y0; y < y0 + group; ++y) {                                            \
                    const uint8_t *pa = a + y * aStep + k, *pb = b + y * bStep + k;                \
                    uint8_t *po = out + y * outStep + k;                                           \
                    const V a0 = *reinterpret_cast<const VU *>(pa);                                \
                    const V b0 = *reinterpret_cast<const VU *>(pb);                                \
                    const V a1 = *reinterpret_cast<const VU *>(pa + W);                            \
                    const V b1 = *reinterpret_cast<const VU *>(pb + W);                            \
                    const V d0 = (a0 > b0 ? a0 : b0) - (a0 > b0 ? b0 : a0);                        \
                    const V d1 = (a1 > b1 ? a1 : b1) - (a1 > b1 ? b1 : a1);                        \
                    *reinterpret_cast<VU *>(po) = d0;                                              \
                    *reinterpret_cast<VU *>(po + W) = d1;                                          \
                    s0 -= reinterpret_cast<V>(d0 >= d);                                            \
                    s1 -= reinterpret_cast<V>(d1 >= d);                                            \
                }                                                                                  \
                *reinterpret_cast<V *>(acc + k) = s0 & *reinterpret_cast<const V *>(&kMask[k]);    \
                *reinterpret_cast<V *>(acc + k + W) =                                              \
                    s1 & *reinterpret_cast<const V *>(&kMask[k + W]);                              \
            }                                                                                      \
            for (; k < n; ++k) {                                                                   \
                uint8_t s = y0 ? acc[k] : 0;                                                       \
                for (int y = y0; y < y0 + group; ++y) {                                            \
                    const uint8_t x = a[y * aStep + k], r = b[y * bStep + k];                      \
                    const uint8_t v = x > r ? x - r : r - x;                                       \
                    out[y * outStep + k] = v;                                                      \
                    s += v >= delta;                                                               \
                }                                                                                  \
                acc[k] = s & kMask[k];                                                             \
            }                                                                                      \
        }                                                                                          \
    }                                                                                              \
    TARGET void diff##SUFFIX(const uint8_t *__restrict a, const uint8_t *__restrict b,             \
                             uint8_t *__restrict out, std::size_t n) {                             \
        for (std::size_t k = 0; k < n; ++k)                                                        \
            out[k] = a[k] > b[k] ? a[k] - b[k] : b[k] - a[k];                                      \
    }

// Sums of the counters of one cell's span, which starts on a pixel: short
// spans take the first byte of each pixel, longer ones go eight bytes to a
// lane through psadbw (SSE2, so in every x86-64 processor).
uint32_t sumBytes(const uint8_t *acc, std::size_t n) {
    if (n < 48) {
        uint32_t sum = 0;
        for (std::size_t k = 0; k < n; k += 3)
            sum += acc[k];
        return sum;
    }
    __m128i total = _mm_setzero_si128();
    std::size_t k = 0;
    for (; k + 16 <= n; k += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(acc + k));
        total = _mm_add_epi64(total, _mm_sad_epu8(v, _mm_setzero_si128()));
    }
    uint32_t sum = static_cast<uint32_t>(_mm_cvtsi128_si32(total)) +
                   static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(total, 8)));
    for (; k < n; ++k)
        sum += acc[k];
    return sum;
}

VEDRANO_KERNELS(Baseline, , V16, V16U)
VEDRANO_KERNELS(Avx2, __attribute__((target("avx2"))), V32, V32U)
#undef VEDRANO_KERNELS

constexpr Kernels kBaseline{countBaseline, diffCountBaseline, diffBaseline, sumBytes, "baseline"};
constexpr Kernels kAvx2{countAvx2, diffCountAvx2, diffAvx2, sumBytes, "avx2"};

bool hasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

const Kernels *current = nullptr;

} // namespace

const Kernels &kernels() {
    if (!current)
        current = hasAvx2() ? &kAvx2 : &kBaseline;
    return *current;
}

bool selectKernels(KernelLevel level) {
    switch (level) {
    case KernelLevel::Best:
        current = hasAvx2() ? &kAvx2 : &kBaseline;
        return true;
    case KernelLevel::Baseline:
        current = &kBaseline;
        return true;
    case KernelLevel::Avx2:
        if (!hasAvx2())
            return false;
        current = &kAvx2;
        return true;
    }
    return false;
}

} // namespace vedrano
