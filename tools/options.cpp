#include "options.hpp"
#include "pipeline.hpp"

#include <vedrano.h>

#include <CLI/CLI.hpp>

#include <iostream>

namespace tool {

std::optional<int> parseOptions(int argc, char **argv, Options &options) {
    CLI::App app{"Turns a camera or a clip into a grid of change detectors.", "vedrano"};
    std::string grid = "8x6", delta = "30", threshold = "0.05", osc;
    app.add_option("source", options.source,
                   "camera index, video file, image-sequence pattern or stream URL "
                   "(default: camera 0, else the sample clip)");
    app.add_option("--grid", grid, "cells as COLSxROWS, at most 1000x1000")->default_val("8x6");
    app.add_option("--delta", delta, "per-pixel change that counts, 0 to 255")->default_val(30);
    app.add_option("--threshold", threshold, "fraction of a cell's pixels that must change, 0..1")
        ->default_val(0.05);
    app.add_option("--renew", options.renew, "take a new reference every N frames (0: never)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--frames", options.frames, "stop after N processed frames (0: all)")
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--json", options.json, "one JSON object per frame on standard output");
    app.add_option("--osc", osc, "send OSC over UDP to HOST:PORT or [IPV6]:PORT");
    app.add_flag("--binary", options.binary, "cell states as 0/1 instead of -1/+1 (JSON, OSC)");
    app.add_flag("--verbose", options.verbose, "the library's own lines on standard error");
    bool version = false;
    app.add_flag("--version", version, "print the version and exit");
    app.add_flag("--preview", options.preview,
                 "show the painted preview window (Escape or q quits)");
    app.add_option("--snapshot", options.snapshot,
                   "write the last frame with its active cells (PNG)");
    app.add_option("--heatmap", options.heatmap,
                   "write the reference tinted by cell activity (PNG)");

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
    if (version) {
        std::cout << "vedrano " << vedranoVersion() << "\n";
        return 0;
    }
    Settings settings;
    for (const auto *key : {"grid", "delta", "threshold"}) {
        const std::string &value = *key == 'g' ? grid : *key == 'd' ? delta : threshold;
        if (auto error = applySetting(settings, key, value))
            return usage("--" + *error);
    }
    options.cols = settings.cols;
    options.rows = settings.rows;
    options.delta = settings.delta;
    options.threshold = static_cast<float>(settings.threshold);

    // Outputs: every value checked, and the OSC host resolved, before the
    // source is opened.
    if (app.count("--osc") > 0) {
        auto target = resolveOscTarget(osc);
        if (auto *problem = std::get_if<Problem>(&target))
            return usage(problem->message);
        options.osc = std::get<OscTarget>(target);
        if (options.cols > kMaxOscColumns)
            return usage("--osc supports grids of at most " + std::to_string(kMaxOscColumns) +
                         " columns (one row must fit one datagram), not " + inQuotes(grid));
    }
    std::vector<std::pair<std::string, std::string>> pictures;
    if (app.count("--snapshot") > 0)
        pictures.emplace_back("--snapshot", options.snapshot);
    if (app.count("--heatmap") > 0)
        pictures.emplace_back("--heatmap", options.heatmap);
    if (auto problem = checkPictureOptions(pictures)) {
        if (problem->status == 2)
            return usage(problem->message);
        std::cerr << "vedrano: " << problem->message << "\n" << std::flush;
        return problem->status;
    }
    if (!options.source.empty() &&
        options.source.find_first_not_of("0123456789") == std::string::npos) {
        if (options.source.size() > 6)
            return usage("camera index out of range: " + inQuotes(options.source));
        options.camera = std::stoi(options.source);
    }
    return std::nullopt;
}

} // namespace tool
