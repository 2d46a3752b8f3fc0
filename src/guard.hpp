// Every exported function runs its body through guarded(), so no C++
// exception ever reaches a C caller: it becomes that function's failure
// result, with vedranoLastError() saying what went wrong.
#pragma once

#include <type_traits>
#include <utility>

namespace vedrano {

namespace detail {
// How many guarded bodies are running on this thread: exported functions
// call one another, and only the outermost call starts with a clean
// last-error message.  Per thread, as the message is: a frame source may be
// read on a thread of its own.
inline thread_local int guardDepth = 0;

struct GuardScope {
    GuardScope() noexcept;
    ~GuardScope() { --guardDepth; }
    GuardScope(const GuardScope &) = delete;
    GuardScope &operator=(const GuardScope &) = delete;
};

// Sets the last-error message for the exception being handled.
void noteCurrentException() noexcept;
} // namespace detail

// Runs an exported function's body: the last error is cleared on entry (the
// body sets it on each failure), and an exception becomes `onFailure`.
template <class R, class F> R guarded(R onFailure, F &&body) noexcept {
    detail::GuardScope scope;
    try {
        return std::forward<F>(body)();
    } catch (...) {
        detail::noteCurrentException();
        return onFailure;
    }
}

template <class F> void guarded(F &&body) noexcept {
    detail::GuardScope scope;
    try {
        std::forward<F>(body)();
    } catch (...) {
        detail::noteCurrentException();
    }
}

// For calls out of the library (a host's callback) and best-effort cleanup:
// an exception is dropped and the last-error message left alone.
template <class F> void swallowed(F &&body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (...) {
    }
}

} // namespace vedrano
