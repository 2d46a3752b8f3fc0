// Zones: the text form and its errors, the config tables and their round
// trip through save, painting through the hub, and the command on a clip made
// with ffmpeg where two boxes appear, one in each half of the picture, so
// every zone's state, events, OSC messages and MQTT entities are known.
#include "test_mqtt_broker.hpp"

#include "command_process.hpp"
#include "osc_wire.hpp"
#include "parsed_options.hpp"

#include "config_file.hpp"
#include "options.hpp"
#include "outputs/events/motion_events.hpp"
#include "outputs/osc/osc_sender.hpp"
#include "outputs/pictures/pictures.hpp"
#include "settings.hpp"
#include "zones.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include <map>
#include <sstream>

namespace fs = std::filesystem;
using nlohmann::json;
using testing_command::runCommand;
using testing_command::shellQuote;
using testing_command::slurp;
using tool::Cell;
using tool::Zone;

namespace {

// Assertion macros split their arguments at commas inside bare braces, and a braced list has no
// type for EXPECT_EQ to deduce. Wrapped in this call, the parentheses shield the commas and the
// result is a plain vector to compare with.
std::vector<Cell> cellsOf(std::initializer_list<Cell> cells) {
    return cells;
}

// ---- The text form ---------------------------------------------------------

TEST(ZoneText, GoodSpecsGiveTheirCellsRowByRow) {
    // The expected cells stand in row order whatever order the text used: in
    // "a-b_C9@1=0,5-1,5;1,4" the cell of row 4 comes first although it was written last. A cell
    // named twice counts once, a ';' at the end is accepted, and a share of 0 is what a zone
    // without '@' holds.
    struct Case {
        const char *text;
        const char *name;
        double share;
        std::vector<Cell> cells;
    } cases[] = {
        {"door=1,1", "door", 0, {{1, 1}}},
        // A rectangle's corners in any order.
        {"door=2,3-1,2", "door", 0, {{1, 2}, {2, 2}, {1, 3}, {2, 3}}},
        {"hall@0.25=7,5;0,0;0,0;", "hall", 0.25, {{0, 0}, {7, 5}}},
        {"a-b_C9@1=0,5-1,5;1,4", "a-b_C9", 1, {{1, 4}, {0, 5}, {1, 5}}},
        // Nothing after '=': a zone of no cells, which a live change removes.
        {"gone=", "gone", 0, {}},
    };
    for (const Case &c : cases) {
        Zone zone;
        ASSERT_EQ(tool::parseZone(c.text, 8, 6, zone), std::nullopt) << c.text;
        EXPECT_EQ(zone.name, c.name) << c.text;
        EXPECT_EQ(zone.share, c.share) << c.text;
        EXPECT_EQ(zone.cells, c.cells) << c.text;
        // Written again, it reads back as the same zone.
        Zone again;
        // The cells are compared, not the text, because zoneText() may spell the same cells in
        // another way than the spec did, for example without the swapped corners of "2,3-1,2".
        ASSERT_EQ(tool::parseZone(tool::zoneText(zone), 8, 6, again), std::nullopt);
        EXPECT_EQ(again.cells, zone.cells) << tool::zoneText(zone);
        EXPECT_EQ(again.share, zone.share) << tool::zoneText(zone);
    }
}

TEST(ZoneText, EveryBadSpecIsRefusedWithItsMessage) {
    // One letter over the limit of 32, so an off-by-one in the length check shows.
    const std::string longName(33, 'a');
    // The messages are compared whole, so a change of wording in the parser must be made here too.
    // The two grid cases sit just past the edge: the columns of 8x6 end at 7 and its rows at 5, so
    // "8,0" and the corner "0,6" are the first ones refused.
    const std::pair<std::string, std::string> cases[] = {
        {"door", "zone takes NAME=CELLS or NAME@SHARE=CELLS, for example door=2,3-4,5;7,1, not "
                 "\"door\""},
        {"=1,1", "a zone's name takes 1 to 32 letters, digits, _ or -, not \"\""},
        {"front door=1,1",
         "a zone's name takes 1 to 32 letters, digits, _ or -, not \"front door\""},
        {"zone/1=1,1", "a zone's name takes 1 to 32 letters, digits, _ or -, not \"zone/1\""},
        {longName + "=1,1",
         "a zone's name takes 1 to 32 letters, digits, _ or -, not \"" + longName + "\""},
        {"door@0=1,1", "zone door's share takes a share above 0 and at most 1, not \"0\""},
        {"door@1.5=1,1", "zone door's share takes a share above 0 and at most 1, not \"1.5\""},
        {"door@half=1,1", "zone door's share takes a share above 0 and at most 1, not \"half\""},
        {"door@=1,1", "zone door's share takes a share above 0 and at most 1, not \"\""},
        {"door=1", "zone door takes cells as C,R or C,R-C,R joined by ';', not \"1\""},
        {"door=1,1-2", "zone door takes cells as C,R or C,R-C,R joined by ';', not \"1,1-2\""},
        {"door=-1,2", "zone door takes cells as C,R or C,R-C,R joined by ';', not \"-1,2\""},
        {"door=1,1;x,y", "zone door takes cells as C,R or C,R-C,R joined by ';', not \"x,y\""},
        {"door=8,0", "zone door names a cell outside the 8x6 grid: \"8,0\""},
        {"door=0,0-0,6", "zone door names a cell outside the 8x6 grid: \"0,0-0,6\""},
    };
    for (const auto &[text, message] : cases) {
        // The zone starts with values of its own, so a parser that wrote the name before it found
        // the fault further on would be caught.
        Zone zone{"kept", 0.5, {{3, 3}}};
        EXPECT_EQ(tool::parseZone(text, 8, 6, zone), message) << text;
        EXPECT_EQ(zone.name, "kept") << "a refused zone changes nothing: " << text;
        // The settings table says the same, and keeps what it had.
        tool::Settings s;
        // One accepted zone goes in first, so that a refusal has something it could wrongly drop,
        // replace or add to.
        ASSERT_EQ(tool::applySetting(s, "zone", "kept=1,1"), std::nullopt);
        EXPECT_EQ(tool::applySetting(s, "zone", text), message) << text;
        ASSERT_EQ(s.zones.size(), 1u);
        EXPECT_EQ(s.zones[0].name, "kept");
    }
}

// The steps build on one another in a single Settings: two zones, one replaced, one removed, the
// grid set twice, then the table filled to its limit. Moving a step changes what the later counts
// and indexes mean.
TEST(ZoneSettings, AZoneOfTheSameNameIsReplacedNoCellsRemoveItAndAGridDropsAll) {
    tool::Settings s;
    ASSERT_EQ(tool::applySetting(s, "zone", "door=0,0"), std::nullopt);
    ASSERT_EQ(tool::applySetting(s, "zone", "hall=1,1"), std::nullopt);
    // The replacement keeps its place in the list: door is still at index 0 after hall was added
    // at index 1. Cells and share are both taken from the new text, so the old cell 0,0 is gone.
    ASSERT_EQ(tool::applySetting(s, "zone", "door@0.5=2,2-3,2"), std::nullopt);
    ASSERT_EQ(s.zones.size(), 2u);
    EXPECT_EQ(s.zones[0].name, "door");
    EXPECT_EQ(s.zones[0].cells, cellsOf({{2, 2}, {3, 2}}));
    EXPECT_EQ(s.zones[0].share, 0.5);
    ASSERT_EQ(tool::applySetting(s, "zone", "door="), std::nullopt);
    ASSERT_EQ(s.zones.size(), 1u);
    EXPECT_EQ(s.zones[0].name, "hall");
    // The page and MQTT see them under the setting's own key.
    EXPECT_EQ(tool::settingsJson(s)["zone"].dump(), R"({"hall":{"share":0.0,"cells":[[1,1]]}})");
    // The same grid again keeps them; another drops them with the masks.
    ASSERT_EQ(tool::applySetting(s, "grid", "8x6"), std::nullopt);
    EXPECT_EQ(s.zones.size(), 1u);
    ASSERT_EQ(tool::applySetting(s, "grid", "4x3"), std::nullopt);
    EXPECT_TRUE(s.zones.empty());
    // The grid change above left no zones, so z0 to z63 fill the table exactly to 64. They all
    // name the cell 0,0, which zones may share and which exists in the 4x3 grid too.
    for (int k = 0; k < 64; ++k)
        ASSERT_EQ(tool::applySetting(s, "zone", "z" + std::to_string(k) + "=0,0"), std::nullopt);
    EXPECT_EQ(tool::applySetting(s, "zone", "z64=0,0"),
              "zone z64 is one too many: at most 64 zones");
    // Replacing z3 does not raise the count, so it must pass even while the table is full; a limit
    // checked before the search for the same name would refuse it.
    EXPECT_EQ(tool::applySetting(s, "zone", "z3=1,1"), std::nullopt) << "a replacement fits";
}

// A drag reaches the hub as a list of cells that may hold repeats, and the last argument says
// whether they are set or cleared. A name not seen before makes a new zone when setting, but is an
// error when clearing.
TEST(ZoneSettings, PaintingSetsOrClearsEveryCellAllOrNone) {
    tool::SettingsHub hub{tool::Settings{}};
    ASSERT_EQ(hub.paint("door", {{1, 1}, {2, 1}, {1, 1}}, true), std::nullopt);
    // Painting a set cell again leaves it set: a drag sets, it does not toggle.
    ASSERT_EQ(hub.paint("door", {{2, 1}, {3, 1}}, true), std::nullopt);
    auto zones = hub.current().zones;
    ASSERT_EQ(zones.size(), 1u);
    EXPECT_EQ(zones[0].cells, cellsOf({{1, 1}, {2, 1}, {3, 1}}));
    // The name "mask" goes to the hand-made mask, not to a zone called mask. The cells come back
    // in row order, so 5,4 stands before 5,5 although it was painted second.
    ASSERT_EQ(hub.paint("mask", {{5, 5}, {5, 4}}, true), std::nullopt);
    ASSERT_EQ(hub.paint("mask", {{5, 5}}, true), std::nullopt);
    EXPECT_EQ(hub.current().handMask.cells(), cellsOf({{5, 4}, {5, 5}}));
    // The cell 0,0 was never in the mask: clearing a cell that is not set is no error, and the
    // rest of the drag still takes effect.
    ASSERT_EQ(hub.paint("mask", {{5, 5}, {0, 0}}, false), std::nullopt);
    EXPECT_EQ(hub.current().handMask.cells(), cellsOf({{5, 4}}));
    // A cell outside the grid refuses the whole drag.
    const long version = hub.version();
    // The cell 0,0 is valid and comes first in the drag, so a hub that applied cells as it checked
    // them would leave it painted.
    EXPECT_EQ(hub.paint("door", {{0, 0}, {8, 0}}, true), "the cell [8, 0] is outside the 8x6 grid");
    EXPECT_EQ(hub.paint("front door", {{0, 0}}, true),
              "a zone's name takes 1 to 32 letters, digits, _ or -, not \"front door\"");
    EXPECT_EQ(hub.paint("nobody", {{0, 0}}, false), "there is no zone nobody");
    // The version is compared after all three refusals: a refused drag must not look like a change
    // to whoever watches the version. The count below shows that door still has its three cells,
    // without 0,0.
    EXPECT_EQ(hub.version(), version);
    EXPECT_EQ(hub.current().zones[0].cells.size(), 3u);
    // Clearing the last cell removes the zone.
    ASSERT_EQ(hub.paint("door", {{1, 1}, {2, 1}, {3, 1}}, false), std::nullopt);
    EXPECT_TRUE(hub.current().zones.empty());
}

// ---- The state of a zone -----------------------------------------------------

TEST(ZoneState, AnyCellOrTheShareMakesAZoneActiveAndItsLevelIsItsCellsHighest) {
    // A 4x1 grid: cells 0 and 1 active.
    const int32_t cells[] = {1, 1, -1, -1};
    // The highest level, 0.9, is put on cell 2, which is not active. This tells the two rules
    // apart: a zone's level is taken over all its cells, while its state counts the active ones.
    const float levels[] = {0.2f, 0.4f, 0.9f, 0.0f};
    // "any" has 1 active cell of 3 and no share, so one is enough. "half" has 1 of 2, which is 0.5
    // and just reaches its share. "most" has 2 of 3, about 0.67, and stays below 0.75. "quiet" has
    // none.
    const std::vector<Zone> zones{{"any", 0, {{0, 0}, {2, 0}, {3, 0}}},
                                  {"half", 0.5, {{1, 0}, {2, 0}}},
                                  {"most", 0.75, {{0, 0}, {1, 0}, {2, 0}}},
                                  {"quiet", 0, {{2, 0}, {3, 0}}}};
    std::vector<tool::ZoneState> states;
    tool::zoneStates(zones, 4, cells, levels, states);
    ASSERT_EQ(states.size(), 4u);
    const bool active[] = {true, true, false, false};
    const float level[] = {0.9f, 0.9f, 0.9f, 0.9f};
    const long count[] = {1, 1, 2, 0};
    for (std::size_t z = 0; z < 4; ++z) {
        EXPECT_EQ(states[z].active, active[z]) << zones[z].name;
        EXPECT_EQ(states[z].level, level[z]) << zones[z].name;
        EXPECT_EQ(states[z].activeCells, count[z]) << zones[z].name;
        // A state points at its zone in the caller's vector instead of holding a copy, so that
        // vector must outlive the states and must not be resized while they are in use.
        EXPECT_EQ(states[z].zone, &zones[z]);
    }
}

// One frame of a 2x1 grid, the zone "left" on cell 0 and "right" on cell 1.
struct TwoZoneFrame {
    // A cell is active when it is 1; the tests pass -1 for an inactive one. The zones have an
    // initialiser of their own and are declared first, so they are ready when this body works out
    // the states.
    TwoZoneFrame(int32_t left, int32_t right, float leftLevel, float rightLevel)
        : cells{left, right}, levels{leftLevel, rightLevel} {
        tool::zoneStates(zones, 2, cells, levels, states);
        f.cols = 2;
        f.rows = 1;
        f.cells = cells;
        f.levels = levels;
        f.active = (left == 1) + (right == 1);
        f.zones = &states;
    }
    // The frame refers to this object's own arrays and states, so the frame in a copy would still
    // refer to the original and dangle once that was gone.
    TwoZoneFrame(const TwoZoneFrame &) = delete;
    const std::vector<Zone> zones{{"left", 0, {{0, 0}}}, {"right", 0, {{1, 0}}}};
    int32_t cells[2];
    float levels[2];
    std::vector<tool::ZoneState> states;
    tool::FrameInfo f;
};

// A UDP socket bound to a free loopback port, with room for a whole run.
int loopbackReceiver(int &port) {
    const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The tests read the socket after the sender has finished, so until then the datagrams wait in
    // this buffer. UDP drops what does not fit, and the counts of frames would then be wrong.
    int big = 4 << 20;
    setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    // The zeroed address leaves the port at 0, which asks the system for a free one; getsockname()
    // below then tells which it chose. This way test runs side by side do not fight over a fixed
    // port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(receiver, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return -1;
    ::getsockname(receiver, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    // The descriptor is the caller's to close; a negative value means that no address could be
    // bound, and the port is then left as it was.
    return receiver;
}

TEST(ZoneState, ALostSourceEndsEveryZoneInMotion) {
    std::vector<tool::Event> seen;
    tool::OutputContext context;
    // The callback stores into a vector of this test by reference, so the vector is declared
    // before the MotionEvents that calls it and outlives it.
    context.emit = [&](tool::Event e) { seen.push_back(std::move(e)); };
    tool::MotionSettings settings;
    settings.eventGap = 10;
    tool::MotionEvents events(settings, context);
    TwoZoneFrame frame(1, -1, 0.5f, 0.0f);
    tool::FrameInfo &f = frame.f;
    for (long n = 0; n < 3; ++n) {
        f.frame = n;
        f.time = n * 0.1;
        events.frame(f);
    }
    // The list is built anew from everything seen so far at each call, so the checks below can ask
    // again after each step. Events of the whole picture carry no zone name and are left out; a
    // reason, where there is one, follows in brackets.
    auto zoneEvents = [&] {
        std::vector<std::string> v;
        for (const auto &e : seen)
            if (!e.zone.empty())
                v.push_back(e.kind + " " + e.zone +
                            (e.reason.empty() ? "" : " (" + e.reason + ")"));
        return v;
    };
    // Three active frames give one start, not three: a motion that goes on is not announced again.
    EXPECT_EQ(zoneEvents(), std::vector<std::string>{"motion_start left"});
    tool::Event lost;
    lost.kind = "source_lost";
    events.event(lost);
    EXPECT_EQ(zoneEvents(),
              (std::vector<std::string>{"motion_start left", "motion_end left (source_lost)"}));
    // The last event emitted is the zone's own, with the cell that had been active and the peak of
    // the levels fed in. The value 0.5 has an exact binary form, so float and double compare
    // equal.
    EXPECT_EQ(seen.back().cells, cellsOf({{0, 0}}));
    EXPECT_EQ(seen.back().peak, 0.5);
    // Back again, the zone starts anew.
    f.frame = 3;
    // The time is still that of the last frame, well within the event gap of 10. A start here
    // shows that the lost source closed the old motion for good instead of leaving it to be
    // resumed.
    events.frame(f);
    EXPECT_EQ(zoneEvents().back(), "motion_start left");
}

TEST(ZoneState, OscSaysEveryZoneOffWhenTheSourceIsLost) {
    int port = 0;
    const int receiver = loopbackReceiver(port);
    ASSERT_GE(receiver, 0);
    const auto target = tool::resolveOscTarget("127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(std::holds_alternative<tool::OscTarget>(target));
    tool::OscSender sender(std::get<tool::OscTarget>(target), false);
    // Both levels are sums of powers of two, so the six decimals printed by std::to_string() below
    // are exact and can be compared as text.
    TwoZoneFrame frame(1, 1, 0.5f, 0.25f);
    sender.frame(frame.f);
    tool::Event lost;
    lost.kind = "source_lost";
    sender.event(lost);
    std::vector<std::string> said;
    // Both datagrams should already be waiting, but if one is missing, recv() gives up after two
    // seconds and the assertion fails instead of the test hanging.
    timeval wait{2, 0};
    setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // Two reads are expected: the bundle of the frame, then the one sent for the lost source.
    // Messages on other paths in the same bundles are passed over.
    for (int k = 0; k < 2; ++k) {
        char buffer[2048];
        const ssize_t n = ::recv(receiver, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        for (const auto &m : osc_wire::decode({buffer, static_cast<std::size_t>(n)}).messages)
            if (m.path == "/vedrano/zone") {
                // The types are a string, an integer and a float: the zone's name, its state as 1
                // or 0, and its level. The numbers are read by position, so the types are checked
                // before them.
                ASSERT_EQ(m.types, "sif");
                said.push_back(m.text + " " + std::to_string(static_cast<int>(m.numbers[0])) + " " +
                               std::to_string(m.numbers[1]));
            }
    }
    ::close(receiver);
    EXPECT_EQ(said, (std::vector<std::string>{"left 1 0.500000", "right 1 0.250000",
                                              "left 0 0.000000", "right 0 0.000000"}));
}

TEST(ZonePictures, TheHeatMapOutlinesEachZoneInItsColour) {
    const cv::Mat grey(120, 160, CV_8UC3, cv::Scalar(128, 128, 128));
    const std::vector<Zone> zones{{"door", 0, {{1, 1}, {2, 1}, {1, 2}, {2, 2}}}};
    // The 48 zeros are one value for each of the 8 x 6 cells. With no heat anywhere, the picture
    // without zones drawn further down differs from this one by the zones alone.
    const cv::Mat heat =
        tool::heatmapImage(grey, 8, 6, std::vector<double>(48, 0.0), nullptr, &zones);
    const cv::Scalar colour = tool::zoneColour(0);
    // The coordinates are taken as x, y, while at() wants the row first. The colour must match
    // exactly, so the probes sit on the outline itself and not on a blended pixel.
    auto is = [&](int x, int y) {
        const cv::Vec3b p = heat.at<cv::Vec3b>(y, x);
        return p[0] == colour[0] && p[1] == colour[1] && p[2] == colour[2];
    };
    // Cells are 20x20: the zone spans x 20..59, y 20..59, its name at its top.
    EXPECT_TRUE(is(30, 59)) << "the bottom edge";
    EXPECT_TRUE(is(59, 50)) << "the right edge";
    EXPECT_TRUE(is(20, 50)) << "the left edge";
    // The zone is two cells wide and two high: x = 40 is where its columns 1 and 2 meet, and y =
    // 40 below is where its rows 1 and 2 meet. An outline drawn cell by cell would colour both
    // points.
    EXPECT_FALSE(is(40, 50)) << "no line between two cells of the zone";
    EXPECT_FALSE(is(30, 40)) << "no line between two cells of the zone";
    EXPECT_FALSE(is(70, 50)) << "nothing outside it";
    const cv::Mat plain = tool::heatmapImage(grey, 8, 6, std::vector<double>(48, 0.0));
    cv::Mat differs;
    cv::compare(plain(cv::Rect(20, 20, 40, 20)), heat(cv::Rect(20, 20, 40, 20)), differs,
                cv::CMP_NE);
    // The comparison leaves a result for each colour channel, and countNonZero() accepts one
    // channel only, so the picture is reshaped first.
    EXPECT_GT(cv::countNonZero(differs.reshape(1)), 60) << "its name is written in it";
}

// ---- The config file -------------------------------------------------------

class ZoneConfig : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = testing_command::testFolder("vedrano-zones"); }
    void TearDown() override { fs::remove_all(dir_); }
    // The command's own parser: the options, or the message it printed.
    std::string parse(std::vector<std::string> args, tool::Options &o) {
        // An empty return means that the options were accepted, so the tests compare with "" and
        // show the parser's own message when that fails.
        std::string said;
        return testing_command::parseInto(std::move(args), o, said) ? said : "";
    }
    fs::path dir_;
};

TEST_F(ZoneConfig, TablesAreReadSavedAndReadBackTheSameKeepingTheRest) {
    const fs::path file = dir_ / "camera.toml";
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the parser opens the file. In the rows '#' is a cell of the zone and '.' is not: the
    // first string is row 0 and its first character column 0, so "......##" as the sixth string
    // gives 6,5 and 7,5.
    std::ofstream(file) << R"(# the hall camera
[detection]
grid = "8x6"
delta = 30 # tuned

[zones.door]
share = 0.5
rows = [
  "##......",
  "##......",
  "........",
  "........",
  "........",
  "........",
]

[zones.stairs]
rows = ["........", "........", "........", "........", "........", "......##"]

[outputs]
# heatmap = "hall.png"
)";
    tool::Options o;
    ASSERT_EQ(parse({"--config", file.string(), "clip.avi"}, o), "");
    ASSERT_EQ(o.settings.zones.size(), 2u);
    EXPECT_EQ(o.settings.zones[0].name, "door");
    EXPECT_EQ(o.settings.zones[0].share, 0.5);
    EXPECT_EQ(o.settings.zones[0].cells, cellsOf({{0, 0}, {1, 0}, {0, 1}, {1, 1}}));
    EXPECT_EQ(o.settings.zones[1].name, "stairs");
    EXPECT_EQ(o.settings.zones[1].cells, cellsOf({{6, 5}, {7, 5}}));

    // Changed live, saved, and read again: the same zones.
    tool::SettingsHub hub(o.settings);
    ASSERT_EQ(hub.paint("door", {{2, 0}}, true), std::nullopt);
    // These are the only two cells of stairs, so the zone disappears, and saving must take its
    // whole table out of the file and not leave an empty one.
    ASSERT_EQ(hub.paint("stairs", {{6, 5}, {7, 5}}, false), std::nullopt);
    ASSERT_EQ(hub.change({{"zone", "yard@0.25=4,4-5,5"}}), std::nullopt);
    ASSERT_EQ(tool::saveDetection(file.string(), hub.current()), std::nullopt);
    const std::string text = slurp(file);
    // These pieces cover both sides of a save: comments and keys outside the zones survive, and
    // the new state is written. "###....." is door's row 0 after 2,0 was painted, and "....##.."
    // is a row of yard, which has columns 4 and 5.
    for (const char *kept :
         {"# the hall camera", "delta = 30 # tuned", "[outputs]", "# heatmap = \"hall.png\"",
          "[zones.door]", "[zones.yard]", "share = 0.25", "\"###.....\",", "\"....##..\","})
        EXPECT_NE(text.find(kept), std::string::npos) << kept << " in\n" << text;
    EXPECT_EQ(text.find("stairs"), std::string::npos) << text;
    tool::Options again;
    ASSERT_EQ(parse({"--config", file.string(), "clip.avi"}, again), "") << text;
    const auto want = hub.current().zones;
    ASSERT_EQ(again.settings.zones.size(), want.size()) << text;
    // The zones are compared by index, so their order has to survive the save as well as their
    // contents.
    for (std::size_t z = 0; z < want.size(); ++z) {
        EXPECT_EQ(again.settings.zones[z].name, want[z].name);
        EXPECT_EQ(again.settings.zones[z].share, want[z].share);
        EXPECT_EQ(again.settings.zones[z].cells, want[z].cells);
    }
    // SIGHUP compares each zone as the text --zone takes.
    const auto loaded = tool::loadConfig(file.string());
    // The streamed part is evaluated only when the assertion fails; std::get on the message would
    // throw if it ran after a successful load.
    ASSERT_TRUE(std::holds_alternative<tool::ConfigValue>(loaded)) << std::get<std::string>(loaded);
    const auto entries = tool::configEntries(std::get<tool::ConfigValue>(loaded));
    // The text is written as runs along a row, one for each row: door has 0 to 2 in row 0 and 0 to
    // 1 in row 1. So yard, given as the rectangle 4,4-5,5, comes back as two runs and not in the
    // form it was typed.
    EXPECT_EQ(entries.at("zones.door"), "door@0.5=0,0-2,0;0,1-1,1");
    EXPECT_EQ(entries.at("zones.yard"), "yard@0.25=4,4-5,4;4,5-5,5");
    // Saved twice, the file is the same.
    ASSERT_EQ(tool::saveDetection(file.string(), again.settings), std::nullopt);
    // Byte for byte the same: a save that added blank lines or moved tables would make the file
    // drift a little at each save.
    EXPECT_EQ(slurp(file), text);
    // A --zone on the command line wins over the file's zones.
    tool::Options given;
    ASSERT_EQ(parse({"--config", file.string(), "--zone", "porch=0,5", "clip.avi"}, given), "");
    // One zone, not three: the zones from the command line replace the file's whole set and are
    // not merged with it.
    ASSERT_EQ(given.settings.zones.size(), 1u);
    EXPECT_EQ(given.settings.zones[0].name, "porch");
}

TEST_F(ZoneConfig, ABadTableIsNamedWithItsLine) {
    const std::string grid = "[detection]\ngrid = \"4x2\"\n";
    const std::pair<std::string, std::string> cases[] = {
        {grid + "[zones.door]\nrows = [\"#x..\", \"....\"]\n", ":4: zones.door.rows: "},
        {grid + "[zones.door]\nrows = [\"#...\"]\n", ":4: zones.door.rows "},
        {grid + "[zones.door]\nrows = [\"#....\", \"....\"]\n", ":4: zones.door.rows: "},
        {grid + "[zones.door]\ncolour = 3\nrows = [\"#...\", \"....\"]\n",
         ":4: zones.door.colour is no key of a zone: rows, share"},
        {grid + "[zones.door]\ncells = [[0, 0]]\n", ":3: zones.door takes rows = "},
        {grid + "[zones.door]\nshare = 2.0\nrows = [\"#...\", \"....\"]\n",
         ":3: zones.door: zone door's share takes a share above 0 and at most 1, not \"2\""},
        {grid + "[zones.\"front door\"]\nrows = [\"#...\", \"....\"]\n",
         ":3: zones.front door: a zone's name takes 1 to 32 letters"},
        {"[zones]\ndoor = 1\n", ":2: zones.door takes rows = "},
    };
    for (const auto &[text, message] : cases) {
        const fs::path file = dir_ / "bad.toml";
        std::ofstream(file) << text;
        tool::Options o;
        const std::string said = parse({"--config", file.string(), "clip.avi"}, o);
        // The expected text is the start of the message, joined to the file's path, so the check
        // also pins the form path:line: that leads to the place in the file.
        EXPECT_NE(said.find(file.string() + message), std::string::npos)
            << text << "\nsaid: " << said;
    }
}

// ---- The command on a clip -------------------------------------------------

// 90 frames at 25 a second, 160x120, a grid of 20x20 cells: a white box in
// the left half (cells 0-1, rows 2-3) in frames 10 to 30 and one in the right
// half (cells 5-6, rows 2-3) in frames 50 to 70.
constexpr int kFrames = 90;
// Both ends are included, as in ffmpeg's between(n,10,30), which draws the box. The two must be
// changed together.
bool leftBox(long n) {
    return n >= 10 && n <= 30;
}
bool rightBox(long n) {
    return n >= 50 && n <= 70;
}

class ZoneCommand : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The clip is made once for the whole suite and shared by its tests, while each run works
        // in its own dir_. The process id keeps test programs running at the same time from
        // removing each other's clip.
        folder_ = fs::temp_directory_path() / ("vedrano-zone-clip-" + std::to_string(getpid()));
        fs::create_directories(folder_);
        // FFV1 is lossless and yuv444p keeps full colour resolution, so the background stays
        // identical from frame to frame and no coding noise looks like motion. The length of 3.6
        // seconds at 25 frames gives the 90 of kFrames.
        const std::string make =
            "ffmpeg -nostdin -loglevel error -y -f lavfi -i "
            "\"color=c=0x203040:s=160x120:r=25:d=3.6,"
            "drawbox=x=10:y=40:w=30:h=30:color=white:t=fill:enable='between(n,10,30)',"
            "drawbox=x=110:y=40:w=30:h=30:color=white:t=fill:enable='between(n,50,70)'\" "
            "-c:v ffv1 -pix_fmt yuv444p " +
            shellQuote((folder_ / "boxes.mkv").string());
        ASSERT_EQ(std::system(make.c_str()), 0);
    }
    static void TearDownTestSuite() { fs::remove_all(folder_); }
    void SetUp() override { dir_ = testing_command::testFolder("vedrano-zone-run"); }
    void TearDown() override { fs::remove_all(dir_); }
    static std::string clip() { return (folder_ / "boxes.mkv").string(); }
    // Zones on both halves, and two that only differ by their share.
    static std::string zoneArgs() {
        // "pair" and "most" have the same four cells, columns 0 to 3 of row 3. The left box
        // touches two of them, columns 0 and 1, so the active share is 2 / 4 = 0.5: enough for the
        // first and short of the 0.75 of the second.
        return "--grid 8x6 --learn 0 --event-gap 0 --zone 'left=0,0-3,5' --zone 'right=4,0-7,5' "
               "--zone 'pair@0.5=0,3-3,3' --zone 'most@0.75=0,3-3,3'";
    }
    static std::vector<json> lines(const std::string &text) {
        // Lines that do not open with '{' are skipped, so other output does no harm, but a broken
        // JSON line makes the parser throw and the test fail.
        std::vector<json> v;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line[0] == '{')
                v.push_back(json::parse(line));
        return v;
    }
    // What each zone should be on frame n.
    static std::map<std::string, bool> truth(long n) {
        return {
            {"left", leftBox(n)}, {"right", rightBox(n)}, {"pair", leftBox(n)}, {"most", false}};
    }
    static inline fs::path folder_;
    fs::path dir_;
};

TEST_F(ZoneCommand, FrameLinesAndEventsFollowEachZone) {
    const auto r = runCommand(
        VEDRANO_COMMAND, "--json --no-realtime " + zoneArgs() + " " + shellQuote(clip()), dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    // Each entry reads kind, zone, frame, with * for an event of the whole picture. The left box
    // appears on frame 10, but a start needs a second active frame, so it is dated 11; the box is
    // last seen on 30, so the end is dated 31.
    std::vector<std::string> events;
    long frames = 0;
    for (const json &l : lines(r.out)) {
        if (l["type"] == "event") {
            events.push_back(l["kind"].get<std::string>() + " " + l.value("zone", "*") + " " +
                             std::to_string(l["frame"].get<long>()));
            continue;
        }
        if (l["type"] != "frame")
            continue;
        const long n = l["frame"];
        ++frames;
        // The line is const, and looking up a missing key in a const JSON object is undefined
        // behaviour, so the key is checked before it is used.
        ASSERT_TRUE(l.contains("zones")) << n;
        for (const auto &[name, active] : truth(n)) {
            EXPECT_EQ(l["zones"][name]["active"], active) << name << " on frame " << n;
            // A zone's level is the highest level of its cells.
            double highest = 0;
            for (int row = 0; row < 6; ++row)
                for (int col = 0; col < 8; ++col) {
                    // This repeats the cells of zoneArgs() by hand: the left half, the right half,
                    // and for both "pair" and "most" row 3 of the left half. A change to the zones
                    // there has to be made here too.
                    const bool in = name == "left"    ? col < 4
                                    : name == "right" ? col >= 4
                                                      : row == 3 && col < 4;
                    if (in)
                        highest = std::max(highest, l["levels"][row][col].get<double>());
                }
            EXPECT_NEAR(l["zones"][name]["level"].get<double>(), highest, 1e-6) << name << n;
        }
    }
    // Without this count, an output with no frame lines would pass all the checks in the loop.
    EXPECT_EQ(frames, kFrames);
    // Two frames in a row start an event, the first quiet frame ends it; a
    // zone's events come after the picture's of the same frame.
    EXPECT_EQ(events, (std::vector<std::string>{"motion_start * 11", "motion_start left 11",
                                                "motion_start pair 11", "motion_end * 31",
                                                "motion_end left 31", "motion_end pair 31",
                                                "motion_start * 51", "motion_start right 51",
                                                "motion_end * 71", "motion_end right 71"}));
}

TEST_F(ZoneCommand, OscSendsEveryZoneOnEveryFrame) {
    int port = 0;
    // The socket is bound before the command starts, so the first frame's messages already have
    // somewhere to go.
    const int receiver = loopbackReceiver(port);
    ASSERT_GE(receiver, 0);
    const auto r = runCommand(VEDRANO_COMMAND,
                              "--osc 127.0.0.1:" + std::to_string(port) + " --no-realtime " +
                                  zoneArgs() + " " + shellQuote(clip()),
                              dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    // A frame's bundles share its time tag: zones are joined to the frame by it.
    std::map<uint64_t, long> frameOf;
    std::map<uint64_t, std::vector<std::pair<std::string, bool>>> zonesOf;
    char buffer[4096];
    // The command has ended, so everything it sent over loopback is already queued: the loop reads
    // without waiting, and the first failed read means that the queue is empty.
    for (;;) {
        const ssize_t n = ::recv(receiver, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0)
            break;
        const auto packet = osc_wire::decode({buffer, static_cast<std::size_t>(n)});
        ASSERT_EQ(packet.error, "");
        for (const auto &m : packet.messages) {
            if (m.path == "/vedrano/frame")
                frameOf[packet.tag] = static_cast<long>(m.numbers[0]);
            if (m.path == "/vedrano/zone") {
                ASSERT_EQ(m.types, "sif");
                zonesOf[packet.tag].emplace_back(m.text, m.numbers[0] == 1);
            }
        }
    }
    ::close(receiver);
    // One tag for each of the 90 frames: a dropped datagram, or two frames sharing a tag, would
    // make the map smaller.
    ASSERT_EQ(frameOf.size(), static_cast<std::size_t>(kFrames));
    ASSERT_EQ(zonesOf.size(), frameOf.size());
    for (const auto &[tag, zones] : zonesOf) {
        // Checked before the lookup below, because operator[] would add a missing tag as frame 0
        // and hide the fault.
        ASSERT_TRUE(frameOf.count(tag)) << "a zone's message goes with its frame's";
        const long n = frameOf[tag];
        std::vector<std::string> names;
        std::map<std::string, bool> states;
        for (const auto &[name, on] : zones) {
            names.push_back(name);
            states[name] = on;
        }
        // The list keeps the order of arrival, so it shows a zone sent twice or out of the order
        // given on the command line, which the map of states would hide.
        EXPECT_EQ(names, (std::vector<std::string>{"left", "right", "pair", "most"})) << n;
        EXPECT_EQ(states, truth(n)) << "frame " << n;
    }
}

TEST_F(ZoneCommand, MqttHasAnEntityAndAStateTopicPerZone) {
    // The folder is declared before the broker that uses it, so it is destroyed after it. The
    // collector subscribes to all topics before the command runs, because messages that are not
    // retained, such as events, would not reach a later subscriber.
    testmqtt::TempDir brokerDir;
    testmqtt::Broker broker(brokerDir.path);
    testmqtt::Collector all(broker.port(), "#");
    const auto r =
        runCommand(VEDRANO_COMMAND,
                   "--mqtt " + broker.url("home") + " --name cam --ha-prefix ha --no-realtime " +
                       zoneArgs() + " " + shellQuote(clip()),
                   dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    // Messages reach the collector in their own time, so the topics are read only after the
    // command's "offline" has arrived.
    ASSERT_TRUE(all.waitFor([](const std::vector<testmqtt::Message> &v) {
        return testmqtt::has(v, "home/cam/availability", "offline");
    }));
    for (const char *zone : {"left", "right", "pair", "most"}) {
        // The topics are put together from the arguments above: "ha" is the discovery prefix,
        // "home" the base given in the broker's address, and "cam" the name, which becomes
        // vedrano_cam in the identifiers.
        const auto configs =
            all.on(std::string("ha/binary_sensor/vedrano_cam/zone_") + zone + "/config");
        ASSERT_FALSE(configs.empty()) << zone;
        const json c = json::parse(configs[0].payload);
        EXPECT_EQ(c["state_topic"], std::string("home/cam/zone/") + zone);
        EXPECT_EQ(c["unique_id"], std::string("vedrano_cam_zone_") + zone);
        EXPECT_EQ(c["device_class"], "motion");
        EXPECT_EQ(c["availability_topic"], "home/cam/availability");
        // All four entities name the same device, and Home Assistant groups entities by this
        // identifier.
        EXPECT_EQ(c["device"]["identifiers"][0], "vedrano_cam");
    }
    auto payloads = [&](const std::string &topic) {
        // The same state said twice (at a connection and from the queue) is one.
        std::string v, last;
        for (const auto &m : all.on(topic))
            if (m.payload != last) {
                v += (v.empty() ? "" : " ") + m.payload;
                last = m.payload;
            }
        return v;
    };
    // Off when announced, then on and off with its events.
    EXPECT_EQ(payloads("home/cam/zone/left"), "OFF ON OFF");
    EXPECT_EQ(payloads("home/cam/zone/right"), "OFF ON OFF");
    EXPECT_EQ(payloads("home/cam/zone/pair"), "OFF ON OFF");
    EXPECT_EQ(payloads("home/cam/zone/most"), "OFF");
    // The picture's own sensor is not moved by a zone's events.
    EXPECT_EQ(payloads("home/cam/motion"), "OFF ON OFF ON OFF");
    // Retained: a client that comes later sees every zone's entity and its state.
    testmqtt::Collector late(broker.port(), "#");
    ASSERT_TRUE(late.waitFor([](const std::vector<testmqtt::Message> &v) {
        // Four zones with one retained entity and one retained state each make 8. The states must
        // be OFF, since both boxes are gone before the clip ends; a state left at ON would keep
        // the count short.
        long found = 0;
        for (const auto &m : v)
            found += m.retained && (m.topic.find("/zone_") != std::string::npos ||
                                    (m.topic.find("home/cam/zone/") == 0 && m.payload == "OFF"));
        return found == 8;
    })) << late.messages().size();
    std::vector<std::string> zoneEvents;
    for (const auto &m : all.on("home/cam/event")) {
        const json e = json::parse(m.payload);
        if (e.contains("zone"))
            zoneEvents.push_back(e["kind"].get<std::string>() + " " + e["zone"].get<std::string>());
    }
    // Zones that start or end on the same frame follow the order of the command line, left before
    // pair. "most" is missing because its share is never reached.
    EXPECT_EQ(zoneEvents, (std::vector<std::string>{"motion_start left", "motion_start pair",
                                                    "motion_end left", "motion_end pair",
                                                    "motion_start right", "motion_end right"}));
}

TEST_F(ZoneCommand, ABadZoneIsAUsageErrorNamingTheOption) {
    // No grid is given, so the cell is checked against the default of 8x6. The message is the
    // parser's own with the option's name in front, and the status 2 tells a usage error from a
    // run that failed.
    const auto r = runCommand(VEDRANO_COMMAND, "--zone 'door=9,9' " + shellQuote(clip()), dir_);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--zone: zone door names a cell outside the 8x6 grid: \"9,9\""),
              std::string::npos)
        << r.err;
}

} // namespace
