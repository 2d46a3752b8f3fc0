// SSE2, AVX2 and AVX-512BW kernels for x86 (64- and 32-bit).  Each set gets
// its instructions from a target attribute, so the file builds for baseline
// i686 too, and a set is offered only when the processor runs it.
#include "grid_kernels.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include "grid_kernels_body.hpp"

#include <array>

#include <emmintrin.h>

namespace vedrano {
namespace {

typedef uint8_t V16 __attribute__((vector_size(16)));
typedef uint8_t V16U __attribute__((vector_size(16), aligned(1)));
typedef uint8_t V32 __attribute__((vector_size(32)));
typedef uint8_t V32U __attribute__((vector_size(32), aligned(1)));
typedef uint8_t V64 __attribute__((vector_size(64)));
typedef uint8_t V64U __attribute__((vector_size(64), aligned(1)));

// 0xFF in the first r bytes of row r: the tail of a span.
constexpr std::array<std::array<uint8_t, 16>, 16> makeTailMasks() {
    std::array<std::array<uint8_t, 16>, 16> masks{};
    for (std::size_t r = 0; r < 16; ++r)
        for (std::size_t k = 0; k < r; ++k)
            masks[r][k] = 0xFF;
    return masks;
}
alignas(16) constexpr std::array<std::array<uint8_t, 16>, 16> kTailMasks = makeTailMasks();

// Sums of the counters of one cell's span, sixteen bytes to a psadbw; the
// tail is masked, so the span may end anywhere (the accumulators have room
// for the read past it).
__attribute__((target("sse2"))) uint32_t sumSse2(const uint8_t *acc, std::size_t n) {
    __m128i total = _mm_setzero_si128();
    std::size_t k = 0;
    for (; k + 16 <= n; k += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(acc + k));
        total = _mm_add_epi64(total, _mm_sad_epu8(v, _mm_setzero_si128()));
    }
    if (k < n) {
        const __m128i v = _mm_and_si128(
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(acc + k)),
            _mm_load_si128(reinterpret_cast<const __m128i *>(kTailMasks[n - k].data())));
        total = _mm_add_epi64(total, _mm_sad_epu8(v, _mm_setzero_si128()));
    }
    return static_cast<uint32_t>(_mm_cvtsi128_si32(total)) +
           static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(total, 8)));
}

VEDRANO_KERNEL_SET(Sse2, __attribute__((target("sse2"))), V16, V16U)
VEDRANO_KERNEL_SET(Avx2, __attribute__((target("avx2"))), V32, V32U)
VEDRANO_KERNEL_SET(Avx512, __attribute__((target("avx512bw"))), V64, V64U)

constexpr Kernels kSse2{countSse2,   diffCountSse2, shakeCountSse2, diffSse2,
                        outsideSse2, sumSse2,       "sse2"};
constexpr Kernels kAvx2{countAvx2,   diffCountAvx2, shakeCountAvx2, diffAvx2,
                        outsideAvx2, sumSse2,       "avx2"};
constexpr Kernels kAvx512{countAvx512,   diffCountAvx512, shakeCountAvx512, diffAvx512,
                          outsideAvx512, sumSse2,         "avx512bw"};

bool cpuHas(int feature) {
    __builtin_cpu_init();
    switch (feature) {
    case 0:
        return __builtin_cpu_supports("sse2");
    case 1:
        return __builtin_cpu_supports("avx2");
    default:
        return __builtin_cpu_supports("avx512bw");
    }
}

} // namespace

namespace detail {
const Kernels *sse2Kernels() {
    return cpuHas(0) ? &kSse2 : nullptr;
}
const Kernels *avx2Kernels() {
    return cpuHas(1) ? &kAvx2 : nullptr;
}
const Kernels *avx512Kernels() {
    return cpuHas(2) ? &kAvx512 : nullptr;
}
} // namespace detail
} // namespace vedrano

#else

namespace vedrano::detail {
const Kernels *sse2Kernels() {
    return nullptr;
}
const Kernels *avx2Kernels() {
    return nullptr;
}
const Kernels *avx512Kernels() {
    return nullptr;
}
} // namespace vedrano::detail

#endif
