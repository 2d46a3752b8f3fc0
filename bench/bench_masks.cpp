// What a config file with a large hand mask costs: the command's start
// (reading the file through its options) and the page's "save", on a grid
// of up to 1000 x 1000 cells.
#include "config_file.hpp"
#include "options.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// A 1000 x 1000 grid whose mask has every cell (0), every other one (1) or
// none (2), saved as "save" writes it.
struct MaskedFile {
    explicit MaskedFile(int64_t which, int32_t side = 1000) {
        path = (fs::temp_directory_path() /
                ("vedrano-bench-masks-" + std::to_string(getpid()) + "-" + std::to_string(which)))
                   .string() +
               ".toml";
        const std::string grid = std::to_string(side) + "x" + std::to_string(side);
        std::ofstream(path) << "source = \"clip.avi\"\n[detection]\ngrid = \"" << grid << "\"\n";
        settings = tool::Settings{};
        tool::applySetting(settings, "grid", grid);
        for (int32_t r = 0; r < side; ++r)
            for (int32_t c = 0; c < side; ++c)
                if (which == 0 || (which == 1 && (c + r) % 2 == 0))
                    settings.handMask.insert({c, r});
        if (auto error = tool::saveDetection(path, settings))
            std::cerr << *error << "\n";
    }
    ~MaskedFile() { fs::remove(path); }
    std::string path;
    tool::Settings settings;
};

const char *label(int64_t which) {
    return which == 0 ? "all masked" : which == 1 ? "half masked" : "none masked";
}

void load(benchmark::State &state) {
    MaskedFile file(state.range(0));
    for (auto _ : state) {
        std::vector<std::string> args = {"vedrano", "--config", file.path};
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        tool::Options options;
        const auto status = tool::parseOptions(static_cast<int>(argv.size()), argv.data(), options);
        if (status || options.settings.handMask.size() != file.settings.handMask.size())
            state.SkipWithError("the file did not read back");
        benchmark::DoNotOptimize(options);
    }
    state.SetLabel(label(state.range(0)));
    state.counters["cells"] = static_cast<double>(file.settings.handMask.size());
    state.counters["bytes"] = static_cast<double>(fs::file_size(file.path));
}

void save(benchmark::State &state) {
    MaskedFile file(state.range(0));
    for (auto _ : state)
        if (auto error = tool::saveDetection(file.path, file.settings))
            state.SkipWithError(error->c_str());
    state.SetLabel(label(state.range(0)));
    state.counters["cells"] = static_cast<double>(file.settings.handMask.size());
}

// toml11 alone on the saved file, comments kept as the command keeps them.
void parseOnly(benchmark::State &state) {
    MaskedFile file(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(tool::loadConfig(file.path));
    state.SetLabel(label(state.range(0)));
}

BENCHMARK(load)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(save)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(parseOnly)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
