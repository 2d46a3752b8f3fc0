// Zones: named groups of cells, each with a state, events and outputs of its
// own.  Written as NAME[@SHARE]=CELLS, where CELLS is C,R and C,R-C,R
// (a rectangle, corners in any order) joined by ';'.
#pragma once

#include "settings.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tool {

// Enough for any room; each zone is an MQTT entity and a message per frame.
inline constexpr std::size_t kMaxZones = 64;

// A message when `name` is not 1 to 32 letters, digits, '_' or '-'.
std::optional<std::string> zoneNameProblem(std::string_view name);

// Reads NAME[@SHARE]=CELLS into `zone`, its cells checked against the grid.
// Nothing after '=' gives a zone of no cells: a live change that removes it.
// An English message quoting the part at fault, and `zone` untouched, when
// the text is not one.
std::optional<std::string> parseZone(std::string_view text, int32_t cols, int32_t rows, Zone &zone);
// The zone as parseZone reads it back: each row's runs as rectangles.
std::string zoneText(const Zone &zone);

// Row by row, each cell once.
void normaliseCells(std::vector<Cell> &cells);

// A zone's state on one frame.
struct ZoneState {
    const Zone *zone = nullptr; // valid while the frame's outputs run
    bool active = false;        // any cell active, or at least its share of them
    float level = 0;            // the highest level of its cells
    long activeCells = 0;
};

// The state of every zone from the frame's cells (+1 active) and levels
// (null: none), row by row on a grid `cols` wide.
void zoneStates(const std::vector<Zone> &zones, int32_t cols, const int32_t *cells,
                const float *levels, std::vector<ZoneState> &out);

} // namespace tool
