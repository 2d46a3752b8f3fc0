/*
 * Runs one thread per decoder and hands the frames back in job order. begin(), add() and end()
 * queue packets on the lane picked by the job number, a null packet closing the job; the lane's
 * thread decodes them and leaves frames, errors and one end entry in its out queue. collect()
 * takes from the lane of the oldest job and goes on to the next lane at an end entry. A lane's
 * mutex guards its queues, but the job counters and open_ have no lock, so the calls that use them
 * belong on one thread.
 */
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
    std::atomic<long> *queued = nullptr;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake; // to the lane: a packet, room for a frame, a flush or the stop
    std::condition_variable done; // to the caller: an entry, or the lane idle
    std::deque<AVPacket *> in;    // null: the job ends
    std::deque<Entry> out;
    int frames = 0; // entries in `out` that are not ends
    bool busy = false, stop = false;
    // A flush moves it on: what the job in hand still gives is dropped.
    unsigned long generation = 0;

    // The caller holds the mutex or has already joined the thread. A packet the thread has taken
    // out of the queue is not touched here: run() frees and uncounts that one itself, so the
    // shared count stays exact.
    void clear() {
        for (AVPacket *&p : in)
            if (p) {
                av_packet_free(&p);
                --*queued;
            }
        in.clear();
        for (Entry &e : out)
            av_frame_free(&e.frame);
        out.clear();
        frames = 0;
    }
    // Runs on the lane's thread, called back by the decoder, and owns the frame from here on, so a
    // refusal frees it. It blocks while framesMax frames wait, which holds the decoder back. `of`
    // is the generation the packet was taken under; once a flush has moved generation on, a late
    // frame no longer matches and is dropped.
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
            AVPacket *packet = in.front();
            in.pop_front();
            busy = true;
            const unsigned long of = generation;
            // Unlocked while decoding: put() takes this same mutex, and collect() needs it to make
            // room.
            lock.unlock();
            const LaneDecoder::Put put = [this, of](int code, AVFrame *f) {
                return this->put(of, code, f);
            };
            // Noted now because av_packet_free() sets the pointer to null, after which a decoded
            // packet would look like a job's end.
            const bool ends = !packet;
            if (packet) {
                decoder->decode(*packet, put);
                av_packet_free(&packet);
                --*queued;
            } else {
                decoder->finish(put);
            }
            lock.lock();
            busy = false;
            // The end entry bypasses put() and is not counted in frames, so a full lane still
            // accepts it. After a flush none is added, or collect() would count a job that is
            // gone.
            if (ends && of == generation)
                out.push_back({0, nullptr, true});
            done.notify_all();
        }
    }
    void push(AVPacket *packet) {
        {
            std::lock_guard lock(mutex);
            in.push_back(packet);
        }
        wake.notify_all();
    }
};

ParallelDecode::ParallelDecode(std::vector<std::unique_ptr<LaneDecoder>> decoders, Limits limits)
    : limits_(limits) {
    limits_.jobsPerLane = std::max(1, limits_.jobsPerLane);
    for (auto &decoder : decoders) {
        auto lane = std::make_unique<Lane>();
        lane->decoder = std::move(decoder);
        lane->framesMax = std::max(1, limits_.framesPerLane);
        lane->queued = &queued_;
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

bool ParallelDecode::full() const {
    // With 4 lanes of 2 jobs each, the 8th pending job makes it full. Without lanes the limit is
    // 0, so begin() refuses and no modulo by zero is reached.
    return pending() >= static_cast<long>(limits_.jobsPerLane) * lanes();
}

bool ParallelDecode::room() const {
    return limits_.packets <= 0 || queued_.load() < limits_.packets;
}

bool ParallelDecode::begin() {
    if (full())
        return false;
    end();
    ++begun_;
    open_ = true;
    return true;
}

void ParallelDecode::add(AVPacket *packet) {
    AVPacket *mine = open_ ? av_packet_alloc() : nullptr;
    if (!mine)
        return; // without memory the job goes short: its frames are missing, the order holds
    av_packet_move_ref(mine, packet);
    // Counted before the push, since the lane may decode the packet and subtract it at once.
    ++queued_;
    // Jobs count from 0: with 3 lanes and begun_ at 5, the open job is 4 and goes to lane 1.
    lanes_[static_cast<size_t>((begun_ - 1) % lanes())]->push(mine);
}

void ParallelDecode::end() {
    if (!open_)
        return;
    open_ = false;
    lanes_[static_cast<size_t>((begun_ - 1) % lanes())]->push(nullptr);
}

bool ParallelDecode::submit(AVPacket *packet) {
    if (!begin())
        return false;
    add(packet);
    end();
    return true;
}

int ParallelDecode::collect(AVFrame *out) {
    while (pending() > 0) {
        Lane &lane = *lanes_[static_cast<size_t>(finished_ % lanes())];
        // The open job gives nothing more until it has more packets.
        const bool waitsForPackets = open_ && pending() == 1;
        std::unique_lock lock(lane.mutex);
        lane.done.wait(lock, [&] {
            return !lane.out.empty() || (waitsForPackets && lane.in.empty() && !lane.busy);
        });
        if (lane.out.empty())
            return AVERROR(EAGAIN);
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
        // The order matters: the new generation makes put() refuse, clear() leaves the thread
        // nothing more to take, and only then does the wait for an idle lane surely end.
        ++lane->generation;
        lane->clear();
        lane->wake.notify_all();
        lane->done.wait(lock, [&] { return !lane->busy; });
        // Idle, and given nothing before the next begin().
        lane->decoder->reset();
    }
    open_ = false;
    begun_ = finished_ = 0;
}

} // namespace tool
