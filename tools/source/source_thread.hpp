// The command's frame source on a thread of its own.  It opens the source,
// reads into a small ring of buffers allocated once, and hands frames over:
// only the newest for a live source (a slow detector never builds a queue),
// every frame in order for a file.  It reconnects a lost live source with
// backoff, and a watchdog turns a call that hangs past the timeout into a
// note, so the command never waits on a source for longer than it said.
#pragma once

#include "source/working_size.hpp"

#include <vedrano.h>

#include <opencv2/core/mat.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct AVFrame;

namespace tool {

struct SourceOptions;
class PacketFeed;

struct SourcePlan {
    std::string name;              // the source as given, for messages
    std::optional<int32_t> camera; // a camera index, else `name` is opened
    bool live = false;             // cameras and network streams
    bool ownTimeout = false;       // the reader bounds its opens and reads (FFmpeg)
    bool ffmpeg = false;           // files and URLs: the command's FFmpeg source
    int32_t decoderThreads = 0;    // FFmpeg's decoder threads; 0 its own choice
    std::string rtspTransport = "tcp";
    DetectSize detectSize;      // the working picture asked for
    int32_t cols = 8, rows = 6; // the grid at the open
    double detectFps = 0;       // a live source's frames a second taken at the start; 0 all
    bool reconnect = false;
    double reconnectFor = 60.0; // seconds; 0 for ever
    double timeout = 5.0;       // seconds
    bool loop = false;
    // Where an FFmpeg source's video packets go, timed on the detector's clock.
    std::shared_ptr<PacketFeed> packets;
};

// Cameras, /dev/video* and network URLs are live; paths and patterns are not.
bool isLiveSource(const std::string &source, bool cameraIndex);
// How the command holds the source the options name.
SourcePlan describeSource(const SourceOptions &options, const std::string &name,
                          std::optional<int32_t> camera);

enum class SourceNote {
    Frame,      // not a note: `picture` holds a frame
    Opened,     // info() is valid from here on
    OpenFailed, // `reason` says why; the thread has ended
    Lost,       // a live source stopped giving frames
    Back,       // it gives frames again; the reference should be renewed
    Resized,    // the picture size changed (mid-stream or at a reopen); `reason` says how,
                // the item the sizes, and the reference should be renewed
    GaveUp,     // lost for good; the thread has ended
    EndedEarly, // a file ended before its known length; the thread has ended
    Ended       // a file ended normally; the thread has ended
};

struct SourceItem {
    SourceNote note = SourceNote::Frame;
    std::string reason;
    int slot = -1;              // a frame's buffer, to be released
    cv::Mat *picture = nullptr; // the working picture, 8-bit BGR
    // The decoded frame behind it (FFmpeg sources only), held with the slot,
    // and the grid the working picture is mapped for.  An FFmpeg frame is
    // mapped by the consumer (mapPicture), on its own thread: the source
    // thread only decodes, and the picture is fresh in the detector's cache.
    const AVFrame *decoded = nullptr;
    int32_t cols = 0, rows = 0;
    bool unmapped = false; // `picture` is still to be made from `decoded`
    double time = 0.0;     // media seconds, never decreasing
    long sourceFrame = 0;  // position in the source
    // Resized: the source's new picture size and the working picture its
    // frames come in from now on.
    int32_t width = 0, height = 0;
    WorkingSize working;
};

class FrameScaler;
// Makes an item's working picture from its decoded frame, when it is still
// to be made, for a grid of cols x rows (a grid changed since the source
// read it is mapped anew); false when the conversion fails.
bool mapPicture(const SourceItem &item, FrameScaler &scaler, bool native, int32_t cols,
                int32_t rows);

class SourceThread {
  public:
    explicit SourceThread(SourcePlan plan);
    // Stops the thread without waiting; one stuck in a call is abandoned.
    ~SourceThread();
    SourceThread(const SourceThread &) = delete;
    SourceThread &operator=(const SourceThread &) = delete;

    void start();
    // The next frame or note, waiting at most `wait`; false when none came.
    bool next(SourceItem &item, std::chrono::milliseconds wait);
    // Gives a frame's buffer back to the ring.
    void release(int slot);
    // Asks the thread to end and waits at most `grace`; false when it is
    // still inside a call that cannot be interrupted.
    bool stop(std::chrono::milliseconds grace);

    const SourcePlan &plan() const { return plan_; }
    // The source's facts at the open, valid once Opened has been seen; a
    // Resized note gives the sizes that follow.
    const VedranoSourceInfo &info() const;
    // Failed reads of a live source that were skipped, not a loss.
    long skippedFrames() const;
    // Packets the decoder refused and frames it gave with errors, so far.
    long corrupt() const;
    // Frames of a live source left for a newer one before the detector took them.
    long droppedFrames() const;
    // Wall seconds spent reading and decoding frames, so far.
    double readSeconds() const;
    // The working picture at the open, valid once Opened has been seen.
    const WorkingSize &working() const;
    // The grid the working pictures are mapped for from now on.
    void setGrid(int32_t cols, int32_t rows);
    // A live source's frames a second from now on (0: all): the rest are
    // dropped before they are converted, and an H.264 or HEVC decoder skips
    // the frames nothing refers to when the stream is far faster.
    void setDetectFps(double rate);

    struct Shared;

  private:
    SourcePlan plan_;
    std::shared_ptr<Shared> shared_;
    bool started_ = false;
};

} // namespace tool
