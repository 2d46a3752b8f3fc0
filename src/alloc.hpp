// The one place the library takes memory of its own, so tests can count
// allocations and make any of them fail.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace vedrano {

// Zero-filled block, or nullptr.  Sizes are checked by the callers.
void *allocate(std::size_t bytes) noexcept;
void release(void *block) noexcept;

// Test seam: when set, replaces the allocator for every allocate() call.
using AllocHook = void *(*)(std::size_t bytes);
using ReleaseHook = void (*)(void *block);
void setAllocHooks(AllocHook alloc, ReleaseHook free) noexcept;

// Objects of the library's own, on top of allocate()/release().
template <class T, class... Args> T *create(Args &&...args) noexcept {
    void *p = allocate(sizeof(T));
    if (!p)
        return nullptr;
    try {
        return new (p) T(std::forward<Args>(args)...);
    } catch (...) {
        release(p);
        return nullptr;
    }
}

template <class T> void destroy(T *object) noexcept {
    if (!object)
        return;
    object->~T();
    release(object);
}

} // namespace vedrano
