// The rule for which grids get a cell table.
#pragma once

#include <cstdint>

namespace vedrano {

// Whether a table of `cells` int32 cells can be had where size_t reaches
// `sizeMax` (SIZE_MAX of the platform; a test passes a 32-bit one).
bool tableFits(int64_t cells, uint64_t sizeMax) noexcept;

} // namespace vedrano
