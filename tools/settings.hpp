// The command's detection settings, written once: a table of keys that the
// options, the config file (load and save), the page, OSC and MQTT all go
// through, and the hub that carries live changes to the detector.
#pragma once

#include "cell_set.hpp"
#include "source/working_size.hpp"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tool {

enum class Channel { First, Any, Luma };

// A named group of cells with a state of its own (zones.hpp).
struct Zone {
    std::string name;        // [A-Za-z0-9_-]{1,32}
    double share = 0;        // 0: active when any of its cells is; else this share of them
    std::vector<Cell> cells; // row by row, each once
};

// Every detection setting the command has.  Durations are seconds of media
// time; shares are 0..1.  A default-made Settings holds the command's
// defaults, taken from the table below.
struct Settings {
    Settings();
    int32_t cols = 0, rows = 0;
    int32_t delta = 0;    // 0..255
    double threshold = 0; // share of a cell's pixels
    Channel channel = Channel::Any;
    double learn = 0;         // reference time constant; 0 keeps a fixed reference
    double hold = 0;          // a cell stays active this long after its last change
    double lightChange = 0;   // share of the picture that counts as a light change; 1 is off
    bool shake = false;       // tolerate a 1-2 px camera shake
    double busy = 3;          // seconds a cell keeps changing to be busy (a screen); 0 off
    std::string maskFile;     // a picture: cells mostly black are masked
    std::vector<Cell> ignore; // --ignore cells, cleared when the dimensions change
    CellSet handMask;         // toggled live (page, OSC, MQTT), on the grid above
    std::vector<Zone> zones;  // --zone and [zones.NAME], dropped when the grid changes
    DetectSize detectSize;    // the working picture; chosen at the open
    double detectFps = 0;     // a live source's frames a second taken; 0 all

  private:
    struct Blank {};
    explicit Settings(Blank) {}
    static const Settings &fromTable();
};

// Bounds that other parts of the command put on the settings: --osc can
// carry rows of at most so many columns.
struct SettingLimits {
    int32_t maxColumns = 1000;
    std::string columnsReason; // the message when a grid is wider; empty: the grid's own bound
};

// How each kind of value is read and shown.  The member names the field.
struct WholeSetting {
    int32_t Settings::*field;
    int32_t min, max;
};
struct RealSetting {
    double Settings::*field;
    double min, max;
    bool aboveMin;    // min itself is refused
    const char *what; // "a number", "seconds", "a share": for the message
};
struct SwitchSetting {
    bool Settings::*field;
};
// Settings with a shape of their own (the grid, the channel, a file, cells).
struct OwnSetting {
    std::optional<std::string> (*apply)(Settings &, std::string_view, const SettingLimits &);
    nlohmann::ordered_json (*value)(const Settings &);
};

struct SettingRow {
    const char *key;     // config key, JSON field, MQTT set/KEY; the option is --key with '-'
    const char *initial; // the command's default, as an option takes it; "" for none
    const char *shape;   // the value's form in --help: N, SECONDS, on|off
    bool live;           // the page, OSC and MQTT may change it while running
    bool repeatable;     // the option may be given more than once; each value adds
    const char *help;    // the option's line in --help
    std::variant<WholeSetting, RealSetting, SwitchSetting, OwnSetting> kind;
};

// The table, in the order options are checked, shown and saved.
std::span<const SettingRow> settingRows();
const SettingRow *findSetting(std::string_view key);
// "--light-change" for "light_change".
std::string optionName(const SettingRow &row);

// on/off, true/false and 1/0, for every switch the command has.
std::optional<bool> parseSwitch(std::string_view text);
// "COL,ROW" as two whole numbers.
std::optional<Cell> parseCell(std::string_view text);
// An English message when `cell` is not one of the grid's.
std::optional<std::string> cellOutside(const Settings &settings, Cell cell);

// Validates one setting given as text (as options, TOML, JSON, OSC and MQTT
// all can give it) and applies it.  On a bad value it returns an English
// message quoting the value and changes nothing.
std::optional<std::string> applySetting(Settings &settings, std::string_view key,
                                        std::string_view value, const SettingLimits &limits = {});
// Checks settings already made against `limits`: the message a change would get.
std::optional<std::string> checkLimits(const Settings &settings, const SettingLimits &limits);

// The settings as the page and MQTT show them: every key of the table, the
// grid's cols and rows, and the hand-masked cells as "masked".
nlohmann::ordered_json settingsJson(const Settings &settings);
// A JSON value as the text applySetting takes; nothing for an array or object.
std::optional<std::string> settingText(const nlohmann::ordered_json &value);

// The name applySetting takes for a channel rule: first, any or luma.
const char *channelName(Channel channel);

// Shared between the detector and the outputs that change settings live.
// Changes are validated at once, by the same rules as the options, and
// applied by the detector between frames.
class SettingsHub {
  public:
    explicit SettingsHub(Settings initial, SettingLimits limits = {})
        : settings_(std::move(initial)), limits_(std::move(limits)) {}
    // Live keys only; all of `changes` or none.
    std::optional<std::string>
    change(const std::vector<std::pair<std::string, std::string>> &changes);
    // A JSON object of live keys, as the page sends it; all or none.
    std::optional<std::string> changeJson(const nlohmann::ordered_json &object);
    // Toggles a hand-masked cell; a message when it is outside the grid.
    std::optional<std::string> toggleMask(Cell cell);
    // Sets (`on`) or clears `cells` of the hand mask (`target` "mask") or of
    // the zone named `target`, which painting makes and clearing its last
    // cell removes.  All or none; a message for a bad name or cell.
    std::optional<std::string> paint(std::string_view target, const std::vector<Cell> &cells,
                                     bool on);
    void requestReference();
    Settings current() const;
    // Counts every accepted change: an output that shows the settings
    // shows them again when this moves.
    long version() const { return version_; }
    // DetectorLoop side: true when anything changed since the last call.
    // `maskOnly`, when given, says whether the hand mask was all that did:
    // toggles land here at any rate and reach the detector once a frame.
    // It never waits for a writer; a busy hub is taken at the next frame.
    bool take(Settings &out, bool &referenceRequested, bool *maskOnly = nullptr);

  private:
    mutable std::mutex mutex_;
    Settings settings_;
    const SettingLimits limits_;
    bool changed_ = false, maskChanged_ = false, reference_ = false;
    std::atomic<long> version_{0};
};

} // namespace tool
