#include "source/jpeg_decoder.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace tool {

namespace {

// libjpeg reports a fatal error by calling error_exit, which must not
// return: it jumps back to the decode call.  Warnings (damaged data) are
// counted, not printed.
struct Errors {
    jpeg_error_mgr manager; // first: libjpeg sees only this part
    std::jmp_buf jump;
    long warnings = 0;
};

[[noreturn]] void onError(j_common_ptr info) {
    std::longjmp(reinterpret_cast<Errors *>(info->err)->jump, 1);
}

void onMessage(j_common_ptr info, int level) {
    if (level < 0)
        ++reinterpret_cast<Errors *>(info->err)->warnings;
}

void onOutput(j_common_ptr) {}

constexpr int kRowBatch = 16;

} // namespace

struct JpegDecoder::State {
    jpeg_decompress_struct info{};
    Errors errors;
};

namespace {

// No C++ object lives in this frame, so the jump out of libjpeg skips no
// destructor.  0, 1 (decoded with warnings), or FFmpeg's error code.
int decodeInto(jpeg_decompress_struct &d, Errors &errors, const uint8_t *data, int size,
               int32_t reduce, int32_t width, int32_t height, int32_t stride, uint8_t *into) {
    errors.warnings = 0;
    if (setjmp(errors.jump)) {
        jpeg_abort_decompress(&d);
        return AVERROR_INVALIDDATA;
    }
    jpeg_mem_src(&d, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&d, TRUE) != JPEG_HEADER_OK) {
        jpeg_abort_decompress(&d);
        return AVERROR_INVALIDDATA;
    }
    if (d.jpeg_color_space == JCS_CMYK || d.jpeg_color_space == JCS_YCCK) {
        jpeg_abort_decompress(&d);
        return AVERROR(ENOSYS);
    }
    d.scale_num = 1;
    d.scale_denom = 1u << reduce;
    d.out_color_space = JCS_EXT_BGR;
    // Chroma is decoded straight at the reduced size; smoothing it costs
    // time and changes nothing the cells count.
    d.do_fancy_upsampling = FALSE;
    jpeg_calc_output_dimensions(&d);
    // Interlaced fields, or pictures of another size than the container's.
    if (static_cast<int32_t>(d.output_width) != width ||
        static_cast<int32_t>(d.output_height) != height) {
        jpeg_abort_decompress(&d);
        return AVERROR(ENOSYS);
    }
    jpeg_start_decompress(&d);
    while (d.output_scanline < d.output_height) {
        JSAMPROW rows[kRowBatch];
        const int n =
            static_cast<int>(std::min<JDIMENSION>(kRowBatch, d.output_height - d.output_scanline));
        for (int i = 0; i < n; ++i)
            rows[i] = into + static_cast<ptrdiff_t>(d.output_scanline + i) * stride;
        if (jpeg_read_scanlines(&d, rows, static_cast<JDIMENSION>(n)) == 0)
            break; // the data ran out: libjpeg has warned
    }
    if (d.output_scanline < d.output_height) {
        jpeg_abort_decompress(&d);
        return AVERROR_INVALIDDATA;
    }
    jpeg_finish_decompress(&d);
    return errors.warnings > 0 ? 1 : 0;
}

} // namespace

JpegDecoder::JpegDecoder(int32_t width, int32_t height, int32_t reduce)
    : state_(new State), reduce_(reduce) {
    const int32_t step = 1 << reduce;
    width_ = (width + step - 1) / step;
    height_ = (height + step - 1) / step;
    stride_ = (3 * width_ + 63) / 64 * 64;
    jpeg_decompress_struct &d = state_->info;
    d.err = jpeg_std_error(&state_->errors.manager);
    state_->errors.manager.error_exit = onError;
    state_->errors.manager.emit_message = onMessage;
    state_->errors.manager.output_message = onOutput;
    jpeg_create_decompress(&d);
    pool_ = av_buffer_pool_init(static_cast<size_t>(stride_) * height_ + 64, av_buffer_alloc);
}

JpegDecoder::~JpegDecoder() {
    jpeg_destroy_decompress(&state_->info);
    delete state_;
    // Frames still out keep their buffers; the pool goes with the last.
    av_buffer_pool_uninit(&pool_);
}

int JpegDecoder::decode(const AVPacket &packet, AVFrame *out) {
    if (!pool_ || width_ < 1 || height_ < 1)
        return AVERROR(ENOSYS);
    if (!packet.data || packet.size <= 0)
        return AVERROR_INVALIDDATA;
    AVBufferRef *buffer = av_buffer_pool_get(pool_);
    if (!buffer)
        return AVERROR(ENOMEM);
    const int r = decodeInto(state_->info, state_->errors, packet.data, packet.size, reduce_,
                             width_, height_, stride_, buffer->data);
    if (r < 0) {
        av_buffer_unref(&buffer);
        return r;
    }
    av_frame_unref(out);
    out->buf[0] = buffer;
    out->data[0] = buffer->data;
    out->linesize[0] = stride_;
    out->format = AV_PIX_FMT_BGR24;
    out->width = width_;
    out->height = height_;
    out->key_frame = 1;
    out->pict_type = AV_PICTURE_TYPE_I;
    out->pts = packet.pts;
    out->pkt_dts = packet.dts;
    out->best_effort_timestamp = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
    out->decode_error_flags = r == 1 ? FF_DECODE_ERROR_INVALID_BITSTREAM : 0;
    return 0;
}

} // namespace tool
