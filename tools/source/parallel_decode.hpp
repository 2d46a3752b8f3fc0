// Several decoders over one file, the frames taken back in order.  A file
// whose pieces decode alone (every MJPEG frame; an H.264 group of pictures
// from an IDR frame) is cut into jobs; job k goes to lane k % n, each lane a
// decoder on a thread of its own that starts on a job's packets as they
// come, and the caller collects the frames of job 0, then of job 1, and so
// on.  Memory is bounded: at most `jobsPerLane` jobs are in flight per lane,
// at most `framesPerLane` decoded frames wait on a lane for the caller (a
// lane that holds that many waits until one is taken), and the caller may
// keep queued packets below `packets`.  Not for live sources: a frame comes
// out only when every job before it is done, which adds delay.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

struct AVFrame;
struct AVPacket;

namespace tool {

// One lane's decoder: decode() and finish() run on the lane's thread,
// reset() on the caller's while the lane is idle.
class LaneDecoder {
  public:
    virtual ~LaneDecoder() = default;
    // Takes each frame made (or, for a frame that could not be made, the
    // decoder's error and no frame), in order; the frame passes to it.  It
    // answers false when the job is being dropped (a flush, the end): the
    // decoder may then stop early.
    using Put = std::function<bool(int code, AVFrame *frame)>;
    // One packet of the job in hand; it stays the caller's.
    virtual void decode(const AVPacket &packet, const Put &put) = 0;
    // The job is whole: the frames the decoder still holds, then it is ready
    // for a job that owes nothing to this one.
    virtual void finish(const Put &) {}
    // Forgets a job left half done, after a flush.
    virtual void reset() {}
};

class ParallelDecode {
  public:
    struct Limits {
        int jobsPerLane = 2;   // jobs waiting or being decoded, per lane
        int framesPerLane = 2; // decoded frames waiting for the caller, per lane
        long packets = 0;      // packets given and not yet decoded (room()); 0: any number
    };
    // One lane per decoder, each on a thread started here.
    ParallelDecode(std::vector<std::unique_ptr<LaneDecoder>> decoders, Limits limits);
    ~ParallelDecode();
    ParallelDecode(const ParallelDecode &) = delete;
    ParallelDecode &operator=(const ParallelDecode &) = delete;

    int lanes() const { return static_cast<int>(lanes_.size()); }
    // Jobs begun and not yet collected to their end.
    long pending() const { return begun_ - finished_; }
    // As many jobs are in flight as the lanes take: collect before begin().
    bool full() const;
    // Fewer packets wait than the limit: add() may go on.
    bool room() const;

    // A job on the next lane, ending the one open; false (and nothing
    // begun) when full().
    bool begin();
    // A packet of the open job; its data moves into the job.
    void add(AVPacket *packet);
    // The open job is whole (its lane drains its decoder); no-op without one.
    void end();
    // A job of one packet, when not full(): begin, add, end.
    bool submit(AVPacket *packet);

    // The next frame in order into `out`, waiting for it: 0; the decoder's
    // error for a frame it could not make; AVERROR_EOF when no job is
    // pending; AVERROR(EAGAIN) when the open job has decoded every packet it
    // was given and has no frame ready (add more, or end it).
    int collect(AVFrame *out);
    // Drops every job and frame in flight and resets every decoder (a seek).
    void flush();

  private:
    struct Lane;
    std::vector<std::unique_ptr<Lane>> lanes_;
    Limits limits_;
    bool open_ = false;             // a job takes packets
    long begun_ = 0, finished_ = 0; // jobs
    std::atomic<long> queued_{0};   // packets given and not yet decoded
};

} // namespace tool
