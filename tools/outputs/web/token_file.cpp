// The dashboard's token in a file only its owner may read.
#include "files.hpp"
#include "outputs/web/access_gate.hpp"
#include "outputs/web/web_server.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace tool {

std::optional<std::string> readTokenFile(const std::string &path, std::string &token) {
    std::string text;
    if (auto error = readSecretFile(path, "the token file", text))
        return error;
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
    // Under systemd the unit's state folder is the one an administrator can
    // read; its /tmp is private to the service (PrivateTmp).
    const char *state = std::getenv("STATE_DIRECTORY");
    std::string folder = "/tmp/vedrano-XXXXXX"; // mode 0700
    if (state && *state)
        folder = std::string(std::string_view(state).substr(0, std::string_view(state).find(':'))) +
                 "/token-XXXXXX";
    if (!mkdtemp(folder.data()))
        return std::string("cannot make a folder for the token: ") + std::strerror(errno);
    path = folder + "/token";
    if (auto error = writeWholeFile(path, *secret + "\n", "the token file", 0600))
        return error;
    token = *secret;
    return std::nullopt;
}

} // namespace tool
