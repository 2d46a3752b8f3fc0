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
// success.  Exported functions set it on every failure and clear it on entry.
void setLastError(const char *message) noexcept;
inline void clearLastError() noexcept {
    setLastError("");
}

} // namespace vedrano
