/*
 * Turns the options registered on a CLI::App into a completion script for one shell.
 * completionScript flattens the app into a list of Completed records, one for each long name, and
 * hands it to the writer for the asked shell. What may follow an option is derived from its type
 * name here alone, so the writers switch on one enum and do not look at CLI11 themselves. Nothing
 * is kept between calls, and the script is returned as text.
 */
#include "completion.hpp"

#include <CLI/CLI.hpp>

#include <vector>

namespace tool {
namespace {

// What follows an option, read from the type name it shows under --help.
struct Completed {
    std::string name; // without the dashes
    std::string help;
    // None is a flag, and Own a value for which nothing can be offered. The order gives the index
    // into byValue in bash(), whose size of six has to grow with this list.
    enum class Value { None, Own, File, Folder, Program, Words } value = Value::None;
    std::vector<std::string> words;
    bool repeatable = false;
};

std::vector<Completed> completedOptions(const CLI::App &app) {
    std::vector<Completed> out;
    for (const CLI::Option *option : app.get_options()) {
        // CLI11 hides an option whose group is empty, and one with just a short name or a position
        // has no long name to offer.
        if (option->get_group().empty() || option->get_lnames().empty())
            continue; // hidden
        Completed c;
        c.help = option->get_description();
        // True when one use takes several values or repeated uses add up; zsh then offers the
        // option again after its first use.
        c.repeatable = option->get_expected_max() > 1 ||
                       option->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll;
        if (option->get_expected_max() > 0) {
            const std::string type = option->get_type_name();
            using V = Completed::Value;
            c.value = type == "FILE"      ? V::File
                      : type == "DIR"     ? V::Folder
                      : type == "PROGRAM" ? V::Program
                                          : V::Own;
            // A choice shows as words with bars between them. A '[' means the type name is more
            // than such a list, so it stays Own.
            if (type.find('|') != std::string::npos && type.find('[') == std::string::npos) {
                c.value = V::Words;
                // "on|off" has size 6: the bar at 2 gives "on" and moves `at` to 3, then no bar is
                // found, min() gives 6, "off" is taken and `at` = 7 ends the loop.
                for (size_t at = 0; at <= type.size();) {
                    const size_t bar = std::min(type.find('|', at), type.size());
                    c.words.push_back(type.substr(at, bar - at));
                    at = bar + 1;
                }
            }
        }
        // Aliases share everything but the name, so each gets an entry of its own.
        for (const std::string &name : option->get_lnames()) {
            c.name = name;
            out.push_back(c);
        }
    }
    return out;
}

std::string joined(const std::vector<std::string> &words, const std::string &between) {
    std::string out;
    for (const std::string &w : words)
        out += (out.empty() ? "" : between) + w;
    return out;
}

// Within single quotes, for zsh and fish.
std::string singleQuoted(const std::string &text) {
    // A quote inside closes the string, adds an escaped quote and opens it again: it's becomes
    // 'it'\''s'.
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string bash(const std::vector<Completed> &options) {
    using V = Completed::Value;
    std::vector<std::string> byValue[6], all;
    std::string words;
    for (const Completed &c : options) {
        all.push_back("--" + c.name);
        if (c.value == V::Words)
            words += "    --" + c.name + ")\n        COMPREPLY=($(compgen -W \"" +
                     joined(c.words, " ") + "\" -- \"$cur\"))\n        return\n        ;;\n";
        else if (c.value != V::None)
            byValue[static_cast<int>(c.value)].push_back("--" + c.name);
    }
    // A case arm without a pattern is a syntax error in bash, so a kind that no option has gives
    // no arm at all.
    auto branch = [&](V v, const std::string &body) {
        const auto &names = byValue[static_cast<int>(v)];
        return names.empty() ? std::string()
                             : "    " + joined(names, " | ") + ")\n        " + body +
                                   "\n        return\n        ;;\n";
    };
    // $prev is looked at first, so after an option with a value the function returns before it
    // offers option names or the source's files.
    return "# bash completion for vedrano, made by `vedrano --completion bash`  -*- shell-script "
           "-*-\n\n_vedrano() {\n    local cur prev\n    cur=${COMP_WORDS[COMP_CWORD]}\n"
           "    prev=${COMP_WORDS[COMP_CWORD - 1]}\n\n    case $prev in\n" +
           branch(V::File, "COMPREPLY=($(compgen -f -- \"$cur\"))") +
           branch(V::Folder, "COMPREPLY=($(compgen -d -- \"$cur\"))") +
           branch(V::Program, "COMPREPLY=($(compgen -c -- \"$cur\"))") + words +
           branch(V::Own, "# a value of the user's own") +
           "    esac\n\n    if [[ $cur == -* ]]; then\n        COMPREPLY=($(compgen -W \"" +
           joined(all, " ") +
           "\" -- \"$cur\"))\n        return\n    fi\n"
           "    # The source: a video file, a pattern, a camera device or index.\n"
           "    COMPREPLY=($(compgen -f -- \"$cur\"))\n}\n"
           "complete -o filenames -F _vedrano vedrano\n";
}

// zsh's _arguments takes [ ] and : in a description only escaped.
std::string zshHelp(const std::string &help) {
    std::string out;
    for (char c : help) {
        // The backslash is escaped too, or one in the help would act on the character after it.
        if (c == '[' || c == ']' || c == ':' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

std::string zsh(const std::vector<Completed> &options) {
    using V = Completed::Value;
    std::string out = "#compdef vedrano\n# zsh completion for vedrano, made by `vedrano "
                      "--completion zsh`\n\n_arguments -s \\\n";
    for (const Completed &c : options) {
        // A leading * lets the option be given again, and the = after the name accepts both
        // `--name=value` and `--name value`.
        std::string argument = (c.repeatable ? "*" : "") + std::string("--") + c.name;
        if (c.value != V::None)
            argument += "=";
        argument += "[" + zshHelp(c.help) + "]";
        switch (c.value) {
        case V::None:
            break;
        case V::File:
            argument += ":file:_files";
            break;
        case V::Folder:
            argument += ":folder:_files -/";
            break;
        case V::Program:
            argument += ":program:_command_names -e";
            break;
        case V::Words:
            argument += ":value:(" + joined(c.words, " ") + ")";
            break;
        case V::Own:
            // The lone space is an action without matches: zsh knows a value is due but offers
            // none.
            argument += ":value: ";
            break;
        }
        // Each entry ends in a line continuation, so the source line added after the loop must
        // stay last to end the command.
        out += "  " + singleQuoted(argument) + " \\\n";
    }
    return out + "  '1:source:_files'\n";
}

std::string fish(const std::vector<Completed> &options) {
    using V = Completed::Value;
    std::string out = "# fish completion for vedrano, made by `vedrano --completion fish`\n";
    for (const Completed &c : options) {
        out += "complete -c vedrano -l " + c.name;
        // -r says a value must follow, -f keeps file names out and -F lets them in.
        switch (c.value) {
        case V::None:
            break;
        case V::File:
            out += " -r -F";
            break;
        case V::Folder:
            out += " -r -f -a '(__fish_complete_directories)'";
            break;
        case V::Program:
            out += " -r -f -a '(__fish_complete_command)'";
            break;
        case V::Words:
            out += " -r -f -a " + singleQuoted(joined(c.words, " "));
            break;
        case V::Own:
            out += " -r -f";
            break;
        }
        out += " -d " + singleQuoted(c.help) + "\n";
    }
    return out;
}

} // namespace

std::optional<std::string> completionScript(const CLI::App &app, std::string_view shell) {
    const auto options = completedOptions(app);
    if (shell == "bash")
        return bash(options);
    if (shell == "zsh")
        return zsh(options);
    if (shell == "fish")
        return fish(options);
    return std::nullopt;
}

} // namespace tool
