// Pictures of what the grid saw, in the format the file name asks for (PNG, JPEG...).
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tool {

class Output;
struct FinalPictures;
struct Zone;

// The frame with its active cells filled translucent red and the grid drawn,
// so the picture stays visible under the marks.
// With `levels`, the tint deepens with each cell's level and a quiet cell
// that changed a little is tinted faintly yellow.
cv::Mat snapshotImage(const cv::Mat &frame, int cols, int rows, const int32_t *cells,
                      const float *levels = nullptr);

// The reference tinted, cell by cell, by the share of frames in which the
// cell was active, with the grid lines and each share written in its cell.
// With `levels` (each cell's mean level while active), the tint is as deep
// as the cell changed: the colour says how often, the depth how much.
// With `zones`, each is outlined in its colour and named in its first cell.
cv::Mat heatmapImage(const cv::Mat &reference, int cols, int rows,
                     const std::vector<double> &shares, const std::vector<float> *levels = nullptr,
                     const std::vector<Zone> *zones = nullptr);

// The colour (BGR) the page and the pictures give the zone of index `k`.
cv::Scalar zoneColour(std::size_t k);

// Draws with `draw` and writes the result whole as a picture at `path`, in
// the format its name says.  Nothing escapes: running out of memory while drawing, an OpenCV error
// or a failed write give an English message naming `what` ("the heat map") instead.
std::optional<std::string> writePicture(const std::string &path, const std::string &what,
                                        const std::function<cv::Mat()> &draw);

// --snapshot and --heatmap, written at the end of the run; a message instead
// when either could never be written.  The output keeps a reference to
// `pictures`, read at the end: a temporary would dangle.
std::variant<std::unique_ptr<Output>, std::string>
makePicturesOutput(const std::string &snapshot, const std::string &heatmap,
                   const FinalPictures &pictures);
std::variant<std::unique_ptr<Output>, std::string>
makePicturesOutput(const std::string &, const std::string &, FinalPictures &&) = delete;

} // namespace tool
