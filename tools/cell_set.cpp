/*
 * Keeps a set of grid cells as one byte per cell plus a running count, and converts it to and from
 * rows of '#' and '.'. Edits go through toggle and insert, which keep the count in step with the
 * bytes. The readers return a message on bad input and nullopt when all is well.
 */
#include "cell_set.hpp"

#include "text.hpp"

#include <algorithm>

namespace tool {
namespace {

std::string gridOf(const CellSet &set) {
    return gridText(set.cols(), set.rows());
}

} // namespace

// Negative sizes become 0, giving an empty grid. Both factors are widened before multiplying, so
// the product is not computed in int32_t.
CellSet::CellSet(int32_t cols, int32_t rows)
    : cols_(std::max(cols, 0)), rows_(std::max(rows, 0)),
      cells_(static_cast<std::size_t>(cols_) * static_cast<std::size_t>(rows_), 0) {}

// The result says whether the cell lies in the grid, not whether it is now in the set.
bool CellSet::toggle(Cell cell) {
    if (!inside(cell))
        return false;
    uint8_t &in = cells_[index(cell)];
    in = !in;
    count_ = in ? count_ + 1 : count_ - 1;
    return true;
}

bool CellSet::insert(Cell cell) {
    if (!inside(cell))
        return false;
    uint8_t &in = cells_[index(cell)];
    // Adds 1 only if the cell was out, so inserting it twice counts once.
    count_ += !in;
    in = 1;
    return true;
}

std::vector<Cell> CellSet::cells() const {
    std::vector<Cell> out;
    out.reserve(count_);
    // Stops after the row that yields the last counted cell, so a count_ that is too low would
    // drop cells.
    for (int32_t r = 0; r < rows_ && out.size() < count_; ++r)
        for (int32_t c = 0; c < cols_; ++c)
            if (cells_[index({c, r})])
                out.emplace_back(c, r);
    return out;
}

std::string formatRow(const CellSet &set, int32_t row) {
    std::string text(static_cast<std::size_t>(set.cols()), kCellOut);
    if (row < 0 || row >= set.rows())
        return text;
    const uint8_t *in = set.bytes().data() + static_cast<std::size_t>(row) * text.size();
    for (std::size_t c = 0; c < text.size(); ++c)
        if (in[c])
            text[c] = kCellIn;
    return text;
}

std::string tomlRows(const CellSet &set) {
    // Rows hold only '#' and '.', so they need no escapes.
    std::string out;
    // Each row adds 6 characters to its cells: two spaces, two quotes, a comma and a newline.
    out.reserve(static_cast<std::size_t>(set.rows()) * (static_cast<std::size_t>(set.cols()) + 6) +
                4);
    out += "[\n";
    for (int32_t r = 0; r < set.rows(); ++r)
        out += "  \"" + formatRow(set, r) + "\",\n";
    return out + "]";
}

std::optional<std::string> readRow(CellSet &set, int32_t row, std::string_view text) {
    const std::string which = "row " + std::to_string(row);
    if (row < 0 || row >= set.rows())
        return which + " is outside the " + gridOf(set) + " grid";
    if (text.size() != static_cast<std::size_t>(set.cols()))
        return which + " has " + std::to_string(text.size()) + " characters; the " + gridOf(set) +
               " grid's rows have " + std::to_string(set.cols());
    // '.' does not clear a cell already in the set, and cells read before a bad character stay in:
    // "#.x" inserts column 0, then reports column 2.
    for (std::size_t c = 0; c < text.size(); ++c) {
        if (text[c] == kCellIn)
            set.insert({static_cast<int32_t>(c), row});
        else if (text[c] != kCellOut)
            return which + " has '" + std::string(1, text[c]) + "' at column " + std::to_string(c) +
                   ": a row takes '#' (in) and '.' (out) only";
    }
    return std::nullopt;
}

std::optional<std::string> rowCountProblem(const CellSet &set, std::size_t count) {
    if (count == static_cast<std::size_t>(set.rows()))
        return std::nullopt;
    // Starts with a verb, so the caller supplies the subject.
    return "gives " + std::to_string(count) + " rows; the " + gridOf(set) + " grid has " +
           std::to_string(set.rows());
}

} // namespace tool
