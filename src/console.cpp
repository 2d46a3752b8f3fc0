#include "console.hpp"
#include "guard.hpp"
#include "vedrano.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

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
        swallowed([&] { consoleFn(line, consoleUser); });
        return;
    default:
        std::puts(line);
    }
}

void setLastError(const char *message) noexcept {
    lastError = message ? message : "";
}

bool currentExceptionIsOutOfMemory() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc &) {
        return true;
    } catch (const std::exception &e) {
        // OpenCV reports a refused buffer as an error of its own kind.
        const char *what = e.what();
        return what && (std::strstr(what, "Insufficient memory") ||
                        std::strstr(what, "Failed to allocate"));
    } catch (...) {
        return false;
    }
}

namespace detail {

GuardScope::GuardScope() noexcept {
    if (guardDepth++ == 0)
        clearLastError();
}

void noteCurrentException() noexcept {
    setLastError(currentExceptionIsOutOfMemory() ? kOutOfMemory : "internal error");
}

} // namespace detail

} // namespace vedrano

extern "C" {

VEDRANO_API const char *vedranoLastError(void) {
    return vedrano::lastError;
}

VEDRANO_API int32_t vedranoSetConsole(int32_t mode, VedranoConsoleFn fn, void *user) {
    return vedrano::guarded<int32_t>(-3, [&] {
        if (mode < VEDRANO_CONSOLE_STDOUT || mode > VEDRANO_CONSOLE_CALLBACK ||
            (mode == VEDRANO_CONSOLE_CALLBACK && !fn)) {
            vedrano::setLastError(
                "vedranoSetConsole: unknown mode, or a callback mode without a function");
            return -1;
        }
        vedrano::consoleMode = mode;
        vedrano::consoleFn = mode == VEDRANO_CONSOLE_CALLBACK ? fn : nullptr;
        vedrano::consoleUser = mode == VEDRANO_CONSOLE_CALLBACK ? user : nullptr;
        return 0;
    });
}

} // extern "C"
