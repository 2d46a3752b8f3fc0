// The command tests' clip: a bright square crossing a dark picture, one step
// a frame, written as an image sequence so every run reads the same pixels.
#pragma once

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <filesystem>
#include <string>

namespace vt {

// Writes `frames` frames of `width` x `height` into `dir` and returns the
// pattern that reads them back ("dir/f%03d.png").
inline std::string writeMovingSquare(const std::filesystem::path &dir, int frames, int width,
                                     int height) {
    for (int i = 0; i < frames; ++i) {
        cv::Mat f(height, width, CV_8UC3, cv::Scalar(20, 30, 40));
        cv::rectangle(f, cv::Rect(5 + i * 5, 30 + (i % 3) * 10, 30, 30),
                      cv::Scalar(230, 220, 210), cv::FILLED);
        char name[32];
        std::snprintf(name, sizeof name, "f%03d.png", i);
        cv::imwrite((dir / name).string(), f);
    }
    return (dir / "f%03d.png").string();
}

} // namespace vt
