#include "outputs/events/event_files.hpp"

#include "files.hpp"
#include "log.hpp"
#include "text.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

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

// Whether an AVI file is as long as its RIFF chunks say.  OpenCV's encoder
// does not report a failed write, and a full disk or a file size limit
// leaves the file shorter than its headers.
bool wholeAvi(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    bool whole = fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size > 0;
    for (off_t at = 0; whole && at < st.st_size;) {
        unsigned char head[8];
        whole = ::pread(fd, head, 8, at) == 8 && std::memcmp(head, "RIFF", 4) == 0;
        const off_t size = head[4] | head[5] << 8 | head[6] << 16 | off_t(head[7]) << 24;
        at += 8 + size + (size & 1);
        whole = whole && at <= st.st_size;
    }
    if (fd >= 0)
        ::close(fd);
    return whole;
}

// The clip in `temp`, closed by its encoder, put in place when it is whole.
std::optional<std::string> finishClip(TemporaryFile &temp) {
    if (!wholeAvi(temp.path())) {
        const std::string why = temp.whyWritesFail();
        return temp.failure(why.empty() ? "the file was cut short" : why);
    }
    return temp.commit();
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
    static const char *const kinds[] = {"-start.jpg", "-start.png", "-best.jpg", "-best.png",
                                        ".avi"};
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
    Stamped s{picture.clone(), time};
    if (clipOpen_) {
        if (clipEnding_ && time > clipEndsAt_)
            closeClip();
        else
            push({Job::Frame, s.picture, {}, 0});
    }
    // The ring keeps the pre-roll, and never more than the budget allows.
    ringBytes_ += bytesOf(s.picture);
    ring_.push_back(std::move(s));
    while (ring_.size() > 1 &&
           (ring_.front().time < time - settings_.pre || ringBytes_ > settings_.memoryBudget / 2)) {
        ringBytes_ -= bytesOf(ring_.front().picture);
        ring_.pop_front();
    }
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
    if (!clips() || ring_.empty())
        return {};
    if (clipOpen_)
        closeClip(); // a new event cuts the previous one's post-roll short
    const std::string path = (fs::path(settings_.clipDir) / (id + ".avi")).string();
    // The clip plays at the rate the frames came in, as far as the ring tells.
    double fps = 10.0;
    if (ring_.size() > 1) {
        const double span = ring_.back().time - ring_.front().time;
        if (span > 0)
            fps = std::clamp(static_cast<double>(ring_.size() - 1) / span, 1.0, 120.0);
    }
    push({Job::Open, {}, path, fps});
    for (const auto &s : ring_)
        push({Job::Frame, s.picture, {}, 0});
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
    push({Job::Close, {}, {}, 0});
    clipOpen_ = clipEnding_ = false;
}

void EventFiles::push(Job job) {
    {
        std::lock_guard lock(mutex_);
        if (job.kind == Job::Frame) {
            // An encoder that falls behind loses frames; the detector never waits.
            if (queuedBytes_ + bytesOf(job.picture) > settings_.memoryBudget / 2) {
                ++dropped_;
                return;
            }
            queuedBytes_ += bytesOf(job.picture);
        }
        jobs_.push_back(std::move(job));
        if (!writer_.joinable())
            writer_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
}

void EventFiles::run() {
    cv::VideoWriter writer;
    std::string path;
    std::optional<TemporaryFile> temp;
    double fps = 10;
    auto close = [&] {
        if (writer.isOpened()) {
            writer.release();
            if (auto error = finishClip(*temp))
                fail(std::move(*error));
            else
                pruneEventFiles({settings_.snapshotDir, settings_.clipDir}, settings_.keep);
        }
        temp.reset();
        path.clear();
    };
    auto open = [&](cv::Size size) {
        auto made = TemporaryFile::beside(path, {}, ".avi");
        if (auto *error = std::get_if<std::string>(&made)) {
            fail(std::move(*error));
            return false;
        }
        temp.emplace(std::move(std::get<TemporaryFile>(made)));
        if (writer.open(temp->path(), cv::CAP_OPENCV_MJPEG,
                        cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, size))
            return true;
        fail(temp->failure("the encoder cannot open it"));
        return false;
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
        try {
            switch (job.kind) {
            case Job::Open:
                writer.release();
                temp.reset();
                path = job.path;
                fps = job.fps;
                break;
            case Job::Frame:
                if (path.empty())
                    break;
                if (!writer.isOpened() && !open(job.picture.size())) {
                    temp.reset();
                    path.clear();
                    break;
                }
                writer.write(job.picture);
                break;
            case Job::Close:
                close();
                break;
            }
        } catch (const cv::Exception &e) {
            fail(temp ? temp->failure(e.what())
                      : "cannot write " + inQuotes(path) + " (" + e.what() + ")");
            writer.release();
            temp.reset();
            path.clear();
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
