// The command's settings in a TOML file (--config).  Every option can be
// given there; the command line overrides it.  "save" rewrites only the
// [detection] table, keeping the file's other keys and its comments.
#pragma once

#include "pipeline.hpp"

#include <toml.hpp>

#include <map>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace CLI {
class App;
}

namespace tool {

// The parsed file, comments kept.  std::map keeps the rewritten file's order
// stable from one save to the next.
using ConfigValue = toml::basic_value<toml::preserve_comments, std::map, std::vector>;

// A detection key the file gives, and where.
struct ConfigSetting {
    std::string key;   // the settings table's key: "delta"
    std::string where; // as the file writes it: "detection.delta"
    std::vector<std::string> words;
    long line = 0;
};

// What --config found for the detection settings, applied after the
// command line so that an option given there wins, key by key.
struct ConfigSettings {
    std::string file;
    std::vector<ConfigSetting> given;
    std::optional<ConfigValue> root;
    // Where the file gives each other option: "--fps" -> "cam.toml:3: fps".
    std::map<std::string, std::string> places;
};

// The place in the file of the option a usage `message` names first, when
// its value came from the file and not from `argv`; nothing otherwise.
std::optional<std::string> configPlace(const ConfigSettings &found, const std::string &message,
                                       int argc, char **argv);

// Registers --config FILE on `app`: the file's keys feed the options of the
// same names (`light_change` feeds --light-change; keys of any table count,
// so [detection] delta = 30 is --delta 30; a top-level `source` is the
// source).  The detection settings go to `found` instead, for
// applyConfigSettings.  `path` receives the file's name.  An error in the
// file is a CLI::ConfigError naming the file, the line and the key.
void addConfigOption(CLI::App &app, std::string &path, ConfigSettings &found);

// Applies the file's values for `row` to `settings`: a message naming the
// file, the line and the key when one is refused.
std::optional<std::string> applyConfigSettings(const ConfigSettings &found, const SettingRow &row,
                                               Settings &settings);

// Parses `path`; an English message when it cannot.
std::variant<ConfigValue, std::string> loadConfig(const std::string &path);

// A key's value as the text an option would take ("on"/"off" for booleans),
// looked up in `table` ("" for the top level).
std::optional<std::string> configText(const ConfigValue &config, const std::string &table,
                                      const std::string &key);

// Every key of the file but the hand-masked cells, as "table.key" (or "key"
// at the top level), with its value as option text (words joined by spaces).
std::map<std::string, std::string> configEntries(const ConfigValue &config);

// Puts the hand-masked cells saved in the file into `settings`, when they
// were saved for the same grid size.  A message naming `file`, the line and
// the key when they are malformed or outside the grid.
std::optional<std::string> applyConfigMask(const ConfigValue &config, Settings &settings,
                                           const std::string &file = "");
std::optional<std::string> applyConfigMask(const ConfigSettings &found, Settings &settings);

// Reads a grid's cells written as one string a row (rows = ["..#.", ...])
// into `out`, made for that grid.  A message naming `file`, the line and
// `key` when the value is not the grid's rows.
std::optional<std::string> readCellRows(const ConfigValue &rows, CellSet &out,
                                        const std::string &file, const std::string &key);

// Rewrites the [detection] table of `path` with `settings`, through
// writeWholeFile (files.hpp).  An English message on failure.
std::optional<std::string> saveDetection(const std::string &path, const Settings &settings);

} // namespace tool
