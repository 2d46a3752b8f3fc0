/*
 * Feeds a TOML file to CLI11 as option values, keeps aside what is no option, and writes the
 * detection settings back into such a file. During the parse TomlOptions fills a ConfigSettings;
 * applyConfigSettings and applyConfigMask turn that into Settings afterwards. Zones and the hand
 * mask are cells of a grid, so settings.cols and settings.rows must be final before those are
 * read. saveDetection edits the file's text line by line rather than printing the parsed tree, so
 * that lines it has no new value for can stay, and parses the result before it writes.
 */
#include "config_file.hpp"
#include "files.hpp"
#include "text.hpp"
#include "zones.hpp"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

namespace tool {
namespace {

// Keys that name a secret: those come from a file or the environment only.
bool secretKey(const std::string &key) {
    // A substring is enough, so "smtp_password" counts as a secret, while "token_file" merely
    // names a file and passes.
    for (const char *word : {"token", "password", "secret"})
        if (key.find(word) != std::string::npos && key.find("_file") == std::string::npos)
            return true;
    return false;
}

// One value as the words an option takes; arrays give one word per element.
std::optional<std::vector<std::string>> words(const ConfigValue &v) {
    // A date, a table or another kind falls to the default and gives nothing. An empty array gives
    // an empty list instead, so a caller has to check the size before it takes front().
    switch (v.type()) {
    case toml::value_t::string:
        return std::vector<std::string>{v.as_string().str};
    case toml::value_t::integer:
        return std::vector<std::string>{std::to_string(v.as_integer())};
    case toml::value_t::floating:
        return std::vector<std::string>{shortest(v.as_floating())};
    case toml::value_t::boolean:
        return std::vector<std::string>{v.as_boolean() ? "true" : "false"};
    case toml::value_t::array: {
        std::vector<std::string> out;
        for (const auto &element : v.as_array()) {
            // [[2, 3], [4, 5]] gives "2,3" and "4,5", as --ignore takes them.
            if (element.is_array()) {
                std::string joined;
                for (const auto &part : element.as_array()) {
                    auto w = words(part);
                    // A part that is itself an empty array or one of several elements has no such
                    // short form, and the whole value is refused.
                    if (!w || w->size() != 1)
                        return std::nullopt;
                    joined += (joined.empty() ? "" : ",") + w->front();
                }
                out.push_back(joined);
            } else if (auto w = words(element); w && w->size() == 1) {
                out.push_back(w->front());
            } else {
                return std::nullopt;
            }
        }
        return out;
    }
    default:
        return std::nullopt;
    }
}

// toml11 counts lines from 1, as liftRows does for its rows; restoreRows needs the two to agree.
long lineOf(const ConfigValue &value) {
    return static_cast<long>(value.location().line());
}

// "FILE:LINE: KEY message", the way compilers name a place in a file.
std::string placed(const std::string &file, long line, const std::string &key,
                   const std::string &message) {
    return file + ":" + std::to_string(line) + ": " + key + message;
}

// toml11 takes a quarter of a microsecond or so for each character of a
// string, so the rows of a 1000 x 1000 mask would cost a quarter of a second
// at every read.  A line that holds one row string and nothing else
// ("#..#", as save writes them) goes to it as "", and the row is put back
// into the parsed value after, by its line.
struct LiftedRows {
    std::string text;                      // the file with those rows emptied
    std::map<std::size_t, std::string> at; // each row by its line, from 1
};

// Whether `line` is one row string alone (a comma and a comment may follow):
// `from`/`to` bound the characters between its quotes.
bool rowLine(const std::string &line, std::size_t &from, std::size_t &to) {
    // For `  "#..#", # top` the quote is at 2, `from` is 3 and `to` is 7; the comma is skipped and
    // the '#' after it makes the line a row. An empty string has nothing to lift and is refused,
    // as is a line with a second string on it.
    const auto open = line.find_first_not_of(" \t");
    if (open == std::string::npos || line[open] != '"')
        return false;
    from = open + 1;
    to = line.find_first_not_of("#.", from);
    if (to == from || to == std::string::npos || line[to] != '"')
        return false;
    std::size_t k = line.find_first_not_of(" \t\r\n", to + 1);
    if (k != std::string::npos && line[k] == ',')
        k = line.find_first_not_of(" \t\r\n", k + 1);
    return k == std::string::npos || line[k] == '#';
}

// Goes line by line with each line's newline kept, so that the emptied text has as many lines as
// the original and the numbers in `at` match those toml11 reports.
LiftedRows liftRows(const std::string &original) {
    LiftedRows out;
    out.text.reserve(original.size());
    std::string inside; // the closing quotes of a multi-line string being read, or ""
    std::size_t number = 0, from = 0, to = 0;
    for (std::size_t start = 0; start < original.size();) {
        auto end = original.find('\n', start);
        end = end == std::string::npos ? original.size() : end + 1;
        const std::string line = original.substr(start, end - start);
        start = end;
        ++number;
        if (inside.empty() && rowLine(line, from, to)) {
            out.at[number] = line.substr(from, to - from);
            // Just the characters between the quotes go: `"#..#",` becomes `"",`, with its comma,
            // comment and line end in place.
            out.text.append(line, 0, from).append(line, to, std::string::npos);
            continue;
        }
        out.text += line;
        // Follow strings and comments, so that a row-like line inside a
        // multi-line string stays as it is.
        for (std::size_t k = 0; k < line.size(); ++k) {
            const char c = line[k];
            if (!inside.empty()) {
                // A backslash escapes the next character in a """ string alone; in a ''' string it
                // is plain text and must not hide the closing quotes.
                if (inside[0] == '"' && c == '\\')
                    ++k;
                else if (line.compare(k, 3, inside) == 0) {
                    k += 2;
                    inside.clear();
                }
            } else if (c == '#') {
                // The rest of the line is a comment, where a quote opens nothing.
                break;
            } else if (c == '"' || c == '\'') {
                // Tested before the single quote, since three quotes would otherwise pass for an
                // empty string followed by an opening quote, and the lines after would be misread.
                if (line.compare(k, 3, std::string(3, c)) == 0) {
                    inside.assign(3, c);
                    k += 2;
                    continue;
                }
                for (++k; k < line.size() && line[k] != c; ++k)
                    if (c == '"' && line[k] == '\\')
                        ++k;
            }
        }
    }
    return out;
}

// A lifted row stood alone on its line, so it can only have been an array's element, and elements
// are all this looks at. A string that was empty in the file itself has no entry for its line and
// stays empty.
void restoreRows(ConfigValue &value, const std::map<std::size_t, std::string> &rows) {
    if (value.is_table()) {
        for (auto &[key, inner] : value.as_table())
            restoreRows(inner, rows);
    } else if (value.is_array()) {
        for (auto &element : value.as_array()) {
            if (element.is_string() && element.as_string().str.empty()) {
                if (const auto at = rows.find(static_cast<std::size_t>(lineOf(element)));
                    at != rows.end())
                    element.as_string().str = at->second;
            } else {
                restoreRows(element, rows);
            }
        }
    }
}

// toml::parse on `text`, comments kept; throws as it does.
ConfigValue parseToml(const std::string &text, const std::string &name) {
    // The text is moved into the stream, while `at` stays behind for restoreRows. `name` is what
    // toml11 calls the file in its errors.
    LiftedRows lifted = liftRows(text);
    std::istringstream in(std::move(lifted.text));
    ConfigValue root = toml::parse<toml::preserve_comments, std::map, std::vector>(in, name);
    if (!lifted.at.empty())
        restoreRows(root, lifted.at);
    return root;
}

// CLI11 calls from_config with the opened file during its parse and gets back items for registered
// options; the rest of what was found goes into the ConfigSettings. from_config is const, so that
// result leaves through a reference, and both the app and the ConfigSettings must outlive this
// object.
class TomlOptions : public CLI::Config {
  public:
    TomlOptions(const CLI::App &app, ConfigSettings &found) : app_(app), found_(found) {}

    // CLI11 would print a config through this; saveDetection does the writing here, so it gives
    // empty text.
    std::string to_config(const CLI::App *, bool, bool, std::string) const override { return {}; }

    std::vector<CLI::ConfigItem> from_config(std::istream &input) const override {
        // Cleared first, so that a second parse does not add its values to those of the one
        // before.
        found_ = {};
        // CLI11 passes a stream without a name, so the name for messages is taken from the
        // option's last result.
        if (const CLI::Option *option = app_.get_config_ptr(); option && !option->empty())
            found_.file = option->results().back();
        try {
            std::stringstream text;
            text << input.rdbuf();
            found_.root = parseToml(text.str(), found_.file.empty() ? "--config" : found_.file);
        } catch (const std::exception &e) {
            // As a CLI11 error, a file that cannot be parsed ends the command's parse the way a
            // bad option does.
            throw CLI::ConfigError(e.what());
        }
        std::vector<CLI::ConfigItem> items;
        walk(*found_.root, "", items);
        return items;
    }

  private:
    // Recurses through the tables and settles each key: refused, left for a later reader, kept as
    // a setting, or made an item for CLI11. Settings and options are looked up by the bare key,
    // whichever table holds it; the dotted name serves the messages and the two grid tables, zones
    // and detection.masked.
    void walk(const ConfigValue &table, const std::string &where,
              std::vector<CLI::ConfigItem> &items) const {
        for (const auto &[key, value] : table.as_table()) {
            const std::string full = where.empty() ? key : where + "." + key;
            // Always throws, so the code after a failed test may rely on what was tested, such as
            // `option` not being null.
            auto fail = [&](const std::string &message) {
                throw CLI::ConfigError(placed(found_.file, lineOf(value), full, message));
            };
            // Comes before the value is read, and the message names the key alone, because a later
            // refusal may quote the value.
            if (secretKey(key))
                fail(" is a secret and belongs in a file of its own (mode 0600), named by an "
                     "option such as --token-file");
            // [zones.NAME] tables are the zone setting, read on the grid
            // they name cells of (applyConfigSettings).
            if (full == "zones") {
                if (!value.is_table())
                    fail(" takes tables [zones.NAME]");
                continue;
            }
            // The hand-masked cells are not an option: applyConfigMask reads them.
            if (full == "detection.masked") {
                if (!value.is_table())
                    fail(" takes a table: [detection.masked] with grid = \"COLSxROWS\" and "
                         "rows = [\"..#.\", ...]");
                continue;
            }
            if (value.is_table()) {
                walk(value, full, items);
                continue;
            }
            auto w = words(value);
            if (!w)
                fail(" has a value no option takes");
            // applySetting checks these later, through applyConfigSettings. The words wait here
            // with their line, so that a refusal can still name the place in the file.
            if (findSetting(key)) {
                found_.given.push_back({key, full, std::move(*w), lineOf(value)});
                continue;
            }
            CLI::ConfigItem item;
            // Options are spelled with dashes: token_file is looked up as --token-file, then as a
            // short name, then as the bare name of a positional.
            item.name = key;
            std::replace(item.name.begin(), item.name.end(), '_', '-');
            const CLI::Option *option = app_.get_option_no_throw("--" + item.name);
            if (!option)
                option = app_.get_option_no_throw("-" + item.name);
            if (!option)
                option = app_.get_option_no_throw(item.name);
            if (!option)
                fail(" is no setting or option of vedrano");
            // A flag (json = on) takes the spellings of every switch.
            if (option->get_expected_max() == 0) {
                // An expected maximum of 0 marks a flag. CLI11 is given plain "true" or "false"
                // whatever the file's spelling, and a list of no words or of several is refused.
                const auto on = w->size() == 1 ? parseSwitch(w->front()) : std::nullopt;
                if (!on)
                    fail(" takes on or off, not " + inQuotes(w->empty() ? "" : w->front()));
                *w = {*on ? "true" : "false"};
            }
            // CLI11 may refuse the value later without knowing where it came from; configPlace
            // finds the line here. The item gets no parents, since CLI11 would take those for
            // subcommands.
            found_.places[option->get_name()] = placed(found_.file, lineOf(value), full, "");
            item.inputs = std::move(*w);
            items.push_back(std::move(item));
        }
    }

    const CLI::App &app_;
    ConfigSettings &found_;
};

// Reads errno, so it has to come right after the call that failed, before another one can change
// it.
std::string systemError(const std::string &what, const std::string &path) {
    return "cannot " + what + " " + path + ": " + std::strerror(errno);
}

// '\r' goes as well, so that a line from a file with CRLF ends compares like any other. A blank
// line gives an empty string.
std::string trim(const std::string &text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// toml11 does the quoting and escaping, so a quote or backslash in the value cannot end the string
// early.
std::string tomlString(const std::string &value) {
    return toml::format(ConfigValue(value));
}

std::string tomlFloat(double value) {
    // 2 becomes "2.0", while "0.25" and "1e-07" stay. The 'n' in the set leaves "inf" and "nan"
    // alone, which a ".0" would spoil.
    std::string text = shortest(value);
    if (text.find_first_of(".eEn") == std::string::npos)
        text += ".0"; // else it reads back as an integer
    return text;
}

// The keys "save" writes: the settings table's and the hand-masked cells.
bool detectionKey(const std::string &key) {
    return key == "masked" || findSetting(key);
}

// A setting's JSON value as TOML.
std::string tomlText(const nlohmann::ordered_json &value) {
    if (value.is_string())
        return tomlString(value.get<std::string>());
    if (value.is_number_float())
        return tomlFloat(value.get<double>());
    if (value.is_array()) {
        // The text is longer than its bracket once an element is in, which decides the comma;
        // lists within lists recurse, so [[2, 3], [4, 5]] comes out the same.
        std::string out = "[";
        for (const auto &element : value)
            out += (out.size() > 1 ? ", " : "") + tomlText(element);
        return out + "]";
    }
    return value.dump(); // whole numbers and booleans are written alike
}

// "save" writes into [detection]; the same key elsewhere would then be given twice.
std::optional<std::string> misplacedDetectionKey(const ConfigValue &root) {
    // Looks at the top level and one table down. [detection] is skipped as the right place, and
    // [zones] because its keys are names of zones, one of which may be spelled like a setting.
    for (const auto &[key, value] : root.as_table()) {
        if (!value.is_table()) {
            if (detectionKey(key))
                return key + " is given outside [detection], where save writes it: move it there";
            continue;
        }
        if (key == "detection" || key == "zones")
            continue;
        for (const auto &[inner, v] : value.as_table())
            if (detectionKey(inner))
                return key + "." + inner +
                       " is given outside [detection], where save writes it: move it there";
    }
    return std::nullopt;
}

// The table a header line opens ("detection", "detection.masked"), or nothing.
std::optional<std::string> headerOf(const std::string &line) {
    // Blanks inside are dropped, so `[ detection . masked ]` still matches. An array header
    // [[name]] comes back as "[name]", brackets included, and so cannot be taken for the table
    // [name].
    const std::string t = trim(line);
    if (t.empty() || t[0] != '[')
        return std::nullopt;
    const auto close = t.find(']');
    if (close == std::string::npos)
        return std::nullopt;
    std::string name;
    for (char c : t.substr(t[1] == '[' ? 2 : 1, close - (t[1] == '[' ? 2 : 1)))
        if (c != ' ' && c != '\t')
            name += c;
    return t[1] == '[' ? "[" + name + "]" : name;
}

// A `key = value` line's bare key, or nothing.
std::optional<std::string> assignedKey(const std::string &line) {
    // A quoted or dotted key gives nothing, and so does a commented-out `# delta = 3`, since '#',
    // blanks, dots and quotes are outside the set.
    const auto eq = line.find('=');
    if (eq == std::string::npos)
        return std::nullopt;
    const std::string key = trim(line.substr(0, eq));
    if (key.empty() ||
        key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                              "abcdefghijklmnopqrstuvwxyz0123456789_-") != std::string::npos)
        return std::nullopt;
    return key;
}

// Follows one value from after its '=' through strings and brackets to its
// end: `lines` it spans and the comment after it.  False for a multi-line
// string, which is left to a person to edit.
bool scanValue(const std::vector<std::string> &lines, std::size_t first, std::size_t from,
               std::size_t &last, std::string &comment) {
    // For `[1, # a` and then `2] # b`, depth is 1 at the first '#', which just ends that line. The
    // ']' brings it back to 0, so the second '#' starts the comment "# b" and `last` is the second
    // line.
    int depth = 0;
    for (std::size_t i = first; i < lines.size(); ++i) {
        const std::string &line = lines[i];
        for (std::size_t k = i == first ? from : 0; k < line.size(); ++k) {
            const char c = line[k];
            // Strings are jumped over whole, since the '#' of a row such as "..#." would otherwise
            // pass for a comment, and a bracket in a string would shift the depth.
            if (c == '"' || c == '\'') {
                if (line.compare(k, 3, std::string(3, c)) == 0)
                    return false;
                for (++k; k < line.size() && line[k] != c; ++k)
                    if (c == '"' && line[k] == '\\')
                        ++k;
            } else if (c == '[' || c == '{') {
                ++depth;
            } else if (c == ']' || c == '}') {
                --depth;
            } else if (c == '#') {
                if (depth <= 0) {
                    comment = line.substr(k);
                    last = i;
                    return true;
                }
                break; // a comment inside a multi-line array
            }
        }
        // With no bracket open the line's end is the value's end; otherwise it goes on in the next
        // line.
        if (depth <= 0) {
            last = i;
            return true;
        }
    }
    // Brackets were still open when the lines ran out.
    return false;
}

// Holds the new text or the reason there is none. An empty `error` means success, so a failure
// must come with a message.
struct Rewritten {
    std::string text, error;
    explicit operator bool() const { return error.empty(); }
};

// Replaces the values of `values` in the [detection] table, keeping every
// other line as it was, and adds the keys it lacks after its last key, but
// for those in `replaceOnly`.  `masked` (a whole [detection.masked] table)
// replaces the file's, where it was, or follows [detection]'s keys; a
// `masked` key of the older inline form goes.
Rewritten rewriteDetection(const std::string &original,
                           const std::vector<std::pair<std::string, std::string>> &values,
                           const std::set<std::string> &replaceOnly, const std::string &masked,
                           const std::string &zones) {
    // One pass copies kept and rewritten lines to `out`, while lastKeyAt and maskedAt note places
    // in it. The insertions wait until the pass is over, as they would shift both places.
    std::vector<std::string> lines;
    {
        std::istringstream in(original);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
    }
    std::vector<std::string> out;
    std::set<std::string> written;
    auto valueOf = [&](const std::string &key) -> const std::string * {
        for (const auto &[k, v] : values)
            if (k == key)
                return &v;
        return nullptr;
    };
    // Has to run after the pass, once `written` holds the keys that were found and replaced.
    auto missing = [&] {
        std::vector<std::string> add;
        for (const auto &[k, v] : values)
            if (!written.count(k) && !replaceOnly.count(k))
                add.push_back(k + " = " + v);
        return add;
    };
    // Lines before the first header count as Other, so top-level keys pass through unchanged.
    enum { Other, Detection, Masked, Zones } where = Other;
    bool sawDetection = false;
    std::size_t lastKeyAt = 0; // in `out`, where missing keys go
    std::optional<std::size_t> maskedAt;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string &line = lines[i];
        if (auto header = headerOf(line)) {
            where = *header == "detection"                                  ? Detection
                    : *header == "detection.masked"                         ? Masked
                    : *header == "zones" || header->rfind("zones.", 0) == 0 ? Zones
                                                                            : Other;
            if (where == Detection) {
                if (sawDetection)
                    return {"", "[detection] is given twice"};
                sawDetection = true;
                out.push_back(line);
                // If no key follows the header, the missing ones go right below it.
                lastKeyAt = out.size();
                continue;
            }
        }
        // The header line gets here too, so the old table goes as a whole, with the comments in
        // it.
        if (where == Zones) // written again, whole, at the end
            continue;
        if (where == Masked) { // written again as a whole
            // The first line to get here is the table's header, and its place in `out` becomes
            // that of the new table. Blank lines after it are kept, while its keys and comments
            // are dropped.
            if (!maskedAt) {
                maskedAt = out.size();
            } else if (trim(line).empty()) {
                out.push_back(line);
            } else if (assignedKey(line)) {
                // A value over several lines (cells = [\n [1, 2], ...) is no header.
                std::string comment;
                // `i` is both the start and the result, so the loop goes on after the last line of
                // the value.
                if (!scanValue(lines, i, line.find('=') + 1, i, comment))
                    return {"", "cannot rewrite masked: a value is a multi-line string"};
            }
            continue;
        }
        const auto key = where == Detection ? assignedKey(line) : std::nullopt;
        const std::string *value = key ? valueOf(*key) : nullptr;
        // The inline form goes with all its lines, because `masked` would be defined twice once
        // the table is added.
        if (key && *key == "masked") {
            std::size_t last = i;
            std::string comment;
            if (!scanValue(lines, i, line.find('=') + 1, last, comment))
                return {"", "cannot rewrite masked: its value is a multi-line string"};
            i = last;
            continue;
        }
        // Comments, blank lines, other headers and keys without a new value stay as they are. Such
        // a key under [detection] still moves lastKeyAt, so that added keys come after it.
        if (!value) {
            out.push_back(line);
            if (where == Detection && key)
                lastKeyAt = out.size();
            continue;
        }
        std::size_t last = i;
        std::string comment;
        const auto eq = line.find('=');
        if (!scanValue(lines, i, eq + 1, last, comment))
            return {"", "cannot rewrite " + *key + ": its value is a multi-line string"};
        // The text up to the '=' and the comment after the value survive: `delta = 10 # low` with
        // a new value of 12 becomes `delta = 12 # low`. A value over several lines shrinks to the
        // new text.
        out.push_back(line.substr(0, eq + 1) + " " + *value +
                      (comment.empty() ? "" : " " + comment));
        written.insert(*key);
        lastKeyAt = out.size();
        i = last;
    }
    auto add = missing();
    // The file may hold [detection.masked] without [detection]. The header added here then comes
    // after maskedAt, which is the second case of the insertion below.
    if (!sawDetection) {
        if (!out.empty() && !trim(out.back()).empty())
            out.push_back("");
        out.push_back("[detection]");
        lastKeyAt = out.size();
    }
    // The new table must follow the last key of [detection], because a key below its header would
    // belong to the masked table. The empty string leaves a blank line between them.
    if (!maskedAt) {
        add.push_back("");
        maskedAt = lastKeyAt;
    }
    // The later place first, so that the earlier one still holds.
    if (*maskedAt >= lastKeyAt) {
        // When both places are the same, the table goes in first and the keys then land before it,
        // which keeps them in [detection].
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(*maskedAt), masked);
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(lastKeyAt), add.begin(), add.end());
    } else {
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(lastKeyAt), add.begin(), add.end());
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(*maskedAt), masked);
    }
    // The zones text starts with a blank line of its own, so without this one more would pile up
    // at each save.
    while (!zones.empty() && !out.empty() && trim(out.back()).empty())
        out.pop_back();
    // Each line gets a newline back, so a file whose last line had none gains one.
    std::string text;
    for (const auto &line : out)
        text += line + "\n";
    return {text + zones, ""};
}

} // namespace

// The formatter keeps references to `app` and `found`, and the callback one to `path`, so all
// three must live until the parse is over. Extras are errors: an item that CLI11 cannot place
// stops the parse instead of being ignored.
void addConfigOption(CLI::App &app, std::string &path, ConfigSettings &found) {
    app.config_formatter(std::make_shared<TomlOptions>(app, found));
    app.allow_config_extras(CLI::config_extras_mode::error);
    app.set_config("--config", "", "read settings from a TOML file; options override it")
        ->type_name("FILE")
        ->each([&path](const std::string &value) { path = value; });
}

namespace {

// A [zones.NAME] table (rows on a `cols` x `rows` grid, an optional share) as
// the text --zone takes.  A message naming the file, the line and the key
// when it is not one.
std::optional<std::string> zoneTableText(const std::string &file, const std::string &name,
                                         const ConfigValue &table, int32_t cols, int32_t rows,
                                         std::string &text) {
    // Name, keys and rows are checked in turn, and `text` is set on success alone. The result goes
    // through applySetting like the text of a --zone, so both ways in meet the same checks.
    const std::string key = "zones." + name;
    if (auto problem = zoneNameProblem(name))
        return placed(file, lineOf(table), key, ": " + *problem);
    if (!table.is_table() || !table.contains("rows"))
        return placed(file, lineOf(table), key,
                      " takes rows = [\"..#.\", ...] (one string a row, '#' for a cell of the "
                      "zone) and share = 0..1");
    std::string share;
    // A share that is no number fails the first test and so ends in the refusal too.
    for (const auto &[k, value] : table.as_table()) {
        if (k == "share" && (value.is_floating() || value.is_integer()))
            share = value.is_floating() ? shortest(value.as_floating())
                                        : std::to_string(value.as_integer());
        else if (k != "rows")
            return placed(file, lineOf(value), key + "." + k, " is no key of a zone: rows, share");
    }
    // The empty set carries the grid, against which readCellRows checks the number of rows and
    // each row's length.
    CellSet cells(cols, rows);
    if (auto message = readCellRows(table.at("rows"), cells, file, key + ".rows"))
        return message;
    Zone zone{name, 0, cells.cells()};
    text = zoneText(zone);
    if (!share.empty()) // checked by the setting, as --zone's is
        text = name + "@" + share + text.substr(name.size());
    return std::nullopt;
}

} // namespace

// Applies what the file gave for one row of the settings table, so the caller decides the order.
// The row `zone` has to come after those that set the grid, since its tables are read with
// settings.cols and settings.rows. It stops at the first refusal, and values applied before that
// stay applied.
std::optional<std::string> applyConfigSettings(const ConfigSettings &found, const SettingRow &row,
                                               Settings &settings) {
    for (const ConfigSetting &given : found.given) {
        if (given.key != row.key)
            continue;
        for (const std::string &text : given.words)
            if (auto message = applySetting(settings, row.key, text))
                return placed(found.file, given.line, given.where, ": " + *message);
    }
    if (std::string_view(row.key) != "zone" || !found.root || !found.root->contains("zones"))
        return std::nullopt;
    // as_table() can be relied on here, since TomlOptions has refused a `zones` that is no table.
    for (const auto &[name, table] : found.root->at("zones").as_table()) {
        std::string text;
        if (auto message =
                zoneTableText(found.file, name, table, settings.cols, settings.rows, text))
            return message;
        if (auto message = applySetting(settings, row.key, text))
            return placed(found.file, lineOf(table), "zones." + name, ": " + *message);
    }
    return std::nullopt;
}

// Finds the place in the file behind a refusal that names an option. From "--rate: bad value" it
// cuts "--rate", the ':' being the first character that no option name has, and looks that up
// among the places noted during the parse.
std::optional<std::string> configPlace(const ConfigSettings &found, const std::string &message,
                                       int argc, char **argv) {
    const auto at = message.find("--");
    if (at == std::string::npos)
        return std::nullopt;
    const auto end = message.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-", at + 2);
    const std::string option = message.substr(at, end == std::string::npos ? end : end - at);
    const auto place = found.places.find(option);
    if (place == found.places.end())
        return std::nullopt;
    for (int k = 1; k < argc; ++k) {
        const std::string_view word = argv[k];
        // The '=' keeps --rate from matching `--rate-limit=5`.
        if (word == option || word.rfind(option + "=", 0) == 0)
            return std::nullopt; // the command line's value was the one refused
    }
    return place->second;
}

// Reads a file without CLI11. The string alternative is a message, from errno when the file cannot
// be opened and from the exception when it cannot be parsed, so the caller must ask which one it
// holds.
std::variant<ConfigValue, std::string> loadConfig(const std::string &path) {
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return systemError("read", path);
        std::stringstream text;
        text << in.rdbuf();
        return parseToml(text.str(), path);
    } catch (const std::exception &e) {
        return std::string(e.what());
    }
}

// Gives one value as text, with an empty `table` meaning the top level. An absent table or key
// gives nothing, and so does a value that is not exactly one word, such as a list of two. Booleans
// read "on" and "off" here, unlike in `words`.
std::optional<std::string> configText(const ConfigValue &config, const std::string &table,
                                      const std::string &key) {
    if (!config.is_table())
        return std::nullopt;
    const ConfigValue *where = &config;
    if (!table.empty()) {
        const auto &t = config.as_table();
        const auto at = t.find(table);
        if (at == t.end() || !at->second.is_table())
            return std::nullopt;
        where = &at->second;
    }
    const auto &t = where->as_table();
    const auto at = t.find(key);
    if (at == t.end())
        return std::nullopt;
    auto w = words(at->second);
    if (!w || w->size() != 1)
        return std::nullopt;
    if (at->second.is_boolean())
        return at->second.as_boolean() ? "on" : "off";
    return w->front();
}

// Flattens the tables into dotted names: `delta = 3` under [detection] becomes "detection.delta"
// with "3". The words of a list are joined with blanks, and a value that `words` cannot spell is
// listed with empty text. The hand mask is left out.
std::map<std::string, std::string> configEntries(const ConfigValue &config) {
    std::map<std::string, std::string> out;
    std::function<void(const ConfigValue &, const std::string &)> walk =
        [&](const ConfigValue &table, const std::string &where) {
            for (const auto &[key, value] : table.as_table()) {
                const std::string full = where.empty() ? key : where + "." + key;
                // A zone as the text --zone takes, on the grid of its own rows.
                if (full.rfind("zones.", 0) == 0 && value.is_table() && value.contains("rows") &&
                    value.at("rows").is_array()) {
                    // The longest row stands in for the grid's width, as no Settings are at hand.
                    // If a row is shorter, the table does not read as a zone and gets no entry.
                    const auto &rows = value.at("rows").as_array();
                    int32_t cols = 0;
                    for (const auto &row : rows)
                        if (row.is_string())
                            cols = std::max(cols, static_cast<int32_t>(row.as_string().str.size()));
                    std::string text;
                    if (!zoneTableText("", key, value, cols, static_cast<int32_t>(rows.size()),
                                       text))
                        out[full] = text;
                    continue;
                }
                if (value.is_table()) {
                    if (full != "detection.masked")
                        walk(value, full);
                    continue;
                }
                std::string text;
                if (value.is_boolean())
                    text = value.as_boolean() ? "on" : "off";
                else if (auto w = words(value))
                    for (const auto &word : *w)
                        text += (text.empty() ? "" : " ") + word;
                out[full] = text;
            }
        };
    if (config.is_table())
        walk(config, "");
    return out;
}

// Needs the grid in `settings` to be final. A file without a mask, or with one for another grid,
// is no error and leaves the hand mask alone. The mask is replaced after the last cell has been
// read, so a refusal changes nothing.
std::optional<std::string> applyConfigMask(const ConfigValue &config, Settings &settings,
                                           const std::string &file) {
    if (!config.is_table() || !config.contains("detection"))
        return std::nullopt;
    const auto &detection = config.at("detection");
    if (!detection.is_table() || !detection.contains("masked"))
        return std::nullopt;
    const auto &masked = detection.at("masked");
    const std::string where = file.empty() ? "--config" : file;
    auto fail = [&](const ConfigValue &at, const std::string &message) {
        return placed(where, lineOf(at), "detection.masked", message);
    };
    // rows = [...] as saved now; cells = [[COL, ROW], ...] as saved before.
    const bool byRows = masked.is_table() && masked.contains("rows"),
               byCells = masked.is_table() && masked.contains("cells");
    // byRows == byCells refuses a table with both forms as well as one with neither.
    if (!masked.is_table() || !masked.contains("grid") || !masked.at("grid").is_string() ||
        byRows == byCells || (byCells && !masked.at("cells").is_array()))
        return fail(masked, " takes grid = \"COLSxROWS\" and rows = [\"..#.\", ...], one string a "
                            "row, '#' masked");
    // Cells picked on another grid mean nothing on this one.
    if (masked.at("grid").as_string().str != gridText(settings.cols, settings.rows))
        return std::nullopt;
    CellSet cells(settings.cols, settings.rows);
    if (byRows) {
        if (auto message = readCellRows(masked.at("rows"), cells, where, "detection.masked.rows"))
            return message;
    } else {
        for (const auto &cell : masked.at("cells").as_array()) {
            if (!cell.is_array() || cell.as_array().size() != 2 ||
                !cell.as_array()[0].is_integer() || !cell.as_array()[1].is_integer())
                return fail(cell, " takes cells = [[COL, ROW], ...]");
            const auto c = cell.as_array()[0].as_integer(), r = cell.as_array()[1].as_integer();
            // TOML integers have 64 bits. Narrowed directly, column 4294967296 would wrap to 0 and
            // pass for a real cell; clamped, it becomes INT32_MAX, which lies outside any grid,
            // and -5 becomes -1.
            const Cell at{static_cast<int32_t>(std::clamp<long long>(c, -1, INT32_MAX)),
                          static_cast<int32_t>(std::clamp<long long>(r, -1, INT32_MAX))};
            if (auto outside = cellOutside(settings, at))
                return fail(cell, ": " + *outside);
            cells.insert(at);
        }
    }
    settings.handMask = std::move(cells);
    return std::nullopt;
}

// Serves the mask and the zones alike. `out` comes in empty with its grid set, and after a message
// it may hold some of the rows, so callers read into a local set and use it on success.
std::optional<std::string> readCellRows(const ConfigValue &rows, CellSet &out,
                                        const std::string &file, const std::string &key) {
    if (!rows.is_array())
        return placed(file, lineOf(rows), key, " takes one string a row: [\"..#.\", ...]");
    const auto &array = rows.as_array();
    if (auto message = rowCountProblem(out, array.size()))
        return placed(file, lineOf(rows), key, " " + *message);
    // Rows are counted from 0 in the message, while the line in front of it is the file's own,
    // from 1.
    for (std::size_t r = 0; r < array.size(); ++r) {
        if (!array[r].is_string())
            return placed(file, lineOf(array[r]), key,
                          ": row " + std::to_string(r) + " is not a string");
        if (auto message = readRow(out, static_cast<int32_t>(r), array[r].as_string().str))
            return placed(file, lineOf(array[r]), key, ": " + *message);
    }
    return std::nullopt;
}

std::optional<std::string> applyConfigMask(const ConfigSettings &found, Settings &settings) {
    // There is no root when no config file was parsed.
    if (!found.root)
        return std::nullopt;
    return applyConfigMask(*found.root, settings, found.file);
}

// Reads, rewrites in memory, parses the result again and writes last, so a refusal on the way
// leaves the file untouched. Nothing is returned when the save went through.
std::optional<std::string> saveDetection(const std::string &path, const Settings &s) {
    std::string original;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return systemError("read", path);
        std::stringstream buffer;
        buffer << in.rdbuf();
        original = buffer.str();
    }
    std::optional<ConfigValue> root;
    try {
        // The tree serves the check for misplaced keys; the rewriting works on the original text.
        // Its line scanner does not validate, so text that is no TOML has to be stopped here.
        root = parseToml(original, path);
    } catch (const std::exception &e) {
        return "cannot read " + path + ": " + e.what();
    }
    if (auto problem = misplacedDetectionKey(*root))
        return path + ": " + *problem;

    // Every key of the settings table.  One without a value (no mask picture,
    // no --ignore cells) is not added, but is emptied where the file has it:
    // cells kept from another grid would be refused at the next start.
    std::vector<std::pair<std::string, std::string>> values;
    std::set<std::string> replaceOnly;
    // The hand mask goes as rows below, not as the page's list of cells.
    Settings unmasked = s;
    unmasked.handMask = CellSet();
    const auto json = settingsJson(unmasked);
    for (const SettingRow &row : settingRows()) {
        if (std::string_view(row.key) == "zone") {
            // As [zones.NAME] tables below; a list here would add them again.
            values.emplace_back(row.key, "[]");
            replaceOnly.insert(row.key);
            continue;
        }
        const auto &value = json.at(row.key);
        values.emplace_back(row.key, tomlText(value));
        // empty() is true for null and for an empty list but not for an empty string, which
        // therefore has a test of its own.
        if (value.empty() || value == "")
            replaceOnly.insert(row.key);
    }
    // The grid is saved next to the rows, so that applyConfigMask can tell a mask drawn on another
    // grid and pass over it.
    const std::string masked = "[detection.masked] # one string a row: '#' masked, '.' watched\n"
                               "grid = " +
                               tomlString(gridText(s.cols, s.rows)) +
                               "\nrows = " + tomlRows(s.handMask);

    std::string zones;
    for (const Zone &zone : s.zones) {
        zones += "\n[zones." + zone.name + "] # one string a row: '#' in the zone\n";
        // Without a share in the file, zoneTableText puts none in the zone's text.
        if (zone.share > 0)
            zones += "share = " + tomlFloat(zone.share) + "\n";
        // Zones hold lists of cells; a set on the current grid turns them into rows.
        CellSet cells(s.cols, s.rows);
        for (const Cell &cell : zone.cells)
            cells.insert(cell);
        zones += "rows = " + tomlRows(cells) + "\n";
    }
    auto text = rewriteDetection(original, values, replaceOnly, masked, zones);
    if (!text)
        return path + ": " + text.error;
    // What is written must read back as what was meant.
    try {
        const auto check = parseToml(text.text, path);
        // An absent key fails this as well, since an empty optional differs from every string.
        // That catches a [detection] table whose keys ended up elsewhere.
        if (configText(check, "detection", "grid") != gridText(s.cols, s.rows) ||
            configText(check, "detection", "delta") != std::to_string(s.delta))
            return path + ": the rewritten file would not hold the settings";
    } catch (const std::exception &e) {
        return path + ": the rewritten file would not parse: " + e.what();
    }

    return writeWholeFile(path, text.text);
}

} // namespace tool
