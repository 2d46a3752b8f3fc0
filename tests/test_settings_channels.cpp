// Every way a setting arrives (an option, the config file, the page, OSC,
// MQTT) takes it by the same rules: the same bad value gets the same
// message, the same good value the same result.  Real parts throughout: the
// command's own option parser, a file on disk, the web server over HTTP, the
// OSC listener over UDP and the MQTT output through a mosquitto broker, all
// on loopback.
#include "command_process.hpp"
#include "options.hpp"
#include "outputs/mqtt/mqtt_output.hpp"
#include "outputs/osc_listen/osc_listen.hpp"
#include "outputs/web/web_server.hpp"
#include "parsed_options.hpp"
#include "test_mqtt_broker.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <lo/lo.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testmqtt::Message;
using testmqtt::TempDir;

namespace {

// What a channel made of one change: the message it refused it with, or
// the settings after it.
struct Outcome {
    // Empty when the channel took the value. A refusal is kept word for word, with whatever prefix
    // the channel puts before it, so the tests search it for the expected message and do not
    // compare it whole.
    std::optional<std::string> error;
    // JSON null beside a refusal; otherwise the full set of settings, not just the key that was
    // sent.
    Json settings;
};

// The command's option parser over `args`; what it printed on standard
// error, or the settings it made, and the hub main() would make from them.
struct Parsed {
    // Empty when parsing went through and `options` can be used. A set value is the exit status
    // the command would end with, which the tests expect to be 2 for a bad setting.
    std::optional<int> status;
    std::string said;
    tool::Options options;
};
// The object is made first because the parser fills it in place: `options` and `said` are handed
// over to be written, and the status is returned.
std::unique_ptr<Parsed> parse(std::vector<std::string> args) {
    auto p = std::make_unique<Parsed>();
    p->status = testing_command::parseInto(std::move(args), p->options, p->said);
    return p;
}

// Whether the options ask for JSON lines on standard output (--json).
bool linesOnStdout(const tool::Options &o) {
    return std::any_of(o.outputs.begin(), o.outputs.end(),
                       [](const auto &kind) { return kind->wanted() && kind->linesOnStdout(); });
}

// The round trip through text gives a plain Json, so settings read straight from memory compare
// with == against those that the page and MQTT deliver as text.
Json settingsOf(const tool::Settings &s) {
    return Json::parse(tool::settingsJson(s).dump());
}

// Standard error of this process, caught in a file while alive.
class CaughtStderr {
  public:
    // Points descriptor 2 at the file, which catches output from any thread of the process. The
    // flush comes first so that text already buffered still goes to the real standard error.
    explicit CaughtStderr(const fs::path &file) : file_(file) {
        std::fflush(stderr);
        // This duplicate is the only way back to the real standard error once dup2 has replaced
        // descriptor 2.
        saved_ = dup(2);
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 2);
        // Descriptor 2 is a copy of its own by now, so closing the first one does not end the
        // capture.
        close(fd);
    }
    ~CaughtStderr() { restore(); }
    // Ends the capture before reading, so that the flush in restore() has put everything into the
    // file. Nothing written after this call is caught.
    std::string text() {
        restore();
        return testing_command::slurp(file_);
    }

  private:
    // Runs from both text() and the destructor. Setting saved_ to -1 makes the second run do
    // nothing, so the descriptor is not closed twice.
    void restore() {
        if (saved_ < 0)
            return;
        // The flush must come before dup2, while descriptor 2 is still the file; afterwards the
        // buffered text would go to the real standard error and be missing from text().
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    fs::path file_;
    int saved_ = -1;
};

// One setting and the answer expected from all channels. The key is spelt as in the JSON settings,
// with underscores; optionOf() turns it into the command's spelling. A case with `refused` set
// leaves `result` null, and nothing reads it.
struct Case {
    const char *key, *value;
    const char *refused;                // the message, or nullptr for a good value
    Json result = nullptr;              // the key's JSON value after a good one
    std::vector<std::string> with = {}; // more options on the command line
};

// Must stay above kCases: the table stores this string's c_str() while globals are initialised,
// and within one file that happens from top to bottom.
const std::string kOscWide =
    "--osc supports grids of at most 280 columns (one row must fit one datagram)";

// The grid rows with --osc try both sides of its limit: 280 columns pass and 281 are refused.
// 1000x2 is within the grid's own range of 1 to 1000, so there the refusal comes from --osc alone.
// The bad ignore cell "9,0" counts against the default 8x6 grid, whose columns end at 7.
const Case kCases[] = {
    {"delta", "41", nullptr, 41},
    {"delta", "300", "delta takes a whole number from 0 to 255, not \"300\""},
    {"threshold", "0.33", nullptr, 0.33},
    {"threshold", "1.5", "threshold takes a number from 0 to 1, not \"1.5\""},
    {"grid", "10x7", nullptr, "10x7"},
    {"grid", "0x5", "grid needs 1 to 1000 columns and rows, not \"0x5\""},
    {"grid", "280x2", nullptr, "280x2", {"--osc", "127.0.0.1:9"}},
    {"grid", "281x2", kOscWide.c_str(), nullptr, {"--osc", "127.0.0.1:9"}},
    {"grid", "1000x2", kOscWide.c_str(), nullptr, {"--osc", "127.0.0.1:9"}},
    {"channel", "luma", nullptr, "luma"},
    {"channel", "blue", "channel takes first, any or luma, not \"blue\""},
    {"learn", "2.5", nullptr, 2.5},
    {"learn", "-1", "learn takes seconds from 0 to 86400, not \"-1\""},
    {"hold", "0.5", nullptr, 0.5},
    {"hold", "x", "hold takes seconds from 0 to 86400, not \"x\""},
    {"light_change", "0.5", nullptr, 0.5},
    {"light_change", "0", "light_change takes a share above 0 and at most 1, not \"0\""},
    {"shake", "off", nullptr, false},
    {"shake", "maybe", "shake takes on or off, not \"maybe\""},
    {"ignore", "1,2", nullptr, Json::parse("[[1, 2]]")},
    {"ignore", "9,0", "ignore names a cell outside the 8x6 grid: \"9,0\""},
    {"detect_fps", "12.5", nullptr, 12.5},
    {"detect_fps", "-2", "detect_fps takes frames a second from 0 to 1000, not \"-2\""},
};

// The whole text must match, so "-1" and "0.33" are numbers, while "10x7" and "1,2" are not. Forms
// such as ".5" or "1e3" count as text too.
bool numeric(const std::string &text) {
    return std::regex_match(text, std::regex("-?[0-9]+(\\.[0-9]+)?"));
}

// A value as a person would write it in TOML or JSON: numbers bare.
std::string written(const Case &c) {
    // Gives 41 for delta but "luma" in quotes for channel. The same spelling is valid in TOML and
    // in JSON, so byConfig() and byPage() share it.
    return numeric(c.value) ? c.value : "\"" + std::string(c.value) + "\"";
}

// Turns light_change into --light-change; the underscore form is what the file, the page, OSC and
// MQTT use.
std::string optionOf(const std::string &key) {
    std::string name = "--" + key;
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

// Each by...() method sends one case through one channel and reduces the answer to an Outcome.
// Each starts from freshly parsed options, and those that need a hub make their own, so no change
// carries over to the next case or channel.
class Channels : public ::testing::Test {
  protected:
    // Made anew for each test. It holds the config files and the caught standard error, which the
    // next case overwrites.
    TempDir dir;

    // The case's extra options go before the setting itself, so a rule that joins the two, such as
    // --osc with a wide grid, is checked in a single parse.
    Outcome byOption(const Case &c) {
        auto args = c.with;
        args.insert(args.end(), {optionOf(c.key), c.value});
        const auto p = parse(args);
        if (p->status)
            return {p->said, nullptr};
        return {std::nullopt, settingsOf(p->options.settings)};
    }

    Outcome byConfig(const Case &c) {
        const fs::path file = dir.path / "vedrano.toml";
        std::ofstream(file) << "# a camera\n[detection]\n" << c.key << " = " << written(c) << "\n";
        auto args = c.with;
        args.insert(args.end(), {"--config", file.string()});
        const auto p = parse(args);
        if (p->status) {
            // The file, the line and the key are named, unless an option's
            // rule refused what the file gave.
            if (c.with.empty()) {
                // For delta = 300 the message must contain the file's path followed by ":3:
                // detection.delta: ".
                EXPECT_NE(p->said.find(file.string() + ":3: detection." + c.key + ": "),
                          std::string::npos)
                    << p->said;
            }
            return {p->said, nullptr};
        }
        return {std::nullopt, settingsOf(p->options.settings)};
    }

    // The hub main() makes, from the options a case runs with.
    std::unique_ptr<tool::SettingsHub> hubFor(const Case &c) {
        // Parses the extra options only; the value under test is sent later, through the channel.
        // The hub is all that the page, OSC and MQTT get from these options, so a limit that --osc
        // sets has to reach them through it.
        const auto p = parse(c.with);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
        // return one.
        EXPECT_FALSE(p->status) << p->said;
        return std::make_unique<tool::SettingsHub>(p->options.settings, p->options.limits);
    }

    Outcome byPage(const Case &c) {
        auto hub = hubFor(c);
        tool::WebConfig config;
        // Port 0 lets the system pick a free port, which server.port() then reports.
        config.port = 0;
        tool::WebServer server(config, *hub);
        // start() gives back an error or nothing, so a false result means the server is up.
        EXPECT_FALSE(server.start());
        httplib::Client client("127.0.0.1", server.port());
        client.set_read_timeout(10, 0);
        const auto res =
            client.Post("/api/settings", "{\"" + std::string(c.key) + "\": " + written(c) + "}",
                        "application/json");
        // The answer is already held in `res`, so the server can stop here, ahead of the early
        // returns below.
        server.stop();
        // No HTTP answer at all. The made-up message matches none of the expected ones, so it
        // fails the case whether the value was good or bad.
        if (!res)
            return {"no answer", nullptr};
        const Json body = Json::parse(res->body);
        // A refusal without an "error" field is reported with its whole body, so a failing test
        // still shows what came back.
        if (res->status != 200)
            return {body.value("error", res->body), nullptr};
        return {std::nullopt, body["settings"]};
    }

    // The grid as two integers and delta as one, as their addresses take
    // them; any other key by /vedrano/set/KEY, a number as Pure Data sends
    // it (a 32-bit float), else a string.
    Outcome byOsc(const Case &c) {
        const std::string key = c.key;
        auto hub = hubFor(c);
        tool::OscListener listener(*hub);
        // Port 0 again: the address below is built from the port the listener really got.
        EXPECT_FALSE(listener.start("127.0.0.1", 0));
        lo_address to = lo_address_new("127.0.0.1", std::to_string(listener.port()).c_str());
        // Begun before anything is sent, because a refusal over OSC shows up only on standard
        // error.
        CaughtStderr caught(dir.path / "stderr");
        const std::string address = "/vedrano/set/" + key;
        if (key == "grid") {
            int cols = 0, rows = 0;
            // %d reads decimal digits only, so "0x5" gives 0 columns and 5 rows, the bad grid the
            // case means, not the hexadecimal number 5.
            std::sscanf(c.value, "%dx%d", &cols, &rows);
            lo_send(to, address.c_str(), "ii", cols, rows);
        } else if (key == "delta") {
            lo_send(to, address.c_str(), "i", std::stoi(c.value));
        } else if (numeric(c.value)) {
            // The nearest float to 0.33 is not the double 0.33, yet the case expects exactly 0.33,
            // so this also tests how the listener widens a float.
            lo_send(to, address.c_str(), "f", std::stof(c.value));
        } else {
            lo_send(to, address.c_str(), "s", c.value);
        }
        lo_address_free(to);
        // OSC over UDP sends no reply, so the listener's counters serve as the answer. One message
        // was sent, so their sum reaches 1 whether it was applied or ignored.
        const bool answered =
            testmqtt::waitUntil([&] { return listener.applied() + listener.ignored() == 1; }, 5s);
        // The listener stops before the caught text is read, so its report on the message is
        // complete.
        listener.stop();
        const std::string said = caught.text();
        if (!answered)
            return {"no answer", nullptr};
        if (listener.ignored() > 0) {
            // rfind with position 0 can match at the start only, which makes this a test for the
            // prefix.
            EXPECT_EQ(said.rfind("vedrano: --osc-listen ignored ", 0), 0u) << said;
            return {said, nullptr};
        }
        return {std::nullopt, settingsOf(hub->current())};
    }

    // `n` gives each case its own topic, such as test/case3/. Cases share one broker, and settings
    // retained by an earlier case would otherwise be taken for this one's.
    Outcome byMqtt(const Case &c, int broker, int n) {
        auto hub = hubFor(c);
        tool::MqttSettings s;
        EXPECT_FALSE(tool::parseMqttUrl("mqtt://127.0.0.1:" + std::to_string(broker) + "/test", s));
        s.name = "case" + std::to_string(n);
        s.haPrefix = "ha";
        tool::OutputContext context;
        context.settings = hub.get();
        tool::MqttOutput out(s, context);
        EXPECT_FALSE(out.start());
        const std::string base = "test/" + s.name + "/";
        // Subscribes to all topics below the base, so the settings and the error answers arrive in
        // one list, in order.
        testmqtt::Collector all(broker, base + "#");
        // Connected: the retained settings as they start.
        EXPECT_TRUE(all.waitFor([&](const std::vector<Message> &v) {
            return std::any_of(v.begin(), v.end(),
                               [&](const Message &m) { return m.topic == base + "settings"; });
        }));
        // Messages up to here are the settings as they were at the start. Counting them as an
        // answer would make a refused value look taken.
        const std::size_t before = all.messages().size();
        all.publish(base + "set/" + c.key, c.value);
        std::optional<Outcome> got;
        // Keeps the first error or settings message after the publish and passes over others, such
        // as the echo of the set topic. The result of the wait is not checked: after a timeout
        // `got` is empty and the case ends as "no answer".
        all.waitFor([&](const std::vector<Message> &v) {
            for (std::size_t k = before; k < v.size() && !got; ++k)
                if (v[k].topic == base + "error")
                    got = Outcome{v[k].payload, nullptr};
                else if (v[k].topic == base + "settings")
                    got = Outcome{std::nullopt, Json::parse(v[k].payload)};
            return got.has_value();
        });
        tool::Summary summary;
        out.finish(summary);
        return got.value_or(Outcome{"no answer", nullptr});
    }
};

TEST_F(Channels, TheSameValueGetsTheSameAnswerEverywhere) {
    TempDir brokerDir;
    testmqtt::Broker broker(brokerDir.path);
    int n = 0;
    for (const Case &c : kCases) {
        const std::string what = std::string(c.key) + " = " + c.value;
        // Entries of a braced list are evaluated in order, so the channels run one after another,
        // and n++ happens once for each case.
        std::vector<std::pair<std::string, Outcome>> outcomes = {
            {"option", byOption(c)},
            {"config file", byConfig(c)},
            {"page", byPage(c)},
            {"MQTT", byMqtt(c, broker.port(), n++)},
            {"OSC", byOsc(c)}};
        for (const auto &[channel, outcome] : outcomes) {
            // The message is searched for, not compared whole, because the config file puts the
            // file, line and key before it and OSC its own prefix.
            if (c.refused) {
                ASSERT_TRUE(outcome.error) << what << " by " << channel << " was taken";
                EXPECT_NE(outcome.error->find(c.refused), std::string::npos)
                    << what << " by " << channel << ": " << *outcome.error;
            } else {
                // Fatal on failure, since an outcome with an error has no settings to look at.
                ASSERT_FALSE(outcome.error) << what << " by " << channel << ": " << *outcome.error;
                EXPECT_EQ(outcome.settings[c.key], c.result) << what << " by " << channel;
                // Only that key changed: the rest are the command's defaults.
                Json expected = settingsOf(tool::Settings{});
                // For delta = 41 this is the default settings with delta alone replaced, so a
                // channel that disturbs a second key fails the comparison below.
                expected[c.key] = c.result;
                if (std::string(c.key) == "grid") {
                    // cols and rows follow from the grid, so they change with it. They are copied
                    // from the outcome and therefore not checked here.
                    expected["cols"] = outcome.settings["cols"];
                    expected["rows"] = outcome.settings["rows"];
                }
                EXPECT_EQ(outcome.settings, expected) << what << " by " << channel;
            }
        }
    }
}

TEST_F(Channels, EverySwitchTakesTheSameSpellings) {
    const std::pair<const char *, bool> spellings[] = {
        {"on", true}, {"off", false}, {"true", true}, {"false", false}, {"1", true}, {"0", false}};
    const fs::path file = dir.path / "switches.toml";
    for (const auto &[word, on] : spellings) {
        // shake belongs to the detector's settings and the other two to the source, so the words
        // are tried in both groups.
        auto given = parse({"--shake", word, "--auto-wb", word, "--auto-exposure", word});
        ASSERT_FALSE(given->status) << word << ": " << given->said;
        EXPECT_EQ(given->options.settings.shake, on) << word;
        EXPECT_EQ(given->options.source.autoWb, on) << word;
        EXPECT_EQ(given->options.source.autoExposure, on) << word;
        // In a file, as text and, for true and false, as TOML's own booleans.
        const std::string text(word);
        // true and false are written twice, quoted and bare. The other words give an empty second
        // entry, which the loop skips, so a bare on or 1 is not tried.
        for (const std::string &value :
             {"\"" + text + "\"", text == "true" || text == "false" ? text : std::string()}) {
            if (value.empty())
                continue;
            // auto_wb and json stand before the [detection] header because TOML puts all keys
            // after a header into that table.
            std::ofstream(file) << "auto_wb = " << value << "\njson = " << value
                                << "\n[detection]\nshake = " << value << "\n";
            auto read = parse({"--config", file.string()});
            ASSERT_FALSE(read->status) << value << ": " << read->said;
            EXPECT_EQ(read->options.settings.shake, on) << value;
            EXPECT_EQ(read->options.source.autoWb, on) << value;
            EXPECT_EQ(linesOnStdout(read->options), on) << "the flag --json from " << value;
        }
    }
    // "ON" shows that case matters, and "2" that not every number is a switch.
    for (const char *bad : {"yes", "ON", "2"}) {
        auto p = parse({"--shake", bad});
        EXPECT_EQ(p->status, 2) << bad;
        auto q = parse({"--auto-wb", bad});
        EXPECT_EQ(q->status, 2) << bad;
        // On the command line --json is a flag without a value, so its bad spellings can come only
        // from a file.
        std::ofstream(file) << "json = \"" << bad << "\"\n";
        auto r = parse({"--config", file.string()});
        EXPECT_EQ(r->status, 2) << "json = " << bad << " in a file";
    }
}

TEST_F(Channels, AConfigFileErrorNamesTheFileTheLineAndTheKeyWithoutTheHelp) {
    const fs::path file = dir.path / "hall.toml";
    const struct {
        const char *text, *says;
    } cases[] = {
        {"# hall\n\n[detection]\ndelta = 300\n",
         ":4: detection.delta: delta takes a whole number from 0 to 255, not \"300\""},
        {"json = true\n[detection]\ncolour = 3\n", ":3: detection.colour is no setting"},
        {"[serve]\nallow_host = [\"a\"]\ntoken = \"abc\"\n", ":3: serve.token is a secret"},
        {"[detection]\ngrid = \"4x3\"\n[detection.masked]\ngrid = \"4x3\"\ncells = [[1, 1], "
         "[4, 0]]\n",
         ":5: detection.masked: the cell [4, 0] is outside the 4x3 grid"},
        {"[detection]\nmasked = 3\n", ":2: detection.masked takes a table"},
        {"[detection]\nignore = [[2, 2], [9, 9]]\n",
         ":2: detection.ignore: ignore names a cell outside the 8x6 grid: \"9,9\""},
        {"# a flag\njson = \"maybe\"\n", ":2: json takes on or off, not \"maybe\""},
        {"fps = \"abc\"\n", ":1: fps: "},
        {"[serve]\n\nserve = \"x:y\"\n", ":3: serve.serve: --serve needs a port number"},
    };
    for (const auto &c : cases) {
        std::ofstream(file) << c.text;
        const auto p = parse({"--config", file.string()});
        EXPECT_EQ(p->status, 2) << c.text;
        // The message must start this way, so nothing may be printed ahead of it.
        EXPECT_EQ(p->said.rfind("vedrano: " + file.string() + c.says, 0), 0u) << p->said;
        // The help would list --grid, and none of these messages mentions it, so its absence shows
        // that the help was left out.
        EXPECT_EQ(p->said.find("--grid"), std::string::npos) << "the help was printed";
        EXPECT_EQ(std::count(p->said.begin(), p->said.end(), '\n'), 1) << p->said;
    }
    // The cells come back for the grid they were saved with.
    std::ofstream(file) << "[detection]\ngrid = \"4x3\"\n[detection.masked]\ngrid = \"4x3\"\n"
                           "cells = [[1, 1], [3, 2]]\n";
    const auto p = parse({"--config", file.string()});
    ASSERT_FALSE(p->status) << p->said;
    EXPECT_EQ(p->options.settings.handMask.cells(), (std::vector<tool::Cell>{{1, 1}, {3, 2}}));
    // An option on the command line wins over the file's line, bad or not.
    std::ofstream(file) << "[detection]\ndelta = 300\n";
    // 300 is out of range, yet the parse goes through, because a file's value is not judged once
    // the command line gives the same key.
    const auto q = parse({"--config", file.string(), "--delta", "12"});
    ASSERT_FALSE(q->status) << q->said;
    EXPECT_EQ(q->options.settings.delta, 12);
    // A bad value on the command line is the command line's, whatever the file says.
    std::ofstream(file) << "fps = 5\n";
    const auto r = parse({"--config", file.string(), "--fps", "abc"});
    EXPECT_EQ(r->status, 2);
    EXPECT_EQ(r->said.find(file.string()), std::string::npos) << r->said;
    EXPECT_NE(r->said.find("--fps"), std::string::npos) << r->said;
}

// One frame of an 8x6 grid, as the detector hands it to every output.
struct Frame {
    // 48 is 8 x 6, the size info() reports. The cells start at -1 and the levels at 0.
    std::vector<int32_t> cells = std::vector<int32_t>(48, -1);
    std::vector<float> levels = std::vector<float>(48, 0.0f);
    // The result points into this Frame's vectors, so the Frame must outlive it.
    tool::FrameInfo info(long n) {
        tool::FrameInfo f;
        f.frame = f.sourceFrame = n;
        f.cols = 8;
        f.rows = 6;
        f.cells = cells.data();
        f.levels = levels.data();
        return f;
    }
};

TEST_F(Channels, TheRetainedSettingsFollowThePageAndOsc) {
    TempDir brokerDir;
    testmqtt::Broker broker(brokerDir.path);
    // Page, listener and MQTT output share this one hub; that is how a change through one reaches
    // the others. Declared ahead of them, it is destroyed after them.
    tool::SettingsHub hub{tool::Settings{}};
    tool::WebConfig config;
    config.port = 0;
    tool::WebServer server(config, hub);
    ASSERT_FALSE(server.start());
    tool::OscListener listener(hub);
    ASSERT_FALSE(listener.start("127.0.0.1", 0));
    tool::MqttSettings s;
    ASSERT_FALSE(tool::parseMqttUrl(broker.url(), s));
    s.name = "hall";
    tool::OutputContext context;
    context.settings = &hub;
    tool::MqttOutput out(s, context);
    ASSERT_FALSE(out.start());
    testmqtt::Collector all(broker.port(), "test/hall/settings");
    // Feeds frames to the output until the newest settings message satisfies `holds`, for at most
    // 10 s. Older messages are ignored, so intermediate states do no harm.
    auto retained = [&](const std::function<bool(const Json &)> &holds) {
        Frame frame;
        long n = 0;
        return testmqtt::waitUntil(
            [&] {
                out.frame(frame.info(n++)); // the detector's pace carries the news
                const auto v = all.on("test/hall/settings");
                return !v.empty() && holds(Json::parse(v.back().payload));
            },
            10s);
    };
    // Waiting for the default delta first proves that the output is connected and has published
    // before anything changes.
    ASSERT_TRUE(retained([](const Json &j) { return j["delta"] == 30; }));

    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(10, 0);
    auto res = client.Post("/api/settings", R"({"delta": 44, "shake": false})", "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    ASSERT_TRUE(retained([](const Json &j) { return j["delta"] == 44; }));
    res = client.Post("/api/mask", R"({"cell": [2, 3]})", "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    ASSERT_TRUE(retained([](const Json &j) { return j["masked"] == Json::parse("[[2, 3]]"); }));

    lo_address to = lo_address_new("127.0.0.1", std::to_string(listener.port()).c_str());
    lo_send(to, "/vedrano/set/threshold", "f", 0.33f);
    lo_address_free(to);
    // Compared with the double 0.33, which the widened 0.33f does not equal; the value has to be
    // turned back into the short decimal.
    ASSERT_TRUE(retained([](const Json &j) { return j["threshold"] == 0.33; }));
    // The page's shape, with the float kept as it was sent.
    const std::string last = all.on("test/hall/settings").back().payload;
    // The comma directly after 0.33 rules out longer digits such as 0.33000001.
    EXPECT_NE(last.find("\"threshold\":0.33,"), std::string::npos) << last;
    const Json shown = Json::parse(last);
    // shake was changed together with delta over the page, and must still hold after the later
    // mask and threshold changes.
    EXPECT_EQ(shown["shake"], false);
    EXPECT_EQ(shown["cols"], 8);
    EXPECT_FALSE(shown.contains("mask_cells"));
    res = client.Get("/api/state");
    ASSERT_TRUE(res);
    EXPECT_EQ(Json::parse(res->body)["settings"], shown) << "the page and MQTT agree";
    out.finish(tool::Summary{});
    listener.stop();
    server.stop();
}

} // namespace
