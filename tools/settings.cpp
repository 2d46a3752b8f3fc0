// The table of detection settings, and every way a setting is read or shown.
#include "settings.hpp"

#include "detector/mask_picture.hpp"
#include "text.hpp"
#include "zones.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>

namespace tool {
namespace {

// The command's own bound on the grid: enough for any picture it can show,
// small enough that every per-cell table stays a few megabytes.
constexpr int32_t kMaxGridSide = 1000;

// The whole text must be the number: "12px" stops before `end` and is refused, as are a leading
// space, a plus sign and a value too large for long long.
std::optional<long long> wholeNumber(std::string_view text) {
    long long value = 0;
    const char *end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end)
        return std::nullopt;
    return value;
}

// from_chars reads a point as the decimal mark whatever the locale. It also accepts "inf" and
// "nan", which the isfinite test turns away before they reach a range check.
std::optional<double> realNumber(std::string_view text) {
    double value = 0;
    const char *end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// "A,B" or "AxB" as two whole numbers.
std::optional<Cell> pairOf(std::string_view text, char separator) {
    const auto at = text.find(separator);
    if (at == std::string_view::npos)
        return std::nullopt;
    // The split is at the first separator, so "8x6x2" leaves "6x2" for the second number, which
    // wholeNumber refuses.
    const auto a = wholeNumber(text.substr(0, at)), b = wholeNumber(text.substr(at + 1));
    // Tested while still long long: after the cast an oversized number could pass for a valid
    // cell.
    if (!a || !b || *a < INT32_MIN || *a > INT32_MAX || *b < INT32_MIN || *b > INT32_MAX)
        return std::nullopt;
    return Cell{static_cast<int32_t>(*a), static_cast<int32_t>(*b)};
}

// Cells are (column, row) counted from 0, so the last one on an 8x6 grid is 7,5.
bool inGrid(const Settings &s, Cell cell) {
    return cell.first >= 0 && cell.second >= 0 && cell.first < s.cols && cell.second < s.rows;
}

// Gives an array of [column, row] pairs, for example [[2,3],[4,0]], and an empty array when there
// are no cells.
nlohmann::ordered_json cellList(const std::vector<Cell> &cells) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto &[c, r] : cells)
        out.push_back({c, r});
    return out;
}

// Every check comes before the first write, so a refused grid leaves the masks and zones as they
// were.
std::optional<std::string> applyGrid(Settings &s, std::string_view value,
                                     const SettingLimits &limits) {
    const auto grid = pairOf(value, 'x');
    if (!grid)
        return "grid takes COLSxROWS, for example 8x6, not " + inQuotes(value);
    if (grid->first < 1 || grid->second < 1 || grid->first > kMaxGridSide ||
        grid->second > kMaxGridSide)
        return "grid needs 1 to " + std::to_string(kMaxGridSide) + " columns and rows, not " +
               inQuotes(value);
    // An empty columnsReason means no outside limit, and maxColumns is then not looked at.
    if (!limits.columnsReason.empty() && grid->first > limits.maxColumns)
        return limits.columnsReason;
    if (grid->first != s.cols || grid->second != s.rows) {
        // Masked cells and zones belong to the grid they were picked on: on
        // another grid the same numbers cover other parts of the picture.
        s.ignore.clear();
        // cellOutside checks a cell against cols and rows, not against the mask, so handMask has
        // to be remade for the same dimensions here.
        s.handMask = CellSet(grid->first, grid->second);
        s.zones.clear();
    }
    s.cols = grid->first;
    s.rows = grid->second;
    return std::nullopt;
}

// Compares against channelName, so the word that is shown is the word that is read. A new channel
// needs adding to this list, to channelName and to the message.
std::optional<std::string> applyChannel(Settings &s, std::string_view value,
                                        const SettingLimits &) {
    for (Channel c : {Channel::First, Channel::Any, Channel::Luma})
        if (value == channelName(c)) {
            s.channel = c;
            return std::nullopt;
        }
    return "channel takes first, any or luma, not " + inQuotes(value);
}

std::optional<std::string> applyMask(Settings &s, std::string_view value, const SettingLimits &) {
    // An empty path passes unchecked and switches the mask file off. Any other path is loaded once
    // here just to learn whether it can be; the picture is dropped and the name alone is kept.
    const std::string path(value);
    if (!path.empty() && (access(path.c_str(), R_OK) != 0 ||
                          std::holds_alternative<std::string>(loadMaskPicture(path))))
        return "mask names a picture that cannot be read: " + inQuotes(value);
    s.maskFile = path;
    return std::nullopt;
}

std::optional<std::string> applyIgnore(Settings &s, std::string_view value, const SettingLimits &) {
    const auto cell = parseCell(value);
    if (!cell || cell->first < 0 || cell->second < 0)
        return "ignore takes COL,ROW, for example 2,3, not " + inQuotes(value);
    // Judged against the grid as it stands now, so a grid given together with ignored cells has to
    // be applied first.
    if (!inGrid(s, *cell))
        return "ignore names a cell outside the " + gridText(s.cols, s.rows) +
               " grid: " + inQuotes(value);
    // A cell given twice is kept once, and the repeat is not an error.
    if (std::find(s.ignore.begin(), s.ignore.end(), *cell) == s.ignore.end())
        s.ignore.push_back(*cell);
    return std::nullopt;
}

// Adds the zone, or replaces the one of its name; no cells removes it.
std::optional<std::string> applyZone(Settings &s, std::string_view value, const SettingLimits &) {
    Zone zone;
    // Parsed into a local zone, so a bad value leaves the existing zone of that name untouched.
    if (auto message = parseZone(value, s.cols, s.rows, zone))
        return message;
    auto same = std::find_if(s.zones.begin(), s.zones.end(),
                             [&](const Zone &z) { return z.name == zone.name; });
    // Removing a zone that does not exist counts as success. The limit on the number of zones is
    // tested last, for new names alone, so a full table still accepts replacements and removals.
    if (zone.cells.empty()) {
        if (same != s.zones.end())
            s.zones.erase(same);
    } else if (same != s.zones.end()) {
        *same = std::move(zone);
    } else if (s.zones.size() >= kMaxZones) {
        return "zone " + zone.name + " is one too many: at most " + std::to_string(kMaxZones) +
               " zones";
    } else {
        s.zones.push_back(std::move(zone));
    }
    return std::nullopt;
}

// Keyed by zone name, for example {"door": {"share": 0.5, "cells": [[2,3]]}}. Two zones of one
// name would collapse into one entry; applyZone and paint both look the name up before adding.
nlohmann::ordered_json zonesValue(const Settings &s) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const Zone &z : s.zones)
        out[z.name] = {{"share", z.share}, {"cells", cellList(z.cells)}};
    return out;
}

std::optional<std::string> applyDetectSize(Settings &s, std::string_view value,
                                           const SettingLimits &) {
    if (value.empty()) { // the default, as a saved file without a size has it
        s.detectSize = DetectSize{};
        return std::nullopt;
    }
    return parseDetectSize(std::string(value), s.detectSize);
}

// The inverse of applyDetectSize: the default size gives empty text, which that function reads as
// the default again. `native` is tested first, so it wins over any width.
std::string detectSizeText(const DetectSize &d) {
    if (d.native)
        return "native";
    return d.width > 0 ? gridText(d.width, d.height) : "";
}

// One row per setting.  A new setting is one row here (and its field in
// Settings): the options, the config file, the page, OSC's and MQTT's
// control and the JSON all take it from this table.
constexpr SettingRow kRows[] = {
    {"grid", "8x6", "COLSxROWS", true, false, "cells as COLSxROWS, at most 1000x1000",
     OwnSetting{
         applyGrid,
         [](const Settings &s) -> nlohmann::ordered_json { return gridText(s.cols, s.rows); }}},
    {"delta", "30", "N", true, false, "per-pixel change that counts, 0 to 255",
     WholeSetting{&Settings::delta, 0, 255}},
    {"threshold", "0.05", "SHARE", true, false,
     "fraction of a cell's pixels that must change, 0..1",
     RealSetting{&Settings::threshold, 0, 1, false, "a number"}},
    {"channel", "any", "first|any|luma", true, false,
     "which channel differences count: first, any (the largest) or luma",
     OwnSetting{
         applyChannel,
         [](const Settings &s) -> nlohmann::ordered_json { return channelName(s.channel); }}},
    {"learn", "3", "SECONDS", true, false,
     "seconds for the reference to follow the scene; 0 keeps the first frame",
     RealSetting{&Settings::learn, 0, 86400, false, "seconds"}},
    {"hold", "0", "SECONDS", true, false, "seconds a cell stays active after its last change",
     RealSetting{&Settings::hold, 0, 86400, false, "seconds"}},
    {"light_change", "0.15", "SHARE", true, false,
     "share of the picture that, changing at once, is light and not motion (1: off)",
     RealSetting{&Settings::lightChange, 0, 1, true, "a share"}},
    {"shake", "on", "on|off", true, false, "tolerate a camera shake of 1-2 pixels: on or off",
     SwitchSetting{&Settings::shake}},
    {"busy", "3", "SECONDS", true, false,
     "seconds a cell keeps changing in place (a screen, water) before only what enters it "
     "counts; 0: off",
     RealSetting{&Settings::busy, 0, 86400, false, "seconds"}},
    // A file on this machine: named on the command line or in the config file only.
    {"mask", "", "FILE", false, false, "a picture whose mostly black cells are never watched",
     OwnSetting{applyMask, [](const Settings &s) -> nlohmann::ordered_json { return s.maskFile; }}},
    {"ignore", "", "COL,ROW", true, true, "a cell COL,ROW that is never watched (repeatable)",
     OwnSetting{applyIgnore, [](const Settings &s) { return cellList(s.ignore); }}},
    // After the grid, whose cells it names.
    {"zone", "", "NAME[@SHARE]=CELLS", true, true,
     "a zone: cells C,R and rectangles C,R-C,R joined by ';', active when any cell is "
     "(or SHARE of them) (repeatable)",
     OwnSetting{applyZone, zonesValue}},
    // The working picture is fixed when the source opens: a restart changes it.
    {"detect_size", "", "WxH|native", false, false,
     "the picture the cells are judged on, WxH or native (default: at most 640 wide, 16 pixels "
     "per cell at least)",
     OwnSetting{
         applyDetectSize,
         [](const Settings &s) -> nlohmann::ordered_json { return detectSizeText(s.detectSize); }}},
    {"detect_fps", "0", "RATE", true, false,
     "frames a second taken from a live source, the rest dropped before conversion (0: all)",
     RealSetting{&Settings::detectFps, 0, 1000, false, "frames a second"}},
};

// Reads the text by the row's kind and writes the field through the member pointer stored in the
// row. Each branch returns its message before it writes, so `s` is unchanged by a refused value.
std::optional<std::string> applyRow(const SettingRow &row, Settings &s, std::string_view value,
                                    const SettingLimits &limits) {
    const std::string key = row.key;
    if (const auto *w = std::get_if<WholeSetting>(&row.kind)) {
        const auto v = wholeNumber(value);
        if (!v || *v < w->min || *v > w->max)
            return key + " takes a whole number from " + std::to_string(w->min) + " to " +
                   std::to_string(w->max) + ", not " + inQuotes(value);
        // The bounds are int32_t themselves, so a number within them fits the cast.
        s.*(w->field) = static_cast<int32_t>(*v);
    } else if (const auto *r = std::get_if<RealSetting>(&row.kind)) {
        const auto v = realNumber(value);
        // With aboveMin the lower bound is refused too: light_change takes 0.15 and 1 but not 0,
        // and the message then reads "above 0 and at most 1" instead of "from 0 to 1".
        if (!v || *v < r->min || (r->aboveMin && *v == r->min) || *v > r->max)
            return key + " takes " + r->what + (r->aboveMin ? " above " : " from ") +
                   shortest(r->min) + (r->aboveMin ? " and at most " : " to ") + shortest(r->max) +
                   ", not " + inQuotes(value);
        s.*(r->field) = *v;
    } else if (const auto *b = std::get_if<SwitchSetting>(&row.kind)) {
        const auto v = parseSwitch(value);
        if (!v)
            return key + " takes on or off, not " + inQuotes(value);
        s.*(b->field) = *v;
    } else {
        return std::get<OwnSetting>(row.kind).apply(s, value, limits);
    }
    return std::nullopt;
}

// The reading side of applyRow: numbers and switches come out as JSON numbers and booleans, the
// rest as the row's own function shapes them. A new kind in the variant needs a branch in both.
nlohmann::ordered_json rowValue(const SettingRow &row, const Settings &s) {
    if (const auto *w = std::get_if<WholeSetting>(&row.kind))
        return s.*(w->field);
    if (const auto *r = std::get_if<RealSetting>(&row.kind))
        return s.*(r->field);
    if (const auto *b = std::get_if<SwitchSetting>(&row.kind))
        return s.*(b->field);
    return std::get<OwnSetting>(row.kind).value(s);
}

// "a, b and c"
std::string listed(const std::vector<std::string> &words) {
    std::string out;
    // The first word is tested before the last, so a single word gets no "and"; two words give "a
    // and b".
    for (std::size_t k = 0; k < words.size(); ++k)
        out += (k == 0 ? "" : k + 1 == words.size() ? " and " : ", ") + words[k];
    return out;
}

// Serves both a key that is not in the table and one that is there but not live. The list of live
// keys is built from the table, so a new row appears in the message by itself.
std::string unknownLive(std::string_view key) {
    std::vector<std::string> live;
    for (const SettingRow &row : kRows)
        if (row.live)
            live.emplace_back(row.key);
    // A setting fixed for the run (the working picture, the mask file) says so.
    const std::string fixed = findSetting(key) ? "it takes effect at a restart; " : "";
    return "unknown setting " + inQuotes(key) + " (" + fixed + "live changes take " + listed(live) +
           ")";
}

} // namespace

// Read from the table once; every later Settings is a copy.
const Settings &Settings::fromTable() {
    // Initialised once, even with several threads making their first Settings. The rows run in
    // table order, which puts the grid ahead of anything that names its cells.
    static const Settings defaults = [] {
        // Blank avoids a loop: the default constructor calls fromTable, and would enter this same
        // initialisation again before it had finished.
        Settings s{Blank{}};
        for (const SettingRow &row : kRows)
            if (*row.initial)
                applyRow(row, s, row.initial, {});
        return s;
    }();
    return defaults;
}

// Copies the shared defaults, so the member initialisers in the header show through just for
// fields that no row's initial text sets.
Settings::Settings() : Settings(fromTable()) {}

std::span<const SettingRow> settingRows() {
    return kRows;
}

// An exact match on the table's spelling, so "light-change" is not found where "light_change" is.
// The pointer leads into the constant table and stays valid for the whole run.
const SettingRow *findSetting(std::string_view key) {
    for (const SettingRow &row : kRows)
        if (key == row.key)
            return &row;
    return nullptr;
}

std::string optionName(const SettingRow &row) {
    std::string name = std::string("--") + row.key;
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

// Case matters: "On" gives nothing, and the caller words the message.
std::optional<bool> parseSwitch(std::string_view text) {
    if (text == "on" || text == "true" || text == "1")
        return true;
    if (text == "off" || text == "false" || text == "0")
        return false;
    return std::nullopt;
}

// Checks the form and not the place: "-1,2" parses, so callers test the result against the grid.
std::optional<Cell> parseCell(std::string_view text) {
    return pairOf(text, ',');
}

// Mind the sense: an empty result means the cell is inside.
std::optional<std::string> cellOutside(const Settings &s, Cell cell) {
    if (inGrid(s, cell))
        return std::nullopt;
    return "the cell [" + std::to_string(cell.first) + ", " + std::to_string(cell.second) +
           "] is outside the " + gridText(s.cols, s.rows) + " grid";
}

const char *channelName(Channel c) {
    switch (c) {
    case Channel::First:
        return "first";
    case Channel::Luma:
        return "luma";
    default:
        return "any";
    }
}

// Does not look at `live`, so it also sets the mask file and the working size; SettingsHub::change
// is where those are refused.
std::optional<std::string> applySetting(Settings &s, std::string_view key, std::string_view value,
                                        const SettingLimits &limits) {
    const SettingRow *row = findSetting(key);
    if (!row)
        return "unknown setting " + inQuotes(key);
    return applyRow(*row, s, value, limits);
}

// The column test of applyGrid on its own, for settings that were made before the limits were
// known.
std::optional<std::string> checkLimits(const Settings &s, const SettingLimits &limits) {
    if (!limits.columnsReason.empty() && s.cols > limits.maxColumns)
        return limits.columnsReason;
    return std::nullopt;
}

nlohmann::ordered_json settingsJson(const Settings &s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const SettingRow &row : kRows) {
        // ordered_json keeps the order of insertion, so the keys follow the table, with cols and
        // rows right after the grid.
        j[row.key] = rowValue(row, s);
        if (std::string_view(row.key) == "grid") {
            j["cols"] = s.cols;
            j["rows"] = s.rows;
        }
    }
    // The hand mask has no row in the table and is added here; "mask" is the picture file and
    // "ignore" the listed cells.
    j["masked"] = cellList(s.handMask.cells());
    return j;
}

// Turns a value into option text so that applyRow judges it like any other. For example, true
// becomes "on", which a switch accepts and delta refuses as not a whole number. Null gives
// nothing, like an array.
std::optional<std::string> settingText(const nlohmann::ordered_json &value) {
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_boolean())
        return value.get<bool>() ? "on" : "off";
    if (value.is_number_integer())
        return value.dump();
    if (value.is_number_float())
        return shortest(value.get<double>());
    return std::nullopt;
}

std::optional<std::string>
SettingsHub::change(const std::vector<std::pair<std::string, std::string>> &changes) {
    std::lock_guard lock(mutex_);
    // Works on a copy: if the third change of three fails, the first two are dropped with it. The
    // changes apply in order, so a grid must precede the zones meant for it, or its change clears
    // them.
    Settings next = settings_;
    for (const auto &[key, value] : changes) {
        const SettingRow *row = findSetting(key);
        if (!row || !row->live)
            return unknownLive(key);
        if (auto message = applyRow(*row, next, value, limits_))
            return message;
    }
    settings_ = std::move(next);
    changed_ = true;
    // Atomic because version() reads it without the lock. It moves while the lock is still held,
    // so a reader that sees the new number and then calls current() gets the new settings or later
    // ones.
    ++version_;
    return std::nullopt;
}

// Takes no lock itself: change() locks the same mutex, which is not recursive. Nothing is applied
// until each key and value has been turned into text, and the body's order is kept.
std::optional<std::string> SettingsHub::changeJson(const nlohmann::ordered_json &body) {
    if (!body.is_object() || body.empty())
        return "send a JSON object of settings, for example {\"delta\": 40}";
    std::vector<std::pair<std::string, std::string>> changes;
    for (const auto &[key, value] : body.items()) {
        const SettingRow *row = findSetting(key);
        if (!row || !row->live)
            return unknownLive(key);
        auto text = settingText(value);
        if (!text)
            return key + " takes one value, not " + value.dump();
        changes.emplace_back(key, std::move(*text));
    }
    return change(changes);
}

std::optional<std::string> SettingsHub::toggleMask(Cell cell) {
    std::lock_guard lock(mutex_);
    if (auto outside = cellOutside(settings_, cell))
        return outside;
    settings_.handMask.toggle(cell);
    // A flag apart from changed_, so that take() can tell a mask toggle from a change of settings.
    maskChanged_ = true;
    ++version_;
    return std::nullopt;
}

std::optional<std::string> SettingsHub::paint(std::string_view target,
                                              const std::vector<Cell> &cells, bool on) {
    std::lock_guard lock(mutex_);
    // Painted on a copy, so one cell outside the grid drops the whole stroke.
    Settings next = settings_;
    if (target == "mask") {
        for (const Cell &cell : cells) {
            if (auto outside = cellOutside(next, cell))
                return outside;
            // Toggles just the cells that differ from `on`, so a cell listed twice in one stroke
            // is not flipped back.
            if (next.handMask.contains(cell) != on)
                next.handMask.toggle(cell);
        }
        settings_ = std::move(next);
        maskChanged_ = true;
        ++version_;
        return std::nullopt;
    }
    if (auto problem = zoneNameProblem(target))
        return problem;
    auto zone = std::find_if(next.zones.begin(), next.zones.end(),
                             [&](const Zone &z) { return z.name == target; });
    if (zone == next.zones.end()) {
        if (!on)
            return "there is no zone " + std::string(target);
        if (next.zones.size() >= kMaxZones)
            return "at most " + std::to_string(kMaxZones) + " zones";
        // insert returns the new zone's place, which matters because growing the vector can move
        // its elements. Share 0 makes the zone active when any of its cells is.
        zone = next.zones.insert(next.zones.end(), Zone{std::string(target), 0, {}});
    }
    std::vector<Cell> *set = &zone->cells;
    for (const Cell &cell : cells) {
        if (auto outside = cellOutside(next, cell))
            return outside;
        const auto at = std::find(set->begin(), set->end(), cell);
        if (on && at == set->end())
            set->push_back(cell);
        else if (!on && at != set->end())
            set->erase(at);
    }
    // New cells were added at the end, out of the row order that Zone keeps.
    normaliseCells(*set);
    // Removes a zone whose last cell was cleared, and also one just made by painting no cells. It
    // has to stay after the last use of `zone` and `set`, which erasing can leave dangling.
    std::erase_if(next.zones, [](const Zone &z) { return z.cells.empty(); });
    settings_ = std::move(next);
    changed_ = true;
    ++version_;
    return std::nullopt;
}

void SettingsHub::requestReference() {
    std::lock_guard lock(mutex_);
    // version_ stays as it is, since no setting that an output shows has changed.
    reference_ = true;
}

Settings SettingsHub::current() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

bool SettingsHub::take(Settings &out, bool &referenceRequested, bool *maskOnly) {
    // The detector never waits on a writer (a flood of toggles holds the
    // lock often): what finds the hub busy is taken at the next frame.
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock) {
        // The pending flags are left set, so nothing is lost; the caller gets definite answers for
        // this frame and `out` is not touched.
        referenceRequested = false;
        if (maskOnly)
            *maskOnly = false;
        return false;
    }
    referenceRequested = reference_;
    // Worked out before the flags are cleared below. One toggle gives true; a toggle and a new
    // delta between two frames give false, so the caller does not skip the delta.
    if (maskOnly)
        *maskOnly = maskChanged_ && !changed_ && !reference_;
    // With nothing pending the settings are not copied, which spares the detector that work on an
    // ordinary frame.
    if (!changed_ && !maskChanged_ && !reference_)
        return false;
    out = settings_;
    // Cleared under the same lock as the copy: a change that comes later raises its flag again and
    // is taken at the next call.
    changed_ = maskChanged_ = reference_ = false;
    return true;
}

} // namespace tool
