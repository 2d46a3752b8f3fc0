// Process-wide run control: SIGINT and SIGTERM, the preview's quit key and a
// closed standard output all ask the pipeline to stop through here; SIGHUP
// asks for the config file to be read again.
#pragma once

#include <atomic>

namespace tool {

namespace detail {
inline std::atomic<int> stopRequest{0};
inline std::atomic<int> outputClosed{0};
inline std::atomic<int> reloadRequest{0};
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");
} // namespace detail

// Safe in a signal handler.
inline void requestStop() noexcept {
    detail::stopRequest.store(1, std::memory_order_relaxed);
}
inline bool stopRequested() noexcept {
    return detail::stopRequest.load(std::memory_order_relaxed) != 0;
}

// Standard output was closed under us (a pipe whose reader left): the run
// ends quietly with this status, a shell's for a command ended by SIGPIPE.
inline constexpr int kClosedOutputStatus = 141;
inline void noteOutputClosed() noexcept {
    detail::outputClosed.store(1, std::memory_order_relaxed);
    requestStop();
}
inline bool outputClosed() noexcept {
    return detail::outputClosed.load(std::memory_order_relaxed) != 0;
}

// Safe in a signal handler.
inline void requestReload() noexcept {
    detail::reloadRequest.store(1, std::memory_order_relaxed);
}
// True once per request.
inline bool takeReloadRequest() noexcept {
    return detail::reloadRequest.exchange(0, std::memory_order_relaxed) != 0;
}

} // namespace tool
