// The demuxed packets of the source's video stream, for an output that keeps
// them as they are (event clips copied from an H.264 source, never decoded
// or encoded again).  The source thread calls the sink; the output attaches
// before the source opens and detaches before it finishes.
#pragma once

extern "C" {
#include <libavutil/rational.h>
}

#include <mutex>

struct AVCodecParameters;
struct AVPacket;

namespace tool {

class PacketSink {
  public:
    virtual ~PacketSink() = default;
    // A stream begins (an open or a reopen).  Whether its packets are
    // wanted.  A live source's may be dropped; a file's are waited for.
    virtual bool stream(const AVCodecParameters &parameters, AVRational timeBase, bool live) = 0;
    // One packet, in decode order, with the media seconds it shows at on the
    // detector's clock.  Its data is the caller's: keep a reference, not it.
    virtual void packet(const AVPacket &packet, double time) = 0;
};

// Where the source hands its packets: to one sink while one is attached,
// else nowhere (the source then reads them for its decoder alone).
class PacketFeed : public PacketSink {
  public:
    void attach(PacketSink *sink) {
        std::lock_guard lock(mutex_);
        sink_ = sink;
    }
    // Waits for a call in progress: after it the sink is never called again.
    void detach() { attach(nullptr); }

    bool stream(const AVCodecParameters &parameters, AVRational timeBase, bool live) override {
        std::lock_guard lock(mutex_);
        return sink_ && sink_->stream(parameters, timeBase, live);
    }
    void packet(const AVPacket &packet, double time) override {
        std::lock_guard lock(mutex_);
        if (sink_)
            sink_->packet(packet, time);
    }

  private:
    std::mutex mutex_;
    PacketSink *sink_ = nullptr;
};

} // namespace tool
