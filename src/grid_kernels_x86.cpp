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

// Sums counter bytes cell by cell and blends rows of bytes into a running reference, 16, 32 or 64
// bytes at a time, with one constant table of functions for each instruction set. The getters at
// the end ask the processor first and return the table or null, so the pointer has to be checked
// before a kernel is run through it. The kernels keep no state: reference, fractions, run counters
// and counts are the caller's arrays, updated in place. The wide blends work on whole vectors and
// pass short rows, row tails and rate 1 to the blendRuns function of their set.
typedef uint8_t V16 __attribute__((vector_size(16)));
typedef uint8_t V16U __attribute__((vector_size(16), aligned(1)));
typedef uint8_t V32 __attribute__((vector_size(32)));
typedef uint8_t V32U __attribute__((vector_size(32), aligned(1)));
typedef uint8_t V64 __attribute__((vector_size(64)));
typedef uint8_t V64U __attribute__((vector_size(64), aligned(1)));

// 0xFF in the first r bytes of row r: the tail of a span.
constexpr std::array<std::array<uint8_t, 16>, 16> makeTailMasks() {
    // Row 3 is FF FF FF followed by thirteen zeros. Rows stop at 15 bytes because a longer tail
    // would be a full vector.
    std::array<std::array<uint8_t, 16>, 16> masks{};
    for (std::size_t r = 0; r < 16; ++r)
        for (std::size_t k = 0; k < r; ++k)
            masks[r][k] = 0xFF;
    return masks;
}
// Aligned to 16 because sumSse2 reads a row with the aligned load, which faults on other
// addresses; rows are 16 bytes long, so each starts on such a boundary.
alignas(16) constexpr std::array<std::array<uint8_t, 16>, 16> kTailMasks = makeTailMasks();

// Sums of the counters of one cell's span, sixteen bytes to a psadbw; the
// tail is masked, so the span may end anywhere (the accumulators have room
// for the read past it).
__attribute__((target("sse2"))) uint32_t sumSse2(const uint8_t *acc, std::size_t n) {
    // psadbw against zero adds each group of eight bytes into a 64-bit lane, at most 8 * 255 =
    // 2040 a step, so the running sums have ample room.
    __m128i total = _mm_setzero_si128();
    std::size_t k = 0;
    for (; k + 16 <= n; k += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(acc + k));
        total = _mm_add_epi64(total, _mm_sad_epu8(v, _mm_setzero_si128()));
    }
    // With n = 20 the loop takes bytes 0 to 15, then this load reads bytes 16 to 31 and row 4 of
    // the masks keeps 16 to 19. Up to 15 bytes past the span must therefore be readable. When n is
    // zero or a multiple of 16 nothing extra is loaded.
    if (k < n) {
        const __m128i v = _mm_and_si128(
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(acc + k)),
            _mm_load_si128(reinterpret_cast<const __m128i *>(kTailMasks[n - k].data())));
        total = _mm_add_epi64(total, _mm_sad_epu8(v, _mm_setzero_si128()));
    }
    // The low 32 bits of each lane are enough while the span's sum stays below 2^32. The 64-bit
    // move exists on x86-64 only, so the 32-bit one is used twice.
    return static_cast<uint32_t>(_mm_cvtsi128_si32(total)) +
           static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(total, 8)));
}

// Lane i gathers bytes 8i to 8i + 7 of every 32-byte block of a cell; the caller adds the four
// lanes together.
typedef uint64_t Lanes4 __attribute__((vector_size(32)));

// A cell's partial sums in four 64-bit lanes; the tail's bytes are masked,
// the read past the cell stays within the accumulators' slack.
__attribute__((target("avx2"))) inline Lanes4 cellSums4(const uint8_t *p, std::size_t whole,
                                                        std::size_t rest, __m256i tail) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i total = zero;
    for (std::size_t k = 0; k < whole; k += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + k));
        total = _mm256_add_epi64(total, _mm256_sad_epu8(v, zero));
    }
    // Skipped when the cell is a multiple of 32 bytes. Otherwise the load runs up to 31 bytes
    // beyond the cell, into the next cell's counters or the slack, and the mask must clear those
    // bytes before they are summed.
    if (rest) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + whole));
        total = _mm256_add_epi64(total, _mm256_sad_epu8(_mm256_and_si256(v, tail), zero));
    }
    return reinterpret_cast<Lanes4>(total);
}

// Four cells at a time with 32-byte vectors, their lanes summed together by
// shuffles.
__attribute__((target("avx2"))) void sumCellsAvx2(const uint8_t *acc, std::size_t cellBytes,
                                                  std::size_t cells, int32_t *counts) {
    typedef uint64_t U __attribute__((vector_size(32)));
    typedef uint32_t T __attribute__((vector_size(16)));
    typedef int8_t B __attribute__((vector_size(32)));
    // A cell of 75 bytes gives whole = 64 and rest = 11: two full vectors, then one masked load.
    const std::size_t whole = cellBytes / 32 * 32, rest = cellBytes - whole;
    const B iota{0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
    // Byte i becomes 0xFF when i < rest, so rest = 11 marks bytes 0 to 10. Signed bytes are enough
    // because rest is at most 31.
    const __m256i tail = reinterpret_cast<__m256i>(iota < static_cast<int8_t>(rest));
    std::size_t c = 0;
    for (; c + 4 <= cells; c += 4) {
        const U v0 = cellSums4(acc + c * cellBytes, whole, rest, tail),
                v1 = cellSums4(acc + (c + 1) * cellBytes, whole, rest, tail);
        const U v2 = cellSums4(acc + (c + 2) * cellBytes, whole, rest, tail),
                v3 = cellSums4(acc + (c + 3) * cellBytes, whole, rest, tail);
        // With v0 = a0..a3 and v1 = b0..b3 the shuffles give (a0, b0, a2, b2) and (a1, b1, a3,
        // b3), whose sum is (a0+a1, b0+b1, a2+a3, b2+b3).
        const U p01 = __builtin_shufflevector(v0, v1, 0, 4, 2, 6) +
                      __builtin_shufflevector(v0, v1, 1, 5, 3, 7);
        const U p23 = __builtin_shufflevector(v2, v3, 0, 4, 2, 6) +
                      __builtin_shufflevector(v2, v3, 1, 5, 3, 7);
        // Adds the low halves of p01 and p23 to their high halves, which leaves the four totals in
        // cell order: lane i belongs to counts[c + i].
        const U totals = __builtin_shufflevector(p01, p23, 0, 1, 4, 5) +
                         __builtin_shufflevector(p01, p23, 2, 3, 6, 7);
        // Keeps the low 32 bits of each total. They are added to what counts already holds, so
        // clearing it is up to the caller.
        const T sums = __builtin_convertvector(totals, T);
        for (int i = 0; i < 4; ++i)
            counts[c + i] += static_cast<int32_t>(sums[i]);
    }
    // The one to three cells left over take the same partial sums, but their lanes are added one
    // by one.
    for (; c < cells; ++c) {
        const U lanes = cellSums4(acc + c * cellBytes, whole, rest, tail);
        counts[c] += static_cast<int32_t>((lanes[0] + lanes[1]) + (lanes[2] + lanes[3]));
    }
}

#if defined(__x86_64__)
// A cell's partial sums, eight 64-bit lanes: one masked load for each 64
// bytes or less, so nothing past the cell is read.
__attribute__((target("avx512bw"))) inline __m512i cellSums(const uint8_t *p, std::size_t whole,
                                                            __mmask64 tail) {
    // A masked load cannot fault on bytes whose mask bit is clear and fills them with zero, so
    // unlike the AVX2 sums this needs no slack after the last cell.
    const __m512i zero = _mm512_setzero_si512();
    __m512i total = zero;
    for (std::size_t k = 0; k < whole; k += 64)
        total = _mm512_add_epi64(total, _mm512_sad_epu8(_mm512_loadu_si512(p + k), zero));
    if (tail)
        total = _mm512_add_epi64(total,
                                 _mm512_sad_epu8(_mm512_maskz_loadu_epi8(tail, p + whole), zero));
    return total;
}

// Eight cells' lanes summed at once: pairs within 128-bit lanes, then the
// lanes across, leaving cell c's total in lane c.
__attribute__((target("avx512bw"))) inline __m256i eightTotals(const __m512i *v) {
    // v must point to eight vectors. Each of the three rounds halves the lanes a cell occupies,
    // from eight to four, two and one, while the cells in a vector double.
    typedef uint64_t U __attribute__((vector_size(64)));
    typedef uint32_t T __attribute__((vector_size(32)));
    // (GCC and Clang both know __builtin_shufflevector.)
#define VEDRANO_EVENS(a, b) __builtin_shufflevector(a, b, 0, 8, 2, 10, 4, 12, 6, 14)
// For a = a0..a7 and b = b0..b7, EVENS + ODDS is (a0+a1, b0+b1, a2+a3, b2+b3, ...), the two cells
// alternating.
#define VEDRANO_ODDS(a, b) __builtin_shufflevector(a, b, 1, 9, 3, 11, 5, 13, 7, 15)
// The lower two lanes of every four, a's before b's. HIGHS takes the upper two, so adding both
// folds each group of four lanes into two.
#define VEDRANO_LOWS(a, b) __builtin_shufflevector(a, b, 0, 1, 4, 5, 8, 9, 12, 13)
#define VEDRANO_HIGHS(a, b) __builtin_shufflevector(a, b, 2, 3, 6, 7, 10, 11, 14, 15)
    U pairs[4];
    for (int i = 0; i < 4; ++i) {
        const U a = reinterpret_cast<U>(v[2 * i]), b = reinterpret_cast<U>(v[2 * i + 1]);
        pairs[i] = VEDRANO_EVENS(a, b) + VEDRANO_ODDS(a, b);
    }
    // quads[0] comes out as (a, b, a', b', c, d, c', d'), where a is the sum of lanes 0 to 3 of
    // cell 0 and a' that of its lanes 4 to 7; b, c and d are cells 1 to 3.
    U quads[2];
    for (int i = 0; i < 2; ++i)
        quads[i] = VEDRANO_LOWS(pairs[2 * i], pairs[2 * i + 1]) +
                   VEDRANO_HIGHS(pairs[2 * i], pairs[2 * i + 1]);
    // The same fold adds a to a', b to b' and so on, and puts cells 0 to 7 in lane order.
    const U totals = VEDRANO_LOWS(quads[0], quads[1]) + VEDRANO_HIGHS(quads[0], quads[1]);
#undef VEDRANO_EVENS
#undef VEDRANO_ODDS
#undef VEDRANO_LOWS
#undef VEDRANO_HIGHS
    return reinterpret_cast<__m256i>(__builtin_convertvector(totals, T));
}

__attribute__((target("avx512bw"))) void sumCellsAvx512(const uint8_t *acc, std::size_t cellBytes,
                                                        std::size_t cells, int32_t *counts) {
    const std::size_t whole = cellBytes / 64 * 64, rest = cellBytes - whole;
    // For 63 bytes the shift is by 1 and bits 0 to 62 stay set; for 200 bytes whole is 192 and the
    // tail is 0xFF. A rest of zero is handled apart, because shifting a 64-bit value by 64 is
    // undefined.
    const __mmask64 tail = rest ? (~__mmask64{0} >> (64 - rest)) : 0;
    std::size_t c = 0;
    for (; c + 8 <= cells; c += 8) {
        __m512i v[8];
        // Below 64 bytes the masked load is the entire sum, so the loop and tail test of cellSums
        // are not needed. At three bytes a pixel, 21 pixels are 63 bytes and 22 are 66.
        if (whole == 0) // cells of 21 pixels or fewer: one load each
            for (int i = 0; i < 8; ++i)
                v[i] = _mm512_sad_epu8(_mm512_maskz_loadu_epi8(tail, acc + (c + i) * cellBytes),
                                       _mm512_setzero_si512());
        else
            for (int i = 0; i < 8; ++i)
                v[i] = cellSums(acc + (c + i) * cellBytes, whole, tail);
        __m256i *out = reinterpret_cast<__m256i *>(counts + c);
        _mm256_storeu_si256(out, _mm256_add_epi32(_mm256_loadu_si256(out), eightTotals(v)));
    }
    for (; c < cells; ++c) {
        typedef uint64_t Lanes __attribute__((vector_size(64)));
        const Lanes lanes = reinterpret_cast<Lanes>(cellSums(acc + c * cellBytes, whole, tail));
        const uint64_t sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]) +
                             ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
        counts[c] += static_cast<int32_t>(sum);
    }
}
#else
// The same function the SSE2 table uses, under the name kAvx512 expects, so that table is written
// alike for both builds.
#define sumCellsAvx512 detail::sumEachCell<sumSse2>
#endif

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

// The 8-bit-counter blend, 32 bytes a step.  The counters, the verdicts and
// the high bytes are worked in byte lanes; the 8.8 values are made by
// interleaving bytes within each 128-bit lane, and packing undoes that
// order, so no lane crossing is needed.  The rounding of gap * rate is the
// carry of the low half of gap * 2 * rate plus 0x8000 (up) or 0x7FFE (down).
__attribute__((target("avx2"))) inline __m256i load32(const uint8_t *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// One half of the step in 16-bit lanes: the next 8.8 values.
__attribute__((target("avx2"))) inline __m256i nextValues(__m256i now, __m256i target, __m256i hit,
                                                          __m256i take, __m256i rate2) {
    // AVX2 has no unsigned 16-bit comparison, so target >= now is tested as max(target, now) ==
    // target. Larger less smaller then gives the distance without wrapping.
    const __m256i most = _mm256_max_epu16(target, now);
    const __m256i up = _mm256_cmpeq_epi16(most, target);
    const __m256i gap = _mm256_sub_epi16(most, _mm256_min_epu16(target, now));
    // With now = 25600 (100.0), target = 51200 (200.0) and rateQ15 = 328, gap * rate2 is 25600 *
    // 656 = 256 * 65536 + 16384. So high is 256, there is no carry, and the next value is 25856
    // (101.0).
    const __m256i high = _mm256_mulhi_epu16(gap, rate2);
    // Flipping the top bit lets a signed comparison order unsigned values: 0x8000 becomes 0. rate2
    // is even, so the low half is too, and "above 1" means 0x8002 or more. An exact half thus
    // counts when moving up but not when moving down, and both directions round it toward the
    // higher value.
    const __m256i low = _mm256_xor_si256(_mm256_mullo_epi16(gap, rate2),
                                         _mm256_set1_epi16(static_cast<short>(0x8000)));
    // Carry when low > -1 (up) or > 1 (down), as signed lanes.
    const __m256i carry = _mm256_cmpgt_epi16(low, _mm256_or_si256(up, _mm256_set1_epi16(1)));
    // carry is -1 where set, so subtracting it adds one. With a rate below 1 the step cannot
    // exceed gap, so the value neither passes its target nor wraps.
    const __m256i step = _mm256_sub_epi16(high, carry);
    const __m256i blended =
        _mm256_blendv_epi8(_mm256_sub_epi16(now, step), _mm256_add_epi16(now, step), up);
    // take has the last word: such a lane jumps to target, a lane only hit keeps its value, and
    // the rest blend. A bytewise select works because each mask is all ones or all zeros across
    // its 16-bit lane.
    return _mm256_blendv_epi8(_mm256_blendv_epi8(blended, now, hit), target, take);
}

// A byte marked changed for accept calls in a row makes the reference jump to f. Until then it is
// held still, while an unmarked byte moves toward f by the rate.
__attribute__((target("avx2"))) uint8_t
blendBytesAvx2(const uint8_t *__restrict f, uint8_t *__restrict r, uint8_t *__restrict frac,
               uint8_t *__restrict run, const uint8_t *__restrict changed, std::size_t n,
               int32_t rateQ15, int32_t accept) {
    // Doubled, a rate of 0x8000 needs 17 bits; the streak test works on bytes, so accept has to be
    // 1 to 255; and under 32 bytes there is no full vector. An accept of at least 1 also means
    // that a streak of zero is not taken.
    if (rateQ15 >= 0x8000 || accept < 1 || accept > 255 || n < 32)
        return blendRunsAvx2(f, r, frac, run, changed, n, rateQ15, accept);
    const __m256i zero = _mm256_setzero_si256(), ones = _mm256_set1_epi8(-1);
    const __m256i one = _mm256_set1_epi8(1), least = _mm256_set1_epi8(static_cast<char>(accept));
    const __m256i rate2 = _mm256_set1_epi16(static_cast<short>(2 * rateQ15));
    const __m256i half = _mm256_set1_epi16(0x80), lowByte = _mm256_set1_epi16(0xFF);
    __m256i moved = zero;
    std::size_t k = 0;
    for (; k + 32 <= n; k += 32) {
        // Any nonzero byte in changed is a hit: the comparison finds the zeros and the xor inverts
        // that.
        const __m256i hit = _mm256_xor_si256(_mm256_cmpeq_epi8(load32(changed + k), zero), ones);
        // Saturation holds a counter at 255, where a plain add would wrap to 0 and lose the run.
        // Bytes without a hit go back to 0.
        const __m256i streak = _mm256_and_si256(hit, _mm256_adds_epu8(load32(run + k), one));
        // Unsigned streak >= accept by way of the maximum, since AVX2 orders bytes as signed only.
        // With accept = 5 and run = 4, a hit makes streak 5, f is taken and the stored counter
        // restarts at 0.
        const __m256i take = _mm256_cmpeq_epi8(_mm256_max_epu8(streak, least), streak);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(run + k),
                            _mm256_andnot_si256(take, streak));
        // r holds the rounded value and frac its low byte: 0x64C0 is stored as r = 0x65 and frac =
        // 0xC0. Read back, a low byte of 128 or more takes one off r, which gives 0x64 again.
        const __m256i ref = load32(r + k), low = load32(frac + k), fv = load32(f + k);
        // The 8.8 value's high byte: r, less one when the low byte is 128 or more.
        const __m256i top = _mm256_add_epi8(ref, _mm256_cmpgt_epi8(zero, low));
        // a gets bytes 0-7 and 16-23, b gets 8-15 and 24-31. Low byte first makes a little-endian
        // 8.8 lane, zero below fv makes f * 256, and a mask paired with itself stretches to 16
        // bits.
        const __m256i a =
            nextValues(_mm256_unpacklo_epi8(low, top), _mm256_unpacklo_epi8(zero, fv),
                       _mm256_unpacklo_epi8(hit, hit), _mm256_unpacklo_epi8(take, take), rate2);
        const __m256i b =
            nextValues(_mm256_unpackhi_epi8(low, top), _mm256_unpackhi_epi8(zero, fv),
                       _mm256_unpackhi_epi8(hit, hit), _mm256_unpackhi_epi8(take, take), rate2);
        // Adding 0x80 before the shift rounds to the nearest byte, halves upward. With r = 255 the
        // low byte is under 128, so the value tops out at 0xFF7F and the sum still fits 16 bits.
        const __m256i rounded =
            _mm256_packus_epi16(_mm256_srli_epi16(_mm256_add_epi16(a, half), 8),
                                _mm256_srli_epi16(_mm256_add_epi16(b, half), 8));
        // Only r is compared, so a step that alters just the fraction does not count as movement.
        moved = _mm256_or_si256(moved, _mm256_xor_si256(rounded, ref));
        // The high bytes must be cleared before packing, because packus saturates: a lane such as
        // 0x64C0 would become 255 instead of 0xC0.
        _mm256_storeu_si256(
            reinterpret_cast<__m256i *>(frac + k),
            _mm256_packus_epi16(_mm256_and_si256(a, lowByte), _mm256_and_si256(b, lowByte)));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(r + k), rounded);
    }
    uint8_t any = _mm256_testz_si256(moved, moved) ? 0 : 1;
    // With n = 100 the loop covers 96 bytes and this call the last 4; its result joins the loop's.
    if (k < n)
        any |= blendRunsAvx2(f + k, r + k, frac + k, run + k, changed + k, n - k, rateQ15, accept);
    return any;
}

// The initialisers go by position and must follow the member order of Kernels, with the blend for
// 16-bit counters before the one for 8-bit counters. In the vector loop of blendWide the counter
// type sets where a run stops growing, 65535 or 255; an accept above that is not reached, so the
// reference is held for as long as the run lasts.
constexpr Kernels kSse2{countSse2,
                        diffSse2,
                        diffOutsideSse2,
                        outsideSse2,
                        blendWideSse2<uint16_t>,
                        blendWideSse2<uint8_t>,
                        sumSse2,
                        detail::sumEachCell<sumSse2>,
                        "sse2"};
// Byte counters go to blendBytesAvx2, which does 32 a step, where blendWideAvx2 would widen them
// and do 16.
constexpr Kernels kAvx2{
    countAvx2,      diffAvx2, diffOutsideAvx2, outsideAvx2, blendWideAvx2<uint16_t>,
    blendBytesAvx2, sumSse2,  sumCellsAvx2,    "avx2"};
// The byte-counter blend is the AVX2 one and the single-span sum the SSE2 one. This relies on
// processors with AVX-512BW also having AVX2 and SSE2, as cpuHas tests for avx512bw alone.
constexpr Kernels kAvx512{
    countAvx512,    diffAvx512, diffOutsideAvx512, outsideAvx512, blendWideAvx512<uint16_t>,
    blendBytesAvx2, sumSse2,    sumCellsAvx512,    "avx512bw"};

// feature is 0 for SSE2, 1 for AVX2 and anything else for AVX-512BW. The switch is needed because
// __builtin_cpu_supports takes a string literal, not a variable.
bool cpuHas(int feature) {
    // Lets the check work even before constructors have run; repeated calls do no harm.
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
// The table has static storage, so the pointer stays valid for the whole run and is not to be
// freed.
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
// Other processors get the same three getters, all returning null, so callers need no platform
// test of their own.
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
