// The command's detection on generated scenes with per-cell truth, against
// the floors measured for docs/detection.md and against MOG2 on the same
// frames.
#include "command_rule.hpp"
#include "detector/cell_rule.hpp"

#include <vedrano.h>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <map>

namespace {

using namespace scenes;

class DetectionScenes : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        vedranoSetConsole(VEDRANO_CONSOLE_SILENT, nullptr, nullptr);
        // The first eight stay made; the room's scenes are made one at a time.
        for (Kind kind : firstKinds())
            frames_[kind] = framesOf(Scene(kind));
    }
    static void TearDownTestSuite() {
        frames_.clear();
        vedranoSetConsole(VEDRANO_CONSOLE_STDOUT, nullptr, nullptr);
    }
    static scenes::Run command(Kind kind, const tool::Settings &s,
                               std::vector<std::vector<uint8_t>> *said = nullptr) {
        auto detector = makeCommandRule(s);
        return run(frames_.at(kind), *detector, said);
    }
    static inline std::map<Kind, std::vector<Frame>> frames_;
};

TEST(Scenes, FramesAreRepeatableAndCoverageIsExact) {
    const Scene scene(Kind::Stop);
    const Frame a = scene.frame(90), b = scene.frame(90);
    EXPECT_EQ(cv::norm(a.bgr, b.bgr, cv::NORM_INF), 0.0);
    // Standing at (140, 110): a 44 x 94 body and a head of radius 13, all inside.
    double covered = 0;
    for (double share : a.coverage)
        covered += share * (kWidth / kCols) * (kHeight / kRows);
    cv::Mat head = cv::Mat::zeros(27, 27, CV_8U);
    cv::circle(head, {13, 13}, 13, 255, cv::FILLED, cv::LINE_8);
    const int headOnly = cv::countNonZero(head(cv::Rect(0, 0, 27, 26)));
    EXPECT_NEAR(covered, 44 * 94 + headOnly, 1e-6);
    for (size_t c = 0; c < a.coverage.size(); ++c)
        EXPECT_EQ(a.truth[c], a.coverage[c] >= 0.10) << "cell " << c;
    EXPECT_GT(std::count(a.truth.begin(), a.truth.end(), 1), 4);
}

// Floors a little below what the defaults measure (docs/detection.md).
TEST_F(DetectionScenes, TheDefaultsHoldEveryScenesFloor) {
    const std::map<Kind, double> floors = {{Kind::Ghost, 0.85},   {Kind::LightChange, 0.94},
                                           {Kind::Colour, 0.93},  {Kind::Noise, 0.93},
                                           {Kind::Flicker, 0.93}, {Kind::Stop, 0.94},
                                           {Kind::Shake, 0.93},   {Kind::BlueEqual, 0.93}};
    for (Kind kind : firstKinds()) {
        const scenes::Run r = command(kind, commandDefaults());
        EXPECT_GE(r.score.f1(), floors.at(kind))
            << name(kind) << ": precision " << r.score.precision() << ", recall "
            << r.score.recall();
    }
}

// The room's scenes, made one at a time (the longest holds 700 frames), with
// floors a little below what the defaults measure, and MOG2 on the same
// frames where the defaults lead it.
TEST_F(DetectionScenes, TheDefaultsHoldTheRoomsFloors) {
    const std::map<Kind, double> floors = {
        {Kind::Breathing, 0.93},   {Kind::Presence, 0.94}, {Kind::Door, 0.78},
        {Kind::Shadows, 0.93},     {Kind::Sunset, 0.93},   {Kind::Dark, 0.89},
        {Kind::DayNight, 0.79},    {Kind::Foliage, 0.93},  {Kind::Small, 0.90},
        {Kind::Compression, 0.92}, {Kind::Screen, 0.70}};
    for (Kind kind : roomKinds()) {
        const std::vector<Frame> frames = framesOf(Scene(kind));
        auto detector = makeCommandRule(commandDefaults());
        const scenes::Run r = run(frames, *detector);
        EXPECT_GE(r.score.f1(), floors.at(kind))
            << name(kind) << ": precision " << r.score.precision() << ", recall "
            << r.score.recall();
        if (kind == Kind::Breathing) {
            // Without the light rules (and so without gain compensation) the
            // breathing exposure costs a fifth of the score.
            detector.reset();
            tool::Settings s = commandDefaults();
            s.lightChange = 1;
            detector = makeCommandRule(s);
            EXPECT_LT(run(frames, *detector).score.f1(), floors.at(kind) - 0.1);
        }
        if (kind == Kind::Presence || kind == Kind::Small || kind == Kind::Compression ||
            kind == Kind::Dark || kind == Kind::Sunset || kind == Kind::DayNight) {
            detector.reset();
            auto peer = makeMog2();
            EXPECT_GT(r.score.f1(), run(frames, *peer).score.f1()) << name(kind);
        }
    }
}

TEST_F(DetectionScenes, TheDefaultsReachNinetyPercentAndBeatMog2) {
    double ours = 0, mog2 = 0;
    for (Kind kind : firstKinds()) {
        ours += command(kind, commandDefaults()).score.f1();
        auto peer = makeMog2();
        mog2 += run(frames_.at(kind), *peer).score.f1();
    }
    ours /= double(firstKinds().size());
    mog2 /= double(firstKinds().size());
    EXPECT_GE(ours, 0.90);
    EXPECT_GT(ours, mog2);
}

// Each scene holds the fault it is named after: the library's plain rule
// fails there.
TEST_F(DetectionScenes, ThePlainRuleFailsWhereTheScenesSay) {
    for (Kind kind : {Kind::Ghost, Kind::LightChange, Kind::Shake, Kind::BlueEqual})
        EXPECT_LT(command(kind, plainRule()).score.f1(), 0.7) << name(kind);
    EXPECT_GT(command(Kind::Noise, plainRule()).score.f1(), 0.9);
}

TEST_F(DetectionScenes, AGhostClearsWithinThreeSeconds) {
    std::vector<std::vector<uint8_t>> said;
    command(Kind::Ghost, commandDefaults(), &said);
    const auto &frames = frames_.at(Kind::Ghost);
    std::vector<size_t> start; // where the person stood when the reference was taken
    for (size_t c = 0; c < frames[0].truth.size(); ++c)
        if (frames[0].truth[c])
            start.push_back(c);
    ASSERT_FALSE(start.empty());
    const double seconds = secondsToClear(frames, said, start, 140);
    EXPECT_GE(seconds, 0) << "the ghost never cleared";
    EXPECT_LE(seconds, 3.0);
    // With a fixed reference it stays.
    said.clear();
    command(Kind::Ghost, plainRule(), &said);
    EXPECT_EQ(secondsToClear(frames, said, start, 140), -1);
}

// The "moving now" table of the frame lines: while someone walks, the
// cells they move in and no others; while they stand, their cells stay
// active and none moves.
TEST_F(DetectionScenes, MovingFollowsWhoWalksNotWhoStands) {
    const auto &frames = frames_.at(Kind::Stop); // walks 10-67, stands 67-117, leaves
    ASSERT_EQ(vedranoStartHost(kWidth, kHeight), 0);
    vedranoSetDifferenceImage(0);
    const tool::Settings s = commandDefaults();
    setGrid(s.cols, s.rows, s.delta, static_cast<float>(s.threshold));
    tool::CellRule rule;
    ASSERT_FALSE(rule.configure(s, kFps));
    const size_t n = size_t(kCols) * kRows;
    long walkingMoved = 0, standingActive = 0;
    for (int k = 0; k < 117; ++k) {
        const Frame &f = frames[size_t(k)];
        ASSERT_EQ(vedranoProcessFrame(f.bgr.data, f.bgr.cols, f.bgr.rows,
                                      static_cast<int32_t>(f.bgr.step)),
                  0);
        tool::FrameInfo info;
        info.frame = k;
        info.time = f.time;
        info.picture = &f.bgr;
        rule.apply(info);
        ASSERT_NE(info.moving, nullptr) << "frame " << k;
        for (size_t c = 0; c < n; ++c) {
            const bool covered =
                f.coverage[c] > 0 || (k > 0 && frames[size_t(k - 1)].coverage[c] > 0);
            EXPECT_TRUE(covered || !info.moving[c]) << "frame " << k << " cell " << c;
            if (k >= 20 && k < 62)
                walkingMoved += info.moving[c] && f.truth[c];
            if (k >= 72) {
                EXPECT_EQ(info.moving[c], 0) << "standing, frame " << k << " cell " << c;
                standingActive += f.truth[c] && info.cells[c] == 1;
            }
        }
    }
    stopCapture();
    EXPECT_GE(walkingMoved, 42 * 2) << "a walker moves in two cells a frame or more";
    EXPECT_GE(standingActive, 45 * 4) << "the standing person stays active";
}

// Someone who stops stays seen, while the ghost above clears: the two are
// told apart, not traded.
TEST_F(DetectionScenes, APersonWhoStopsStaysSeen) {
    const std::vector<Frame> frames = framesOf(Scene(Kind::LongStop));
    std::vector<std::vector<uint8_t>> said;
    auto detector = makeCommandRule(commandDefaults());
    run(frames, *detector, &said);
    // Arrives at frame 67 and stays to the end.
    EXPECT_EQ(secondsSeen(frames, said, 67), -1);
    // Twenty seconds standing (frames 75 to 565), a second person crossing.
    const std::vector<Frame> presence = framesOf(Scene(Kind::Presence));
    said.clear();
    detector.reset();
    detector = makeCommandRule(commandDefaults());
    run(presence, *detector, &said);
    long truth = 0, seen = 0;
    for (size_t k = 80; k < 560; ++k)
        for (size_t c = 0; c < presence[k].truth.size(); ++c) {
            truth += presence[k].truth[c];
            seen += presence[k].truth[c] && said[k][c];
        }
    ASSERT_GT(truth, 480 * 4);
    EXPECT_GE(double(seen) / double(truth), 0.98);
    // With the plan's acceptance the library alone would keep them too:
    // the command takes in only what its still-region rule judges.
    EXPECT_GE(tool::libraryPlan(commandDefaults(), kFps).acceptFrames, int(20 * kFps));
}

// A television playing all the time stops counting once learnt, while
// someone passing in front of it is seen; once it is off and calm, someone
// in front of it is seen as anywhere else.
TEST_F(DetectionScenes, ABusyScreenStopsCountingWhileWhoCrossesItIsSeen) {
    const std::vector<Frame> frames = framesOf(Scene(Kind::Screen));
    const cv::Rect area = screenArea();
    const int cw = kWidth / kCols, ch = kHeight / kRows;
    std::vector<size_t> screen; // cells the screen covers a tenth of or more
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c)
            if (10 * (area & cv::Rect(c * cw, r * ch, cw, ch)).area() >= cw * ch)
                screen.push_back(size_t(r) * kCols + c);
    ASSERT_EQ(screen.size(), 6u);
    struct Counts {
        long falseOn = 0, quiet = 0, truth = 0, seen = 0;
    };
    // Over the screen's cells, frames [from, to).
    const auto countOn = [&](const std::vector<std::vector<uint8_t>> &said, int from, int to) {
        Counts n;
        for (int k = from; k < to; ++k)
            for (size_t c : screen) {
                const bool truth = frames[size_t(k)].truth[c], on = said[size_t(k)][c];
                n.quiet += !truth;
                n.falseOn += !truth && on;
                n.truth += truth;
                n.seen += truth && on;
            }
        return n;
    };
    std::vector<std::vector<uint8_t>> busy, plain;
    tool::Settings busyOn = commandDefaults();
    busyOn.busy = 3;
    auto detector = makeCommandRule(busyOn);
    const double f1 = run(frames, *detector, &busy).score.f1();
    detector.reset();
    tool::Settings off = commandDefaults();
    off.busy = 0;
    detector = makeCommandRule(off);
    const double f1Off = run(frames, *detector, &plain).score.f1();
    detector.reset();
    EXPECT_GT(f1, f1Off + 0.05);

    // Playing, after the first five seconds: the screen's own change is
    // quiet, the person in front of it seen.
    const int off0 = screenOffFrame();
    const Counts on = countOn(busy, 125, off0), onPlain = countOn(plain, 125, off0);
    ASSERT_GT(onPlain.quiet, 500);
    EXPECT_GT(onPlain.falseOn, onPlain.quiet / 2) << "the screen is busy without the rule";
    EXPECT_LT(on.falseOn, on.quiet / 8) << "without the rule " << onPlain.falseOn;
    ASSERT_GT(on.truth, 40);
    EXPECT_GE(double(on.seen) / double(on.truth), 0.75)
        << "without the rule " << double(onPlain.seen) / double(onPlain.truth);

    // Off, from four seconds after: as sensitive as without the rule.
    const Counts calm = countOn(busy, off0 + 100, int(frames.size())),
                 calmPlain = countOn(plain, off0 + 100, int(frames.size()));
    ASSERT_GT(calm.truth, 40);
    EXPECT_EQ(calm.seen, calmPlain.seen);
    EXPECT_GE(double(calm.seen) / double(calm.truth), 0.95);
    EXPECT_LE(calm.falseOn, calmPlain.falseOn + 2);
}

} // namespace
