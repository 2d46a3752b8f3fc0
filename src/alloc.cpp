/*
 * Passes requests for memory to a pair of hooks, or to calloc and free while none is set.
 */
#include "alloc.hpp"

#include <cstdlib>

namespace vedrano {
namespace {
AllocHook allocHook = nullptr;
ReleaseHook releaseHook = nullptr;
} // namespace

void *allocate(std::size_t bytes) noexcept {
    if (allocHook)
        return allocHook(bytes);
    // calloc(0) may answer null, which callers would take for memory running out.
    return std::calloc(1, bytes ? bytes : 1);
}

void release(void *block) noexcept {
    if (!block)
        return;
    if (releaseHook)
        releaseHook(block);
    else
        std::free(block);
}

void setAllocHooks(AllocHook alloc, ReleaseHook free) noexcept {
    allocHook = alloc;
    releaseHook = free;
}

} // namespace vedrano
