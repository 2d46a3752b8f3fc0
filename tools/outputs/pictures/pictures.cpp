/*
 * Draws the two result pictures, and encodes and writes them. Both drawing functions work on a
 * copy of the input image, walk the grid cell by cell, tint each cell through cellRect() and
 * tint(), and lay the grid lines over the tints. The heat map adds a percentage in each cell and,
 * when given zones, their outlines last. writePicture() runs such a drawing as a callback and
 * turns whatever it throws into a message.
 */
#include "outputs/pictures/pictures.hpp"
#include "files.hpp"
#include "settings.hpp"
#include "text.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace tool {
namespace {

// Column `j` comes before row `i`. The division drops the remainder, so leftover pixels at the
// right and bottom belong to no cell: 640 pixels in 9 columns give cells of 71, and the last pixel
// column stays unmarked. An image with fewer pixels than cells gives an empty rectangle. `cols`
// and `rows` must not be zero.
cv::Rect cellRect(const cv::Mat &image, int cols, int rows, int j, int i) {
    const int cw = image.cols / cols, ch = image.rows / rows;
    return {j * cw, i * ch, cw, ch};
}

// Draws only the lines between cells, not the outer border, and ends them where the last whole
// cell ends.
void drawGrid(cv::Mat &image, int cols, int rows) {
    const int cw = image.cols / cols, ch = image.rows / rows;
    if (cw < 3 || ch < 3)
        return; // lines would hide the picture
    const cv::Scalar line(255, 255, 255);
    for (int j = 1; j < cols; ++j)
        cv::line(image, {j * cw, 0}, {j * cw, rows * ch - 1}, line, 1);
    for (int i = 1; i < rows; ++i)
        cv::line(image, {0, i * ch}, {cols * cw - 1, i * ch}, line, 1);
}

// Blends `colour` over `area` with weight `alpha`.
void tint(cv::Mat &image, const cv::Rect &area, const cv::Scalar &colour, double alpha) {
    // A region of a cv::Mat shares its pixels, so blending into `roi` changes `image` itself.
    cv::Mat roi = image(area);
    cv::Mat solid(roi.size(), roi.type(), colour);
    cv::addWeighted(solid, alpha, roi, 1.0 - alpha, 0.0, roi);
}

// Centred text with a dark outline, scaled to fit the cell, or none.
void label(cv::Mat &image, const cv::Rect &cell, const std::string &text) {
    const int font = cv::FONT_HERSHEY_SIMPLEX;
    int base = 0;
    // Sized for the widest label, so every cell's text has one size.
    const cv::Size unit = cv::getTextSize("100%", font, 1.0, 1, &base);
    // The tightest limit wins: 55% of the cell's width, 30% of its height, or a scale of 1.2 for
    // very large cells.
    const double scale =
        std::min({0.55 * cell.width / unit.width, 0.3 * cell.height / unit.height, 1.2});
    if (scale < 0.28)
        return; // too small to read
    const int thickness = scale > 0.8 ? 2 : 1;
    const cv::Size size = cv::getTextSize(text, font, scale, thickness, &base);
    // putText() takes the bottom left corner of the text, so half the text height is added. In a
    // cell 60 high at y 0, text 20 high gets its baseline at 40 and covers 20 to 40.
    const cv::Point at(cell.x + (cell.width - size.width) / 2,
                       cell.y + (cell.height + size.height) / 2);
    // The thicker black text must come first; the white one on top leaves it showing as an
    // outline.
    cv::putText(image, text, at, font, scale, cv::Scalar(0, 0, 0), thickness + 2, cv::LINE_AA);
    cv::putText(image, text, at, font, scale, cv::Scalar(255, 255, 255), thickness, cv::LINE_AA);
}

// Each zone's border, where a cell of it meets one outside, and its name.
void outlineZones(cv::Mat &image, int cols, int rows, const std::vector<Zone> &zones) {
    const int cw = image.cols / cols, ch = image.rows / rows;
    if (cw < 3 || ch < 3)
        return;
    for (std::size_t z = 0; z < zones.size(); ++z) {
        const Zone &zone = zones[z];
        const cv::Scalar colour = zoneColour(z);
        // A cell not in the list counts as outside, also one beyond the grid, so a zone at the
        // picture's edge gets its border there too. The search is linear and runs four times per
        // cell.
        auto in = [&](int c, int r) {
            return std::find(zone.cells.begin(), zone.cells.end(), Cell{c, r}) != zone.cells.end();
        };
        const int t = std::max(2, std::min(cw, ch) / 16);
        for (const auto &[c, r] : zone.cells) {
            // x1 and y1 are the cell's own last pixels, not the neighbour's first.
            const int x0 = c * cw, y0 = r * ch, x1 = x0 + cw - 1, y1 = y0 + ch - 1;
            if (!in(c, r - 1))
                cv::line(image, {x0, y0}, {x1, y0}, colour, t);
            if (!in(c, r + 1))
                cv::line(image, {x0, y1}, {x1, y1}, colour, t);
            if (!in(c - 1, r))
                cv::line(image, {x0, y0}, {x0, y1}, colour, t);
            if (!in(c + 1, r))
                cv::line(image, {x1, y0}, {x1, y1}, colour, t);
        }
        // front() below needs at least one cell.
        if (zone.cells.empty())
            continue;
        const Cell first = zone.cells.front();
        // A cell 20 high gives 0.5; below 14 the scale stays at 0.35 and from 40 on at 1.0. The
        // baseline is then moved down by 22 pixels per unit of scale, so the name hangs below the
        // top border.
        const double scale = std::clamp(ch / 40.0, 0.35, 1.0);
        const cv::Point at(first.first * cw + t + 2,
                           first.second * ch + t + 2 + static_cast<int>(scale * 22));
        cv::putText(image, zone.name, at, cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(0, 0, 0), 3,
                    cv::LINE_AA);
        cv::putText(image, zone.name, at, cv::FONT_HERSHEY_SIMPLEX, scale, colour, 1, cv::LINE_AA);
    }
}

} // namespace

// The eight colours repeat, so zone 8 has the colour of zone 0.
cv::Scalar zoneColour(std::size_t k) {
    // The page's palette (index.html), as BGR.
    static const cv::Scalar palette[] = {{255, 200, 60},  {60, 220, 255}, {255, 90, 220},
                                         {90, 255, 120},  {60, 140, 255}, {255, 255, 120},
                                         {200, 120, 255}, {160, 255, 255}};
    return palette[k % (sizeof palette / sizeof palette[0])];
}

// `cells`, and `levels` unless null, must hold cols * rows values, row by row.
cv::Mat snapshotImage(const cv::Mat &frame, int cols, int rows, const int32_t *cells,
                      const float *levels) {
    // Copying a cv::Mat shares its pixels; the clone keeps the caller's frame unmarked.
    cv::Mat image = frame.clone();
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            const double level = levels ? std::clamp(levels[i * cols + j], 0.0f, 1.0f) : 0.0;
            const cv::Rect cell = cellRect(image, cols, rows, j, i);
            // With levels the red goes from 0.3 to 0.8, so level 0.5 gives 0.55, and the yellow of
            // a quiet cell from 0.1 to 0.4. Without levels `level` is 0, so quiet cells stay
            // untouched.
            if (cells[i * cols + j] == 1)
                tint(image, cell, cv::Scalar(0, 0, 255), levels ? 0.3 + 0.5 * level : 0.4);
            else if (level > 0)
                tint(image, cell, cv::Scalar(0, 220, 255), 0.1 + 0.3 * level);
        }
    drawGrid(image, cols, rows);
    return image;
}

cv::Mat heatmapImage(const cv::Mat &reference, int cols, int rows,
                     const std::vector<double> &shares, const std::vector<float> *levels,
                     const std::vector<Zone> *zones) {
    cv::Mat image = reference.clone();
    // Quiet cells keep the picture; busy ones turn from blue towards red.
    cv::Mat ramp(1, 256, CV_8UC1);
    // One pixel for each value from 0 to 255, so the colour map turns the row into a lookup table.
    for (int v = 0; v < 256; ++v)
        ramp.at<uint8_t>(v) = static_cast<uint8_t>(v);
    cv::Mat colours;
    cv::applyColorMap(ramp, colours, cv::COLORMAP_JET);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            const double share = shares[static_cast<size_t>(i) * cols + j];
            // The share indexes the table directly and must lie between 0 and 1: 0.5 gives 128.
            const cv::Vec3b c = colours.at<cv::Vec3b>(static_cast<int>(share * 255.0 + 0.5));
            const cv::Rect cell = cellRect(image, cols, rows, j, i);
            if (cell.area() == 0)
                continue;
            const size_t k = static_cast<size_t>(i) * cols + j;
            // Level 0.5 gives a depth of 0.5. Without a level the share sets the depth as well,
            // and 0.5 gives 0.45.
            const double depth = levels && k < levels->size()
                                     ? 0.2 + 0.6 * std::clamp((*levels)[k], 0.0f, 1.0f)
                                     : 0.25 + 0.4 * share;
            // A share of 0 leaves the picture clear, but the cell is still labelled "0%".
            if (share > 0)
                tint(image, cell, cv::Scalar(c[0], c[1], c[2]), depth);
            label(image, cell, std::to_string(static_cast<int>(share * 100.0 + 0.5)) + "%");
        }
    drawGrid(image, cols, rows);
    // Drawn after the grid, so the white lines do not cut the zone borders.
    if (zones)
        outlineZones(image, cols, rows, *zones);
    return image;
}

// Encodes in memory first, so a drawing or encoding error comes before writeWholeFile() is called.
// On that path its result is returned unchanged.
std::optional<std::string> writePicture(const std::string &path, const std::string &what,
                                        const std::function<cv::Mat()> &draw) {
    std::string why;
    try {
        const cv::Mat image = draw();
        std::vector<unsigned char> bytes;
        // The extension, with its dot, chooses the encoder.
        if (cv::imencode(std::filesystem::path(path).extension().string(), image, bytes))
            return writeWholeFile(
                path, {reinterpret_cast<const char *>(bytes.data()), bytes.size()}, what);
        why = "the picture cannot be encoded";
    } catch (const std::bad_alloc &) {
        why = "out of memory";
    } catch (const cv::Exception &e) {
        // OpenCV reports its own failed allocations with this code instead of std::bad_alloc. Both
        // types derive from std::exception, so their handlers must stand before the general one.
        why = e.code == cv::Error::StsNoMem ? "out of memory" : "OpenCV: " + e.err;
    } catch (const std::exception &e) {
        why = e.what();
    } catch (...) {
        why = "an unknown error";
    }
    return "cannot write " + what + " " + inQuotes(path) + " (" + why + ")";
}

} // namespace tool
