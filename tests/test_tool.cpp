// The vedrano command, run as a user runs it, on a generated image sequence.
#include "command_process.hpp"
#include "moving_square.hpp"
#include "osc_wire.hpp"
#include "vedrano.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// These sizes also appear as literals below: the summary "frames processed: 24", the last frame
// number 23 and the size of the written pictures all follow from them. Change one and those checks
// must change with it.
constexpr int kFrames = 24, kWidth = 160, kHeight = 120;
// The options under which the command's cells are the library's table.
const std::string kPlainRule = "--channel first --learn 0 --shake off --light-change 1 --hold 0";

using testing_command::Outcome;
using testing_command::shellQuote;
using testing_command::slurp;

// The image sequence is written once per suite and shared by its tests, so a test must not alter
// the images. The folder and pattern are static because SetUpTestSuite is. Osc inherits both suite
// functions and so writes the sequence afresh for its own suite after this one has removed its
// copy.
class Command : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The process id in the name keeps two test runs on one machine from writing into, or
        // deleting, each other's folder.
        dir_ = fs::temp_directory_path() / ("vedrano-tool-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        pattern_ = vt::writeMovingSquare(dir_, kFrames, kWidth, kHeight);
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    // The arguments are one piece of shell text, so a caller must pass paths through shellQuote. A
    // non-empty env is a prefix such as "env -u DISPLAY", which changes the environment for that
    // run alone.
    static Outcome run(const std::string &args, const std::string &env = "") {
        return testing_command::runCommand(VEDRANO_COMMAND, args, dir_, env);
    }
    // The frame lines; every line must parse, events included.
    static std::vector<nlohmann::ordered_json> jsonLines(const std::string &text) {
        // The ordered JSON type keeps keys as they were printed; the plain one would sort them,
        // and the check that "type" comes first would mean nothing.
        std::vector<nlohmann::ordered_json> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            // Parsing throws on malformed text, so a stray log line on standard output fails the
            // test instead of being skipped.
            auto j = nlohmann::ordered_json::parse(line);
            if (j["type"] == "frame")
                lines.push_back(std::move(j));
        }
        return lines;
    }
    // The tables the library itself gives for the sequence, frame by frame
    // through host-supplied frames, renewing the reference every `renew`
    // frames as the command does.
    static std::vector<std::vector<int32_t>>
    libraryTables(int cols, int rows, int delta, float threshold, int renew = 0,
                  std::vector<std::vector<float>> *levels = nullptr) {
        // What the library prints would mix with the test's own output, so standard output is
        // captured for the whole run. The function has one exit, which keeps the start and end of
        // the capture paired even when the loop breaks early.
        std::vector<std::vector<int32_t>> tables;
        ::testing::internal::CaptureStdout();
        // If the start is refused the result stays empty; it is up to the caller to compare the
        // number of tables with the number of frames.
        if (vedranoStartHost(kWidth, kHeight) == 0) {
            vedranoSetLevels(1);
            setGrid(cols, rows, delta, threshold);
            for (int n = 0; n < kFrames; ++n) {
                // The reference is renewed before the frame is processed, so that frame is
                // compared with itself. With renew at 4 this happens at n = 4, 8, 12, 16 and 20; n
                // = 0 is left out because the first frame becomes the reference anyway.
                if (renew > 0 && n > 0 && n % renew == 0)
                    grab();
                char name[32];
                std::snprintf(name, sizeof name, "f%03d.png", n);
                // An unreadable image gives an empty matrix rather than an exception. The loop
                // then stops, and the result is shorter than kFrames.
                const cv::Mat f = cv::imread((dir_ / name).string());
                if (f.empty() || vedranoProcessFrame(f.data, f.cols, f.rows,
                                                     static_cast<int32_t>(f.step[0])) != 0)
                    break;
                // The table is copied out before the next frame is processed. It holds cols * rows
                // values, row after row, the same layout that flat() gives the command's cells.
                tables.emplace_back(getGrid(), getGrid() + cols * rows);
                if (levels)
                    levels->emplace_back(vedranoGetLevels(), vedranoGetLevels() + cols * rows);
            }
        }
        // Stopping comes before the capture is collected, so that whatever the library prints
        // while stopping is swallowed too.
        stopCapture();
        ::testing::internal::GetCapturedStdout();
        return tables;
    }
    // Joins the rows end to end, so in a grid of 4 columns the cell at row 1, column 2 lands at
    // index 1 * 4 + 2 = 6.
    static std::vector<int32_t> flat(const nlohmann::ordered_json &cells) {
        std::vector<int32_t> v;
        for (const auto &row : cells)
            for (const auto &c : row)
                v.push_back(c.get<int32_t>());
        return v;
    }

    static inline fs::path dir_;
    static inline std::string pattern_;
};

// Runs the same images twice, once through the command and once through the library in this
// process, and compares the tables frame by frame. The grid, delta and threshold must be the same
// in both calls, or the comparison has no meaning.
TEST_F(Command, JsonLinesMatchTheLibrary) {
    const Outcome r = run("--json --grid 4x3 --delta 20 --threshold 0.1 " + kPlainRule + " " +
                          shellQuote(pattern_));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = jsonLines(r.out);
    std::vector<std::vector<float>> levels;
    const auto tables = libraryTables(4, 3, 20, 0.1f, 0, &levels);
    // Every image is processed; the first becomes the reference.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kFrames));
    // Both sizes are asserted before the loop, since it indexes tables and levels by the line
    // number.
    ASSERT_EQ(tables.size(), lines.size());
    long activeSeen = 0;
    // Starting below zero lets the first frame have time 0 while still demanding that times
    // strictly increase.
    double lastTime = -1;
    for (size_t n = 0; n < lines.size(); ++n) {
        const auto &line = lines[n];
        EXPECT_EQ(line.begin().key(), "type"); // the documented key order
        EXPECT_EQ(line["type"], "frame");
        EXPECT_EQ(line["frame"], n);
        EXPECT_EQ(line["source_frame"], n);
        EXPECT_GT(line["time"].get<double>(), lastTime) << "frame " << n;
        lastTime = line["time"].get<double>();
        ASSERT_EQ(line["cells"].size(), 3u);
        ASSERT_EQ(line["cells"][0].size(), 4u);
        EXPECT_EQ(flat(line["cells"]), tables[n]) << "frame " << n;
        // Only cells equal to 1 count as active; a cell with another non-zero value must not raise
        // the number.
        EXPECT_EQ(line["active"], std::count(tables[n].begin(), tables[n].end(), 1));
        std::vector<float> lineLevels;
        for (const auto &row : line["levels"])
            for (const auto &v : row)
                lineLevels.push_back(v.get<float>());
        // The comparison has no tolerance: the printed decimals must read back as the very same
        // floats, so rounding levels for display would fail here.
        EXPECT_EQ(lineLevels, levels[n]) << "frame " << n << ": levels print exactly";
        activeSeen += line["active"].get<long>();
    }
    // Tables of nothing but zeros would also agree with each other, so some activity must have
    // been seen for the match to prove anything.
    EXPECT_GT(activeSeen, 0);
    EXPECT_NE(r.err.find("frames processed: 24"), std::string::npos) << r.err;
}

// No threshold is passed to the command, while the library gets 0.05, so this also pins the
// command's default. The library runs through all 24 frames, but only its first 10 tables are
// compared.
TEST_F(Command, FramesAndRenewDoWhatTheySay) {
    const Outcome r = run("--json --frames 10 --renew 4 --grid 4x3 --delta 20 " + kPlainRule + " " +
                          shellQuote(pattern_));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = jsonLines(r.out);
    ASSERT_EQ(lines.size(), 10u);
    const auto tables = libraryTables(4, 3, 20, 0.05f, 4);
    for (size_t n = 0; n < lines.size(); ++n) {
        EXPECT_EQ(flat(lines[n]["cells"]), tables[n]) << "frame " << n;
        // A renewing frame is compared with itself: nothing is active.
        if (n % 4 == 0) {
            EXPECT_EQ(lines[n]["active"], 0) << "frame " << n;
        }
    }
    // Frame 1 is compared with frame 0 after the square has moved. Without this check, a command
    // that never found activity would pass the zero checks above.
    EXPECT_GT(lines[1]["active"].get<int>(), 0);
}

TEST_F(Command, BadOptionsAreUsageErrors) {
    // Some cases are wrong only in combination: 281 columns are refused together with --osc, where
    // WideGridsAreSplitIntoDatagramsThatFit shows 280 accepted, and an option clashes with its own
    // negation.
    const char *const cases[] = {"--grid 0x5",
                                 "--grid abc",
                                 "--grid 4x",
                                 "--threshold nan",
                                 "--threshold 2",
                                 "--threshold x",
                                 "--delta -1",
                                 "--frames -3",
                                 "--osc nohost",
                                 "--osc host:0",
                                 "--osc h:99999",
                                 "--bogus",
                                 "--grid 281x2 --osc 127.0.0.1:9",
                                 "--timeout 0",
                                 "--timeout x",
                                 "--reconnect-for -1",
                                 "--fps 0",
                                 "--size 0x5",
                                 "--size 640",
                                 "--exposure x",
                                 "--auto-exposure maybe",
                                 "--auto-wb yes",
                                 "--realtime --no-realtime",
                                 "--reconnect --no-reconnect"};
    // The source is valid in each run, so the refusal can only come from the options. Status 2
    // marks a usage error, as distinct from the 1 given for a source that cannot be opened, and
    // standard output must stay empty for whoever is reading it.
    for (const char *args : cases) {
        const Outcome r = run(std::string(args) + " " + shellQuote(pattern_));
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.err.find("vedrano: "), std::string::npos) << args;
        EXPECT_NE(r.err.find("(see vedrano --help)\n"), std::string::npos) << args;
        EXPECT_EQ(r.out, "") << args;
    }
    // An empty or blank source is a usage error too, not camera 0.
    for (const char *source : {"''", "' '", "'\t'"}) {
        const Outcome r = run(source);
        EXPECT_EQ(r.status, 2) << source;
        EXPECT_NE(r.err.find("the source is empty"), std::string::npos) << r.err;
    }
    const Outcome help = run("--help");
    EXPECT_EQ(help.status, 0);
    for (const char *option :
         {"--heatmap", "--timeout", "--reconnect", "--no-reconnect", "--reconnect-for", "--loop",
          "--realtime", "--no-realtime", "--fps", "--size", "--exposure", "--auto-exposure",
          "--auto-wb", "--list-cameras"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

// A usage error is one line: what is wrong, the option meant when one is
// close, and where to read more.
TEST_F(Command, UsageErrorsAreOneLineWithTheOptionMeant) {
    // With hint true the message must offer a suggestion, and with hint false it must not, so a
    // name close to nothing, such as --qwertyuiop, may not be met with a wild guess.
    const struct {
        std::string args, says;
        bool hint;
    } cases[] = {
        {"--gird 4x3", "--gird is not an option; did you mean --grid?", true},
        {"--jsno", "--jsno is not an option; did you mean --json?", true},
        {"--treshold=0.2", "--treshold is not an option; did you mean --threshold?", true},
        {"--qwertyuiop", "--qwertyuiop is not an option", false},
        {"--grid abc", "--grid: grid takes COLSxROWS", false},
        {"--log-level loud", "--log-level takes error, warning, info or debug, not \"loud\"",
         false},
        {"--quiet --log-level debug", "contradict each other", false},
        {"a b", "one source at most; \"b\" is one too many", false},
        // Values CLI11 itself refuses, told in the command's words.
        {"--timeout abc", "--timeout takes seconds, not \"abc\"", false},
        {"--min-cells 0", "--min-cells takes a whole number from 1 to 1000000, not \"0\"", false},
        {"--on-event-timeout 0", "--on-event-timeout takes seconds from 0.1 to 86400, not \"0\"",
         false},
        {"--snapshot-format gif", "--snapshot-format takes jpg or png, not \"gif\"", false},
        {"--json=maybe", "--json takes no value, or on or off, not \"maybe\"", false},
        {"--grid 4x3 --grid 5x5", "--grid is given more than once", false},
        {"--config missing.toml", "--config names a file that cannot be read: \"missing.toml\"",
         false},
        {"--delta 300", "--delta: delta takes a whole number from 0 to 255, not \"300\"", false},
    };
    for (const auto &c : cases) {
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        // One newline in all means exactly one line, given that the text also has to contain the
        // closing pointer to --help with its newline.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.args << "\n" << r.err;
        // Searching backwards from position 0 can match only at the very start, so this is a
        // "starts with" test; the same idiom is used throughout these tests.
        EXPECT_EQ(r.err.rfind("vedrano: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_EQ(r.err.find("did you mean") != std::string::npos, c.hint) << r.err;
        EXPECT_NE(r.err.find(" (see vedrano --help)\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << c.args;
    }
}

// Every option that takes a value, given one it cannot take, is refused in
// one line of the command's own words: its name and the value as given, none
// of the parser's phrasing.  A value it can take runs on to the missing clip.
TEST_F(Command, EveryRefusedValueNamesItsOptionAndTheValue) {
    // The list of options is read from the help text itself, so a new option joins the sweep
    // without an edit here. In return, the parsing below depends on how the help is laid out.
    const Outcome help = run("--help");
    ASSERT_EQ(help.status, 0);
    // mustRefuse is set where the value cannot be valid. Otherwise the command may accept it and
    // fail later on missing.avi with another status, and the wording checks are then skipped.
    struct Attempt {
        std::string name, args;
        bool mustRefuse;
    };
    std::vector<Attempt> attempts;
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("  --", 0) != 0)
            continue;
        // For a line starting "  --delta N=30" the next space is at index 9, so the name is the 7
        // characters from index 2, and at = 7 + 3 = 10 is where the value's kind begins.
        const std::string name = line.substr(2, line.find(' ', 2) - 2);
        const std::size_t at = name.size() + 3;
        // A value's kind follows the name after exactly one space. Two or more spaces, or the end
        // of the line, mean a plain flag.
        const bool takesValue = line.size() > at && line[at - 1] == ' ' && line[at] != ' ';
        if (!takesValue) {
            // A flag is tried with a value attached by "=", as a separate word would be taken for
            // the source. --help and --version are left out of the sweep.
            if (name != "--help" && name != "--version")
                attempts.push_back({name, name + "=maybe missing.avi", true});
            continue;
        }
        // The kind ends at a space or at the "=" before a default, so "N=30" gives "N".
        const std::string type = line.substr(at, line.find_first_of(" =", at) - at);
        const bool numeric = type == "N" || type == "SECONDS" || type == "RATE" ||
                             type == "BYTES" || type == "SHARE";
        // "x" can never be a number, so the numeric kinds must refuse it. For the other kinds,
        // such as a folder name, it may well be acceptable. The -5 tried next is legal for some
        // numbers, so it is not required to fail.
        attempts.push_back({name, name + " x missing.avi", numeric});
        if (numeric)
            attempts.push_back({name, name + " -5 missing.avi", false});
    }
    // Side by side, each in a folder of its own: every run starts the command.
    std::vector<std::future<Outcome>> outcomes;
    for (std::size_t k = 0; k < attempts.size(); ++k)
        outcomes.push_back(std::async(std::launch::async, [&, k] {
            const fs::path folder = dir_ / ("refused-" + std::to_string(k));
            fs::create_directories(folder);
            return testing_command::runCommand(VEDRANO_COMMAND, attempts[k].args, folder);
        }));
    int refused = 0;
    for (std::size_t k = 0; k < attempts.size(); ++k) {
        const Attempt &a = attempts[k];
        // Results are collected in the order of the attempts, whichever run ends first, so each
        // failure message names the right arguments.
        const Outcome r = outcomes[k].get();
        if (a.mustRefuse) {
            EXPECT_EQ(r.status, 2) << a.args << "\n" << r.err;
        }
        if (r.status != 2)
            continue;
        ++refused;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << a.args << "\n" << r.err;
        EXPECT_EQ(r.err.rfind("vedrano: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(" (see vedrano --help)\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(a.name), std::string::npos) << a.args << "\n" << r.err;
        // Fragments of the option parser's own messages; finding one means a refusal slipped
        // through without being reworded.
        for (const char *theirs : {"Could not convert", "not in range", "not in {", "0.000000",
                                   "required but received", "not readable"})
            EXPECT_EQ(r.err.find(theirs), std::string::npos) << a.args << "\n" << r.err;
    }
    // The sweep read the help: most options refuse one of these values.
    EXPECT_GT(refused, 40) << help.out;
}

// --help shows its options in groups, in order, each value with its kind.
TEST_F(Command, HelpIsGroupedAndNamesEachValue) {
    const Outcome help = run("--help");
    ASSERT_EQ(help.status, 0);
    size_t at = 0;
    for (const char *group :
         {"General:", "Source:", "Detection:", "Outputs:", "Page:", "Events:", "MQTT:"}) {
        // The newlines on both sides demand a heading alone on its line, so the same word inside a
        // description does not count.
        const size_t found = help.out.find(std::string("\n") + group + "\n");
        ASSERT_NE(found, std::string::npos) << group << "\n" << help.out;
        EXPECT_GT(found, at) << group << " is out of order";
        at = found;
    }
    // "TEXT" and "Excludes:" are what CLI11 prints by default for an untyped value and for options
    // that rule each other out; neither should show in this help.
    EXPECT_EQ(help.out.find(" TEXT"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("Excludes:"), std::string::npos) << help.out;
    for (const char *shown : {"--delta N=30", "--grid COLSxROWS=8x6", "--timeout SECONDS=5",
                              "--channel first|any|luma=any", "--snapshot-dir DIR"})
        EXPECT_NE(help.out.find(shown), std::string::npos) << shown;
}

// With --log-level error a damaged clip says nothing; by default FFmpeg's
// complaints come through the command's own lines, and at debug there are more.
TEST_F(Command, TheLogLevelChoosesWhatReachesStandardError) {
    const fs::path clip = dir_ / "damaged.ts";
    // Needs the ffmpeg program on the path; it turns the image sequence into one MPEG-2 clip that
    // can then be damaged.
    const std::string make = "ffmpeg -loglevel quiet -y -i " + shellQuote(pattern_) +
                             " -c:v mpeg2video -f mpegts " + shellQuote(clip.string());
    ASSERT_EQ(std::system(make.c_str()), 0);
    {
        std::string bytes = slurp(clip);
        // The seed is fixed and the standard defines this generator's sequence, so the same
        // positions are hit with the same values on each run. Damage starts at byte 2000, which
        // leaves the beginning of the clip as written.
        std::mt19937 random(7);
        for (int k = 0; k < 60; ++k)
            bytes[2000 + random() % (bytes.size() - 2000)] = static_cast<char>(random());
        // The unnamed stream is flushed and closed at the end of this statement, before the
        // command opens the clip.
        std::ofstream(clip, std::ios::binary) << bytes;
    }
    const Outcome quiet = run("--log-level error " + shellQuote(clip.string()));
    // The damaged clip may or may not play to its end, so several statuses are accepted. What must
    // hold is the link checked below: at this level, standard error is empty exactly when the run
    // succeeds.
    EXPECT_LE(quiet.status, 3);
    EXPECT_EQ(quiet.err.find("ffmpeg"), std::string::npos) << quiet.err;
    EXPECT_EQ(quiet.status == 0, quiet.err.empty()) << quiet.err;
    const Outcome usual = run(shellQuote(clip.string()));
    const Outcome debug = run("--log-level debug " + shellQuote(clip.string()));
    EXPECT_NE(debug.err.find("vedrano: ffmpeg: "), std::string::npos) << debug.err;
    EXPECT_GT(debug.err.size(), usual.err.size());
    std::istringstream lines(usual.err + debug.err);
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line.rfind("vedrano: ", 0), 0u) << "a line not of the command's own: " << line;
    // OpenCV's lines (an image sequence, a camera that is not there) come
    // through the command's log too, and never onto standard output.
    for (const std::string &source : {pattern_, std::string("7")}) {
        const Outcome r =
            run("--log-level debug --json --frames 3 --timeout 1 " + shellQuote(source));
        EXPECT_NE(r.err.find("vedrano: opencv: "), std::string::npos) << source << "\n" << r.err;
        // OpenCV's raw log lines begin with a bracket. This check covers the lines after a
        // newline, and the next one covers the very first line.
        EXPECT_EQ(r.err.find("\n["), std::string::npos) << r.err;
        EXPECT_NE(r.err.rfind("[", 0), 0u) << r.err;
        std::istringstream out(r.out);
        for (std::string line; std::getline(out, line);)
            EXPECT_TRUE(nlohmann::json::accept(line)) << source << ": " << line;
    }
}

TEST_F(Command, ListsTheCamerasThereAre) {
    const Outcome r = run("--list-cameras");
    ASSERT_EQ(r.status, 0) << r.err;
    size_t devices = 0;
    // Counts names made of "video" and digits only: video0 and video10 count, while a bare "video"
    // or a name with a further suffix does not.
    for (const auto &entry : fs::directory_iterator("/dev")) {
        const std::string name = entry.path().filename().string();
        devices += name.rfind("video", 0) == 0 && name.size() > 5 &&
                   name.find_first_not_of("0123456789", 5) == std::string::npos;
    }
    std::istringstream lines(r.out);
    size_t listed = 0;
    for (std::string line; std::getline(lines, line); ++listed) {
        const auto tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        // A line has the number, a tab, the device path and another tab. The closing tab is part
        // of the comparison, so number 1 cannot be matched by /dev/video10.
        const std::string device = "/dev/video" + line.substr(0, tab) + "\t";
        EXPECT_EQ(line.substr(tab + 1, device.size()), device) << line;
    }
    EXPECT_EQ(listed, devices);
    // Finding no camera is not an error: the status is still 0, the list is empty, and the remark
    // goes to standard error.
    if (devices == 0) {
        EXPECT_NE(r.err.find("no cameras"), std::string::npos) << r.err;
    }
}

// The command line is well formed here, so the status is 1 and not the 2 of a usage error.
TEST_F(Command, AnUnopenableSourceFails) {
    const Outcome r = run(shellQuote((dir_ / "missing.avi").string()));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("vedrano: cannot open"), std::string::npos) << r.err;
}

TEST_F(Command, PicturesAreFramesizedPngs) {
    const fs::path snap = dir_ / "snap.png", heat = dir_ / "heat.png";
    const Outcome r = run("--snapshot " + shellQuote(snap.string()) + " --heatmap " +
                          shellQuote(heat.string()) + " " + shellQuote(pattern_));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const fs::path &p : {snap, heat}) {
        std::ifstream in(p, std::ios::binary);
        // The signature of a PNG file is 8 bytes long. The buffer starts as zeros, so a missing or
        // shorter file gives a mismatch instead of leftover memory, and the explicit length is
        // needed because nothing terminates the array.
        char magic[8] = {};
        in.read(magic, 8);
        EXPECT_EQ(std::string(magic, 8), "\x89PNG\r\n\x1a\n") << p;
        const cv::Mat image = cv::imread(p.string());
        EXPECT_EQ(image.size(), cv::Size(kWidth, kHeight)) << p;
    }
}

// Uses fork instead of run() because the test needs the process id to send the signal while the
// command is still printing. Standard output comes back through a pipe, and standard error goes to
// a file that is read once the child has ended.
TEST_F(Command, CtrlCEndsCleanlyWithTheSummary) {
    const char *clip = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
    if (!fs::exists(clip))
        GTEST_SKIP() << clip << " is missing";
    const fs::path err = dir_ / "interrupt-err.txt";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out[1], 1);
        freopen(err.c_str(), "w", stderr);
        close(out[0]);
        // --verbose: the library's own "StopCapture" shows the camera released.
        execl(VEDRANO_COMMAND, "vedrano", "--verbose", "--json", "--grid", "4x3", clip,
              (char *)nullptr);
        // Reached only if execl fails. _exit leaves at once, so the child does not run the test
        // program's exit handlers or go on with the remaining tests.
        _exit(127);
    }
    // The parent must give up its copy of the write end, or the reads below would never see the
    // end of the output and the test would hang.
    close(out[1]);
    FILE *lines = fdopen(out[0], "r");
    char buf[1 << 16];
    long count = 0;
    // Ctrl-C as soon as the first line is out, long before the clip ends;
    // frame lines are counted, not the motion events between them.
    auto isFrame = [&] { return std::strstr(buf, "\"type\":\"frame\"") != nullptr; };
    if (std::fgets(buf, sizeof buf, lines)) {
        count += isFrame();
        kill(child, SIGINT);
    }
    // Reading goes on to the end because the command may print more frames before it acts on the
    // signal. Those lines belong in the count, and a full pipe would block the child.
    while (std::fgets(buf, sizeof buf, lines))
        count += isFrame();
    std::fclose(lines);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Tells a command that caught the signal and exited by itself from one that the signal killed.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string printed = slurp(err);
    EXPECT_NE(printed.find("StopCapture"), std::string::npos) << "the camera is released";
    // The summary has to agree with the lines that arrived, which shows that no processed frame
    // lost its line in the interruption.
    EXPECT_NE(printed.find("frames processed: " + std::to_string(count)), std::string::npos)
        << printed;
    EXPECT_LT(count, 794);
}

TEST_F(Command, PreviewNeedsADisplay) {
    const Outcome refused = run("--preview " + shellQuote(pattern_), "env -u DISPLAY");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("--preview needs a display"), std::string::npos) << refused.err;
    // The refusal above can be tested anywhere; the rest needs a display that really answers,
    // since a DISPLAY variable may be set with nothing behind it.
    if (!std::getenv("DISPLAY") || previewAvailable() == 0)
        GTEST_SKIP() << "no display answers here for the preview itself";
    const Outcome shown = run("--preview --frames 10 " + shellQuote(pattern_));
    EXPECT_EQ(shown.status, 0) << shown.err;
    // Without --json the summary goes to standard output; with it, the tests above find it on
    // standard error, which keeps the JSON stream pure.
    EXPECT_NE(shown.out.find("frames processed: 10"), std::string::npos);
}

// ---- OSC --------------------------------------------------------------------

// A message's path and its integers; other arguments (levels, an event's
// floats and kind) show as INT32_MIN.
struct OscMessage {
    std::string path;
    std::vector<int32_t> args;
};

std::vector<OscMessage> parseBundle(const std::vector<uint8_t> &d) {
    const osc_wire::Packet p =
        osc_wire::decode({reinterpret_cast<const char *>(d.data()), d.size()});
    EXPECT_EQ(p.error, "");
    EXPECT_TRUE(p.bundle);
    std::vector<OscMessage> messages;
    for (const auto &m : p.messages) {
        OscMessage ints{m.path, {}};
        // Position in the packet's list of numbers, which has no entry for a string. For the types
        // "isi" the second integer is therefore numbers[1], although it is the third argument.
        std::size_t number = 0;
        for (const char type : m.types) {
            const bool isInt = type == 'i';
            ints.args.push_back(isInt ? static_cast<int32_t>(m.numbers.at(number)) : INT32_MIN);
            number += type != 's';
        }
        messages.push_back(std::move(ints));
    }
    return messages;
}

// Listens on a loopback port that is bound before the command starts, so the first datagram has
// somewhere to go. A thread stores the raw datagrams while the command runs, and received()
// decodes them afterwards in order of arrival.
class Osc : public Command {
  protected:
    void SetUp() override {
        sock_ = socket(AF_INET, SOCK_DGRAM, 0);
        port_ = testing_command::bindLoopback(sock_);
        ASSERT_GT(port_, 0);
        // The 200 ms limit makes recv return even when nothing arrives, so the thread looks at
        // done_ again and TearDown can join it.
        timeval tv{0, 200000};
        setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Asks for 8 MiB, so that a burst of datagrams waits in the kernel instead of being
        // dropped. The system may grant less.
        int big = 8 << 20;
        setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        receiver_ = std::thread([this] {
            // Larger than the biggest UDP payload, so no datagram is cut short.
            std::vector<uint8_t> buf(65536);
            while (!done_) {
                const ssize_t n = recv(sock_, buf.data(), buf.size(), 0);
                if (n > 0)
                    datagrams_.emplace_back(buf.begin(), buf.begin() + n);
            }
        });
    }
    void TearDown() override {
        // The order matters: raise the flag, wait for the thread, then close the socket, which the
        // thread may be reading until it has ended.
        done_ = true;
        receiver_.join();
        close(sock_);
    }
    // The frame messages; /vedrano/event (motion) has its own tests.
    std::vector<OscMessage> received() {
        usleep(300000); // the last datagrams
        std::vector<OscMessage> all;
        for (const auto &d : datagrams_) {
            EXPECT_LT(d.size(), 1472u);
            auto part = parseBundle(d);
            EXPECT_FALSE(part.empty());
            for (auto &m : part)
                if (m.path != "/vedrano/event")
                    all.push_back(std::move(m));
        }
        return all;
    }
    int sock_ = -1, port_ = 0;
    std::atomic<bool> done_{false};
    std::thread receiver_;
    std::vector<std::vector<uint8_t>> datagrams_;
};

TEST_F(Osc, FramesRowsAndExactlyTheCellChanges) {
    // No motion events: their messages would interleave with the frames'.
    const Outcome r = run("--json --grid 4x3 --delta 20 --min-cells 1000000 --osc 127.0.0.1:" +
                          std::to_string(port_) + " " + shellQuote(pattern_));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = jsonLines(r.out);
    const auto messages = received();
    // What the JSON lines imply, in order.
    std::vector<OscMessage> expected;
    // The receiver is taken to start from a table of zeros, 4 * 3 = 12 cells, so a cell that is
    // non-zero in the first frame would already count as a change.
    std::vector<int32_t> previous(12, 0);
    for (const auto &line : lines) {
        // An event line is one /vedrano/event message, in the same place;
        // this reader does not decode its string, so only the path is compared.
        if (line["type"] == "event") {
            expected.push_back({"/vedrano/event", {}});
            continue;
        }
        const std::vector<int32_t> cells = flat(line["cells"]);
        expected.push_back({"/vedrano/frame",
                            {line["frame"].get<int32_t>(), 4, 3, line["active"].get<int32_t>()}});
        for (int i = 0; i < 3; ++i) {
            // The row number comes first, then its cells: row 1 carries cells 4 to 7.
            OscMessage row{"/vedrano/row", {i}};
            row.args.insert(row.args.end(), cells.begin() + i * 4, cells.begin() + i * 4 + 4);
            expected.push_back(row);
        }
        // Levels follow the rows when the frame has them; this reader shows
        // their float arguments as INT32_MIN.
        if (line.contains("levels"))
            for (int i = 0; i < 3; ++i)
                expected.push_back(
                    {"/vedrano/levels", {i, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN}});
        // Then the "moving now" table, row by row as in the line.
        if (line.contains("moving"))
            for (int i = 0; i < 3; ++i) {
                OscMessage row{"/vedrano/moving", {i}};
                for (const auto &v : line["moving"][i])
                    row.args.push_back(v.get<int32_t>());
                expected.push_back(row);
            }
        // Only cells that differ from the frame before are announced, with the column ahead of the
        // row. If the cell at index 6 turns from 0 to 1, the message is {2, 1, 1}.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 4; ++j)
                if (cells[i * 4 + j] != previous[i * 4 + j])
                    expected.push_back({"/vedrano/cell", {j, i, cells[i * 4 + j]}});
        previous = cells;
    }
    // An equal count is required before the pairwise comparison, which also means that one extra
    // or lost message fails the test.
    ASSERT_EQ(messages.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(messages[k].path, expected[k].path) << k;
        if (expected[k].path != "/vedrano/event") {
            EXPECT_EQ(messages[k].args, expected[k].args) << k;
        }
    }
}

// A row of 280 cells has 281 integers. Its path takes 16 bytes, its type tags 284 and its values
// 1124; with 20 bytes of bundle framing that makes 1444, so two rows cannot share a datagram below
// the limit checked in received().
TEST_F(Osc, WideGridsAreSplitIntoDatagramsThatFit) {
    const Outcome r =
        run("--frames 2 --grid 280x3 --delta 20 --osc 127.0.0.1:" + std::to_string(port_) + " " +
            shellQuote(pattern_));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto messages = received();
    EXPECT_GE(datagrams_.size(), 2u * 3u); // one row per datagram at this width
    long rows = 0;
    for (const auto &m : messages)
        if (m.path == "/vedrano/row") {
            EXPECT_EQ(m.args.size(), 281u);
            ++rows;
        }
    EXPECT_EQ(rows, 2 * 3);
}

// ---- The terminal view ------------------------------------------------------

TEST_F(Command, TheTerminalShowsTheGridAndTheSummary) {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tmux is not installed";
    for (bool colour : {true, false}) {
        // Both passes use the same session name, which works because each one kills its session
        // before the next begins.
        const std::string session = "vedrano-test-" + std::to_string(getpid());
        // The sleep keeps the pane open after the command has ended; otherwise tmux would close
        // the session and the final screen would be gone.
        const std::string cmd = std::string(colour ? "env -u NO_COLOR " : "env NO_COLOR=1 ") +
                                shellQuote(VEDRANO_COMMAND) + " --grid 5x4 --delta 20 " +
                                shellQuote(pattern_) + "; sleep 30";
        ASSERT_EQ(
            std::system(
                ("tmux new-session -d -x 100 -y 40 -s " + session + " " + shellQuote(cmd)).c_str()),
            0);
        std::string screen;
        // Polls every 100 ms until the summary shows, for at least 30 seconds if it never does.
        for (int i = 0; i < 300 && screen.find("frames processed") == std::string::npos; ++i) {
            usleep(100000);
            // The -e flag keeps the colour sequences in the captured text, which the check for red
            // relies on. Each capture is a whole screen, so the earlier one is thrown away first.
            FILE *p = popen(("tmux capture-pane -e -p -t " + session).c_str(), "r");
            screen.clear();
            char buf[4096];
            while (size_t n = fread(buf, 1, sizeof buf, p))
                screen.append(buf, n);
            pclose(p);
        }
        // The session is ended before the checks, so a failed expectation leaves nothing running.
        std::system(("tmux kill-session -t " + session).c_str());
        EXPECT_NE(screen.find("frame 23"), std::string::npos) << screen;
        EXPECT_NE(screen.find("frames processed: 24"), std::string::npos) << screen;
        EXPECT_NE(screen.find("share of frames each cell was active"), std::string::npos);
        EXPECT_NE(screen.find("100%"), std::string::npos) << "the progress bar";
        // tmux re-encodes attributes; a red foreground shows as "31m" either way.
        const bool coloured = screen.find("31m") != std::string::npos;
        EXPECT_EQ(coloured, colour) << screen;
        // Without colour, active cells have to be recognisable by a character instead.
        if (!colour) {
            EXPECT_NE(screen.find('#'), std::string::npos); // an active cell
        }
    }
}

} // namespace
