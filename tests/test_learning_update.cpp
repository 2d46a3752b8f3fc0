// The adaptive reference's update against a plain per-pixel transcription
// of it (8.8 values in 16 bits, the rule tested per pixel): on random
// scenes the references, fractions and streaks must agree bit for bit.
#include "channel_oracle.hpp"
#include "detection.hpp"
#include "scripted.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

// The library's reference update and its shake ranges are checked against slow loops written out
// here, then again through host frames. The first test gives both sides the same start and the
// same frames and compares after each step, so an error shows where it arises. Plain carries the
// state between steps: acc is the 8.8 value, reference is acc rounded, and run counts changed
// evaluations in a row. The fixture tests start a host first, then set the grid and learning, feed
// frames and read the reference from myGrabber.
struct Plain {
    std::vector<uint8_t> reference;
    std::vector<uint16_t> acc, run;
};

// Byte differences lie in 0 to 255, so a delta of 0 or less counts every pixel and one above 255
// counts none. Both are settled before vt::pixelCounts applies the channel rule to the three
// absolute differences.
bool pixelChanged(const uint8_t *f, const uint8_t *r, vedrano::Rule rule, int32_t delta) {
    if (delta <= 0)
        return true;
    if (delta > 255)
        return false;
    unsigned char d[3];
    for (int c = 0; c < 3; ++c)
        d[c] = static_cast<unsigned char>(f[c] > r[c] ? f[c] - r[c] : r[c] - f[c]);
    return vt::pixelCounts(d, static_cast<int>(rule), delta);
}

// The pixel is judged once, against the rounded reference as it stood before the update, and its
// three bytes share that verdict, so their runs stay equal. An unchanged pixel ends its run and
// moves towards the frame; a changed one stays put until its run reaches accept, then takes the
// frame whole.
void plainUpdate(const std::vector<uint8_t> &frame, Plain &s, int width, int height,
                 vedrano::Rule rule, int32_t delta, int32_t rateQ15, int32_t acceptFrames) {
    // Zero or less means a changed pixel is never accepted: a run stops at 0xFFFF and so cannot
    // reach 0x10000.
    const int32_t accept = acceptFrames > 0 ? acceptFrames : 0x10000;
    for (int p = 0; p < width * height; ++p) {
        const std::size_t at = static_cast<std::size_t>(p) * 3;
        const bool changed = pixelChanged(&frame[at], &s.reference[at], rule, delta);
        for (std::size_t k = at; k < at + 3; ++k) {
            if (!changed) {
                s.run[k] = 0;
                // The gap is at most 0xFF00 either way, and 65280 * 32768 + 16384 is 2139111424,
                // which still fits int32_t.
                const int32_t gap = (frame[k] << 8) - s.acc[k];
                // Adding 1 << 14 rounds the step to the nearest 1/256. With acc 25600 (100.0),
                // frame byte 110 and rate 16384 the gap is 2560, the step 1280, and acc becomes
                // 26880 (105.0). A rate of 32768 closes the gap at once; at rate 1 a gap below
                // 16384 moves nothing.
                s.acc[k] = static_cast<uint16_t>(s.acc[k] + ((gap * rateQ15 + (1 << 14)) >> 15));
            } else if (s.run[k] < 0xFFFF && ++s.run[k] >= accept) {
                s.run[k] = 0;
                s.acc[k] = static_cast<uint16_t>(frame[k] << 8);
            }
        }
        // Adding 128 rounds to nearest: acc 0x64C0 gives 0x65. acc stays at or below 0xFF00, since
        // it moves no further than the frame byte times 256, so the cast cannot wrap 256 to 0.
        for (std::size_t k = at; k < at + 3; ++k)
            s.reference[k] = static_cast<uint8_t>((s.acc[k] + 128) >> 8);
    }
}

struct Case {
    vedrano::Rule rule;
    int32_t delta, rateQ15, acceptFrames;
};

TEST(LearningUpdate, MatchesThePlainPerPixelCodeBitForBit) {
    // Deltas of 0 and -5 make every pixel changed, so only acceptance moves the reference there;
    // 256 makes none changed, so only averaging does. Rates reach 32768, which is 1.0 in Q15.
    // Twelve steps can complete runs of 1 to 4 but not of 75 or 0xFFFF, where the growing counters
    // are what gets compared.
    const Case cases[] = {
        {vedrano::Rule::First, 30, 1638, 75}, {vedrano::Rule::Any, 30, 1638, 75},
        {vedrano::Rule::Luma, 30, 1638, 75},  {vedrano::Rule::Any, 0, 1638, 3},
        {vedrano::Rule::Any, 1, 327, 1},      {vedrano::Rule::First, 255, 32768, 2},
        {vedrano::Rule::Luma, 256, 1, 0},     {vedrano::Rule::Any, 12, 32767, 0},
        {vedrano::Rule::Luma, 1, 16384, 1},   {vedrano::Rule::First, -5, 9000, 4},
        {vedrano::Rule::Any, 200, 5, 0xFFFF},
    };
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> byte(0, 255);
    // The rows are 3, 15, 111 and 600 bytes long. None is a multiple of 16, so a loop taking 16 or
    // more bytes at a time has a remainder in every row.
    for (const int width : {1, 5, 37, 200}) {
        const int height = 7;
        const std::size_t bytes = static_cast<std::size_t>(width) * height * 3;
        for (const Case &c : cases) {
            Plain want{std::vector<uint8_t>(bytes), std::vector<uint16_t>(bytes),
                       std::vector<uint16_t>(bytes)};
            for (std::size_t k = 0; k < bytes; ++k) {
                // The start is capped at 0xFF00, the value of a full 255. From 0xFF80 up, adding
                // 128 would reach 0x10000 and the reference would wrap to 0.
                want.acc[k] = static_cast<uint16_t>(std::min(byte(rng) << 8 | byte(rng), 0xFF00));
                want.reference[k] = static_cast<uint8_t>((want.acc[k] + 128) >> 8);
            }
            // The library keeps the low bytes beside the reference.
            std::vector<uint8_t> reference = want.reference, fraction(bytes);
            // The cast keeps the low byte, and with the rounded reference it still fixes acc: when
            // it is 128 or more, the high byte is one below the reference. So 0x64C0 is held as
            // 0x65 and 0xC0.
            for (std::size_t k = 0; k < bytes; ++k)
                fraction[k] = static_cast<uint8_t>(want.acc[k]);
            std::vector<uint16_t> run(bytes);
            std::vector<uint8_t> scratch(vedrano::blendScratchBytes(width));
            std::vector<uint8_t> frame(bytes);
            for (int step = 0; step < 12; ++step) {
                // Mostly small noise around the reference, some large jumps.
                for (std::size_t k = 0; k < bytes; ++k) {
                    // Each byte has 60 chances in 256 of a fresh random value; otherwise it lies
                    // within 4 of the current reference. Both verdicts therefore occur, and runs
                    // grow, break and complete.
                    const int jump =
                        byte(rng) < 60 ? byte(rng) : want.reference[k] + byte(rng) % 9 - 4;
                    frame[k] = static_cast<uint8_t>(std::clamp(jump, 0, 255));
                }
                plainUpdate(frame, want, width, height, c.rule, c.delta, c.rateQ15, c.acceptFrames);
                vedrano::blendReference(frame.data(), static_cast<std::size_t>(width) * 3,
                                        reference.data(), static_cast<std::size_t>(width) * 3,
                                        fraction.data(), run.data(), width, height, c.rule, c.delta,
                                        c.rateQ15, c.acceptFrames, scratch.data());
                ASSERT_EQ(reference, want.reference)
                    << "width " << width << " delta " << c.delta << " step " << step;
                // 8-bit counters, packed at the start, while they suffice.
                const uint8_t *narrow = reinterpret_cast<const uint8_t *>(run.data());
                for (std::size_t k = 0; k < bytes; ++k)
                    ASSERT_EQ(vedrano::narrowRuns(c.acceptFrames) ? narrow[k] : run[k], want.run[k])
                        << "width " << width << " accept " << c.acceptFrames << " byte " << k;
                for (std::size_t k = 0; k < bytes; ++k)
                    ASSERT_EQ(fraction[k], want.acc[k] & 0xFF) << "byte " << k;
            }
        }
    }
}

} // namespace

// The shake ranges against the window they stand for, clipped at the edges:
// per byte the least and the largest byte of the same channel within
// `radius` pixels across and down.
TEST(ShakeRanges, MatchTheClippedWindowEverywhere) {
    std::mt19937 rng(17);
    std::uniform_int_distribution<int> byte(0, 255);
    // At 1 x 1 the window is the pixel itself, and at 2 x 3 a radius of 2 reaches past the image
    // on both sides.
    const int sizes[][2] = {{1, 1}, {2, 3}, {5, 4}, {7, 9}, {64, 3}, {203, 11}};
    for (const auto &size : sizes) {
        const int width = size[0], height = size[1];
        // Source rows are five bytes longer than their pixels, while the ranges are packed. The
        // padding is random too, so reading it as pixels would tend to widen a range.
        const std::size_t rowBytes = static_cast<std::size_t>(width) * 3, step = rowBytes + 5;
        std::vector<uint8_t> reference(step * height);
        for (uint8_t &b : reference)
            b = static_cast<uint8_t>(byte(rng));
        for (const int radius : {1, 2}) {
            std::vector<uint8_t> lowest(rowBytes * height), highest(rowBytes * height);
            std::vector<uint8_t> scratch(vedrano::rangeScratchBytes(width));
            vedrano::neighbourhoodRange(reference.data(), step, width, height, radius,
                                        lowest.data(), highest.data(), scratch.data());
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    for (int c = 0; c < 3; ++c) {
                        // These starting values give way to the first byte seen, and the window
                        // always holds at least the pixel itself.
                        int lo = 255, hi = 0;
                        for (int yy = std::max(0, y - radius);
                             yy <= std::min(height - 1, y + radius); ++yy)
                            for (int xx = std::max(0, x - radius);
                                 xx <= std::min(width - 1, x + radius); ++xx) {
                                const int v = reference[yy * step + xx * 3 + c];
                                lo = std::min(lo, v);
                                hi = std::max(hi, v);
                            }
                        const std::size_t at = y * rowBytes + x * 3 + c;
                        ASSERT_EQ(lowest[at], lo) << width << "x" << height << " r" << radius
                                                  << " at " << x << "," << y << "," << c;
                        ASSERT_EQ(highest[at], hi) << width << "x" << height << " r" << radius
                                                   << " at " << x << "," << y << "," << c;
                    }
        }
    }
}

// With learning on, the ranges are built again only near the rows an update
// moved: after every step they must equal ranges built from scratch.  The
// scene is still but for a band that drifts, so most rows stay put.
class LearningSteps : public vt::Scripted {};

TEST_F(LearningSteps, EqualRangesBuiltFromScratch) {
    const int w = 40, h = 30;
    ASSERT_EQ(vedranoStartHost(w, h), 0);
    setGrid(4, 3, 20, 0.5f);
    cv::Mat scene = vt::noise(w, h, 23);
    ASSERT_EQ(vedranoProcessFrame(scene.data, w, h, static_cast<int32_t>(scene.step[0])), 0);
    for (const int radius : {1, 2}) {
        ASSERT_EQ(vedranoSetShake(radius), 0);
        ASSERT_EQ(vedranoSetLearning(0.2f, 3), 0);
        // One band of rows a step, too: fewer rows move each time.
        ASSERT_EQ(vedranoSetLearningBands(radius == 1 ? 1 : 4), 0);
        for (int i = 0; i < 20; ++i) {
            cv::Mat frame = scene.clone();
            // The band moves three rows a step and is two rows high, so within the twenty steps no
            // row is covered twice running. The modulus keeps it inside: at i = 9 it starts at row
            // 27, at i = 10 at row 2.
            const int y = (i * 3) % (h - 2);
            frame.rowRange(y, y + 2).setTo(cv::Scalar(i * 12, 255 - i * 9, 90));
            ASSERT_EQ(vedranoProcessFrame(frame.data, w, h, static_cast<int32_t>(frame.step[0])),
                      0);
            // The frame just fed may have moved the reference, so the ranges are prepared before
            // they are read.
            vedrano::prepareShake(*myGrabber);
            const vedrano::Detection &det = vedrano::detection();
            const ImageRecord &ref = *myGrabber->baseFrame;
            const std::size_t bytes = static_cast<std::size_t>(w) * h * 3;
            std::vector<uint8_t> lo(bytes), hi(bytes), scratch(vedrano::rangeScratchBytes(w));
            // The reference's rows are bufWidth pixels apart, but the ranges come out packed at w
            // pixels, which lets whole tables be compared below.
            vedrano::neighbourhoodRange(ref.buffer, static_cast<std::size_t>(ref.bufWidth) * 3, w,
                                        h, radius, lo.data(), hi.data(), scratch.data());
            ASSERT_TRUE(std::equal(lo.begin(), lo.end(), det.lowest)) << "step " << i;
            ASSERT_TRUE(std::equal(hi.begin(), hi.end(), det.highest)) << "step " << i;
        }
    }
}

// acceptFrames crossing 255 changes how wide the run counters are; the runs
// counted so far must carry over, in either direction.
TEST_F(LearningSteps, RunsCarryOverWhenAcceptFramesCrosses255) {
    const int w = 8, h = 8;
    ASSERT_EQ(vedranoStartHost(w, h), 0);
    setGrid(1, 1, 20, 0.5f);
    const cv::Mat dark = vt::solid(w, h, {100, 100, 100}), light = vt::solid(w, h, {200, 200, 200});
    const auto feed = [&](const cv::Mat &m) {
        return vedranoProcessFrame(m.data, w, h, static_cast<int32_t>(m.step[0]));
    };
    // The reference's one value, or -1 while its bytes differ.
    const auto reference = [&] {
        const ImageRecord &ref = *myGrabber->baseFrame;
        const int first = ref.buffer[0];
        for (int y = 0; y < h; ++y)
            for (int k = 0; k < w * 3; ++k)
                if (ref.buffer[y * ref.bufWidth * 3 + k] != first)
                    return -1;
        return first;
    };
    ASSERT_EQ(feed(dark), 0);
    ASSERT_EQ(vedranoSetLearning(0.05f, 300), 0);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(feed(light), 0);
    // A difference of 100 is far above delta 20, so these frames count as changed: nothing is
    // averaged in, and ten are too few for 300.
    ASSERT_EQ(reference(), 100);
    // Ten changed evaluations so far: under 12, the twelfth takes the frame.
    ASSERT_EQ(vedranoSetLearning(0.05f, 12), 0);
    ASSERT_EQ(feed(light), 0);
    EXPECT_EQ(reference(), 100);
    // This is the twelfth changed evaluation; it takes the frame and sets the run back to 0.
    ASSERT_EQ(feed(light), 0);
    EXPECT_EQ(reference(), 200);
    // Five changed evaluations back under 12, then 300: 295 more.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(feed(dark), 0);
    ASSERT_EQ(vedranoSetLearning(0.05f, 300), 0);
    for (int i = 0; i < 294; ++i)
        ASSERT_EQ(feed(dark), 0);
    // 5 + 294 is 299, one short. A byte could not hold that count, so the five must have moved
    // into wider counters.
    EXPECT_EQ(reference(), 200);
    ASSERT_EQ(feed(dark), 0);
    EXPECT_EQ(reference(), 100);
}
