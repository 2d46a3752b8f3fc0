#include "console.hpp"
#include "guard.hpp"
#include "vedrano.h"

#include <cstdio>

namespace vedrano {
namespace {
int32_t consoleMode = VEDRANO_CONSOLE_STDOUT;
VedranoConsoleFn consoleFn = nullptr;
void *consoleUser = nullptr;
// Per thread: a source read on a host thread of its own must not overwrite
// the message of a call on the grabber's thread.
thread_local const char *lastError = "";
} // namespace

void say(const char *line) noexcept {
    switch (consoleMode) {
    case VEDRANO_CONSOLE_SILENT:
        return;
    case VEDRANO_CONSOLE_CALLBACK:
        // A host callback that throws must not unwind through the library.
        guarded([&] { consoleFn(line, consoleUser); });
        return;
    default:
        std::puts(line);
    }
}

void setLastError(const char *message) noexcept {
    lastError = message ? message : "";
}

} // namespace vedrano

extern "C" {

VEDRANO_API const char *vedranoLastError(void) {
    return vedrano::lastError;
}

VEDRANO_API int32_t vedranoSetConsole(int32_t mode, VedranoConsoleFn fn, void *user) {
    if (mode < VEDRANO_CONSOLE_STDOUT || mode > VEDRANO_CONSOLE_CALLBACK ||
        (mode == VEDRANO_CONSOLE_CALLBACK && !fn)) {
        vedrano::setLastError(
            "vedranoSetConsole: unknown mode, or a callback mode without a function");
        return -1;
    }
    vedrano::consoleMode = mode;
    vedrano::consoleFn = mode == VEDRANO_CONSOLE_CALLBACK ? fn : nullptr;
    vedrano::consoleUser = mode == VEDRANO_CONSOLE_CALLBACK ? user : nullptr;
    vedrano::clearLastError();
    return 0;
}

} // extern "C"
