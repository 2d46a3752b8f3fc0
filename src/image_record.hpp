#pragma once

#include "vedrano.h"

#include <opencv2/core/mat.hpp>

namespace vedrano {

// A cv::Mat over the record's visible area, sharing its buffer.
inline cv::Mat visibleArea(const ImageRecord &record) {
    return cv::Mat(record.height, record.width, CV_8UC3, record.buffer,
                   static_cast<size_t>(record.bufWidth) * 3);
}

} // namespace vedrano
