// A plain transcription of the documented cell walk: column-major over the
// grid, pixel column by pixel column within a cell, stopping at `needed`.
// The library's evaluation must agree with it cell for cell.
#pragma once

#include "channel_oracle.hpp"
#include "vedrano.h"

#include <opencv2/core/types_c.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace vt {

// Fills every byte of the difference record (its whole buffer) with values
// that reach 128 with chance `density`: high bytes 128..255, low 0..127.
inline void randomiseDifference(ImageRecord &diff, std::mt19937 &rng, double density) {
    std::uniform_real_distribution<double> coin(0, 1);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int y = 0; y < diff.bufHeight; ++y)
        for (int x = 0; x < diff.bufWidth; ++x)
            for (int k = 0; k < 3; ++k)
                diff.buffer[(y * diff.bufWidth + x) * 3 + k] = static_cast<unsigned char>(
                    coin(rng) < density ? 255 - byte(rng) / 2 : byte(rng) / 2);
}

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

// A plain count of every cell over the difference image, row by row, with
// no early stop: what levels must give.
inline std::vector<int32_t> oracleCounts(const Grabber &g, int rule) {
    const int W = g.baseFrame->width, H = g.baseFrame->height;
    const int cw = W / g.gridCols, ch = H / g.gridRows;
    const unsigned char *data = g.result->buffer;
    const size_t step = static_cast<size_t>(g.result->bufWidth) * 3;
    std::vector<int32_t> counts(static_cast<size_t>(g.gridCols) * g.gridRows, 0);
    for (int i = 0; i < g.gridRows; ++i)
        for (int j = 0; j < g.gridCols; ++j)
            for (int y = i * ch; y < i * ch + ch; ++y)
                for (int x = j * cw; x < j * cw + cw; ++x)
                    counts[static_cast<size_t>(i) * g.gridCols + j] +=
                        pixelCounts(data + y * step + 3 * x, rule, g.delta);
    return counts;
}

inline std::vector<int32_t> oracleCells(const Grabber &g) {
    std::vector<int32_t> cells(static_cast<size_t>(g.gridCols) * g.gridRows);
    oracleWalk(g, cells.data());
    return cells;
}

} // namespace vt
