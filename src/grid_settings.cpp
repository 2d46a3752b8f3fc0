// The grid, the two detection settings and the cell table.
#include "grid_settings.hpp"
#include "alloc.hpp"
#include "console.hpp"
#include "detection.hpp"
#include "guard.hpp"
#include "vedrano.h"

#include <cstdint>
#include <cstdio>
#include <limits>

namespace {

// Out-of-range settings are replaced, never refused.
int32_t sanitizeCount(int32_t count) {
    // Zero and negative counts become 2, not 1. Both counts are thus positive, and so is their
    // product.
    return count < 1 ? 2 : count;
}
int32_t sanitizeDelta(int32_t delta) {
    return delta < 0 ? 0 : delta;
}
float sanitizeThreshold(float threshold) {
    if (threshold < 0.0f)
        return 0.0f;
    if (threshold > 1.0f)
        return 1.0f;
    return threshold; // NaN passes both comparisons unchanged
}

} // namespace

// Dividing the limit instead of multiplying the count avoids overflow: with a sizeMax of
// 4294967295, up to 1073741823 cells fit. Negatives are ruled out first, as the cast would make
// them huge.
bool vedrano::tableFits(int64_t cells, uint64_t sizeMax) noexcept {
    // Cells are indexed with signed 32-bit values, and on 32-bit platforms the
    // table's bytes must fit size_t as well.
    return cells >= 0 && cells <= std::numeric_limits<int32_t>::max() &&
           static_cast<uint64_t>(cells) <= sizeMax / sizeof(int32_t);
}

extern "C" {

// The new counts and settings are kept even when no table can be had; getGrid then returns null.
VEDRANO_API void setGrid(int32_t cols, int32_t rows, int32_t delta, float threshold) {
    vedrano::guarded([&] {
        Grabber *grabber = myGrabber;
        if (!grabber) {
            vedrano::setLastError(vedrano::kNoGrabber);
            return;
        }
        // The old table goes first, so both need not fit in memory at once. Setting the pointer to
        // null keeps a failed or skipped allocation from leaving it on released memory.
        vedrano::release(grabber->internalTable);
        grabber->internalTable = nullptr;
        grabber->gridCols = sanitizeCount(cols);
        grabber->gridRows = sanitizeCount(rows);
        grabber->delta = sanitizeDelta(delta);
        grabber->threshold = sanitizeThreshold(threshold);
        // Widened before multiplying: 65536 by 65536 is 2^32, too large for 32 bits.
        const int64_t cells = static_cast<int64_t>(grabber->gridCols) * grabber->gridRows;
        // Used only to word the error, telling a grid too big to index from one too big for
        // size_t.
        const bool indexable = cells <= std::numeric_limits<int32_t>::max();
        const bool fits = vedrano::tableFits(cells, std::numeric_limits<std::size_t>::max());
        if (fits)
            grabber->internalTable = static_cast<int32_t *>(
                vedrano::allocate(static_cast<std::size_t>(cells) * sizeof(int32_t)));
        if (!grabber->internalTable) {
            vedrano::say("in realtà è null...");
            vedrano::setLastError(fits ? vedrano::kOutOfMemory
                                  : indexable
                                      ? "too many cells for a table on this platform"
                                      : "too many cells: the grid must have at most 2^31 - 1");
        }
        // Called with or without a table, which the third argument tells, and after the new counts
        // are stored.
        if (!vedrano::gridChanged(grabber->gridCols, grabber->gridRows,
                                  grabber->internalTable != nullptr))
            vedrano::setLastError("setGrid: no memory for the levels; they are off");
    });
}

// Returns 0 when the value is stored, even if it was replaced, and 1 when there is no grabber. The
// table is left alone.
VEDRANO_API int32_t setDelta(int32_t delta) {
    return vedrano::guarded<int32_t>(1, [&] {
        if (!myGrabber) {
            vedrano::setLastError(vedrano::kNoGrabber);
            return 1;
        }
        myGrabber->delta = sanitizeDelta(delta);
        return 0;
    });
}

VEDRANO_API int32_t setThreshold(float threshold) {
    return vedrano::guarded<int32_t>(1, [&] {
        if (!myGrabber) {
            vedrano::setLastError(vedrano::kNoGrabber);
            return 1;
        }
        myGrabber->threshold = sanitizeThreshold(threshold);
        return 0;
    });
}

// Hands out the grabber's own table, not a copy. setGrid releases it, so the pointer must be
// fetched again after that call. Null means no grabber or no table, and the last error tells
// which.
VEDRANO_API int32_t *getGrid(void) {
    return vedrano::guarded<int32_t *>(nullptr, [] {
        if (!myGrabber)
            vedrano::setLastError(vedrano::kNoGrabber);
        else if (!myGrabber->internalTable)
            vedrano::setLastError(vedrano::kNoTable);
        return myGrabber ? myGrabber->internalTable : nullptr;
    });
}

} // extern "C"
