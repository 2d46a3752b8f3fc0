#include "options.hpp"

#include "completion.hpp"
#include "config_file.hpp"
#include "log.hpp"
#include "output_checks.hpp"

#include <vedrano.h>

#include <CLI/CLI.hpp>

#include <algorithm>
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
        ->type_name("first|any|luma")
        ->default_str("any");
    app.add_option("--learn", *text[1],
                   "seconds for the reference to follow the scene; 0 keeps the first frame")
        ->type_name("SECONDS")
        ->default_str(shortNumber(kDefaultLearn));
    app.add_option("--light-change", *text[2],
                   "share of the picture that, changing at once, is light and not motion (1: off)")
        ->type_name("SHARE")
        ->default_str(shortNumber(kDefaultLightChange));
    app.add_option("--shake", *text[3], "tolerate a camera shake of 1-2 pixels: on or off")
        ->type_name("on|off")
        ->default_str(kDefaultShake ? "on" : "off");
    app.add_option("--mask", *text[4], "a picture whose mostly black cells are never watched")
        ->type_name("FILE");
    app.add_option("--hold", *text[5], "seconds a cell stays active after its last change")
        ->type_name("SECONDS")
        ->default_str(shortNumber(kDefaultHold));
    auto ignore = std::make_shared<std::vector<std::string>>();
    app.add_option("--ignore", *ignore, "a cell COL,ROW that is never watched (repeatable)")
        ->type_name("COL,ROW")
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

// --config, what the command says on standard error, and --binary, which
// several outputs share.
void addCommonOptions(OptionGroup g, Options &o, const char *general, const char *outputs) {
    CLI::App &app = g.app;
    app.option_defaults()->group(general);
    addConfigOption(app, o.config);
    app.get_config_ptr()->group(general);
    app.add_flag("--verbose", o.common.verbose,
                 "the library's own console lines on standard error");
    auto level = std::make_shared<std::string>();
    app.add_option("--log-level", *level,
                   "what goes to standard error: error, warning, info (all the command's own "
                   "lines) or debug (FFmpeg's and OpenCV's too)")
        ->type_name("error|warning|info|debug")
        ->default_str("info");
    CLI::Option *quiet =
        app.add_flag("--quiet")->description("errors and warnings only (--log-level warning)");
    app.option_defaults()->group(outputs);
    app.add_flag("--binary", o.common.binary, "cell states as 0/1 instead of -1/+1 (JSON, OSC)");
    g.checks.push_back([level, quiet]() -> std::string {
        LogLevel chosen = LogLevel::Info;
        if (quiet->count() > 0)
            chosen = LogLevel::Warning;
        if (!level->empty()) {
            const auto named = logLevelNamed(*level);
            if (!named)
                return "--log-level takes error, warning, info or debug, not " + inQuotes(*level);
            if (quiet->count() > 0 && *named != LogLevel::Warning)
                return "--quiet and --log-level " + *level + " contradict each other";
            chosen = *named;
        }
        setLogLevel(chosen);
        return "";
    });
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
    app.add_option("--grid", *grid, "cells as COLSxROWS, at most 1000x1000")
        ->type_name("COLSxROWS")
        ->default_str("8x6");
    app.add_option("--delta", *delta, "per-pixel change that counts, 0 to 255")
        ->type_name("N")
        ->default_str("30");
    app.add_option("--threshold", *threshold, "fraction of a cell's pixels that must change, 0..1")
        ->type_name("SHARE")
        ->default_str("0.05");
    // Counts are read as text, so a bad one is quoted as given, not converted.
    auto renew = std::make_shared<std::string>(), frames = std::make_shared<std::string>();
    app.add_option("--renew", *renew, "take a new reference every N frames (0: never)")
        ->type_name("N");
    app.add_option("--frames", *frames, "stop after N processed frames (0: all)")->type_name("N");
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

namespace {

// Edits (insertions, deletions, substitutions) between two option names.
size_t editDistance(const std::string &a, const std::string &b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The one long option close to `given`, when exactly one is.
std::optional<std::string> closeOption(const CLI::App &app, const std::string &given) {
    const std::string word = given.substr(0, given.find('='));
    const size_t bound = std::max<size_t>(2, word.size() / 4);
    std::optional<std::string> best;
    size_t bestDistance = bound + 1;
    bool tie = false;
    for (const CLI::Option *option : app.get_options()) {
        for (const std::string &name : option->get_lnames()) {
            const size_t d = editDistance(word, "--" + name);
            if (d < bestDistance) {
                best = "--" + name;
                bestDistance = d;
                tie = false;
            } else if (d == bestDistance && best != "--" + name) {
                tie = true;
            }
        }
    }
    if (tie)
        return std::nullopt;
    return best;
}

// What the words CLI11 did not take are, in one line.
std::string unexpected(const CLI::App &app, const std::vector<std::string> &extra) {
    const std::string &word = extra.front();
    if (word.rfind("-", 0) != 0)
        return "one source at most; " + inQuotes(word) + " is one too many";
    std::string message = word.substr(0, word.find('=')) + " is not an option";
    if (auto close = closeOption(app, word))
        message += "; did you mean " + *close + "?";
    return message;
}

// The groups of --help, in their order.
constexpr const char *kGeneralGroup = "General";
constexpr const char *kSourceGroup = "Source";
constexpr const char *kDetectionGroup = "Detection";
constexpr const char *kOutputsGroup = "Outputs";

} // namespace

std::optional<int> parseOptions(int argc, char **argv, Options &options) {
    CLI::App app{"Turns a camera or a clip into a grid of change detectors.", "vedrano"};
    std::vector<OptionCheck> checks;
    const OptionGroup group{app, checks};
    app.set_help_flag("-h,--help", "print this help and end")->group(kGeneralGroup);
    app.option_defaults()->group(kSourceGroup);
    addSourceOptions(group, options.source);
    app.option_defaults()->group(kDetectionGroup);
    addDetectionOptions(group, options);
    addCommonOptions(group, options, kGeneralGroup, kOutputsGroup);
    options.outputs.clear();
    for (const OutputRow &row : outputTable()) {
        app.option_defaults()->group(row.group ? row.group : kOutputsGroup);
        options.outputs.push_back(row.make());
        options.outputs.back()->addOptions(group, options);
    }
    app.option_defaults()->group(kOutputsGroup);
    // Hidden: the build writes the completion scripts with it.
    std::string shell;
    app.add_option("--completion", shell, "print the completion script for a shell")->group("");
    // Unknown words are told by name, with the option meant when one is close.
    app.allow_extras();

    // One line, so the error does not scroll away under the help.
    auto usage = [&](const std::string &message) {
        std::cerr << "vedrano: " << message << " (see vedrano --help)\n" << std::flush;
        return 2;
    };
    app.set_version_flag(
           "--version", [] { return std::string("vedrano ") + vedranoVersion(); },
           "print the version and end")
        ->group(kGeneralGroup);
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
    if (const auto extra = app.remaining(); !extra.empty())
        return usage(unexpected(app, extra));
    if (!shell.empty()) {
        const auto script = completionScript(app, shell);
        if (!script)
            return usage("--completion takes bash, zsh or fish, not " + inQuotes(shell));
        std::cout << *script;
        return 0;
    }
    for (const OptionCheck &check : checks)
        if (std::string error = check(); !error.empty())
            return usage(error);
    return std::nullopt;
}

} // namespace tool
