// Several decoders over one file, the frames taken back in order.  A file
// whose pieces decode alone (every MJPEG frame; an H.264 group of pictures
// from a key frame) is cut into jobs; job k goes to lane k % n, each lane a
// decoder on a thread of its own, and the caller collects the frames of job
// 0, then of job 1, and so on.  Memory is bounded: at most `jobsPerLane`
// jobs wait or run on a lane, and at most `framesPerLane` decoded frames
// wait on it for the caller (a lane that has that many stops until one is
// taken).  Not for live sources: a frame comes out only when every job
// before it is done, which adds delay.
#pragma once

#include <functional>
#include <memory>
#include <vector>

struct AVFrame;
struct AVPacket;

namespace tool {

// One lane's decoder, called on that lane's thread only.
class LaneDecoder {
  public:
    virtual ~LaneDecoder() = default;
    // Gives each frame (or, for a frame it could not make, the decoder's
    // error and no frame) to `put`, in order; the frame passes to the
    // receiver.  Stops early when `put` answers false (a flush).
    using Put = std::function<bool(int code, AVFrame *frame)>;
    // Decodes one job's packets, in order; they stay the caller's.
    virtual void decode(const std::vector<AVPacket *> &packets, const Put &put) = 0;
    // Forgets what one job left behind, after a flush.
    virtual void reset() {}
};

class ParallelDecode {
  public:
    // One lane per decoder, each on a thread started here.
    ParallelDecode(std::vector<std::unique_ptr<LaneDecoder>> decoders, int jobsPerLane,
                   int framesPerLane);
    ~ParallelDecode();
    ParallelDecode(const ParallelDecode &) = delete;
    ParallelDecode &operator=(const ParallelDecode &) = delete;

    int lanes() const { return static_cast<int>(lanes_.size()); }
    // Jobs submitted and not yet collected to their end.
    long pending() const { return submitted_ - finished_; }
    // As many jobs are in flight as the lanes take: collect first.
    bool full() const { return pending() >= static_cast<long>(jobsPerLane_) * lanes(); }
    // Takes the packets (they are freed once decoded); a job may hold none.
    void submit(std::vector<AVPacket *> packets);
    // One packet as a job of its own: its data moves into the job.
    void submit(AVPacket *packet);
    // The next frame in order into `out`: 0; the decoder's error for a frame
    // it could not make; AVERROR_EOF when no job is pending.
    int collect(AVFrame *out);
    // Drops every job and frame in flight and resets every decoder (a seek).
    void flush();

  private:
    struct Lane;
    std::vector<std::unique_ptr<Lane>> lanes_;
    int jobsPerLane_ = 1;
    long submitted_ = 0, finished_ = 0; // jobs
};

} // namespace tool
