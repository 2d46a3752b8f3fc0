/*
 * Replaces files whole and reads small secrets. New bytes go into a temporary in the target's own
 * folder, which is synced, closed and renamed over the target, so beside(), write() and commit()
 * must run in that order. Until commit() empties the temporary's path, the destructor deletes that
 * file, which makes every early return clean up after itself. A run that was killed leaves its
 * temporary behind; the sweep parses the same name pattern and probes the pid in it. Failures
 * travel back as message text, and an empty optional means success.
 */
#include "files.hpp"
#include "text.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace tool {
namespace {

// Shared by beside(), which builds the names, and temporaryName(), which takes them apart; the two
// must agree or leftovers are no longer recognised.
constexpr std::string_view kPart = ".part";

// The file a path finally names, through any symbolic links, even when the
// last link points at a file not made yet.
std::string linkTarget(const std::string &path) {
    fs::path p(path);
    // The limit ends a circle of links; the path reached by then is returned as it is.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(p, ec)))
            break;
        const fs::path next = fs::read_symlink(p, ec);
        if (ec)
            break;
        // A relative link counts from the folder that holds the link, not from the working
        // directory.
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    return p.string();
}

// The process's umask, read without changing it (umask() would, for every
// thread at once).
mode_t currentUmask() {
    // Worked out at the first call and kept, so a later change of the umask is not noticed.
    static const mode_t mask = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        // For "Umask:" followed by a tab and 0022, substr(6) leaves the tab and the digits; stoul
        // skips the tab and reads base 8.
        while (std::getline(status, line))
            if (line.rfind("Umask:", 0) == 0)
                return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
        return static_cast<mode_t>(022);
    }();
    return mask;
}

// Best effort: the rename has already happened when this runs, so a folder that cannot be opened
// or synced does not turn commit() into a failure.
void syncFolder(const std::string &file) {
    const fs::path parent = fs::path(file).parent_path();
    const std::string folder = parent.empty() ? "." : parent.string();
    if (const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}

bool alive(long pid) {
    // Signal 0 delivers nothing and only asks whether the process exists; EPERM means it does,
    // under another user. A pid of 0 would address our own process group, so it is ruled out first
    // and counts as ended.
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// The NAME of ".NAME.PID-XXXXXX.part[SUFFIX]" with the writing run's pid,
// or of ".NAME.part[.EXT]", the form without a pid (0).
std::optional<std::pair<std::string, long>> temporaryName(std::string_view file) {
    if (file.size() < 2 || file.front() != '.')
        return std::nullopt;
    file.remove_prefix(1);
    const auto part = file.rfind(kPart);
    if (part == std::string_view::npos || part == 0)
        return std::nullopt;
    const std::string_view suffix = file.substr(part + kPart.size());
    std::string_view stem = file.substr(0, part);
    long pid = 0;
    if (const auto dot = stem.rfind('.'); dot != std::string_view::npos) {
        const std::string_view tag = stem.substr(dot + 1); // PID-XXXXXX
        const auto dash = tag.find('-');
        // In "1234-a1B2c3" the dash is at 4 and the size is 11, so 11 - 4 = 7: the dash and six
        // characters. A last part of any other shape belongs to the NAME, and the pid stays 0.
        if (dash != std::string_view::npos && dash > 0 && tag.size() - dash == 7 &&
            tag.substr(0, dash).find_first_not_of("0123456789") == std::string_view::npos) {
            pid = std::stol(std::string(tag.substr(0, dash)));
            stem = stem.substr(0, dot);
        }
    }
    if (stem.empty())
        return std::nullopt;
    // The suffix repeats the name's extension, for writers that choose their
    // format by it.
    if (!suffix.empty() && fs::path(std::string(stem)).extension().string() != suffix)
        return std::nullopt;
    return std::pair{std::string(stem), pid};
}

} // namespace

std::variant<TemporaryFile, std::string> TemporaryFile::beside(const std::string &target,
                                                               std::string_view what,
                                                               std::string_view suffix,
                                                               std::optional<mode_t> mode) {
    TemporaryFile t;
    t.given_ = target;
    t.what_ = what;
    t.target_ = linkTarget(target);
    const fs::path p(t.target_);
    std::string name(1, '.');
    name.append(p.filename().string()).append(".").append(std::to_string(::getpid()));
    name.append("-XXXXXX").append(kPart);
    name += suffix;
    t.temp_ = (p.parent_path() / name).string();
    // For out.png, pid 1234 and suffix ".png" the template is ".out.png.1234-XXXXXX.part.png", and
    // 5 + 4 = 9 characters follow the Xs. The call fills the Xs in place, so temp_ then holds the
    // real name.
    t.fd_ = ::mkostemps(t.temp_.data(), static_cast<int>(kPart.size() + suffix.size()), O_CLOEXEC);
    if (t.fd_ < 0)
        return t.failure(std::strerror(errno));
    struct stat st {};
    // mkostemps creates the file for its owner alone, so the mode is set afterwards. fchmod does
    // not apply the umask, hence the explicit mask: 0666 with 022 taken out is 0644.
    if (!mode)
        mode = ::stat(t.target_.c_str(), &st) == 0 ? st.st_mode & 07777 : 0666 & ~currentUmask();
    (void)::fchmod(t.fd_, *mode);
    return t;
}

TemporaryFile::TemporaryFile(TemporaryFile &&other) noexcept
    : given_(std::move(other.given_)), target_(std::move(other.target_)),
      temp_(std::move(other.temp_)), what_(std::move(other.what_)), fd_(other.fd_) {
    // The descriptor is a plain number that a move merely copies. Both resets keep the source's
    // destructor from closing the file or deleting it under the new owner.
    other.fd_ = -1;
    other.temp_.clear();
}

TemporaryFile::~TemporaryFile() {
    if (fd_ >= 0)
        ::close(fd_);
    if (!temp_.empty())
        ::unlink(temp_.c_str());
}

std::string TemporaryFile::failure(std::string_view why) const {
    std::string out = "cannot write ";
    if (!what_.empty())
        out.append(what_).append(" ");
    return out + inQuotes(given_) + " (" + std::string(why) + ")";
}

std::optional<std::string> TemporaryFile::write(std::string_view bytes) {
    // A write may take only part of the bytes, so the rest is offered again. Zero written counts
    // as a failure, or the loop could spin forever.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return failure(n < 0 ? std::strerror(errno) : "nothing was written");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

std::string TemporaryFile::whyWritesFail() const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0)
        return std::strerror(errno);
    // One byte past the end, taken back at once: the disk and the file size
    // limit answer as they would have to the writer.
    const char byte = 0;
    // pwrite leaves the file offset alone, so a later write() still continues where the last one
    // ended.
    if (::pwrite(fd_, &byte, 1, st.st_size) != 1)
        return std::strerror(errno);
    (void)::ftruncate(fd_, st.st_size);
    return {};
}

std::optional<std::string> TemporaryFile::commit() {
    // The data must be on disk before the rename, or a crash could leave the target's name on a
    // file without its contents.
    if (::fsync(fd_) != 0) {
        return failure(std::strerror(errno));
    }
    const int fd = fd_;
    // Given up before close(), even if that fails: the number may soon belong to another file,
    // which the destructor would then close.
    fd_ = -1;
    if (::close(fd) != 0)
        return failure(std::strerror(errno));
    // Both names lie in one folder, so the rename replaces the target in one step.
    if (::rename(temp_.c_str(), target_.c_str()) != 0)
        return failure(std::strerror(errno));
    // The temporary name no longer exists; an empty path tells the destructor there is nothing to
    // delete.
    temp_.clear();
    // The rename itself lasts once the folder is on disk.
    syncFolder(target_);
    return std::nullopt;
}

std::optional<std::string> writeWholeFile(const std::string &path, std::string_view bytes,
                                          std::string_view what, std::optional<mode_t> mode) {
    auto made = TemporaryFile::beside(path, what, {}, mode);
    if (auto *error = std::get_if<std::string>(&made))
        return *error;
    auto &file = std::get<TemporaryFile>(made);
    if (auto error = file.write(bytes))
        return error;
    return file.commit();
}

void removeStaleTemporaries(const std::string &folder,
                            const std::function<bool(std::string_view)> &ours) {
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(folder.empty() ? "." : folder, ec)) {
        const auto name = temporaryName(entry.path().filename().string());
        // A pid since reused by another process keeps its leftover for a later sweep.
        // is_regular_file() follows links, so links need their own test.
        if (name && !alive(name->second) && ours(name->first) && entry.is_regular_file(ec) &&
            !entry.is_symlink(ec))
            fs::remove(entry.path(), ec);
    }
}

void removeStaleTemporariesOf(const std::string &path) {
    if (path.empty())
        return;
    // Resolved as beside() does, so the sweep looks in the folder where the temporaries were
    // really made.
    const fs::path target(linkTarget(path));
    const std::string name = target.filename().string();
    removeStaleTemporaries(target.parent_path().string(),
                           [&name](std::string_view n) { return n == name; });
}

std::optional<std::string> readSecretFile(const std::string &path, std::string_view what,
                                          std::string &secret) {
    const std::string named = std::string(what) + " " + path;
    // O_NOFOLLOW turns a link in the last place into ELOOP. O_NONBLOCK keeps the open from waiting
    // on a pipe that has no writer, before fstat() can refuse it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == ELOOP)
        return named + " is a symbolic link; name the file itself";
    if (fd < 0)
        return "cannot read " + named + ": " + std::strerror(errno);
    // Checked on the open descriptor, so the file examined is the one read, even if the path
    // changes meanwhile. Mode 0640 leaves 040 under the mask and is refused; 0600 leaves 0.
    struct stat st {};
    std::optional<std::string> problem;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        problem = named + " is not a file";
    else if (st.st_mode & 077)
        problem = named + " may be read by others; make it readable by its owner only (chmod 600 " +
                  path + ")";
    std::string text;
    char buffer[512];
    ssize_t n = 0;
    // Reading ends at the end of the file or once at least 4096 bytes are held.
    while (!problem && text.size() < 4096 && (n = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            problem = "cannot read " + named + ": " + std::strerror(errno);
        else
            text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (problem)
        return problem;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (text.empty())
        return named + " is empty";
    // Set only on success; after any error the caller's string is as it was.
    secret = std::move(text);
    return std::nullopt;
}

} // namespace tool
