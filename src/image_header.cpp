#include "image_header.hpp"
#include "alloc.hpp"
#include "image_record.hpp"

#include <opencv2/core/core_c.h>

namespace vedrano {

bool makeHeader(ImageRecord &record) {
    record.image = static_cast<IplImage *>(allocate(sizeof(IplImage)));
    if (!record.image)
        return false;
    IplImage &header = *record.image;
    cvInitImageHeader(&header, cvSize(record.width, record.height), IPL_DEPTH_8U, 3);
    // What cvSetData does, without its row-step rounding.
    const int step = record.bufWidth * 3;
    header.imageData = header.imageDataOrigin = reinterpret_cast<char *>(record.buffer);
    header.widthStep = step;
    header.imageSize = step * record.height;
    return true;
}

void fillVisible(ImageRecord &record, int32_t c0, int32_t c1, int32_t c2) {
    // setTo saturates each value into 0..255, as OpenCV's drawing does.
    visibleArea(record).setTo(cv::Scalar(c0, c1, c2));
}

} // namespace vedrano
