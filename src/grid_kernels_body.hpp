// The vector kernels, written once with GCC's generic vectors and compiled
// once per instruction set by the per-architecture files: V is the vector
// type (VU its unaligned twin) and TARGET the set's target attribute.
// Comparisons of vectors give -1 per true lane, so subtracting them counts.
// Each pass takes two vectors of every row in a group of rows, then stores
// the counters.  The tails are plain byte loops.
#pragma once

#include "grid_kernels.hpp"

#include <cstring>

// Generates one instruction set's functions for counting changed pixels, differencing rows,
// measuring the distance outside a range and blending the adaptive reference, with SUFFIX pasted
// onto each name. The including file expands it inside namespace vedrano, adds its own sum and
// lists the results in a Kernels table. The counters leave one byte count per pixel in acc, which
// that sum then adds up. Count, diff and outside work on whole vectors and finish the last bytes
// one at a time, while luma counting and blending are scalar loops under TARGET. The results have
// to equal the plain set's byte for byte.
#define VEDRANO_KERNEL_SET(SUFFIX, TARGET, V, VU)                                                  \
    template <bool Any> TARGET inline V load##SUFFIX(const uint8_t *p) {                           \
        V v = *reinterpret_cast<const VU *>(p);                                                    \
        if (Any) {                                                                                 \
            /* The pixel starting at each byte: the largest of its three. */                       \
            const V g = *reinterpret_cast<const VU *>(p + 1);                                      \
            const V r = *reinterpret_cast<const VU *>(p + 2);                                      \
            v = v > g ? v : g;                                                                     \
            v = v > r ? v : r;                                                                     \
        }                                                                                          \
        return v;                                                                                  \
    }                                                                                              \
    template <bool Any>                                                                            \
    TARGET void countRule##SUFFIX(const uint8_t *base, std::size_t step, int rows, std::size_t n,  \
                                  uint8_t delta, bool add, uint8_t *acc) {                         \
        constexpr std::size_t W = sizeof(V);                                                       \
        const uint8_t *mask = detail::kFirstByteMask.data();                                       \
        const V d = V{} + delta;                                                                   \
        /* The largest-channel load reads two bytes past each vector. */                           \
        const std::size_t vecEnd = Any ? (n >= 2 ? n - 2 : 0) : n;                                 \
        for (int y0 = 0, group = 0; y0 < rows; y0 += group) {                                      \
            /* With 64-byte vectors the first-byte rule takes four rows at */                      \
            /* a time: few streams of memory, which prefetching follows */                         \
            /* best, and the counters in registers across them.  Narrower */                       \
            /* sets, and the largest-channel rule with its three loads a */                        \
            /* vector, do best with larger groups (measured); a remainder */                       \
            /* of up to half a group joins the group before. */                                    \
            group = !Any && W == 64                          ? (rows - y0 < 4 ? rows - y0 : 4)     \
                    : rows - y0 <= kRowGroup + kRowGroup / 2 ? rows - y0                           \
                                                             : kRowGroup;                          \
            const bool keep = add || y0 > 0;                                                       \
            /* The bytes between pixels count too until the last group, */                         \
            /* then the mask clears them: at most `rows` each, no overflow. */                     \
            const bool last = y0 + group >= rows;                                                  \
            const uint8_t *rowsBase = base + y0 * step;                                            \
            std::size_t k = 0;                                                                     \
            for (; k + 2 * W <= vecEnd; k += 2 * W) {                                              \
                V s0 = keep ? *reinterpret_cast<const V *>(acc + k) : V{};                         \
                V s1 = keep ? *reinterpret_cast<const V *>(acc + k + W) : V{};                     \
                const uint8_t *p = rowsBase + k;                                                   \
                for (int y = 0; y < group; ++y, p += step) {                                       \
                    s0 -= reinterpret_cast<V>(load##SUFFIX<Any>(p) >= d);                          \
                    s1 -= reinterpret_cast<V>(load##SUFFIX<Any>(p + W) >= d);                      \
                }                                                                                  \
                if (last) {                                                                        \
                    s0 &= *reinterpret_cast<const V *>(mask + k);                                  \
                    s1 &= *reinterpret_cast<const V *>(mask + k + W);                              \
                }                                                                                  \
                *reinterpret_cast<V *>(acc + k) = s0;                                              \
                *reinterpret_cast<V *>(acc + k + W) = s1;                                          \
            }                                                                                      \
            for (; k < n; ++k) {                                                                   \
                uint8_t s = keep ? acc[k] : 0;                                                     \
                if (mask[k])                                                                       \
                    for (int y = 0; y < group; ++y) {                                              \
                        const uint8_t *p = rowsBase + y * step + k;                                \
                        uint8_t v = p[0];                                                          \
                        if (Any) {                                                                 \
                            v = p[1] > v ? p[1] : v;                                               \
                            v = p[2] > v ? p[2] : v;                                               \
                        }                                                                          \
                        s += v >= delta;                                                           \
                    }                                                                              \
                acc[k] = s & mask[k];                                                              \
            }                                                                                      \
        }                                                                                          \
    }                                                                                              \
    TARGET void countLuma##SUFFIX(const uint8_t *base, std::size_t step, int rows, std::size_t n,  \
                                  uint8_t delta, bool add, uint8_t *acc) {                         \
        const int32_t bound = lumaBound(delta);                                                    \
        if (!add)                                                                                  \
            std::memset(acc, 0, n);                                                                \
        for (int y = 0; y < rows; ++y) {                                                           \
            const uint8_t *p = base + y * step;                                                    \
            for (std::size_t k = 0; k + 2 < n; k += 3)                                             \
                acc[k] += p[k] * kLumaB + p[k + 1] * kLumaG + p[k + 2] * kLumaR >= bound;          \
        }                                                                                          \
    }                                                                                              \
    TARGET void count##SUFFIX(const uint8_t *base, std::size_t step, int rows, std::size_t n,      \
                              uint8_t delta, Rule rule, bool add, uint8_t *acc) {                  \
        switch (rule) {                                                                            \
        case Rule::First:                                                                          \
            countRule##SUFFIX<false>(base, step, rows, n, delta, add, acc);                        \
            break;                                                                                 \
        case Rule::Any:                                                                            \
            countRule##SUFFIX<true>(base, step, rows, n, delta, add, acc);                         \
            break;                                                                                 \
        case Rule::Luma:                                                                           \
            countLuma##SUFFIX(base, step, rows, n, delta, add, acc);                               \
            break;                                                                                 \
        }                                                                                          \
    }                                                                                              \
    TARGET inline V outsideV##SUFFIX(const uint8_t *f, const uint8_t *lo, const uint8_t *hi) {     \
        const V x = *reinterpret_cast<const VU *>(f);                                              \
        const V l = *reinterpret_cast<const VU *>(lo);                                             \
        const V h = *reinterpret_cast<const VU *>(hi);                                             \
        /* At most one of the two is non-zero: x is below l or above h.  The */                    \
        /* largest and a subtraction: no unsigned compare to emulate. */                           \
        return ((l > x ? l : x) - x) | ((x > h ? x : h) - h);                                      \
    }                                                                                              \
    TARGET void diff##SUFFIX(const uint8_t *__restrict a, const uint8_t *__restrict b,             \
                             uint8_t *__restrict out, std::size_t n) {                             \
        constexpr std::size_t W = sizeof(V);                                                       \
        std::size_t k = 0;                                                                         \
        for (; k + W <= n; k += W) {                                                               \
            const V x = *reinterpret_cast<const VU *>(a + k);                                      \
            const V y = *reinterpret_cast<const VU *>(b + k);                                      \
            *reinterpret_cast<VU *>(out + k) = (x > y ? x : y) - (x > y ? y : x);                  \
        }                                                                                          \
        for (; k < n; ++k)                                                                         \
            out[k] = a[k] > b[k] ? a[k] - b[k] : b[k] - a[k];                                      \
    }                                                                                              \
    template <class Run>                                                                           \
    TARGET uint8_t blendRuns##SUFFIX(const uint8_t *__restrict f, uint8_t *__restrict r,           \
                                     uint8_t *__restrict frac, Run *__restrict run,                \
                                     const uint8_t *__restrict changed, std::size_t n,             \
                                     int32_t rateQ15, int32_t accept) {                            \
        constexpr uint16_t cap = static_cast<Run>(~Run{0});                                        \
        /* 16-bit lanes throughout but for the product; the rounding of */                         \
        /* gap * rate is split by the gap's sign so that it works on |gap|: */                     \
        /* floor((-g * rate + 2^14) / 2^15) = -floor((g * rate + 2^14 - 1) / 2^15). */             \
        const uint32_t rate = static_cast<uint32_t>(rateQ15);                                      \
        const bool never = accept > 0xFFFF;                                                        \
        const uint16_t least = static_cast<uint16_t>(never ? cap : accept);                        \
        uint8_t moved = 0;                                                                         \
        for (std::size_t k = 0; k < n; ++k) {                                                      \
            const uint16_t hit = changed[k] ? 0xFFFF : 0;                                          \
            const uint16_t was = run[k];                                                           \
            const uint16_t streak = hit & static_cast<uint16_t>(was + (was != cap));               \
            const uint16_t take = !never && streak >= least ? 0xFFFF : 0;                          \
            run[k] = static_cast<Run>(streak & static_cast<uint16_t>(~take));                      \
            const uint16_t target = static_cast<uint16_t>(f[k] << 8);                              \
            const uint16_t now =                                                                   \
                static_cast<uint16_t>(static_cast<uint8_t>(r[k] - (frac[k] >> 7)) << 8 | frac[k]); \
            const bool up = target >= now;                                                         \
            const uint16_t gap = up ? target - now : now - target;                                 \
            const uint16_t step =                                                                  \
                static_cast<uint16_t>((gap * rate + (up ? 0x4000u : 0x3FFFu)) >> 15);              \
            const uint16_t blended = up ? now + step : now - step;                                 \
            const uint16_t next = take ? target : hit ? now : blended;                             \
            const uint8_t rounded = static_cast<uint8_t>((next + 128) >> 8);                       \
            moved |= rounded ^ r[k];                                                               \
            frac[k] = static_cast<uint8_t>(next);                                                  \
            r[k] = rounded;                                                                        \
        }                                                                                          \
        return moved;                                                                              \
    }                                                                                              \
    [[maybe_unused]] TARGET uint8_t blend##SUFFIX(                                                 \
        const uint8_t *f, uint8_t *r, uint8_t *frac, uint16_t *run, const uint8_t *changed,        \
        std::size_t n, int32_t rateQ15, int32_t accept) {                                          \
        return blendRuns##SUFFIX(f, r, frac, run, changed, n, rateQ15, accept);                    \
    }                                                                                              \
    [[maybe_unused]] TARGET uint8_t blendNarrow##SUFFIX(                                           \
        const uint8_t *f, uint8_t *r, uint8_t *frac, uint8_t *run, const uint8_t *changed,         \
        std::size_t n, int32_t rateQ15, int32_t accept) {                                          \
        return blendRuns##SUFFIX(f, r, frac, run, changed, n, rateQ15, accept);                    \
    }                                                                                              \
    TARGET void diffOutside##SUFFIX(const uint8_t *__restrict f, const uint8_t *__restrict b,      \
                                    const uint8_t *__restrict lo, const uint8_t *__restrict hi,    \
                                    uint8_t *__restrict diffOut, uint8_t *__restrict out,          \
                                    std::size_t n) {                                               \
        constexpr std::size_t W = sizeof(V);                                                       \
        std::size_t k = 0;                                                                         \
        for (; k + W <= n; k += W) {                                                               \
            const V x = *reinterpret_cast<const VU *>(f + k);                                      \
            const V y = *reinterpret_cast<const VU *>(b + k);                                      \
            *reinterpret_cast<VU *>(diffOut + k) = (x > y ? x : y) - (x > y ? y : x);              \
            *reinterpret_cast<VU *>(out + k) = outsideV##SUFFIX(f + k, lo + k, hi + k);            \
        }                                                                                          \
        for (; k < n; ++k) {                                                                       \
            diffOut[k] = f[k] > b[k] ? f[k] - b[k] : b[k] - f[k];                                  \
            out[k] = f[k] < lo[k] ? lo[k] - f[k] : f[k] > hi[k] ? f[k] - hi[k] : 0;                \
        }                                                                                          \
    }                                                                                              \
    TARGET bool outside##SUFFIX(const uint8_t *__restrict f, const uint8_t *__restrict lo,         \
                                const uint8_t *__restrict hi, uint8_t *__restrict out,             \
                                std::size_t n, uint8_t delta) {                                    \
        constexpr std::size_t W = sizeof(V);                                                       \
        typedef uint64_t L __attribute__((vector_size(W)));                                        \
        /* The row reaches delta where its largest distance passes delta - 1. */                   \
        const V below = V{} + static_cast<uint8_t>(delta - 1);                                     \
        V most = below;                                                                            \
        std::size_t k = 0;                                                                         \
        for (; k + W <= n; k += W) {                                                               \
            const V o = outsideV##SUFFIX(f + k, lo + k, hi + k);                                   \
            *reinterpret_cast<VU *>(out + k) = o;                                                  \
            most = most > o ? most : o;                                                            \
        }                                                                                          \
        const L lanes = reinterpret_cast<L>(most - below);                                         \
        uint64_t any = 0;                                                                          \
        for (std::size_t i = 0; i < W / 8; ++i)                                                    \
            any |= lanes[i];                                                                       \
        bool reached = any != 0;                                                                   \
        for (; k < n; ++k) {                                                                       \
            out[k] = f[k] < lo[k] ? lo[k] - f[k] : f[k] > hi[k] ? f[k] - hi[k] : 0;                \
            reached = reached || out[k] >= delta;                                                  \
        }                                                                                          \
        return reached;                                                                            \
    }
