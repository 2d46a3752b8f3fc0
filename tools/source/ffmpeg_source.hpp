// The command's own source for files and network URLs, over FFmpeg's
// libraries: demux, decode on the decoder's own threads, and convert each
// frame once, by one swscale call, into a buffer the caller owns.  Every
// blocking call (the open and each read) is bounded by an interrupt callback
// that also answers a stop request at once, so no call is ever left behind on
// a thread that cannot be stopped.
#pragma once

#include "source/working_size.hpp"

#include <vedrano.h>

#include <opencv2/core/mat.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

struct AVFrame;
struct SwsContext;

namespace tool {

class PacketSink;

struct FfmpegSettings {
    double timeout = 5.0;              // seconds for the open and for each frame
    int32_t decoderThreads = 0;        // 0: the decoder's own choice
    std::string rtspTransport = "tcp"; // tcp or udp
    bool live = false;
    DetectSize detectSize;      // the working picture asked for
    int32_t cols = 8, rows = 6; // the grid it is chosen for
    // Given every packet of the video stream as it is demuxed, when it
    // wants the stream; seconds as seconds() counts them.
    PacketSink *packets = nullptr;
};

// One swscale conversion of a decoded frame into 8-bit BGR, its context kept
// from frame to frame.  One per thread.
class FrameScaler {
  public:
    FrameScaler() = default;
    ~FrameScaler();
    FrameScaler(const FrameScaler &) = delete;
    FrameScaler &operator=(const FrameScaler &) = delete;
    // The part `width` x `height` of `frame` from its top left (0: all of it)
    // into `out`, of any size.  At the same size it is the conversion OpenCV's
    // own reader makes, so the pixels equal what the library would read; a
    // smaller picture averages the pixels each of its own covers, or, when
    // planar YUV is shrunk by a whole factor in height, those of the middle
    // row it covers.
    bool convert(const AVFrame &frame, cv::Mat &out, int32_t width = 0, int32_t height = 0);

  private:
    SwsContext *context_ = nullptr;
};

// Scales `frame` into the working picture `work` so that every pixel keeps
// its cell: the part of the frame that a cols x rows grid covers goes onto
// the part of `work` the grid covers (the rest of `work` is left black and
// unexamined); `native` maps the whole frame onto the whole picture.
bool fitWorking(FrameScaler &scaler, const AVFrame &frame, cv::Mat &work, bool native, int32_t cols,
                int32_t rows);

class FfmpegSource {
  public:
    enum class Read {
        Frame,    // a new frame is decoded
        End,      // the stream ended
        TimedOut, // no frame within the timeout
        Stopped,  // a stop was asked for
        Failed    // a read or the decoder failed; why() says how
    };

    // Opens `url` and decodes its first frame, all within the timeout; null
    // and `error` when it cannot.  `cancel` (with SIGINT and SIGTERM) ends any
    // wait at once; it must outlive the source.
    static std::unique_ptr<FfmpegSource> open(const std::string &url,
                                              const FfmpegSettings &settings,
                                              const std::atomic<bool> &cancel, std::string &error);
    ~FfmpegSource();
    FfmpegSource(const FfmpegSource &) = delete;
    FfmpegSource &operator=(const FfmpegSource &) = delete;

    // The source's picture size, rate and length as the container tells them.
    const VedranoSourceInfo &info() const { return info_; }
    // The working picture chosen at the open, and the decoder's reduction.
    const WorkingSize &working() const { return working_; }

    // Decodes the next frame (the first one comes from the open).  Packets
    // the decoder refuses are skipped and counted.
    Read read();
    const std::string &why() const { return why_; }
    // The last decoded frame, valid until the next read or rewind.
    const AVFrame *frame() const { return frame_; }
    // The decoded picture's size (frame() may be smaller: see mappedFor).
    int32_t width() const { return sourceWidth_; }
    int32_t height() const { return sourceHeight_; }
    // The grid in force, for decoders that map each frame onto the working
    // picture themselves.
    void setGrid(int32_t cols, int32_t rows);
    // frame() is already the working picture (8-bit BGR), mapped for a grid
    // of cols x rows: true, and the grid.
    bool mappedFor(int32_t &cols, int32_t &rows) const;
    // Media seconds of the last frame from the stream's start (its
    // timestamps, else position over the rate) and its index since the open
    // or the last rewind.
    double seconds() const { return seconds_; }
    int64_t position() const { return delivered_ - 1; }

    // Lets an H.264 or HEVC decoder skip the frames no other frame refers to
    // (the caller takes fewer frames than the stream has); positions then
    // follow the timestamps.
    void skipNonReference(bool skip);

    // Back to the first frame of a file: false when it cannot seek.
    bool rewind();

    // Decoders that work at once on whole GOPs of an H.264 file; 0 when
    // the stream is decoded in order on one.
    int gopDecoders() const;

    // Packets the decoder refused, and frames it gave with errors.
    long corrupt() const { return corrupt_; }
    // The last frame's size differs from the one before it.
    bool resized() const { return resized_; }

    struct Impl;

  private:
    explicit FfmpegSource(std::unique_ptr<Impl> impl);
    Read decodeNext();

    std::unique_ptr<Impl> impl_;
    VedranoSourceInfo info_{};
    WorkingSize working_;
    AVFrame *frame_ = nullptr;
    bool firstPending_ = false;
    double seconds_ = 0.0;
    int64_t delivered_ = 0;
    int64_t lastAt_ = INT64_MIN; // the last frame's timestamp, for positions while skipping
    long corrupt_ = 0;
    bool resized_ = false;
    int32_t sourceWidth_ = 0, sourceHeight_ = 0;
    uint32_t mappedGrid_ = 0; // cols << 16 | rows of a mapped frame(); 0 when it is not
    std::string why_;
};

} // namespace tool
