// Event clips as MP4 through FFmpeg's libraries: frames converted to YUV 4:2:0
// at a bounded size, encoded as H.264 (libx264) when this FFmpeg has it, and
// the index written at the front so that a browser plays the clip at once.
#pragma once

#include <opencv2/core/mat.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

struct AVFrame;
struct AVCodecContext;
struct AVCodecParameters;
struct AVFormatContext;
struct AVPacket;
struct AVStream;
struct SwsContext;

namespace tool {

struct ClipFormat {
    int maxWidth = 1280; // wider pictures are shrunk to this width
    int crf = 23;        // libx264's constant quality
    // The cheapest preset: a live source drops what its encoder cannot keep up with.
    std::string preset = "ultrafast";
    long maxRate = 4000000; // bits a second the encoder keeps under
    // Tried in order; the first one this FFmpeg has writes the clips.
    std::vector<std::string> encoders = {"libx264", "libopenh264", "mpeg4"};
};

// One frame as a clip takes it: YUV 4:2:0 at the clip's size, and its media time.
struct ClipFrame {
    std::shared_ptr<AVFrame> picture;
    cv::Size size;
    double time = 0.0;
    explicit operator bool() const { return picture != nullptr; }
};

// Converts BGR pictures to clip frames (shrunk to the format's width).
class ClipScaler {
  public:
    explicit ClipScaler(int maxWidth = 1280) : maxWidth_(maxWidth) {}
    ~ClipScaler();
    ClipScaler(const ClipScaler &) = delete;
    ClipScaler &operator=(const ClipScaler &) = delete;

    // An empty frame when `bgr` is not 8-bit BGR or memory runs out.
    ClipFrame convert(const cv::Mat &bgr, double time);
    // The size a picture of `size` has in a clip: even, at most maxWidth wide.
    static cv::Size clipSize(cv::Size size, int maxWidth);

  private:
    int maxWidth_;
    SwsContext *sws_ = nullptr;
    cv::Size from_, to_;
};

// One clip at a time: encoded from frames that come already converted, or
// copied from a source's H.264 (or HEVC) packets as they are.
class ClipWriter {
  public:
    explicit ClipWriter(ClipFormat format = {});
    ~ClipWriter(); // an open clip is abandoned, its file left as it is
    ClipWriter(const ClipWriter &) = delete;
    ClipWriter &operator=(const ClipWriter &) = delete;

    // Starts an MP4 at `path` for frames of `width` x `height` coming about
    // `fps` a second.  On failure: the reason.
    std::optional<std::string> open(const std::string &path, int width, int height, double fps);
    bool isOpen() const { return format_ != nullptr; }
    // Frames must come in time order; a frame of another size is refused.
    std::optional<std::string> write(const ClipFrame &frame);
    // Flushes the encoder and writes the index: the file is then whole.
    std::optional<std::string> close();
    // Drops the clip without finishing it.
    void abandon();

    // Why packets of a stream like `parameters` cannot go into a clip as they
    // are (not H.264 or HEVC, not 8-bit 4:2:0, no parameter sets), or nothing.
    static std::optional<std::string> cannotCopy(const AVCodecParameters &parameters);
    // Starts an MP4 at `path` that takes the packets of a stream like
    // `parameters`, timed in `timeBase`, with no encoder.
    std::optional<std::string> openCopy(const std::string &path,
                                        const AVCodecParameters &parameters, AVRational timeBase);
    bool copying() const { return isOpen() && !codec_; }
    // A packet in decode order, the first one a key frame.  Its times start
    // the clip at 0 and never go back (a loop or a reopen goes on after the
    // last); pictures that come before the first key frame are left out.
    std::optional<std::string> writePacket(const AVPacket &packet);

    // The encoder of the last clip opened ("libx264").
    const std::string &encoder() const { return encoderName_; }
    // Said once, when the first choice of encoder is missing and another is used.
    std::optional<std::string> takeNotice();

  private:
    std::optional<std::string> drain();
    std::optional<std::string> createFile(const std::string &path);
    std::optional<std::string> startFile(const std::string &path);

    ClipFormat settings_;
    AVFormatContext *format_ = nullptr;
    AVCodecContext *codec_ = nullptr;
    AVStream *stream_ = nullptr;
    std::string encoderName_;
    std::optional<std::string> notice_;
    bool noticed_ = false;
    double firstTime_ = 0.0;
    long long lastPts_ = -1, frameTicks_ = 1;
    // A copied clip: the packets' time base, the first key frame's time, the
    // shift that keeps times going on after a jump back, the last times out.
    AVRational from_{1, 90000};
    long long base_ = 0, shift_ = 0, lastDts_ = 0, lastDuration_ = 1;
    bool started_ = false;
};

} // namespace tool
