#include "outputs/web/web_options.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cmath>

namespace tool {

std::optional<std::string> splitHostPort(const std::string &text, const std::string &fallbackHost,
                                         std::string &host, int &port) {
    std::string portText;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return "takes [IPV6]:PORT, for example [::1]:9001, not \"" + text + "\"";
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
        if (text.find(':') != colon)
            return "needs an IPv6 address in brackets, for example [::1]:9001, not \"" + text +
                   "\"";
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    } else {
        host = fallbackHost;
        portText = text;
    }
    if (host.empty())
        return "needs a host before the colon, not \"" + text + "\"";
    if (portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(portText) > 65535)
        return "needs a port number from 0 to 65535, not \"" + text + "\"";
    port = std::stoi(portText);
    addrinfo hints{}, *found = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_PASSIVE;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
        return "names a host that cannot be resolved: \"" + host + "\"";
    freeaddrinfo(found);
    return std::nullopt;
}

std::optional<std::string> finishWebOptions(WebOptions &o) {
    if (!o.serve.empty())
        if (auto error = splitHostPort(o.serve, "127.0.0.1", o.serveHost, o.servePort))
            return "--serve " + *error;
    if (!std::isfinite(o.streamFps) || o.streamFps <= 0 || o.streamFps > 60)
        return "--stream-fps takes a number above 0 and at most 60";
    for (const auto &name : o.allowHost)
        if (name.empty() || name.find_first_of(" /\t\r\n") != std::string::npos)
            return "--allow-host takes a host name, not \"" + name + "\"";
    if (o.serve.empty() && (!o.allowHost.empty() || !o.tokenFile.empty()))
        return "--allow-host and --token-file need --serve";
    return std::nullopt;
}

} // namespace tool
