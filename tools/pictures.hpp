// PNG pictures of what the grid saw.
#pragma once

#include "pipeline.hpp"

#include <opencv2/core.hpp>

#include <functional>
#include <optional>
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

// Draws with `draw` and writes the result as a picture at `path`.  Nothing
// escapes: running out of memory while drawing, an OpenCV error or a failed
// write give an English message naming `what` ("the heat map") instead.
std::optional<std::string> writePicture(const std::string &path, const std::string &what,
                                        const std::function<cv::Mat()> &draw);

// --snapshot and --heatmap as an output: keeps the newest frame and its
// cells, and writes both pictures at the end, even after a failure of
// another output.
class Pictures : public Output {
  public:
    // `reference` gives the reference at the end (the heat map's picture);
    // without it, the first frame seen serves.
    Pictures(std::string snapshot, std::string heatmap, std::function<cv::Mat()> reference = {});
    void frame(const FrameInfo &f) override;
    void finish(const Summary &summary) override;
    std::optional<std::string> failure() const override { return failure_; }

  private:
    void fail(std::string message);

    std::string snapshot_, heatmap_;
    std::function<cv::Mat()> reference_;
    cv::Mat last_, first_;
    std::vector<int32_t> lastCells_;
    int32_t cols_ = 0, rows_ = 0;
    std::optional<std::string> failure_;
};

} // namespace tool
