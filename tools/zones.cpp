/*
 * Reads zones from text, writes them back and works out their state on a frame. parseZone builds a
 * zone aside, checks it against the grid and hands it over only when all of it is valid. Both
 * parseZone and zoneText put cells through normaliseCells, giving row order without duplicates.
 * zoneStates then indexes the frame's arrays with those cells unchecked, so the zones must fit the
 * grid the frame has.
 */
#include "zones.hpp"

#include "text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tool {
namespace {

constexpr std::size_t kMaxNameLength = 32;

std::string cellText(Cell c) {
    return std::to_string(c.first) + "," + std::to_string(c.second);
}

} // namespace

std::optional<std::string> zoneNameProblem(std::string_view name) {
    const bool letters = std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
    // all_of is true for an empty name, hence the separate test. The allowed characters leave out
    // '@', '=' and ';', so a name cannot break the text zoneText writes.
    if (name.empty() || name.size() > kMaxNameLength || !letters)
        return "a zone's name takes 1 to 32 letters, digits, _ or -, not " + inQuotes(name);
    return std::nullopt;
}

std::optional<std::string> parseZone(std::string_view text, int32_t cols, int32_t rows,
                                     Zone &zone) {
    const auto eq = text.find('=');
    if (eq == std::string_view::npos)
        return "zone takes NAME=CELLS or NAME@SHARE=CELLS, for example door=2,3-4,5;7,1, not " +
               inQuotes(text);
    std::string_view head = text.substr(0, eq), list = text.substr(eq + 1);
    Zone next;
    if (const auto at = head.find('@'); at != std::string_view::npos) {
        const std::string_view share = head.substr(at + 1);
        head = head.substr(0, at);
        double value = 0;
        // from_chars stops at the first character it cannot use, so end must reach the end of the
        // share: "0.5x" is refused. It also reads "nan", which the range comparisons alone would
        // let through.
        const auto [end, ec] = std::from_chars(share.data(), share.data() + share.size(), value);
        if (share.empty() || ec != std::errc() || end != share.data() + share.size() ||
            !std::isfinite(value) || value <= 0 || value > 1)
            return "zone " + std::string(head) +
                   "'s share takes a share above 0 and at most 1, not " + inQuotes(share);
        next.share = value;
    }
    if (auto problem = zoneNameProblem(head))
        return problem;
    next.name = std::string(head);
    // Empty items are skipped, so a trailing ';' does no harm and an empty list gives a zone of no
    // cells.
    for (std::size_t from = 0; from < list.size();) {
        auto to = list.find(';', from);
        if (to == std::string_view::npos)
            to = list.size();
        const std::string_view item = list.substr(from, to - from);
        from = to + 1;
        if (item.empty())
            continue;
        // The search starts at the comma, so a minus sign before the first column is not taken for
        // the dash of a range. In "2,3-4,5" the comma is at 1 and the dash at 3.
        const auto dash = item.find('-', item.find(','));
        const auto a = parseCell(item.substr(0, dash));
        const auto b = dash == std::string_view::npos ? a : parseCell(item.substr(dash + 1));
        if (!a || !b || a->first < 0 || a->second < 0 || b->first < 0 || b->second < 0)
            return "zone " + next.name + " takes cells as C,R or C,R-C,R joined by ';', not " +
                   inQuotes(item);
        // Checked before the rectangle is filled, which bounds the loops below by the grid's size.
        for (const Cell &corner : {*a, *b})
            if (corner.first >= cols || corner.second >= rows)
                return "zone " + next.name + " names a cell outside the " + gridText(cols, rows) +
                       " grid: " + inQuotes(item);
        // Corners may come in any order: 4,5-2,3 gives columns 2 to 4 on rows 3 to 5, nine cells.
        for (int32_t r = std::min(a->second, b->second); r <= std::max(a->second, b->second); ++r)
            for (int32_t c = std::min(a->first, b->first); c <= std::max(a->first, b->first); ++c)
                next.cells.push_back({c, r});
    }
    // Overlapping rectangles repeat cells, which would distort the count a share is measured
    // against.
    normaliseCells(next.cells);
    zone = std::move(next);
    return std::nullopt;
}

std::string zoneText(const Zone &zone) {
    std::string out = zone.name;
    if (zone.share > 0) {
        out += '@';
        out += shortest(zone.share);
    }
    out += '=';
    std::vector<Cell> cells = zone.cells;
    normaliseCells(cells);
    for (std::size_t k = 0; k < cells.size();) {
        std::size_t end = k;
        // A run grows while the next cell is on the same row and one column on. Cells 2,3 3,3 4,3
        // and 7,1 are written as 7,1;2,3-4,3.
        while (end + 1 < cells.size() && cells[end + 1].second == cells[k].second &&
               cells[end + 1].first == cells[end].first + 1)
            ++end;
        if (k)
            out += ';';
        out += cellText(cells[k]);
        if (end > k) {
            out += '-';
            out += cellText(cells[end]);
        }
        k = end + 1;
    }
    return out;
}

void normaliseCells(std::vector<Cell> &cells) {
    std::sort(cells.begin(), cells.end(), [](Cell a, Cell b) {
        return a.second != b.second ? a.second < b.second : a.first < b.first;
    });
    // unique drops only neighbouring equals, so the sort must come first.
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
}

void zoneStates(const std::vector<Zone> &zones, int32_t cols, const int32_t *cells,
                const float *levels, std::vector<ZoneState> &out) {
    out.resize(zones.size());
    for (std::size_t z = 0; z < zones.size(); ++z) {
        const Zone &zone = zones[z];
        ZoneState s;
        // Points into `zones`, so the states last only as long as that vector stays unchanged.
        s.zone = &zone;
        for (const auto &[c, r] : zone.cells) {
            const std::size_t k = static_cast<std::size_t>(r) * cols + c;
            s.activeCells += cells && cells[k] == 1;
            if (levels)
                s.level = std::max(s.level, levels[k]);
        }
        const double need =
            zone.share > 0 ? zone.share * static_cast<double>(zone.cells.size()) : 1.0;
        // The small allowance absorbs rounding: 0.07 of 100 cells comes out just above 7, and 7
        // active cells must still do. The test for at least one active cell keeps a zone of no
        // cells inactive, whatever its share.
        s.active = s.activeCells > 0 && static_cast<double>(s.activeCells) >= need - 1e-9;
        out[z] = s;
    }
}

} // namespace tool
