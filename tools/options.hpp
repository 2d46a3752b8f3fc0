// Command-line options of the vedrano command.
#pragma once

#include "output_checks.hpp"

#include <cstdint>
#include <optional>
#include <string>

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
    bool preview = false;
    // Outputs, checked before the source is opened.
    std::optional<OscTarget> osc; // resolved once
    bool binary = false;          // cell states as 0/1 in JSON and OSC
    bool verbose = false;         // the library's console lines on standard error
    std::string snapshot, heatmap;
};

// The most grid columns whose /vedrano/row message fits one datagram.
inline constexpr int32_t kMaxOscColumns = 280;

// Parses the command line.  Returns the exit status to leave with when the
// program must not go on (0 after --help or --version, 2 after a usage
// error, 1 for an output path that cannot be written, with the message
// printed), or nothing when it should run.
std::optional<int> parseOptions(int argc, char **argv, Options &options);

} // namespace tool
