/*
 * Keeps for each kind the start of its interval and a count of lines held back, both guarded by
 * the mutex, which tell() expects its caller to hold.
 */
#include "repeated_lines.hpp"

#include <cstdio>

namespace tool {

void RepeatedLines::tell(const std::string &kind, Kind &k) {
    if (k.held > 0)
        std::fprintf(
            stderr, "vedrano: %ld more like \"%s\" in the last %.0f s\n", k.held, kind.c_str(),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - k.since).count());
    k.held = 0;
}

void RepeatedLines::line(const std::string &kind, const std::string &text, LogLevel level) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    auto [it, added] = kinds_.try_emplace(kind);
    Kind &k = it->second;
    // With a 5 s interval and no tick(), lines at 0, 1 and 4 s print one and hold two; a line at 6
    // s prints that count, then itself.
    if (!added && now - k.since < interval_) {
        ++k.held;
        return;
    }
    // Must come before since is reset, because tell() measures the elapsed time from it.
    tell(kind, k);
    k.since = now;
    k.level = level;
    log(level, text);
}

void RepeatedLines::tick() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    for (auto &[kind, k] : kinds_)
        if (k.held > 0 && now - k.since >= interval_) {
            tell(kind, k);
            k.since = now; // the next one starts a new interval and is printed
            k.since -= interval_;
        }
}

void RepeatedLines::flush() {
    std::lock_guard lock(mutex_);
    for (auto &[kind, k] : kinds_)
        tell(kind, k);
}

} // namespace tool
