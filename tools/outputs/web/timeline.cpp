#include "outputs/web/timeline.hpp"

#include "outputs/events/event_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>

namespace fs = std::filesystem;

namespace tool::web {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

EventFile fileOf(const std::string &path) {
    if (path.empty())
        return {};
    std::error_code ec;
    const fs::path folder = fs::canonical(
        fs::path(path).parent_path().empty() ? fs::path(".") : fs::path(path).parent_path(), ec);
    return {path, ec ? std::string() : folder.string()};
}

std::string eventUrl(long seq, const char *what) {
    return "/api/events/" + std::to_string(seq) + "/" + what;
}

bool isRegularFile(const std::string &path) {
    struct stat st {};
    return !path.empty() && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

const char *contentType(const std::string &path) {
    const std::string ext = fs::path(path).extension().string();
    if (ext == ".mp4")
        return "video/mp4";
    if (ext == ".png")
        return "image/png";
    if (ext == ".jpg")
        return "image/jpeg";
    return nullptr;
}

// cpp-httplib 0.11 takes a range that ends past the file as given and then
// cuts the connection, and serves "-0" as empty: the range goes on clamped to
// the file as RFC 9110 has it.  Its multipart answer from a content provider
// has no bytes in it, so several ranges get the whole file, as RFC 9110
// allows (players ask for one).  False when the one range cannot be met.
bool clampRanges(httplib::Ranges &ranges, std::size_t size) {
    if (ranges.size() != 1) {
        ranges.clear();
        return true;
    }
    auto [first, end] = ranges.front();
    const auto last = static_cast<ssize_t>(size) - 1;
    if (first < 0) { // the last `end` bytes
        if (end <= 0 || size == 0)
            return false;
        first = std::max<ssize_t>(0, static_cast<ssize_t>(size) - end);
        end = last;
    } else {
        if (first > last)
            return false;
        end = end < 0 ? last : std::min(end, last);
    }
    ranges.front() = {first, end};
    return true;
}

// The file opened, or the status that refuses it.
struct Opened {
    int fd = -1;
    std::size_t size = 0;
    int status = 0;
    std::string message;
};

Opened openEventFile(const EventFile &file) {
    const std::string name = fs::path(file.path).filename().string();
    if (!file || file.folder.empty() || !eventIdOf(name) || !contentType(name))
        return {-1, 0, 403, "that is not a file this command wrote"};
    // O_NOFOLLOW: a symbolic link put in the file's place is refused;
    // O_NONBLOCK: a FIFO there does not hold the worker.
    const int fd = open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno == ELOOP ? Opened{-1, 0, 403, "that file is a symbolic link"}
                              : Opened{-1, 0, 404, "the file is not there (yet, or any more)"};
    struct stat st {};
    char real[PATH_MAX + 1] = {};
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = fstat(fd, &st) == 0 && S_ISREG(st.st_mode)
                          ? readlink(self.c_str(), real, sizeof real - 1)
                          : -1;
    // The folder as it is now, through any link swapped in above the file,
    // must be the one the file was written to.
    if (n <= 0 || fs::path(std::string(real, static_cast<std::size_t>(n))).parent_path() !=
                      fs::path(file.folder)) {
        close(fd);
        return {-1, 0, 403, "that file is not in the folder it was written to"};
    }
    // The command puts a file in place only once whole: an empty one is not its own.
    if (st.st_size <= 0) {
        close(fd);
        return {-1, 0, 404, "the file is empty"};
    }
    return {fd, static_cast<std::size_t>(st.st_size), 0, {}};
}

} // namespace

void EventTimeline::event(const Event &e, int32_t cols, int32_t rows) {
    std::lock_guard lock(mutex_);
    if (e.kind == "motion_start") {
        TimelineEntry t;
        t.seq = e.seq;
        t.zone = e.zone;
        t.start = e.time;
        t.wall = e.wall;
        t.peak = e.peak;
        t.cells = e.cells;
        t.cols = cols;
        t.rows = rows;
        t.startSnapshot = fileOf(e.snapshot);
        t.clip = fileOf(e.clip);
        entries_.push_back(std::move(t));
        while (entries_.size() > limit_)
            entries_.pop_front();
    } else if (e.kind == "motion_end") {
        // A zone's events run beside the whole picture's: an end closes its own start.
        const auto entry =
            std::find_if(entries_.rbegin(), entries_.rend(), [&e](const TimelineEntry &t) {
                return t.endSeq == 0 && t.zone == e.zone;
            });
        if (entry == entries_.rend())
            return;
        entry->endSeq = e.seq;
        entry->end = e.time;
        entry->endWall = e.wall;
        if (e.peak)
            entry->peak = e.peak;
        if (!e.cells.empty())
            entry->cells = e.cells;
        entry->bestSnapshot = fileOf(e.snapshot);
        if (!entry->clip)
            entry->clip = fileOf(e.clip);
    } else if (e.kind == "light_change") {
        lights_.push_back(e);
        while (lights_.size() > limit_)
            lights_.pop_front();
    }
}

Json EventTimeline::json() const {
    std::deque<TimelineEntry> entries;
    std::deque<Event> lights;
    {
        std::lock_guard lock(mutex_);
        entries = entries_;
        lights = lights_;
    }
    Json list = Json::array();
    for (const auto &t : entries) {
        const bool ended = t.endSeq != 0;
        Json cells = Json::array();
        for (const auto &[c, r] : t.cells)
            cells.push_back({c, r});
        Json j = {{"seq", t.seq},
                  {"end_seq", ended ? Json(t.endSeq) : Json(nullptr)},
                  {"start", t.start},
                  {"end", ended ? Json(t.end) : Json(nullptr)},
                  {"duration", ended ? Json(t.end - t.start) : Json(nullptr)},
                  {"wall", t.wall},
                  {"end_wall", ended ? Json(t.endWall) : Json(nullptr)},
                  {"peak", t.peak ? Json(*t.peak) : Json(nullptr)},
                  {"cells", std::move(cells)},
                  {"cols", t.cols},
                  {"rows", t.rows},
                  {"zone", t.zone.empty() ? Json(nullptr) : Json(t.zone)}};
        // The best frame once the event is over, its first until then.
        if (ended && isRegularFile(t.bestSnapshot.path))
            j["snapshot"] = eventUrl(t.endSeq, "snapshot");
        else if (isRegularFile(t.startSnapshot.path))
            j["snapshot"] = eventUrl(t.seq, "snapshot");
        else
            j["snapshot"] = nullptr;
        // A clip is put in place only once whole, after its post-roll.
        const bool whole = isRegularFile(t.clip.path);
        j["clip"] = whole ? Json(eventUrl(t.seq, "clip")) : Json(nullptr);
        j["clip_pending"] = t.clip && !whole;
        list.push_back(std::move(j));
    }
    Json marks = Json::array();
    for (const auto &e : lights)
        marks.push_back({{"seq", e.seq}, {"time", e.time}, {"wall", e.wall}});
    return {{"events", std::move(list)}, {"light_changes", std::move(marks)}};
}

EventFile EventTimeline::snapshot(long seq) const {
    std::lock_guard lock(mutex_);
    for (const auto &t : entries_) {
        if (t.seq == seq)
            return t.startSnapshot;
        if (t.endSeq == seq)
            return t.bestSnapshot;
    }
    return {};
}

EventFile EventTimeline::clip(long seq) const {
    std::lock_guard lock(mutex_);
    for (const auto &t : entries_)
        if (t.seq == seq || t.endSeq == seq)
            return t.clip;
    return {};
}

void serveEventFile(const httplib::Request &req, httplib::Response &res, const EventFile &file,
                    std::function<void()> done) {
    if (!file) {
        done();
        sendError(res, 404, "no such event, or it has no such file");
        return;
    }
    Opened opened = openEventFile(file);
    if (opened.fd < 0) {
        done();
        sendError(res, opened.status, opened.message);
        return;
    }
    // The request is the server's own object; only its ranges are set right.
    if (!clampRanges(const_cast<httplib::Request &>(req).ranges, opened.size)) {
        close(opened.fd);
        done();
        res.set_header("Content-Range", "bytes */" + std::to_string(opened.size));
        sendError(res, 416, "that range is past the end of the file");
        return;
    }
    res.set_header("Accept-Ranges", "bytes");
    const int fd = opened.fd;
    res.set_content_provider(
        opened.size, contentType(file.path),
        [fd](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
            std::vector<char> chunk(std::min(length, kReadChunk));
            const ssize_t n = pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(offset));
            return n > 0 && sink.write(chunk.data(), static_cast<std::size_t>(n));
        },
        [fd, done = std::move(done)](bool) {
            close(fd);
            done();
        });
}

} // namespace tool::web
