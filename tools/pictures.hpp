// PNG pictures of what the grid saw.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace tool {

// The frame with its active cells filled translucent red and the grid drawn,
// so the picture stays visible under the marks.
cv::Mat snapshotImage(const cv::Mat &frame, int cols, int rows, const int32_t *cells);

// The reference tinted, cell by cell, by the share of frames in which the
// cell was active, with the grid lines and each share written in its cell.
cv::Mat heatmapImage(const cv::Mat &reference, int cols, int rows,
                     const std::vector<double> &shares);

// Writes a PNG; false (with a line on standard error) when it cannot.
bool writePng(const std::string &path, const cv::Mat &image);

} // namespace tool
