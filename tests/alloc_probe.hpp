// Counts the library's own allocations and fails chosen ones.
#pragma once

#include "alloc.hpp"

#include <cstdlib>
#include <set>

namespace vt {

struct AllocProbe {
    static inline long calls = 0; // allocate() calls since install
    static inline long live = 0;  // blocks made through the probe and not yet released
    static inline std::set<void *> blocks;
    static inline long failAt = -1;        // this call (0-based) fails ...
    static inline bool failOnward = false; // ... and, if set, every later one

    static void *alloc(std::size_t bytes) {
        const long call = calls++;
        if (failAt >= 0 && (call == failAt || (failOnward && call > failAt)))
            return nullptr;
        void *p = std::calloc(1, bytes ? bytes : 1);
        if (p) {
            ++live;
            blocks.insert(p);
        }
        return p;
    }
    // Blocks from before the probe may come back through it too.
    static void free(void *p) {
        if (blocks.erase(p))
            --live;
        std::free(p);
    }
};

// Installs the probe for its lifetime.
class ProbeScope {
  public:
    explicit ProbeScope(long failAt = -1, bool onward = false) {
        AllocProbe::calls = 0;
        AllocProbe::live = 0;
        AllocProbe::blocks.clear();
        AllocProbe::failAt = failAt;
        AllocProbe::failOnward = onward;
        vedrano::setAllocHooks(AllocProbe::alloc, AllocProbe::free);
    }
    ~ProbeScope() { vedrano::setAllocHooks(nullptr, nullptr); }
    ProbeScope(const ProbeScope &) = delete;
    ProbeScope &operator=(const ProbeScope &) = delete;
};

} // namespace vt
