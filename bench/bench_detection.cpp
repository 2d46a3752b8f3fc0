// Detection costs: the evaluation with levels on (no early stop) against a
// plain read of the difference image's visible bytes with the widest
// vectors the machine has, and the processing step with the shake
// tolerance or the adaptive reference against the plain step.
#include "grid_kernels.hpp"
#include "memory_source.hpp"
#include "read_pass.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <chrono>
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

// A grabber on a black w x h picture whose difference image is 200 on
// every byte; nullptr when it cannot be opened.
ImageRecord *openOnDifference(int w, int h) {
    if (!vb::openOn({cv::Mat(h, w, CV_8UC3, cv::Scalar::all(0))}))
        return nullptr;
    ImageRecord *diff = getResult();
    cv::Mat(h, w, CV_8UC3, diff->buffer, static_cast<size_t>(diff->bufWidth) * 3)
        .setTo(cv::Scalar::all(200));
    return diff;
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
    ImageRecord *diff = openOnDifference(w, h);
    if (!diff)
        return state.SkipWithError("cannot open");
    setGrid(cols, rows, 30, 1.0f);
    vedranoSetChannel(rule);
    vedranoSetLevels(levels ? 1 : 0);
    for (auto _ : state) {
        calculateGrid(nullptr, nullptr);
        benchmark::ClobberMemory();
    }
    state.SetLabel(sizeLabel(w, h) + " grid " + std::to_string(cols) + "x" + std::to_string(rows) +
                   " " + kRuleNames[rule] + (levels ? " levels" : "") + " " +
                   vedrano::kernels().name);
    state.SetBytesProcessed(state.iterations() * int64_t(w) * h * 3);
    vb::closeQuietly();
    vedrano::selectKernels(vedrano::KernelLevel::Best);
}

void BM_readFloor(benchmark::State &state) {
    const int w = kSizes[state.range(0)][0], h = kSizes[state.range(0)][1];
    const bool wide = state.range(1) == 1;
    __builtin_cpu_init();
    if (wide && !__builtin_cpu_supports("avx512bw"))
        return state.SkipWithError("no AVX-512BW");
    if (!wide && !__builtin_cpu_supports("avx2"))
        return state.SkipWithError("no AVX2");
    ImageRecord *diff = openOnDifference(w, h);
    if (!diff)
        return state.SkipWithError("cannot open");
    for (auto _ : state)
        benchmark::DoNotOptimize(wide ? vb::read512(*diff) : vb::read256(*diff));
    state.SetLabel(sizeLabel(w, h) + (wide ? " avx512" : " avx2"));
    state.SetBytesProcessed(state.iterations() * int64_t(w) * h * 3);
    vb::closeQuietly();
}

// The evaluation with levels and the floor read pass, alternating inside
// one loop at 1080p, so that both see the same machine from moment to
// moment: the ratio the goal asks for, with the load of a shared machine
// taken out of it.  Widest vectors the machine has; first-channel rule.
void BM_levelsAgainstFloor(benchmark::State &state) {
    const int w = 1920, h = 1080;
    const int cols = kGrids[state.range(0)][0], rows = kGrids[state.range(0)][1];
    __builtin_cpu_init();
    const bool wide = __builtin_cpu_supports("avx512bw");
    if (!wide && !__builtin_cpu_supports("avx2"))
        return state.SkipWithError("no AVX2");
    ImageRecord *diff = openOnDifference(w, h);
    if (!diff)
        return state.SkipWithError("cannot open");
    setGrid(cols, rows, 30, 1.0f);
    vedranoSetLevels(1);
    using Clock = std::chrono::steady_clock;
    Clock::duration floor{}, evaluation{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(wide ? vb::read512(*diff) : vb::read256(*diff));
        const auto t1 = Clock::now();
        calculateGrid(nullptr, nullptr);
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        floor += t1 - t0;
        evaluation += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["floor_us"] = std::chrono::duration<double, std::micro>(floor).count() / n;
    state.counters["levels_us"] = std::chrono::duration<double, std::micro>(evaluation).count() / n;
    state.counters["ratio"] = std::chrono::duration<double>(evaluation).count() /
                              std::chrono::duration<double>(floor).count();
    state.SetLabel("1920x1080 grid " + std::to_string(cols) + "x" + std::to_string(rows) +
                   " first levels " + vedrano::kernels().name + (wide ? " vs avx512" : " vs avx2"));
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
    const std::vector<cv::Mat> frames = vb::randomFrames(w, h, 9);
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

// The command's defaults: the any rule, the adaptive reference and shake
// radius 1, each on or off, at a small and a large frame.
void BM_defaults(benchmark::State &state) {
    static const int sizes[][2] = {{320, 240}, {1920, 1080}, {768, 576}};
    const int w = sizes[state.range(0)][0], h = sizes[state.range(0)][1];
    const bool learn = state.range(1) != 0, shake = state.range(2) != 0;
    const int bands = static_cast<int>(state.range(3));
    if (vedranoStartHostQuietly(w, h) != 0)
        return state.SkipWithError("cannot open");
    // A still scene with noise, and a patch that moves: most pixels stay
    // quiet and blend, a few change and count their streaks.
    std::vector<cv::Mat> frames;
    cv::RNG rng(5);
    cv::Mat scene(h, w, CV_8UC3);
    rng.fill(scene, cv::RNG::UNIFORM, 0, 256);
    for (int i = 0; i < 9; ++i) {
        cv::Mat noise(h, w, CV_8UC3), f;
        rng.fill(noise, cv::RNG::UNIFORM, -4, 5);
        cv::add(scene, noise, f, cv::noArray(), CV_8UC3);
        f(cv::Rect(i * w / 12, h / 3, w / 6, h / 4)).setTo(cv::Scalar(0, 255, 0));
        frames.push_back(f);
    }
    setGrid(16, 12, 30, 0.25f);
    vedranoSetLevels(1);
    vedranoSetChannel(VEDRANO_CHANNEL_ANY);
    vedranoProcessFrame(frames[0].data, w, h, static_cast<int32_t>(frames[0].step[0]));
    // As the command runs it: no difference image, shake radius 2.
    vedranoSetDifferenceImage(0);
    vedranoSetShake(shake ? 2 : 0);
    if (learn) {
        vedranoSetLearning(0.05f, 75);
        vedranoSetLearningBands(bands);
    }
    size_t i = 1;
    for (auto _ : state) {
        const cv::Mat &f = frames[i++ % frames.size()];
        benchmark::DoNotOptimize(
            vedranoProcessFrame(f.data, w, h, static_cast<int32_t>(f.step[0])));
    }
    state.SetLabel(sizeLabel(w, h) +
                   (learn ? " learning, " + std::to_string(bands) + " bands" : "") +
                   (shake ? " shake 2" : "") + " " + vedrano::kernels().name);
    state.SetBytesProcessed(state.iterations() * int64_t(w) * h * 3);
    vb::closeQuietly();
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
    ->ArgsProduct({{0, 1}, {0, 1}, {0}, {1}, {0}})
    ->ArgNames({"size", "shake", "rule", "learn", "kernels"});

BENCHMARK(BM_levelsAgainstFloor)->DenseRange(0, 3)->ArgName("grid");
// Bands matter only with learning on.
BENCHMARK(BM_defaults)
    ->ArgsProduct({{0, 1}, {0}, {0, 1}, {1}})
    ->ArgsProduct({{0, 1}, {1}, {0, 1}, {1, 6}})
    ->ArgsProduct({{2}, {0, 1}, {0, 1}, {5}})
    ->ArgNames({"size", "learn", "shake", "bands"});

BENCHMARK_MAIN();
