#pragma once

#include <chrono>

// Bounds on how long something may take hold as they are in the plain build.
// Under the sanitizers every step is several times slower and the leak check
// runs at exit, so the build stretches the same bounds by this factor there.
namespace wall_clock {

#ifdef VEDRANO_TEST_SLOWDOWN
inline constexpr int kSlowdown = VEDRANO_TEST_SLOWDOWN;
#else
inline constexpr int kSlowdown = 1;
#endif

template <class Duration> constexpr Duration bound(Duration d) {
    return d * kSlowdown;
}
constexpr double bound(double seconds) {
    return seconds * kSlowdown;
}

} // namespace wall_clock
