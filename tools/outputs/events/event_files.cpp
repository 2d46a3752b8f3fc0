#include "outputs/events/event_files.hpp"

#include "files.hpp"
#include "log.hpp"
#include "text.hpp"

#include <opencv2/imgcodecs.hpp>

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

} // namespace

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
    return std::nullopt;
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
    if (clipOpen_ && clipEnding_ && time > clipEndsAt_)
        closeClip();
    lastTime_ = time;
    push({Job::Frame, picture.clone(), time, {}});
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
    push({Job::Open, {}, 0, path});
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

void EventFiles::closeClip() {
    push({Job::Close, {}, 0, {}});
    clipOpen_ = clipEnding_ = false;
}

void EventFiles::push(Job job) {
    {
        std::unique_lock lock(mutex_);
        if (job.kind == Job::Frame) {
            const std::size_t bytes = bytesOf(job.picture);
            auto full = [&] {
                return !jobs_.empty() && queuedBytes_ + bytes > settings_.memoryBudget / 2;
            };
            if (full()) {
                if (settings_.live && settings_.live()) {
                    // A live source goes on; the frame is missing from a clip.
                    if (clipOpen_)
                        ++dropped_;
                    else
                        skipped_.push_back(job.time);
                    return;
                }
                // A file waits for its encoder: every frame is in its clip.
                room_.wait(lock, [&] { return !full(); });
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

void EventFiles::run() {
    ClipScaler scaler(settings_.clip.maxWidth);
    ClipWriter writer(settings_.clip);
    std::deque<ClipFrame> ring; // the pre-roll, converted
    std::size_t ringBytes = 0;
    std::string path;                  // the clip being written
    std::optional<TemporaryFile> temp; // where it is written until it is whole
    auto frameBytes = [](const ClipFrame &f) { return f.size.area() * std::size_t(3) / 2; };
    auto abandon = [&](const std::string &why) {
        writer.abandon();
        fail(temp ? temp->failure(why) : "cannot write " + inQuotes(path) + " (" + why + ")");
        temp.reset(); // removes what was written
        path.clear();
    };
    auto close = [&] {
        if (path.empty())
            return;
        if (auto error = writer.close()) {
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
    auto open = [&](const std::string &target) {
        close();
        if (ring.empty())
            return;
        path = target;
        auto made = TemporaryFile::beside(path, {}, ".mp4");
        if (auto *error = std::get_if<std::string>(&made)) {
            fail(std::move(*error));
            path.clear();
            return;
        }
        temp.emplace(std::move(std::get<TemporaryFile>(made)));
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
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
            if (jobs_.empty())
                break; // stopped, and nothing left to write
            job = std::move(jobs_.front());
            jobs_.pop_front();
            if (job.kind == Job::Frame)
                queuedBytes_ -= bytesOf(job.picture);
        }
        room_.notify_one();
        switch (job.kind) {
        case Job::Open:
            open(job.path);
            break;
        case Job::Close:
            close();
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
            if (!path.empty())
                if (auto error = writer.write(f))
                    abandon(*error);
            break;
        }
        }
    }
    close();
}

void EventFiles::prune() {
    if (!clips())
        pruneEventFiles({settings_.snapshotDir}, settings_.keep);
}

void EventFiles::finish() {
    if (clipOpen_)
        closeClip();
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
