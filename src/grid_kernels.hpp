// Byte kernels of the cell evaluation.  Each exists for baseline x86-64 and
// for AVX2; the widest the processor runs is picked on first use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vedrano {

// Bytes handled per pass over a strip of rows: 4096 pixels, a multiple of 3
// so that every chunk starts on a pixel.
inline constexpr std::size_t kChunkBytes = 3 * 4096;

struct Kernels {
    // acc[k] += (row[k] >= delta) for the first channel of each pixel.
    void (*count)(const uint8_t *row, uint8_t *acc, std::size_t n, uint8_t delta);
    // out[k] = |a[k] - b[k]| for every byte, and counts out[] as count() does.
    void (*diffCount)(const uint8_t *a, const uint8_t *b, uint8_t *out, uint8_t *acc, std::size_t n,
                      uint8_t delta);
    // out[k] = |a[k] - b[k]|.
    void (*diff)(const uint8_t *a, const uint8_t *b, uint8_t *out, std::size_t n);
    // Sum of acc[0..n).
    uint32_t (*sum)(const uint8_t *acc, std::size_t n);
    const char *name;
};

enum class KernelLevel { Best, Baseline, Avx2 };

const Kernels &kernels();
// For tests and benchmarks; returns false when the processor lacks the level.
bool selectKernels(KernelLevel level);

} // namespace vedrano
