// The shrink of a decoded frame onto the working picture (fitWorking): a
// 1080p and a 4K H.264 frame, decoded by the command's own source from clips
// made with ffmpeg from the sample clip, onto the default 640x360 picture of
// an 8x6 grid.  The frame stays in the cache between iterations, so this is
// the conversion's own work, not the cost of fetching a frame another core
// decoded.
#include "source/ffmpeg_source.hpp"

extern "C" {
#include <libavutil/frame.h>
}

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::string clip(int height) {
    const int width = height * 16 / 9;
    const std::string made = (std::filesystem::temp_directory_path() /
                              ("vedrano-bench-h264-" + std::to_string(height) + "p.mp4"))
                                 .string();
    if (!std::filesystem::exists(made)) {
        const std::string make =
            "ffmpeg -nostdin -loglevel error -y -i "
            "/usr/share/doc/opencv-doc/examples/data/vtest.avi -frames:v 10 -vf scale=" +
            std::to_string(width) + ":" + std::to_string(height) +
            " -c:v libx264 -preset veryfast -pix_fmt yuv420p " + made;
        if (std::system(make.c_str()) != 0)
            return "";
    }
    return made;
}

void BM_shrinkDecoded(benchmark::State &state) {
    const int height = static_cast<int>(state.range(0));
    tool::FfmpegSettings settings;
    settings.cols = 8;
    settings.rows = 6;
    std::atomic<bool> cancel{false};
    std::string error;
    auto source = tool::FfmpegSource::open(clip(height), settings, cancel, error);
    if (!source || source->read() != tool::FfmpegSource::Read::Frame)
        return state.SkipWithError(("cannot open: " + error).c_str());
    const tool::WorkingSize &w = source->working();
    cv::Mat work = cv::Mat::zeros(w.height, w.width, CV_8UC3);
    tool::FrameScaler scaler;
    for (auto _ : state) {
        if (!tool::fitWorking(scaler, *source->frame(), work, w.native, 8, 6))
            return state.SkipWithError("cannot convert");
        benchmark::DoNotOptimize(work.data);
    }
    state.SetLabel(std::to_string(source->width()) + "x" + std::to_string(source->height()) +
                   " to " + std::to_string(w.width) + "x" + std::to_string(w.height));
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_shrinkDecoded)->Arg(1080)->Arg(2160)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
