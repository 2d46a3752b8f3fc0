#include "source/ffmpeg_source.hpp"

#include "run_control.hpp"
#include "source/jpeg_decoder.hpp"
#include "source/packet_feed.hpp"
#include "text.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace tool {

using Clock = std::chrono::steady_clock;

namespace {

// Whether an H.264 packet holds an IDR slice, which nothing before it is
// referred to across: its NAL units length-prefixed (`lengthSize` bytes, as
// MP4 keeps them) or, with 0, after Annex B start codes.
bool holdsIdr(const AVPacket &packet, int lengthSize) {
    const uint8_t *d = packet.data;
    const size_t n = packet.size > 0 ? static_cast<size_t>(packet.size) : 0;
    constexpr int kIdr = 5;
    if (lengthSize > 0) {
        for (size_t i = 0; i + static_cast<size_t>(lengthSize) < n;) {
            size_t length = 0;
            for (int k = 0; k < lengthSize; ++k)
                length = length << 8 | d[i++];
            if (length == 0 || length > n - i)
                return false;
            if ((d[i] & 0x1F) == kIdr)
                return true;
            i += length;
        }
        return false;
    }
    for (size_t i = 0; i + 3 < n; ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && (d[i + 3] & 0x1F) == kIdr)
            return true;
    return false;
}

// How an H.264 lane makes each frame's working picture on its own thread.
struct LaneMapping {
    DetectSize asked;           // --detect-size
    int32_t cols = 0, rows = 0; // the grid working sizes are chosen for (the open's)
    const std::atomic<uint32_t> *grid = nullptr; // the grid in force: cols << 16 | rows
};

// Several decoder contexts at once, each on units of its own, the frames
// taken back in the stream's order.  Every MJPEG packet stands alone and
// libavcodec's MJPEG decoder has no frame threads: each packet is a unit,
// packet k decoded by lane k % n; a reduced picture by libjpeg-turbo, scaled
// and in BGR at once, with FFmpeg's decoder for what it refuses.  An H.264
// file's closed GOPs stand alone too: each run from an IDR packet to the next
// is a unit, decoded by one single-threaded context that is drained at its
// end (frame threads cost a third more CPU per frame).  A lane that runs
// ahead holds working-size pictures, made on its thread while the decoded
// frame is in its cache, at most `held` of them.
class Lanes {
  public:
    Lanes(const AVCodec *codec, const AVCodecParameters *parameters, AVRational timeBase,
          int lowres, int count, const LaneMapping *mapping = nullptr,
          AVDiscard skipLoopFilter = AVDISCARD_DEFAULT)
        : reduced_(lowres > 0), mapping_(mapping) {
        if (mapping && parameters->extradata_size > 4 && parameters->extradata[0] == 1)
            lengthSize_ = (parameters->extradata[4] & 3) + 1;
        for (int i = 0; i < count; ++i) {
            auto lane = std::make_unique<Lane>();
            lane->context = avcodec_alloc_context3(codec);
            lane->decoded = av_frame_alloc();
            if (!lane->context || !lane->decoded ||
                avcodec_parameters_to_context(lane->context, parameters) < 0)
                return;
            lane->context->pkt_timebase = timeBase;
            lane->context->thread_count = 1;
            lane->context->lowres = lowres;
            lane->context->skip_loop_filter = skipLoopFilter;
            if (avcodec_open2(lane->context, codec, nullptr) < 0)
                return;
            if (lowres > 0)
                lane->jpeg =
                    std::make_unique<JpegDecoder>(parameters->width, parameters->height, lowres);
            lane->mapping = mapping;
            lane->queued = &queued_;
            Lane *l = lane.get();
            lane->thread = std::thread([l] { l->run(); });
            lanes_.push_back(std::move(lane));
        }
    }
    ~Lanes() {
        for (auto &lane : lanes_) {
            {
                std::lock_guard lock(lane->mutex);
                lane->stop = true;
            }
            lane->wake.notify_all();
            lane->thread.join();
        }
    }
    bool ok(int count) const { return static_cast<int>(lanes_.size()) == count; }
    int count() const { return static_cast<int>(lanes_.size()); }
    // Working pictures an H.264 lane holds at most, and GOPs longer than
    // that are not worth the lanes (a lane waits once it holds them).
    static constexpr int kHeld = 64;

    // Room for more packets: a GOP's packets are read ahead of its decoding.
    bool room() const { return !mapping_ || queued_.load() < kQueued; }
    // Offers the packet: false, and it stays the caller's, when it begins a
    // unit with every lane busy; else its data is taken.
    bool offer(AVPacket *packet) {
        const bool begins = !mapping_ || !open_ ||
                            ((packet->flags & AV_PKT_FLAG_KEY) && holdsIdr(*packet, lengthSize_));
        if (begins) {
            // Units in flight: on a busy machine a lane's turn comes late, and
            // more work queued keeps the others going (reduced pictures are
            // small).  A GOP lane holds one.
            const long depth = (mapping_ ? 1 : reduced_ ? 4 : 2) * static_cast<long>(count());
            if (begun_ - collected_ >= depth)
                return false;
            endUnit();
            ++begun_;
            open_ = true;
        }
        AVPacket *mine = av_packet_alloc();
        av_packet_move_ref(mine, packet);
        push(mine);
        if (!mapping_)
            open_ = false; // a packet is a unit
        return true;
    }
    // The unit being offered is whole (the end of the stream).
    void endUnit() {
        if (open_ && mapping_)
            push(nullptr);
        open_ = false;
    }
    // Every unit begun is collected.
    bool idle() const { return begun_ == collected_; }
    struct Entry {
        int code = 0;                  // 0, or the decoder's error for a packet that gave no frame
        AVFrame *frame = nullptr;      // the caller's
        bool end = false;              // the unit's last entry
        int32_t width = 0, height = 0; // H.264 lanes: the decoded size behind the picture
        uint32_t grid = 0;             // and the grid it is mapped for
    };
    // The next entry in order, waiting for it.
    Entry take() {
        Lane &lane = *lanes_[static_cast<size_t>(collected_ % static_cast<long>(lanes_.size()))];
        std::unique_lock lock(lane.mutex);
        lane.done.wait(lock, [&] { return !lane.out.empty(); });
        Entry e = lane.out.front();
        lane.out.pop_front();
        lock.unlock();
        lane.wake.notify_all();
        if (e.end)
            ++collected_;
        return e;
    }
    // Drops every packet and frame in flight (a rewind).
    void flush() {
        endUnit();
        while (!idle()) {
            Entry e = take();
            av_frame_free(&e.frame);
        }
    }

  private:
    static constexpr long kQueued = 512;
    struct Lane {
        AVCodecContext *context = nullptr;
        std::unique_ptr<JpegDecoder> jpeg; // dropped for a stream it does not take
        const LaneMapping *mapping = nullptr;
        AVFrame *decoded = nullptr;
        FrameScaler scaler;
        WorkingSize working;
        int32_t lastWidth = 0, lastHeight = 0;
        std::atomic<long> *queued = nullptr;
        std::thread thread;
        std::mutex mutex;
        std::condition_variable wake, done;
        std::deque<AVPacket *> in; // null: the unit ends
        std::deque<Entry> out;
        bool stop = false;

        ~Lane() {
            for (AVPacket *p : in)
                av_packet_free(&p);
            for (auto &e : out)
                av_frame_free(&e.frame);
            av_frame_free(&decoded);
            avcodec_free_context(&context);
        }
        // False when it is asked to stop meanwhile.
        bool put(Entry e) {
            std::unique_lock lock(mutex);
            if (e.frame)
                wake.wait(lock, [&] { return stop || out.size() < static_cast<size_t>(kHeld); });
            if (stop) {
                av_frame_free(&e.frame);
                return false;
            }
            out.push_back(e);
            lock.unlock();
            done.notify_all();
            return true;
        }
        // The decoded frame onto a working picture of its own, for the grid
        // in force; its margins, which no cell covers, black.
        int map(Entry &e) {
            const AVFrame &d = *decoded;
            if (d.width != lastWidth || d.height != lastHeight) {
                working = chooseWorkingSize(d.width, d.height, mapping->cols, mapping->rows,
                                            mapping->asked, 0);
                lastWidth = d.width;
                lastHeight = d.height;
            }
            e.grid = mapping->grid->load();
            e.width = d.width;
            e.height = d.height;
            e.frame = av_frame_alloc();
            if (!e.frame)
                return AVERROR(ENOMEM);
            e.frame->format = AV_PIX_FMT_BGR24;
            e.frame->width = working.width;
            e.frame->height = working.height;
            if (av_frame_get_buffer(e.frame, 0) < 0 || av_frame_copy_props(e.frame, &d) < 0)
                return AVERROR(ENOMEM);
            cv::Mat work(working.height, working.width, CV_8UC3, e.frame->data[0],
                         static_cast<size_t>(e.frame->linesize[0]));
            work.setTo(0);
            if (!fitWorking(scaler, d, work, working.native, static_cast<int32_t>(e.grid >> 16),
                            static_cast<int32_t>(e.grid & 0xFFFF)))
                return AVERROR(EINVAL);
            return 0;
        }
        // An H.264 lane: the packet (null: the unit's end, when the decoder
        // gives what it holds and starts afresh), then every frame it gives.
        bool decode(AVPacket *packet) {
            int r = avcodec_send_packet(context, packet);
            if (r < 0 && r != AVERROR(EAGAIN) && !put({r}))
                return false;
            while ((r = avcodec_receive_frame(context, decoded)) != AVERROR(EAGAIN) &&
                   r != AVERROR_EOF) {
                Entry e{r};
                if (r == 0)
                    e.code = map(e);
                av_frame_unref(decoded);
                if (e.code != 0)
                    av_frame_free(&e.frame);
                if (!put(e))
                    return false;
                if (r < 0)
                    break;
            }
            if (packet)
                return true;
            avcodec_flush_buffers(context);
            return put({0, nullptr, true});
        }
        void run() {
            for (;;) {
                AVPacket *packet = nullptr;
                {
                    std::unique_lock lock(mutex);
                    wake.wait(lock, [&] { return stop || !in.empty(); });
                    if (stop)
                        return;
                    packet = in.front();
                    in.pop_front();
                }
                --*queued;
                if (mapping) {
                    const bool going = decode(packet);
                    av_packet_free(&packet);
                    if (!going)
                        return;
                    continue;
                }
                AVFrame *frame = av_frame_alloc();
                int code = frame ? AVERROR(ENOSYS) : AVERROR(ENOMEM);
                if (frame && jpeg) {
                    code = jpeg->decode(*packet, frame);
                    if (code == AVERROR(ENOSYS))
                        jpeg.reset();
                }
                // What libjpeg refuses FFmpeg's decoder tries: it may make
                // more of a damaged picture.
                if (frame && code != 0) {
                    code = avcodec_send_packet(context, packet);
                    if (code >= 0)
                        code = avcodec_receive_frame(context, frame);
                    if (code == AVERROR(EAGAIN)) { // a packet that held no whole frame
                        avcodec_flush_buffers(context);
                        code = AVERROR_INVALIDDATA;
                    }
                }
                av_packet_free(&packet);
                if (code != 0)
                    av_frame_free(&frame);
                if (!put({code, frame, true}))
                    return;
            }
        }
    };
    void push(AVPacket *packet) {
        Lane &lane = *lanes_[static_cast<size_t>((begun_ - 1) % static_cast<long>(lanes_.size()))];
        ++queued_;
        {
            std::lock_guard lock(lane.mutex);
            lane.in.push_back(packet);
        }
        lane.wake.notify_all();
    }

    std::vector<std::unique_ptr<Lane>> lanes_;
    bool reduced_ = false;
    const LaneMapping *mapping_ = nullptr;
    int lengthSize_ = 0;
    bool open_ = false;              // a unit is being offered
    long begun_ = 0, collected_ = 0; // units
    std::atomic<long> queued_{0};    // packets offered and not yet taken by a lane
};

} // namespace

struct FfmpegSource::Impl {
    AVFormatContext *format = nullptr;
    AVCodecContext *decoder = nullptr;
    AVPacket *packet = nullptr;
    int stream = -1;
    const std::atomic<bool> *cancel = nullptr;
    double timeout = 5.0;
    bool live = false;
    Clock::time_point deadline{};
    bool timedOut = false, stopped = false;
    bool draining = false;         // the end was reached: the decoder gives what it holds
    bool skipping = false;         // non-reference frames are not decoded
    std::unique_ptr<Lanes> lanes;  // MJPEG and H.264 files: several decoders at once
    bool held = false;             // `packet` waits for a lane
    std::atomic<uint32_t> grid{0}; // the grid in force, for H.264 lanes
    LaneMapping mapping;
    std::unique_ptr<JpegDecoder> jpeg; // MJPEG at a reduced size on one decoder
    PacketSink *packets = nullptr;     // wants this stream's packets, when set

    ~Impl() {
        lanes.reset();
        jpeg.reset();
        av_packet_free(&packet);
        avcodec_free_context(&decoder);
        avformat_close_input(&format);
    }
    void arm() {
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(timeout));
        timedOut = stopped = false;
    }
    static int interrupted(void *opaque) {
        auto *self = static_cast<Impl *>(opaque);
        if (stopRequested() || self->cancel->load(std::memory_order_relaxed)) {
            self->stopped = true;
            return 1;
        }
        if (Clock::now() > self->deadline) {
            self->timedOut = true;
            return 1;
        }
        return 0;
    }
    // The packet in hand by libjpeg-turbo into `out`: false when FFmpeg's
    // decoder is to try it (a damaged picture), or to take the stream over.
    bool decodeJpeg(AVFrame *out) {
        const int r = jpeg->decode(*packet, out);
        if (r == AVERROR(ENOSYS))
            jpeg.reset();
        return r == 0;
    }
    // The packet in hand, of the video stream, to the sink that wants it.
    void feed() const {
        if (!packets)
            return;
        const AVStream *st = format->streams[stream];
        const int64_t at = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
        packets->packet(*packet, at != AV_NOPTS_VALUE
                                     ? static_cast<double>(at - start) * av_q2d(st->time_base)
                                     : -1.0);
    }
};

namespace {

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The file's index has key frames at most `most` frames apart, and two at
// least.
bool shortGops(AVStream *stream, int most) {
    const int n = avformat_index_get_entries_count(stream);
    int keys = 0, last = 0, longest = 0;
    for (int i = 0; i < n; ++i) {
        const AVIndexEntry *e = avformat_index_get_entry(stream, i);
        if (e && (e->flags & AVINDEX_KEYFRAME)) {
            if (keys++ > 0)
                longest = std::max(longest, i - last);
            last = i;
        }
    }
    return keys >= 2 && std::max(longest, n - last) <= most;
}

// A FIFO would block the open (no interrupt reaches open(2)) until a writer
// comes: refused, as the library's frame source refuses it.  FFmpeg names
// every other local fault itself.
const char *refuseLocalPath(const std::string &name) {
    struct stat info {};
    if (name.find("://") == std::string::npos && ::stat(name.c_str(), &info) == 0 &&
        S_ISFIFO(info.st_mode))
        return "the source is a FIFO, which would block the open: refused";
    return nullptr;
}

} // namespace

FfmpegSource::FfmpegSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    frame_ = av_frame_alloc();
}

FfmpegSource::~FfmpegSource() {
    av_frame_free(&frame_);
}

std::unique_ptr<FfmpegSource> FfmpegSource::open(const std::string &url,
                                                 const FfmpegSettings &settings,
                                                 const std::atomic<bool> &cancel,
                                                 std::string &error) {
    if (const char *refused = refuseLocalPath(url)) {
        error = refused;
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    Impl &s = *impl;
    s.cancel = &cancel;
    s.timeout = settings.timeout;
    s.live = settings.live;
    s.format = avformat_alloc_context();
    s.packet = av_packet_alloc();
    if (!s.format || !s.packet) {
        error = "out of memory";
        return nullptr;
    }
    s.format->interrupt_callback.callback = &Impl::interrupted;
    s.format->interrupt_callback.opaque = &s;
    s.arm();
    const auto failed = [&](const std::string &what, int code) {
        if (s.stopped)
            error = "stopped";
        else if (s.timedOut)
            error = "no answer within " + secondsText(s.timeout);
        else
            error = code ? what + ": " + errorText(code) : what;
        return nullptr;
    };

    AVDictionary *options = nullptr;
    if (url.rfind("rtsp", 0) == 0)
        av_dict_set(&options, "rtsp_transport", settings.rtspTransport.c_str(), 0);
    int r = avformat_open_input(&s.format, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (r < 0)
        return failed("it cannot be opened", r);
    if ((r = avformat_find_stream_info(s.format, nullptr)) < 0)
        return failed("its streams cannot be read", r);
    const AVCodec *codec = nullptr;
    s.stream = av_find_best_stream(s.format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (s.stream < 0 || !codec)
        return failed(s.stream == AVERROR_DECODER_NOT_FOUND ? "no decoder for its video"
                                                            : "it holds no video",
                      0);
    AVStream *stream = s.format->streams[s.stream];
    // Only the video stream is read; the demuxer may drop the others.
    for (unsigned i = 0; i < s.format->nb_streams; ++i)
        if (static_cast<int>(i) != s.stream)
            s.format->streams[i]->discard = AVDISCARD_ALL;
    s.decoder = avcodec_alloc_context3(codec);
    if (!s.decoder || avcodec_parameters_to_context(s.decoder, stream->codecpar) < 0)
        return failed("out of memory", 0);
    s.decoder->pkt_timebase = stream->time_base;
    s.decoder->thread_count = std::max(0, settings.decoderThreads);
    // Frame threads hold a frame per thread before the first comes out: a
    // live source keeps to slice threads, so its frames are not delayed.
    s.decoder->thread_type = settings.live ? FF_THREAD_SLICE : FF_THREAD_FRAME | FF_THREAD_SLICE;
    const WorkingSize working =
        chooseWorkingSize(stream->codecpar->width, stream->codecpar->height, settings.cols,
                          settings.rows, settings.detectSize, codec->max_lowres);
    // MJPEG and the MPEG-4 family decode at 1/2, 1/4 or 1/8 directly, when
    // the working picture needs no more.
    if (working.lowres > 0)
        s.decoder->lowres = working.lowres;
    // A picture shrunk at least twice each way needs no deblocking: every
    // working pixel averages a block edge away, and the decoder does about
    // a fifth less work.
    if (!working.native && working.width * 2 <= stream->codecpar->width &&
        working.height * 2 <= stream->codecpar->height)
        s.decoder->skip_loop_filter = AVDISCARD_ALL;
    // An H.264 file of short closed GOPs: several single-threaded decoders,
    // each on whole GOPs, unless a count of threads is asked for.
    const int gopLanes =
        codec->id == AV_CODEC_ID_H264 && !settings.live && settings.decoderThreads == 0 &&
                !working.native && stream->codecpar->extradata_size > 0 &&
                shortGops(stream, Lanes::kHeld)
            ? std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 4)
            : 1;
    if (gopLanes > 1)
        s.decoder->thread_count = 1;
    if ((r = avcodec_open2(s.decoder, codec, nullptr)) < 0)
        return failed("its decoder cannot be opened", r);
    if (gopLanes > 1) {
        s.grid = static_cast<uint32_t>(settings.cols) << 16 |
                 static_cast<uint32_t>(settings.rows & 0xFFFF);
        s.mapping = {settings.detectSize, settings.cols, settings.rows, &s.grid};
        s.lanes = std::make_unique<Lanes>(codec, stream->codecpar, stream->time_base, 0, gopLanes,
                                          &s.mapping, s.decoder->skip_loop_filter);
        if (!s.lanes->ok(gopLanes))
            return failed("its decoders cannot be opened", 0);
    }
    // MJPEG from a file: several decoders at once, unless one thread is asked
    // for.  A live stream keeps one, which adds no delay.  Up to eight: the
    // CPU per frame is the same as with four, and on a busy machine more
    // lanes keep more of the decoding going (1080p at 1/4, load 40 on 15
    // cores: 2.2 s against 2.5 s for 300 frames).
    if (codec->id == AV_CODEC_ID_MJPEG && !settings.live && settings.decoderThreads != 1) {
        const int count =
            settings.decoderThreads > 1
                ? settings.decoderThreads
                : std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 8);
        if (count > 1) {
            s.lanes = std::make_unique<Lanes>(codec, stream->codecpar, stream->time_base,
                                              working.lowres, count);
            if (!s.lanes->ok(count))
                return failed("its decoders cannot be opened", 0);
        }
    }
    if (codec->id == AV_CODEC_ID_MJPEG && !s.lanes && working.lowres > 0)
        s.jpeg = std::make_unique<JpegDecoder>(stream->codecpar->width, stream->codecpar->height,
                                               working.lowres);

    if (settings.packets &&
        settings.packets->stream(*stream->codecpar, stream->time_base, settings.live))
        s.packets = settings.packets;
    std::unique_ptr<FfmpegSource> source(new FfmpegSource(std::move(impl)));
    if (!source->frame_)
        return failed("out of memory", 0);
    // The first frame gives the size, and proves the source delivers.
    const Read first = source->decodeNext();
    if (first != Read::Frame) {
        Impl &i = *source->impl_;
        if (i.stopped)
            error = "stopped";
        else if (i.timedOut)
            error = "no answer within " + secondsText(i.timeout);
        else
            error = first == Read::Failed ? source->why_ : "no first frame";
        return nullptr;
    }
    source->firstPending_ = true;
    source->resized_ = false;
    VedranoSourceInfo &info = source->info_;
    info.width = source->width();
    info.height = source->height();
    source->working_ = working;
    if (working.lowres > 0) {
        info.width = stream->codecpar->width;
        info.height = stream->codecpar->height;
    } else if (working.native || info.width != stream->codecpar->width ||
               info.height != stream->codecpar->height) {
        // The first frame is the one to trust.
        source->working_ = chooseWorkingSize(info.width, info.height, settings.cols, settings.rows,
                                             settings.detectSize, 0);
    }
    const double fps = av_q2d(av_guess_frame_rate(s.format, stream, nullptr));
    info.fps = std::isfinite(fps) && fps > 0 ? fps : 0.0;
    info.live = settings.live ? 1 : 0;
    if (!settings.live) {
        // As OpenCV counts them: the container's count, else its duration
        // times the rate.
        int64_t count = stream->nb_frames;
        if (count <= 0) {
            double duration = s.format->duration != AV_NOPTS_VALUE
                                  ? static_cast<double>(s.format->duration) / AV_TIME_BASE
                                  : 0.0;
            if (duration <= 0 && stream->duration != AV_NOPTS_VALUE)
                duration = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
            count = static_cast<int64_t>(std::floor(duration * info.fps + 0.5));
        }
        info.frameCount = std::max<int64_t>(count, 0);
    }
    return source;
}

void FfmpegSource::setGrid(int32_t cols, int32_t rows) {
    impl_->grid = static_cast<uint32_t>(cols) << 16 | static_cast<uint32_t>(rows & 0xFFFF);
}

int FfmpegSource::gopDecoders() const {
    return impl_->lanes && impl_->mapping.grid ? impl_->lanes->count() : 0;
}

bool FfmpegSource::mappedFor(int32_t &cols, int32_t &rows) const {
    if (!mappedGrid_)
        return false;
    cols = static_cast<int32_t>(mappedGrid_ >> 16);
    rows = static_cast<int32_t>(mappedGrid_ & 0xFFFF);
    return true;
}

FfmpegSource::Read FfmpegSource::decodeNext() {
    Impl &s = *impl_;
    const int lastWidth = width(), lastHeight = height();
    const auto delivered = [&] {
        if (frame_->decode_error_flags || (frame_->flags & AV_FRAME_FLAG_CORRUPT))
            ++corrupt_;
        if (!mappedGrid_) {
            sourceWidth_ = frame_->width;
            sourceHeight_ = frame_->height;
        }
        resized_ = lastWidth > 0 && (width() != lastWidth || height() != lastHeight);
        return Read::Frame;
    };
    while (s.lanes) {
        Lanes &lanes = *s.lanes;
        // Keep every lane fed as far as the bounds allow, then take the next
        // entry in order.
        for (;;) {
            if (s.held) {
                if (!lanes.offer(s.packet))
                    break;
                s.held = false;
                av_packet_unref(s.packet);
            }
            if (s.draining || !lanes.room())
                break;
            const int r = av_read_frame(s.format, s.packet);
            if (r < 0) {
                if (s.stopped)
                    return Read::Stopped;
                if (s.timedOut || r == AVERROR_EXIT)
                    return Read::TimedOut;
                s.draining = true; // the end: the lanes give what they hold
                lanes.endUnit();
                break;
            }
            if (s.packet->stream_index == s.stream) {
                s.feed();
                if (!lanes.offer(s.packet)) {
                    s.held = true;
                    break;
                }
            }
            av_packet_unref(s.packet);
        }
        if (lanes.idle())
            return Read::End;
        Lanes::Entry e = lanes.take();
        if (e.code != 0) {
            ++corrupt_; // a packet the decoder refuses is skipped
            continue;
        }
        if (!e.frame)
            continue; // a unit's end
        av_frame_unref(frame_);
        av_frame_move_ref(frame_, e.frame);
        av_frame_free(&e.frame);
        mappedGrid_ = e.grid;
        if (e.grid)
            sourceWidth_ = e.width, sourceHeight_ = e.height;
        return delivered();
    }
    for (;;) {
        int r = avcodec_receive_frame(s.decoder, frame_);
        if (r == 0)
            return delivered();
        if (r == AVERROR_EOF)
            return Read::End;
        if (r != AVERROR(EAGAIN)) {
            // A frame the decoder could not make: skipped, and decoding goes on.
            ++corrupt_;
            continue;
        }
        if (s.draining)
            return Read::End;
        r = av_read_frame(s.format, s.packet);
        if (r < 0) {
            if (s.stopped)
                return Read::Stopped;
            // Only the interrupt asks for an exit; the demuxer may report it
            // one read late, after handing out what it had.
            if (s.timedOut || r == AVERROR_EXIT)
                return Read::TimedOut;
            if (r != AVERROR_EOF && s.live) {
                why_ = "a read failed: " + errorText(r);
                return Read::Failed;
            }
            // The end (a file's read error counts as its end, as OpenCV
            // has it): the decoder gives the frames it still holds.
            s.draining = true;
            avcodec_send_packet(s.decoder, nullptr);
            continue;
        }
        if (s.packet->stream_index == s.stream) {
            s.feed();
            if (s.jpeg && s.decodeJpeg(frame_)) {
                av_packet_unref(s.packet);
                return delivered();
            }
            r = avcodec_send_packet(s.decoder, s.packet);
            if (r < 0 && r != AVERROR(EAGAIN))
                ++corrupt_; // a packet the decoder refuses is skipped
        }
        av_packet_unref(s.packet);
    }
}

FfmpegSource::Read FfmpegSource::read() {
    why_.clear();
    if (firstPending_) {
        firstPending_ = false;
    } else {
        impl_->arm();
        const Read r = decodeNext();
        if (r != Read::Frame)
            return r;
    }
    const Impl &s = *impl_;
    const AVStream *stream = s.format->streams[s.stream];
    const int64_t at = frame_->best_effort_timestamp;
    // Skipped frames still hold their places in the stream.
    if (s.skipping && at != AV_NOPTS_VALUE && lastAt_ != INT64_MIN && at > lastAt_ && info_.fps > 0)
        delivered_ += std::max<int64_t>(1, std::llround(static_cast<double>(at - lastAt_) *
                                                        av_q2d(stream->time_base) * info_.fps));
    else
        ++delivered_;
    lastAt_ = at != AV_NOPTS_VALUE ? at : INT64_MIN;
    if (at != AV_NOPTS_VALUE) {
        const int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
        seconds_ = static_cast<double>(at - start) * av_q2d(stream->time_base);
    } else {
        seconds_ = static_cast<double>(delivered_ - 1) / (info_.fps > 0 ? info_.fps : 25.0);
    }
    return Read::Frame;
}

FrameScaler::~FrameScaler() {
    sws_freeContext(context_);
}

namespace {

// Planar 8-bit YUV of `h` rows made `rows` high by a whole factor k >= 2,
// every plane's rows in whole groups of k: k, else 0.
int rowFactor(int format, int h, int rows) {
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    if (!d || d->nb_components != 3 || !(d->flags & AV_PIX_FMT_FLAG_PLANAR) ||
        (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_PAL)) ||
        d->comp[0].depth != 8 || rows < 1 || h % rows != 0)
        return 0;
    const int k = h / rows;
    return k >= 2 && h % (k << d->log2_chroma_h) == 0 ? k : 0;
}

} // namespace

bool FrameScaler::convert(const AVFrame &frame, cv::Mat &out, int32_t width, int32_t height) {
    if (out.empty() || out.type() != CV_8UC3 || frame.width < 1 || frame.height < 1)
        return false;
    const int w = width > 0 ? std::min(width, frame.width) : frame.width;
    int h = height > 0 ? std::min(height, frame.height) : frame.height;
    const uint8_t *rows[4] = {frame.data[0], frame.data[1], frame.data[2], frame.data[3]};
    int strides[4] = {frame.linesize[0], frame.linesize[1], frame.linesize[2], frame.linesize[3]};
    // A whole factor k down: the middle row of each k is the one read, so
    // that only a k-th of the decoded frame, which another core wrote, is
    // fetched, and swscale filters a k-th of the rows across.
    if (const int k = out.cols < w ? rowFactor(frame.format, h, out.rows) : 0) {
        for (int p = 0; p < 3; ++p) {
            rows[p] += static_cast<ptrdiff_t>(k / 2) * strides[p];
            strides[p] *= k;
        }
        h /= k;
    }
    const int flags = w == out.cols && h == out.rows ? SWS_BICUBIC : SWS_AREA;
    context_ =
        sws_getCachedContext(context_, w, h, static_cast<AVPixelFormat>(frame.format), out.cols,
                             out.rows, AV_PIX_FMT_BGR24, flags, nullptr, nullptr, nullptr);
    if (!context_)
        return false;
    uint8_t *planes[4] = {out.data, nullptr, nullptr, nullptr};
    int outStrides[4] = {static_cast<int>(out.step[0]), 0, 0, 0};
    sws_scale(context_, rows, strides, 0, h, planes, outStrides);
    return true;
}

bool fitWorking(FrameScaler &scaler, const AVFrame &frame, cv::Mat &work, bool native, int32_t cols,
                int32_t rows) {
    const Covered from = coveredArea(frame.width, frame.height, cols, rows);
    const Covered to = coveredArea(work.cols, work.rows, cols, rows);
    if (native || from.width < 1 || from.height < 1 || to.width < 1 || to.height < 1)
        return scaler.convert(frame, work);
    cv::Mat part = work(cv::Rect(0, 0, to.width, to.height));
    return scaler.convert(frame, part, from.width, from.height);
}

void FfmpegSource::skipNonReference(bool skip) {
    Impl &s = *impl_;
    const AVCodecID id = s.decoder->codec_id;
    skip = skip && !s.lanes && (id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC);
    if (skip == s.skipping)
        return;
    s.skipping = skip;
    // Read by the decoder at each packet, on this thread: it may change at any frame.
    s.decoder->skip_frame = skip ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
}

bool FfmpegSource::rewind() {
    Impl &s = *impl_;
    if (s.live)
        return false;
    s.arm();
    const AVStream *stream = s.format->streams[s.stream];
    const int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    if (av_seek_frame(s.format, s.stream, start, AVSEEK_FLAG_BACKWARD) < 0)
        return false;
    if (s.held)
        av_packet_unref(s.packet);
    s.held = false;
    if (s.lanes)
        s.lanes->flush();
    avcodec_flush_buffers(s.decoder);
    s.draining = false;
    firstPending_ = false;
    delivered_ = 0;
    lastAt_ = INT64_MIN;
    return true;
}

} // namespace tool
