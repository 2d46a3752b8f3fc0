// The working picture: the size the detector works at, chosen per source so
// that the picture is small but every cell keeps enough pixels to count, and
// the map from the source's pixels onto it that keeps each cell exact.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tool {

// What --detect-size asks: the default choice, the source's own size, or a
// size given.
struct DetectSize {
    bool native = false;
    int32_t width = 0, height = 0; // 0 x 0: the default
};
// "native" or "WxH"; a message when the text is neither.
std::optional<std::string> parseDetectSize(const std::string &text, DetectSize &out);

inline constexpr int32_t kWorkingMaxWidth = 640; // the default's widest picture
inline constexpr int32_t kWorkingMinCell = 16;   // pixels a cell keeps each way, at least

struct WorkingSize {
    int32_t width = 0, height = 0; // the working picture
    int32_t lowres = 0;            // the MJPEG decoder's reduction: 1/2^lowres each way
    bool native = true;            // the source's own pixels, unscaled
};

// The working size for a source of `width` x `height` and a grid of `cols` x
// `rows`.  By default at most 640 wide and no cell below 16 pixels each way,
// a whole number of pixels per cell and the cells' aspect kept; where that
// would keep more than half of the pixels, the cells are halved instead, and
// native when the source is already that small or halved cells fall below
// the minimum.  `maxLowres`: the decoder can reduce by 2^1 .. 2^maxLowres
// each way (MJPEG, the MPEG-4 family), which is used when it keeps every cell
// boundary on a whole decoded pixel.
WorkingSize chooseWorkingSize(int32_t width, int32_t height, int32_t cols, int32_t rows,
                              const DetectSize &asked, int32_t maxLowres);

// The part of a picture of width x height that a cols x rows grid covers
// (the library leaves the rest unexamined), from its top left.
struct Covered {
    int32_t width = 0, height = 0;
};
Covered coveredArea(int32_t width, int32_t height, int32_t cols, int32_t rows);

} // namespace tool
