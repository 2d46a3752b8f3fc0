// Command-line options of the vedrano command.  The core registers the
// source, detection and run options; every output registers its own, through
// its row in the table of outputs (outputs.hpp).
#pragma once

#include "config_file.hpp"
#include "outputs.hpp"
#include "pipeline.hpp"
#include "source/source_options.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace tool {

// How long the run goes and when the reference is renewed.
struct RunOptions {
    long renew = 0;  // a new reference every `renew` frames; 0 keeps the first
    long frames = 0; // stop after this many processed frames; 0: run to the end
};

// What several outputs share.
struct CommonOutputOptions {
    bool binary = false;  // cell states as 0/1 in JSON lines, OSC and MQTT
    bool verbose = false; // the library's console lines on standard error
};

struct Options {
    SourceOptions source;
    Settings settings;    // the detection settings, through their table
    SettingLimits limits; // what the outputs bound them to, for every later change
    RunOptions run;
    CommonOutputOptions common;
    std::string config;        // --config FILE, which the dashboard's "save" rewrites
    ConfigSettings configFile; // the detection keys the file holds, with their lines
    // One per row of the table of outputs, in its order, each with its options.
    std::vector<std::unique_ptr<OutputKind>> outputs;

    // The kind of output of type K; null when the table has none.
    template <class K> const K *output() const {
        for (const auto &kind : outputs)
            if (auto *k = dynamic_cast<const K *>(kind.get()))
                return k;
        return nullptr;
    }
};

// A check that runs after parsing, in registration order: "" when the value
// is good, else the usage message.
using OptionCheck = std::function<std::string()>;

struct OptionGroup {
    CLI::App &app;
    std::vector<OptionCheck> &checks;
};

void addDetectionOptions(OptionGroup group, Options &options);

// Parses the command line.  Returns the exit status to leave with when the
// program must not go on (0 after --help or --version, 2 after a usage
// error, with the message printed), or nothing when it should run.
std::optional<int> parseOptions(int argc, char **argv, Options &options);

} // namespace tool
