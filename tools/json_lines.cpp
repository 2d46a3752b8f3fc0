// The JSON lines of --json and of the web page's event stream.  Frame lines
// are written by hand: they go out for every frame, and levels print as the
// shortest text that reads back as the same float.
#include "pipeline.hpp"
#include "text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tool {

std::optional<double> peakLevel(const FrameInfo &f) {
    if (!f.levels || f.cols <= 0 || f.rows <= 0)
        return std::nullopt;
    float peak = 0;
    const std::size_t n = static_cast<std::size_t>(f.cols) * f.rows;
    for (std::size_t k = 0; k < n; ++k)
        peak = std::max(peak, f.levels[k]);
    return peak;
}

std::string frameJsonLine(const FrameInfo &f, bool binary) {
    std::string out;
    const std::size_t cells = static_cast<std::size_t>(f.cols) * f.rows;
    out.reserve(96 + cells * (f.levels ? 14 : 3));
    out += "{\"type\":\"frame\",\"frame\":";
    appendNumber(out, f.frame);
    out += ",\"source_frame\":";
    appendNumber(out, f.sourceFrame);
    out += ",\"time\":";
    appendNumber(out, f.time);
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
            appendNumber(out, binary ? (v == 1 ? 1 : 0) : v);
        });
    if (f.levels)
        table("levels", [&](std::size_t k) { appendNumber(out, f.levels[k]); });
    out += ",\"active\":";
    appendNumber(out, f.active);
    out += '}';
    return out;
}

std::string eventJsonLine(const Event &e) {
    nlohmann::ordered_json j = {{"type", "event"},  {"seq", e.seq},   {"kind", e.kind},
                                {"frame", e.frame}, {"time", e.time}, {"wall", e.wall}};
    if (!e.cells.empty()) {
        auto cells = nlohmann::ordered_json::array();
        for (const auto &[c, r] : e.cells)
            cells.push_back({c, r});
        j["cells"] = std::move(cells);
    }
    if (e.peak)
        j["peak"] = *e.peak;
    if (!e.snapshot.empty())
        j["snapshot"] = e.snapshot;
    if (!e.clip.empty())
        j["clip"] = e.clip;
    if (!e.reason.empty())
        j["reason"] = e.reason;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace tool
