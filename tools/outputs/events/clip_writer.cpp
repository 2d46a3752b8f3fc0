/*
 * Produces MP4 clips with FFmpeg, either by encoding pictures or by copying the source's
 * compressed packets. For encoding, ClipScaler turns BGR pictures into YUV 4:2:0 frames, open sets
 * up the encoder and the file, and write stamps each frame and drains the finished packets into
 * the muxer. For copying, openCopy and writePacket move packets onto a timeline that starts at the
 * clip's first key frame. Both ways share the file setup and end with close, which finalizes the
 * file. A writer holds one clip at a time, and abandon releases its state at any stage.
 */
#include "outputs/events/clip_writer.hpp"

#include "log.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <thread>

namespace tool {
namespace {

std::string averror(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// A software encoder that takes YUV 4:2:0: hardware ones need a device of
// their own, which a clip should not depend on.
bool usable(const AVCodec *codec) {
    // A null codec is what the lookup by name gives for an encoder this FFmpeg lacks, so it is
    // turned down here.
    if (!codec || !av_codec_is_encoder(codec) || codec->type != AVMEDIA_TYPE_VIDEO ||
        (codec->capabilities & AV_CODEC_CAP_HARDWARE))
        return false;
    // Without a list the encoder does not say which formats it takes, so it is accepted and
    // avcodec_open2 has the last word.
    if (!codec->pix_fmts)
        return true;
    for (const AVPixelFormat *p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; ++p)
        if (*p == AV_PIX_FMT_YUV420P)
            return true;
    return false;
}

} // namespace

ClipScaler::~ClipScaler() {
    sws_freeContext(sws_);
}

cv::Size ClipScaler::clipSize(cv::Size size, int maxWidth) {
    int w = size.width, h = size.height;
    // With a maximum of 500, 1280x720 becomes 500x281 and the rounding below makes it 500x280. A
    // maximum of 0 or less keeps the size apart from that rounding.
    if (maxWidth > 0 && w > maxWidth) {
        h = static_cast<int>(std::lround(static_cast<double>(h) * maxWidth / w));
        w = maxWidth;
    }
    // 4:2:0 wants even sides.
    return {std::max(2, w & ~1), std::max(2, h & ~1)};
}

ClipFrame ClipScaler::convert(const cv::Mat &bgr, double time) {
    if (bgr.empty() || bgr.type() != CV_8UC3)
        return {};
    // The context is tied to the picture size, so a change of size also recomputes the output
    // size. A context that could not be made is tried again on the next picture.
    if (bgr.size() != from_ || !sws_) {
        from_ = bgr.size();
        to_ = clipSize(from_, maxWidth_);
        sws_ = sws_getCachedContext(sws_, from_.width, from_.height, AV_PIX_FMT_BGR24, to_.width,
                                    to_.height, AV_PIX_FMT_YUV420P, SWS_BILINEAR | SWS_ACCURATE_RND,
                                    nullptr, nullptr, nullptr);
        if (!sws_)
            return {};
    }
    std::shared_ptr<AVFrame> frame(av_frame_alloc(), [](AVFrame *f) { av_frame_free(&f); });
    if (!frame)
        return {};
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = to_.width;
    frame->height = to_.height;
    if (av_frame_get_buffer(frame.get(), 0) < 0)
        return {};
    const uint8_t *src[1] = {bgr.data};
    // The row step comes from the matrix, since rows may be padded or belong to a larger picture;
    // width * 3 would then skew the image.
    const int stride[1] = {static_cast<int>(bgr.step[0])};
    sws_scale(sws_, src, stride, 0, from_.height, frame->data, frame->linesize);
    return {std::move(frame), to_, time};
}

ClipWriter::ClipWriter(ClipFormat format) : settings_(std::move(format)) {}

ClipWriter::~ClipWriter() {
    abandon();
}

// Hands the notice out once in the writer's life, however many clips follow.
std::optional<std::string> ClipWriter::takeNotice() {
    if (noticed_ || !notice_)
        return std::nullopt;
    noticed_ = true;
    return notice_;
}

// Frees everything without writing a trailer, so a file already begun stays unfinished on disk.
// The I/O context is closed first because avformat_free_context does not close it. The stream
// belongs to the format context and is merely forgotten. Calling this with nothing open does no
// harm, which lets every error path use it.
void ClipWriter::abandon() {
    avcodec_free_context(&codec_);
    if (format_) {
        if (format_->pb)
            avio_closep(&format_->pb);
        avformat_free_context(format_);
        format_ = nullptr;
    }
    stream_ = nullptr;
}

std::optional<std::string> ClipWriter::open(const std::string &path, int width, int height,
                                            double fps) {
    // A clip still open is dropped here, not finished; close must come first to keep it.
    abandon();
    const AVCodec *codec = nullptr;
    // The names are in order of preference: the first usable one wins, and a later one leads to
    // the notice below.
    for (const auto &name : settings_.encoders)
        if (const AVCodec *c = avcodec_find_encoder_by_name(name.c_str()); usable(c)) {
            codec = c;
            break;
        }
    if (!codec)
        return "no encoder for clips in this FFmpeg";
    encoderName_ = codec->name;
    if (!settings_.encoders.empty() && encoderName_ != settings_.encoders.front() && !notice_)
        notice_ = "clips are encoded with " + encoderName_ + ": this FFmpeg has no " +
                  settings_.encoders.front() +
                  (codec->id == AV_CODEC_ID_H264 ? "" : " (browsers may not play them)");

    // The muxer comes before the encoder because its flags decide below whether the encoder must
    // use global headers.
    if (auto error = createFile(path))
        return error;
    const bool h264 = codec->id == AV_CODEC_ID_H264;
    codec_ = avcodec_alloc_context3(codec);
    if (!codec_) {
        abandon();
        return std::string("out of memory");
    }
    // A rate that is zero, negative or not a number becomes 10, and others are held between 1 and
    // 120.
    fps = std::clamp(fps > 0 ? fps : 10.0, 1.0, 120.0);
    // Media time in ticks: MPEG-4 part 2 takes at most 16 bits of them a second.
    codec_->time_base = AVRational{1, h264 ? 90000 : 1000};
    codec_->framerate = av_d2q(fps, 1000);
    // The duration for packets that the encoder leaves without one: at 25 frames a second, 90000 /
    // 25 = 3600 ticks, or 1000 / 25 = 40 with the coarser clock.
    frameTicks_ = std::max(1LL, std::llround(codec_->time_base.den / fps));
    codec_->width = width;
    codec_->height = height;
    codec_->pix_fmt = AV_PIX_FMT_YUV420P;
    codec_->gop_size = std::max(1, static_cast<int>(std::lround(2 * fps))); // a key frame in 2 s
    codec_->thread_count =
        static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    codec_->rc_max_rate = settings_.maxRate;
    // Two seconds at the peak rate, capped at 2^30 so that the value fits an int.
    codec_->rc_buffer_size = static_cast<int>(std::min(2 * settings_.maxRate, 1L << 30));
    if (h264) {
        av_opt_set(codec_->priv_data, "preset", settings_.preset.c_str(), 0);
        av_opt_set_int(codec_->priv_data, "crf", settings_.crf, 0);
        // Main profile plays everywhere a browser does.
        av_opt_set(codec_->priv_data, "profile", "main", 0);
    } else {
        // No quality factor is set for other encoders, so they aim at an average of half the peak
        // rate.
        codec_->bit_rate = settings_.maxRate / 2;
    }
    // MP4 keeps the codec's parameter sets in its header, not in the packets. The flag has to be
    // set before avcodec_open2 to take effect.
    if (format_->oformat->flags & AVFMT_GLOBALHEADER)
        codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (int e = avcodec_open2(codec_, codec, nullptr); e < 0) {
        abandon();
        return "the encoder " + encoderName_ + " cannot open (" + averror(e) + ")";
    }
    stream_->time_base = codec_->time_base;
    stream_->avg_frame_rate = codec_->framerate;
    // This has to follow avcodec_open2, which fills in the extradata that the file header needs.
    avcodec_parameters_from_context(stream_->codecpar, codec_);
    // A negative value tells write that the next frame is the first and sets the clip's time zero.
    lastPts_ = -1;
    if (auto error = startFile(path))
        return error;
    log(LogLevel::Debug, "a clip encoded with " + encoderName_ + ": " + path);
    return std::nullopt;
}

// Sets up the muxer and its one stream in memory; the file itself is opened in startFile.
std::optional<std::string> ClipWriter::createFile(const std::string &path) {
    if (int e = avformat_alloc_output_context2(&format_, nullptr, "mp4", path.c_str()); e < 0) {
        format_ = nullptr;
        return "the MP4 muxer is missing (" + averror(e) + ")";
    }
    stream_ = avformat_new_stream(format_, nullptr);
    if (!stream_) {
        abandon();
        return std::string("out of memory");
    }
    return std::nullopt;
}

// The stream's codec parameters must be complete by now, as the header is written from them. On
// failure everything is released, so callers just pass the error on.
std::optional<std::string> ClipWriter::startFile(const std::string &path) {
    if (int e = avio_open(&format_->pb, path.c_str(), AVIO_FLAG_WRITE); e < 0) {
        abandon();
        return averror(e);
    }
    AVDictionary *options = nullptr;
    // The index goes in front once the clip is done, so a browser needs no
    // second request for it; an unfinished clip never has its final name.
    av_dict_set(&options, "movflags", "+faststart", 0);
    const int e = avformat_write_header(format_, &options);
    av_dict_free(&options);
    if (e < 0) {
        abandon();
        return averror(e);
    }
    return std::nullopt;
}

// Gives the reason a copy is impossible, or nothing when the packets can go into MP4 as they are.
std::optional<std::string> ClipWriter::cannotCopy(const AVCodecParameters &p) {
    if (p.codec_type != AVMEDIA_TYPE_VIDEO ||
        (p.codec_id != AV_CODEC_ID_H264 && p.codec_id != AV_CODEC_ID_HEVC))
        return std::string("its video is ") + avcodec_get_name(p.codec_id);
    // What browsers play: other depths and samplings are encoded to 4:2:0.
    const auto format = static_cast<AVPixelFormat>(p.format);
    if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P) {
        const char *name = av_get_pix_fmt_name(format);
        return std::string("its pictures are ") + (name ? name : "of no known format") +
               ", not 8-bit 4:2:0";
    }
    if (p.extradata_size <= 0)
        return std::string("its parameter sets do not come ahead of its pictures");
    if (p.width < 2 || p.height < 2)
        return std::string("its picture size is not known");
    return std::nullopt;
}

std::optional<std::string> ClipWriter::openCopy(const std::string &path,
                                                const AVCodecParameters &parameters,
                                                AVRational timeBase) {
    abandon();
    if (auto why = cannotCopy(parameters))
        return why;
    if (auto error = createFile(path))
        return error;
    if (avcodec_parameters_copy(stream_->codecpar, &parameters) < 0) {
        abandon();
        return std::string("out of memory");
    }
    // The source container's tag may mean nothing in MP4; Apple's players
    // take HEVC only as hvc1.
    stream_->codecpar->codec_tag =
        parameters.codec_id == AV_CODEC_ID_HEVC ? MKTAG('h', 'v', 'c', '1') : 0;
    stream_->time_base = timeBase;
    // The muxer may replace the stream's time base when it writes the header, so the packets' own
    // base is kept for rescaling.
    from_ = timeBase;
    started_ = false;
    base_ = shift_ = lastDts_ = 0;
    lastDuration_ = 1;
    if (auto error = startFile(path))
        return error;
    log(LogLevel::Debug, std::string("a clip copied from the source's ") +
                             avcodec_get_name(parameters.codec_id) + " packets: " + path);
    return std::nullopt;
}

// Output time is source time + shift_ - base_, in the source's time base. base_ puts the first key
// frame at 0, and shift_ grows when the source's times jump back. Packets left out on purpose
// return no error.
std::optional<std::string> ClipWriter::writePacket(const AVPacket &packet) {
    if (!copying())
        return std::string("no copied clip is open");
    const bool key = packet.flags & AV_PKT_FLAG_KEY;
    long long dts = packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
    long long pts = packet.pts != AV_NOPTS_VALUE ? packet.pts : dts;
    // This inverts the mapping used below, so the packet comes out at lastDts_ + lastDuration_.
    if (pts == AV_NOPTS_VALUE) // untimed: one frame after the last
        pts = dts = started_ ? lastDts_ + lastDuration_ - shift_ + base_ : 0;
    const bool first = !started_;
    if (first) {
        if (!key)
            return std::nullopt; // nothing decodes before a key frame
        started_ = true;
        base_ = pts;
    } else if (key && dts + shift_ - base_ <= lastDts_) {
        // The source's times went back (a loop, a reopen): on after the last.
        shift_ = lastDts_ + lastDuration_ - (dts - base_);
    }
    long long outPts = pts + shift_ - base_, outDts = dts + shift_ - base_;
    if (outPts < 0)
        return std::nullopt; // a leading picture that needs the GOP before the clip
    // The muxer wants decode times that rise strictly. The first packet is exempt, since its
    // decode time may be negative when it precedes the presentation time.
    if (!first)
        outDts = std::max(outDts, lastDts_ + 1);
    // A picture cannot be shown before it is decoded, and raising the decode time may have passed
    // pts.
    outPts = std::max(outPts, outDts);
    if (packet.duration > 0)
        lastDuration_ = packet.duration;
    lastDts_ = outDts;
    // The clone shares the data but has its own timing fields, so the caller's packet stays as it
    // was.
    AVPacket *out = av_packet_clone(&packet);
    if (!out)
        return std::string("out of memory");
    out->pts = outPts;
    out->dts = outDts;
    // The byte position referred to the source and means nothing in the new file.
    out->pos = -1;
    out->stream_index = stream_->index;
    av_packet_rescale_ts(out, from_, stream_->time_base);
    const int e = av_interleaved_write_frame(format_, out);
    av_packet_free(&out);
    if (e < 0)
        return averror(e);
    return std::nullopt;
}

std::optional<std::string> ClipWriter::write(const ClipFrame &frame) {
    // codec_ is null while a clip is being copied, so pictures are refused then too.
    if (!isOpen() || !codec_ || !frame)
        return std::string("no clip is open");
    if (frame.size != cv::Size(codec_->width, codec_->height))
        return std::string("a frame of another size");
    if (lastPts_ < 0)
        firstTime_ = frame.time;
    // Frames carry their media time; a clock that stalls still moves a tick.
    long long pts = std::llround((frame.time - firstTime_) * codec_->time_base.den);
    // A frame 0.04 s after the first gets 0.04 * 90000 = 3600. If its time equals the last one or
    // lies before it, it gets the last tick plus one, because the encoder needs rising timestamps.
    pts = std::max(pts, lastPts_ + 1);
    // A new reference to the same picture data, so that setting the timestamp and type leaves the
    // caller's frame alone.
    std::unique_ptr<AVFrame, void (*)(AVFrame *)> ref(av_frame_clone(frame.picture.get()),
                                                      [](AVFrame *f) { av_frame_free(&f); });
    if (!ref)
        return std::string("out of memory");
    ref->pts = lastPts_ = pts;
    ref->pict_type = AV_PICTURE_TYPE_NONE;
    if (int e = avcodec_send_frame(codec_, ref.get()); e < 0)
        return "the encoder refused a frame (" + averror(e) + ")";
    // Emptying the encoder after each frame leaves it ready to accept the next one.
    return drain();
}

std::optional<std::string> ClipWriter::drain() {
    AVPacket *packet = av_packet_alloc();
    if (!packet)
        return std::string("out of memory");
    std::optional<std::string> error;
    for (;;) {
        const int e = avcodec_receive_packet(codec_, packet);
        // EAGAIN means that the encoder wants more frames, the normal end after write. EOF comes
        // once close has flushed it.
        if (e == AVERROR(EAGAIN) || e == AVERROR_EOF)
            break;
        if (e < 0) {
            error = "the encoder failed (" + averror(e) + ")";
            break;
        }
        if (packet->duration <= 0)
            packet->duration = frameTicks_;
        av_packet_rescale_ts(packet, codec_->time_base, stream_->time_base);
        packet->stream_index = stream_->index;
        // The muxer takes over the packet's reference and leaves it blank, so the same packet
        // serves the next round.
        if (int w = av_interleaved_write_frame(format_, packet); w < 0) {
            error = averror(w);
            break;
        }
    }
    av_packet_free(&packet);
    return error;
}

std::optional<std::string> ClipWriter::close() {
    if (!isOpen())
        return std::nullopt;
    std::optional<std::string> error;
    if (codec_) {
        // A null frame starts the flush: the encoder gives up the pictures it still holds back,
        // which drain then writes. Without it the clip would lose its last frames.
        if (int e = avcodec_send_frame(codec_, nullptr); e < 0)
            error = "the encoder cannot finish (" + averror(e) + ")";
        if (!error)
            error = drain();
    }
    if (!error)
        if (int e = av_write_trailer(format_); e < 0)
            error = averror(e);
    // Output is buffered, so an earlier write error may surface here and not in the call that
    // caused it.
    if (!error && format_->pb && format_->pb->error < 0)
        error = averror(format_->pb->error);
    // Closing flushes the last bytes and can itself fail, for instance on a full disk, so it is
    // checked here instead of being left to abandon.
    if (!error)
        if (int e = avio_closep(&format_->pb); e < 0)
            error = averror(e);
    // Runs after success and failure alike. After a successful close the I/O pointer is already
    // null, so it is not closed twice.
    abandon();
    return error;
}

} // namespace tool
