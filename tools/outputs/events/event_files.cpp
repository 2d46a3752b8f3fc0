#include "outputs/events/event_files.hpp"

#include "files.hpp"
#include "log.hpp"
#include "text.hpp"

#include <opencv2/imgcodecs.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <set>

namespace fs = std::filesystem;

namespace tool {
namespace {

bool digits(const std::string &s, std::size_t from, std::size_t count) {
    if (from + count > s.size())
        return false;
    for (std::size_t k = from; k < from + count; ++k)
        if (!std::isdigit(static_cast<unsigned char>(s[k])))
            return false;
    return true;
}

std::size_t bytesOf(const cv::Mat &m) {
    return m.total() * m.elemSize();
}

// The same stream again (a reconnect): an open copied clip goes on.
bool sameStream(const AVCodecParameters &a, const AVCodecParameters &b) {
    return a.codec_id == b.codec_id && a.width == b.width && a.height == b.height &&
           a.format == b.format && a.extradata_size == b.extradata_size &&
           (a.extradata_size <= 0 ||
            std::memcmp(a.extradata, b.extradata, static_cast<std::size_t>(a.extradata_size)) == 0);
}

} // namespace

void EventFiles::PacketFree::operator()(AVPacket *p) const {
    av_packet_free(&p);
}

std::size_t EventFiles::bytesOf(const Job &job) {
    if (job.kind == Job::Packet)
        return static_cast<std::size_t>(std::max(job.packet->size, 0)) + sizeof(AVPacket);
    return tool::bytesOf(job.picture);
}

std::string eventFileId(long frame) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03ld-f%09ld", ms, std::max(frame, 0L));
    return text;
}

std::optional<std::string> eventIdOf(const std::string &name) {
    // 8 digits, '-', 6 digits, '.', 3 digits, "-f", 9 or more digits.
    if (!digits(name, 0, 8) || name.size() < 29 || name[8] != '-' || !digits(name, 9, 6) ||
        name[15] != '.' || !digits(name, 16, 3) || name.compare(19, 2, "-f") != 0)
        return std::nullopt;
    std::size_t end = 21;
    while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end])))
        ++end;
    if (end - 21 < 9)
        return std::nullopt;
    const std::string rest = name.substr(end);
    // Clips of earlier versions were AVI; --keep prunes them too.
    static const char *const kinds[] = {"-start.jpg", "-start.png", "-best.jpg",
                                        "-best.png",  ".mp4",       ".avi"};
    for (const char *k : kinds)
        if (rest == k)
            return name.substr(0, end);
    return std::nullopt;
}

void pruneEventFiles(const std::vector<std::string> &dirs, long keep) {
    if (keep <= 0)
        return;
    std::map<std::string, std::vector<fs::path>> byId; // sorted: oldest first
    std::set<std::string> seen;
    for (const auto &dir : dirs) {
        if (dir.empty() || !seen.insert(dir).second)
            continue;
        std::error_code ec;
        for (const auto &entry : fs::directory_iterator(dir, ec))
            if (entry.is_regular_file(ec))
                if (auto id = eventIdOf(entry.path().filename().string()))
                    byId[*id].push_back(entry.path());
    }
    long surplus = static_cast<long>(byId.size()) - keep;
    for (auto it = byId.begin(); surplus > 0 && it != byId.end(); ++it, --surplus)
        for (const auto &p : it->second) {
            std::error_code ec;
            fs::remove(p, ec);
        }
}

EventFiles::EventFiles(EventFileSettings settings) : settings_(std::move(settings)) {}

EventFiles::~EventFiles() {
    finish();
}

std::optional<std::string> EventFiles::prepare() {
    for (const auto &dir : {settings_.snapshotDir, settings_.clipDir}) {
        if (dir.empty())
            continue;
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (!fs::is_directory(dir) || ::access(dir.c_str(), W_OK | X_OK) != 0)
            return "cannot write to the folder " + dir;
        // What a run that was killed left half written.
        removeStaleTemporaries(
            dir, [](std::string_view name) { return eventIdOf(std::string(name)).has_value(); });
    }
    if (clips() && settings_.packets)
        settings_.packets->attach(this);
    return std::nullopt;
}

bool EventFiles::stream(const AVCodecParameters &parameters, AVRational timeBase, bool live) {
    const auto why = ClipWriter::cannotCopy(parameters);
    const bool copy = !why && !fellBack_;
    if (why)
        log(LogLevel::Debug, "clips are encoded: " + *why);
    std::shared_ptr<AVCodecParameters> copied(
        avcodec_parameters_alloc(), [](AVCodecParameters *p) { avcodec_parameters_free(&p); });
    if (!copied || avcodec_parameters_copy(copied.get(), &parameters) < 0)
        return copying_ = false;
    packetsLive_ = live;
    Job job(Job::Stream);
    job.parameters = std::move(copied);
    job.timeBase = timeBase;
    job.copy = copy;
    push(std::move(job));
    copying_ = copy;
    return copy;
}

void EventFiles::packet(const AVPacket &packet, double time) {
    if (!copying_)
        return;
    PacketRef ref(av_packet_alloc());
    if (!ref || av_packet_ref(ref.get(), &packet) < 0)
        return;
    Job job(Job::Packet, time);
    job.packet = std::move(ref);
    push(std::move(job));
}

void EventFiles::fail(std::string message) {
    // Each lost file is named, up to a bound: a full disk fails every one.
    constexpr long kNamed = 10;
    std::lock_guard lock(mutex_);
    if (failures_ < kNamed)
        log(LogLevel::Error, message);
    else if (failures_ == kNamed)
        log(LogLevel::Error, "more event files cannot be written; the rest go unnamed");
    ++failures_;
    if (!failure_)
        failure_ = std::move(message);
}

std::optional<std::string> EventFiles::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

void EventFiles::frame(const cv::Mat &picture, double time) {
    if (!clips() || picture.empty())
        return;
    frameTime(time);
    push(Job(Job::Frame, time, picture.clone()));
}

void EventFiles::frameTime(double time) {
    if (!clips())
        return;
    if (clipOpen_ && clipEnding_ && time > clipEndsAt_)
        closeClip();
    lastTime_ = time;
    if (copying_)
        push(Job(Job::Time, time));
}

std::string EventFiles::snapshot(const std::string &id, const char *which, const cv::Mat &painted) {
    if (!snapshots() || painted.empty())
        return {};
    const std::string ext = settings_.format == "png" ? ".png" : ".jpg";
    const std::string path = (fs::path(settings_.snapshotDir) / (id + "-" + which + ext)).string();
    std::vector<unsigned char> bytes;
    bool ok = false;
    try {
        const std::vector<int> params =
            ext == ".jpg" ? std::vector<int>{cv::IMWRITE_JPEG_QUALITY, 90} : std::vector<int>{};
        ok = cv::imencode(ext, painted, bytes, params);
    } catch (const cv::Exception &) {
    }
    if (!ok) {
        fail("cannot write " + inQuotes(path) + " (the picture cannot be encoded)");
        return {};
    }
    if (auto error =
            writeWholeFile(path, {reinterpret_cast<const char *>(bytes.data()), bytes.size()})) {
        fail(std::move(*error));
        return {};
    }
    return path;
}

std::string EventFiles::startClip(const std::string &id) {
    if (!clips() || fed_ == 0)
        return {};
    if (clipOpen_)
        closeClip(); // a new event cuts the previous one's post-roll short
    // Frames a live source dropped within the pre-roll are missing from this clip.
    while (!skipped_.empty() && skipped_.front() < lastTime_ - settings_.pre)
        skipped_.pop_front();
    dropped_ += static_cast<long>(skipped_.size());
    skipped_.clear();
    const std::string path = (fs::path(settings_.clipDir) / (id + ".mp4")).string();
    push(Job(Job::Open, lastTime_, {}, path));
    clipOpen_ = true;
    clipEnding_ = false;
    return path;
}

void EventFiles::endClip(double time) {
    if (!clipOpen_)
        return;
    clipEnding_ = true;
    clipEndsAt_ = time + settings_.post;
}

void EventFiles::cutClip() {
    if (clipOpen_)
        closeClip();
}

void EventFiles::closeClip() {
    // A copied clip takes the source's packets up to here.
    push(Job(Job::Close, clipEnding_ ? clipEndsAt_ : lastTime_));
    clipOpen_ = clipEnding_ = false;
}

void EventFiles::push(Job job) {
    {
        std::unique_lock lock(mutex_);
        if (job.kind == Job::Frame || job.kind == Job::Packet) {
            const bool packet = job.kind == Job::Packet;
            const std::size_t bytes = bytesOf(job);
            auto full = [&] {
                return !jobs_.empty() && queuedBytes_ + bytes > settings_.memoryBudget / 2;
            };
            if (full()) {
                if (packet ? packetsLive_.load() : settings_.live && settings_.live()) {
                    // A live source goes on; the frame is missing from a clip
                    // (a packet, with the rest of its GOP).
                    if (packet)
                        ++lostPackets_;
                    else if (clipOpen_)
                        ++dropped_;
                    else
                        skipped_.push_back(job.time);
                    return;
                }
                // A file waits for its writer: every frame is in its clip.
                room_.wait(lock, [&] { return !full(); });
            }
            if (packet) {
                job.lost = lostPackets_;
                lostPackets_ = 0;
            }
            queuedBytes_ += bytes;
            ++fed_;
        }
        jobs_.push_back(std::move(job));
        if (!writer_.joinable())
            writer_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
}

namespace {

// The packets a copied clip may start from: from the key frame at or before
// the pre-roll's start, so at most the pre-roll and one GOP, and those not
// yet written to the open clip.  Packets are numbered from the stream's first.
template <class Ref> class PacketRing {
  public:
    bool empty() const { return held_.empty(); }
    long begin() const { return first_; }
    long end() const { return first_ + static_cast<long>(held_.size()); }
    const AVPacket &operator[](long k) const { return *at(k).packet; }
    double time(long k) const { return at(k).time; }
    // The ring always starts on a key frame: a packet before the first is refused.
    bool push(Ref packet, double time) {
        const bool key = packet->flags & AV_PKT_FLAG_KEY;
        if (held_.empty() && !key)
            return false;
        bytes_ += sizeOf(*packet);
        held_.push_back({std::move(packet), time, key});
        return true;
    }
    // Drops whole GOPs while the next one still starts by `from` and none
    // of them is `keep` or after it, and while the ring holds more than
    // `limit` bytes; false when one GOP alone does.
    bool trim(double from, long keep, std::size_t limit) {
        for (;;) {
            std::size_t next = 1;
            while (next < held_.size() && !held_[next].key)
                ++next;
            if (next >= held_.size())
                return bytes_ <= limit;
            const bool needed = held_[next].time > from || first_ + static_cast<long>(next) > keep;
            if (needed && bytes_ <= limit)
                return true;
            for (; next > 0; --next) {
                bytes_ -= sizeOf(*held_.front().packet);
                held_.pop_front();
                ++first_;
            }
        }
    }
    // The last key frame at or before `from`, else the first.
    long startFor(double from) const {
        std::size_t start = 0;
        for (std::size_t k = 0; k < held_.size() && held_[k].time <= from; ++k)
            if (held_[k].key)
                start = k;
        return first_ + static_cast<long>(start);
    }
    // Past the last packet from `k` on that shows by `until`, in decode
    // order: the pictures before it that show later are its references.
    long through(long k, double until) const {
        long last = k;
        for (long i = std::max(k, first_); i < end(); ++i)
            if (time(i) <= until)
                last = i + 1;
        return last;
    }
    // A new stream: numbered from 0 again.
    void clear() {
        held_.clear();
        bytes_ = 0;
        first_ = 0;
    }

  private:
    struct Held {
        Ref packet;
        double time;
        bool key;
    };
    static std::size_t sizeOf(const AVPacket &p) {
        return static_cast<std::size_t>(std::max(p.size, 0));
    }
    const Held &at(long k) const { return held_[static_cast<std::size_t>(k - first_)]; }
    std::deque<Held> held_;
    std::size_t bytes_ = 0;
    long first_ = 0;
};

} // namespace

void EventFiles::run() {
    ClipScaler scaler(settings_.clip.maxWidth);
    ClipWriter writer(settings_.clip);
    std::deque<ClipFrame> ring; // the pre-roll, converted
    std::size_t ringBytes = 0;
    std::string path;                  // the clip being written
    std::optional<TemporaryFile> temp; // where it is written until it is whole
    // The copy path: the stream's packets from a key frame, and its parameters.
    PacketRing<PacketRef> packets;
    std::shared_ptr<const AVCodecParameters> parameters;
    AVRational timeBase{1, 1};
    bool copy = false;       // clips copy the stream's packets
    bool awaitKey = true;    // packets wait for a key frame (a new stream, a loss)
    double keyAt = -1;       // the last key frame's time, or the stream's first packet's
    double openedFor = 0.0;  // the event time of a copied clip waiting for a key frame
    double detectorAt = 0.0; // the time of the detector's frame, in the jobs' order
    // The next packet for the open copied clip: the packets run ahead of the
    // detector, and go into the clip once it has seen their time.
    long nextPacket = -1;
    constexpr double kEver = std::numeric_limits<double>::infinity();
    auto frameBytes = [](const ClipFrame &f) { return f.size.area() * std::size_t(3) / 2; };
    auto abandon = [&](const std::string &why) {
        writer.abandon();
        fail(temp ? temp->failure(why) : "cannot write " + inQuotes(path) + " (" + why + ")");
        temp.reset(); // removes what was written
        path.clear();
    };
    // Writes the ring's packets into the copied clip up to `until`.
    auto flush = [&](double until) {
        if (!writer.copying())
            return;
        const long last = packets.through(nextPacket, until);
        for (; nextPacket < last; ++nextPacket)
            if (auto error = writer.writePacket(packets[nextPacket])) {
                abandon(*error);
                return;
            }
    };
    auto close = [&] {
        nextPacket = -1;
        if (path.empty())
            return;
        if (!temp) {
            // A copied clip whose key frame never came: nothing was written.
        } else if (auto error = writer.close()) {
            const std::string why = temp->whyWritesFail();
            fail(temp->failure(why.empty() ? *error : why));
        } else if (auto failed = temp->commit()) {
            fail(std::move(*failed));
        } else {
            pruneEventFiles({settings_.snapshotDir, settings_.clipDir}, settings_.keep);
        }
        temp.reset();
        path.clear();
    };
    auto makeTemporary = [&] {
        auto made = TemporaryFile::beside(path, {}, ".mp4");
        if (auto *error = std::get_if<std::string>(&made)) {
            fail(std::move(*error));
            path.clear();
            return false;
        }
        temp.emplace(std::move(std::get<TemporaryFile>(made)));
        return true;
    };
    // A copied clip starts with the ring from the key frame before its pre-roll.
    auto startCopy = [&] {
        if (!makeTemporary())
            return;
        if (auto error = writer.openCopy(temp->path(), *parameters, timeBase)) {
            abandon(*error);
            return;
        }
        nextPacket = packets.startFor(openedFor - settings_.pre);
        flush(detectorAt);
    };
    // Once, for the rest of the run: the packets cannot be held in bounds.
    auto fallBack = [&](const std::string &why) {
        if (writer.copying() || (!path.empty() && !temp)) {
            flush(kEver);
            close(); // whole up to here
        }
        packets.clear();
        copy = false;
        fellBack_ = true;
        copying_ = false;
        log(LogLevel::Warning, "clips are encoded from here on: " + why);
    };
    auto open = [&](const std::string &target, double eventTime) {
        close();
        if (copy) {
            path = target;
            openedFor = eventTime;
            if (!packets.empty())
                startCopy();
            return;
        }
        if (ring.empty())
            return;
        path = target;
        if (!makeTemporary())
            return;
        // The clip plays at the rate the frames came in, as far as the ring tells.
        double fps = 10.0;
        if (ring.size() > 1) {
            const double span = ring.back().time - ring.front().time;
            if (span > 0)
                fps = static_cast<double>(ring.size() - 1) / span;
        }
        const cv::Size size = ring.back().size;
        if (auto error = writer.open(temp->path(), size.width, size.height, fps)) {
            abandon(*error);
            return;
        }
        if (auto notice = writer.takeNotice())
            log(LogLevel::Warning, *notice);
        for (const auto &f : ring)
            if (f.size == size)
                if (auto error = writer.write(f)) {
                    abandon(*error);
                    return;
                }
    };
    auto takePacket = [&](Job &job) {
        if (!copy)
            return;
        const bool clip = !path.empty();
        if (job.lost > 0) {
            awaitKey = true; // what follows needs the pictures that were lost
            if (clip)
                dropped_ += job.lost;
        }
        const bool key = job.packet->flags & AV_PKT_FLAG_KEY;
        if (keyAt < 0 || key)
            keyAt = job.time;
        if (job.time - keyAt > settings_.longGop) {
            fallBack("the source gives no key frame for " + secondsText(settings_.longGop));
            return;
        }
        if (awaitKey && !key) {
            if (clip)
                ++dropped_;
            return;
        }
        awaitKey = false;
        if (!packets.push(std::move(job.packet), job.time))
            return;
        // The ring keeps what the next clip's pre-roll may need: from the
        // detector's time, which the packets run ahead of, and never more
        // than the budget or the pre-roll plus the longest GOP allowed.
        const double from = std::max(std::min(detectorAt, job.time) - settings_.pre,
                                     job.time - settings_.pre - settings_.longGop);
        const long keep = writer.copying() ? nextPacket : packets.end();
        if (!packets.trim(from, keep, settings_.memoryBudget / 2)) {
            fallBack("a GOP of the source is larger than the memory for clips");
            return;
        }
        if (writer.copying() && nextPacket < packets.begin()) {
            // The budget let the clip's packets go: it goes on from a key frame.
            dropped_ += packets.begin() - nextPacket;
            nextPacket = packets.begin();
        }
        if (clip && !temp && key)
            startCopy(); // the clip waited for this key frame
    };
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
            if (jobs_.empty())
                break; // stopped, and nothing left to write
            job = std::move(jobs_.front());
            jobs_.pop_front();
            if (job.kind == Job::Frame || job.kind == Job::Packet)
                queuedBytes_ -= bytesOf(job);
        }
        room_.notify_one();
        switch (job.kind) {
        case Job::Open:
            open(job.path, job.time);
            break;
        case Job::Close:
            flush(job.time);
            close();
            break;
        case Job::Stream: {
            // A copied clip goes on over a reconnect to the same stream.
            const bool same = parameters && sameStream(*parameters, *job.parameters);
            flush(kEver); // the last stream's packets are all it gets
            if ((!same || !job.copy) && (writer.copying() || (!path.empty() && copy)))
                close();
            packets.clear();
            if (writer.copying())
                nextPacket = 0; // the new stream's first key frame
            parameters = job.parameters;
            timeBase = job.timeBase;
            copy = job.copy && !fellBack_;
            awaitKey = true;
            keyAt = -1;
            break;
        }
        case Job::Packet:
            takePacket(job);
            break;
        case Job::Time:
            detectorAt = job.time;
            flush(detectorAt);
            break;
        case Job::Frame: {
            ClipFrame f = scaler.convert(job.picture, job.time);
            if (!f) {
                if (!path.empty())
                    abandon("the frame cannot be converted");
                break;
            }
            // The ring keeps the pre-roll, and never more than the budget allows.
            ringBytes += frameBytes(f);
            ring.push_back(f);
            while (ring.size() > 1 && (ring.front().time < f.time - settings_.pre ||
                                       ringBytes > settings_.memoryBudget / 2)) {
                ringBytes -= frameBytes(ring.front());
                ring.pop_front();
            }
            if (!path.empty() && !copy)
                if (auto error = writer.write(f))
                    abandon(*error);
            break;
        }
        }
    }
    flush(kEver);
    close();
}

void EventFiles::prune() {
    if (!clips())
        pruneEventFiles({settings_.snapshotDir}, settings_.keep);
}

void EventFiles::finish() {
    // No packet comes after this, so none can wait for a writer that is gone.
    if (settings_.packets)
        settings_.packets->detach();
    cutClip();
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    if (writer_.joinable())
        writer_.join();
    std::lock_guard lock(mutex_);
    stop_ = false; // a later clip starts a new writer
    writer_ = std::thread();
}

} // namespace tool
