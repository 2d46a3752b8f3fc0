// The command's settings: one validating function, and the hub that carries
// live changes to the detector.
#include "pipeline.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <thread>

namespace {

using tool::applySetting;
using tool::Settings;

// applySetting answers with a message when it refuses a value and with nothing when it accepts, so
// false means success. The calls build on one Settings object.
TEST(Settings, GoodValuesApply) {
    Settings s;
    // The grid has to come first: cell (11, 8) is the last one of a 12 x 9 grid and lies outside
    // the default 8 x 6.
    EXPECT_FALSE(applySetting(s, "grid", "12x9"));
    EXPECT_FALSE(applySetting(s, "delta", "255"));
    EXPECT_FALSE(applySetting(s, "threshold", "0.25"));
    EXPECT_FALSE(applySetting(s, "channel", "luma"));
    EXPECT_FALSE(applySetting(s, "learn", "2.5"));
    EXPECT_FALSE(applySetting(s, "hold", "0"));
    EXPECT_FALSE(applySetting(s, "light_change", "0.6"));
    EXPECT_FALSE(applySetting(s, "shake", "on"));
    EXPECT_FALSE(applySetting(s, "ignore", "11,8"));
    EXPECT_FALSE(applySetting(s, "ignore", "11,8")); // twice is once
    EXPECT_EQ(s.cols, 12);
    EXPECT_EQ(s.rows, 9);
    EXPECT_EQ(s.delta, 255);
    EXPECT_DOUBLE_EQ(s.threshold, 0.25);
    EXPECT_EQ(s.channel, tool::Channel::Luma);
    EXPECT_DOUBLE_EQ(s.learn, 2.5);
    EXPECT_DOUBLE_EQ(s.lightChange, 0.6);
    EXPECT_TRUE(s.shake);
    EXPECT_EQ(s.ignore, (std::vector<tool::Cell>{{11, 8}}));
}

// The cases sit at or just past the limits: 1001 columns where 1000 is the most, 256 where 255 is,
// a number too long for 64 bits, and text left over after a valid number.
TEST(Settings, BadValuesAreRefusedQuotedAndChangeNothing) {
    const struct {
        const char *key, *value;
    } cases[] = {
        {"grid", "0x5"},
        {"grid", "abc"},
        {"grid", "8x"},
        {"grid", "1001x1"},
        {"grid", "99999999999999999999x2"},
        {"delta", "256"},
        {"delta", "-1"},
        {"delta", "3.5"},
        {"delta", ""},
        {"threshold", "1.5"},
        {"threshold", "nan"},
        {"threshold", "0.1x"},
        {"channel", "blue"},
        {"learn", "-1"},
        {"learn", "inf"},
        {"hold", "x"},
        {"light_change", "0"},
        {"light_change", "1.01"},
        {"shake", "maybe"},
        {"ignore", "8,0"},
        {"ignore", "-1,0"},
        {"ignore", "3"},
        {"mask", "/nonexistent/mask.png"},
        {"colour", "red"},
    };
    for (const auto &c : cases) {
        // Each case starts from the defaults, so the cell 8,0 is one column past the last of the 8
        // x 6 grid.
        Settings s;
        const Settings before = s;
        const auto message = applySetting(s, c.key, c.value);
        ASSERT_TRUE(message) << c.key << "=" << c.value;
        // The value as given, or the unknown key, is quoted back.
        const std::string named = std::string(c.key) == "colour" ? c.key : c.value;
        EXPECT_NE(message->find("\"" + named + "\""), std::string::npos) << *message;
        EXPECT_EQ(s.cols, before.cols);
        EXPECT_EQ(s.delta, before.delta);
        EXPECT_EQ(s.threshold, before.threshold);
        EXPECT_EQ(s.ignore, before.ignore);
    }
}

// Cells are cleared because the dimensions changed, not because they fall outside: (1, 1) and (2,
// 2) would both fit into 4 x 3. Giving the present 8 x 6 again is no change and keeps them.
TEST(Settings, NewGridDimensionsClearCellsMaskedByHandOrByIgnore) {
    Settings s;
    ASSERT_FALSE(applySetting(s, "ignore", "1,1"));
    s.handMask.insert({2, 2});
    ASSERT_FALSE(applySetting(s, "grid", "8x6")); // the same dimensions keep them
    EXPECT_EQ(s.ignore.size(), 1u);
    EXPECT_EQ(s.handMask.size(), 1u);
    ASSERT_FALSE(applySetting(s, "grid", "4x3"));
    EXPECT_TRUE(s.ignore.empty());
    EXPECT_TRUE(s.handMask.empty());
}

// The hub gathers changes until take hands them over. A take returns true only when something is
// waiting, so a new hub has nothing to give although it holds settings.
TEST(SettingsHub, ChangesApplyWholeOrNotAtAllAndReachTheDetectorOnce) {
    tool::SettingsHub hub{Settings{}};
    Settings seen;
    bool reference = false;
    EXPECT_FALSE(hub.take(seen, reference));

    // The delta alone would be accepted, but the threshold of 2 is refused and takes the whole
    // batch with it.
    EXPECT_TRUE(hub.change({{"delta", "40"}, {"threshold", "2"}}));
    EXPECT_EQ(hub.current().delta, 30) << "a refused batch changes nothing";
    EXPECT_FALSE(hub.take(seen, reference));

    EXPECT_FALSE(hub.change({{"delta", "40"}, {"grid", "4x4"}}));
    // Toggles are checked against the grid just set: (3, 3) is the last cell of 4 x 4. The two
    // refused ones leave no trace in the mask taken below.
    EXPECT_FALSE(hub.toggleMask({3, 3}));
    EXPECT_EQ(hub.toggleMask({9, 9}), "the cell [9, 9] is outside the 4x4 grid");
    EXPECT_EQ(hub.toggleMask({-1, 0}), "the cell [-1, 0] is outside the 4x4 grid");
    // The batch and the toggle arrive together in one take, and the next take finds nothing.
    ASSERT_TRUE(hub.take(seen, reference));
    EXPECT_FALSE(reference);
    EXPECT_EQ(seen.delta, 40);
    EXPECT_EQ(seen.cols, 4);
    EXPECT_EQ(seen.handMask.cells(), (std::vector<tool::Cell>{{3, 3}}));
    EXPECT_FALSE(hub.take(seen, reference));

    // A second toggle removes the cell again. The request for a reference travels in the same take
    // but through its own flag.
    hub.toggleMask({3, 3});
    hub.requestReference();
    ASSERT_TRUE(hub.take(seen, reference));
    EXPECT_TRUE(reference);
    EXPECT_TRUE(seen.handMask.empty());
}

TEST(Settings, TheDefaultsAreTheCommands) {
    // As docs/detection.md and --help give them, in the shape the page and MQTT show.
    EXPECT_EQ(nlohmann::json::parse(tool::settingsJson(Settings{}).dump()),
              nlohmann::json::parse(R"({"grid": "8x6", "cols": 8, "rows": 6, "delta": 30,
                  "threshold": 0.05, "channel": "any", "learn": 3, "hold": 0,
                  "light_change": 0.15, "shake": true, "busy": 3, "mask": "", "ignore": [], "zone": {},
                  "detect_size": "", "detect_fps": 0, "masked": []})"));
}

TEST(Settings, EveryRowReadsBackWhatItShows) {
    // A value shown in the settings' JSON, given back as text, is the same value.
    Settings s;
    // The grid stands before the ignored cell because a change of dimensions would clear that cell
    // again.
    const std::pair<const char *, const char *> given[] = {
        {"grid", "5x4"}, {"threshold", "0.33"}, {"ignore", "4,3"}, {"shake", "false"}};
    for (const auto &[key, value] : given)
        ASSERT_FALSE(applySetting(s, key, value)) << key;
    const auto shown = tool::settingsJson(s);
    for (const tool::SettingRow &row : tool::settingRows()) {
        // Each row is read back into fresh settings, so an error in one cannot be hidden by
        // another.
        Settings back;
        // The grid is given first so that the cells of the other rows are checked against the same
        // 5 x 4.
        ASSERT_FALSE(applySetting(back, "grid", "5x4"));
        const auto &value = shown.at(row.key);
        if (value.is_array()) {
            // Cells are given back one at a time in the form the setting takes, so [4, 3] becomes
            // 4,3.
            for (const auto &cell : value)
                ASSERT_FALSE(applySetting(back, row.key, cell[0].dump() + "," + cell[1].dump()));
        } else if (auto text = tool::settingText(value); text && !text->empty()) {
            ASSERT_FALSE(applySetting(back, row.key, *text)) << row.key << " = " << *text;
        }
        // Rows with no text form, or an empty one, were not given back, and for them the fresh
        // value must already equal the shown one.
        EXPECT_EQ(tool::settingsJson(back).at(row.key), value) << row.key;
    }
    // The text shows that the number is written with its short digits and not as a long binary
    // fraction.
    EXPECT_EQ(shown.at("threshold").dump(), "0.33");
    EXPECT_EQ(shown.at("shake"), false);
    EXPECT_EQ(shown.at("cols"), 5);
}

// The working picture is fixed for the run; the live rate may change at any frame.
TEST(SettingsHub, TheDetectSizeTakesARestartAndTheDetectRateChangesLive) {
    const struct {
        const char *key, *value;
        bool accepted;    // by applySetting, as options and the config file give it
        const char *says; // the refusal's words
    } cases[] = {
        {"detect_size", "native", true, ""},
        {"detect_size", "320x240", true, ""},
        {"detect_size", "", true, ""},
        {"detect_size", "8x8", false, "detect_size takes WxH"},
        {"detect_size", "big", false, "\"big\""},
        {"detect_fps", "5", true, ""},
        {"detect_fps", "0.5", true, ""},
        {"detect_fps", "0", true, ""},
        {"detect_fps", "-1", false, "detect_fps takes frames a second from 0"},
        {"detect_fps", "fast", false, "\"fast\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        Settings s;
        const auto refused = applySetting(s, c.key, c.value);
        EXPECT_EQ(!refused, c.accepted) << refused.value_or("");
        if (refused) {
            // The words are looked for only after a refusal, so the empty strings of the accepted
            // cases are not used.
            EXPECT_NE(refused->find(c.says), std::string::npos) << *refused;
        }
    }
    Settings s;
    ASSERT_FALSE(applySetting(s, "detect_size", "320x240"));
    EXPECT_FALSE(s.detectSize.native);
    EXPECT_EQ(s.detectSize.width, 320);
    EXPECT_EQ(s.detectSize.height, 240);
    EXPECT_EQ(tool::settingsJson(s).at("detect_size"), "320x240");
    // The empty text is accepted and sets the size back, which shows as a width of 0.
    ASSERT_FALSE(applySetting(s, "detect_size", ""));
    EXPECT_EQ(s.detectSize.width, 0) << "empty is the default choice";

    tool::SettingsHub hub{Settings{}};
    const auto fixed = hub.change({{"detect_size", "native"}});
    ASSERT_TRUE(fixed);
    EXPECT_NE(fixed->find("takes effect at a restart"), std::string::npos) << *fixed;
    EXPECT_FALSE(hub.current().detectSize.native);
    // changeJson takes the value as a JSON number, where change takes it as text.
    EXPECT_FALSE(hub.changeJson(nlohmann::ordered_json{{"detect_fps", 5}}));
    EXPECT_DOUBLE_EQ(hub.current().detectFps, 5.0);
}

TEST(SettingsHub, OnlyLiveKeysChangeAndEveryChangeIsCounted) {
    tool::SettingsHub hub{Settings{}};
    const long start = hub.version();
    // The mask file is a valid setting for applySetting, but the hub answers as if it did not know
    // the key, so it cannot be changed while running.
    const auto refused = hub.change({{"mask", "/etc/passwd"}});
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("unknown setting \"mask\""), std::string::npos) << *refused;
    EXPECT_TRUE(hub.change({{"colour", "red"}}));
    // With 8 columns the last is number 7, so this toggle is refused and must not raise the
    // version.
    EXPECT_TRUE(hub.toggleMask({8, 0}));
    EXPECT_EQ(hub.version(), start) << "a refused change is not one";
    EXPECT_FALSE(hub.change({{"ignore", "1,1"}}));
    EXPECT_FALSE(hub.toggleMask({0, 0}));
    // A changed setting and a toggled cell each count as one change.
    EXPECT_EQ(hub.version(), start + 2);
    EXPECT_EQ(hub.current().ignore, (std::vector<tool::Cell>{{1, 1}}));
}

// The limit covers columns only and includes its own value: 280 passes and 281 does not. The
// refusal is the given reason word for word, and a hub without limits takes 1000 columns.
TEST(SettingsHub, TheLimitsOfTheOutputsHoldForLiveChanges) {
    tool::SettingLimits limits;
    limits.maxColumns = 280;
    limits.columnsReason = "too wide for the datagrams";
    tool::SettingsHub hub{Settings{}, limits};
    EXPECT_EQ(hub.change({{"grid", "281x1"}}), "too wide for the datagrams");
    EXPECT_EQ(hub.change({{"grid", "1000x2"}}), "too wide for the datagrams");
    EXPECT_FALSE(hub.change({{"grid", "280x1"}}));
    EXPECT_EQ(hub.current().cols, 280);
    tool::SettingsHub unbounded{Settings{}};
    EXPECT_FALSE(unbounded.change({{"grid", "1000x2"}}));
}

// The writer switches between two pairs, 4x3 with 43 and 8x6 with 86. A copy holding one half of
// each pair would break the equality, while the first state, 8 columns with delta 30, passes since
// neither side is true.
TEST(SettingsHub, ConcurrentChangesAreNeverTorn) {
    tool::SettingsHub hub{Settings{}};
    std::thread writer([&] {
        for (int k = 0; k < 2000; ++k)
            hub.change({{"grid", k % 2 ? "4x3" : "8x6"}, {"delta", k % 2 ? "43" : "86"}});
    });
    for (int k = 0; k < 2000; ++k) {
        const Settings s = hub.current();
        ASSERT_EQ(s.cols == 4, s.delta == 43);
    }
    writer.join();
}

TEST(SettingsHub, AFloodOfTogglesReachesTheDetectorAsOneMaskAFrame) {
    tool::SettingsHub hub{Settings{}};
    // The wide grid gives room for the toggles. It is taken right away, so that afterwards only
    // mask changes are waiting.
    ASSERT_FALSE(hub.change({{"grid", "1000x1000"}}));
    Settings seen;
    bool reference = false, maskOnly = false;
    ASSERT_TRUE(hub.take(seen, reference, &maskOnly));
    EXPECT_FALSE(maskOnly) << "a new grid is more than the mask";
    // Two writers toggle while the detector takes a frame's worth at a time;
    // the oracle is a plain set of the same toggles.
    auto toggles = [](unsigned seed) {
        std::vector<tool::Cell> out;
        std::mt19937 random(seed);
        // Each writer makes 100000 toggles on 40000 possible cells, so cells are bound to be hit
        // repeatedly and a lost toggle would show in the final mask.
        for (int k = 0; k < 100000; ++k)
            out.emplace_back(static_cast<int32_t>(random() % 1000),
                             static_cast<int32_t>(random() % 40));
        return out;
    };
    const auto first = toggles(1), second = toggles(2);
    std::atomic<int> running{2};
    auto write = [&](const std::vector<tool::Cell> &cells) {
        for (const auto &cell : cells)
            EXPECT_FALSE(hub.toggleMask(cell));
        // Counts a writer as finished only after its last toggle; the taking loop ends when both
        // are.
        --running;
    };
    // std::thread copies its arguments, so std::cref hands over the lists by reference. They
    // outlive the threads, which are joined below.
    std::thread a(write, std::cref(first)), b(write, std::cref(second));
    long frames = 0;
    while (running > 0) {
        if (hub.take(seen, reference, &maskOnly)) {
            ++frames;
            // Only toggles are waiting in this phase, so a take must report the mask as the sole
            // change.
            EXPECT_TRUE(maskOnly);
            EXPECT_EQ(seen.handMask.cols(), 1000);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    a.join();
    b.join();
    // Fetches toggles made after the loop's last take. The result is not checked because there may
    // be none left.
    hub.take(seen, reference, &maskOnly);
    EXPECT_GT(frames, 0);
    // A cell ends up masked when it was toggled an odd number of times. The order does not matter,
    // so the lists can be replayed one after the other although the threads mixed them.
    std::set<tool::Cell> oracle;
    for (const auto *list : {&first, &second})
        for (const auto &cell : *list)
            if (!oracle.erase(cell))
                oracle.insert(cell);
    std::vector<tool::Cell> rowByRow(oracle.begin(), oracle.end());
    // The set sorts by column first, while the mask lists its cells row by row, so the pairs are
    // compared with the row in front.
    std::sort(rowByRow.begin(), rowByRow.end(), [](tool::Cell x, tool::Cell y) {
        return std::pair(x.second, x.first) < std::pair(y.second, y.first);
    });
    EXPECT_EQ(seen.handMask.cells(), rowByRow);
    EXPECT_FALSE(hub.take(seen, reference, &maskOnly)) << "every toggle was taken";

    // With another change or a new reference, the detector does it all.
    const struct { bool delta, reference; } cases[] = {{true, false}, {false, true}, {true, true}};
    // A toggle is made each time, joined by a new delta, a requested reference or both, and in
    // none of these may the take be reported as mask only.
    for (const auto &c : cases) {
        EXPECT_FALSE(hub.toggleMask({5, 5}));
        if (c.delta) {
            ASSERT_FALSE(hub.change({{"delta", "41"}}));
        }
        if (c.reference)
            hub.requestReference();
        ASSERT_TRUE(hub.take(seen, reference, &maskOnly));
        EXPECT_FALSE(maskOnly) << c.delta << c.reference;
        EXPECT_EQ(reference, c.reference);
        // The oracle still holds the state before this toggle, so the mask must show the opposite;
        // the oracle is brought up to date just after.
        EXPECT_EQ(seen.handMask.contains({5, 5}), oracle.count({5, 5}) == 0);
        if (!oracle.erase({5, 5}))
            oracle.insert({5, 5});
    }
}

// The flat arrays hold 2 rows of 3 cells and come out as nested rows, so entry 4 is found at row
// 1, column 1.
TEST(JsonLines, FrameLineHasTheAgreedShapeAndExactLevels) {
    const int32_t cells[] = {1, -1, -1, 1, -1, -1};
    const float levels[] = {0.1f, 0.0f, 1.0f / 3.0f, 0.5f, 0.0f, 2e-7f};
    tool::FrameInfo f;
    f.frame = 7;
    f.sourceFrame = 3;
    f.time = 0.28;
    f.cols = 3;
    f.rows = 2;
    f.cells = cells;
    f.levels = levels;
    f.active = 2;
    const auto j = nlohmann::json::parse(tool::frameJsonLine(f, false));
    EXPECT_EQ(j["type"], "frame");
    EXPECT_EQ(j["frame"], 7);
    EXPECT_EQ(j["source_frame"], 3);
    EXPECT_DOUBLE_EQ(j["time"].get<double>(), 0.28);
    EXPECT_EQ(j["cells"], nlohmann::json::parse("[[1,-1,-1],[1,-1,-1]]"));
    EXPECT_EQ(j["active"], 2);
    // The levels are compared as floats for exact equality, so values such as 1/3 and 2e-7 must be
    // written with enough digits to read back unchanged.
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(j["levels"][k / 3][k % 3].get<float>(), levels[k]) << k;
    EXPECT_FALSE(j.contains("moving")) << "only when the rule looked at the picture";
    // In binary form an inactive cell is written as 0 in place of -1.
    const auto b = nlohmann::json::parse(tool::frameJsonLine(f, true));
    EXPECT_EQ(b["cells"], nlohmann::json::parse("[[1,0,0],[1,0,0]]"));
    // A reader of /events told of the frames it missed.
    auto missed = nlohmann::json::parse(tool::frameJsonLine(f, false, 3));
    EXPECT_EQ(missed["dropped"], 3);
    // With the count of missed frames taken out, the line must equal the ordinary one, so the
    // count is an addition and changes nothing else.
    missed.erase("dropped");
    EXPECT_EQ(missed, j);
    // The field appears once the pointer is set, and its flags are cut into rows like the cells.
    const uint8_t moving[] = {0, 1, 0, 1, 0, 0};
    f.moving = moving;
    const auto m = nlohmann::json::parse(tool::frameJsonLine(f, false));
    EXPECT_EQ(m["moving"], nlohmann::json::parse("[[0,1,0],[1,0,0]]"));
}

// The page's state holds frames as JSON values built apart from the line;
// as JSON they are the line, levels to the float's shortest digits.
TEST(JsonLines, FrameValueIsTheLine) {
    const int32_t cells[] = {1, -1, 0, 1, 1, -1};
    const float levels[] = {0.1f, 1.0f / 3, 0.0f, 1.0f, 1e-7f, 0.33f};
    const uint8_t moving[] = {1, 0, 0, 0, 1, 1};
    // The three bits of parts choose which arrays are given, so 5 means cells and moving without
    // levels. With both forms that makes 16 combinations, including a frame with none of them.
    for (bool binary : {false, true})
        for (int parts = 0; parts < 8; ++parts) {
            tool::FrameInfo f;
            f.frame = 12;
            f.time = 0.48;
            f.cols = 3;
            f.rows = 2;
            f.cells = parts & 1 ? cells : nullptr;
            f.levels = parts & 2 ? levels : nullptr;
            f.moving = parts & 4 ? moving : nullptr;
            // The value is written out and parsed again, so both sides are compared as plain JSON
            // whatever the order of their keys.
            const auto value = nlohmann::json::parse(tool::frameJson(f, binary).dump());
            EXPECT_EQ(value, nlohmann::json::parse(tool::frameJsonLine(f, binary)))
                << binary << parts;
        }
}

TEST(JsonLines, EventLineCarriesOnlyTheFieldsItHas) {
    tool::Event e;
    e.seq = 4;
    e.kind = "motion_start";
    e.frame = 120;
    e.time = 4.8;
    e.wall = "2026-12-18T19:30:00.000Z";
    e.cells = {{1, 2}, {3, 0}};
    e.peak = 0.75;
    // The text holds quotes and a byte that is not valid UTF-8. The line must still parse, or one
    // bad reason would spoil it for its reader.
    e.reason = "a \"quoted\" \xff reason";
    const auto j = nlohmann::json::parse(tool::eventJsonLine(e));
    EXPECT_EQ(j["type"], "event");
    EXPECT_EQ(j["seq"], 4);
    EXPECT_EQ(j["kind"], "motion_start");
    EXPECT_EQ(j["cells"], nlohmann::json::parse("[[1,2],[3,0]]"));
    EXPECT_DOUBLE_EQ(j["peak"].get<double>(), 0.75);
    EXPECT_FALSE(j.contains("snapshot"));
    EXPECT_FALSE(j.contains("clip"));
    // An event without cells or a peak leaves those keys out, so a reader has to test for them
    // before use.
    tool::Event bare;
    bare.kind = "source_lost";
    const auto k = nlohmann::json::parse(tool::eventJsonLine(bare));
    EXPECT_FALSE(k.contains("cells"));
    EXPECT_FALSE(k.contains("peak"));
}

} // namespace
