// Files the command writes whole, and the secrets it reads.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tool {

// A file being written under a temporary name in the folder of its target
// (after the target's symbolic links, so a link keeps pointing at the file),
// ".NAME.PID-XXXXXX.part" followed by `suffix`, until commit() puts it in
// place.  A reader of the folder never sees half a file under NAME; one that
// is not committed is removed.
class TemporaryFile {
  public:
    // `what` names the file in messages ("the heat map"); may be empty.
    // `mode`, when given, is the file's mode; else a replaced file's is kept
    // and a new one gets what the umask allows.
    static std::variant<TemporaryFile, std::string>
    beside(const std::string &target, std::string_view what, std::string_view suffix = {},
           std::optional<mode_t> mode = std::nullopt);
    TemporaryFile(TemporaryFile &&other) noexcept;
    TemporaryFile &operator=(TemporaryFile &&) = delete;
    ~TemporaryFile();

    const std::string &path() const { return temp_; }
    std::optional<std::string> write(std::string_view bytes);
    // Syncs the file, renames it over the target and syncs the folder.
    std::optional<std::string> commit();
    // "cannot write the heat map \"out.png\" (why)": the target as given.
    std::string failure(std::string_view why) const;
    // The reason the system gives for a write that cannot go on here, or an
    // empty string when a write would succeed now.
    std::string whyWritesFail() const;

  private:
    TemporaryFile() = default;
    std::string given_, target_, temp_, what_;
    int fd_ = -1;
};

// `bytes` as the whole of `path`, through a TemporaryFile, with its `mode`.
std::optional<std::string> writeWholeFile(const std::string &path, std::string_view bytes,
                                          std::string_view what = {},
                                          std::optional<mode_t> mode = std::nullopt);

// Removes what earlier runs left in `folder`: temporaries whose NAME
// `ours` accepts and whose run has ended.  Nothing else is touched.
void removeStaleTemporaries(const std::string &folder,
                            const std::function<bool(std::string_view name)> &ours);
// The same for the temporaries of one file.
void removeStaleTemporariesOf(const std::string &path);

// A secret (a token, a password) from a file only its owner may read: not a
// symbolic link, no access for group or others, not empty.  Line ends at its
// end are dropped.  `what` names it in messages ("the token file").
std::optional<std::string> readSecretFile(const std::string &path, std::string_view what,
                                          std::string &secret);

} // namespace tool
