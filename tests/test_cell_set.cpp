// A grid's set of cells and its form as row strings, as the config file
// keeps hand masks and zones.
#include "cell_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace {

using tool::Cell;
using tool::CellSet;

TEST(CellSet, TogglesKeepTheCountAndStayInTheGrid) {
    // Against a std::set kept beside it.
    CellSet set(7, 5);
    std::set<Cell> oracle;
    // The fixed seed makes each run toggle the same cells, so a failure can be repeated.
    std::mt19937 random(3);
    for (int k = 0; k < 2000; ++k) {
        // Columns run from -1 to 7 and rows from -1 to 5, one step past each edge of the 7x5 grid,
        // so toggles outside it are tried too. The cast comes before the subtraction to keep -1
        // signed.
        const Cell cell{static_cast<int32_t>(random() % 9) - 1,
                        static_cast<int32_t>(random() % 7) - 1};
        const bool inside =
            cell.first >= 0 && cell.second >= 0 && cell.first < 7 && cell.second < 5;
        // The result tells whether the cell lies in the grid, not whether it is now in the set.
        EXPECT_EQ(set.toggle(cell), inside);
        // erase() returns 0 for an absent cell, and only then is it inserted: together a toggle.
        if (inside && !oracle.erase(cell))
            oracle.insert(cell);
    }
    EXPECT_EQ(set.size(), oracle.size());
    std::vector<Cell> rowByRow(oracle.begin(), oracle.end());
    // Pairs sort by column first, so the oracle holds {0,1} before {1,0}; cells() is expected by
    // row, which puts {1,0} first.
    std::sort(rowByRow.begin(), rowByRow.end(), [](Cell a, Cell b) {
        return std::pair(a.second, a.first) < std::pair(b.second, b.first);
    });
    EXPECT_EQ(set.cells(), rowByRow);
    for (int32_t r = 0; r < 5; ++r)
        for (int32_t c = 0; c < 7; ++c)
            EXPECT_EQ(set.contains({c, r}), oracle.count({c, r}) == 1) << c << "," << r;
    EXPECT_FALSE(set.contains({7, 0}));
    EXPECT_FALSE(set.insert({0, 5}));
}

TEST(CellSet, RowsReadBackAsTheSameSet) {
    CellSet set(5, 3);
    for (Cell cell : {Cell{0, 0}, Cell{4, 0}, Cell{2, 1}, Cell{4, 2}})
        set.insert(cell);
    EXPECT_EQ(tool::formatRow(set, 0), "#...#");
    EXPECT_EQ(tool::formatRow(set, 1), "..#..");
    EXPECT_EQ(tool::formatRow(set, 2), "....#");
    EXPECT_EQ(tool::tomlRows(set), "[\n  \"#...#\",\n  \"..#..\",\n  \"....#\",\n]");
    CellSet back(5, 3);
    // A row that reads well gives a result that tests false; otherwise it holds the message.
    for (int32_t r = 0; r < 3; ++r)
        ASSERT_FALSE(tool::readRow(back, r, tool::formatRow(set, r)));
    EXPECT_EQ(back, set);
    EXPECT_FALSE(tool::rowCountProblem(back, 3));
    EXPECT_EQ(tool::rowCountProblem(back, 2), "gives 2 rows; the 5x3 grid has 3");
}

TEST(CellSet, ABadRowIsNamed) {
    // Each text breaks one rule only, so no case depends on which check runs first. Rows count
    // from 0, which makes 3 the first one outside.
    const struct {
        int32_t row;
        const char *text, *says;
    } cases[] = {
        {1, "..#.", "row 1 has 4 characters; the 5x3 grid's rows have 5"},
        {0, "..#...", "row 0 has 6 characters; the 5x3 grid's rows have 5"},
        {2, "", "row 2 has 0 characters; the 5x3 grid's rows have 5"},
        {2, "..x..", "row 2 has 'x' at column 2: a row takes '#' (in) and '.' (out) only"},
        {0, "# ...", "row 0 has ' ' at column 1: a row takes '#' (in) and '.' (out) only"},
        {3, ".....", "row 3 is outside the 5x3 grid"},
        {-1, ".....", "row -1 is outside the 5x3 grid"},
    };
    for (const auto &c : cases) {
        CellSet set(5, 3);
        EXPECT_EQ(tool::readRow(set, c.row, c.text), c.says) << c.text;
    }
}

} // namespace
