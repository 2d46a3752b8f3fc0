// Every exported function runs its body through guarded(), so no C++
// exception ever reaches a C caller: it becomes that function's failure result.
#pragma once

#include <type_traits>
#include <utility>

namespace vedrano {

template <class R, class F> R guarded(R onFailure, F &&body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (...) {
        return onFailure;
    }
}

template <class F> void guarded(F &&body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (...) {
    }
}

} // namespace vedrano
