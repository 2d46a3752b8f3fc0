#include "options.hpp"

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

// "WxH" with both sides from 1 to 16384.
bool parseSize(const std::string &text, int32_t &width, int32_t &height) {
    const auto x = text.find('x');
    if (x == std::string::npos)
        return false;
    const std::string w = text.substr(0, x), h = text.substr(x + 1);
    if (!allDigits(w) || !allDigits(h) || w.size() > 5 || h.size() > 5)
        return false;
    width = std::stoi(w);
    height = std::stoi(h);
    return width >= 1 && height >= 1 && width <= 16384 && height <= 16384;
}

} // namespace

void addSourceOptions(OptionGroup g, SourceOptions &o) {
    CLI::App &app = g.app;
    app.add_option("source", o.source,
                   "camera index, /dev/video*, video file, image-sequence pattern or stream URL "
                   "(default: camera 0, else the sample clip)");
    app.add_option("--timeout", o.timeout,
                   "seconds to wait for the source to open and for each frame")
        ->default_val(5);
    auto *reconnect =
        app.add_flag("--reconnect")->description("reopen a lost source (default for live sources)");
    auto *noReconnect = app.add_flag("--no-reconnect")
                            ->description("end when the source is lost (default for files)");
    reconnect->excludes(noReconnect);
    app.add_option("--reconnect-for", o.reconnectFor,
                   "seconds to keep trying to reopen a lost source (0: for ever)")
        ->default_val(60);
    app.add_flag("--loop", o.loop, "play a file again from the start at its end");
    auto *realtime = app.add_flag("--realtime")->description("play files at their own frame rate");
    auto *noRealtime = app.add_flag("--no-realtime")
                           ->description("play files as fast as they decode, even with --osc");
    realtime->excludes(noRealtime);
    app.add_option("--fps", o.fps, "process at most N frames per second");
    auto size = std::make_shared<std::string>();
    app.add_option("--size", *size, "frame size asked of a camera, WxH (default 320x240)");
    app.add_option("--exposure", o.exposure, "a camera's exposure, in the camera's own units");
    auto autoExposure = std::make_shared<std::string>(), autoWb = std::make_shared<std::string>();
    app.add_option("--auto-exposure", *autoExposure, "a camera's automatic exposure, on or off");
    app.add_option("--auto-wb", *autoWb, "a camera's automatic white balance, on or off");
    app.add_flag("--list-cameras", o.listCameras, "list the cameras (/dev/video*) and end");

    g.checks.push_back([&app, &o, reconnect, noReconnect, realtime, noRealtime, size, autoExposure,
                        autoWb]() -> std::string {
        o.given = app.count("source") > 0;
        if (o.given && o.source.find_first_not_of(" \t\r\n\v\f") == std::string::npos)
            return "the source is empty; give a camera index, a file or a URL";
        if (allDigits(o.source)) {
            if (o.source.size() > 6)
                return "camera index out of range: " + inQuotes(o.source);
            o.camera = std::stoi(o.source);
        }
        if (!std::isfinite(o.timeout) || o.timeout <= 0 || o.timeout > 86400)
            return "--timeout takes seconds above 0, at most 86400";
        if (!std::isfinite(o.reconnectFor) || o.reconnectFor < 0 || o.reconnectFor > 1e7)
            return "--reconnect-for takes seconds from 0 (for ever) up";
        if (reconnect->count() > 0)
            o.reconnect = true;
        if (noReconnect->count() > 0)
            o.reconnect = false;
        if (realtime->count() > 0)
            o.realtime = true;
        if (noRealtime->count() > 0)
            o.realtime = false;
        if (app.count("--fps") && (!std::isfinite(o.fps) || o.fps <= 0 || o.fps > 10000))
            return "--fps takes a rate above 0, at most 10000";
        if (!size->empty() && !parseSize(*size, o.width, o.height))
            return "--size takes WxH, for example 640x480";
        if (o.exposure && !std::isfinite(*o.exposure))
            return "--exposure takes a number";
        if (!autoExposure->empty() && !(o.autoExposure = parseSwitch(*autoExposure)))
            return "--auto-exposure takes on or off";
        if (!autoWb->empty() && !(o.autoWb = parseSwitch(*autoWb)))
            return "--auto-wb takes on or off";
        return "";
    });
}

void addDetectionOptions(OptionGroup g, Options &o) {
    CLI::App &app = g.app;
    // One option per row of the settings table, named, described and
    // defaulted by it.  Values are read as text, so a bad one is quoted as given.
    struct Given {
        std::string one;
        std::vector<std::string> many;
    };
    const auto rows = settingRows();
    auto given = std::make_shared<std::vector<Given>>(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const SettingRow &row = rows[k];
        CLI::Option *option = row.repeatable
                                  ? app.add_option(optionName(row), (*given)[k].many, row.help)
                                        ->allow_extra_args(false)
                                        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                                  : app.add_option(optionName(row), (*given)[k].one, row.help);
        if (*row.initial)
            option->default_str(row.initial);
    }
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
    // In the table's order, so --ignore meets the grid it names cells of.  The
    // command line wins over the config file, key by key.
    g.checks.push_back([&app, &o, rows, given]() -> std::string {
        for (std::size_t k = 0; k < rows.size(); ++k) {
            const SettingRow &row = rows[k];
            const std::string option = optionName(row);
            if (app.count(option) > 0) {
                const Given &v = (*given)[k];
                for (const std::string &text :
                     row.repeatable ? v.many : std::vector<std::string>{v.one})
                    if (auto message = applySetting(o.settings, row.key, text))
                        return option + ": " + *message;
                continue;
            }
            if (auto message = applyConfigSettings(o.configFile, row, o.settings))
                throw CLI::ConfigError(*message);
        }
        if (auto message = applyConfigMask(o.configFile, o.settings))
            throw CLI::ConfigError(*message);
        if (o.run.renew == 1)
            return "--renew 1 would compare every frame with itself; for a reference that "
                   "follows the scene use --learn SECONDS";
        return "";
    });
}

void addOutputOptions(OptionGroup g, Options &o) {
    CLI::App &app = g.app;
    OutputOptions &out = o.outputs;
    auto osc = std::make_shared<std::string>();
    app.add_flag("--json", out.json, "one JSON object per frame or event on standard output");
    app.add_option("--osc", *osc, "send OSC over UDP to HOST:PORT or [IPV6]:PORT");
    app.add_flag("--binary", out.binary, "cell states as 0/1 instead of -1/+1 (JSON, OSC)");
    app.add_flag("--verbose", out.verbose, "the library's own console lines on standard error");
    app.add_flag("--preview", out.preview, "show the painted preview window (Escape or q quits)");
    app.add_option("--snapshot", out.snapshot, "write the last frame with its active cells (PNG)");
    app.add_option("--heatmap", out.heatmap, "write the reference tinted by cell activity (PNG)");
    g.checks.push_back([&app, &o, osc]() -> std::string {
        // Every output value is checked, and the OSC host resolved, before
        // the source is opened; a file that cannot be written is told later,
        // with status 1, when the outputs are made.
        if (app.count("--osc") > 0) {
            auto target = resolveOscTarget(*osc);
            if (auto *problem = std::get_if<Problem>(&target))
                return problem->message;
            o.outputs.osc = std::get<OscTarget>(target);
            // The same bound holds for every later change of the grid.
            o.limits.maxColumns = kMaxOscColumns;
            o.limits.columnsReason = "--osc supports grids of at most " +
                                     std::to_string(kMaxOscColumns) +
                                     " columns (one row must fit one datagram)";
            if (auto message = checkLimits(o.settings, o.limits))
                return *message;
        }
        std::vector<std::pair<std::string, std::string>> pictures;
        if (app.count("--snapshot") > 0)
            pictures.emplace_back("--snapshot", o.outputs.snapshot);
        if (app.count("--heatmap") > 0)
            pictures.emplace_back("--heatmap", o.outputs.heatmap);
        if (auto problem = checkPictureOptions(pictures); problem && problem->status == 2)
            return problem->message;
        return "";
    });
}

bool hasNetworkOutput(const Options &o) {
    return o.outputs.osc.has_value() || !o.web.serve.empty() || !o.events.mqtt.empty();
}

std::optional<int> parseOptions(int argc, char **argv, Options &options) {
    CLI::App app{"Turns a camera or a clip into a grid of change detectors.", "vedrano"};
    std::vector<OptionCheck> checks;
    const OptionGroup group{app, checks};
    addSourceOptions(group, options.source);
    addDetectionOptions(group, options);
    addOutputOptions(group, options);
    addWebOptions(group, options);
    addEventOptions(group, options.events);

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
    } catch (const CLI::ConfigError &e) {
        // A config file's error names its file, line and key; the help would bury it.
        std::cerr << "vedrano: " << e.what() << "\n" << std::flush;
        return 2;
    } catch (const CLI::ParseError &e) {
        return usage(e.what());
    }
    try {
        for (const OptionCheck &check : checks)
            if (std::string error = check(); !error.empty())
                return usage(error);
    } catch (const CLI::ConfigError &e) {
        std::cerr << "vedrano: " << e.what() << "\n" << std::flush;
        return 2;
    }
    return std::nullopt;
}

} // namespace tool
