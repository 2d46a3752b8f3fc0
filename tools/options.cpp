#include "options.hpp"

#include "config_file.hpp"
#include "output_checks.hpp"

#include <vedrano.h>

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <tuple>

namespace tool {
namespace {

bool allDigits(const std::string &text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A setting given as an option goes through the same check as every other
// way of changing it; the message names the option.
OptionCheck settingCheck(CLI::App &app, Settings &settings, const char *option, const char *key,
                         std::shared_ptr<std::string> text) {
    return [&app, &settings, option, key, text]() -> std::string {
        if (app.count(option) == 0)
            return "";
        if (auto message = applySetting(settings, key, *text))
            return std::string(option) + ": " + *message;
        return "";
    };
}

// ---- The command's detection rule ---------------------------------------------

std::string shortNumber(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// --channel, --learn, --light-change, --shake, --mask, --ignore and --hold,
// with the command's defaults; registered after --grid, whose check must run
// first for --ignore.
void addDetectionRuleOptions(OptionGroup g, Options &o) {
    CLI::App &app = g.app;
    Settings &s = o.settings;
    s.channel = kDefaultChannel;
    s.learn = kDefaultLearn;
    s.hold = kDefaultHold;
    s.lightChange = kDefaultLightChange;
    s.shake = kDefaultShake;
    const std::pair<const char *, const char *> keyed[] = {
        {"--channel", "channel"}, {"--learn", "learn"}, {"--light-change", "light_change"},
        {"--shake", "shake"},     {"--mask", "mask"},   {"--hold", "hold"}};
    std::shared_ptr<std::string> text[std::size(keyed)];
    for (auto &t : text)
        t = std::make_shared<std::string>();
    app.add_option("--channel", *text[0],
                   "which channel differences count: first, any (the largest) or luma")
        ->default_str("any");
    app.add_option("--learn", *text[1],
                   "seconds for the reference to follow the scene; 0 keeps the first frame")
        ->default_str(shortNumber(kDefaultLearn));
    app.add_option("--light-change", *text[2],
                   "share of the picture that, changing at once, is light and not motion (1: off)")
        ->default_str(shortNumber(kDefaultLightChange));
    app.add_option("--shake", *text[3], "tolerate a camera shake of 1-2 pixels: on or off")
        ->default_str(kDefaultShake ? "on" : "off");
    app.add_option("--mask", *text[4], "a picture whose mostly black cells are never watched");
    app.add_option("--hold", *text[5], "seconds a cell stays active after its last change")
        ->default_str(shortNumber(kDefaultHold));
    auto ignore = std::make_shared<std::vector<std::string>>();
    app.add_option("--ignore", *ignore, "a cell COL,ROW that is never watched (repeatable)")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    for (size_t k = 0; k < std::size(keyed); ++k)
        g.checks.push_back(settingCheck(app, s, keyed[k].first, keyed[k].second, text[k]));
    g.checks.push_back([&o, ignore]() -> std::string {
        for (const std::string &cell : *ignore)
            if (auto message = applySetting(o.settings, "ignore", cell))
                return "--ignore: " + *message;
        if (!o.settings.maskFile.empty()) {
            std::string error;
            if (loadMaskPicture(o.settings.maskFile, error).empty())
                return "--mask: " + error;
        }
        if (o.run.renew == 1)
            return "--renew 1 would compare every frame with itself; for a reference that "
                   "follows the scene use --learn SECONDS";
        return "";
    });
}

// --binary and --verbose, which several outputs share, and --config.
void addCommonOptions(OptionGroup g, Options &o) {
    CLI::App &app = g.app;
    app.add_flag("--binary", o.common.binary, "cell states as 0/1 instead of -1/+1 (JSON, OSC)");
    app.add_flag("--verbose", o.common.verbose,
                 "the library's own console lines on standard error");
    addConfigOption(app, o.config);
    g.checks.push_back([&o]() -> std::string {
        if (!o.config.empty()) {
            // The hand-masked cells saved for this grid size come back.
            std::string error;
            if (auto config = loadConfig(o.config, error))
                applyConfigMask(*config, o.settings);
        }
        return "";
    });
}

} // namespace

void addDetectionOptions(OptionGroup g, Options &o) {
    CLI::App &app = g.app;
    auto grid = std::make_shared<std::string>("8x6"), delta = std::make_shared<std::string>(),
         threshold = std::make_shared<std::string>();
    app.add_option("--grid", *grid, "cells as COLSxROWS, at most 1000x1000")->default_str("8x6");
    app.add_option("--delta", *delta, "per-pixel change that counts, 0 to 255")->default_str("30");
    app.add_option("--threshold", *threshold, "fraction of a cell's pixels that must change, 0..1")
        ->default_str("0.05");
    // Counts are read as text, so a bad one is quoted as given, not converted.
    auto renew = std::make_shared<std::string>(), frames = std::make_shared<std::string>();
    app.add_option("--renew", *renew, "take a new reference every N frames (0: never)");
    app.add_option("--frames", *frames, "stop after N processed frames (0: all)");
    g.checks.push_back([&app, &o, renew, frames]() -> std::string {
        for (auto [option, text, field] : {std::tuple{"--renew", renew.get(), &o.run.renew},
                                           std::tuple{"--frames", frames.get(), &o.run.frames}}) {
            if (app.count(option) == 0)
                continue;
            if (!allDigits(*text) || text->size() > 12)
                return std::string(option) + " takes a whole number of frames from 0 to " +
                       "999999999999, not " + inQuotes(*text);
            *field = std::stol(*text);
        }
        return "";
    });
    g.checks.push_back(settingCheck(app, o.settings, "--grid", "grid", grid));
    g.checks.push_back(settingCheck(app, o.settings, "--delta", "delta", delta));
    g.checks.push_back(settingCheck(app, o.settings, "--threshold", "threshold", threshold));
    addDetectionRuleOptions(g, o);
}

std::optional<int> parseOptions(int argc, char **argv, Options &options) {
    CLI::App app{"Turns a camera or a clip into a grid of change detectors.", "vedrano"};
    std::vector<OptionCheck> checks;
    const OptionGroup group{app, checks};
    addSourceOptions(group, options.source);
    addDetectionOptions(group, options);
    addCommonOptions(group, options);
    options.outputs.clear();
    for (const OutputRow &row : outputTable()) {
        options.outputs.push_back(row.make());
        options.outputs.back()->addOptions(group, options);
    }

    auto usage = [&](const std::string &message) {
        std::cerr << "vedrano: " << message << "\n" << app.help() << std::flush;
        return 2;
    };
    app.set_version_flag(
        "--version", [] { return std::string("vedrano ") + vedranoVersion(); },
        "print the version and end");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForVersion &e) {
        std::cout << e.what() << "\n";
        return 0;
    } catch (const CLI::CallForHelp &) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::ParseError &e) {
        return usage(e.what());
    }
    for (const OptionCheck &check : checks)
        if (std::string error = check(); !error.empty())
            return usage(error);
    return std::nullopt;
}

} // namespace tool
