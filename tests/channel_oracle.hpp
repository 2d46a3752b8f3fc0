// Whether one difference pixel (B, G, R bytes) counts under a channel rule,
// written from the rules' definitions apart from the library's code: the
// tests' one oracle of the rule.  Standard C++ only, for the portable build.
#pragma once

#include <algorithm>

namespace vt {

// ITU-R BT.601 luma, R 0.299 + G 0.587 + B 0.114, in 15-bit fixed point as
// OpenCV's 8-bit BGR2GRAY rounds it: blue takes what red and green leave, so
// the weights add up to exactly one and white stays 255.
inline constexpr long kBt601R = static_cast<long>(0.299 * 32768 + 0.5);
inline constexpr long kBt601G = static_cast<long>(0.587 * 32768 + 0.5);
inline constexpr long kBt601B = 32768 - kBt601R - kBt601G;

// 0 first (the first byte), 1 any (the largest of the three), 2 luma.
inline bool pixelCounts(const unsigned char *p, int rule, long delta) {
    if (rule == 0)
        return p[0] >= delta;
    if (rule == 1)
        return std::max({p[0], p[1], p[2]}) >= delta;
    return ((p[2] * kBt601R + p[1] * kBt601G + p[0] * kBt601B + 16384) >> 15) >= delta;
}

} // namespace vt
