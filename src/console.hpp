// The library's console lines and its last-error message.  Every line the
// library prints goes through say(), so a host can silence or redirect them.
#pragma once

#include <string>

namespace vedrano {

// One console line, to standard output unless the host chose otherwise.
void say(const char *line) noexcept;
inline void say(const std::string &line) noexcept {
    say(line.c_str());
}

// What vedranoLastError() answers: a static English text, or "" after a
// success.  guarded() clears it on entry; the body sets it on each failure.
void setLastError(const char *message) noexcept;
inline void clearLastError() noexcept {
    setLastError("");
}

// Inside a catch block: whether the exception being handled is a refused
// allocation (std::bad_alloc or OpenCV's own).
bool currentExceptionIsOutOfMemory() noexcept;

// The texts more than one file uses, so they read the same everywhere.
inline constexpr const char *kNoGrabber = "no grabber is open";
inline constexpr const char *kNoTable = "no cell table: call setGrid first";
inline constexpr const char *kNoFrame = "no frame came from the source";
inline constexpr const char *kOutOfMemory = "out of memory";

} // namespace vedrano
