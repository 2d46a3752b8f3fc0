// Pictures and clips of motion events: painted snapshots written at once, and
// MP4 clips cut from a ring of recent frames and encoded on a thread of their
// own, or, from an H.264 source, from a ring of its packets copied as they
// are; each written under a temporary name and put in place when whole and synced.
#pragma once

#include "outputs/events/clip_writer.hpp"
#include "source/packet_feed.hpp"

#include <opencv2/core/mat.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tool {

struct EventFileSettings {
    std::string snapshotDir; // empty: no snapshots
    std::string format = "jpg";
    std::string clipDir;          // empty: no clips
    double pre = 2.0, post = 2.0; // media seconds around a clip's event
    long keep = 0;                // events whose files stay; 0 keeps all
    // Bounds the frames held for pre-roll and waiting for the encoder.
    std::size_t memoryBudget = std::size_t(256) << 20;
    ClipFormat clip;
    // Whether the source is live, asked as frames come: a live source's
    // frames are dropped (and counted) when the encoder falls behind, a
    // file's wait for it.  Unset: a file.
    std::function<bool()> live;
    // The source's packets: clips copy them when they can, and are encoded
    // only otherwise.  Null: clips are always encoded.
    std::shared_ptr<PacketFeed> packets;
    // Media seconds without a key frame after which clips are encoded instead
    // (the packets held for a clip's pre-roll go back to its key frame).
    double longGop = 10.0;
};

// "YYYYMMDD-HHMMSS.mmm-fNNNNNNNNN": wall-clock UTC, then the frame, so that
// names sort by time.
std::string eventFileId(long frame);

// Whether `name` is one of the files this writer makes, and if so its id.
std::optional<std::string> eventIdOf(const std::string &name);

// Removes the files of all but the newest `keep` events in `dirs`.
void pruneEventFiles(const std::vector<std::string> &dirs, long keep);

class EventFiles : public PacketSink {
  public:
    explicit EventFiles(EventFileSettings settings);
    ~EventFiles();
    EventFiles(const EventFiles &) = delete;
    EventFiles &operator=(const EventFiles &) = delete;

    // Creates the folders; a message when one cannot be made or written.
    std::optional<std::string> prepare();
    bool snapshots() const { return !settings_.snapshotDir.empty(); }
    bool clips() const { return !settings_.clipDir.empty(); }

    // Every processed frame, in order: feeds the ring and any open clip.
    void frame(const cv::Mat &picture, double time);
    // Clips are copied from the source's packets, which carry its pictures:
    // a frame then gives frameTime() instead of frame().
    bool copying() const { return copying_; }
    void frameTime(double time);
    // The path written, or empty (with failure() set) when it could not be.
    std::string snapshot(const std::string &id, const char *which, const cv::Mat &painted);
    // Opens a clip that starts with the ring's frames; returns its final path.
    std::string startClip(const std::string &id);
    // The open clip goes on until `time` plus the post-roll.
    void endClip(double time);
    // The open clip is closed at once with what it has, its post-roll cut
    // short: no frame comes to fill it (the source is lost).
    void cutClip();
    // Closes any open clip at once and waits for the encoder.
    void finish();
    // Snapshot-only events are pruned here; clips prune when they are done.
    void prune();

    std::optional<std::string> failure() const;
    long droppedFrames() const { return dropped_; }

    // The source's packets, on its thread (PacketSink).
    bool stream(const AVCodecParameters &parameters, AVRational timeBase, bool live) override;
    void packet(const AVPacket &packet, double time) override;

  private:
    struct PacketFree {
        void operator()(AVPacket *p) const;
    };
    using PacketRef = std::unique_ptr<AVPacket, PacketFree>;
    // Frames (or packets) go to the writer thread as they come; it keeps the
    // ring (the pre-roll, converted for the clip, or the packets from the key
    // frame before it) and writes while a clip is open.
    struct Job {
        enum Kind { Open, Frame, Close, Stream, Packet, Time } kind = Close;
        Job() = default;
        explicit Job(Kind k, double t = 0, cv::Mat p = {}, std::string to = {})
            : kind(k), picture(std::move(p)), time(t), path(std::move(to)) {}
        cv::Mat picture;
        double time = 0; // a frame's or packet's; an opening clip's event
        std::string path;
        PacketRef packet;
        std::shared_ptr<const AVCodecParameters> parameters; // a stream's
        AVRational timeBase{1, 1};
        bool copy = false; // a stream whose packets clips copy
        long lost = 0;     // packets of a live source dropped before this one
    };
    static std::size_t bytesOf(const Job &job);
    void push(Job job);
    void closeClip();
    void run();
    void fail(std::string message);

    EventFileSettings settings_;
    std::atomic<long> fed_{0};   // frames and packets handed to the writer
    std::deque<double> skipped_; // times of frames dropped before a clip opened
    double lastTime_ = 0;
    bool clipOpen_ = false, clipEnding_ = false;
    double clipEndsAt_ = 0;

    std::thread writer_;
    mutable std::mutex mutex_;
    std::condition_variable wake_, room_;
    std::deque<Job> jobs_;
    std::size_t queuedBytes_ = 0;
    bool stop_ = false;
    std::optional<std::string> failure_;
    long failures_ = 0;
    std::atomic<long> dropped_{0};
    std::atomic<bool> copying_{false}, fellBack_{false}, packetsLive_{false};
    long lostPackets_ = 0; // dropped since the last one queued
};

} // namespace tool
