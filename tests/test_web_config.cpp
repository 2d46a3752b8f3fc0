// The TOML config file: options from it, the command line over it, and
// "save" rewriting only the detection settings with the comments kept.
#include "command_process.hpp"
#include "config_file.hpp"
#include "options.hpp"
#include "parsed_options.hpp"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

class ConfigFile : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("vedrano-config-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        file_ = (dir_ / "vedrano.toml").string();
    }
    void TearDown() override { fs::remove_all(dir_); }
    void write(const std::string &text) { std::ofstream(file_) << text; }
    std::string read() { return testing_command::slurp(file_); }

    // The command's own parser: what the options hold after it, or the
    // message it printed.
    struct Parsed {
        std::string source, grid, config, error, channel;
        int delta = 0;
        double lightChange = 0, threshold = 0, learn = 0, hold = 0;
        bool json = false, shake = false;
        std::vector<tool::Cell> ignore;
        std::vector<tool::Cell> handMask;
        int status = -1; // the exit status it asked for, -1 to run
    };
    Parsed parse(std::vector<std::string> args) {
        tool::Options o;
        Parsed p;
        p.status = testing_command::parseInto(std::move(args), o, p.error).value_or(-1);
        const tool::Settings &s = o.settings;
        p.source = o.source.source;
        p.grid = std::to_string(s.cols) + "x" + std::to_string(s.rows);
        p.config = o.config;
        p.channel = tool::channelName(s.channel);
        p.delta = s.delta;
        p.lightChange = s.lightChange;
        p.threshold = s.threshold;
        p.learn = s.learn;
        p.hold = s.hold;
        p.json = std::any_of(o.outputs.begin(), o.outputs.end(), [](const auto &kind) {
            return kind->linesOnStdout() && kind->wanted();
        });
        p.shake = s.shake;
        p.ignore = s.ignore;
        p.handMask = s.handMask.cells();
        return p;
    }

    fs::path dir_;
    std::string file_;
};

const char *const kSample = R"(# Hall camera, by the stairs
source = "hall.avi" # the night's recording
json = true

[detection]
# how much one pixel must change
delta = 40
grid = "10x8"
light_change = 0.5 # most of the picture at once is the lights
ignore = [[1, 1], [9, 7]]

[detection.masked]
grid = "10x8"
cells = [[1, 2], [3, 4]]

[serve]
serve = "127.0.0.1:0"
# the proxy in front of the dashboard
allow_host = ["kiosk.lan", "proxy.lan"]
)";

TEST_F(ConfigFile, FeedsOptionsAndTheCommandLineWins) {
    write(kSample);
    const auto p = parse({"--config", file_, "--delta", "50"});
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.config, file_);
    EXPECT_EQ(p.source, "hall.avi");
    EXPECT_TRUE(p.json);
    EXPECT_EQ(p.delta, 50);
    EXPECT_EQ(p.grid, "10x8");
    EXPECT_DOUBLE_EQ(p.lightChange, 0.5);
    EXPECT_EQ(p.ignore, (std::vector<tool::Cell>{{1, 1}, {9, 7}}));
    const auto q =
        parse({"--config", file_, "other.avi", "--allow-host", "me.lan", "--ignore", "0,0"});
    ASSERT_EQ(q.error, "");
    EXPECT_EQ(q.source, "other.avi");
    EXPECT_EQ(q.delta, 40);
    EXPECT_EQ(q.ignore, (std::vector<tool::Cell>{{0, 0}}));
}

TEST_F(ConfigFile, RefusesSecretsUnknownKeysAndBadSyntax) {
    const struct {
        const char *text, *says;
    } cases[] = {
        {"[serve]\ntoken = \"abc\"\n", "secret"}, {"mqtt_password = \"abc\"\n", "secret"},
        {"[detection]\ncolour = 3\n", "colour"},  {"delta = = 3\n", "vedrano.toml"},
        {"[detection]\nmasked = 3\n", "masked"},
    };
    for (const auto &c : cases) {
        write(c.text);
        const auto p = parse({"--config", file_});
        EXPECT_NE(p.error.find(c.says), std::string::npos) << c.text << " -> " << p.error;
    }
    EXPECT_NE(parse({"--config", (dir_ / "missing.toml").string()}).error, "");
}

TEST_F(ConfigFile, SaveRewritesDetectionKeepingTheRest) {
    write(kSample);
    chmod(file_.c_str(), 0640);
    tool::Settings s;
    s.cols = 12;
    s.rows = 9;
    s.delta = 77;
    s.threshold = 0.2;
    s.channel = tool::Channel::Luma;
    s.hold = 1.5;
    s.shake = true;
    s.handMask = tool::CellSet(12, 9);
    s.handMask.insert({5, 6});
    s.handMask.insert({0, 8});
    ASSERT_FALSE(tool::saveDetection(file_, s));
    const std::string text = read();
    for (const char *kept :
         {"# Hall camera, by the stairs", "# the night's recording",
          "# how much one pixel must change", "# most of the picture at once is the lights",
          "# the proxy in front of the dashboard", "\"proxy.lan\"", "hall.avi"})
        EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
    EXPECT_NE(text.find("threshold = 0.2\n"), std::string::npos) << text;

    const auto loaded = tool::loadConfig(file_);
    ASSERT_TRUE(std::holds_alternative<tool::ConfigValue>(loaded)) << std::get<std::string>(loaded);
    const auto &back = std::get<tool::ConfigValue>(loaded);
    EXPECT_EQ(tool::configText(back, "detection", "delta"), "77");
    EXPECT_EQ(tool::configText(back, "detection", "grid"), "12x9");
    EXPECT_EQ(tool::configText(back, "detection", "channel"), "luma");
    EXPECT_EQ(tool::configText(back, "detection", "shake"), "on");
    EXPECT_EQ(tool::configText(back, "detection", "hold"), "1.5");
    EXPECT_EQ(tool::configText(back, "", "source"), "hall.avi");
    EXPECT_EQ(tool::configText(back, "", "json"), "on");
    // The hand mask comes back for the grid it was saved with only.
    tool::Settings same;
    same.cols = 12;
    same.rows = 9;
    EXPECT_FALSE(tool::applyConfigMask(back, same));
    EXPECT_EQ(same.handMask, s.handMask);
    tool::Settings other;
    EXPECT_FALSE(tool::applyConfigMask(back, other));
    EXPECT_TRUE(other.handMask.empty());

    // Saved again, it reads back the same; no temporary file is left over.
    ASSERT_FALSE(tool::saveDetection(file_, s));
    EXPECT_EQ(read(), text);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    struct stat st {};
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // The file it wrote still feeds the options.
    const auto p = parse({"--config", file_});
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.delta, 77);
    EXPECT_EQ(p.grid, "12x9");
}

TEST_F(ConfigFile, SaveChangesOnlyTheDetectionLines) {
    write(R"(# top
[outputs]
# heatmap = "h.png"

[detection] # tuned on site
delta   = 30 # was 25
ignore = [
  [1, 1], # the clock
]
shake = true
[detection.masked]
grid = "2x2"
cells = [[0, 0]]

[serve]
serve = "127.0.0.1:8080"
)");
    tool::Settings s;
    s.cols = 2;
    s.rows = 2;
    s.delta = 31;
    s.shake = false;
    s.learn = 0;
    s.lightChange = 1;
    s.ignore = {{1, 1}};
    s.handMask = tool::CellSet(2, 2);
    s.handMask.insert({1, 0});
    ASSERT_FALSE(tool::saveDetection(file_, s));
    EXPECT_EQ(read(), R"(# top
[outputs]
# heatmap = "h.png"

[detection] # tuned on site
delta   = 31 # was 25
ignore = [[1, 1]]
shake = false
grid = "2x2"
threshold = 0.05
channel = "any"
learn = 0.0
hold = 0.0
light_change = 1.0
busy = 3.0
detect_fps = 0.0
[detection.masked] # one string a row: '#' masked, '.' watched
grid = "2x2"
rows = [
  ".#",
  "..",
]

[serve]
serve = "127.0.0.1:8080"
)");
    // Cells that no longer hold are emptied, not kept for the next start to refuse.
    write("[detection]\ngrid = \"10x8\"\nignore = [[9, 7]] # the clock\nmask = \"\"\n");
    tool::Settings cleared;
    ASSERT_FALSE(tool::applySetting(cleared, "grid", "4x3"));
    ASSERT_FALSE(tool::saveDetection(file_, cleared));
    EXPECT_NE(read().find("ignore = [] # the clock\n"), std::string::npos) << read();
    EXPECT_EQ(parse({"--config", file_}).status, -1) << parse({"--config", file_}).error;
    // A detection key elsewhere would be given twice once saved.
    write("delta = 3\n[detection]\n");
    auto twice = tool::saveDetection(file_, s);
    ASSERT_TRUE(twice);
    EXPECT_NE(twice->find("delta"), std::string::npos);
    write("[detection]\nmask = \"\"\"a\nb\"\"\"\n");
    s.maskFile = "m.png";
    EXPECT_TRUE(tool::saveDetection(file_, s));
    EXPECT_EQ(read(), "[detection]\nmask = \"\"\"a\nb\"\"\"\n");
}

// Cells as the tests below pick them, row by row.
tool::CellSet pattern(int32_t cols, int32_t rows, const char *which) {
    tool::CellSet set(cols, rows);
    const std::string w = which;
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < cols; ++c)
            if (w == "all" || (w == "half" && (c + r) % 2 == 0) ||
                (w == "corners" && (c == 0 || c == cols - 1) && (r == 0 || r == rows - 1)))
                set.insert({c, r});
    return set;
}

TEST_F(ConfigFile, HandMasksRoundTripAtTheEdges) {
    const struct {
        int32_t cols, rows;
        const char *which;
    } cases[] = {{4, 3, "none"},       {4, 3, "all"},      {4, 3, "corners"},
                 {1, 1, "all"},        {1, 1, "none"},     {1000, 1, "half"},
                 {1, 1000, "corners"}, {300, 200, "half"}, {1000, 1000, "corners"}};
    for (const auto &c : cases) {
        const std::string grid = std::to_string(c.cols) + "x" + std::to_string(c.rows);
        SCOPED_TRACE(grid + " " + c.which);
        write("[detection]\ngrid = \"" + grid + "\"\n\n[serve]\nserve = \"127.0.0.1:0\"\n");
        tool::Settings s;
        ASSERT_FALSE(tool::applySetting(s, "grid", grid));
        s.handMask = pattern(c.cols, c.rows, c.which);
        ASSERT_FALSE(tool::saveDetection(file_, s));
        const std::string text = read();
        const auto p = parse({"--config", file_});
        ASSERT_EQ(p.error, "");
        EXPECT_EQ(p.grid, grid);
        EXPECT_EQ(p.handMask, s.handMask.cells());
        // Saved again, nothing moves; another grid drops the cells.
        ASSERT_FALSE(tool::saveDetection(file_, s));
        EXPECT_EQ(read(), text);
        const auto other = parse({"--config", file_, "--grid", c.cols == 5 ? "6x5" : "5x5"});
        ASSERT_EQ(other.error, "");
        EXPECT_TRUE(other.handMask.empty());
    }
    // As a person reads and edits it.
    tool::Settings s;
    ASSERT_FALSE(tool::applySetting(s, "grid", "4x3"));
    s.handMask = pattern(4, 3, "corners");
    ASSERT_FALSE(tool::saveDetection(file_, s));
    EXPECT_NE(read().find("\n\n[detection.masked] # one string a row: '#' masked, '.' watched\n"
                          "grid = \"4x3\"\nrows = [\n  \"#..#\",\n  \"....\",\n  \"#..#\",\n]\n"
                          "\n[serve]\n"),
              std::string::npos)
        << read();
}

TEST_F(ConfigFile, TheListOfCellsSavedBeforeIsStillRead) {
    for (const char *masked :
         {"masked = { grid = \"4x3\", cells = [[1, 1], [3, 2], [1, 1]] } # by hand\n",
          "[detection.masked] # by hand\ngrid = \"4x3\"\ncells = [\n  [3, 2],\n  [1, 1],\n]\n"}) {
        SCOPED_TRACE(masked);
        write(std::string("[detection]\ngrid = \"4x3\"\n") + masked +
              (masked[0] == '[' ? "" : "delta = 20\n"));
        const auto p = parse({"--config", file_});
        ASSERT_EQ(p.error, "");
        EXPECT_EQ(p.handMask, (std::vector<tool::Cell>{{1, 1}, {3, 2}}));
        // "save" writes it as rows, in place of the list.
        tool::Settings s;
        ASSERT_FALSE(tool::applySetting(s, "grid", "4x3"));
        s.handMask = tool::CellSet(4, 3);
        for (const auto &cell : p.handMask)
            s.handMask.insert(cell);
        const auto saved = tool::saveDetection(file_, s);
        ASSERT_FALSE(saved) << saved.value_or("");
        const std::string text = read();
        EXPECT_EQ(text.find("cells"), std::string::npos) << text;
        EXPECT_NE(text.find("rows = [\n  \"....\",\n  \".#..\",\n  \"...#\",\n]\n"),
                  std::string::npos)
            << text;
        EXPECT_EQ(parse({"--config", file_}).handMask, p.handMask);
    }
}

TEST_F(ConfigFile, ABadMaskRowNamesTheFileTheKeyAndTheLine) {
    const std::string head = "[detection]\ngrid = \"4x3\"\n[detection.masked]\ngrid = \"4x3\"\n";
    const struct {
        std::string text, says;
    } cases[] = {
        {head + "rows = [\n  \"....\",\n  \"..x.\",\n  \"....\",\n]\n",
         ":7: detection.masked.rows: row 1 has 'x' at column 2: a row takes '#' (in) and '.' "
         "(out) only"},
        {head + "rows = [\n  \"....\",\n  \"....\",\n  \"#..\",\n]\n",
         ":8: detection.masked.rows: row 2 has 3 characters; the 4x3 grid's rows have 4"},
        {head + "rows = [\"....\", \"....\"]\n",
         ":5: detection.masked.rows gives 2 rows; the 4x3 grid has 3"},
        {head + "rows = [\n  \"....\",\n  3,\n  \"....\",\n]\n",
         ":7: detection.masked.rows: row 1 is not a string"},
        {head + "rows = \"....\"\n", ":5: detection.masked.rows takes one string a row"},
        {head + "rows = [\"....\", \"....\", \"....\"]\ncells = []\n",
         ":3: detection.masked takes grid = \"COLSxROWS\" and rows = [\"..#.\", ...]"},
        {"[detection]\ngrid = \"4x3\"\n[detection.masked]\nrows = []\n",
         ":3: detection.masked takes grid = \"COLSxROWS\" and rows = [\"..#.\", ...]"},
    };
    for (const auto &c : cases) {
        write(c.text);
        const auto p = parse({"--config", file_});
        EXPECT_EQ(p.status, 2) << c.text;
        EXPECT_EQ(p.error.rfind("vedrano: " + file_ + c.says, 0), 0u) << c.text << p.error;
    }
    // Rows saved for another grid are not read, so not refused.
    write(cases[0].text);
    EXPECT_EQ(parse({"--config", file_, "--grid", "5x5"}).error, "");
}

TEST_F(ConfigFile, RowLikeLinesReadAsTomlReadsThem) {
    // Rows are read past toml11 for speed; what it would read must not change.
    write("[serve]\nbanner = \"\"\"\n  \"#..#\",\n\"\"\"\nnote = '''\n\"##\"\n'''\n"
          "list = [\n  \"#..#\", # a row\n  \"\",\n  '#..#',\n  \"..\"\n]\n");
    const auto back = tool::loadConfig(file_);
    ASSERT_TRUE(std::holds_alternative<tool::ConfigValue>(back)) << std::get<std::string>(back);
    const auto &serve = std::get<tool::ConfigValue>(back).at("serve");
    EXPECT_EQ(serve.at("banner").as_string().str, "  \"#..#\",\n");
    EXPECT_EQ(serve.at("note").as_string().str, "\"##\"\n");
    std::vector<std::string> list;
    for (const auto &element : serve.at("list").as_array())
        list.push_back(element.as_string().str);
    EXPECT_EQ(list, (std::vector<std::string>{"#..#", "", "#..#", ".."}));
    EXPECT_EQ(serve.at("list").as_array()[3].location().line(), 12u);
}

TEST_F(ConfigFile, SaveFailuresAreMessages) {
    tool::Settings s;
    auto missing = tool::saveDetection((dir_ / "none" / "x.toml").string(), s);
    ASSERT_TRUE(missing);
    EXPECT_NE(missing->find("x.toml"), std::string::npos);
    write("detection = 3\n");
    auto wrong = tool::saveDetection(file_, s);
    ASSERT_TRUE(wrong);
    EXPECT_NE(wrong->find("detection"), std::string::npos);
    EXPECT_EQ(read(), "detection = 3\n");
}

TEST_F(ConfigFile, TheShippedExampleParses) {
    const auto loaded = tool::loadConfig(VEDRANO_EXAMPLE_CONFIG);
    ASSERT_TRUE(std::holds_alternative<tool::ConfigValue>(loaded)) << std::get<std::string>(loaded);
    const auto &example = std::get<tool::ConfigValue>(loaded);
    // Every detection key it holds is one the settings take.
    tool::Settings s;
    for (const char *key :
         {"grid", "delta", "threshold", "channel", "learn", "hold", "light_change", "shake"}) {
        const auto value = tool::configText(example, "detection", key);
        ASSERT_TRUE(value) << key;
        EXPECT_FALSE(tool::applySetting(s, key, *value)) << key << " = " << *value;
    }
}

} // namespace
