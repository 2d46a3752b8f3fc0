// The command's whole rule at its defaults (the library's step and the
// command's decision, gain, still regions and all) against OpenCV's MOG2,
// frame by frame on the same frames of a scene of docs/detection.md.  The
// goal: at least 20 times less work than MOG2 at the default working size.
// Cold: the frames are read where they lie, mostly in main memory.  Warm:
// each frame is first copied into one buffer (outside the timing), as the
// command's decoder leaves it just before the detector reads it.
#include "command_rule.hpp"

#include <vedrano.h>

#include <benchmark/benchmark.h>

#include <map>

namespace {

using namespace scenes;

const Kind kKinds[] = {Kind::Breathing, Kind::Presence, Kind::Door,
                       Kind::Ghost,     Kind::Shake,    Kind::Screen};

const std::vector<Frame> &framesOf(Kind kind) {
    static std::map<Kind, std::vector<Frame>> made;
    auto it = made.find(kind);
    if (it == made.end())
        it = made.emplace(kind, scenes::framesOf(Scene(kind))).first;
    return it->second;
}

void feed(benchmark::State &state, const std::function<std::unique_ptr<CellDetector>()> &make,
          bool warm) {
    const Kind kind = kKinds[state.range(0)];
    const std::vector<Frame> &frames = framesOf(kind);
    std::unique_ptr<CellDetector> detector = make();
    std::vector<uint8_t> cells;
    Frame decoded;
    size_t i = 0;
    for (auto _ : state) {
        // A new run at the end of the scene, outside the timing.
        if (i == frames.size()) {
            state.PauseTiming();
            detector.reset();
            detector = make();
            i = 0;
            state.ResumeTiming();
        }
        const Frame *in = &frames[i++];
        if (warm) {
            state.PauseTiming();
            in->bgr.copyTo(decoded.bgr);
            decoded.time = in->time;
            in = &decoded;
            state.ResumeTiming();
        }
        detector->frame(*in, cells);
        benchmark::DoNotOptimize(cells.data());
    }
    state.SetLabel(name(kind));
}

void commandRule(benchmark::State &state, bool warm) {
    vedranoSetConsole(VEDRANO_CONSOLE_SILENT, nullptr, nullptr);
    feed(
        state, [] { return makeCommandRule(commandDefaults()); }, warm);
}

void BM_commandRule(benchmark::State &state) {
    commandRule(state, false);
}

// With busy cells (--busy 3), on the screen they learn.
void BM_commandRuleBusy(benchmark::State &state) {
    vedranoSetConsole(VEDRANO_CONSOLE_SILENT, nullptr, nullptr);
    tool::Settings s = commandDefaults();
    s.busy = 3;
    feed(
        state, [s] { return makeCommandRule(s); }, false);
}

void BM_mog2(benchmark::State &state) {
    feed(state, makeMog2, false);
}
void BM_commandRuleWarm(benchmark::State &state) {
    commandRule(state, true);
}
void BM_mog2Warm(benchmark::State &state) {
    feed(state, makeMog2, true);
}

} // namespace

BENCHMARK(BM_commandRule)->DenseRange(0, 5)->ArgName("scene");
BENCHMARK(BM_commandRuleBusy)->Arg(5)->ArgName("scene");
BENCHMARK(BM_mog2)->DenseRange(0, 5)->ArgName("scene");
BENCHMARK(BM_commandRuleWarm)->DenseRange(0, 5)->ArgName("scene");
BENCHMARK(BM_mog2Warm)->DenseRange(0, 5)->ArgName("scene");

BENCHMARK_MAIN();
