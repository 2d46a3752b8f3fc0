#include "source/source_thread.hpp"

#include "log.hpp"
#include "options.hpp"
#include "repeated_lines.hpp"
#include "run_control.hpp"
#include "source/ffmpeg_source.hpp"
#include "source/packet_feed.hpp"
#include "text.hpp"

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace tool {

using Clock = std::chrono::steady_clock;

namespace {

// Reconnect attempts start this far apart and double up to the cap.
constexpr double kFirstBackoff = 0.25, kMaxBackoff = 4.0;
// A live source's failed reads (a corrupt or cut frame) are tried again
// on the same connection this many times in a row before it is reopened.
constexpr int kReadRetries = 5;

double since(Clock::time_point t, Clock::time_point now) {
    return std::chrono::duration<double>(now - t).count();
}

// A file whose container announced `known` frames but gave `read`: FFmpeg's
// count is an estimate from the duration, so a frame or two short is normal.
bool endedEarly(long read, int64_t known) {
    return known > 0 && read < known - 1 - known / 100;
}

// Takes frames at most `rate` a second by their media time, evenly: a frame
// is due a period after the last one taken, half a source frame early.
class RateGate {
  public:
    bool take(double t, double rate, double sourceFps) {
        if (rate <= 0 || t < 0)
            return true;
        const double period = 1.0 / rate, slack = sourceFps > 0 ? 0.5 / sourceFps : 0.0;
        const bool fresh = due_ < 0 || t < last_; // the first frame, or time went back
        last_ = t;
        if (!fresh && t + slack < due_)
            return false;
        due_ = fresh || t + slack >= due_ + period ? t + period : due_ + period;
        return true;
    }

  private:
    double due_ = -1.0, last_ = -1.0;
};

// The decoder skips frames nothing refers to when the stream gives at least
// this many frames for each one taken.
constexpr double kSkipRatio = 3.0;

} // namespace

bool isLiveSource(const std::string &source, bool cameraIndex) {
    if (cameraIndex || source.rfind("/dev/video", 0) == 0)
        return true;
    const auto colon = source.find("://");
    if (colon == std::string::npos)
        return false;
    std::string scheme = source.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char *live :
         {"rtsp", "rtsps", "rtmp", "rtmps", "udp", "tcp", "http", "https", "rtp", "srt", "mmsh"})
        if (scheme == live)
            return true;
    return false;
}

SourcePlan describeSource(const SourceOptions &o, const std::string &name,
                          std::optional<int32_t> camera) {
    SourcePlan s;
    s.name = name;
    s.camera = camera;
    s.live = isLiveSource(name, camera.has_value());
    // FFmpeg takes the open and read bounds; cameras and image sequences
    // have none of their own, and only the watchdog bounds them.
    const bool v4l2 = camera.has_value() || name.rfind("/dev/video", 0) == 0;
    const bool images = !s.live && name.find('%') != std::string::npos;
    s.ownTimeout = !v4l2 && !images;
    s.ffmpeg = s.ownTimeout;
    s.decoderThreads = o.decoderThreads;
    s.rtspTransport = o.rtspTransport;
    s.reconnect = o.reconnect.value_or(s.live);
    s.reconnectFor = o.reconnectFor;
    s.timeout = o.timeout;
    s.loop = o.loop;
    return s;
}

namespace {

// A ring slot at the size of the working picture; its margins, which no
// cell covers, stay black.
void fitSlot(cv::Mat &slot, const WorkingSize &working) {
    if (slot.cols != working.width || slot.rows != working.height)
        slot = cv::Mat::zeros(working.height, working.width, CV_8UC3);
}

// An open source: the command's FFmpeg source for files and URLs, the
// library's frame source for cameras and image sequences.
struct Handle {
    VedranoSource *library = nullptr;
    std::unique_ptr<FfmpegSource> ffmpeg;

    explicit operator bool() const { return library || ffmpeg; }
    void close() {
        if (library)
            vedranoSourceClose(library);
        library = nullptr;
        ffmpeg.reset();
    }
    bool info(VedranoSourceInfo &facts) const {
        if (ffmpeg) {
            facts = ffmpeg->info();
            return true;
        }
        return vedranoSourceInfo(library, &facts) == 0;
    }
    // Reads a frame: the library's source straight into the working picture
    // `into`, FFmpeg's into a reference to the decoded frame in `keep`, which
    // the consumer maps (mapPicture).  0, -2 when no frame came (the end, a
    // timeout, a lost stream), -3 for a failure; `why` says which.
    // `take` sees each frame's media seconds first: 1 when it was not taken
    // (an FFmpeg frame is then never converted).
    // A frame of another size than the last one sets `resized`; the
    // working picture is then chosen anew for it (unless the decoder
    // reduces it, which it keeps doing) and `into` made that size.
    // `chosenFor`: the grid working pictures are chosen for, as at the open.
    int32_t read(cv::Mat &into, AVFrame *keep, WorkingSize &working, const DetectSize &asked,
                 std::pair<int32_t, int32_t> chosenFor, double &secondsRead, int64_t &position,
                 bool &resized, std::string &why, const std::function<bool(double)> &take) {
        resized = false;
        if (!ffmpeg) {
            fitSlot(into, working);
            const int32_t r =
                vedranoSourceRead(library, into.data, into.cols, into.rows,
                                  static_cast<int32_t>(into.step[0]), &secondsRead, &position);
            why = r == 0 ? "" : vedranoLastError();
            return r == 0 && !take(secondsRead) ? 1 : r;
        }
        switch (ffmpeg->read()) {
        case FfmpegSource::Read::Frame:
            break;
        case FfmpegSource::Read::Failed:
            why = ffmpeg->why();
            return -3;
        default:
            why.clear();
            return -2;
        }
        resized = ffmpeg->resized();
        if (resized && working.lowres == 0)
            working = chooseWorkingSize(ffmpeg->width(), ffmpeg->height(), chosenFor.first,
                                        chosenFor.second, asked, 0);
        fitSlot(into, working);
        if (!take(ffmpeg->seconds()))
            return 1;
        av_frame_unref(keep);
        if (av_frame_ref(keep, ffmpeg->frame()) < 0) {
            why = "out of memory";
            return -3;
        }
        secondsRead = ffmpeg->seconds();
        position = ffmpeg->position();
        return 0;
    }
    bool rewind() { return ffmpeg ? ffmpeg->rewind() : vedranoSourceRewind(library) == 0; }
    long corrupt() const { return ffmpeg ? ffmpeg->corrupt() : 0; }
};

} // namespace

struct SourceThread::Shared : PacketSink {
    enum class Slot { Free, Writing, Pending, Held };
    enum class Phase { Idle, Opening, Reading, Reopening };
    static constexpr int kMaxSlots = 8;
    static constexpr int kQueue = 32;

    explicit Shared(SourcePlan s) : plan(std::move(s)) {
        grid = pack(plan.cols, plan.rows);
        detectFps = plan.detectFps;
        for (auto &f : decoded)
            f = av_frame_alloc();
    }
    ~Shared() {
        for (auto &f : decoded)
            av_frame_free(&f);
    }
    static uint32_t pack(int32_t cols, int32_t rows) {
        return static_cast<uint32_t>(cols) << 16 | static_cast<uint32_t>(rows & 0xFFFF);
    }

    SourcePlan plan;
    std::mutex mutex;
    std::condition_variable toConsumer, toProducer;

    int slotCount = 0;
    std::array<cv::Mat, kMaxSlots> slots; // working pictures
    std::array<AVFrame *, kMaxSlots> decoded{};
    std::array<uint32_t, kMaxSlots> slotGrid{}; // the grid each slot is mapped for
    WorkingSize working;
    std::atomic<uint32_t> grid{0};
    std::atomic<double> detectFps{0.0};
    std::array<Slot, kMaxSlots> state{};
    std::array<SourceItem, kQueue> queue;
    int head = 0, count = 0;

    VedranoSourceInfo info{};
    bool stopping = false;  // the consumer asked it to end
    bool finished = false;  // run() has returned
    bool abandoned = false; // the consumer gave up on it: nothing more is queued
    // Set with stopping or abandoned: FFmpeg's interrupt callback reads it.
    std::atomic<bool> cancel{false};
    std::atomic<long> corrupt{0}; // of the sources closed so far and the open one
    long corruptBefore = 0;       // of the sources closed so far
    Phase phase = Phase::Idle;
    bool busy = false;
    Clock::time_point busySince;
    bool lostReported = false;
    Clock::time_point lostAt;
    long skipped = 0;                   // failed reads of a live source that were no loss
    std::atomic<long> dropped{0};       // frames left for a newer one before the detector took them
    std::atomic<double> readSeconds{0}; // wall time spent reading and decoding
    // The detector's clock, on the source thread: a file's media time goes
    // on across loops by the offset, a live source's runs from its start.
    double offset = 0.0, lastPacket = 0.0;
    Clock::time_point started{};
    bool clockRunning = false;
    RepeatedLines lines;
    // One line for a corrupt frame, whether the read failed or the decoder skipped it.
    void sayCorrupt() {
        lines.line("a frame of the source could not be read",
                   plan.name + ": a frame could not be read (corrupt or cut); skipped");
    }

    // --- both sides, with the mutex held -----------------------------------
    void dropPendingFrames() {
        int kept = 0;
        for (int i = 0; i < count; ++i) {
            SourceItem &item = queue[(head + i) % kQueue];
            if (item.note == SourceNote::Frame) {
                state[item.slot] = Slot::Free;
                ++dropped;
                continue;
            }
            if (kept != i)
                queue[(head + kept) % kQueue] = std::move(item);
            ++kept;
        }
        count = kept;
    }
    void pushLocked(SourceItem item) {
        if (count == kQueue)
            dropPendingFrames();
        if (count == kQueue) // only notes, which come seconds apart: drop the oldest
        {
            head = (head + 1) % kQueue;
            --count;
        }
        queue[(head + count) % kQueue] = std::move(item);
        ++count;
        toConsumer.notify_all();
    }
    SourceItem resizedNote(const VedranoSourceInfo &facts, const WorkingSize &working) {
        SourceItem item =
            note(SourceNote::Resized, "the picture is now " + std::to_string(facts.width) + "x" +
                                          std::to_string(facts.height) + ", detected at " +
                                          std::to_string(working.width) + "x" +
                                          std::to_string(working.height));
        item.width = facts.width;
        item.height = facts.height;
        item.working = working;
        return item;
    }
    SourceItem note(SourceNote kind, std::string reason) {
        SourceItem item;
        item.note = kind;
        item.reason = std::move(reason);
        return item;
    }
    double watchdogLimit() const {
        // With a bound of its own the library answers first; this only
        // catches a call that ignores it.
        return plan.timeout + (plan.ownTimeout ? std::max(2.0, plan.timeout) : 0.0);
    }
    // The consumer's view of a call that hangs.  Queues the notes it implies.
    void watchdog(Clock::time_point now) {
        if (abandoned || finished)
            return;
        const double limit = watchdogLimit();
        if (phase == Phase::Opening && busy && since(busySince, now) > limit) {
            abandon();
            pushLocked(
                note(SourceNote::OpenFailed, "no answer within " + secondsText(plan.timeout)));
            return;
        }
        if (phase == Phase::Reading && busy && !lostReported && since(busySince, now) > limit) {
            lostReported = true;
            lostAt = now;
            pushLocked(note(SourceNote::Lost, "no frame within " + secondsText(plan.timeout)));
            if (!plan.live || !plan.reconnect) {
                abandon();
                pushLocked(note(SourceNote::GaveUp, plan.live ? "reconnecting is off"
                                                              : "the file stopped giving frames"));
            }
            return;
        }
        const bool stuck = busy && (phase == Phase::Reading || phase == Phase::Reopening);
        if (lostReported && stuck && plan.reconnectFor > 0 &&
            since(lostAt, now) > plan.reconnectFor + limit) {
            abandon();
            pushLocked(
                note(SourceNote::GaveUp, "not back within " + secondsText(plan.reconnectFor)));
        }
    }
    void abandon() {
        abandoned = true;
        cancel = true;
    }

    // --- the source thread --------------------------------------------------
    // Packets pass on to the plan's feed, timed as frames are.
    bool stream(const AVCodecParameters &parameters, AVRational timeBase, bool live) override {
        return plan.packets && plan.packets->stream(parameters, timeBase, live);
    }
    void packet(const AVPacket &packet, double secondsRead) override {
        if (plan.live)
            lastPacket = clockRunning ? since(started, Clock::now()) : 0.0;
        else if (secondsRead >= 0) // else untimed: the last packet's time
            lastPacket = secondsRead + offset;
        plan.packets->packet(packet, lastPacket);
    }
    void run();
    Handle open(Phase phase, std::string &why);
    bool sleepFor(double s); // false when asked to stop
    int takeSlot();          // -1 when asked to stop
    void finishRun(Handle &source);
    void close(Handle &source) {
        corruptBefore += source.corrupt();
        corrupt = corruptBefore;
        source.close();
    }
};

Handle SourceThread::Shared::open(Phase p, std::string &why) {
    {
        std::lock_guard lock(mutex);
        phase = p;
        busy = true;
        busySince = Clock::now();
    }
    Handle source;
    if (plan.ffmpeg) {
        FfmpegSettings settings;
        settings.timeout = plan.timeout;
        settings.decoderThreads = plan.decoderThreads;
        settings.rtspTransport = plan.rtspTransport;
        settings.live = plan.live;
        settings.detectSize = plan.detectSize;
        // The working picture is chosen for the grid at the start, at every
        // open: a reopen at the same size decodes as before.
        settings.cols = plan.cols;
        settings.rows = plan.rows;
        if (plan.packets)
            settings.packets = this;
        source.ffmpeg = FfmpegSource::open(plan.name, settings, cancel, why);
        if (source.ffmpeg && source.ffmpeg->gopDecoders() > 1)
            log(LogLevel::Debug, "decoding on " + std::to_string(source.ffmpeg->gopDecoders()) +
                                     " decoders at once, each on whole GOPs");
    } else {
        source.library = plan.camera ? vedranoSourceOpenCamera(*plan.camera)
                                     : vedranoSourceOpen(plan.name.c_str());
        if (!source.library) {
            why = vedranoLastError();
            // The library does not tell a refusal from a bound that ran out.
            if (since(busySince, Clock::now()) >= plan.timeout * 0.9)
                why = "no answer within " + secondsText(plan.timeout);
        }
    }
    std::lock_guard lock(mutex);
    busy = false;
    return source;
}

bool SourceThread::Shared::sleepFor(double s) {
    std::unique_lock lock(mutex);
    return !toProducer.wait_for(lock, std::chrono::duration<double>(s),
                                [&] { return stopping || abandoned; });
}

int SourceThread::Shared::takeSlot() {
    std::unique_lock lock(mutex);
    for (;;) {
        if (stopping || abandoned)
            return -1;
        for (int i = 0; i < slotCount; ++i)
            if (state[i] == Slot::Free) {
                state[i] = Slot::Writing;
                return i;
            }
        // Only a file gets here: its frames wait for the detector.
        toProducer.wait(lock);
    }
}

void SourceThread::Shared::finishRun(Handle &source) {
    close(source);
    std::lock_guard lock(mutex);
    finished = true;
    busy = false;
    toConsumer.notify_all();
}

void SourceThread::Shared::run() {
    std::string why;
    Handle source = open(Phase::Opening, why);
    if (!source) {
        {
            std::lock_guard lock(mutex);
            if (!abandoned && !stopping && !stopRequested())
                pushLocked(note(SourceNote::OpenFailed, why.empty() ? "it cannot be opened" : why));
        }
        finishRun(source);
        return;
    }
    VedranoSourceInfo facts{};
    if (!source.info(facts) || facts.width < 1 || facts.height < 1) {
        {
            std::lock_guard lock(mutex);
            if (!abandoned && !stopping)
                pushLocked(note(SourceNote::OpenFailed, "it gives no frame size"));
        }
        finishRun(source);
        return;
    }
    {
        std::lock_guard lock(mutex);
        info = facts;
        working = source.ffmpeg ? source.ffmpeg->working()
                                : WorkingSize{facts.width, facts.height, 0, true};
        // Three buffers keep the newest frame of a live source while the
        // detector holds one and the next is being read; a file gets more
        // to ride out an uneven decoder, twice as many on a reduced picture
        // (on a busy machine 1080p MJPEG went 20 % faster with 8 than with 4).
        // Their margins, which no cell covers, stay black.
        slotCount = plan.live ? 3 : working.native ? 4 : kMaxSlots;
        for (int i = 0; i < slotCount; ++i) {
            fitSlot(slots[i], working);
            slotGrid[i] = grid;
            state[i] = Slot::Free;
        }
        if (abandoned || stopping) {
            finished = true;
        } else {
            pushLocked(note(SourceNote::Opened, ""));
        }
    }
    if (finished) {
        finishRun(source);
        return;
    }

    // The working picture from now on: a source that comes back at another
    // size (or changes it mid-stream) gets its own, and the slots follow it
    // one by one as they are written.
    WorkingSize now = working;
    started = Clock::now();
    clockRunning = true;
    const double frameStep = facts.fps > 0 ? 1.0 / facts.fps : 1.0 / 25.0;
    double last = -1.0; // media time continued across loops, with the offset
    long readSinceStart = 0;
    // A live source is lost only when no good frame came for its timeout.
    Clock::time_point lastGood = started;
    int failedInRow = 0;
    long failedSinceGood = 0, reopenedSinceGood = 0;
    RateGate gate; // --detect-fps
    auto lostReason = [&](int32_t r, const std::string &why) {
        if (failedSinceGood <= 1 && reopenedSinceGood == 0)
            return r == -2
                       ? "no frame within " + secondsText(plan.timeout) + ", or the stream ended"
                       : (why.empty() ? "a read failed" : why);
        return "no good frame within " + secondsText(plan.timeout) + ": " +
               std::to_string(failedSinceGood) +
               " reads failed (corrupt or cut frames, or the "
               "stream ended)" +
               (reopenedSinceGood > 0
                    ? " and it was reopened " + std::to_string(reopenedSinceGood) + " times"
                    : std::string());
    };
    for (;;) {
        const int slot = takeSlot();
        if (slot < 0)
            break;
        cv::Mat &buffer = slots[slot];
        double secondsRead = -1.0;
        int64_t position = -1;
        {
            std::lock_guard lock(mutex);
            phase = Phase::Reading;
            busy = true;
            busySince = Clock::now();
        }
        bool resized = false;
        const uint32_t mapped = grid.load();
        const int32_t cols = static_cast<int32_t>(mapped >> 16),
                      rows = static_cast<int32_t>(mapped & 0xFFFF);
        if (slotGrid[slot] != mapped && !now.native)
            buffer.setTo(0);
        slotGrid[slot] = mapped;
        const double rate = plan.live ? detectFps.load() : 0.0;
        if (source.ffmpeg) {
            source.ffmpeg->skipNonReference(rate > 0 && facts.fps >= kSkipRatio * rate);
            source.ffmpeg->setGrid(cols, rows);
        }
        const auto readFrom = Clock::now();
        const int32_t r = source.read(buffer, decoded[slot], now, plan.detectSize,
                                      {plan.cols, plan.rows}, secondsRead, position, resized, why,
                                      [&](double t) { return gate.take(t, rate, facts.fps); });
        readSeconds += since(readFrom, Clock::now());
        const long corruptNow = corruptBefore + source.corrupt();
        if (plan.live && corruptNow > corrupt) // skipped inside the decoder
            sayCorrupt();
        corrupt = corruptNow;
        std::unique_lock lock(mutex);
        busy = false;
        if (stopping || abandoned)
            break;
        if (r == 1) { // a good frame, not taken
            state[slot] = Slot::Free;
            lastGood = Clock::now();
            failedInRow = 0;
            continue;
        }
        if (r == 0) {
            if (resized) {
                const auto *f = source.ffmpeg.get();
                facts.width = f->width() << now.lowres;
                facts.height = f->height() << now.lowres;
                pushLocked(resizedNote(facts, now));
            }
            SourceItem item;
            item.slot = slot;
            item.picture = &buffer;
            item.decoded = source.ffmpeg ? decoded[slot] : nullptr;
            item.unmapped = item.decoded != nullptr;
            item.cols = cols;
            item.rows = rows;
            // Mapped by the decoder's own thread, perhaps for a grid before this one.
            if (source.ffmpeg)
                source.ffmpeg->mappedFor(item.cols, item.rows);
            if (plan.live) {
                item.time = since(started, Clock::now());
            } else {
                double t = secondsRead >= 0
                               ? secondsRead
                               : static_cast<double>(std::max<int64_t>(position, 0)) * frameStep;
                t += offset;
                item.time = std::max(t, last);
                last = item.time;
            }
            item.sourceFrame = position >= 0 ? static_cast<long>(position) : readSinceStart;
            ++readSinceStart;
            lastGood = Clock::now();
            failedInRow = 0;
            failedSinceGood = reopenedSinceGood = 0;
            if (lostReported) {
                lostReported = false;
                pushLocked(note(SourceNote::Back, "frames again"));
            }
            state[slot] = Slot::Pending;
            if (plan.live)
                dropPendingFrames();
            pushLocked(std::move(item));
            continue;
        }
        state[slot] = Slot::Free;
        if (!plan.live) {
            // A frame skipped as corrupt was there all the same.
            if (endedEarly(readSinceStart + source.corrupt(), facts.frameCount)) {
                pushLocked(note(SourceNote::EndedEarly,
                                "ended after " + std::to_string(readSinceStart) + " of " +
                                    std::to_string(facts.frameCount) + " frames"));
                break;
            }
            if (plan.loop && readSinceStart > 0) {
                lock.unlock();
                bool rewound = source.rewind();
                if (!rewound) { // a source that cannot seek is opened again
                    close(source);
                    source = open(Phase::Reopening, why);
                    rewound = static_cast<bool>(source);
                }
                lock.lock();
                if (rewound) {
                    offset = last + frameStep;
                    readSinceStart = 0;
                    continue;
                }
                pushLocked(note(SourceNote::EndedEarly, "it cannot be played again"));
                break;
            }
            pushLocked(note(SourceNote::Ended, ""));
            break;
        }
        // A live source gave no frame.  A corrupt frame is skipped and the
        // next read tried at once; it is lost only after its timeout.
        ++failedSinceGood;
        const bool quiet = since(lastGood, Clock::now()) < plan.timeout;
        if (quiet && ++failedInRow <= kReadRetries) {
            ++skipped;
            sayCorrupt();
            continue;
        }
        if (!lostReported && (!quiet || !plan.reconnect)) {
            lostReported = true;
            lostAt = Clock::now();
            pushLocked(note(SourceNote::Lost, lostReason(r, why)));
        }
        if (!plan.reconnect) {
            pushLocked(note(SourceNote::GaveUp, "reconnecting is off"));
            break;
        }
        lock.unlock();
        close(source);
        double backoff = kFirstBackoff;
        bool back = false;
        for (;;) {
            // The last attempt falls on the deadline, and the next pass gives up.
            double pause = backoff;
            {
                std::lock_guard relock(mutex);
                if (!lostReported) {
                    // Reopened quietly until the timeout runs out.
                    const double left = plan.timeout - since(lastGood, Clock::now());
                    if (left <= 0) {
                        lostReported = true;
                        lostAt = Clock::now();
                        pushLocked(note(SourceNote::Lost, lostReason(r, why)));
                    } else {
                        pause = std::min(pause, left);
                    }
                }
                if (lostReported && plan.reconnectFor > 0) {
                    const double left = plan.reconnectFor - since(lostAt, Clock::now());
                    if (left <= 0) {
                        pushLocked(note(SourceNote::GaveUp,
                                        "not back within " + secondsText(plan.reconnectFor)));
                        break;
                    }
                    pause = std::min(pause, left);
                }
            }
            if (!sleepFor(pause))
                break;
            backoff = std::min(backoff * 2, kMaxBackoff);
            source = open(Phase::Reopening, why);
            std::lock_guard relock(mutex);
            if (stopping || abandoned)
                break;
            ++reopenedSinceGood;
            if (source) {
                phase = Phase::Reading;
                failedInRow = 0;
                if (lostReported) {
                    lostReported = false;
                    pushLocked(note(SourceNote::Back, "reopened"));
                }
                // Back at another size: as a change mid-stream, with the
                // working picture the new open chose.
                VedranoSourceInfo again{};
                if (source.info(again) && again.width > 0 && again.height > 0 &&
                    (again.width != facts.width || again.height != facts.height)) {
                    facts.width = again.width;
                    facts.height = again.height;
                    now = source.ffmpeg ? source.ffmpeg->working()
                                        : WorkingSize{again.width, again.height, 0, true};
                    pushLocked(resizedNote(facts, now));
                }
                back = true;
                break;
            }
        }
        if (!back)
            break;
    }
    finishRun(source);
}

bool mapPicture(const SourceItem &item, FrameScaler &scaler, bool native, int32_t cols,
                int32_t rows) {
    if (!item.decoded || !item.picture)
        return true;
    if (!native && (item.cols != cols || item.rows != rows)) {
        // Read before the grid changed: its margins differ.
        item.picture->setTo(0);
        return fitWorking(scaler, *item.decoded, *item.picture, false, cols, rows);
    }
    return !item.unmapped || fitWorking(scaler, *item.decoded, *item.picture, native, cols, rows);
}

SourceThread::SourceThread(SourcePlan plan)
    : plan_(plan), shared_(std::make_shared<Shared>(std::move(plan))) {}

SourceThread::~SourceThread() {
    if (started_)
        stop(std::chrono::milliseconds(0));
}

void SourceThread::start() {
    // The thread owns its share of the state, so it may outlive this object
    // when it is stuck in a call and the process ends without it.
    std::thread([shared = shared_] { shared->run(); }).detach();
    started_ = true;
}

bool SourceThread::next(SourceItem &item, std::chrono::milliseconds wait) {
    Shared &s = *shared_;
    const auto deadline = Clock::now() + wait;
    std::unique_lock lock(s.mutex);
    for (;;) {
        if (s.count > 0) {
            item = std::move(s.queue[s.head]);
            s.queue[s.head] = SourceItem{};
            s.head = (s.head + 1) % Shared::kQueue;
            --s.count;
            if (item.note == SourceNote::Frame)
                s.state[item.slot] = Shared::Slot::Held;
            return true;
        }
        const auto now = Clock::now();
        s.watchdog(now);
        if (s.count > 0)
            continue;
        if (s.finished) {
            // Ended without a note: only after a stop request.
            item = s.note(SourceNote::Ended, "");
            return true;
        }
        if (now >= deadline)
            return false;
        s.toConsumer.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
    }
}

void SourceThread::release(int slot) {
    Shared &s = *shared_;
    std::lock_guard lock(s.mutex);
    if (slot >= 0 && slot < s.slotCount && s.state[slot] == Shared::Slot::Held)
        s.state[slot] = Shared::Slot::Free;
    s.toProducer.notify_all();
}

bool SourceThread::stop(std::chrono::milliseconds grace) {
    Shared &s = *shared_;
    std::unique_lock lock(s.mutex);
    s.stopping = true;
    s.cancel = true;
    s.toProducer.notify_all();
    return s.toConsumer.wait_for(lock, grace, [&] { return s.finished; });
}

long SourceThread::skippedFrames() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->skipped;
}

const VedranoSourceInfo &SourceThread::info() const {
    return shared_->info;
}

long SourceThread::droppedFrames() const {
    return shared_->dropped.load();
}

double SourceThread::readSeconds() const {
    return shared_->readSeconds.load();
}

long SourceThread::corrupt() const {
    return shared_->corrupt.load();
}

const WorkingSize &SourceThread::working() const {
    return shared_->working;
}

void SourceThread::setGrid(int32_t cols, int32_t rows) {
    shared_->grid = Shared::pack(cols, rows);
}

void SourceThread::setDetectFps(double rate) {
    shared_->detectFps = rate;
}

} // namespace tool
