// The processing step per frame, beside the memory floor of its traffic (one
// pass reading two three-channel images and writing one), and the whole
// pipeline over a real clip beside decoding alone.
#include "grid_kernels.hpp"
#include "memory_source.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <cstdio>
#include <filesystem>

namespace {

const int kSizes[][2] = {{320, 240}, {640, 480}, {1280, 720}, {1920, 1080}};
const char *const kClip = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

void setBytes(benchmark::State &state, int w, int h) {
    state.SetLabel(std::to_string(w) + "x" + std::to_string(h) + " grid 16x12");
    // Each picture byte counts three times, for two reads and one write: 1920x1080 gives
    // 18,662,400 bytes per iteration. BM_process and BM_floor share this count, so their rates
    // compare directly.
    state.SetBytesProcessed(state.iterations() * int64_t(w) * h * 3 * 3);
}

void BM_process(benchmark::State &state) {
    const int w = kSizes[state.range(0)][0], h = kSizes[state.range(0)][1];
    if (state.range(1) == 1)
        vedrano::selectKernels(vedrano::KernelLevel::Sse2);
    if (!vb::openOn(vb::randomFrames(w, h, 4)))
        return state.SkipWithError("cannot open");
    setGrid(16, 12, 30, 0.25f);
    for (auto _ : state)
        benchmark::DoNotOptimize(process());
    setBytes(state, w, h);
    vb::closeQuietly();
    // Argument 0 selects no kernel set of its own, so without this a later run with it would still
    // be on Sse2.
    vedrano::selectKernels(vedrano::KernelLevel::Best);
}

// The alignment of 1 permits loads and stores at any address. With the natural 32 bytes the
// compiler could use aligned moves, which fault on rows that start elsewhere.
typedef uint8_t V32U __attribute__((vector_size(32), aligned(1)));

// Reads two images and writes one, over the same records process() uses.
__attribute__((target("avx2"))) void floorPass(const cv::Mat &a, const ImageRecord &b,
                                               ImageRecord &out) {
    // Rows advance by the buffer width while only the visible width is touched, so padding is
    // neither read nor written. The size of b bounds both loops; a and out must be at least as
    // large.
    const size_t bStep = size_t(b.bufWidth) * 3, oStep = size_t(out.bufWidth) * 3;
    const size_t n = size_t(b.width) * 3;
    for (int y = 0; y < b.height; ++y) {
        const uint8_t *pa = a.ptr<uint8_t>(y), *pb = b.buffer + y * bStep;
        uint8_t *po = out.buffer + y * oStep;
        size_t k = 0;
        // The XOR makes every output byte depend on both inputs, so neither read can be left out.
        for (; k + 32 <= n; k += 32)
            *reinterpret_cast<V32U *>(po + k) =
                *reinterpret_cast<const V32U *>(pa + k) ^ *reinterpret_cast<const V32U *>(pb + k);
        // Takes what is left of a row after the full vectors. The sizes above leave nothing (320 *
        // 3 = 960 = 30 * 32), but a width of 100 would give 300 bytes: 9 vectors and 12 single
        // bytes.
        for (; k < n; ++k)
            po[k] = pa[k] ^ pb[k];
    }
}

void BM_floor(benchmark::State &state) {
    const int w = kSizes[state.range(0)][0], h = kSizes[state.range(0)][1];
    std::vector<cv::Mat> frames = vb::randomFrames(w, h, 4);
    if (!vb::openOn(frames))
        return state.SkipWithError("cannot open");
    size_t i = 0;
    for (auto _ : state) {
        // Cycles through the four frames, so that a pass does not read the input the previous pass
        // has just read.
        floorPass(frames[i++ % frames.size()], *getBaseFrame(), *getResult());
        benchmark::ClobberMemory();
    }
    setBytes(state, w, h);
    vb::closeQuietly();
}

// Reopens the clip whenever it ends, outside the timing.
bool reopenClip() {
    vb::closeQuietly();
    // Sends what the open prints through C stdio to /dev/null. The null stream has to be closed
    // before the saved pointer returns; in the other order fclose would close the real output.
    std::FILE *saved = stdout;
    stdout = std::fopen("/dev/null", "w");
    vedrano::setBackends(nullptr, nullptr);
    const bool ok = startCaptureFrom(kClip) == 0;
    if (ok)
        setGrid(16, 12, 30, 0.05f);
    std::fclose(stdout);
    stdout = saved;
    return ok;
}

void BM_clipPipeline(benchmark::State &state) {
    if (!std::filesystem::exists(kClip) || !reopenClip())
        return state.SkipWithError("no clip");
    for (auto _ : state) {
        // Any nonzero result is taken as the end of the clip.
        if (process() != 0) {
            state.PauseTiming();
            reopenClip();
            state.ResumeTiming();
        }
    }
    // One iteration stands for one frame, so items per second reads as frames per second.
    state.SetItemsProcessed(state.iterations());
    vb::closeQuietly();
}

void BM_clipDecodeOnly(benchmark::State &state) {
    cv::VideoCapture decoder(kClip);
    if (!decoder.isOpened())
        return state.SkipWithError("no clip");
    cv::Mat frame;
    for (auto _ : state) {
        if (!decoder.read(frame)) {
            state.PauseTiming();
            // Opening a capture that is already open releases it first, so decoding starts again
            // at the first frame. The timer is paused as in BM_clipPipeline, which keeps the two
            // comparable.
            decoder.open(kClip);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(frame.data);
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_process)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->ArgNames({"size", "baseline"});
BENCHMARK(BM_floor)->DenseRange(0, 3)->ArgName("size");
BENCHMARK(BM_clipPipeline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_clipDecodeOnly)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
