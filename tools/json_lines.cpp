// The JSON lines of --json and of the web page's event stream, and the same
// as JSON values.  Frame lines are written by hand: they go out for every
// frame, and levels print as the shortest text that reads back as the same
// float.
#include "pipeline.hpp"
#include "text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tool {

// The search starts at 0, so the result is never negative, and a NaN level is passed over because
// it compares false. No levels or an empty grid gives no value, which differs from a peak of 0.
std::optional<double> peakLevel(const FrameInfo &f) {
    if (!f.levels || f.cols <= 0 || f.rows <= 0)
        return std::nullopt;
    float peak = 0;
    const std::size_t n = static_cast<std::size_t>(f.cols) * f.rows;
    for (std::size_t k = 0; k < n; ++k)
        peak = std::max(peak, f.levels[k]);
    return peak;
}

// Keys and their order match frameJson(), so a change to one belongs in the other too. Tables
// whose pointer is null are left out altogether.
std::string frameJsonLine(const FrameInfo &f, bool binary, long dropped) {
    std::string out;
    const std::size_t cells = static_cast<std::size_t>(f.cols) * f.rows;
    // A rough guess that saves regrowing the string: a 10 by 10 grid with levels and moving
    // reserves 96 + 100 * (14 + 2) = 1696 bytes. Longer text still fits, at the price of another
    // allocation.
    out.reserve(96 + cells * ((f.levels ? 14 : 3) + (f.moving ? 2 : 0) + (f.busy ? 2 : 0)));
    out += "{\"type\":\"frame\",\"frame\":";
    appendNumber(out, f.frame);
    out += ",\"source_frame\":";
    appendNumber(out, f.sourceFrame);
    out += ",\"time\":";
    appendNumber(out, f.time);
    // Writes an array of rows; `value` gets the row-major index and appends the text itself. With
    // 3 columns, row 1 and column 2 give index 1 * 3 + 2 = 5.
    auto table = [&](const char *name, auto value) {
        out += ",\"";
        out += name;
        out += "\":[";
        for (int32_t i = 0; i < f.rows; ++i) {
            out += i ? ",[" : "[";
            for (int32_t j = 0; j < f.cols; ++j) {
                if (j)
                    out += ',';
                value(static_cast<std::size_t>(i) * f.cols + j);
            }
            out += ']';
        }
        out += ']';
    };
    if (f.cells)
        table("cells", [&](std::size_t k) {
            const int32_t v = f.cells[k];
            // Binary output keeps only 1; every other value, negative ones included, becomes 0.
            appendNumber(out, binary ? (v == 1 ? 1 : 0) : v);
        });
    if (f.levels)
        table("levels", [&](std::size_t k) { appendNumber(out, f.levels[k]); });
    if (f.moving)
        table("moving", [&](std::size_t k) { out += f.moving[k] ? '1' : '0'; });
    if (f.busy)
        table("busy", [&](std::size_t k) { out += f.busy[k] ? '1' : '0'; });
    out += ",\"active\":";
    appendNumber(out, f.active);
    if (f.zones && !f.zones->empty()) {
        out += ",\"zones\":{";
        for (std::size_t z = 0; z < f.zones->size(); ++z) {
            const ZoneState &s = (*f.zones)[z];
            out += z ? ",\"" : "\""; // a zone's name needs no escaping
            out += s.zone->name;
            out += "\":{\"active\":";
            out += s.active ? "true" : "false";
            out += ",\"level\":";
            appendNumber(out, s.level);
            out += '}';
        }
        out += '}';
    }
    // Only the text line carries this count, and only when it is above zero; frameJson() has no
    // such key.
    if (dropped > 0) {
        out += ",\"dropped\":";
        appendNumber(out, dropped);
    }
    out += '}';
    return out;
}

// Widening a float directly exposes its rounding: 0.1f would print as 0.10000000149011612. Going
// through the shortest text "0.1" and reading that as a double gives 0.1, so the JSON values print
// like the levels in the hand-written lines.
double levelValue(float level) {
    char text[32];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, level);
    // The plain widened value stands if the conversion to text fails.
    double value = level;
    if (ec == std::errc())
        std::from_chars(text, end, value);
    return value;
}

namespace {

// The counterpart of the text table in frameJsonLine(), with the same row-major index, but here
// `value` returns the element instead of appending it.
template <class F> nlohmann::ordered_json table(const FrameInfo &f, F value) {
    auto rows = nlohmann::ordered_json::array();
    for (int32_t i = 0; i < f.rows; ++i) {
        auto row = nlohmann::ordered_json::array();
        for (int32_t j = 0; j < f.cols; ++j)
            row.push_back(value(static_cast<std::size_t>(i) * f.cols + j));
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace

nlohmann::ordered_json frameJson(const FrameInfo &f, bool binary) {
    nlohmann::ordered_json j = {
        {"type", "frame"}, {"frame", f.frame}, {"source_frame", f.sourceFrame}, {"time", f.time}};
    if (f.cells)
        j["cells"] = table(f, [&](std::size_t k) {
            const int32_t v = f.cells[k];
            return binary ? (v == 1 ? 1 : 0) : v;
        });
    if (f.levels)
        j["levels"] = table(f, [&](std::size_t k) { return levelValue(f.levels[k]); });
    if (f.moving)
        j["moving"] = table(f, [&](std::size_t k) { return f.moving[k] ? 1 : 0; });
    if (f.busy)
        j["busy"] = table(f, [&](std::size_t k) { return f.busy[k] ? 1 : 0; });
    j["active"] = f.active;
    if (f.zones && !f.zones->empty()) {
        nlohmann::ordered_json zones = nlohmann::ordered_json::object();
        // Levels pass through levelValue() here as in the table above, so a zone's level reads the
        // same in both forms.
        for (const ZoneState &s : *f.zones)
            zones[s.zone->name] = {{"active", s.active}, {"level", levelValue(s.level)}};
        j["zones"] = std::move(zones);
    }
    return j;
}

// The first six keys are always present; the others appear only when they hold something, so a
// reader must treat them as optional.
nlohmann::ordered_json eventJson(const Event &e) {
    nlohmann::ordered_json j = {{"type", "event"},  {"seq", e.seq},   {"kind", e.kind},
                                {"frame", e.frame}, {"time", e.time}, {"wall", e.wall}};
    if (!e.zone.empty())
        j["zone"] = e.zone;
    if (!e.cells.empty()) {
        auto cells = nlohmann::ordered_json::array();
        // The braces make a nested two-element array: a pair of 3 and 1 goes out as [3,1].
        for (const auto &[c, r] : e.cells)
            cells.push_back({c, r});
        j["cells"] = std::move(cells);
    }
    // Tests whether there is a peak, not its size, so a peak of 0 is still written.
    if (e.peak)
        j["peak"] = *e.peak;
    if (!e.snapshot.empty())
        j["snapshot"] = e.snapshot;
    if (!e.clip.empty())
        j["clip"] = e.clip;
    if (!e.reason.empty())
        j["reason"] = e.reason;
    return j;
}

std::string eventJsonLine(const Event &e) {
    // An indent of -1 keeps everything on one line. Bytes that are not valid UTF-8 become the
    // replacement character, where the default handler would throw and the event would be lost.
    return eventJson(e).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string openedJsonLine(const RunInfo &run) {
    // The ordered type keeps the keys as listed here, where plain json would sort them by name;
    // dump() without arguments adds no line breaks.
    const nlohmann::ordered_json j = {{"type", "opened"},
                                      {"live", run.live},
                                      {"fps", run.fps},
                                      {"frame_count", run.totalFrames},
                                      {"source_width", run.width},
                                      {"source_height", run.height},
                                      {"detect_width", run.detectWidth},
                                      {"detect_height", run.detectHeight}};
    return j.dump();
}

} // namespace tool
