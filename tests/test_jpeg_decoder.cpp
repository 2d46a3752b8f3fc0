// The MJPEG decoder of reduced working pictures against an oracle written
// apart from it: OpenCV's own full-size JPEG decoding, area-averaged down to
// the reduced size.  Damaged, foreign and mis-sized pictures are told apart.
#include "source/jpeg_decoder.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <vector>

namespace {

const char *const kSample = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

// A real scene: a frame of the sample clip enlarged to the camera's size.
cv::Mat scene(int width, int height) {
    cv::VideoCapture capture(kSample);
    cv::Mat frame, out;
    for (int i = 0; i < 40 && capture.read(frame); ++i) {
    }
    if (frame.empty())
        return out;
    cv::resize(frame, out, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
    return out;
}

std::vector<uint8_t> encode(const cv::Mat &picture) {
    std::vector<uint8_t> bytes;
    cv::imencode(".jpg", picture, bytes, {cv::IMWRITE_JPEG_QUALITY, 90});
    return bytes;
}

struct Decoded {
    int code = 0;
    cv::Mat bgr; // a copy of the frame's pixels
    int flags = 0;
    int64_t timestamp = 0;
};

Decoded decode(tool::JpegDecoder &decoder, std::vector<uint8_t> bytes, int64_t pts = 7) {
    AVPacket *packet = av_packet_alloc();
    packet->data = bytes.data();
    packet->size = static_cast<int>(bytes.size());
    packet->pts = packet->dts = pts;
    AVFrame *frame = av_frame_alloc();
    Decoded d;
    d.code = decoder.decode(*packet, frame);
    if (d.code == 0) {
        EXPECT_EQ(frame->format, AV_PIX_FMT_BGR24);
        d.bgr = cv::Mat(frame->height, frame->width, CV_8UC3, frame->data[0],
                        static_cast<size_t>(frame->linesize[0]))
                    .clone();
        d.flags = frame->decode_error_flags;
        d.timestamp = frame->best_effort_timestamp;
    }
    av_frame_free(&frame);
    packet->data = nullptr;
    packet->size = 0;
    av_packet_free(&packet);
    return d;
}

TEST(JpegDecoder, ReducedPicturesMatchTheFullDecodeAveragedDown) {
    if (!std::filesystem::exists(kSample))
        GTEST_SKIP() << "the sample clip is missing";
    const struct {
        int width, height, reduce;
        bool grey;
    } cases[] = {
        {1920, 1080, 2, false}, // 1080p at 1/4: the default working picture
        {1280, 720, 1, false},  {1920, 1080, 3, false},
        {1001, 601, 2, false}, // odd sizes round up, as FFmpeg's reduction does
        {640, 480, 1, true},   // one channel: B, G and R alike
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(std::to_string(t.width) + "x" + std::to_string(t.height) + " at 1/" +
                     std::to_string(1 << t.reduce) + (t.grey ? " grey" : ""));
        cv::Mat picture = scene(t.width, t.height);
        ASSERT_FALSE(picture.empty());
        if (t.grey)
            cv::cvtColor(picture, picture, cv::COLOR_BGR2GRAY);
        const std::vector<uint8_t> bytes = encode(picture);
        const int step = 1 << t.reduce;
        const int w = (t.width + step - 1) / step, h = (t.height + step - 1) / step;
        tool::JpegDecoder decoder(t.width, t.height, t.reduce);
        EXPECT_EQ(decoder.width(), w);
        EXPECT_EQ(decoder.height(), h);
        for (int round = 0; round < 3; ++round) { // the buffers come back to the pool
            const Decoded d = decode(decoder, bytes, 40 + round);
            ASSERT_EQ(d.code, 0);
            ASSERT_EQ(d.bgr.cols, w);
            ASSERT_EQ(d.bgr.rows, h);
            EXPECT_EQ(d.flags, 0);
            EXPECT_EQ(d.timestamp, 40 + round);
            // A decoded pixel stands for step x step source pixels: the
            // oracle averages exactly those, over the whole blocks.
            const cv::Mat full = cv::imdecode(bytes, cv::IMREAD_COLOR);
            const int ow = t.width / step, oh = t.height / step;
            cv::Mat oracle, diff;
            cv::resize(full(cv::Rect(0, 0, ow * step, oh * step)), oracle, cv::Size(ow, oh), 0, 0,
                       cv::INTER_AREA);
            cv::absdiff(d.bgr(cv::Rect(0, 0, ow, oh)), oracle, diff);
            const cv::Scalar mean = cv::mean(diff);
            for (int c = 0; c < 3; ++c)
                EXPECT_LT(mean[c], 1.5) << "channel " << c;
            // Few pixels far off: the scaled transform blurs edges a little more.
            cv::Mat far;
            cv::threshold(diff.reshape(1), far, 16, 1, cv::THRESH_BINARY);
            EXPECT_LT(cv::countNonZero(far), static_cast<int>(far.total() / 100));
            if (t.grey) {
                std::vector<cv::Mat> planes;
                cv::split(d.bgr, planes);
                EXPECT_EQ(cv::countNonZero(planes[0] != planes[1]), 0);
                EXPECT_EQ(cv::countNonZero(planes[0] != planes[2]), 0);
            }
        }
    }
}

TEST(JpegDecoder, DamagedForeignAndMisSizedPicturesAreToldApart) {
    if (!std::filesystem::exists(kSample))
        GTEST_SKIP() << "the sample clip is missing";
    const cv::Mat picture = scene(640, 360);
    ASSERT_FALSE(picture.empty());
    const std::vector<uint8_t> whole = encode(picture);
    tool::JpegDecoder decoder(640, 360, 1);

    // Cut short: the top is decoded, the frame is marked damaged.
    const std::vector<uint8_t> cut(whole.begin(), whole.begin() + whole.size() / 2);
    const Decoded half = decode(decoder, cut);
    ASSERT_EQ(half.code, 0);
    EXPECT_NE(half.flags, 0);
    cv::Mat top, good = decode(decoder, whole).bgr;
    cv::absdiff(half.bgr.rowRange(0, 40), good.rowRange(0, 40), top);
    EXPECT_EQ(cv::countNonZero(top.reshape(1)), 0) << "the part before the cut is whole";

    // Noise: refused, and FFmpeg's decoder gets to try it.
    std::vector<uint8_t> noise(whole.size());
    std::mt19937 random(3);
    for (auto &b : noise)
        b = static_cast<uint8_t>(random());
    EXPECT_EQ(decode(decoder, noise).code, AVERROR_INVALIDDATA);
    EXPECT_EQ(decode(decoder, {}).code, AVERROR_INVALIDDATA);

    // Another size than the container's (interlaced fields look like this):
    // not for this decoder at all.
    EXPECT_EQ(decode(decoder, encode(scene(640, 180))).code, AVERROR(ENOSYS));

    // And after all that it still decodes.
    const Decoded again = decode(decoder, whole);
    ASSERT_EQ(again.code, 0);
    cv::Mat changed;
    cv::absdiff(again.bgr, good, changed);
    EXPECT_EQ(cv::countNonZero(changed.reshape(1)), 0);
}

} // namespace
