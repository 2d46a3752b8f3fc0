#include "outputs/pictures/pictures.hpp"
#include "files.hpp"
#include "text.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace tool {
namespace {

cv::Rect cellRect(const cv::Mat &image, int cols, int rows, int j, int i) {
    const int cw = image.cols / cols, ch = image.rows / rows;
    return {j * cw, i * ch, cw, ch};
}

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
    const double scale =
        std::min({0.55 * cell.width / unit.width, 0.3 * cell.height / unit.height, 1.2});
    if (scale < 0.28)
        return; // too small to read
    const int thickness = scale > 0.8 ? 2 : 1;
    const cv::Size size = cv::getTextSize(text, font, scale, thickness, &base);
    const cv::Point at(cell.x + (cell.width - size.width) / 2,
                       cell.y + (cell.height + size.height) / 2);
    cv::putText(image, text, at, font, scale, cv::Scalar(0, 0, 0), thickness + 2, cv::LINE_AA);
    cv::putText(image, text, at, font, scale, cv::Scalar(255, 255, 255), thickness, cv::LINE_AA);
}

} // namespace

cv::Mat snapshotImage(const cv::Mat &frame, int cols, int rows, const int32_t *cells,
                      const float *levels) {
    cv::Mat image = frame.clone();
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            const double level = levels ? std::clamp(levels[i * cols + j], 0.0f, 1.0f) : 0.0;
            const cv::Rect cell = cellRect(image, cols, rows, j, i);
            if (cells[i * cols + j] == 1)
                tint(image, cell, cv::Scalar(0, 0, 255), levels ? 0.3 + 0.5 * level : 0.4);
            else if (level > 0)
                tint(image, cell, cv::Scalar(0, 220, 255), 0.1 + 0.3 * level);
        }
    drawGrid(image, cols, rows);
    return image;
}

cv::Mat heatmapImage(const cv::Mat &reference, int cols, int rows,
                     const std::vector<double> &shares, const std::vector<float> *levels) {
    cv::Mat image = reference.clone();
    // Quiet cells keep the picture; busy ones turn from blue towards red.
    cv::Mat ramp(1, 256, CV_8UC1);
    for (int v = 0; v < 256; ++v)
        ramp.at<uint8_t>(v) = static_cast<uint8_t>(v);
    cv::Mat colours;
    cv::applyColorMap(ramp, colours, cv::COLORMAP_JET);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            const double share = shares[static_cast<size_t>(i) * cols + j];
            const cv::Vec3b c = colours.at<cv::Vec3b>(static_cast<int>(share * 255.0 + 0.5));
            const cv::Rect cell = cellRect(image, cols, rows, j, i);
            if (cell.area() == 0)
                continue;
            const size_t k = static_cast<size_t>(i) * cols + j;
            const double depth = levels && k < levels->size()
                                     ? 0.2 + 0.6 * std::clamp((*levels)[k], 0.0f, 1.0f)
                                     : 0.25 + 0.4 * share;
            if (share > 0)
                tint(image, cell, cv::Scalar(c[0], c[1], c[2]), depth);
            label(image, cell, std::to_string(static_cast<int>(share * 100.0 + 0.5)) + "%");
        }
    drawGrid(image, cols, rows);
    return image;
}

std::optional<std::string> writePicture(const std::string &path, const std::string &what,
                                        const std::function<cv::Mat()> &draw) {
    std::string why;
    try {
        const cv::Mat image = draw();
        std::vector<unsigned char> bytes;
        if (cv::imencode(std::filesystem::path(path).extension().string(), image, bytes))
            return writeWholeFile(
                path, {reinterpret_cast<const char *>(bytes.data()), bytes.size()}, what);
        why = "the picture cannot be encoded";
    } catch (const std::bad_alloc &) {
        why = "out of memory";
    } catch (const cv::Exception &e) {
        why = e.code == cv::Error::StsNoMem ? "out of memory" : "OpenCV: " + e.err;
    } catch (const std::exception &e) {
        why = e.what();
    } catch (...) {
        why = "an unknown error";
    }
    return "cannot write " + what + " " + inQuotes(path) + " (" + why + ")";
}

} // namespace tool
