#include "source/working_size.hpp"

#include "text.hpp"

#include <algorithm>
#include <cmath>

namespace tool {

std::optional<std::string> parseDetectSize(const std::string &text, DetectSize &out) {
    const std::string usage =
        "detect_size takes WxH (each 16 to 16384) or native, not " + inQuotes(text);
    if (text == "native") {
        out = DetectSize{true, 0, 0};
        return std::nullopt;
    }
    const auto x = text.find('x');
    if (x == std::string::npos || x == 0 || x + 1 == text.size() || x > 5 ||
        text.size() - x - 1 > 5 || text.find_first_not_of("0123456789x") != std::string::npos ||
        text.find('x', x + 1) != std::string::npos)
        return usage;
    const int w = std::stoi(text.substr(0, x)), h = std::stoi(text.substr(x + 1));
    if (w < 16 || h < 16 || w > 16384 || h > 16384)
        return usage;
    out = DetectSize{false, w, h};
    return std::nullopt;
}

Covered coveredArea(int32_t width, int32_t height, int32_t cols, int32_t rows) {
    if (cols < 1 || rows < 1)
        return {width, height};
    return {cols * (width / cols), rows * (height / rows)};
}

namespace {

// The decoder's reduction keeps every cell boundary on a whole decoded pixel
// when both cell sides are multiples of 2^lowres.
bool exactAt(int32_t cellWidth, int32_t cellHeight, int32_t lowres) {
    const int32_t step = 1 << lowres;
    return cellWidth % step == 0 && cellHeight % step == 0;
}

} // namespace

WorkingSize chooseWorkingSize(int32_t width, int32_t height, int32_t cols, int32_t rows,
                              const DetectSize &asked, int32_t maxLowres) {
    const WorkingSize native{width, height, 0, true};
    const int32_t cw = cols > 0 ? width / cols : 0, ch = rows > 0 ? height / rows : 0;
    if (asked.native || cw < 1 || ch < 1)
        return native;
    int32_t k = 0, m = 0; // the working cell
    if (asked.width > 0) {
        if (asked.width == width && asked.height == height)
            return native;
        k = asked.width / cols;
        m = asked.height / rows;
    } else {
        if (width <= kWorkingMaxWidth)
            return native;
        // The cell as wide as 640 pixels allow, as high as its aspect
        // says; both grown alike when a side falls below the minimum.
        const double aspect = static_cast<double>(ch) / cw;
        k = kWorkingMaxWidth / cols;
        m = static_cast<int32_t>(std::lround(k * aspect));
        if (k < kWorkingMinCell || m < kWorkingMinCell) {
            if (aspect >= 1.0) {
                k = kWorkingMinCell;
                m = static_cast<int32_t>(std::lround(k * aspect));
            } else {
                m = kWorkingMinCell;
                k = static_cast<int32_t>(std::lround(m / aspect));
            }
        }
        // Scaling that keeps most pixels costs more than it saves (on the
        // sample clip, 768x576 to 640x480 took a fifth more CPU): half the
        // cell each way saves three quarters of the detection, and the
        // decoder may make that picture itself.
        if (k >= cw || m >= ch ||
            2 * static_cast<int64_t>(k) * m * cols * rows > static_cast<int64_t>(width) * height) {
            if (cw / 2 < kWorkingMinCell || ch / 2 < kWorkingMinCell)
                return native;
            k = cw / 2;
            m = ch / 2;
        }
        // A decoded picture already small enough is the working picture.
        for (int32_t l = 1; l <= maxLowres; ++l) {
            if (!exactAt(cw, ch, l) || (cw >> l) < kWorkingMinCell || (ch >> l) < kWorkingMinCell)
                break;
            if (cols * (cw >> l) <= kWorkingMaxWidth)
                return {cols * (cw >> l), rows * (ch >> l), l, false};
        }
    }
    WorkingSize w{asked.width > 0 ? asked.width : cols * k,
                  asked.width > 0 ? asked.height : rows * m, 0, false};
    // The most reduction that still leaves at least the working cell.
    for (int32_t l = 1; l <= maxLowres; ++l) {
        if (!exactAt(cw, ch, l) || (cw >> l) < k || (ch >> l) < m)
            break;
        w.lowres = l;
    }
    return w;
}

} // namespace tool
