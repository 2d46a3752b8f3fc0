// Prints the tables of docs/detection.md: every scene scored for the
// library's plain rule, the command's defaults, MOG2, KNN and two simple
// peers, the detection work per frame of each, and the mean F1 with one
// setting changed.
//
//   build/tests/detection_table
//   build/tests/detection_table --command [SCENE] [KEY=VALUE...]
//       (the command's defaults alone, quickly, with settings changed)
//   build/tests/detection_table --source-size WxH   (native against the working picture)
//   build/tests/detection_table --source-size WxH --mjpeg
//       (each frame a JPEG: decoded whole, against the reduced decoding)
//       both with [SCENE] [KEY=VALUE...] too
//   build/tests/detection_table --frames SCENE [KEY=VALUE...]
//       (frame by frame, where the command's defaults and MOG2 are wrong)
//   build/tests/detection_table --frames SCENE --source-size WxH [--mjpeg] [KEY=VALUE...]
//       (frame by frame, the working picture against native size)
#include "command_rule.hpp"
#include "source/ffmpeg_source.hpp"
#include "source/jpeg_decoder.hpp"
#include "source/working_size.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/frame.h>
}

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <vedrano.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

using namespace scenes;

namespace {

using Maker = std::function<std::unique_ptr<CellDetector>()>;

// The best of `times` timings each with warm and with cold frames: the
// machine is shared.
Run timed(const std::vector<Frame> &frames, const Maker &make, int times, double &warmMs,
          double &coldMs) {
    Run first;
    for (int i = 0; i < times; ++i) {
        auto d = make();
        const Run r = run(frames, *d);
        if (i == 0)
            first = r;
        warmMs = std::min(warmMs, r.msPerFrame);
        d.reset(); // one grabber at a time
        d = make();
        coldMs = std::min(coldMs, run(frames, *d, nullptr, Frames::Cold).msPerFrame);
    }
    return first;
}

double mean(const std::vector<double> &values, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i)
        sum += values[i];
    return to > from ? sum / double(to - from) : 0;
}

// What follows a mode's flag: a scene's name, a camera's size (--source-size
// WxH, each frame a JPEG with --mjpeg) and settings changed as KEY=VALUE.
struct Asked {
    tool::Settings settings = commandDefaults();
    const char *only = nullptr;
    tool::DetectSize size; // 0 x 0: the scene's own
    bool mjpeg = false;
    bool wanted(Kind kind) const { return !only || std::string(only) == name(kind); }
};

std::optional<Asked> parseAsked(int argc, char **argv, int from) {
    Asked a;
    for (int i = from; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto equals = arg.find('=');
        if (arg == "--mjpeg") {
            a.mjpeg = true;
        } else if (arg == "--source-size") {
            if (i + 1 >= argc || tool::parseDetectSize(argv[++i], a.size) || a.size.native) {
                std::fprintf(stderr, "--source-size takes WxH\n");
                return std::nullopt;
            }
        } else if (equals == std::string::npos) {
            a.only = argv[i];
        } else if (auto error = tool::applySetting(a.settings, arg.substr(0, equals),
                                                   arg.substr(equals + 1), {})) {
            std::fprintf(stderr, "%s\n", error->c_str());
            return std::nullopt;
        }
    }
    return a;
}

// The command's defaults alone on every scene (or on one), with settings
// changed as KEY=VALUE: what a change of the rule does.
int commandOnly(const Asked &asked) {
    double sum = 0;
    for (Kind kind : allKinds()) {
        if (!asked.wanted(kind))
            continue;
        const std::vector<Frame> frames = framesOf(Scene(kind));
        auto d = makeCommandRule(asked.settings);
        const Run r = run(frames, *d);
        sum += r.score.f1();
        std::printf("%-14s P %.2f R %.2f F1 %.3f\n", name(kind), r.score.precision(),
                    r.score.recall(), r.score.f1());
        std::fflush(stdout);
    }
    std::printf("mean F1 %.3f\n", sum / double(allKinds().size()));
    return 0;
}

// A camera of `width` x `height`: each scene frame enlarged to it, then given
// to the detector either as it is (native) or mapped onto the working picture
// the command would choose, by the command's own scaler.  An MJPEG camera
// sends each frame as a JPEG: natively decoded whole, else reduced by the
// command's JPEG decoder as far as the working picture allows.
class AtSize : public CellDetector {
  public:
    AtSize(int width, int height, bool native, bool mjpeg,
           const tool::Settings &settings = commandDefaults())
        : big_(height, width, CV_8UC3), native_(native), mjpeg_(mjpeg),
          working_(tool::chooseWorkingSize(width, height, kCols, kRows, settings.detectSize,
                                           mjpeg ? 3 : 0)) {
        if (!native_)
            work_ = cv::Mat::zeros(working_.height, working_.width, CV_8UC3);
        if (mjpeg_ && !native_ && working_.lowres > 0)
            jpeg_ = std::make_unique<tool::JpegDecoder>(width, height, working_.lowres);
        const cv::Mat &in = native_ ? big_ : work_;
        inner_ = makeCommandRule(settings, in.cols, in.rows);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
    }
    ~AtSize() override {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
    }
    void frame(const Frame &f, std::vector<uint8_t> &cells) override {
        cv::resize(f.bgr, big_, big_.size(), 0, 0, cv::INTER_LINEAR);
        if (mjpeg_) {
            cv::imencode(".jpg", big_, bytes_, {cv::IMWRITE_JPEG_QUALITY, 90});
            if (native_ || !jpeg_)
                big_ = cv::imdecode(bytes_, cv::IMREAD_COLOR);
        }
        Frame in;
        in.time = f.time;
        in.bgr = big_;
        if (!native_) {
            packet_->data = bytes_.data();
            packet_->size = static_cast<int>(bytes_.size());
            if (!jpeg_ || jpeg_->decode(*packet_, frame_) != 0) {
                av_frame_unref(frame_);
                const int w = big_.cols, h = big_.rows;
                frame_->width = w;
                frame_->height = h;
                if (mjpeg_) {
                    frame_->format = AV_PIX_FMT_BGR24;
                    frame_->data[0] = big_.data;
                    frame_->linesize[0] = static_cast<int>(big_.step[0]);
                } else {
                    // As a camera's H.264 decoder gives it: planar YUV 4:2:0.
                    cv::cvtColor(big_, yuv_, cv::COLOR_BGR2YUV_I420);
                    frame_->format = AV_PIX_FMT_YUV420P;
                    frame_->data[0] = yuv_.data;
                    frame_->data[1] = yuv_.data + static_cast<size_t>(w) * h;
                    frame_->data[2] = frame_->data[1] + static_cast<size_t>(w / 2) * (h / 2);
                    frame_->linesize[0] = w;
                    frame_->linesize[1] = frame_->linesize[2] = w / 2;
                }
            }
            tool::fitWorking(scaler_, *frame_, work_, false, kCols, kRows);
            in.bgr = work_;
        }
        inner_->frame(in, cells);
    }

  private:
    cv::Mat big_, work_, yuv_;
    bool native_, mjpeg_;
    tool::WorkingSize working_;
    tool::FrameScaler scaler_;
    std::unique_ptr<tool::JpegDecoder> jpeg_;
    std::vector<uint8_t> bytes_;
    AVFrame *frame_ = nullptr;
    AVPacket *packet_ = nullptr;
    std::unique_ptr<CellDetector> inner_;
};

// The library's measures after a frame: its delta, the noise and gains it
// measured, the share that changed.
struct Measures {
    int32_t delta = 0;
    float noise = 0, gains[3] = {0, 0, 0};
    double change = 0;
    static Measures now() {
        Measures m;
        vedranoGetDelta(&m.delta, &m.noise);
        vedranoGetGain(m.gains);
        m.change = vedranoGetChange();
        return m;
    }
};

// Frame by frame, the cells the command's rule (with settings changed as
// KEY=VALUE) and a peer get wrong on one scene, with the library's delta,
// noise, gain and change share: where a scene loses.  The peer is MOG2; with
// --source-size WxH [--mjpeg], the rule on the working picture is set
// against itself at that native size.  A map per frame with a mistake, row
// by row: '#' found, '+' false, '-' missed, '.' quiet.
int framesOnly(const Asked &asked) {
    const Kind *kind = nullptr;
    for (const Kind &k : allKinds())
        if (asked.only && asked.wanted(k))
            kind = &k;
    if (!kind) {
        std::fprintf(stderr, "--frames takes a scene's name\n");
        return 2;
    }
    const std::vector<Frame> frames = framesOf(Scene(*kind));
    const bool sized = asked.size.width > 0;
    const auto make = [&](bool native) -> std::unique_ptr<CellDetector> {
        if (!sized)
            return native ? makeMog2() : makeCommandRule(asked.settings);
        return std::make_unique<AtSize>(asked.size.width, asked.size.height, native, asked.mjpeg,
                                        asked.settings);
    };
    // The peer first, whole: the library holds one grabber at a time.
    std::vector<std::vector<uint8_t>> theirs(frames.size());
    std::vector<Measures> theirMeasures(frames.size());
    {
        auto peer = make(true);
        for (size_t k = 0; k < frames.size(); ++k) {
            peer->frame(frames[k], theirs[k]);
            if (sized)
                theirMeasures[k] = Measures::now();
        }
    }
    auto ours = make(false);
    std::vector<uint8_t> cells;
    const auto map = [](const Frame &f, const std::vector<uint8_t> &said, int row) {
        std::string line;
        for (int c = 0; c < kCols; ++c) {
            const size_t k = size_t(row) * kCols + c;
            line += f.truth[k] ? (said[k] ? '#' : '-') : (said[k] ? '+' : '.');
        }
        return line;
    };
    const char *peerName = sized ? "native" : "MOG2";
    std::printf("frame  time  ours FP FN  %6s FP FN  delta noise  gain B G R  change", peerName);
    if (sized)
        std::printf("  native: delta noise  gain B G R  change");
    std::printf("   ours     %s\n", peerName);
    for (size_t k = 0; k < frames.size(); ++k) {
        ours->frame(frames[k], cells);
        if (k == 0)
            continue;
        int fp[2] = {0, 0}, fn[2] = {0, 0};
        for (size_t c = 0; c < cells.size(); ++c)
            for (int d = 0; d < 2; ++d) {
                const bool said = d == 0 ? cells[c] : theirs[k][c];
                fp[d] += !frames[k].truth[c] && said;
                fn[d] += frames[k].truth[c] && !said;
            }
        if (!fp[0] && !fn[0] && !fp[1] && !fn[1])
            continue;
        const auto print = [](const Measures &m) {
            return std::printf("  %5d %5.1f  %.2f %.2f %.2f  %6.3f", m.delta, m.noise, m.gains[0],
                               m.gains[1], m.gains[2], m.change);
        };
        int width = 0;
        for (int r = 0; r < kRows; ++r) {
            if (r == 0) {
                width += std::printf("%5zu %5.2f  %7d %2d  %9d %2d", k, frames[k].time, fp[0],
                                     fn[0], fp[1], fn[1]);
                width += print(Measures::now());
                if (sized)
                    width += std::printf("         ") + print(theirMeasures[k]);
            } else {
                std::printf("%*s", width, "");
            }
            std::printf("   %s %s\n", map(frames[k], cells, r).c_str(),
                        map(frames[k], theirs[k], r).c_str());
        }
    }
    return 0;
}

// The command's defaults on every scene at a camera's size, natively and on
// its working picture.
int atSourceSize(const Asked &a) {
    const tool::DetectSize &asked = a.size;
    if (asked.width < 1) {
        std::fprintf(stderr, "--source-size takes WxH\n");
        return 2;
    }
    const tool::WorkingSize w = tool::chooseWorkingSize(asked.width, asked.height, kCols, kRows,
                                                        a.settings.detectSize, a.mjpeg ? 3 : 0);
    std::printf("| scene | F1 at %dx%d | F1 at %dx%d | difference |\n|---|---|---|---|\n",
                asked.width, asked.height, w.width, w.height);
    double native = 0, working = 0, worst = 0, below = 0;
    const char *belowIn = "no scene";
    int scored = 0;
    for (Kind kind : allKinds()) {
        if (!a.wanted(kind))
            continue;
        ++scored;
        const std::vector<Frame> frames = framesOf(Scene(kind));
        double f1[2];
        for (int k = 0; k < 2; ++k) {
            AtSize d(asked.width, asked.height, k == 0, a.mjpeg, a.settings);
            f1[k] = run(frames, d).score.f1();
        }
        native += f1[0];
        working += f1[1];
        worst = std::max(worst, std::abs(f1[1] - f1[0]));
        if (f1[0] - f1[1] > below) {
            below = f1[0] - f1[1];
            belowIn = name(kind);
        }
        std::printf("| %s | %.3f | %.3f | %+.3f |\n", name(kind), f1[0], f1[1], f1[1] - f1[0]);
        std::fflush(stdout);
    }
    const double n = std::max(1.0, double(scored));
    std::printf("| **mean** | %.3f | %.3f | %+.3f |\n\nlargest difference in a scene %.3f; most "
                "below native %.3f (%s)\n",
                native / n, working / n, (working - native) / n, worst, below, belowIn);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    vedranoSetConsole(VEDRANO_CONSOLE_SILENT, nullptr, nullptr);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--command" || mode == "--frames" || mode == "--source-size") {
        // --source-size is its own mode's first word, and the size after it.
        const auto asked = parseAsked(argc, argv, mode == "--source-size" ? 1 : 2);
        if (!asked)
            return 2;
        if (mode == "--command")
            return commandOnly(*asked);
        if (mode == "--frames")
            return framesOnly(*asked);
        return atSourceSize(*asked);
    }
    const std::vector<std::pair<const char *, Maker>> detectors = {
        {"before", [] { return makeCommandRule(plainRule()); }},
        {"after", [] { return makeCommandRule(commandDefaults()); }},
        {"MOG2", makeMog2},
        {"KNN", makeKnn},
        {"running average", makeRunningAverage},
        {"previous frame", makePreviousFrame}};
    const std::vector<std::pair<const char *, std::function<void(tool::Settings &)>>> variants = {
        {"the defaults", [](tool::Settings &) {}},
        {"--channel first", [](tool::Settings &s) { s.channel = tool::Channel::First; }},
        {"--channel luma", [](tool::Settings &s) { s.channel = tool::Channel::Luma; }},
        {"--learn 0", [](tool::Settings &s) { s.learn = 0; }},
        {"--learn 2", [](tool::Settings &s) { s.learn = 2; }},
        {"--learn 4", [](tool::Settings &s) { s.learn = 4; }},
        {"--light-change 1", [](tool::Settings &s) { s.lightChange = 1; }},
        {"--light-change 0.3", [](tool::Settings &s) { s.lightChange = 0.3; }},
        {"--shake off", [](tool::Settings &s) { s.shake = false; }},
        {"--busy 3", [](tool::Settings &s) { s.busy = 3; }},
        {"--hold 0.5", [](tool::Settings &s) { s.hold = 0.5; }}};

    const std::vector<Kind> &kinds = allKinds();
    const size_t first = firstKinds().size(), n = kinds.size();
    std::vector<std::vector<double>> f1(detectors.size(), std::vector<double>(n, 0));
    std::vector<std::vector<double>> variantF1(variants.size(), std::vector<double>(n, 0));
    std::vector<double> warm(detectors.size(), 0), cold(detectors.size(), 0);
    double unlearnt = 0, unlearntCold = 0;
    std::printf("| scene | before F1 | after P | R | F1 | MOG2 P | R | F1 | KNN F1 | running "
                "average F1 | previous frame F1 | after - best peer |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (size_t i = 0; i < n; ++i) {
        // One scene's frames at a time: the longest hold 700 frames.
        const std::vector<Frame> frames = framesOf(Scene(kinds[i]));
        std::vector<Run> runs;
        for (size_t d = 0; d < detectors.size(); ++d) {
            double ms = 1e30, c = 1e30;
            // The slowest peers once; the command and MOG2 best of three.
            runs.push_back(timed(frames, detectors[d].second, d < 3 ? 3 : 1, ms, c));
            f1[d][i] = runs.back().score.f1();
            warm[d] += ms / double(n);
            cold[d] += c / double(n);
        }
        double best = 0;
        for (size_t d = 2; d < detectors.size(); ++d)
            best = std::max(best, f1[d][i]);
        std::printf("| %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | "
                    "%+.2f |\n",
                    name(kinds[i]), f1[0][i], runs[1].score.precision(), runs[1].score.recall(),
                    f1[1][i], runs[2].score.precision(), runs[2].score.recall(), f1[2][i], f1[3][i],
                    f1[4][i], f1[5][i], f1[1][i] - best);
        std::fflush(stdout);
        double ms = 1e30, c = 1e30;
        tool::Settings s = commandDefaults();
        s.learn = 0;
        timed(
            frames, [&] { return makeCommandRule(s); }, 3, ms, c);
        unlearnt += ms / double(n);
        unlearntCold += c / double(n);
        for (size_t v = 0; v < variants.size(); ++v) {
            tool::Settings changed = commandDefaults();
            variants[v].second(changed);
            auto d = makeCommandRule(changed);
            variantF1[v][i] = run(frames, *d).score.f1();
        }
    }
    const auto means = [&](const char *label, size_t from, size_t to) {
        std::printf("| **mean F1, %s** | %.3f | | | **%.3f** | | | %.3f | %.3f | %.3f | %.3f | |\n",
                    label, mean(f1[0], from, to), mean(f1[1], from, to), mean(f1[2], from, to),
                    mean(f1[3], from, to), mean(f1[4], from, to), mean(f1[5], from, to));
    };
    means("the first eight", 0, first);
    means("the room's scenes", first, n);
    means("all", 0, n);

    std::printf("\n| detector | ms per %dx%d frame, warm | MOG2's time over this | ms, cold | "
                "MOG2's over this |\n|---|---|---|---|---|\n",
                kWidth, kHeight);
    for (size_t d = 0; d < detectors.size(); ++d)
        std::printf("| %s | %.4f | %.1fx | %.4f | %.1fx |\n", detectors[d].first, warm[d],
                    warm[2] / warm[d], cold[d], cold[2] / cold[d]);
    std::printf("| after, but --learn 0 | %.4f | %.1fx | %.4f | %.1fx |\n", unlearnt,
                warm[2] / unlearnt, unlearntCold, cold[2] / unlearntCold);

    std::printf("\n| settings | mean F1, all | the first eight |\n|---|---|---|\n");
    for (size_t v = 0; v < variants.size(); ++v)
        std::printf("| %s | %.3f | %.3f |\n", variants[v].first, mean(variantF1[v], 0, n),
                    mean(variantF1[v], 0, first));

    // How long a ghost and a person who stops take at the defaults.
    const std::vector<Frame> ghost = framesOf(Scene(Kind::Ghost));
    std::vector<std::vector<uint8_t>> said;
    auto d = makeCommandRule(commandDefaults());
    run(ghost, *d, &said);
    std::vector<size_t> start;
    for (size_t c = 0; c < ghost[0].truth.size(); ++c)
        if (ghost[0].truth[c])
            start.push_back(c);
    const double clear = secondsToClear(ghost, said, start, 140);
    d.reset();
    const std::vector<Frame> stop = framesOf(Scene(Kind::LongStop));
    said.clear();
    d = makeCommandRule(commandDefaults());
    run(stop, *d, &said);
    // secondsSeen is negative when no frame of the stop missed the person.
    const double seen = secondsSeen(stop, said, 67);
    std::printf("\nghost cleared %.2f s after the person left; ", clear);
    if (seen < 0)
        std::printf("a person who stops is seen the whole time\n");
    else
        std::printf("a person who stops is seen for %.2f s\n", seen);
    return 0;
}
