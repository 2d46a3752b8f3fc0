// Several decoders over one file: frames come back in the order of their
// jobs however unevenly the lanes run, the frames waiting stay within the
// bound, an open job is fed as it is decoded, and a flush drops everything
// in flight.  The lanes' decoder is a small fixture that makes, for each
// packet, the frames the packet asks for (numbered within the job, in pts),
// holding one back until the next packet or the job's end as a decoder that
// reorders does, and sleeping as long as the packet says: what a real
// decoder does to the ordering, with the timing in the test's hand.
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
    int packets = 1;   // packets of the job
    int frames = 1;    // frames each packet makes
    int failAt = -1;   // this frame of the job is an error instead
    int sleepMs = 0;   // before each frame
    bool hold = false; // the last frame of each packet comes with the next one
};

// Frames made and not yet freed by the unit or taken back by the test.
std::atomic<int> alive{0};
std::atomic<int> resets{0};

void freeFrame(void *, uint8_t *) {
    --alive;
}

class Fixture : public LaneDecoder {
  public:
    ~Fixture() override { av_frame_free(&held_); }
    void decode(const AVPacket &packet, const Put &put) override {
        Ask ask;
        std::memcpy(&ask, packet.data, sizeof ask);
        for (int i = 0; i < ask.frames; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ask.sleepMs));
            const int n = made_++;
            AVFrame *f = nullptr;
            if (n != ask.failAt) {
                f = av_frame_alloc();
                f->pts = ask.job * 1000 + n;
                // A buffer of its own, so that every frame is counted until freed.
                static uint8_t byte;
                f->buf[0] = av_buffer_create(&byte, 1, freeFrame, nullptr, 0);
                ++alive;
            }
            if (held_ && !put(0, std::exchange(held_, nullptr)))
                return;
            if (f && ask.hold && i == ask.frames - 1)
                held_ = f;
            else if (!put(f ? 0 : AVERROR_INVALIDDATA, f))
                return;
        }
    }
    void finish(const Put &put) override {
        if (held_)
            put(0, std::exchange(held_, nullptr));
        made_ = 0;
    }
    void reset() override {
        ++resets;
        av_frame_free(&held_);
        made_ = 0;
    }

  private:
    int made_ = 0;
    AVFrame *held_ = nullptr;
};

AVPacket *packet(const Ask &ask) {
    AVPacket *p = av_packet_alloc();
    av_new_packet(p, sizeof ask);
    std::memcpy(p->data, &ask, sizeof ask);
    return p;
}

std::unique_ptr<ParallelDecode> lanes(int n, ParallelDecode::Limits limits) {
    std::vector<std::unique_ptr<LaneDecoder>> decoders;
    for (int i = 0; i < n; ++i)
        decoders.push_back(std::make_unique<Fixture>());
    return std::make_unique<ParallelDecode>(std::move(decoders), limits);
}

void add(ParallelDecode &d, const Ask &ask) {
    AVPacket *p = packet(ask);
    d.add(p);
    av_packet_free(&p);
}

// What collect gives: pts for a frame, -1 for an error.
struct Got {
    std::vector<int64_t> items;
    int mostAlive = 0;
};

// Feeds `asks` as jobs, packet by packet while the limits let it, taking
// frames whenever they do not, as a reader of a file would; then the rest.
Got run(ParallelDecode &d, const std::vector<Ask> &asks, int takeSleepMs) {
    Got got;
    AVFrame *frame = av_frame_alloc();
    const auto take = [&] {
        const int r = d.collect(frame);
        if (r == AVERROR_EOF || r == AVERROR(EAGAIN))
            return r;
        got.mostAlive = std::max(got.mostAlive, alive.load());
        got.items.push_back(r == 0 ? frame->pts : -1);
        av_frame_unref(frame);
        std::this_thread::sleep_for(std::chrono::milliseconds(takeSleepMs));
        return r;
    };
    // Taking a frame must make room: a lane that gives none would hang here.
    const auto taken = [&] {
        const int r = take();
        if (r == AVERROR_EOF)
            ADD_FAILURE() << "no frame to take, and no room";
        return r != AVERROR_EOF && r != AVERROR(EAGAIN);
    };
    for (const Ask &ask : asks) {
        while (!d.begin())
            if (!taken())
                return got;
        for (int k = 0; k < ask.packets; ++k) {
            while (!d.room() && taken()) {
            }
            add(d, ask);
        }
        if (ask.job % 2) // the next begin() ends the others
            d.end();
    }
    d.end();
    while (take() != AVERROR_EOF) {
    }
    av_frame_free(&frame);
    return got;
}

std::vector<int64_t> expected(const std::vector<Ask> &asks) {
    std::vector<int64_t> v;
    for (const Ask &a : asks)
        for (int n = 0; n < a.packets * a.frames; ++n)
            v.push_back(n == a.failAt ? -1 : a.job * 1000 + n);
    return v;
}

TEST(ParallelDecode, FramesComeBackInOrderWithinTheBound) {
    const struct {
        const char *name;
        int lanes;
        ParallelDecode::Limits limits;
        int jobs, takeSleepMs;
        Ask (*ask)(int job);
    } cases[] = {
        // One frame a job (MJPEG), the early jobs slowest: later lanes finish first.
        {"one frame a job",
         4,
         {2, 2, 0},
         40,
         0,
         [](int j) {
             return Ask{j, 1, 1, -1, (40 - j) % 7};
         }},
        // Groups of pictures of uneven lengths, some empty, some with a bad
        // frame, frames held back to the next packet.
        {"groups",
         3,
         {1, 3, 6},
         18,
         0,
         [](int j) { return Ask{j, (j * 5) % 7, 1, j % 4 == 1 ? 2 : -1, j % 3, j % 2 == 0}; }},
        // Long groups and a slow taker: lanes wait for room.
        {"slow taker", 4, {2, 2, 8}, 8, 2, [](int j) { return Ask{j, 5, 5, -1, 0, true}; }},
        {"one lane",
         1,
         {3, 1, 0},
         10,
         0,
         [](int j) {
             return Ask{j, 2, j % 3 + 1, -1, 1};
         }},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        std::vector<Ask> asks;
        for (int j = 0; j < t.jobs; ++j)
            asks.push_back(t.ask(j));
        auto d = lanes(t.lanes, t.limits);
        ASSERT_EQ(d->lanes(), t.lanes);
        const Got got = run(*d, asks, t.takeSleepMs);
        EXPECT_EQ(got.items, expected(asks));
        // Each lane holds at most its bound waiting, and one in its hand and
        // one held back in its decoder; the test one more.
        EXPECT_LE(got.mostAlive, t.lanes * (t.limits.framesPerLane + 2) + 1);
        EXPECT_EQ(d->pending(), 0);
        d.reset();
        EXPECT_EQ(alive.load(), 0) << "frames left behind";
    }
}

// A job still open gives what its packets made so far, then says it needs
// more; ended, it gives the frame its decoder held back.
TEST(ParallelDecode, AnOpenJobIsDecodedAsItsPacketsCome) {
    auto d = lanes(2, {2, 4, 0});
    AVFrame *frame = av_frame_alloc();
    ASSERT_TRUE(d->begin());
    add(*d, Ask{7, 1, 3, -1, 0, true});
    for (int64_t want : {7000, 7001}) {
        ASSERT_EQ(d->collect(frame), 0);
        EXPECT_EQ(frame->pts, want);
    }
    EXPECT_EQ(d->collect(frame), AVERROR(EAGAIN));
    add(*d, Ask{7, 1, 1, -1, 0, false});
    d->end();
    for (int64_t want : {7002, 7003}) {
        ASSERT_EQ(d->collect(frame), 0);
        EXPECT_EQ(frame->pts, want);
    }
    EXPECT_EQ(d->collect(frame), AVERROR_EOF);
    av_frame_free(&frame);
}

// A flush in the middle of long jobs drops what is in flight, resets every
// lane, and the jobs after it come out from their start, in order.
TEST(ParallelDecode, AFlushDropsWhatIsInFlight) {
    auto d = lanes(3, {2, 2, 0});
    AVFrame *frame = av_frame_alloc();
    for (int j = 0; j < 6; ++j) {
        ASSERT_TRUE(d->begin());
        for (int k = 0; k < 4; ++k)
            add(*d, Ask{j, 4, 10, -1, 1, true});
    }
    EXPECT_TRUE(d->full());
    EXPECT_FALSE(d->begin());
    ASSERT_EQ(d->collect(frame), 0);
    EXPECT_EQ(frame->pts, 0);
    av_frame_unref(frame);
    resets = 0;
    d->flush();
    EXPECT_EQ(resets.load(), 3);
    EXPECT_EQ(d->pending(), 0);
    EXPECT_EQ(d->collect(frame), AVERROR_EOF);
    EXPECT_EQ(alive.load(), 0) << "the dropped frames are freed";

    const std::vector<Ask> after = {{100, 1, 2}, {101, 2, 1, -1, 3, true}, {102, 1, 3, 0}};
    EXPECT_EQ(run(*d, after, 0).items, expected(after));
    av_frame_free(&frame);
    d.reset();
    EXPECT_EQ(alive.load(), 0);
}

// Ending with jobs in flight, lanes waiting for room among them, stops
// every lane and frees every frame and packet.
TEST(ParallelDecode, EndingWithJobsInFlightFreesEverything) {
    {
        auto d = lanes(4, {2, 1, 0});
        for (int j = 0; j < 8; ++j) {
            ASSERT_TRUE(d->begin());
            for (int k = 0; k < 3; ++k)
                add(*d, Ask{j, 3, 10, -1, 0, true});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(alive.load(), 0);
}

} // namespace
