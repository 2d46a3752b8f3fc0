// Detection costs: the evaluation with levels on (no early stop) against a
// plain read of the difference image's visible bytes with the widest
// vectors the machine has, and the processing step with the shake
// tolerance or the adaptive reference against the plain step.
#include "grid_kernels.hpp"
#include "memory_source.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <string>

namespace {

const int kSizes[][2] = {{640, 480}, {1920, 1080}};
const int kGrids[][2] = {{4, 3}, {16, 12}, {64, 48}, {160, 120}};
const char *const kRuleNames[] = {"first", "any", "luma"};
const vedrano::KernelLevel kLevels[] = {vedrano::KernelLevel::Best, vedrano::KernelLevel::Avx2,
                                        vedrano::KernelLevel::Sse2, vedrano::KernelLevel::Plain};

std::string sizeLabel(int w, int h) {
    return std::to_string(w) + "x" + std::to_string(h);
}

// calculateGrid over a difference of 200 everywhere at threshold 1.0: no
// cell is decided before its last pixel, the worst case of the walk.
void BM_evaluate(benchmark::State &state) {
    const int w = kSizes[state.range(0)][0], h = kSizes[state.range(0)][1];
    const int cols = kGrids[state.range(1)][0], rows = kGrids[state.range(1)][1];
    const int rule = static_cast<int>(state.range(2));
    const bool levels = state.range(3) != 0;
    if (!vedrano::selectKernels(kLevels[state.range(4)]))
        return state.SkipWithError("kernel set not available");
    if (!vb::openOn({cv::Mat(h, w, CV_8UC3, cv::Scalar::all(0))}))
        return state.SkipWithError("cannot open");
    ImageRecord *diff = getResult();
    cv::Mat(h, w, CV_8UC3, diff->buffer, static_cast<size_t>(diff->bufWidth) * 3)
        .setTo(cv::Scalar::all(200));
    setGrid(cols, rows, 30, 1.0f);
    vedranoSetChannel(rule);
    vedranoSetLevels(levels ? 1 : 0);
    for (auto _ : state) {
        calculateGrid(nullptr, nullptr);
        benchmark::ClobberMemory();
    }
    state.SetLabel(sizeLabel(w, h) + " grid " + std::to_string(cols) + "x" +
                   std::to_string(rows) + " " + kRuleNames[rule] + (levels ? " levels" : "") +
                   " " + vedrano::kernels().name);
    state.SetBytesProcessed(state.iterations() * int64_t(w) * h * 3);
    vb::closeQuietly();
    vedrano::selectKernels(vedrano::KernelLevel::Best);
}

// One read of every visible byte of the difference image, XOR-reduced.
typedef uint8_t V64U __attribute__((vector_size(64), aligned(1)));
typedef uint8_t V64 __attribute__((vector_size(64)));
typedef uint8_t V32U __attribute__((vector_size(32), aligned(1)));
typedef uint8_t V32 __attribute__((vector_size(32)));

__attribute__((target("avx512bw"))) uint64_t read512(const ImageRecord &r) {
    V64 acc{};
    const size_t step = size_t(r.bufWidth) * 3, n = size_t(r.width) * 3;
    for (int y = 0; y < r.height; ++y) {
        const uint8_t *row = r.buffer + y * step;
        size_t k = 0;
        for (; k + 128 <= n; k += 128)
            acc ^= *reinterpret_cast<const V64U *>(row + k) ^
                   *reinterpret_cast<const V64U *>(row + k + 64);
        for (; k < n; ++k)
            acc[0] ^= row[k];
    }
    uint64_t out = 0;
    for (int i = 0; i < 64; ++i)
        out += acc[i];
    return out;
}

__attribute__((target("avx2"))) uint64_t read256(const ImageRecord &r) {
    V32 acc{};
    const size_t step = size_t(r.bufWidth) * 3, n = size_t(r.width) * 3;
    for (int y = 0; y < r.height; ++y) {
        const uint8_t *row = r.buffer + y * step;
        size_t k = 0;
        for (; k + 64 <= n; k += 64)
            acc ^= *reinterpret_cast<const V32U *>(row + k) ^
                   *reinterpret_cast<const V32U *>(row + k + 32);
        for (; k < n; ++k)
            acc[0] ^= row[k];
    }
    uint64_t out = 0;
    for (int i = 0; i < 32; ++i)
        out += acc[i];
    return out;
}

void BM_readFloor(benchmark::State &state) {
    const int w = kSizes[state.range(0)][0], h = kSizes[state.range(0)][1];
    const bool wide = state.range(1) == 1;
    __builtin_cpu_init();
    if (wide && !__builtin_cpu_supports("avx512bw"))
        return state.SkipWithError("no AVX-512BW");
    if (!wide && !__builtin_cpu_supports("avx2"))
        return state.SkipWithError("no AVX2");
    if (!vb::openOn({cv::Mat(h, w, CV_8UC3, cv::Scalar::all(0))}))
        return state.SkipWithError("cannot open");
    ImageRecord *diff = getResult();
    cv::Mat(h, w, CV_8UC3, diff->buffer, static_cast<size_t>(diff->bufWidth) * 3)
        .setTo(cv::Scalar::all(200));
    for (auto _ : state)
        benchmark::DoNotOptimize(wide ? read512(*diff) : read256(*diff));
    state.SetLabel(sizeLabel(w, h) + (wide ? " avx512" : " avx2"));
    state.SetBytesProcessed(state.iterations() * int64_t(w) * h * 3);
    vb::closeQuietly();
}

int32_t vedranoStartHostQuietly(int w, int h) {
    vedranoSetConsole(VEDRANO_CONSOLE_SILENT, nullptr, nullptr);
    const int32_t result = vedranoStartHost(w, h);
    vedranoSetConsole(VEDRANO_CONSOLE_STDOUT, nullptr, nullptr);
    return result;
}

// The processing step on host frames: plain, with shake radius 1 or 2, with
// the adaptive reference, under the first or the any rule.
void BM_step(benchmark::State &state) {
    const int w = kSizes[state.range(0)][0], h = kSizes[state.range(0)][1];
    const int shake = static_cast<int>(state.range(1));
    const int rule = static_cast<int>(state.range(2));
    const bool learn = state.range(3) != 0;
    if (!vedrano::selectKernels(kLevels[state.range(4)]))
        return state.SkipWithError("kernel set not available");
    if (vedranoStartHostQuietly(w, h) != 0)
        return state.SkipWithError("cannot open");
    // More frames than the last-level cache holds: a camera's frames are
    // always new to it, and a few frames cycling would stay cached.
    std::vector<cv::Mat> frames;
    cv::RNG rng(3);
    for (int i = 0; i < 9; ++i) {
        cv::Mat f(h, w, CV_8UC3);
        rng.fill(f, cv::RNG::UNIFORM, 0, 256);
        frames.push_back(f);
    }
    setGrid(16, 12, 30, 0.25f);
    vedranoSetLevels(1);
    vedranoSetChannel(rule);
    vedranoProcessFrame(frames[0].data, w, h, static_cast<int32_t>(frames[0].step[0]));
    vedranoSetShake(shake);
    if (learn)
        vedranoSetLearning(0.05f, 75);
    size_t i = 1;
    for (auto _ : state) {
        const cv::Mat &f = frames[i++ % frames.size()];
        benchmark::DoNotOptimize(
            vedranoProcessFrame(f.data, w, h, static_cast<int32_t>(f.step[0])));
    }
    state.SetLabel(sizeLabel(w, h) + " shake " + std::to_string(shake) + " " + kRuleNames[rule] +
                   (learn ? " learning" : "") + " " + vedrano::kernels().name);
    state.SetBytesProcessed(state.iterations() * int64_t(w) * h * 3);
    vb::closeQuietly();
    vedrano::selectKernels(vedrano::KernelLevel::Best);
}

} // namespace

BENCHMARK(BM_evaluate)
    ->ArgsProduct({{1}, {0, 1, 2, 3}, {0, 1, 2}, {0, 1}, {0, 1}})
    ->ArgNames({"size", "grid", "rule", "levels", "kernels"});
BENCHMARK(BM_evaluate)
    ->ArgsProduct({{1}, {1, 2}, {0}, {1}, {2, 3}})
    ->ArgNames({"size", "grid", "rule", "levels", "kernels"});
BENCHMARK(BM_readFloor)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"size", "avx512"});
BENCHMARK(BM_step)
    ->ArgsProduct({{1}, {0, 1, 2}, {0, 1}, {0}, {0, 1}})
    ->ArgNames({"size", "shake", "rule", "learn", "kernels"});
BENCHMARK(BM_step)
    ->ArgsProduct({{1}, {0, 1}, {0}, {1}, {0}})
    ->ArgNames({"size", "shake", "rule", "learn", "kernels"});

BENCHMARK_MAIN();
