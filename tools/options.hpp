// Command-line options of the vedrano command.
#pragma once

#include "decision.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tool {

struct Options {
    std::string source;            // empty: camera 0, else the sample clip
    std::optional<int32_t> camera; // set when the source is a camera index
    int32_t cols = 8, rows = 6;
    int32_t delta = 30;
    float threshold = 0.05f;
    long renew = 0;  // a new reference every `renew` frames; 0 keeps the first
    long frames = 0; // stop after this many processed frames; 0: run to the end
    bool json = false;
    std::string oscHost;
    int oscPort = 0;
    bool preview = false;
    std::string snapshot, heatmap;

    // Detection: the command's rule and the library's extensions, with the
    // defaults chosen on the scenes of docs/detection.md.
    Channel channel = kDefaultChannel;
    double learn = kDefaultLearn;
    double hold = kDefaultHold;
    double lightChange = kDefaultLightChange;
    bool shake = kDefaultShake;
    std::string maskFile;
    std::vector<Cell> ignore;
};

// The detection settings the options ask for, grid, delta and threshold too.
Settings detectionSettings(const Options &options);

// The most grid columns whose /vedrano/row message fits one datagram.
inline constexpr int32_t kMaxOscColumns = 280;

// Parses the command line.  Returns the exit status to leave with when the
// program must not go on (0 after --help, 2 after a usage error, with the
// message printed), or nothing when it should run.
std::optional<int> parseOptions(int argc, char **argv, Options &options);

} // namespace tool
