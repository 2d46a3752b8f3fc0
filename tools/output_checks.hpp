// Checks the command makes on its outputs: values it is given for them,
// before the source is opened, and every write while it runs.
#pragma once

#include "problem.hpp"
#include "text.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tool {

// A file an output will write: not a folder, and one that can be created or
// opened for writing now.  Nothing is left behind and an existing file is
// not changed.
std::optional<Problem> checkWritablePath(std::string_view option, const std::string &path);

// Two options naming one file would overwrite each other.
bool sameFile(const std::string &a, const std::string &b);

// The picture options given, as (option, path): every value's form (a
// format OpenCV can write) and that no two name one file first (status 2),
// then whether each can be written (status 1).
std::optional<Problem>
checkPictureOptions(const std::vector<std::pair<std::string, std::string>> &pictures);

// A descriptor the command writes to, every write checked.  The pipeline
// reader going away (EPIPE, with SIGPIPE ignored) is told apart from a
// failed write (a full disk, /dev/full).
class Sink {
  public:
    Sink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    // Writes all of `text`; false once the sink is closed or has failed,
    // after which nothing more is written.
    bool write(std::string_view text);
    bool closed() const { return closed_; }
    // "cannot write to standard output: No space left on device"
    const std::optional<std::string> &failure() const { return failure_; }
    bool usable() const { return !closed_ && !failure_; }
    bool terminal() const;
    int fd() const { return fd_; }

  private:
    int fd_;
    std::string name_;
    bool closed_ = false;
    std::optional<std::string> failure_;
};

} // namespace tool
