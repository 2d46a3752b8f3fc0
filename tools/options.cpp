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

// --config, what the command says on standard error, and --binary, which
// several outputs share.
void addCommonOptions(OptionGroup g, Options &o, const char *general, const char *outputs) {
    CLI::App &app = g.app;
    app.option_defaults()->group(general);
    addConfigOption(app, o.config, o.configFile);
    app.get_config_ptr()->group(general);
    app.add_flag("--verbose", o.common.verbose,
                 "the library's own console lines on standard error");
    auto level = std::make_shared<std::string>();
    app.add_option("--log-level", *level,
                   "what goes to standard error: error, warning, info (all the command's own "
                   "lines) or debug (FFmpeg's and OpenCV's too)")
        ->type_name("error|warning|info|debug")
        ->default_str("info");
    // A switch of its own value, so that --quiet=off is not quiet.
    auto quiet = std::make_shared<bool>(false);
    app.add_flag("--quiet", *quiet, "errors and warnings only (--log-level warning)");
    app.option_defaults()->group(outputs);
    app.add_flag("--binary", o.common.binary, "cell states as 0/1 instead of -1/+1 (JSON, OSC)");
    g.checks.push_back([level, quiet]() -> std::string {
        LogLevel chosen = LogLevel::Info;
        if (*quiet)
            chosen = LogLevel::Warning;
        if (!level->empty()) {
            const auto named = logLevelNamed(*level);
            if (!named)
                return "--log-level takes error, warning, info or debug, not " + inQuotes(*level);
            if (*quiet && *named != LogLevel::Warning)
                return "--quiet and --log-level " + *level + " contradict each other";
            chosen = *named;
        }
        setLogLevel(chosen);
        return "";
    });
}

} // namespace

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
        option->type_name(row.shape);
        if (*row.initial)
            option->default_str(row.initial);
    }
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

// "0.100000" as "0.1", "86400.000000" as "86400".
std::string trimmedNumber(std::string text) {
    if (text.find('.') != std::string::npos) {
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.')
            text.pop_back();
    }
    return text;
}

// What a value of this kind is, for a value that is not one.
std::string valueKind(const std::string &type, bool whole) {
    if (type.rfind("SECONDS", 0) == 0)
        return "seconds";
    if (type.rfind("BYTES", 0) == 0)
        return "a whole number of bytes";
    return whole ? "a whole number" : "a number";
}

// CLI11 refuses a value it cannot convert, or one out of a range or a set
// of choices, in words of its own; told here as the command refuses every
// other value: the option, what it takes, the value as given.
std::optional<std::string> refusedValue(const CLI::App &app, const std::string &said) {
    const std::string unreadable = " was not readable (missing?)";
    if (said.size() > unreadable.size() &&
        said.compare(said.size() - unreadable.size(), unreadable.size(), unreadable) == 0)
        return "--config names a file that cannot be read: " +
               inQuotes(said.substr(0, said.size() - unreadable.size()));
    for (const CLI::Option *option : app.get_options()) {
        const std::string name = option->get_name();
        if (name.empty() || option->results().empty())
            continue;
        const std::string given = inQuotes(option->results().back());
        const std::string type = option->get_type_name();
        if (said.rfind("Could not convert: " + name + " = ", 0) == 0)
            return name + " takes " +
                   (option->get_items_expected() == 0 ? "no value, or on or off"
                                                      : valueKind(type, false)) +
                   ", not " + given;
        if (said.rfind(name + ": ", 0) != 0)
            continue;
        const std::string why = said.substr(name.size() + 2);
        if (why.rfind("At Most 1 required but received ", 0) == 0)
            return name + " is given more than once";
        if (const auto at = why.find(" not in range "); at != std::string::npos) {
            const std::string bounds = why.substr(at + 14);
            const auto to = bounds.find(" to ");
            if (to == std::string::npos)
                return std::nullopt;
            const std::string low = bounds.substr(0, to), high = bounds.substr(to + 4);
            const bool whole = low.find('.') == std::string::npos;
            return name + " takes " + valueKind(type, whole) + " from " + trimmedNumber(low) +
                   " to " + trimmedNumber(high) + ", not " + given;
        }
        if (const auto at = why.find(" not in {"); at != std::string::npos && why.back() == '}') {
            std::string choices = why.substr(at + 9, why.size() - at - 10);
            if (const auto last = choices.rfind(','); last != std::string::npos)
                choices.replace(last, 1, " or ");
            for (auto comma = choices.find(','); comma != std::string::npos;
                 comma = choices.find(',', comma))
                choices.replace(comma, 1, ", ");
            return name + " takes " + choices + ", not " + given;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// CLI11 adds "Excludes: --no-reconnect" to each switch of a pair; their
// descriptions say as much, and it pushed them onto lines of their own.
class HelpFormat : public CLI::Formatter {
  public:
    std::string make_option_opts(const CLI::Option *option) const override {
        std::string text = CLI::Formatter::make_option_opts(option);
        return text.substr(0, text.find(" Excludes:"));
    }
};

// The groups of --help, in their order.
constexpr const char *kGeneralGroup = "General";
constexpr const char *kSourceGroup = "Source";
constexpr const char *kDetectionGroup = "Detection";
constexpr const char *kOutputsGroup = "Outputs";

} // namespace

std::optional<int> parseOptions(int argc, char **argv, Options &options) {
    CLI::App app{"Turns a camera or a clip into a grid of change detectors.", "vedrano"};
    app.formatter(std::make_shared<HelpFormat>());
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
    // A value the config file gave is named by its file, line and key.
    auto usage = [&](const std::string &message) {
        if (auto place = configPlace(options.configFile, message, argc, argv))
            std::cerr << "vedrano: " << *place << ": " << message << "\n" << std::flush;
        else
            std::cerr << "vedrano: " << message << " (see vedrano --help)\n" << std::flush;
        return 2;
    };
    // A config file's error names the file, the line and the key instead.
    auto configError = [](const CLI::ConfigError &e) {
        std::cerr << "vedrano: " << e.what() << "\n" << std::flush;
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
    } catch (const CLI::ConfigError &e) {
        return configError(e);
    } catch (const CLI::ParseError &e) {
        return usage(refusedValue(app, e.what()).value_or(e.what()));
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
    try {
        for (const OptionCheck &check : checks)
            if (std::string error = check(); !error.empty())
                return usage(error);
    } catch (const CLI::ConfigError &e) {
        return configError(e);
    }
    // The bounds the outputs put on the settings hold from here on, for
    // every later change too.
    for (const auto &kind : options.outputs)
        if (kind->wanted())
            kind->limitSettings(options.limits);
    if (auto message = checkLimits(options.settings, options.limits))
        return usage(*message);
    return std::nullopt;
}

} // namespace tool
