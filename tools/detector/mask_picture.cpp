/*
 * Divides a picture into whole cells and marks the cells that a mask picture covers. maskCells()
 * lays the grey picture from loadMaskPicture() on the cell size from geometry(), so the pixels a
 * division leaves over at the right and bottom do not count.
 */
#include "detector/mask_picture.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>

namespace tool {

Geometry geometry(int32_t width, int32_t height, int32_t cols, int32_t rows, float threshold) {
    Geometry g;
    if (cols < 1 || rows < 1 || width < 0 || height < 0)
        return g;
    // Rounded down: 640 x 480 in 30 x 20 cells gives cells of 21 x 24 and 10 columns left over.
    g.cellWidth = width / cols;
    g.cellHeight = height / rows;
    const int64_t pixels = static_cast<int64_t>(g.cellWidth) * g.cellHeight;
    // The library's own arithmetic: the float threshold times the cell's
    // pixels in double, truncated.
    const double need = static_cast<double>(pixels) * static_cast<double>(threshold);
    // 504 pixels at a threshold of 0.1 need 50. NaN or infinity gives 0, as neither converts to an
    // integer.
    g.needed = std::isfinite(need) ? static_cast<int64_t>(need) : 0;
    g.right = width - cols * g.cellWidth;
    g.bottom = height - rows * g.cellHeight;
    // The corner lies in both margins, so it is subtracted once.
    g.unexamined = static_cast<int64_t>(g.right) * height + static_cast<int64_t>(g.bottom) * width -
                   static_cast<int64_t>(g.right) * g.bottom;
    if (pixels > 0) {
        // Rounding to float can land on either side of 1 / pixels; the loops step to the smallest
        // float whose product still reaches 1.
        float t = static_cast<float>(1.0 / static_cast<double>(pixels));
        while (static_cast<double>(pixels) * t < 1.0)
            t = std::nextafter(t, 2.0f);
        while (static_cast<double>(pixels) * std::nextafter(t, 0.0f) >= 1.0)
            t = std::nextafter(t, 0.0f);
        g.smallestThreshold = t;
    }
    return g;
}

std::variant<cv::Mat, std::string> loadMaskPicture(const std::string &path) {
    cv::Mat grey;
    try {
        grey = cv::imread(path, cv::IMREAD_GRAYSCALE);
    } catch (const cv::Exception &) {
        // A decoder's exception ends in the same message as an unreadable file.
        grey.release();
    }
    if (grey.empty())
        return "cannot read the mask picture " + path;
    return grey;
}

std::vector<uint8_t> maskCells(const cv::Mat &grey, int32_t width, int32_t height, int32_t cols,
                               int32_t rows) {
    std::vector<uint8_t> masked(static_cast<size_t>(cols) * rows, 0);
    const Geometry g = geometry(width, height, cols, rows, 0.0f);
    if (grey.empty() || g.cellWidth == 0 || g.cellHeight == 0)
        return masked;
    cv::Mat scaled;
    // Nearest neighbour blends no greys, so mask edges stay sharp.
    cv::resize(grey, scaled, cv::Size(width, height), 0, 0, cv::INTER_NEAREST);
    cv::Mat black = scaled < 128;
    // Exactly half is not enough: of 504 pixels, 253 have to be black.
    const int64_t half = static_cast<int64_t>(g.cellWidth) * g.cellHeight / 2;
    for (int32_t i = 0; i < rows; ++i)
        for (int32_t j = 0; j < cols; ++j) {
            const cv::Rect cell(j * g.cellWidth, i * g.cellHeight, g.cellWidth, g.cellHeight);
            masked[static_cast<size_t>(i) * cols + j] = cv::countNonZero(black(cell)) > half;
        }
    return masked;
}

} // namespace tool
