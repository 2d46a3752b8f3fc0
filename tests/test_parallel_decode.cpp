// Several decoders over one file: frames come back in the order of their
// jobs however unevenly the lanes run, the frames waiting stay within the
// bound, and a flush drops everything in flight.  The lanes' decoder is a
// small fixture that makes, for each packet, the frames the packet asks for
// (its number in pts), sleeping as long as it says: what a real decoder does
// to the ordering, with the timing in the test's hand.
#include "source/parallel_decode.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

using tool::LaneDecoder;
using tool::ParallelDecode;

struct Ask {
    int job = 0;
    int frames = 1;  // frames the job makes
    int failAt = -1; // this frame is an error instead
    int sleepMs = 0; // before each frame
};

// Frames made and not yet taken back by the test or freed by the unit.
std::atomic<int> alive{0};
std::atomic<int> resets{0};

void freeFrame(void *, uint8_t *) {
    --alive;
}

class Fixture : public LaneDecoder {
  public:
    void decode(const std::vector<AVPacket *> &packets, const Put &put) override {
        for (const AVPacket *p : packets) {
            Ask ask;
            std::memcpy(&ask, p->data, sizeof ask);
            for (int i = 0; i < ask.frames; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(ask.sleepMs));
                if (i == ask.failAt) {
                    if (!put(AVERROR_INVALIDDATA, nullptr))
                        return;
                    continue;
                }
                AVFrame *f = av_frame_alloc();
                f->pts = ask.job * 1000 + i;
                // A buffer of its own, so that every frame is counted until freed.
                static uint8_t byte;
                f->buf[0] = av_buffer_create(&byte, 1, freeFrame, nullptr, 0);
                ++alive;
                if (!put(0, f))
                    return;
            }
        }
    }
    void reset() override { ++resets; }
};

AVPacket *packet(const Ask &ask) {
    AVPacket *p = av_packet_alloc();
    av_new_packet(p, sizeof ask);
    std::memcpy(p->data, &ask, sizeof ask);
    return p;
}

std::unique_ptr<ParallelDecode> lanes(int n, int jobsPerLane, int framesPerLane) {
    std::vector<std::unique_ptr<LaneDecoder>> decoders;
    for (int i = 0; i < n; ++i)
        decoders.push_back(std::make_unique<Fixture>());
    return std::make_unique<ParallelDecode>(std::move(decoders), jobsPerLane, framesPerLane);
}

// What collect gives: pts for a frame, -1 for an error.
struct Got {
    std::vector<int64_t> items;
    int mostAlive = 0;
};

// Submits `asks` as jobs, keeping the lanes full, and collects everything.
Got run(ParallelDecode &d, const std::vector<Ask> &asks, int collectSleepMs) {
    Got got;
    AVFrame *frame = av_frame_alloc();
    size_t next = 0;
    for (;;) {
        while (next < asks.size() && !d.full()) {
            AVPacket *p = packet(asks[next++]);
            d.submit(p);
            av_packet_free(&p);
        }
        const int r = d.collect(frame);
        if (r == AVERROR_EOF) {
            if (next == asks.size())
                break;
            continue;
        }
        got.mostAlive = std::max(got.mostAlive, alive.load());
        got.items.push_back(r == 0 ? frame->pts : -1);
        av_frame_unref(frame);
        std::this_thread::sleep_for(std::chrono::milliseconds(collectSleepMs));
    }
    av_frame_free(&frame);
    return got;
}

std::vector<int64_t> expected(const std::vector<Ask> &asks) {
    std::vector<int64_t> v;
    for (const Ask &a : asks)
        for (int i = 0; i < a.frames; ++i)
            v.push_back(i == a.failAt ? -1 : a.job * 1000 + i);
    return v;
}

TEST(ParallelDecode, FramesComeBackInOrderWithinTheBound) {
    const struct {
        const char *name;
        int lanes, jobsPerLane, framesPerLane;
        int jobs, collectSleepMs;
        Ask (*ask)(int job);
    } cases[] = {
        // One frame a job (MJPEG), the early jobs slowest: later lanes finish first.
        {"one frame a job", 4, 2, 2, 40, 0,
         [](int j) {
             return Ask{j, 1, -1, (40 - j) % 7};
         }},
        // Groups of pictures: uneven lengths, some empty, some with a bad frame.
        {"groups", 3, 1, 3, 18, 0,
         [](int j) {
             return Ask{j, (j * 5) % 7, j % 4 == 1 ? 1 : -1, j % 3};
         }},
        // Long groups and a slow taker: lanes wait for room.
        {"slow taker", 4, 2, 2, 8, 2,
         [](int j) {
             return Ask{j, 25, -1, 0};
         }},
        {"one lane", 1, 3, 1, 10, 0,
         [](int j) {
             return Ask{j, j % 3 + 1, -1, 1};
         }},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        std::vector<Ask> asks;
        for (int j = 0; j < t.jobs; ++j)
            asks.push_back(t.ask(j));
        auto d = lanes(t.lanes, t.jobsPerLane, t.framesPerLane);
        ASSERT_EQ(d->lanes(), t.lanes);
        const Got got = run(*d, asks, t.collectSleepMs);
        EXPECT_EQ(got.items, expected(asks));
        // Each lane holds at most its bound waiting, one in its hand, and the
        // test one more.
        EXPECT_LE(got.mostAlive, t.lanes * (t.framesPerLane + 1) + 1);
        EXPECT_EQ(d->pending(), 0);
        d.reset();
        EXPECT_EQ(alive.load(), 0) << "frames left behind";
    }
}

// A flush in the middle of long jobs drops what is in flight, resets every
// lane, and the jobs after it come out from their start, in order.
TEST(ParallelDecode, AFlushDropsWhatIsInFlight) {
    auto d = lanes(3, 2, 2);
    AVFrame *frame = av_frame_alloc();
    for (int j = 0; j < 6; ++j) {
        AVPacket *p = packet(Ask{j, 40, -1, 1});
        d->submit(p);
        av_packet_free(&p);
    }
    ASSERT_EQ(d->collect(frame), 0);
    EXPECT_EQ(frame->pts, 0);
    av_frame_unref(frame);
    resets = 0;
    d->flush();
    EXPECT_EQ(resets.load(), 3);
    EXPECT_EQ(d->pending(), 0);
    EXPECT_EQ(d->collect(frame), AVERROR_EOF);
    EXPECT_EQ(alive.load(), 0) << "the dropped frames are freed";

    const std::vector<Ask> after = {{100, 2, -1, 0}, {101, 1, -1, 3}, {102, 3, 0, 0}};
    EXPECT_EQ(run(*d, after, 0).items, expected(after));
    av_frame_free(&frame);
    d.reset();
    EXPECT_EQ(alive.load(), 0);
}

// Ending with jobs in flight, lanes waiting for room among them, stops
// every lane and frees every frame.
TEST(ParallelDecode, EndingWithJobsInFlightFreesEverything) {
    {
        auto d = lanes(4, 2, 1);
        for (int j = 0; j < 8; ++j) {
            AVPacket *p = packet(Ask{j, 10, -1, 0});
            d->submit(p);
            av_packet_free(&p);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(alive.load(), 0);
}

} // namespace
