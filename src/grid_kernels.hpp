// Byte kernels of the cell evaluation.  Each exists for baseline x86-64 and
// for AVX2; the widest the processor runs is picked on first use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vedrano {

// Bytes of a row handled per pass over a strip: 4096 pixels, a multiple of 3
// so that every chunk starts on a pixel.
inline constexpr std::size_t kChunkBytes = 3 * 4096;
// Rows one pass may accumulate before its 8-bit counters could overflow.
inline constexpr int kMaxBlockRows = 255;

struct Kernels {
    // For byte positions k in [0, n) of `rows` rows `step` bytes apart:
    // acc[k] = how many of the rows have a first-channel byte >= delta at k
    // (0 at the second and third byte of each pixel).  rows <= kMaxBlockRows.
    void (*count)(const uint8_t *base, std::size_t step, int rows, std::size_t n, uint8_t delta,
                  uint8_t *acc);
    // The same over out = |a - b|, which is written to `out` for every byte.
    void (*diffCount)(const uint8_t *a, std::size_t aStep, const uint8_t *b, std::size_t bStep,
                      uint8_t *out, std::size_t outStep, int rows, std::size_t n, uint8_t delta,
                      uint8_t *acc);
    // out[k] = |a[k] - b[k]| for one row.
    void (*diff)(const uint8_t *a, const uint8_t *b, uint8_t *out, std::size_t n);
    // Sum of acc[0..n); acc starts on a pixel, so only every third byte counts.
    uint32_t (*sum)(const uint8_t *acc, std::size_t n);
    const char *name;
};

enum class KernelLevel { Best, Baseline, Avx2 };

const Kernels &kernels();
// For tests and benchmarks; false when the processor lacks the level.
bool selectKernels(KernelLevel level);

} // namespace vedrano
