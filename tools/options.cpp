#include "options.hpp"

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <iostream>

namespace tool {
namespace {

// A count of one to six digits, or -1.
int count(const std::string &digits) {
    if (digits.empty() || digits.size() > 6 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stoi(digits);
}

// "COLSxROWS" with both counts at least 1.
std::string parseGrid(const std::string &text, Options &options) {
    const auto x = text.find('x');
    const int cols = x == std::string::npos ? -1 : count(text.substr(0, x));
    const int rows = x == std::string::npos ? -1 : count(text.substr(x + 1));
    if (cols < 0 || rows < 0)
        return "--grid takes COLSxROWS, for example 8x6";
    options.cols = cols;
    options.rows = rows;
    if (options.cols < 1 || options.rows < 1)
        return "--grid needs at least one column and one row";
    return "";
}

std::string parseOsc(const std::string &text, Options &options) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return "--osc takes HOST:PORT, for example 127.0.0.1:9000";
    options.oscHost = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
        return "--osc needs a port number from 1 to 65535";
    options.oscPort = std::stoi(port);
    if (options.oscPort < 1 || options.oscPort > 65535)
        return "--osc needs a port number from 1 to 65535";
    return "";
}

// ---- Detection options ------------------------------------------------------

std::string shortNumber(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

struct DetectionText {
    std::string channel, learn, hold, lightChange, shake, mask;
    std::vector<std::string> ignore;
};

void addDetectionOptions(CLI::App &app, DetectionText &t) {
    app.add_option("--channel", t.channel,
                   "which channel differences count: first, any (the largest) or luma")
        ->default_str("any");
    app.add_option("--learn", t.learn,
                   "seconds for the reference to follow the scene; 0 keeps the first frame")
        ->default_str(shortNumber(kDefaultLearn));
    app.add_option("--light-change", t.lightChange,
                   "share of the picture that changing at once is light, not motion (1: off)")
        ->default_str(shortNumber(kDefaultLightChange));
    app.add_option("--shake", t.shake, "tolerate a camera shake of 1-2 pixels: on or off")
        ->default_str(kDefaultShake ? "on" : "off");
    app.add_option("--mask", t.mask, "a picture whose mostly black cells are never watched");
    app.add_option("--ignore", t.ignore, "a cell COL,ROW that is never watched (repeatable)")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--hold", t.hold, "seconds a cell stays active after its last change")
        ->default_str(shortNumber(kDefaultHold));
}

// Validates the detection options as every other way of changing a setting
// does; the grid must be known first, for --ignore.
std::string finishDetectionOptions(const DetectionText &t, Options &options) {
    if (options.renew == 1)
        return "--renew 1 would compare every frame with itself; for a reference that follows "
               "the scene use --learn SECONDS";
    Settings s = detectionSettings(options);
    const std::pair<const char *, const std::string *> given[] = {
        {"channel", &t.channel},          {"learn", &t.learn}, {"hold", &t.hold},
        {"light_change", &t.lightChange}, {"shake", &t.shake}, {"mask", &t.mask}};
    for (const auto &[key, value] : given)
        if (!value->empty())
            if (auto error = applySetting(s, key, *value))
                return "--" + *error;
    if (!s.maskFile.empty()) {
        std::string error;
        if (loadMaskPicture(s.maskFile, error).empty())
            return "--mask: " + error;
    }
    for (const std::string &cell : t.ignore)
        if (auto error = applySetting(s, "ignore", cell))
            return "--" + *error;
    options.channel = s.channel;
    options.learn = s.learn;
    options.hold = s.hold;
    options.lightChange = s.lightChange;
    options.shake = s.shake;
    options.maskFile = s.maskFile;
    options.ignore = s.ignore;
    return "";
}

} // namespace

Settings detectionSettings(const Options &o) {
    Settings s;
    s.cols = o.cols;
    s.rows = o.rows;
    s.delta = o.delta;
    s.threshold = o.threshold;
    s.channel = o.channel;
    s.learn = o.learn;
    s.hold = o.hold;
    s.lightChange = o.lightChange;
    s.shake = o.shake;
    s.maskFile = o.maskFile;
    s.ignore = o.ignore;
    return s;
}

std::optional<int> parseOptions(int argc, char **argv, Options &options) {
    CLI::App app{"Turns a camera or a clip into a grid of change detectors.", "vedrano"};
    std::string grid = "8x6", osc;
    double threshold = options.threshold;
    app.add_option("source", options.source,
                   "camera index, video file, image-sequence pattern or stream URL "
                   "(default: camera 0, else the sample clip)");
    app.add_option("--grid", grid, "cells as COLSxROWS")->default_val("8x6");
    app.add_option("--delta", options.delta, "per-pixel change that counts, 0 or more")
        ->check(CLI::NonNegativeNumber)
        ->default_val(30);
    app.add_option("--threshold", threshold, "fraction of a cell's pixels that must change, 0..1")
        ->default_val(0.05);
    app.add_option("--renew", options.renew, "take a new reference every N frames (0: never)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--frames", options.frames, "stop after N processed frames (0: all)")
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--json", options.json, "one JSON object per frame on standard output");
    app.add_option("--osc", osc, "send OSC over UDP to HOST:PORT");
    app.add_flag("--preview", options.preview,
                 "show the painted preview window (Escape or q quits)");
    app.add_option("--snapshot", options.snapshot,
                   "write the last frame with its active cells (PNG)");
    app.add_option("--heatmap", options.heatmap,
                   "write the reference tinted by cell activity (PNG)");
    DetectionText detection;
    addDetectionOptions(app, detection);

    auto usage = [&](const std::string &message) {
        std::cerr << "vedrano: " << message << "\n" << app.help() << std::flush;
        return 2;
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::ParseError &e) {
        return usage(e.what());
    }
    if (std::string error = parseGrid(grid, options); !error.empty())
        return usage(error);
    if (!std::isfinite(threshold) || threshold < 0.0 || threshold > 1.0)
        return usage("--threshold takes a number from 0 to 1");
    options.threshold = static_cast<float>(threshold);
    if (std::string error = finishDetectionOptions(detection, options); !error.empty())
        return usage(error);
    if (!osc.empty()) {
        if (std::string error = parseOsc(osc, options); !error.empty())
            return usage(error);
        if (options.cols > kMaxOscColumns)
            return usage("--osc supports grids of at most " + std::to_string(kMaxOscColumns) +
                         " columns (one row must fit one datagram)");
    }
    if (!options.source.empty() &&
        options.source.find_first_not_of("0123456789") == std::string::npos) {
        if (options.source.size() > 6)
            return usage("camera index out of range: " + options.source);
        options.camera = std::stoi(options.source);
    }
    return std::nullopt;
}

} // namespace tool
