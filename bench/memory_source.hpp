// An in-memory frame source for the benchmarks: the same frames over and over.
#pragma once

#include "alloc.hpp"
#include "backends.hpp"
#include "vedrano.h"

#include <opencv2/core.hpp>

#include <cstdio>
#include <vector>

namespace vb {

// `count` frames of uniform noise, the same each run: every call compares
// different pictures.
inline std::vector<cv::Mat> randomFrames(int w, int h, int count) {
    std::vector<cv::Mat> frames;
    cv::RNG rng(3);
    for (int i = 0; i < count; ++i) {
        cv::Mat f(h, w, CV_8UC3);
        rng.fill(f, cv::RNG::UNIFORM, 0, 256);
        frames.push_back(f);
    }
    return frames;
}

inline std::vector<cv::Mat> &frames() {
    static std::vector<cv::Mat> list;
    return list;
}

class MemorySource final : public vedrano::FrameSource {
  public:
    void requestSize(int, int) override {}
    bool read(cv::Mat &frame) override {
        frame = frames()[next_++ % frames().size()];
        return true;
    }

  private:
    std::size_t next_ = 0;
};

class NoWindow final : public vedrano::PreviewWindow {
  public:
    void create(const char *) override {}
    void show(const char *, const cv::Mat &) override {}
    int waitKey(int) override { return -1; }
    void destroy(const char *) override {}
};

// Opens a grabber on `list`, quietly.
inline bool openOn(std::vector<cv::Mat> list) {
    static NoWindow window;
    frames() = std::move(list);
    vedrano::setBackends(
        [](const vedrano::SourceSpec &) -> vedrano::FrameSource * {
            return vedrano::create<MemorySource>();
        },
        &window);
    std::FILE *saved = stdout;
    stdout = std::fopen("/dev/null", "w");
    const bool ok = startCapture(0) == 0;
    std::fclose(stdout);
    stdout = saved;
    return ok;
}

inline void closeQuietly() {
    std::FILE *saved = stdout;
    stdout = std::fopen("/dev/null", "w");
    stopCapture();
    std::fclose(stdout);
    stdout = saved;
}

} // namespace vb
