// The dashboard's token in a file only its owner may read.
#include "outputs/web/access_gate.hpp"
#include "outputs/web/web_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tool {

std::optional<std::string> readTokenFile(const std::string &path, std::string &token) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return "cannot read the token file " + path + ": " + std::strerror(errno);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
        close(fd);
        return "the token file " + path + " must be a file only its owner can read (chmod 600 " +
               path + ")";
    }
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() < 4096)
        text.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    token = first == std::string::npos ? "" : text.substr(first, last - first + 1);
    if (token.size() < 16 || token.find_first_of(" \t\r\n") != std::string::npos)
        return "the token file " + path + " must hold one token of at least 16 characters";
    return std::nullopt;
}

std::optional<std::string> makeTokenFile(std::string &path, std::string &token) {
    auto secret = web::randomHex(24);
    if (!secret)
        return "no random numbers for a token";
    char folder[] = "/tmp/vedrano-XXXXXX"; // mode 0700
    if (!mkdtemp(folder))
        return std::string("cannot make a folder for the token: ") + std::strerror(errno);
    path = std::string(folder) + "/token";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return "cannot write the token file " + path + ": " + std::strerror(errno);
    const std::string text = *secret + "\n";
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!ok)
        return "cannot write the token file " + path;
    token = *secret;
    return std::nullopt;
}

} // namespace tool
