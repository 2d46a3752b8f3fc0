#include "options.hpp"

#include "event_command.hpp"
#include "mqtt_output.hpp"

#include <CLI/CLI.hpp>

#include <cmath>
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

// Motion events, their pictures and clips, --on-event and MQTT.
void addEventOptions(CLI::App &app, Options &o) {
    app.add_option("--min-cells", o.minCells, "active cells that count as motion")
        ->check(CLI::Range(1L, 1000000L))
        ->default_val(o.minCells);
    app.add_option("--min-frames", o.minFrames, "frames in a row with them before motion_start")
        ->check(CLI::Range(1L, 1000000L))
        ->default_val(o.minFrames);
    app.add_option("--event-gap", o.eventGap, "seconds with fewer before motion_end")
        ->check(CLI::Range(0.0, 86400.0))
        ->default_val(o.eventGap);
    app.add_option("--snapshot-dir", o.snapshotDir,
                   "write a picture of each event's start and best frame here");
    app.add_option("--snapshot-format", o.snapshotFormat, "jpg or png")
        ->check(CLI::IsMember({"jpg", "png"}))
        ->default_val(o.snapshotFormat);
    app.add_option("--clip-dir", o.clipDir, "write a clip of each event here (MJPEG AVI)");
    app.add_option("--pre", o.pre, "seconds of clip before an event")
        ->check(CLI::Range(0.0, 60.0))
        ->default_val(o.pre);
    app.add_option("--post", o.post, "seconds of clip after an event")
        ->check(CLI::Range(0.0, 60.0))
        ->default_val(o.post);
    app.add_option("--keep", o.keep, "keep the files of the newest N events (0: all)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--on-event", o.onEvent,
                   "run \"PROGRAM ARG...\" for each event, its facts in VEDRANO_* variables");
    app.add_option("--on-event-timeout", o.onEventTimeout,
                   "seconds before an --on-event program is stopped")
        ->check(CLI::Range(0.1, 86400.0))
        ->default_val(o.onEventTimeout);
    app.add_option("--mqtt", o.mqtt, "publish to mqtt://[USER@]HOST[:PORT][/PREFIX] or mqtts://");
    app.add_option("--mqtt-cafile", o.mqttCafile, "certificate authority for mqtts://")
        ->check(CLI::ExistingFile);
    app.add_option("--mqtt-password-file", o.mqttPasswordFile,
                   "the MQTT password, in a file of mode 0600 (else VEDRANO_MQTT_PASSWORD)");
    app.add_option("--mqtt-rate", o.mqttRate, "state messages a second at most")
        ->check(CLI::Range(0.0, 100.0))
        ->default_val(o.mqttRate);
    app.add_option("--name", o.name, "this camera's name on MQTT")->default_val(o.name);
    app.add_option("--ha-prefix", o.haPrefix, "home-automation discovery prefix")
        ->default_val(o.haPrefix);
    app.add_flag("--ha-remove", o.haRemove,
                 "clear this camera's retained MQTT messages and discovery configs, and exit");
}

std::string checkEventOptions(Options &o) {
    if (!o.onEvent.empty()) {
        std::vector<std::string> words;
        if (auto error = splitCommand(o.onEvent, words))
            return *error;
        if (!findProgram(words.front()))
            return "--on-event names a program that cannot be run: " + words.front();
    }
    if (!o.mqtt.empty()) {
        MqttSettings m;
        if (auto error = parseMqttUrl(o.mqtt, m))
            return *error;
        if (!m.tls && !o.mqttCafile.empty())
            return "--mqtt-cafile needs an mqtts:// URL";
    } else if (o.haRemove) {
        return "--ha-remove needs --mqtt";
    }
    if (o.name.empty() || o.haPrefix.empty())
        return "--name and --ha-prefix may not be empty";
    return "";
}

} // namespace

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

    addEventOptions(app, options);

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
    if (!osc.empty()) {
        if (std::string error = parseOsc(osc, options); !error.empty())
            return usage(error);
        if (options.cols > kMaxOscColumns)
            return usage("--osc supports grids of at most " + std::to_string(kMaxOscColumns) +
                         " columns (one row must fit one datagram)");
    }
    if (std::string error = checkEventOptions(options); !error.empty())
        return usage(error);
    if (!options.source.empty() &&
        options.source.find_first_not_of("0123456789") == std::string::npos) {
        if (options.source.size() > 6)
            return usage("camera index out of range: " + options.source);
        options.camera = std::stoi(options.source);
    }
    return std::nullopt;
}

} // namespace tool
