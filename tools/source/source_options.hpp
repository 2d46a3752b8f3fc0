// The source's options: what to open and how it is held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tool {

struct OptionGroup;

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
    int32_t decoderThreads = 0;        // FFmpeg's decoder threads; 0 its own choice
    std::string rtspTransport = "tcp"; // tcp or udp
};

// Registers SOURCE, --timeout, --reconnect and the rest, with their checks.
void addSourceOptions(OptionGroup group, SourceOptions &options);

} // namespace tool
