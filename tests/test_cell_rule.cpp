// The command's decision rule on the library's table: one changed pixel at
// least, masks, hold, light change, and the settings' mapping to the library.
#include "detector/cell_rule.hpp"
#include "outputs/pictures/pictures.hpp"
#include "outputs/terminal/terminal_view.hpp"

#include <vedrano.h>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using tool::CellRule;
using tool::Settings;

constexpr int kW = 64, kH = 48;

// `clean` with a sensor's noise of sigma 1.5 on every channel.
cv::Mat withNoise(const cv::Mat &clean, cv::RNG &rng) {
    cv::Mat noise(clean.size(), CV_16SC3), out;
    rng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(1.5));
    clean.convertTo(out, CV_16SC3);
    out += noise;
    out.convertTo(out, CV_8UC3);
    return out;
}

// A host grabber with a plain grey reference, silent.
class DecisionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vedranoSetConsole(VEDRANO_CONSOLE_SILENT, nullptr, nullptr);
        ASSERT_EQ(vedranoStartHost(kW, kH), 0);
        grey_ = cv::Mat(kH, kW, CV_8UC3, cv::Scalar::all(100));
    }
    void TearDown() override {
        stopCapture();
        vedranoSetConsole(VEDRANO_CONSOLE_STDOUT, nullptr, nullptr);
    }
    static Settings plain(int cols, int rows, double threshold) {
        Settings s;
        s.cols = cols;
        s.rows = rows;
        s.threshold = threshold;
        s.channel = tool::Channel::First;
        s.learn = 0;
        s.shake = false;
        s.lightChange = 1;
        s.hold = 0;
        return s;
    }
    // The command's defaults, or with `literal` the plain rule at a threshold
    // of 0.05, on a grid of `cols` x `rows`.
    static Settings rules(bool literal, int cols, int rows) {
        Settings s = literal ? plain(cols, rows, 0.05) : Settings{};
        s.cols = cols;
        s.rows = rows;
        return s;
    }
    void open(CellRule &d, const Settings &s) {
        setGrid(s.cols, s.rows, s.delta, static_cast<float>(s.threshold));
        ASSERT_FALSE(d.configure(s, 25.0));
    }
    // With `picture`, as the command's loop feeds it: the rules that look at
    // pixels run too.
    tool::FrameInfo feed(CellRule &d, const cv::Mat &frame, double time, bool picture = false) {
        EXPECT_EQ(vedranoProcessFrame(frame.data, frame.cols, frame.rows,
                                      static_cast<int32_t>(frame.step)),
                  0);
        tool::FrameInfo info;
        info.time = time;
        info.picture = picture ? &frame : nullptr;
        events_ = d.apply(info) ? events_ + 1 : events_;
        return info;
    }
    cv::Mat grey_;
    int events_ = 0;
};

TEST_F(DecisionTest, ACellNeedsAChangedPixelEvenWhenItNeedsNone) {
    CellRule d;
    open(d, plain(4, 3, 0.0)); // needed 0: the library lights every cell
    feed(d, grey_, 0.0);       // the reference
    cv::Mat one = grey_.clone();
    one.at<cv::Vec3b>(20, 40) = cv::Vec3b(250, 100, 100); // column 2, row 1
    const tool::FrameInfo info = feed(d, one, 0.04);
    EXPECT_EQ(std::count(getGrid(), getGrid() + 12, 1), 12);
    ASSERT_NE(info.cells, nullptr);
    for (int k = 0; k < 12; ++k)
        EXPECT_EQ(info.cells[k], k == 1 * 4 + 2 ? 1 : -1) << "cell " << k;
    EXPECT_EQ(info.active, 1);
    ASSERT_NE(info.levels, nullptr);
    EXPECT_FLOAT_EQ(info.levels[6], 1.0f / 256.0f); // 16 x 16 cells
}

TEST_F(DecisionTest, MaskedCellsStayQuietAndHoldKeepsOthersLit) {
    CellRule d;
    Settings s = plain(4, 3, 0.05);
    s.ignore = {{0, 0}};
    s.hold = 1.0;
    open(d, s);
    feed(d, grey_, 0.0);
    cv::Mat both = grey_.clone();
    both(cv::Rect(0, 0, 16, 16)).setTo(cv::Scalar::all(250));   // cell 0,0: ignored
    both(cv::Rect(48, 32, 16, 16)).setTo(cv::Scalar::all(250)); // cell 3,2
    tool::FrameInfo info = feed(d, both, 0.5);
    EXPECT_EQ(info.cells[0], -1);
    EXPECT_EQ(info.levels[0], 0.0f);
    EXPECT_EQ(info.cells[11], 1);
    // Quiet again: the cell stays lit for one second of media time.
    for (const auto &[time, lit] : {std::pair{1.0, true}, {1.5, true}, {1.6, false}}) {
        info = feed(d, grey_, time);
        EXPECT_EQ(info.cells[11], lit ? 1 : -1) << "at " << time << " s";
        EXPECT_EQ(info.cells[0], -1);
    }
}

TEST_F(DecisionTest, HandMaskChangesLandOnTopOfTheOtherMasksAndKeepWhatIsHeld) {
    CellRule d;
    Settings s = plain(4, 3, 0.05);
    s.ignore = {{0, 0}};
    s.hold = 1.0;
    s.handMask = tool::CellSet(4, 3);
    open(d, s);
    feed(d, grey_, 0.0);
    cv::Mat moving = grey_.clone();
    for (const auto &[c, r] : {tool::Cell{0, 0}, {1, 1}, {3, 2}})
        moving(cv::Rect(c * 16, r * 16, 16, 16)).setTo(cv::Scalar::all(250));
    tool::FrameInfo info = feed(d, moving, 0.5);
    EXPECT_EQ(info.cells[0], -1);
    EXPECT_EQ(info.cells[5], 1);
    EXPECT_EQ(info.cells[11], 1);
    // Hand-masking 3,2 (and unmasking 0,0, which --ignore keeps masked)
    // quiets it at once, while 1,1 stays held.
    tool::CellSet hand(4, 3);
    hand.insert({3, 2});
    ASSERT_FALSE(d.setHandMask(hand));
    info = feed(d, moving, 0.6);
    EXPECT_EQ(info.cells[11], -1);
    EXPECT_EQ(info.levels[11], 0.0f);
    EXPECT_EQ(info.cells[0], -1);
    EXPECT_EQ(info.cells[5], 1);
    info = feed(d, grey_, 1.2);
    EXPECT_EQ(info.cells[5], 1) << "held from its change at 0.6 s";
    hand.toggle({3, 2});
    hand.insert({0, 0});
    ASSERT_FALSE(d.setHandMask(hand));
    hand.toggle({0, 0});
    ASSERT_FALSE(d.setHandMask(hand));
    EXPECT_EQ(d.mask(), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    info = feed(d, moving, 1.3);
    EXPECT_EQ(info.cells[11], 1);
    EXPECT_EQ(info.cells[0], -1);
    // A mask made on another grid is not laid on this one.
    tool::CellSet other(3, 4);
    other.insert({1, 1});
    ASSERT_FALSE(d.setHandMask(other));
    EXPECT_EQ(d.mask(), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(DecisionTest, ALightChangeIsReportedInsteadOfMotionAndRenewsTheReference) {
    CellRule d;
    Settings s = plain(4, 3, 0.05);
    s.lightChange = 0.6;
    open(d, s);
    feed(d, grey_, 0.0);
    cv::Mat small = grey_.clone(), dark(kH, kW, CV_8UC3, cv::Scalar::all(40));
    small(cv::Rect(0, 0, 32, 24)).setTo(cv::Scalar::all(250)); // a quarter
    tool::FrameInfo info = feed(d, small, 0.04);
    EXPECT_EQ(info.active, 4);
    EXPECT_EQ(events_, 0);
    info = feed(d, dark, 0.08);
    EXPECT_EQ(events_, 1);
    EXPECT_EQ(info.active, 0);
    EXPECT_EQ(myGrabber->grabPending, 1);
    feed(d, dark, 0.12); // the new reference
    info = feed(d, dark, 0.16);
    EXPECT_EQ(info.active, 0);
    EXPECT_EQ(events_, 1);
}

// A shadow darkens every channel by a like share: with the light rules on it
// is not motion; something as dark but of another colour is.
TEST_F(DecisionTest, AShadowIsNotMotionButADarkObjectIs) {
    cv::Mat wall(kH, kW, CV_8UC3);
    cv::RNG(3).fill(wall, cv::RNG::UNIFORM, cv::Scalar(120, 140, 160), cv::Scalar(200, 210, 220));
    const cv::Rect cell(16, 16, 16, 16); // cell (1, 1) of 4 x 3, whole
    cv::Mat shadowed = wall.clone(), object = wall.clone();
    shadowed(cell).convertTo(shadowed(cell), -1, 0.65);
    object(cell).setTo(cv::Scalar(60, 110, 90));
    for (const double lightChange : {1.0, 0.5}) {
        CellRule d;
        Settings s = plain(4, 3, 0.05);
        s.lightChange = lightChange;
        open(d, s);
        tool::FrameInfo info = feed(d, wall, 0.0, true);
        info = feed(d, shadowed, 0.04, true);
        EXPECT_EQ(info.cells[5], lightChange < 1 ? -1 : 1) << lightChange;
        info = feed(d, object, 0.08, true);
        EXPECT_EQ(info.cells[5], 1) << lightChange;
        EXPECT_EQ(info.active, 1) << lightChange;
        stopCapture();
        ASSERT_EQ(vedranoStartHost(kW, kH), 0);
    }
}

// A cell that flickers all the time (a screen playing) stops counting after
// --busy seconds, while something entering it from a calm cell counts; once
// the screen has been off for as long, a change inside it counts alone.
// With the options of the plain rule its cells stay the library's.
TEST_F(DecisionTest, ABusyCellCountsOnlyWhatEntersItUntilItCalms) {
    const cv::Rect screen(16, 16, 16, 16); // cell (1, 1) of 4 x 3: 5; below it 9
    cv::RNG rng(5);
    const auto playing = [&](bool on) {
        cv::Mat f = grey_.clone();
        if (on)
            rng.fill(f(screen), cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(256));
        else
            f(screen).setTo(cv::Scalar::all(20)); // off: dark glass
        return f;
    };
    for (const bool literal : {false, true}) {
        CellRule d;
        Settings s = rules(literal, 4, 3);
        s.busy = 3;
        open(d, s);
        feed(d, grey_, 0.0, true);
        int k = 1;
        tool::FrameInfo info;
        for (; k <= 150; ++k) // six seconds playing
            info = feed(d, playing(true), k / 25.0, true);
        EXPECT_EQ(info.cells[5], literal ? getGrid()[5] : -1) << literal;
        EXPECT_EQ(getGrid()[5], 1);
        // Someone comes up from below, over the lower half of the screen.
        cv::Mat entering = playing(true);
        entering(cv::Rect(18, 24, 12, 24)).setTo(cv::Scalar(20, 30, 200));
        info = feed(d, entering, k++ / 25.0, true);
        EXPECT_EQ(info.cells[9], 1) << literal;
        EXPECT_EQ(info.cells[5], 1) << literal;
        if (literal)
            continue;
        // Switched off: four seconds later it is an ordinary cell again.
        for (const int end = k + 100; k < end; ++k)
            info = feed(d, playing(false), k / 25.0, true);
        EXPECT_EQ(info.cells[5], -1);
        cv::Mat inside = playing(false);
        inside(cv::Rect(20, 20, 8, 8)).setTo(cv::Scalar(20, 30, 200));
        info = feed(d, inside, k / 25.0, true);
        EXPECT_EQ(info.cells[5], 1);
        EXPECT_EQ(info.cells[9], -1);
        stopCapture();
        ASSERT_EQ(vedranoStartHost(kW, kH), 0);
    }
}

// In a lit picture a dark corner keeps an object's contrast: a change of 15
// with two pixels of 35 (too few for the cell) is motion there with the
// light rules on, while the same change in a bright cell, and the sensor's
// noise anywhere, are not.
TEST_F(DecisionTest, ADarkCellOfALitPictureKeepsAnObjectsContrast) {
    cv::Mat room(kH, kW, CV_8UC3, cv::Scalar::all(180));
    room(cv::Rect(0, 32, 32, 16)).setTo(cv::Scalar::all(40));      // 8 of the 8 x 6 cells
    const cv::Rect darkCell(0, 32, 8, 8), brightCell(32, 0, 8, 8); // cells 32 and 4
    cv::RNG rng(5);
    const auto noisy = [&](const cv::Mat &clean) { return withNoise(clean, rng); };
    cv::Mat objects = room.clone();
    for (const cv::Rect &cell : {darkCell, brightCell}) {
        objects(cell) += cv::Scalar::all(15);
        for (const int dx : {0, 2})
            objects.at<cv::Vec3b>(cell.y, cell.x + dx) += cv::Vec3b::all(20);
    }
    for (const double lightChange : {1.0, 0.5}) {
        CellRule d;
        Settings s = plain(8, 6, 0.05);
        s.channel = tool::Channel::Any;
        s.lightChange = lightChange;
        open(d, s);
        double t = 0;
        for (int k = 0; k < 20; ++k, t += 0.04) {
            const tool::FrameInfo info = feed(d, noisy(room), t, true);
            EXPECT_EQ(info.active, 0) << "noise alone, frame " << k << ", " << lightChange;
        }
        const tool::FrameInfo info = feed(d, noisy(objects), t, true);
        EXPECT_EQ(info.cells[32], lightChange < 1 ? 1 : -1) << lightChange;
        EXPECT_EQ(info.cells[4], -1) << lightChange;
        EXPECT_EQ(info.active, lightChange < 1 ? 1 : 0) << lightChange;
        stopCapture();
        ASSERT_EQ(vedranoStartHost(kW, kH), 0);
    }
}

// A large object whose edge changes strongly and whose plain middle changes
// by less than the delta (a door swinging) is seen whole with the light
// rules on; the same weak change beside a small object, or alone, is not.
// With the options of the plain rule the cells are the library's.
TEST_F(DecisionTest, TheWeakMiddleOfALargeObjectIsSeenButWeakChangeAloneIsNot) {
    // 8 x 6 cells of 8 x 8 pixels; the strong and weak parts as rectangles.
    struct Case {
        const char *what;
        cv::Rect strong, weak;
        bool middleSeen;
    };
    const Case cases[] = {
        {"large", {40, 8, 24, 32}, {24, 8, 16, 32}, true},    // 12 strong cells, 8 weak
        {"small", {48, 16, 16, 16}, {32, 16, 16, 16}, false}, // 4 strong, 4 weak
        {"alone", {}, {24, 8, 16, 32}, false},
    };
    cv::RNG rng(7);
    const auto noisy = [&](const cv::Mat &clean) { return withNoise(clean, rng); };
    const cv::Mat room(kH, kW, CV_8UC3, cv::Scalar(80, 100, 120));
    for (const Case &c : cases)
        for (const bool literal : {false, true}) {
            CellRule d;
            Settings s = rules(literal, 8, 6);
            s.threshold = 0.05;
            open(d, s);
            double t = 0;
            for (int k = 0; k < 10; ++k, t += 0.04)
                EXPECT_EQ(feed(d, noisy(room), t, true).active, 0) << c.what;
            cv::Mat object = room.clone();
            object(c.weak) += cv::Scalar::all(20); // below the delta of 30, above half of it
            if (!c.strong.empty())
                object(c.strong).setTo(cv::Scalar(30, 150, 60));
            const tool::FrameInfo info = feed(d, noisy(object), t, true);
            const auto cellsIn = [](const cv::Rect &r) {
                std::vector<int> cells;
                for (int y = r.y / 8; y < (r.y + r.height) / 8; ++y)
                    for (int x = r.x / 8; x < (r.x + r.width) / 8; ++x)
                        cells.push_back(y * 8 + x);
                return cells;
            };
            for (const int k : cellsIn(c.strong))
                EXPECT_EQ(info.cells[k], 1) << c.what << " " << literal << " strong " << k;
            for (const int k : cellsIn(c.weak))
                EXPECT_EQ(info.cells[k], literal        ? getGrid()[k]
                                         : c.middleSeen ? 1
                                                        : -1)
                    << c.what << " " << literal << " weak " << k;
            const long expected = static_cast<long>(cellsIn(c.strong).size()) +
                                  (c.middleSeen && !literal ? long(cellsIn(c.weak).size()) : 0);
            EXPECT_EQ(info.active, expected) << c.what << " " << literal;
            stopCapture();
            ASSERT_EQ(vedranoStartHost(kW, kH), 0);
        }
}

TEST_F(DecisionTest, TheMaskPictureIsLaidOnEveryGrid) {
    const fs::path file =
        fs::temp_directory_path() / ("vedrano-mask-" + std::to_string(getpid()) + ".png");
    // Black left third of a small picture of its own size and shape.
    cv::Mat picture(30, 40, CV_8U, cv::Scalar(255));
    picture(cv::Rect(0, 0, 14, 30)).setTo(0);
    ASSERT_TRUE(cv::imwrite(file.string(), picture));
    CellRule d;
    Settings s = plain(4, 3, 0.05);
    s.maskFile = file.string();
    open(d, s);
    EXPECT_EQ(d.mask(), (std::vector<uint8_t>{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}));
    s.cols = 8;
    s.rows = 1;
    open(d, s); // 23 of the 64 columns are black: cell 2 has 7 of its 8
    EXPECT_EQ(d.mask(), (std::vector<uint8_t>{1, 1, 1, 0, 0, 0, 0, 0}));
    fs::remove(file);
}

TEST(MaskCells, ACellIsMaskedWhenMostOfItIsBlack) {
    const struct {
        int blackColumns;
        uint8_t masked;
    } cases[] = {{0, 0}, {8, 0}, {9, 1}, {16, 1}};
    for (const auto &c : cases) {
        cv::Mat grey(16, 16, CV_8U, cv::Scalar(200));
        grey(cv::Rect(0, 0, c.blackColumns, 16)).setTo(10);
        EXPECT_EQ(tool::maskCells(grey, 16, 16, 1, 1), std::vector<uint8_t>{c.masked})
            << c.blackColumns << " black columns of 16";
    }
}

TEST(Geometry, MarginsNeedAndTheSmallestThresholdThatNeedsAPixel) {
    const tool::Geometry g = tool::geometry(320, 240, 7, 7, 0.25f);
    EXPECT_EQ(g.cellWidth, 45);
    EXPECT_EQ(g.cellHeight, 34);
    EXPECT_EQ(g.right, 5);
    EXPECT_EQ(g.bottom, 2);
    EXPECT_EQ(g.unexamined, 5 * 240 + 2 * 320 - 5 * 2);
    EXPECT_EQ(g.needed, 382); // 1530 x 0.25, truncated
    const float t = tool::geometry(320, 240, 8, 6, 0.0001f).smallestThreshold;
    EXPECT_EQ(tool::geometry(320, 240, 8, 6, t).needed, 1);
    EXPECT_EQ(tool::geometry(320, 240, 8, 6, std::nextafter(t, 0.0f)).needed, 0);
    EXPECT_EQ(tool::geometry(320, 240, 400, 6, 0.5f).cellWidth, 0);
}

TEST(Warnings, NeedZeroMarginsAndAGridFinerThanThePicture) {
    auto warnings = [](int cols, int rows, double threshold) {
        Settings s;
        s.cols = cols;
        s.rows = rows;
        s.threshold = threshold;
        return tool::setupWarnings(s, 320, 240);
    };
    EXPECT_TRUE(warnings(8, 6, 0.05).empty());
    auto w = warnings(8, 6, 0.0001);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0].find("0.000625"), std::string::npos) << w[0];
    w = warnings(7, 7, 0.05);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0].find("1830 pixels"), std::string::npos) << w[0];
    w = warnings(400, 6, 0.05);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0].find("finer"), std::string::npos) << w[0];
}

TEST(LibraryPlan, SecondsBecomeFramesAtTheSourceRate) {
    Settings s;
    s.learn = 2.0;
    s.shake = true;
    s.channel = tool::Channel::Luma;
    tool::LibraryPlan p = tool::libraryPlan(s, 25.0);
    // Quiet pixels follow at the learn time constant; changed ones join only
    // after the presence time, at any reference.
    EXPECT_EQ(p.acceptFrames, 30 * 25);
    EXPECT_NEAR(p.rate, 1.0 - std::exp(-1.0 / 50.0), 1e-7);
    EXPECT_EQ(p.shakeRadius, 2);
    EXPECT_EQ(p.channel, VEDRANO_CHANNEL_LUMA);
    EXPECT_EQ(tool::libraryPlan(s, 0.0).acceptFrames, 750); // unknown rate: 25 assumed
    EXPECT_EQ(tool::libraryPlan(s, 50.0).acceptFrames, 1500);
    s.learn = 40; // longer than the presence time: learn's own
    EXPECT_EQ(tool::libraryPlan(s, 25.0).acceptFrames, 1000);
    s.learn = 2;
    EXPECT_TRUE(p.gainCompensation == (s.lightChange < 1.0));
    // About three updates of each row a second, and at most about 120 rows
    // a frame; never more than 16 bands.
    EXPECT_EQ(p.learningBands, 8);
    EXPECT_EQ(tool::libraryPlan(s, 10.0, 240).learningBands, 3);
    EXPECT_EQ(tool::libraryPlan(s, 10.0, 1080).learningBands, 9);
    EXPECT_EQ(tool::libraryPlan(s, 60.0, 4320).learningBands, 16);
    EXPECT_EQ(tool::libraryPlan(s, 1.0, 100).learningBands, 1);
    s.learn = 0;
    s.shake = false;
    p = tool::libraryPlan(s, 25.0);
    EXPECT_EQ(p.rate, 0.0f);
    EXPECT_EQ(p.acceptFrames, 0);
    EXPECT_EQ(p.shakeRadius, 0);
}

} // namespace

namespace {

TEST(LevelShades, TheTerminalAndTheSnapshotShowHowMuchChanged) {
    const struct {
        int32_t cell;
        float level;
        const char *plain;
    } cases[] = {{1, 0.9f, "#"}, {1, 0.06f, "#"}, {-1, 0.01f, ":"}, {-1, 0.0f, "."}};
    for (const auto &c : cases)
        EXPECT_EQ(tool::levelShade(c.cell, c.level, false), c.plain) << c.level;
    EXPECT_NE(tool::levelShade(1, 0.9f, true), tool::levelShade(1, 0.06f, true));

    const cv::Mat grey(20, 40, CV_8UC3, cv::Scalar::all(128));
    const int32_t cells[] = {1, 1};
    const float levels[] = {1.0f, 0.1f};
    const cv::Mat shot = tool::snapshotImage(grey, 2, 1, cells, levels);
    const cv::Vec3b strong = shot.at<cv::Vec3b>(10, 5), weak = shot.at<cv::Vec3b>(10, 25);
    EXPECT_GT(strong[2], weak[2]);
    EXPECT_LT(strong[0], weak[0]);

    // The heat map: equally often active, the cell that changed more is deeper.
    const std::vector<double> shares = {0.5, 0.5};
    const std::vector<float> means = {0.9f, 0.1f};
    const cv::Mat heat = tool::heatmapImage(grey, 2, 1, shares, &means);
    const double deep = cv::norm(heat.at<cv::Vec3b>(2, 2), cv::Vec3b::all(128));
    const double faint = cv::norm(heat.at<cv::Vec3b>(2, 22), cv::Vec3b::all(128));
    EXPECT_GT(deep, faint + 20);
}

} // namespace
