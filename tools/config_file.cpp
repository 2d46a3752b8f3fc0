#include "config_file.hpp"

#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>

namespace tool {
namespace {

// Keys that name a secret: those come from a file or the environment only.
bool secretKey(const std::string &key) {
    for (const char *word : {"token", "password", "secret"})
        if (key.find(word) != std::string::npos && key.find("_file") == std::string::npos)
            return true;
    return false;
}

std::string shortest(double value) {
    char text[32];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    return ec == std::errc() ? std::string(text, end) : std::to_string(value);
}

// One value as the words an option takes; arrays give one word per element.
std::optional<std::vector<std::string>> words(const ConfigValue &v) {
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

class TomlOptions : public CLI::Config {
  public:
    std::string to_config(const CLI::App *, bool, bool, std::string) const override { return {}; }

    std::vector<CLI::ConfigItem> from_config(std::istream &input) const override {
        ConfigValue root;
        try {
            root = toml::parse<toml::preserve_comments, std::map, std::vector>(input, "--config");
        } catch (const std::exception &e) {
            throw CLI::FileError(std::string("--config: ") + e.what());
        }
        std::vector<CLI::ConfigItem> items;
        walk(root, "", items);
        return items;
    }

  private:
    static void walk(const ConfigValue &table, const std::string &where,
                     std::vector<CLI::ConfigItem> &items) {
        for (const auto &[key, value] : table.as_table()) {
            const std::string full = where.empty() ? key : where + "." + key;
            if (secretKey(key))
                throw CLI::FileError("--config: " + full +
                                     " is a secret and belongs in a file of its own "
                                     "(mode 0600), named by an option such as --token-file");
            // The hand-masked cells are not an option: applyConfigMask reads them.
            if (value.is_table()) {
                if (full != "detection.masked")
                    walk(value, full, items);
                continue;
            }
            auto w = words(value);
            if (!w)
                throw CLI::FileError("--config: " + full + " has a value no option takes");
            CLI::ConfigItem item;
            item.name = key;
            std::replace(item.name.begin(), item.name.end(), '_', '-');
            item.inputs = std::move(*w);
            items.push_back(std::move(item));
        }
    }
};

const char *channelName(Channel c) {
    switch (c) {
    case Channel::First:
        return "first";
    case Channel::Luma:
        return "luma";
    default:
        return "any";
    }
}

std::string gridText(int32_t cols, int32_t rows) {
    return std::to_string(cols) + "x" + std::to_string(rows);
}

std::string systemError(const std::string &what, const std::string &path) {
    return "cannot " + what + " " + path + ": " + std::strerror(errno);
}

} // namespace

void addConfigOption(CLI::App &app, std::string &path) {
    app.config_formatter(std::make_shared<TomlOptions>());
    app.allow_config_extras(CLI::config_extras_mode::error);
    app.set_config("--config", "", "read settings from a TOML file; options override it")
        ->each([&path](const std::string &value) { path = value; });
}

std::optional<ConfigValue> loadConfig(const std::string &path, std::string &error) {
    try {
        return toml::parse<toml::preserve_comments, std::map, std::vector>(path);
    } catch (const std::exception &e) {
        error = e.what();
        return std::nullopt;
    }
}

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

void applyConfigMask(const ConfigValue &config, Settings &settings) {
    if (!config.is_table() || !config.contains("detection"))
        return;
    const auto &detection = config.at("detection");
    if (!detection.is_table() || !detection.contains("masked"))
        return;
    const auto &masked = detection.at("masked");
    if (!masked.is_table() || !masked.contains("grid") || !masked.contains("cells"))
        return;
    const auto &grid = masked.at("grid");
    if (!grid.is_string() || grid.as_string().str != gridText(settings.cols, settings.rows) ||
        !masked.at("cells").is_array())
        return;
    settings.handMask.clear();
    for (const auto &cell : masked.at("cells").as_array()) {
        if (!cell.is_array() || cell.as_array().size() != 2 || !cell.as_array()[0].is_integer() ||
            !cell.as_array()[1].is_integer())
            continue;
        const auto c = cell.as_array()[0].as_integer(), r = cell.as_array()[1].as_integer();
        if (c >= 0 && r >= 0 && c < settings.cols && r < settings.rows)
            settings.handMask.emplace_back(static_cast<int32_t>(c), static_cast<int32_t>(r));
    }
}

std::optional<std::string> saveDetection(const std::string &path, const Settings &s) {
    std::string error;
    auto root = loadConfig(path, error);
    if (!root)
        return "cannot read " + path + ": " + error;
    if (!root->is_table())
        return path + " does not hold a TOML table";
    auto &top = root->as_table();
    if (top.count("detection") && !top.at("detection").is_table())
        return path + ": detection is not a table";
    auto &detection = (*root)["detection"];
    if (!detection.is_table())
        detection = toml::table{};
    auto &table = detection.as_table();
    // A key keeps the comments written around it.
    auto put = [&table](const std::string &key, ConfigValue value) {
        if (auto at = table.find(key); at != table.end())
            value.comments() = at->second.comments();
        table[key] = std::move(value);
    };
    put("grid", gridText(s.cols, s.rows));
    put("delta", static_cast<toml::integer>(s.delta));
    put("threshold", s.threshold);
    put("channel", channelName(s.channel));
    put("learn", s.learn);
    put("hold", s.hold);
    put("light_change", s.lightChange);
    put("shake", s.shake);
    if (!s.maskFile.empty())
        put("mask", s.maskFile);
    if (!s.ignore.empty() || table.count("ignore")) {
        ConfigValue::array_type ignore;
        for (const auto &[c, r] : s.ignore)
            ignore.push_back(ConfigValue::array_type{ConfigValue(c), ConfigValue(r)});
        put("ignore", std::move(ignore));
    }
    ConfigValue::array_type cells;
    for (const auto &[c, r] : s.handMask)
        cells.push_back(ConfigValue::array_type{ConfigValue(c), ConfigValue(r)});
    ConfigValue::table_type masked{{"grid", gridText(s.cols, s.rows)}, {"cells", std::move(cells)}};
    put("masked", std::move(masked));

    // 15 digits print 0.05 as 0.05 and still read back every value a person typed.
    const std::string text = toml::format(*root, 80, 15);

    // Beside the file, so the rename stays on one file system.
    std::string temporary = path + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0)
        return systemError("write a file beside", path);
    struct stat st {};
    if (stat(path.c_str(), &st) == 0)
        fchmod(fd, st.st_mode & 07777);
    const char *p = text.data();
    std::size_t left = text.size();
    bool ok = true;
    while (ok && left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok) {
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    ok = ok && fsync(fd) == 0;
    const std::string failure = ok ? "" : systemError("write", temporary);
    ok = close(fd) == 0 && ok;
    if (!ok) {
        unlink(temporary.c_str());
        return failure.empty() ? systemError("write", temporary) : failure;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string message = systemError("replace", path);
        unlink(temporary.c_str());
        return message;
    }
    // The rename itself lasts once the folder is on disk.
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    if (const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY); dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return std::nullopt;
}

} // namespace tool
