// SSE2, AVX2 and AVX-512BW kernels for x86 (64- and 32-bit).  Each set gets
// its instructions from a target attribute, so the file builds for baseline
// i686 too, and a set is offered only when the processor runs it.
#include "grid_kernels.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include "grid_kernels_body.hpp"

#include <array>

#include <immintrin.h>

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

// Half a vector of bytes, widened to 16-bit lanes.
#define VEDRANO_WIDEN(p)                                                                           \
    __builtin_convertvector(static_cast<Q>(*reinterpret_cast<const QU *>(p)), H)

// The adaptive reference's blend in 16-bit lanes with the processor's
// 16-bit high multiply: gap * 2 * rate splits into floor(gap * rate / 2^15)
// (the high half) and twice the remainder (the low half), so the rounding
// needs no wider lanes.  Rate 1 (2 * rate out of range) and the tails go to
// the plain loop of the same set.  Run is the counters' type.
#define VEDRANO_WIDE_BLEND(SUFFIX, TARGET, W, VI, MULHI)                                           \
    template <class Run>                                                                           \
    TARGET uint8_t blendWide##SUFFIX(const uint8_t *__restrict f, uint8_t *__restrict r,           \
                                     uint8_t *__restrict frac, Run *__restrict run,                \
                                     const uint8_t *__restrict changed, std::size_t n,             \
                                     int32_t rateQ15, int32_t accept) {                            \
        typedef uint16_t H __attribute__((vector_size(W)));                                        \
        typedef uint16_t HU __attribute__((vector_size(W), aligned(1)));                           \
        typedef uint8_t Q __attribute__((vector_size(W / 2)));                                     \
        typedef uint8_t QU __attribute__((vector_size(W / 2), aligned(1)));                        \
        constexpr std::size_t L = W / 2;                                                           \
        if (rateQ15 >= 0x8000 || n < L)                                                            \
            return blendRuns##SUFFIX(f, r, frac, run, changed, n, rateQ15, accept);                \
        constexpr uint16_t cap = static_cast<Run>(~Run{0});                                        \
        const H rate2 = H{} + static_cast<uint16_t>(2 * rateQ15);                                  \
        const uint16_t most = static_cast<uint16_t>(accept > 0xFFFF ? cap : accept);               \
        const H least = H{} + most;                                                                \
        const uint16_t taking = accept > 0xFFFF ? 0 : 0xFFFF;                                      \
        const H takes = H{} + taking;                                                              \
        const H full = H{} + cap;                                                                  \
        H moved{};                                                                                 \
        std::size_t k = 0;                                                                         \
        for (; k + L <= n; k += L) {                                                               \
            const H hit = reinterpret_cast<H>(VEDRANO_WIDEN(changed + k) != H{});                  \
            H was;                                                                                 \
            if constexpr (sizeof(Run) == 1)                                                        \
                was = VEDRANO_WIDEN(run + k);                                                      \
            else                                                                                   \
                was = *reinterpret_cast<const HU *>(run + k);                                      \
            const H streak = hit & (was - reinterpret_cast<H>(was != full));                       \
            const H take = reinterpret_cast<H>(streak >= least) & takes;                           \
            if constexpr (sizeof(Run) == 1)                                                        \
                *reinterpret_cast<QU *>(run + k) = __builtin_convertvector(streak & ~take, Q);     \
            else                                                                                   \
                *reinterpret_cast<HU *>(run + k) = streak & ~take;                                 \
            const H target = VEDRANO_WIDEN(f + k) << 8;                                            \
            const H ref = VEDRANO_WIDEN(r + k), low = VEDRANO_WIDEN(frac + k);                     \
            const H now = (((ref - (low >> 7)) & 0xFF) << 8) | low;                                \
            const H up = reinterpret_cast<H>(target >= now);                                       \
            const H gap = ((target - now) & up) | ((now - target) & ~up);                          \
            const H high = reinterpret_cast<H>(                                                    \
                MULHI(reinterpret_cast<VI>(gap), reinterpret_cast<VI>(rate2)));                    \
            const H rest = ((gap * rate2) >> 1) + (0x3FFF - up);                                   \
            const H step = high + (rest >> 15);                                                    \
            const H blended = ((now + step) & up) | ((now - step) & ~up);                          \
            const H next = (target & take) | (~take & ((now & hit) | (blended & ~hit)));           \
            const H rounded = (next + 128) >> 8;                                                   \
            moved |= rounded ^ ref;                                                                \
            *reinterpret_cast<QU *>(frac + k) = __builtin_convertvector(next & 0xFF, Q);           \
            *reinterpret_cast<QU *>(r + k) = __builtin_convertvector(rounded, Q);                  \
        }                                                                                          \
        uint16_t any = 0;                                                                          \
        for (std::size_t i = 0; i < L; ++i)                                                        \
            any |= moved[i];                                                                       \
        if (k < n)                                                                                 \
            any |= blendRuns##SUFFIX(f + k, r + k, frac + k, run + k, changed + k, n - k, rateQ15, \
                                     accept);                                                      \
        return any != 0;                                                                           \
    }

VEDRANO_WIDE_BLEND(Sse2, __attribute__((target("sse2"))), 16, __m128i, _mm_mulhi_epu16)
VEDRANO_WIDE_BLEND(Avx2, __attribute__((target("avx2"))), 32, __m256i, _mm256_mulhi_epu16)
VEDRANO_WIDE_BLEND(Avx512, __attribute__((target("avx512bw"))), 64, __m512i, _mm512_mulhi_epu16)

constexpr Kernels kSse2{countSse2,
                        shakeCountSse2,
                        diffSse2,
                        diffOutsideSse2,
                        outsideSse2,
                        blendWideSse2<uint16_t>,
                        blendWideSse2<uint8_t>,
                        sumSse2,
                        "sse2"};
constexpr Kernels kAvx2{countAvx2,
                        shakeCountAvx2,
                        diffAvx2,
                        diffOutsideAvx2,
                        outsideAvx2,
                        blendWideAvx2<uint16_t>,
                        blendWideAvx2<uint8_t>,
                        sumSse2,
                        "avx2"};
constexpr Kernels kAvx512{countAvx512,
                          shakeCountAvx512,
                          diffAvx512,
                          diffOutsideAvx512,
                          outsideAvx512,
                          blendWideAvx512<uint16_t>,
                          blendWideAvx512<uint8_t>,
                          sumSse2,
                          "avx512bw"};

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
