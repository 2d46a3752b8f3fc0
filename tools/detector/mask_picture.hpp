// Cell geometry as the library computes it, and mask pictures laid on it.
#pragma once

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tool {

// The library's cell geometry for a picture of width x height.
struct Geometry {
    int32_t cellWidth = 0, cellHeight = 0;
    int64_t needed = 0;          // pixels a cell needs, as the library counts them
    int32_t right = 0;           // pixel columns left unexamined at the right
    int32_t bottom = 0;          // pixel rows left unexamined at the bottom
    int64_t unexamined = 0;      // pixels in those margins
    float smallestThreshold = 0; // the least threshold giving needed >= 1; 0 when none does
};
Geometry geometry(int32_t width, int32_t height, int32_t cols, int32_t rows, float threshold);

// A mask picture read as 8-bit grey; a message when it cannot be read.
std::variant<cv::Mat, std::string> loadMaskPicture(const std::string &path);

// Cells of a cols x rows grid on a width x height picture that the picture,
// scaled to the picture's size, makes mostly black (more than half of the
// cell's pixels below 128).  Row by row, 1 masked.
std::vector<uint8_t> maskCells(const cv::Mat &grey, int32_t width, int32_t height, int32_t cols,
                               int32_t rows);

} // namespace tool
