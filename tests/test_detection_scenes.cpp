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
        for (Kind kind : allKinds())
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
    const std::map<Kind, double> floors = {{Kind::Ghost, 0.80},   {Kind::LightChange, 0.80},
                                           {Kind::Colour, 0.92},  {Kind::Noise, 0.92},
                                           {Kind::Flicker, 0.92}, {Kind::Stop, 0.90},
                                           {Kind::Shake, 0.92},   {Kind::BlueEqual, 0.92}};
    for (Kind kind : allKinds()) {
        const scenes::Run r = command(kind, commandDefaults());
        EXPECT_GE(r.score.f1(), floors.at(kind))
            << name(kind) << ": precision " << r.score.precision() << ", recall "
            << r.score.recall();
    }
}

TEST_F(DetectionScenes, TheDefaultsReachNinetyPercentAndBeatMog2) {
    double ours = 0, mog2 = 0;
    for (Kind kind : allKinds()) {
        ours += command(kind, commandDefaults()).score.f1();
        auto peer = makeMog2();
        mog2 += run(frames_.at(kind), *peer).score.f1();
    }
    ours /= double(allKinds().size());
    mog2 /= double(allKinds().size());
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

TEST_F(DetectionScenes, APersonWhoStopsIsSeenForAsLongAsAGhostTakes) {
    const std::vector<Frame> frames = framesOf(Scene(Kind::LongStop));
    std::vector<std::vector<uint8_t>> said;
    auto detector = makeCommandRule(commandDefaults());
    run(frames, *detector, &said);
    // Arrives at frame 67 and stays; seen at least two seconds, absorbed
    // within learn seconds and a little.
    const double seen = secondsSeen(frames, said, 67);
    EXPECT_GE(seen, 2.0);
    EXPECT_LE(seen, commandDefaults().learn + 1.0);
}

} // namespace
