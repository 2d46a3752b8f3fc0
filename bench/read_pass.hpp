// The floor a detection is measured against: one read of every visible
// byte, XOR-reduced, with 16-, 32- or 64-byte vectors.
#pragma once

#include "vedrano.h"

#include <cstddef>
#include <cstdint>

namespace vb {

// Written once, compiled once per vector width and instruction set: `rows`
// rows of `n` bytes, `step` apart, and the same over a record's picture.
#define VEDRANO_READ_PASS(NAME, TARGET, WIDTH)                                                     \
    TARGET inline uint64_t NAME(const uint8_t *base, size_t step, size_t n, int rows) {            \
        typedef uint8_t V __attribute__((vector_size(WIDTH)));                                     \
        typedef uint8_t VU __attribute__((vector_size(WIDTH), aligned(1)));                        \
        V acc{};                                                                                   \
        for (int y = 0; y < rows; ++y) {                                                           \
            const uint8_t *row = base + y * step;                                                  \
            size_t k = 0;                                                                          \
            for (; k + 2 * WIDTH <= n; k += 2 * WIDTH)                                             \
                acc ^= *reinterpret_cast<const VU *>(row + k) ^                                    \
                       *reinterpret_cast<const VU *>(row + k + WIDTH);                             \
            for (; k < n; ++k)                                                                     \
                acc[0] ^= row[k];                                                                  \
        }                                                                                          \
        uint64_t out = 0;                                                                          \
        for (int i = 0; i < WIDTH; ++i)                                                            \
            out += acc[i];                                                                         \
        return out;                                                                                \
    }                                                                                              \
    TARGET inline uint64_t NAME(const ImageRecord &r) {                                            \
        return NAME(r.buffer, size_t(r.bufWidth) * 3, size_t(r.width) * 3, r.height);              \
    }

// 16 bytes: the baseline every x86-64 processor runs (and any other).
VEDRANO_READ_PASS(read128, , 16)
VEDRANO_READ_PASS(read256, __attribute__((target("avx2"))), 32)
VEDRANO_READ_PASS(read512, __attribute__((target("avx512bw"))), 64)
#undef VEDRANO_READ_PASS

} // namespace vb
