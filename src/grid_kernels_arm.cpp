// NEON kernels for arm64, where NEON is part of the base architecture.
#include "grid_kernels.hpp"

#if defined(__aarch64__)

#include "grid_kernels_body.hpp"

#include <arm_neon.h>

namespace vedrano {
namespace {

typedef uint8_t V16 __attribute__((vector_size(16)));
typedef uint8_t V16U __attribute__((vector_size(16), aligned(1)));

// A span's counters, sixteen bytes at a time: a whole vector of them never
// exceeds 16 bits (only every third byte is non-zero).
uint32_t sumNeon(const uint8_t *acc, std::size_t n) {
    uint32_t sum = 0;
    std::size_t k = 0;
    for (; k + 16 <= n; k += 16)
        sum += vaddlvq_u8(vld1q_u8(acc + k));
    for (; k < n; ++k)
        sum += acc[k];
    return sum;
}

#define VEDRANO_NO_TARGET
VEDRANO_KERNEL_SET(Neon, VEDRANO_NO_TARGET, V16, V16U)
#undef VEDRANO_NO_TARGET

constexpr Kernels kNeon{countNeon, diffNeon,        diffOutsideNeon, outsideNeon,
                        blendNeon, blendNarrowNeon, sumNeon,         detail::sumEachCell<sumNeon>,
                        "neon"};

} // namespace

const Kernels *detail::neonKernels() {
    return &kNeon;
}
} // namespace vedrano

#else

const vedrano::Kernels *vedrano::detail::neonKernels() {
    return nullptr;
}

#endif
