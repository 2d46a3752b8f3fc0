// A set of a grid's cells (the hand mask, a zone), one byte a cell, and its
// form in the config file: one string a row, '#' for a cell of the set and
// '.' for another, so that a person can read and edit it and the file grows
// with the grid, not with the cells listed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tool {

using Cell = std::pair<int32_t, int32_t>; // (column, row)

class CellSet {
  public:
    CellSet() = default;
    CellSet(int32_t cols, int32_t rows);

    int32_t cols() const { return cols_; }
    int32_t rows() const { return rows_; }
    bool inside(Cell cell) const {
        return cell.first >= 0 && cell.second >= 0 && cell.first < cols_ && cell.second < rows_;
    }
    bool contains(Cell cell) const { return inside(cell) && cells_[index(cell)]; }
    // Each changes a cell of the grid and is false (changing nothing) outside it.
    bool toggle(Cell cell);
    bool insert(Cell cell);

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // Row by row, 1 for a cell of the set: the layout vedranoSetMask takes.
    const std::vector<uint8_t> &bytes() const { return cells_; }
    // The cells of the set, row by row.
    std::vector<Cell> cells() const;

    bool operator==(const CellSet &) const = default;

  private:
    std::size_t index(Cell cell) const {
        return static_cast<std::size_t>(cell.second) * static_cast<std::size_t>(cols_) +
               static_cast<std::size_t>(cell.first);
    }
    int32_t cols_ = 0, rows_ = 0;
    std::vector<uint8_t> cells_;
    std::size_t count_ = 0;
};

inline constexpr char kCellIn = '#', kCellOut = '.';

// Row `row` of the set as text: cols() characters.
std::string formatRow(const CellSet &set, int32_t row);
// Every row as a TOML array, one quoted row a line: `[\n  "..#.",\n  ...\n]`.
std::string tomlRows(const CellSet &set);

// Reads one row's text into row `row` of `set`.  An English message (naming
// the row) when the text is not a row of the set's grid; the set may then
// hold part of the row.
std::optional<std::string> readRow(CellSet &set, int32_t row, std::string_view text);
// The message when `count` rows are given for the set's grid; nothing when
// that is its number of rows.
std::optional<std::string> rowCountProblem(const CellSet &set, std::size_t count);

} // namespace tool
