// Command-line options of the vedrano command, one sub-struct per group.  Each
// group registers its own options and its own checks, so a new output adds a
// group here without touching the others.
#pragma once

#include "config_file.hpp"
#include "output_checks.hpp"
#include "outputs/web/web_options.hpp"
#include "pipeline.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace tool {

// Where frames come from and how the source is held.
struct SourceOptions {
    std::string source;            // as given; empty when none was
    bool given = false;            // a SOURCE argument was on the command line
    std::optional<int32_t> camera; // set when the source is a camera index
    double timeout = 5.0;          // seconds for opening and for each read
    std::optional<bool> reconnect; // unset: on for live sources, off for files
    double reconnectFor = 60.0;    // seconds of trying; 0 tries for ever
    bool loop = false;             // rewind a file at its end
    std::optional<bool> realtime;  // unset: at the file's rate only with a network output
    double fps = 0.0;              // a cap on processed frames per second; 0 none
    int32_t width = 0, height = 0; // asked of cameras; 0 x 0 the library's default
    std::optional<double> exposure;
    std::optional<bool> autoExposure, autoWb;
    bool listCameras = false;
};

// How long the run goes and when the reference is renewed.
struct RunOptions {
    long renew = 0;  // a new reference every `renew` frames; 0 keeps the first
    long frames = 0; // stop after this many processed frames; 0: run to the end
};

// The outputs the command has always had.
struct OutputOptions {
    bool json = false;
    std::optional<OscTarget> osc; // resolved once, before the source opens
    bool binary = false;          // cell states as 0/1 in JSON lines and OSC
    bool verbose = false;         // the library's console lines on standard error
    bool preview = false;
    std::string snapshot, heatmap;
};

// Motion events, their pictures and clips, --on-event and MQTT.
struct EventOptions {
    long minCells = 1, minFrames = 2;
    double eventGap = 2.0;
    std::string snapshotDir, snapshotFormat = "jpg", clipDir;
    double pre = 2.0, post = 2.0;
    long keep = 0;
    std::string onEvent;
    double onEventTimeout = 10.0;
    std::string mqtt, mqttCafile, mqttPasswordFile, name = "vedrano", haPrefix = "homeassistant";
    double mqttRate = 2.0;
    bool haRemove = false;
};

struct Options {
    SourceOptions source;
    Settings settings;    // the detection settings, through their table
    SettingLimits limits; // what the outputs bound them to, for every later change
    RunOptions run;
    OutputOptions outputs;
    WebOptions web;            // the dashboard and live control over OSC
    std::string config;        // --config FILE, which the dashboard's "save" rewrites
    ConfigSettings configFile; // the detection keys the file holds, with their lines
    EventOptions events;
};

// A check that runs after parsing, in registration order: "" when the value
// is good, else the usage message.
using OptionCheck = std::function<std::string()>;

struct OptionGroup {
    CLI::App &app;
    std::vector<OptionCheck> &checks;
};

void addSourceOptions(OptionGroup group, SourceOptions &options);
void addDetectionOptions(OptionGroup group, Options &options);
void addOutputOptions(OptionGroup group, Options &options);
// In web_options.cpp: --serve and the rest of the dashboard, --osc-listen, --config.
void addWebOptions(OptionGroup group, Options &options);
void addEventOptions(OptionGroup group, EventOptions &options); // in motion_events.cpp

// The most grid columns whose /vedrano/row message fits one datagram.
inline constexpr int32_t kMaxOscColumns = 280;

// Parses the command line.  Returns the exit status to leave with when the
// program must not go on (0 after --help or --version, 2 after a usage
// error, with the message printed), or nothing when it should run.
std::optional<int> parseOptions(int argc, char **argv, Options &options);

// A network output is on: files then play at their own frame rate.
bool hasNetworkOutput(const Options &options);

} // namespace tool
