// The adaptive reference and the shake tolerance, through host frames.
#include "alloc_probe.hpp"
#include "detection.hpp"
#include "grid_kernels.hpp"
#include "grid_oracle.hpp"
#include "scripted.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>

using namespace vt;
using vedrano::KernelLevel;

namespace {

const KernelLevel kAllKernelLevels[] = {KernelLevel::Plain, KernelLevel::Sse2, KernelLevel::Avx2,
                                        KernelLevel::Avx512, KernelLevel::Neon};

class Adaptive : public Scripted {
  protected:
    void start(int w, int h) { ASSERT_EQ(vedranoStartHost(w, h), 0); }
    int32_t feed(const cv::Mat &frame) {
        return vedranoProcessFrame(frame.data, frame.cols, frame.rows,
                                   static_cast<int32_t>(frame.step[0]));
    }
    // Feeds the frame and answers whether cell 0 came out active.
    bool firstCellActive(const cv::Mat &frame) {
        EXPECT_EQ(feed(frame), 0);
        return getGrid()[0] == 1;
    }
    void TearDown() override {
        vedrano::selectKernels(KernelLevel::Best);
        Scripted::TearDown();
    }
};

// A background with a textured look, and the same with a block over it.
cv::Mat background(int w, int h) {
    cv::Mat m = noise(w, h, 17);
    cv::GaussianBlur(m, m, cv::Size(5, 5), 0);
    return m;
}
cv::Mat withBlock(const cv::Mat &scene, cv::Rect block, cv::Scalar colour = {250, 20, 240}) {
    cv::Mat m = scene.clone();
    m(block).setTo(colour);
    return m;
}

// An 8-bit reference cannot move by a fraction of a level: a gap of 3 at
// rate 0.01 moves it 0.03 a frame.  The accumulator must carry that.
TEST_F(Adaptive, QuietPixelsMoveByLessThanALevelPerFrame) {
    start(64, 48);
    setGrid(1, 1, 20, 0.5f);
    ASSERT_EQ(feed(solid(64, 48, {100, 100, 100})), 0);
    ASSERT_EQ(vedranoSetLearning(0.01f, 0), 0);
    const cv::Mat brighter = solid(64, 48, {103, 103, 103});
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(feed(brighter), 0);
    const uint8_t after100 = getBaseFrame()->buffer[0];
    EXPECT_GE(after100, 101); // 3 * (1 - e^-1) is about 1.9 levels
    EXPECT_LE(after100, 102);
    for (int i = 0; i < 400; ++i)
        ASSERT_EQ(feed(brighter), 0);
    EXPECT_EQ(cv::norm(visible(*getBaseFrame()), brighter, cv::NORM_INF), 0);
}

// Someone in the reference frame leaves: the cell is active for exactly
// acceptFrames evaluations, then the ghost is gone and the reference shows
// the background.  Someone who then stands still is absorbed as fast.
TEST_F(Adaptive, AGhostAndAPersonStandingStillClearAfterAcceptFrames) {
    start(160, 120);
    setGrid(2, 2, 30, 0.1f);
    const cv::Mat scene = background(160, 120);
    const cv::Rect block(10, 10, 50, 40);
    for (int accept : {1, 5, 12}) {
        grab();
        ASSERT_EQ(feed(withBlock(scene, block)), 0); // the reference, with the person
        ASSERT_EQ(vedranoSetLearning(0.05f, accept), 0);
        int active = 0;
        for (int i = 0; i < accept + 10; ++i)
            active += firstCellActive(scene);
        EXPECT_EQ(active, accept) << "ghost, acceptFrames " << accept;
        EXPECT_EQ(cv::norm(visible(*getBaseFrame()), scene, cv::NORM_INF), 0);

        const cv::Mat standing = withBlock(scene, block, {30, 240, 10});
        active = 0;
        for (int i = 0; i < accept + 10; ++i)
            active += firstCellActive(standing);
        EXPECT_EQ(active, accept) << "standing, acceptFrames " << accept;
        ASSERT_EQ(vedranoSetLearning(0.0f, 0), 0);
    }
}

// Learning in bands: one evaluation moves only its band of rows; a ghost is
// taken in no sooner than acceptFrames evaluations and within
// acceptFrames + 2 * bands - 2; a fade is followed about as with one band.
TEST_F(Adaptive, BandsSpreadTheUpdateAtTheSameRatePerEvaluation) {
    start(64, 48);
    setGrid(1, 1, 30, 0.5f);
    ASSERT_EQ(vedranoSetLearningBands(0), -1);
    ASSERT_EQ(vedranoSetLearningBands(65), -1);
    const cv::Mat dark = solid(64, 48, {100, 100, 100});
    ASSERT_EQ(feed(dark), 0);
    ASSERT_EQ(vedranoSetLearning(0.5f, 0), 0);
    ASSERT_EQ(vedranoSetLearningBands(4), 0);
    ASSERT_EQ(feed(solid(64, 48, {110, 110, 110})), 0); // 10 * (1 - 0.5^4) = 9.4 up
    const cv::Mat ref = visible(*getBaseFrame());
    for (int y = 0; y < 48; ++y)
        EXPECT_EQ(ref.at<cv::Vec3b>(y, 5)[0], y < 12 ? 109 : 100) << "row " << y;

    for (int bands : {1, 3, 8}) {
        for (int accept : {1, 7, 20}) {
            grab();
            const cv::Mat person = withBlock(dark, cv::Rect(0, 0, 64, 48), {200, 30, 30});
            ASSERT_EQ(feed(person), 0);
            ASSERT_EQ(vedranoSetLearning(0.05f, accept), 0);
            ASSERT_EQ(vedranoSetLearningBands(bands), 0);
            int firstTaken = 0, clean = 0;
            for (int i = 1; i <= accept + 2 * bands + 2 && !clean; ++i) {
                ASSERT_EQ(feed(dark), 0);
                const cv::Mat now = visible(*getBaseFrame());
                if (!firstTaken && cv::norm(now, person, cv::NORM_INF) > 0)
                    firstTaken = i;
                if (cv::norm(now, dark, cv::NORM_INF) == 0)
                    clean = i;
            }
            EXPECT_GE(firstTaken, accept) << bands << " bands, accept " << accept;
            EXPECT_GT(clean, 0) << bands << " bands, accept " << accept;
            EXPECT_LE(clean, accept + 2 * bands - 2) << bands << " bands, accept " << accept;
        }
    }

    // A gap of 40 at 0.05 an evaluation: after 30 evaluations about
    // 40 * (1 - 0.95^30) = 31.5 of it is followed, with any number of bands.
    for (int bands : {1, 6}) {
        grab();
        ASSERT_EQ(feed(dark), 0);
        ASSERT_EQ(vedranoSetLearning(0.05f, 0), 0);
        ASSERT_EQ(vedranoSetLearningBands(bands), 0);
        const cv::Mat bright = solid(64, 48, {125, 125, 125}); // below delta 30
        for (int i = 0; i < 30; ++i)
            ASSERT_EQ(feed(bright), 0);
        const uint8_t top = getBaseFrame()->buffer[0];
        EXPECT_GE(top, 115) << bands << " bands";
        EXPECT_LE(top, 121) << bands << " bands";
    }
    ASSERT_EQ(vedranoSetLearningBands(1), 0);
}

// A pixel must stay changed in a row: someone walking keeps being seen.
TEST_F(Adaptive, SomeoneWalkingIsNeverAbsorbed) {
    start(160, 120);
    setGrid(1, 1, 30, 0.01f);
    const cv::Mat scene = background(160, 120);
    ASSERT_EQ(feed(scene), 0);
    ASSERT_EQ(vedranoSetLearning(0.05f, 8), 0);
    int active = 0;
    for (int i = 0; i < 40; ++i) // 20 px a frame: no pixel stays covered 8 frames
        active += firstCellActive(withBlock(scene, cv::Rect((i * 20) % 140, 30, 20, 40)));
    EXPECT_EQ(active, 40);
}

// Light that fades slowly: without learning the cells light up; with it the
// reference follows and they stay quiet.
TEST_F(Adaptive, ASlowFadeIsFollowed) {
    const cv::Mat scene = background(160, 120);
    for (float rate : {0.0f, 0.25f}) {
        start(160, 120);
        setGrid(4, 3, 15, 0.05f);
        ASSERT_EQ(feed(scene), 0);
        ASSERT_EQ(vedranoSetLearning(rate, 0), 0);
        int activeFrames = 0;
        for (int i = 1; i <= 40; ++i) {
            cv::Mat frame;
            scene.convertTo(frame, -1, 1.0, i);
            ASSERT_EQ(feed(frame), 0);
            activeFrames += std::count(getGrid(), getGrid() + 12, 1) > 0;
        }
        if (rate == 0.0f)
            EXPECT_GE(activeFrames, 20);
        else
            EXPECT_EQ(activeFrames, 0);
    }
}

// grab() renews from the next frame and restarts the accumulator there.
TEST_F(Adaptive, ARenewalRestartsTheAccumulator) {
    start(64, 48);
    setGrid(1, 1, 50, 0.5f);
    ASSERT_EQ(feed(solid(64, 48, {10, 10, 10})), 0);
    ASSERT_EQ(vedranoSetLearning(0.5f, 0), 0);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(feed(solid(64, 48, {40, 40, 40})), 0);
    grab();
    ASSERT_EQ(feed(solid(64, 48, {200, 200, 200})), 0);
    EXPECT_EQ(getBaseFrame()->buffer[0], 200);
    ASSERT_EQ(feed(solid(64, 48, {210, 210, 210})), 0);
    EXPECT_EQ(getBaseFrame()->buffer[0], 205); // half way from 200, not from 40
}

// Learning and shake take their memory when switched on, never per frame.
TEST_F(Adaptive, NothingIsAllocatedPerFrame) {
    start(320, 240);
    setGrid(8, 6, 30, 0.1f);
    ASSERT_EQ(vedranoSetLevels(1), 0);
    ASSERT_EQ(vedranoSetLearning(0.1f, 25), 0);
    ASSERT_EQ(vedranoSetShake(2), 0);
    ASSERT_EQ(vedranoSetChannel(VEDRANO_CHANNEL_ANY), 0);
    ASSERT_EQ(vedranoSetGainCompensation(1), 0);
    ASSERT_EQ(vedranoSetAdaptiveDelta(1.5f, 80.0f), 0);
    const cv::Mat scene = background(320, 240);
    cv::Mat darker;
    scene.convertTo(darker, -1, 0.7);
    ProbeScope probe;
    for (unsigned i = 0; i < 20; ++i)
        ASSERT_EQ(feed(noise(320, 240, i)), 0);
    for (unsigned i = 0; i < 5; ++i) // the reference, then frames scaled back
        ASSERT_EQ(feed(i == 0 ? scene : darker), 0);
    EXPECT_EQ(AllocProbe::calls, 0);
}

// ---- Gain compensation -------------------------------------------------------

// Each channel of a textured scene scaled by its own gain.
cv::Mat scaled(const cv::Mat &scene, cv::Scalar gains) {
    cv::Mat out;
    cv::multiply(scene, gains, out);
    return out;
}

TEST_F(Adaptive, GainCompensationHidesAGainOfTheWholePictureButNoObject) {
    start(160, 120);
    setGrid(4, 3, 20, 0.05f);
    const cv::Mat scene = background(160, 120);
    const struct {
        cv::Scalar gains;
    } cases[] = {{{0.8, 0.85, 0.9}}, {{1.15, 1.15, 1.15}}, {{0.6, 0.6, 0.6}}};
    for (const auto &c : cases) {
        grab();
        ASSERT_EQ(feed(scene), 0);
        ASSERT_EQ(vedranoSetGainCompensation(0), 0);
        ASSERT_EQ(feed(scaled(scene, c.gains)), 0);
        // Without it the darkening or brightening shows in most cells.
        EXPECT_GT(std::count(getGrid(), getGrid() + 12, 1), 6) << c.gains;
        ASSERT_EQ(vedranoSetGainCompensation(1), 0);
        ASSERT_EQ(feed(scaled(scene, c.gains)), 0);
        EXPECT_EQ(std::count(getGrid(), getGrid() + 12, 1), 0) << c.gains;
        float gains[3] = {};
        ASSERT_EQ(vedranoGetGain(gains), 0);
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_NEAR(gains[ch], c.gains[ch], 0.01) << c.gains << " channel " << ch;
        // An object in one cell is still seen, and does not pull the gain.
        ASSERT_EQ(feed(scaled(withBlock(scene, {45, 45, 30, 30}), c.gains)), 0);
        EXPECT_EQ(getGrid()[5], 1) << c.gains;
        EXPECT_EQ(std::count(getGrid(), getGrid() + 12, 1), 1) << c.gains;
        ASSERT_EQ(vedranoGetGain(gains), 0);
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_NEAR(gains[ch], c.gains[ch], 0.01) << c.gains << " channel " << ch;
    }
}

// Renewed cells take the frame's pixels into the reference at the next step,
// with their learning restarted; the others keep theirs.
TEST_F(Adaptive, RenewedCellsTakeTheFrameAndNothingElse) {
    start(160, 120);
    setGrid(4, 3, 20, 0.05f);
    const cv::Mat scene = background(160, 120);
    ASSERT_EQ(feed(scene), 0);
    ASSERT_EQ(vedranoSetLearning(0.01f, 1000), 0);
    const cv::Mat moved = withBlock(withBlock(scene, {5, 5, 30, 30}), {85, 45, 30, 30});
    ASSERT_EQ(feed(moved), 0);
    EXPECT_EQ(getGrid()[0], 1);
    EXPECT_EQ(getGrid()[6], 1);
    uint8_t renew[12] = {};
    renew[0] = 1;
    ASSERT_EQ(vedranoRenewCells(renew, 12), 0);
    ASSERT_EQ(feed(moved), 0); // renewed before this step compares
    EXPECT_EQ(getGrid()[0], -1);
    EXPECT_EQ(getGrid()[6], 1);
    const ImageRecord &ref = *getBaseFrame();
    const std::size_t step = static_cast<std::size_t>(ref.bufWidth) * 3;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40 * 3; ++x)
            ASSERT_EQ(ref.buffer[y * step + x], moved.ptr<uint8_t>(y)[x]) << y << " " << x;
    // Cell 6 still holds the scene, not the block.
    EXPECT_EQ(ref.buffer[50 * step + 90 * 3], scene.ptr<uint8_t>(50)[90 * 3]);
    // Nothing pending: the next step leaves the reference to learning.
    ASSERT_EQ(feed(scene), 0);
    EXPECT_EQ(getGrid()[0], 1);
}

// The frame scaled back is each byte times the Q9 factor of its channel's
// gain, rounded, at most 255: what renewed cells take into the reference
// shows it byte for byte (a bright block saturates; the width leaves a row
// that is no whole number of vectors).
TEST_F(Adaptive, TheFrameScaledBackIsTheRoundedQ9ProductOfEveryByte) {
    const int w = 163, h = 120;
    start(w, h);
    setGrid(4, 3, 20, 0.05f);
    ASSERT_EQ(vedranoSetGainCompensation(1), 0);
    const cv::Mat scene = background(w, h);
    const struct {
        cv::Scalar gains;
    } cases[] = {{{0.7, 0.8, 0.9}}, {{1.3, 1.2, 1.1}}, {{0.5, 1.6, 0.75}}};
    for (const auto &c : cases) {
        grab();
        ASSERT_EQ(feed(scene), 0);
        const cv::Mat frame = withBlock(scaled(scene, c.gains), {85, 45, 30, 30}, {255, 255, 255});
        ASSERT_EQ(feed(frame), 0);
        std::vector<uint8_t> all(12, 1);
        ASSERT_EQ(vedranoRenewCells(all.data(), 12), 0);
        ASSERT_EQ(feed(frame), 0);
        float gains[3] = {};
        ASSERT_EQ(vedranoGetGain(gains), 0);
        long factor[3];
        for (int ch = 0; ch < 3; ++ch) {
            ASSERT_GT(std::abs(gains[ch] - 1.0f), 0.05f) << c.gains;
            factor[ch] = std::clamp(std::lround(512.0 / gains[ch]), 64L, 4096L);
        }
        const ImageRecord &ref = *getBaseFrame();
        const std::size_t step = static_cast<std::size_t>(ref.bufWidth) * 3;
        long saturated = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < 160 * 3; ++x) {
                const long v = frame.ptr<uint8_t>(y)[x];
                const long want = std::min(255L, (v * factor[x % 3] + 256) >> 9);
                saturated += (v * factor[x % 3] + 256) >> 9 > 255;
                ASSERT_EQ(ref.buffer[y * step + x], want) << c.gains << " at " << y << ", " << x;
            }
        // A channel darkened by its gain brings the white block above 255.
        if (std::min({c.gains[0], c.gains[1], c.gains[2]}) < 1) {
            EXPECT_GT(saturated, 0) << c.gains;
        }
    }
}

// Off again, every table is what it was with the rule never switched on.
TEST_F(Adaptive, GainCompensationSwitchedOffLeavesThePlainRule) {
    start(160, 120);
    setGrid(4, 3, 20, 0.05f);
    const cv::Mat scene = background(160, 120);
    std::vector<cv::Mat> frames = {scene, scaled(scene, {0.7, 0.7, 0.7}),
                                   scaled(withBlock(scene, {5, 5, 50, 50}), {1.2, 1.2, 1.2})};
    std::vector<std::vector<int32_t>> plain;
    for (const cv::Mat &f : frames) {
        ASSERT_EQ(feed(f), 0);
        plain.emplace_back(getGrid(), getGrid() + 12);
    }
    ASSERT_EQ(vedranoSetGainCompensation(1), 0);
    ASSERT_EQ(vedranoSetGainCompensation(0), 0);
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(feed(frames[i]), 0);
        EXPECT_EQ(std::vector<int32_t>(getGrid(), getGrid() + 12), plain[i]) << "frame " << i;
    }
    float gains[3] = {};
    ASSERT_EQ(vedranoGetGain(gains), 0);
    EXPECT_EQ(gains[0], 1.0f);
}

// ---- Adaptive delta ----------------------------------------------------------

// The scene with Gaussian noise of `sigma` on every channel.
cv::Mat noisy(const cv::Mat &scene, double sigma, unsigned seed) {
    cv::Mat n(scene.size(), CV_32FC3), out;
    cv::RNG rng(seed);
    rng.fill(n, cv::RNG::NORMAL, 0.0, sigma);
    cv::Mat f;
    scene.convertTo(f, CV_32FC3);
    f += n;
    f.convertTo(out, CV_8UC3);
    return out;
}

// The 90th percentile over every pixel of the distance the channel rule
// judges (first byte, or the largest of the three), written with OpenCV.
int percentile90(const cv::Mat &frame, const cv::Mat &reference, bool any) {
    cv::Mat diff, channels[3];
    cv::absdiff(frame, reference, diff);
    cv::split(diff, channels);
    cv::Mat d = channels[0];
    if (any)
        d = cv::max(cv::max(channels[0], channels[1]), channels[2]);
    std::vector<uint8_t> values(d.begin<uint8_t>(), d.end<uint8_t>());
    std::nth_element(values.begin(), values.begin() + values.size() * 9 / 10, values.end());
    return values[values.size() * 9 / 10];
}

// The delta rises to the factor times the noise's percentile and never
// falls below setGrid's: noise that lights every cell at the plain delta
// lights none, and a clean picture keeps the delta as it is.
TEST_F(Adaptive, TheDeltaFollowsTheNoiseNeverBelowTheGridsDelta) {
    const struct {
        double sigma;
        int32_t channel;
        float factor;
    } cases[] = {{0, VEDRANO_CHANNEL_FIRST, 2.0f},
                 {10, VEDRANO_CHANNEL_FIRST, 2.0f},
                 {10, VEDRANO_CHANNEL_ANY, 1.5f},
                 {16, VEDRANO_CHANNEL_ANY, 2.0f},
                 {5, VEDRANO_CHANNEL_ANY, 2.0f}};
    start(320, 240);
    const cv::Mat scene = background(320, 240);
    for (const auto &c : cases) {
        setGrid(8, 6, 20, 0.02f);
        ASSERT_EQ(vedranoSetChannel(c.channel), 0);
        ASSERT_EQ(vedranoSetAdaptiveDelta(0, 0), 0);
        grab();
        ASSERT_EQ(feed(scene), 0);
        const cv::Mat first = noisy(scene, c.sigma, 1);
        ASSERT_EQ(feed(first), 0);
        const long plain = std::count(getGrid(), getGrid() + 48, 1);
        ASSERT_EQ(vedranoSetAdaptiveDelta(c.factor, 0), 0);
        cv::Mat frame;
        for (unsigned i = 2; i < 30; ++i) {
            frame = noisy(scene, c.sigma, i);
            ASSERT_EQ(feed(frame), 0);
        }
        int32_t delta = 0;
        float noise = -2;
        ASSERT_EQ(vedranoGetDelta(&delta, &noise), 0);
        const int p90 = percentile90(frame, scene, c.channel == VEDRANO_CHANNEL_ANY);
        EXPECT_NEAR(noise, p90, 1.0 + 0.1 * p90) << c.sigma;
        EXPECT_NEAR(delta, std::max(20.0, std::ceil(double(c.factor) * p90)),
                    2.0 + 0.15 * c.factor * p90)
            << c.sigma;
        EXPECT_GE(delta, 20) << c.sigma;
        if (c.factor * p90 > 25) {
            EXPECT_GT(plain, 40) << c.sigma << ": the plain delta sees the noise";
            EXPECT_EQ(std::count(getGrid(), getGrid() + 48, 1), 0) << c.sigma;
        }
        // An object of clear contrast is still seen, and does not lift the noise.
        ASSERT_EQ(feed(withBlock(noisy(scene, c.sigma, 99), {85, 45, 30, 30})), 0);
        EXPECT_EQ(getGrid()[8 + 2], 1) << c.sigma;
        float after = 0;
        ASSERT_EQ(vedranoGetDelta(nullptr, &after), 0);
        EXPECT_NEAR(after, noise, 1.0 + 0.1 * p90) << c.sigma;
    }
    EXPECT_EQ(vedranoGetDelta(nullptr, nullptr), -1);
}

// With a dark level, a reference darker than it lowers the delta in
// proportion (a quarter at most), so that contrast in the dark is seen as in
// the light; the noise still bounds it from below.
TEST_F(Adaptive, ADarkReferenceLowersTheDeltaDownToTheNoise) {
    start(320, 240);
    const cv::Mat scene = background(320, 240);
    const double mean = cv::mean(scene)[0] / 3 + cv::mean(scene)[1] / 3 + cv::mean(scene)[2] / 3;
    const struct {
        double light, sigma;
        int lowest, highest; // the delta expected
        int32_t grid = 20;
    } cases[] = {{1.0, 0, 20, 20},
                 {0.3, 0, int(20 * 0.3 * mean / 100) - 1, int(20 * 0.3 * mean / 100) + 1},
                 {0.05, 0, 5, 5},          // a quarter at most
                 {0.3, 6, 25, 45},         // the noise's floor above the light's
                 {0.3, 0, 255, 255, 255}}; // 255 still means that nothing counts
    for (const auto &c : cases) {
        setGrid(8, 6, c.grid, 0.05f);
        ASSERT_EQ(vedranoSetChannel(VEDRANO_CHANNEL_ANY), 0);
        ASSERT_EQ(vedranoSetAdaptiveDelta(2.0f, 100.0f), 0);
        cv::Mat dark;
        scene.convertTo(dark, -1, c.light);
        grab();
        for (unsigned i = 0; i < 20; ++i)
            ASSERT_EQ(feed(c.sigma > 0 ? noisy(dark, c.sigma, i) : dark), 0);
        int32_t delta = 0;
        ASSERT_EQ(vedranoGetDelta(&delta, nullptr), 0);
        EXPECT_GE(delta, c.lowest) << c.light << " " << c.sigma;
        EXPECT_LE(delta, c.highest) << c.light << " " << c.sigma;
        if (c.sigma == 0 && c.light == 0.3 && c.grid == 20) {
            // A dark object that differs by 12 where the plain delta needs 20.
            cv::Mat object = dark.clone();
            object(cv::Rect(85, 45, 30, 30)) += cv::Scalar(12, 12, 12);
            ASSERT_EQ(feed(object), 0);
            EXPECT_EQ(getGrid()[8 + 2], 1);
            EXPECT_EQ(std::count(getGrid(), getGrid() + 48, 1), 1);
        }
    }
}

TEST_F(Adaptive, AdaptiveDeltaArguments) {
    EXPECT_EQ(vedranoSetAdaptiveDelta(2, 0), -1) << "no grabber";
    start(64, 48);
    const struct {
        float factor, dark;
        int32_t result;
    } cases[] = {{0, 0, 0},    {2, 0, 0},   {16, 255, 0},   {0.5f, 40, 0},
                 {0, 80, -1},  {-1, 0, -1}, {16.5f, 0, -1}, {NAN, 0, -1},
                 {2, 256, -1}, {2, -1, -1}, {2, NAN, -1},   {INFINITY, 0, -1}};
    for (const auto &c : cases)
        EXPECT_EQ(vedranoSetAdaptiveDelta(c.factor, c.dark), c.result) << c.factor << " " << c.dark;
}

// Off again, every table is what it was with the rule never switched on.
TEST_F(Adaptive, AdaptiveDeltaSwitchedOffLeavesThePlainRule) {
    start(160, 120);
    setGrid(4, 3, 20, 0.05f);
    const cv::Mat scene = background(160, 120);
    std::vector<cv::Mat> frames = {scene, noisy(scene, 12, 1), noisy(scene, 12, 2),
                                   withBlock(noisy(scene, 12, 3), {5, 5, 50, 50})};
    std::vector<std::vector<int32_t>> plain;
    for (const cv::Mat &f : frames) {
        ASSERT_EQ(feed(f), 0);
        plain.emplace_back(getGrid(), getGrid() + 12);
    }
    ASSERT_EQ(vedranoSetAdaptiveDelta(2, 100), 0);
    grab();
    for (const cv::Mat &f : frames)
        ASSERT_EQ(feed(f), 0);
    ASSERT_EQ(vedranoSetAdaptiveDelta(0, 0), 0);
    grab();
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(feed(frames[i]), 0);
        EXPECT_EQ(std::vector<int32_t>(getGrid(), getGrid() + 12), plain[i]) << "frame " << i;
    }
    int32_t delta = 0;
    float noise = 0;
    ASSERT_EQ(vedranoGetDelta(&delta, &noise), 0);
    EXPECT_EQ(delta, 20);
    EXPECT_EQ(noise, -1.0f);
}

// ---- Shake -------------------------------------------------------------------

// The range rule written out: per channel, how far the frame's byte lies
// outside the reference bytes within the radius; then the channel rule.
std::vector<int32_t> shakeCounts(const cv::Mat &frame, const cv::Mat &ref, int radius, int rule,
                                 int delta, int cols, int rows) {
    const int cw = frame.cols / cols, ch = frame.rows / rows;
    std::vector<int32_t> counts(static_cast<size_t>(cols) * rows, 0);
    for (int y = 0; y < rows * ch; ++y)
        for (int x = 0; x < cols * cw; ++x) {
            uint8_t d[3];
            for (int c = 0; c < 3; ++c) {
                int lo = 255, hi = 0;
                for (int yy = std::max(0, y - radius); yy <= std::min(frame.rows - 1, y + radius);
                     ++yy)
                    for (int xx = std::max(0, x - radius);
                         xx <= std::min(frame.cols - 1, x + radius); ++xx) {
                        lo = std::min<int>(lo, ref.at<cv::Vec3b>(yy, xx)[c]);
                        hi = std::max<int>(hi, ref.at<cv::Vec3b>(yy, xx)[c]);
                    }
                const int f = frame.at<cv::Vec3b>(y, x)[c];
                d[c] = static_cast<uint8_t>(f < lo ? lo - f : f > hi ? f - hi : 0);
            }
            counts[static_cast<size_t>(y / ch) * cols + x / cw] += pixelCounts(d, rule, delta);
        }
    return counts;
}

std::vector<int32_t> currentCounts() {
    const int32_t *counts = vedranoGetCounts();
    return std::vector<int32_t>(counts, counts + myGrabber->gridCols * myGrabber->gridRows);
}

cv::Mat shifted(const cv::Mat &m, int dx, int dy) {
    cv::Mat padded, out;
    const int p = 4;
    cv::copyMakeBorder(m, padded, p, p, p, p, cv::BORDER_REPLICATE);
    padded(cv::Rect(p - dx, p - dy, m.cols, m.rows)).copyTo(out);
    return out;
}

using Shake = Adaptive;

// A camera that moves by one or two pixels lights the plain rule up on
// every edge of a textured scene; within the radius nothing counts.
TEST_F(Shake, AShiftWithinTheRadiusCountsNothing) {
    const cv::Mat scene = noise(200, 150, 23);
    start(200, 150);
    ASSERT_EQ(vedranoSetLevels(1), 0);
    setGrid(5, 3, 40, 0.05f);
    struct Case {
        int dx, dy, radius;
        bool quiet;
    } cases[] = {{1, 0, 1, true},  {0, -1, 1, true}, {1, 1, 1, true},  {2, -1, 2, true},
                 {-2, 2, 2, true}, {2, 0, 1, false}, {1, 0, 0, false}, {0, 2, 1, false}};
    for (const Case &c : cases) {
        ASSERT_EQ(vedranoSetShake(c.radius), 0);
        grab();
        ASSERT_EQ(feed(scene), 0);
        ASSERT_EQ(feed(shifted(scene, c.dx, c.dy)), 0);
        const std::vector<int32_t> counts = currentCounts();
        const long total = std::accumulate(counts.begin(), counts.end(), 0L);
        if (c.quiet) {
            EXPECT_EQ(total, 0) << c.dx << "," << c.dy << " radius " << c.radius;
            EXPECT_EQ(table(), std::vector<int32_t>(15, -1));
        } else {
            EXPECT_GT(total, 1000) << c.dx << "," << c.dy << " radius " << c.radius;
        }
    }
}

// What really changed still counts, exactly as the range rule says, on
// every kernel set and under every channel rule, with the difference image
// kept or not (without it, rows where no distance reaches delta are left
// uncounted); the difference image stays |frame - reference|.
TEST_F(Shake, RealChangesCountAsTheRangeRuleSays) {
    const cv::Mat scene = background(203, 121);
    start(203, 121);
    ASSERT_EQ(vedranoSetLevels(1), 0);
    for (KernelLevel level : kAllKernelLevels) {
        if (!vedrano::selectKernels(level))
            continue;
        for (int keep : {1, 0})
            for (int rule = 0; rule < 3; ++rule)
                for (int radius : {1, 2}) {
                    ASSERT_EQ(vedranoSetDifferenceImage(keep), 0);
                    ASSERT_EQ(vedranoSetChannel(rule), 0);
                    ASSERT_EQ(vedranoSetShake(radius), 0);
                    setGrid(7, 4, 25, 0.02f);
                    grab();
                    ASSERT_EQ(feed(scene), 0);
                    cv::Mat frame = shifted(scene, 1, -1);
                    frame(cv::Rect(40, 30, 60, 50)) += noise(60, 50, 5 + rule);
                    frame(cv::Rect(150, 90, 30, 20)).setTo(cv::Scalar(0, 255, 0));
                    ASSERT_EQ(feed(frame), 0);
                    const std::vector<int32_t> want =
                        shakeCounts(frame, scene, radius, rule, 25, 7, 4);
                    ASSERT_GT(std::accumulate(want.begin(), want.end(), 0L), 0);
                    EXPECT_EQ(currentCounts(), want) << vedrano::kernels().name << " rule " << rule
                                                     << " radius " << radius << " keep " << keep;
                    if (!keep)
                        continue;
                    cv::Mat expected;
                    cv::absdiff(frame, scene, expected);
                    EXPECT_EQ(cv::norm(visible(*getResult()), expected, cv::NORM_INF), 0);
                }
    }
    ASSERT_EQ(vedranoSetDifferenceImage(1), 0);
}

// With learning the reference changes every frame: the ranges follow it.
TEST_F(Shake, RangesFollowALearningReference) {
    const cv::Mat scene = background(120, 90);
    start(120, 90);
    ASSERT_EQ(vedranoSetLevels(1), 0);
    ASSERT_EQ(vedranoSetChannel(VEDRANO_CHANNEL_ANY), 0);
    setGrid(3, 3, 20, 0.02f);
    ASSERT_EQ(feed(scene), 0);
    ASSERT_EQ(vedranoSetLearning(0.5f, 3), 0);
    ASSERT_EQ(vedranoSetShake(1), 0);
    for (int i = 0; i < 8; ++i) {
        const cv::Mat reference = visible(*getBaseFrame()).clone();
        cv::Mat frame;
        scene.convertTo(frame, -1, 1.0, 6 * i); // a fade the reference follows
        frame(cv::Rect(10 + 5 * i, 20, 30, 30)).setTo(cv::Scalar(255, 0, 255));
        ASSERT_EQ(feed(frame), 0);
        EXPECT_EQ(currentCounts(), shakeCounts(frame, reference, 1, 1, 20, 3, 3)) << "frame " << i;
    }
}

} // namespace
