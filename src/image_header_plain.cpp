// Image-record headers where OpenCV is not at hand (the cross builds of the
// records, the kernels and the evaluation): the header holds only what the
// evaluation reads, and the fill is a plain loop.
#include "alloc.hpp"
#include "image_header.hpp"

#include <algorithm>

struct _IplImage {
    int width, height, widthStep;
    char *imageData;
};

namespace vedrano {

bool makeHeader(ImageRecord &record) {
    record.image = static_cast<IplImage *>(allocate(sizeof(IplImage)));
    if (!record.image)
        return false;
    *record.image = {record.width, record.height, record.bufWidth * 3,
                     reinterpret_cast<char *>(record.buffer)};
    return true;
}

void fillVisible(ImageRecord &record, int32_t c0, int32_t c1, int32_t c2) {
    const uint8_t value[3] = {static_cast<uint8_t>(std::clamp(c0, 0, 255)),
                              static_cast<uint8_t>(std::clamp(c1, 0, 255)),
                              static_cast<uint8_t>(std::clamp(c2, 0, 255))};
    const std::size_t step = static_cast<std::size_t>(record.bufWidth) * 3;
    for (int32_t y = 0; y < record.height; ++y)
        for (int32_t x = 0; x < record.width; ++x)
            std::copy_n(value, 3, record.buffer + y * step + 3 * static_cast<std::size_t>(x));
}

} // namespace vedrano
