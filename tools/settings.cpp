// One validating function for every way a setting can arrive.
#include "pipeline.hpp"
#include "text.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tool {
namespace {

// The command's own bound on the grid: enough for any picture it can show,
// small enough that every per-cell table stays a few megabytes.
constexpr int32_t kMaxGridSide = 1000;

std::optional<long long> wholeNumber(std::string_view text) {
    long long value = 0;
    const char *end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end)
        return std::nullopt;
    return value;
}

std::optional<double> realNumber(std::string_view text) {
    double value = 0;
    const char *end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<bool> onOff(std::string_view text) {
    if (text == "on" || text == "true" || text == "1")
        return true;
    if (text == "off" || text == "false" || text == "0")
        return false;
    return std::nullopt;
}

// "A,B" or "AxB" as two whole numbers.
std::optional<Cell> pairOf(std::string_view text, char separator) {
    const auto at = text.find(separator);
    if (at == std::string_view::npos)
        return std::nullopt;
    const auto a = wholeNumber(text.substr(0, at)), b = wholeNumber(text.substr(at + 1));
    if (!a || !b || *a < INT32_MIN || *a > INT32_MAX || *b < INT32_MIN || *b > INT32_MAX)
        return std::nullopt;
    return Cell{static_cast<int32_t>(*a), static_cast<int32_t>(*b)};
}

std::optional<std::string> seconds(double &field, std::string_view key, std::string_view value) {
    const auto v = realNumber(value);
    if (!v || *v < 0 || *v > 86400)
        return std::string(key) + " takes seconds from 0 to 86400, not " + inQuotes(value);
    field = *v;
    return std::nullopt;
}

} // namespace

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

std::optional<std::string> applySetting(Settings &s, std::string_view key, std::string_view value) {
    if (key == "grid") {
        const auto grid = pairOf(value, 'x');
        if (!grid)
            return "grid takes COLSxROWS, for example 8x6, not " + inQuotes(value);
        if (grid->first < 1 || grid->second < 1 || grid->first > kMaxGridSide ||
            grid->second > kMaxGridSide)
            return "grid needs 1 to " + std::to_string(kMaxGridSide) + " columns and rows, not " +
                   inQuotes(value);
        if (grid->first != s.cols || grid->second != s.rows) {
            // Masked cells belong to the grid they were picked on.
            s.ignore.clear();
            s.handMask.clear();
        }
        s.cols = grid->first;
        s.rows = grid->second;
    } else if (key == "delta") {
        const auto v = wholeNumber(value);
        if (!v || *v < 0 || *v > 255)
            return "delta takes a whole number from 0 to 255, not " + inQuotes(value);
        s.delta = static_cast<int32_t>(*v);
    } else if (key == "threshold") {
        const auto v = realNumber(value);
        if (!v || *v < 0 || *v > 1)
            return "threshold takes a number from 0 to 1, not " + inQuotes(value);
        s.threshold = *v;
    } else if (key == "channel") {
        if (value == "first")
            s.channel = Channel::First;
        else if (value == "any")
            s.channel = Channel::Any;
        else if (value == "luma")
            s.channel = Channel::Luma;
        else
            return "channel takes first, any or luma, not " + inQuotes(value);
    } else if (key == "learn") {
        return seconds(s.learn, key, value);
    } else if (key == "hold") {
        return seconds(s.hold, key, value);
    } else if (key == "light_change") {
        const auto v = realNumber(value);
        if (!v || *v <= 0 || *v > 1)
            return "light_change takes a share above 0 and at most 1, not " + inQuotes(value);
        s.lightChange = *v;
    } else if (key == "shake") {
        const auto v = onOff(value);
        if (!v)
            return "shake takes on or off, not " + inQuotes(value);
        s.shake = *v;
    } else if (key == "mask") {
        const std::string path(value);
        if (!path.empty() && access(path.c_str(), R_OK) != 0)
            return "mask names a picture that cannot be read: " + inQuotes(value);
        s.maskFile = path;
    } else if (key == "ignore") {
        const auto cell = pairOf(value, ',');
        if (!cell || cell->first < 0 || cell->second < 0)
            return "ignore takes COL,ROW, for example 2,3, not " + inQuotes(value);
        if (cell->first >= s.cols || cell->second >= s.rows)
            return "ignore names a cell outside the " + std::to_string(s.cols) + "x" +
                   std::to_string(s.rows) + " grid: " + inQuotes(value);
        if (std::find(s.ignore.begin(), s.ignore.end(), *cell) == s.ignore.end())
            s.ignore.push_back(*cell);
    } else {
        return "unknown setting " + inQuotes(key);
    }
    return std::nullopt;
}

std::optional<std::string>
SettingsHub::change(const std::vector<std::pair<std::string, std::string>> &changes) {
    std::lock_guard lock(mutex_);
    Settings next = settings_;
    for (const auto &[key, value] : changes)
        if (auto message = applySetting(next, key, value))
            return message;
    settings_ = std::move(next);
    changed_ = true;
    return std::nullopt;
}

void SettingsHub::toggleMask(Cell cell) {
    std::lock_guard lock(mutex_);
    if (cell.first < 0 || cell.second < 0 || cell.first >= settings_.cols ||
        cell.second >= settings_.rows)
        return;
    auto &mask = settings_.handMask;
    if (auto at = std::find(mask.begin(), mask.end(), cell); at != mask.end())
        mask.erase(at);
    else
        mask.push_back(cell);
    changed_ = true;
}

void SettingsHub::requestReference() {
    std::lock_guard lock(mutex_);
    reference_ = true;
}

Settings SettingsHub::current() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

bool SettingsHub::take(Settings &out, bool &referenceRequested) {
    std::lock_guard lock(mutex_);
    referenceRequested = reference_;
    if (!changed_ && !reference_)
        return false;
    out = settings_;
    changed_ = reference_ = false;
    return true;
}

} // namespace tool
