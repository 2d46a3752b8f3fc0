// Reading frames: OpenCV's own read loop beside a frame source reading into
// the host's buffer, and the whole step (read and detect) through startCapture
// + process() beside a frame source + vedranoProcessFrame, on the sample
// clip and on a 1080p MJPEG clip made with ffmpeg at start.
#include "vedrano.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const char *const kSampleClip = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

// Argument 0 is the installed sample, any other value the generated clip. When ffmpeg fails the
// result is empty, and the callers find out through their own open call.
std::string clip(int which) {
    if (which == 0)
        return kSampleClip;
    const std::string made =
        (std::filesystem::temp_directory_path() / "vedrano-bench-1080p-mjpeg.avi").string();
    // The clip is made once and stays in the temporary directory, so later runs reuse it. After a
    // change to the ffmpeg options below, the old file must be deleted before they take effect. At
    // 30 frames a second for 5 seconds it has 150 frames.
    if (!std::filesystem::exists(made)) {
        const std::string make = "ffmpeg -loglevel error -y -f lavfi -i "
                                 "testsrc2=size=1920x1080:rate=30 -t 5 -c:v mjpeg -q:v 3 " +
                                 made;
        if (std::system(make.c_str()) != 0)
            return "";
    }
    return made;
}

void label(benchmark::State &state, int which) {
    state.SetLabel(which == 0 ? "vtest.avi 768x576" : "1080p MJPEG");
    // One iteration stands for one frame, so the rate shown is frames per second.
    state.SetItemsProcessed(state.iterations());
}

void BM_captureRead(benchmark::State &state) {
    const int which = static_cast<int>(state.range(0));
    // Names the backend, so that OpenCV does not pick another one that can also open the file.
    cv::VideoCapture capture(clip(which), cv::CAP_FFMPEG);
    if (!capture.isOpened())
        return state.SkipWithError("cannot open");
    cv::Mat frame;
    for (auto _ : state)
        if (!capture.read(frame)) {
            // At the end the capture seeks back and reads again, so this iteration still delivers
            // a frame. Both calls are inside the timing, about once in 150 iterations on the
            // generated clip.
            capture.set(cv::CAP_PROP_POS_FRAMES, 0);
            capture.read(frame);
        }
    label(state, which);
}

void BM_sourceRead(benchmark::State &state) {
    const int which = static_cast<int>(state.range(0));
    VedranoSource *source = vedranoSourceOpen(clip(which).c_str());
    VedranoSourceInfo info{};
    if (!source || vedranoSourceInfo(source, &info) != 0)
        return state.SkipWithError("cannot open");
    // The cast comes first so that the product is computed in size_t. Rows are packed, with no
    // padding: 1920x1080 takes 6,220,800 bytes at a stride of 5,760.
    std::vector<uint8_t> pixels(static_cast<size_t>(info.width) * info.height * 3);
    const int32_t stride = info.width * 3;
    for (auto _ : state)
        if (vedranoSourceRead(source, pixels.data(), info.width, info.height, stride, nullptr,
                              nullptr) != 0) {
            // The counterpart of the seek in BM_captureRead, also timed: a nonzero read is taken
            // as the end, and the second read fills the buffer for this iteration.
            vedranoSourceRewind(source);
            vedranoSourceRead(source, pixels.data(), info.width, info.height, stride, nullptr,
                              nullptr);
        }
    vedranoSourceClose(source);
    label(state, which);
}

void BM_captureProcess(benchmark::State &state) {
    const int which = static_cast<int>(state.range(0));
    vedranoSetConsole(VEDRANO_CONSOLE_SILENT, nullptr, nullptr);
    // Kept for the whole run, because each restart below opens the same path again.
    const std::string name = clip(which);
    if (startCaptureFrom(name.c_str()) != 0)
        return state.SkipWithError("cannot open");
    setGrid(8, 6, 30, 0.05f);
    for (auto _ : state)
        if (process() != 0) {
            // There is no rewind on this path: the capture is started anew and the grid set again,
            // inside the timing. The next frame is processed only in the following iteration,
            // while the source loops read again at once.
            startCaptureFrom(name.c_str());
            setGrid(8, 6, 30, 0.05f);
        }
    stopCapture();
    vedranoSetConsole(VEDRANO_CONSOLE_STDOUT, nullptr, nullptr);
    label(state, which);
}

void BM_sourceHostProcess(benchmark::State &state) {
    const int which = static_cast<int>(state.range(0));
    vedranoSetConsole(VEDRANO_CONSOLE_SILENT, nullptr, nullptr);
    VedranoSource *source = vedranoSourceOpen(clip(which).c_str());
    VedranoSourceInfo info{};
    // The order of the tests matters: info is filled only from an opened source, and the host is
    // started with the size found in info.
    if (!source || vedranoSourceInfo(source, &info) != 0 ||
        vedranoStartHost(info.width, info.height) != 0)
        return state.SkipWithError("cannot open");
    setGrid(8, 6, 30, 0.05f);
    std::vector<uint8_t> pixels(static_cast<size_t>(info.width) * info.height * 3);
    const int32_t stride = info.width * 3;
    for (auto _ : state) {
        if (vedranoSourceRead(source, pixels.data(), info.width, info.height, stride, nullptr,
                              nullptr) != 0) {
            vedranoSourceRewind(source);
            vedranoSourceRead(source, pixels.data(), info.width, info.height, stride, nullptr,
                              nullptr);
        }
        // The step takes the pixels straight from the buffer the source has just filled, with the
        // same size and stride, so each iteration is one read and one detection.
        vedranoProcessFrame(pixels.data(), info.width, info.height, stride);
    }
    stopCapture();
    vedranoSourceClose(source);
    vedranoSetConsole(VEDRANO_CONSOLE_STDOUT, nullptr, nullptr);
    label(state, which);
}

} // namespace

// In all four, argument 0 is the sample clip and 1 the generated one, so runs with equal arguments
// can be set side by side.
BENCHMARK(BM_captureRead)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sourceRead)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_captureProcess)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sourceHostProcess)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
