// MJPEG pictures decoded by libjpeg-turbo, reduced by its scaled inverse
// DCT and converted to BGR in the same pass.  At 1/2 and 1/4 it costs a
// fifth less than FFmpeg's decoder at the same reduction followed by the
// scaler (1080p at 1/4: 6.9 against 8.4 ms a frame), and the picture it
// gives is the working picture itself.
#pragma once

#include <cstdint>

struct AVBufferPool;
struct AVFrame;
struct AVPacket;

namespace tool {

class JpegDecoder {
  public:
    // Pictures of `width` x `height` (as the container says) at 1/2^reduce
    // each way.
    JpegDecoder(int32_t width, int32_t height, int32_t reduce);
    ~JpegDecoder();
    JpegDecoder(const JpegDecoder &) = delete;
    JpegDecoder &operator=(const JpegDecoder &) = delete;

    // The packet's picture into `out` as 8-bit BGR, its timestamps the
    // packet's; a picture decoded with warnings (cut or damaged data) is
    // flagged as damaged.  0; AVERROR_INVALIDDATA when it cannot be decoded,
    // AVERROR(ENOSYS) when the stream is of a kind this decoder does not
    // take at all (another size, interlaced fields, CMYK): then FFmpeg's
    // decoder must.
    int decode(const AVPacket &packet, AVFrame *out);

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }

  private:
    struct State;
    State *state_ = nullptr;
    AVBufferPool *pool_ = nullptr;
    int32_t reduce_ = 0;
    int32_t width_ = 0, height_ = 0; // the picture it gives
    int32_t stride_ = 0;
};

} // namespace tool
