// A plain transcription of the documented cell walk: column-major over the
// grid, pixel column by pixel column within a cell, stopping at `needed`.
// The library's evaluation must agree with it cell for cell.
#pragma once

#include "vedrano.h"

#include <opencv2/core/types_c.h>

#include <cmath>
#include <vector>

namespace vt {

// Writes the walk's value of every cell into `cells` (gridRows x gridCols).
inline void oracleWalk(const Grabber &g, int32_t *cells) {
    const int W = g.baseFrame->image->width, H = g.baseFrame->image->height;
    const int cw = W / g.gridCols, ch = H / g.gridRows;
    const double wanted = static_cast<double>(cw * ch) * static_cast<double>(g.threshold);
    const long needed = std::isnan(wanted) ? 0 : static_cast<long>(wanted);
    const auto *data = reinterpret_cast<const unsigned char *>(g.result->image->imageData);
    const int step = g.result->image->widthStep;
    for (int j = 0; j < g.gridCols; ++j)
        for (int i = 0; i < g.gridRows; ++i) {
            long count = 0;
            for (int x = j * cw; x < j * cw + cw && count < needed; ++x)
                for (int y = i * ch; y < i * ch + ch && count < needed; ++y)
                    if (data[y * step + 3 * x] >= g.delta)
                        ++count;
            cells[static_cast<size_t>(i) * g.gridCols + j] = count >= needed ? 1 : -1;
        }
}

inline std::vector<int32_t> oracleCells(const Grabber &g) {
    std::vector<int32_t> cells(static_cast<size_t>(g.gridCols) * g.gridRows);
    oracleWalk(g, cells.data());
    return cells;
}

} // namespace vt
