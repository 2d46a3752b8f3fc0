#include "source/parallel_decode.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace tool {

struct ParallelDecode::Lane {
    struct Entry {
        int code = 0;
        AVFrame *frame = nullptr;
        bool end = false; // the job's last entry
    };

    std::unique_ptr<LaneDecoder> decoder;
    int framesMax = 1;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake; // to the lane: a job, room for a frame, a flush or the stop
    std::condition_variable done; // to the caller: an entry, or the lane idle
    std::deque<std::vector<AVPacket *>> in;
    std::deque<Entry> out;
    int frames = 0; // entries in `out` that are not ends
    bool busy = false, stop = false;
    // A flush moves it on: what the job in hand still gives is dropped.
    unsigned long generation = 0;

    static void free(std::vector<AVPacket *> &job) {
        for (AVPacket *&p : job)
            av_packet_free(&p);
        job.clear();
    }
    void clear() {
        for (auto &job : in)
            free(job);
        in.clear();
        for (Entry &e : out)
            av_frame_free(&e.frame);
        out.clear();
        frames = 0;
    }
    bool put(unsigned long of, int code, AVFrame *frame) {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stop || of != generation || frames < framesMax; });
        if (stop || of != generation) {
            av_frame_free(&frame);
            return false;
        }
        out.push_back({code, frame, false});
        ++frames;
        done.notify_all();
        return true;
    }
    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stop || !in.empty(); });
            if (stop)
                return;
            std::vector<AVPacket *> job = std::move(in.front());
            in.pop_front();
            busy = true;
            const unsigned long of = generation;
            lock.unlock();
            decoder->decode(job, [&](int code, AVFrame *f) { return put(of, code, f); });
            free(job);
            lock.lock();
            busy = false;
            if (of == generation)
                out.push_back({0, nullptr, true});
            done.notify_all();
        }
    }
};

ParallelDecode::ParallelDecode(std::vector<std::unique_ptr<LaneDecoder>> decoders, int jobsPerLane,
                               int framesPerLane)
    : jobsPerLane_(std::max(1, jobsPerLane)) {
    for (auto &decoder : decoders) {
        auto lane = std::make_unique<Lane>();
        lane->decoder = std::move(decoder);
        lane->framesMax = std::max(1, framesPerLane);
        Lane *l = lane.get();
        lane->thread = std::thread([l] { l->run(); });
        lanes_.push_back(std::move(lane));
    }
}

ParallelDecode::~ParallelDecode() {
    for (auto &lane : lanes_) {
        {
            std::lock_guard lock(lane->mutex);
            lane->stop = true;
        }
        lane->wake.notify_all();
        lane->thread.join();
        lane->clear();
    }
}

void ParallelDecode::submit(std::vector<AVPacket *> packets) {
    Lane &lane = *lanes_[static_cast<size_t>(submitted_++ % lanes())];
    {
        std::lock_guard lock(lane.mutex);
        lane.in.push_back(std::move(packets));
    }
    lane.wake.notify_all();
}

void ParallelDecode::submit(AVPacket *packet) {
    AVPacket *mine = av_packet_alloc();
    if (mine)
        av_packet_move_ref(mine, packet);
    // Without memory the job is empty: it gives no frame, and the order holds.
    submit(mine ? std::vector<AVPacket *>{mine} : std::vector<AVPacket *>{});
}

int ParallelDecode::collect(AVFrame *out) {
    while (pending() > 0) {
        Lane &lane = *lanes_[static_cast<size_t>(finished_ % lanes())];
        std::unique_lock lock(lane.mutex);
        lane.done.wait(lock, [&] { return !lane.out.empty(); });
        Lane::Entry e = lane.out.front();
        lane.out.pop_front();
        if (e.end) {
            ++finished_;
            continue;
        }
        --lane.frames;
        lock.unlock();
        lane.wake.notify_all();
        av_frame_unref(out);
        int code = e.code;
        if (code == 0 && e.frame)
            av_frame_move_ref(out, e.frame);
        else if (code == 0)
            code = AVERROR_BUG; // a decoder that said it made a frame and gave none
        av_frame_free(&e.frame);
        return code;
    }
    return AVERROR_EOF;
}

void ParallelDecode::flush() {
    for (auto &lane : lanes_) {
        std::unique_lock lock(lane->mutex);
        ++lane->generation;
        lane->clear();
        lane->wake.notify_all();
        lane->done.wait(lock, [&] { return !lane->busy; });
        // Idle, and it takes no job before the next submit.
        lane->decoder->reset();
    }
    submitted_ = finished_ = 0;
}

} // namespace tool
