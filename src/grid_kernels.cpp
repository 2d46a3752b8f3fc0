#include "grid_kernels.hpp"

#include <array>

namespace vedrano {
namespace {

// 1 at the first byte of every pixel, 0 at the other two: counting through
// this mask keeps the second and third channels out of every count.
constexpr std::array<uint8_t, kChunkBytes> makeFirstChannelMask() {
    std::array<uint8_t, kChunkBytes> mask{};
    for (std::size_t k = 0; k < kChunkBytes; k += 3)
        mask[k] = 1;
    return mask;
}
alignas(64) constexpr std::array<uint8_t, kChunkBytes> kMask = makeFirstChannelMask();

// Written once, compiled once per instruction set below.
#define VEDRANO_KERNELS(SUFFIX, TARGET)                                                            \
    TARGET void count##SUFFIX(const uint8_t *__restrict row, uint8_t *__restrict acc,              \
                              std::size_t n, uint8_t delta) {                                      \
        const uint8_t *mask = kMask.data();                                                        \
        for (std::size_t k = 0; k < n; ++k)                                                        \
            acc[k] += static_cast<uint8_t>(row[k] >= delta) & mask[k];                             \
    }                                                                                              \
    TARGET void diffCount##SUFFIX(const uint8_t *__restrict a, const uint8_t *__restrict b,        \
                                  uint8_t *__restrict out, uint8_t *__restrict acc, std::size_t n, \
                                  uint8_t delta) {                                                 \
        const uint8_t *mask = kMask.data();                                                        \
        for (std::size_t k = 0; k < n; ++k) {                                                      \
            const uint8_t d = a[k] > b[k] ? a[k] - b[k] : b[k] - a[k];                             \
            out[k] = d;                                                                            \
            acc[k] += static_cast<uint8_t>(d >= delta) & mask[k];                                  \
        }                                                                                          \
    }                                                                                              \
    TARGET void diff##SUFFIX(const uint8_t *__restrict a, const uint8_t *__restrict b,             \
                             uint8_t *__restrict out, std::size_t n) {                             \
        for (std::size_t k = 0; k < n; ++k)                                                        \
            out[k] = a[k] > b[k] ? a[k] - b[k] : b[k] - a[k];                                      \
    }                                                                                              \
    TARGET uint32_t sum##SUFFIX(const uint8_t *__restrict acc, std::size_t n) {                    \
        uint32_t total = 0;                                                                        \
        for (std::size_t k = 0; k < n; ++k)                                                        \
            total += acc[k];                                                                       \
        return total;                                                                              \
    }

VEDRANO_KERNELS(Baseline, )
VEDRANO_KERNELS(Avx2, __attribute__((target("avx2"))))
#undef VEDRANO_KERNELS

constexpr Kernels kBaseline{countBaseline, diffCountBaseline, diffBaseline, sumBaseline,
                            "baseline"};
constexpr Kernels kAvx2{countAvx2, diffCountAvx2, diffAvx2, sumAvx2, "avx2"};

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
