/*
 * Splits the serve address into host and port, then checks the other values in turn and returns
 * the message of the first that fails.
 */
#include "outputs/web/web_options.hpp"

#include "net.hpp"
#include "text.hpp"

#include <cmath>

namespace tool {

std::optional<std::string> finishWebOptions(WebOptions &o) {
    if (!o.serve.empty())
        if (auto error = listenAddress(o.serve, "127.0.0.1", o.serveHost, o.servePort))
            return "--serve " + *error;
    // NaN compares false against both bounds, so only the isfinite test refuses it; 60 itself
    // passes.
    if (!std::isfinite(o.streamFps) || o.streamFps <= 0 || o.streamFps > 60)
        return "--stream-fps takes a number above 0 and at most 60";
    for (const auto &name : o.allowHost)
        if (name.empty() || name.find_first_of(" /\t\r\n") != std::string::npos)
            return "--allow-host takes a host name, not " + inQuotes(name);
    if (o.serve.empty() && (!o.allowHost.empty() || !o.tokenFile.empty()))
        return "--allow-host and --token-file need --serve";
    return std::nullopt;
}

} // namespace tool
