// The command's detection as a user meets it: levels in the JSON lines, masks,
// light changes, the warnings before processing and the options refused.
#include "command_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using nlohmann::json;
using testing_command::shellQuote;

namespace {

constexpr int kW = 160, kH = 120;

struct Outcome {
    int status = -1;
    std::string out, err;
    std::vector<json> lines;
};

class DetectionCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vedrano-detection-" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writes `count` frames made by `draw` and returns their pattern.
    std::string sequence(int count, const std::function<void(int, cv::Mat &)> &draw) {
        for (int k = 0; k < count; ++k) {
            cv::Mat f(kH, kW, CV_8UC3, cv::Scalar(90, 100, 110));
            draw(k, f);
            char name[32];
            std::snprintf(name, sizeof name, "f%03d.png", k);
            cv::imwrite((dir_ / name).string(), f);
        }
        return (dir_ / "f%03d.png").string();
    }
    Outcome run(const std::string &args) {
        const testing_command::Outcome ran =
            testing_command::runCommand(VEDRANO_COMMAND, "--no-realtime " + args, dir_);
        Outcome r{ran.status, ran.out, ran.err, {}};
        std::istringstream in(r.out);
        // Motion events are another matter, and so is the source's opening;
        // light changes are kept.
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                if (json j = json::parse(line);
                    j.value("kind", "").rfind("motion_", 0) != 0 && j.value("type", "") != "opened")
                    r.lines.push_back(std::move(j));
        return r;
    }
    static size_t count(const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
    fs::path dir_;
};

// A bright square crossing the picture, one step a frame.
void crossing(int k, cv::Mat &f) {
    cv::rectangle(f, cv::Rect(4 + k * 6, 45, 30, 30), cv::Scalar(240, 230, 220), cv::FILLED);
}

TEST_F(DetectionCommand, EveryFrameLineHasLevelsAndMaskedCellsStayQuiet) {
    const std::string pattern = sequence(20, crossing);
    cv::Mat mask(30, 40, CV_8U, cv::Scalar(255)); // left half black
    mask(cv::Rect(0, 0, 20, 30)).setTo(0);
    const fs::path maskFile = dir_ / "mask.png";
    ASSERT_TRUE(cv::imwrite(maskFile.string(), mask));
    const Outcome r =
        run("--json --grid 4x3 --mask " + shellQuote(maskFile.string()) + " " + pattern);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_GE(r.lines.size(), 19u);
    bool rightSeen = false;
    for (const json &line : r.lines) {
        ASSERT_EQ(line["type"], "frame");
        ASSERT_EQ(line["levels"].size(), 3u);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(line["levels"][i].size(), 4u);
            for (int j = 0; j < 4; ++j) {
                const float level = line["levels"][i][j].get<float>();
                const int cell = line["cells"][i][j].get<int>();
                EXPECT_GE(level, 0.0f);
                EXPECT_LE(level, 1.0f);
                if (j < 2) {
                    EXPECT_EQ(cell, -1) << "masked cell " << j << "," << i;
                    EXPECT_EQ(level, 0.0f) << "masked cell " << j << "," << i;
                }
                if (cell == 1) {
                    EXPECT_GT(level, 0.05f);
                    rightSeen = true;
                }
            }
        }
    }
    EXPECT_TRUE(rightSeen);
}

// A hall where people walk, stop and talk all the time (vtest.avi of
// opencv-doc) at the defaults: the busy-cell rule is on, but what walks
// travels across cells, so hardly a cell is ever busy and the walkers are
// seen as with the rule off.
TEST_F(DetectionCommand, WalkersInAHallMakeHardlyACellBusy) {
    const std::string clip = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
    if (!fs::exists(clip))
        GTEST_SKIP() << clip << " is missing (Debian package opencv-doc)";
    const Outcome on = run("--json " + shellQuote(clip));
    const Outcome off = run("--json --busy 0 " + shellQuote(clip));
    ASSERT_EQ(on.status, 0) << on.err;
    ASSERT_EQ(off.status, 0) << off.err;
    std::set<std::pair<size_t, size_t>> everBusy;
    long activeOn = 0, activeOff = 0, frames = 0;
    for (const json &line : on.lines) {
        if (line["type"] != "frame")
            continue;
        ++frames;
        activeOn += line["active"].get<long>();
        ASSERT_TRUE(line.contains("busy")) << line.dump();
        for (size_t i = 0; i < line["busy"].size(); ++i)
            for (size_t j = 0; j < line["busy"][i].size(); ++j)
                if (line["busy"][i][j] == 1)
                    everBusy.insert({i, j});
    }
    for (const json &line : off.lines)
        if (line["type"] == "frame") {
            activeOff += line["active"].get<long>();
            EXPECT_FALSE(line.contains("busy"));
        }
    ASSERT_GT(frames, 700);
    EXPECT_LE(everBusy.size(), 2u);
    ASSERT_GT(activeOff, 3 * frames);
    EXPECT_GE(double(activeOn), 0.97 * double(activeOff));
}

TEST_F(DetectionCommand, ALightChangeIsAnEventNotMotion) {
    const std::string pattern = sequence(16, [](int k, cv::Mat &f) {
        if (k >= 8)
            f.setTo(cv::Scalar(30, 35, 40)); // the lights dim
    });
    const Outcome r = run("--json --grid 4x3 --light-change 0.5 " + pattern);
    ASSERT_EQ(r.status, 0) << r.err;
    int events = 0;
    json lastFrame;
    for (const json &line : r.lines) {
        if (line["type"] == "event") {
            EXPECT_EQ(line["kind"], "light_change");
            // Reported with the frame that saw it: the first dark one.
            ASSERT_FALSE(lastFrame.is_null());
            EXPECT_EQ(line["frame"], lastFrame["frame"]);
            EXPECT_EQ(lastFrame["source_frame"], 8);
            ++events;
        } else {
            EXPECT_EQ(line["active"], 0) << line.dump();
            lastFrame = line;
        }
    }
    EXPECT_EQ(events, 1);
    // Off, the same frames light every cell until the end.
    const Outcome off = run("--json --grid 4x3 --light-change 1 --learn 0 " + pattern);
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_EQ(off.lines.back()["active"], 12);
}

TEST_F(DetectionCommand, WarningsComeOnceBeforeProcessing) {
    const std::string pattern = sequence(6, crossing);
    Outcome r = run("--json --grid 7x7 --threshold 0.0001 " + pattern);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.err, "warning"), 2u) << r.err;
    EXPECT_EQ(count(r.err, "needs 0 of the 374 pixels"), 1u) << r.err; // 22 x 17 cells
    EXPECT_EQ(count(r.err, "0.00267"), 1u) << r.err;                   // 1 / 374, rounded up
    // 160 - 7 x 22 = 6 columns and 120 - 7 x 17 = 1 row.
    EXPECT_EQ(count(r.err, "874 pixels"), 1u) << r.err;
    // A grid finer than the picture: cells of no pixels never light here,
    // although the library's table lights them all.
    r = run("--json --grid 200x5 " + pattern);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.err, "finer than the 160x120 picture"), 1u) << r.err;
    for (const json &line : r.lines)
        EXPECT_EQ(line["active"], 0);
}

TEST_F(DetectionCommand, RenewOneAndBadDetectionValuesAreRefused) {
    const char *const cases[] = {
        "--renew 1", "--channel blue",   "--learn -1",   "--shake maybe",
        "--hold x",  "--light-change 0", "--ignore 4,0", "--mask /nonexistent.png"};
    for (const char *args : cases) {
        const Outcome r = run(std::string("--grid 4x3 ") + args + " /nonexistent.avi");
        EXPECT_EQ(r.status, 2) << args << "\n" << r.err;
    }
    EXPECT_NE(run("--renew 1 x").err.find("--learn"), std::string::npos);
}

} // namespace
