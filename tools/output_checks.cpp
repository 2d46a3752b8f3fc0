/*
 * Vets output paths before a run and carries out checked writes during it. The path checks return
 * a Problem whose status is 2 for a bad option value and 1 for a path that the system will not let
 * the command write. Sink wraps a descriptor and remembers the first closure or failure, so later
 * writes become no-ops.
 */
#include "output_checks.hpp"

#include <opencv2/imgcodecs.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tool {
namespace {

Problem usage(std::string message) {
    return {2, std::move(message)};
}

// Whether `path` could be written now: opens it without truncating, and
// removes it again when this check was the one that created it.
std::optional<Problem> probeWritable(std::string_view option, const std::string &path) {
    const std::string what = std::string(option) + " " + inQuotes(path);
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return Problem{1, what + " is a folder, not a file"};
    // O_EXCL makes the open fail on an existing file, so success proves that this check created
    // it. Only then may the unlink below remove it.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    const bool created = fd >= 0;
    if (!created && errno == EEXIST)
        fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return Problem{1, what + " cannot be written (" + std::strerror(errno) + ")"};
    close(fd);
    if (created)
        unlink(path.c_str());
    return std::nullopt;
}

std::optional<Problem> pictureForm(std::string_view option, const std::string &path) {
    if (path.empty())
        return usage(std::string(option) + " needs a file name, for example out.png");
    if (!cv::haveImageWriter(path))
        return usage(std::string(option) + " " + inQuotes(path) +
                     ": no picture format matches this file name (use .png)");
    return std::nullopt;
}

} // namespace

std::optional<Problem>
checkPictureOptions(const std::vector<std::pair<std::string, std::string>> &pictures) {
    for (const auto &[option, path] : pictures)
        if (auto problem = pictureForm(option, path))
            return problem;
    for (std::size_t a = 0; a < pictures.size(); ++a)
        for (std::size_t b = a + 1; b < pictures.size(); ++b)
            if (sameFile(pictures[a].second, pictures[b].second))
                return usage(pictures[a].first + " and " + pictures[b].first + " name one file, " +
                             inQuotes(pictures[a].second));
    // Probing touches the file system, so it waits until every name and every pair has passed. A
    // usage error is thus reported ahead of a permission error, whatever the order of the options.
    for (const auto &[option, path] : pictures)
        if (auto problem = probeWritable(option, path))
            return problem;
    return std::nullopt;
}

std::optional<Problem> checkWritablePath(std::string_view option, const std::string &path) {
    if (path.empty())
        return usage(std::string(option) + " needs a file name");
    return probeWritable(option, path);
}

// Compares resolved paths, so /tmp/a/../x.png and /tmp/x.png match even before the file exists.
// Two hard links to one file count as different. If either path cannot be resolved, the plain
// strings decide.
bool sameFile(const std::string &a, const std::string &b) {
    std::error_code ea, eb;
    const auto pa = std::filesystem::weakly_canonical(a, ea);
    const auto pb = std::filesystem::weakly_canonical(b, eb);
    return ea || eb ? a == b : pa == pb;
}

bool Sink::write(std::string_view text) {
    // A write may take part of the text: of 10 bytes it may accept 6, and the next round sends the
    // other 4. EINTR changes nothing and simply retries, while EPIPE or another error makes
    // usable() false and ends the loop.
    while (usable() && !text.empty()) {
        const ssize_t n = ::write(fd_, text.data(), text.size());
        if (n >= 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
        } else if (errno == EPIPE) {
            closed_ = true;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd ready{fd_, POLLOUT, 0}; // a non-blocking descriptor: wait, do not spin
            poll(&ready, 1, -1);
        } else if (errno != EINTR) {
            failure_ = "cannot write to " + name_ + " (" + std::strerror(errno) + ")";
        }
    }
    return usable();
}

bool Sink::terminal() const {
    return isatty(fd_) == 1;
}

} // namespace tool
