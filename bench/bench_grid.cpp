// Cell evaluation against the documented column-major walk and against the
// memory floor, a plain read of the visible rows of the difference image.
#include "../tests/grid_oracle.hpp"
#include "grid_kernels.hpp"
#include "memory_source.hpp"
#include "read_pass.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/core/types_c.h>

#include <cstring>

namespace {

struct Size {
    int w, h;
};
// The benchmark arguments are indexes into these tables: {3, 2, 1} means 1920x1080, a 64x48 grid
// and FullThresholdOne. Args() repeats the table lengths as 4, 3 and 3, so a new entry runs only
// once its loop is widened.
const Size kSizes[] = {{320, 240}, {640, 480}, {1280, 720}, {1920, 1080}};
const int kGrids[][2] = {{4, 3}, {16, 12}, {64, 48}};

// The third benchmark argument is cast to this type and the value indexes kContentNames, so the
// two orders must stay the same.
enum Content { ZeroThresholdOne, FullThresholdOne, Random };
const char *const kContentNames[] = {"zero_t1", "full_t1", "random_t0.25"};

// Opens a grabber of the size and writes the difference image for `content`.
void prepare(benchmark::State &state, int w, int h, int cols, int rows, Content content) {
    if (!vb::openOn({cv::Mat(h, w, CV_8UC3, cv::Scalar::all(0))})) {
        state.SkipWithError("cannot open");
        return;
    }
    ImageRecord *diff = getResult();
    // A Mat header over the record's own memory: the writes below land in the difference image
    // itself. The step of bufWidth * 3 keeps rows in place where the buffer is wider than the
    // picture.
    cv::Mat visible(h, w, CV_8UC3, diff->buffer, static_cast<size_t>(diff->bufWidth) * 3);
    switch (content) {
    case ZeroThresholdOne:
        visible.setTo(0);
        setGrid(cols, rows, 30, 1.0f);
        break;
    case FullThresholdOne:
        visible.setTo(cv::Scalar::all(200));
        setGrid(cols, rows, 30, 1.0f);
        break;
    case Random: {
        // The fixed seed gives the same picture on every run; the upper bound 256 is exclusive.
        cv::RNG rng(7);
        rng.fill(visible, cv::RNG::UNIFORM, 0, 256);
        setGrid(cols, rows, 30, 0.25f);
        break;
    }
    }
}

void setLabel(benchmark::State &state, int w, int h, int cols, int rows, Content c) {
    state.SetLabel(std::to_string(w) + "x" + std::to_string(h) + " grid " + std::to_string(cols) +
                   "x" + std::to_string(rows) + " " + kContentNames[c]);
    // Only visible bytes count, 1920 * 1080 * 3 = 6,220,800 per iteration at the largest size.
    state.SetBytesProcessed(state.iterations() * int64_t(w) * h * 3);
}

// SkipWithError, here or in prepare, does not leave this function: the loop then runs zero times
// and control still reaches the restore and the close at the end.
void run(benchmark::State &state, const char *which) {
    const Size size = kSizes[state.range(0)];
    const int cols = kGrids[state.range(1)][0], rows = kGrids[state.range(1)][1];
    const Content content = Content(state.range(2));
    prepare(state, size.w, size.h, cols, rows, content);
    const std::string mode = which;
    if (mode == "baseline")
        vedrano::selectKernels(vedrano::KernelLevel::Sse2);
    else if (mode == "avx2" && !vedrano::selectKernels(vedrano::KernelLevel::Avx2))
        state.SkipWithError("no AVX2");
    for (auto _ : state) {
        if (mode == "walk")
            vt::oracleWalk(*myGrabber, myGrabber->internalTable);
        else if (mode == "floor")
            benchmark::DoNotOptimize(vb::read256(*getResult()));
        else
            calculateGrid(nullptr, nullptr);
        // Makes the compiler treat memory as read here, so the results written by the walk or the
        // evaluation cannot be dropped as unused.
        benchmark::ClobberMemory();
    }
    // Keeps the next benchmark in this process from inheriting the set chosen above.
    vedrano::selectKernels(vedrano::KernelLevel::Best);
    setLabel(state, size.w, size.h, cols, rows, content);
    vb::closeQuietly();
}

// Registers 4 * 3 * 3 = 36 runs for each benchmark it is applied to, the content changing fastest.
void Args(benchmark::internal::Benchmark *b) {
    for (int s = 0; s < 4; ++s)
        for (int g = 0; g < 3; ++g)
            for (int c = 0; c < 3; ++c)
                b->Args({s, g, c});
}

} // namespace

BENCHMARK_CAPTURE(run, avx2, "avx2")->Apply(Args);
BENCHMARK_CAPTURE(run, baseline, "baseline")->Apply(Args);
BENCHMARK_CAPTURE(run, walk, "walk")->Apply(Args);
BENCHMARK_CAPTURE(run, floor, "floor")->Apply(Args);

BENCHMARK_MAIN();
