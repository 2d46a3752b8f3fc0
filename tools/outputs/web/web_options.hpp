// Options of the web dashboard.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tool {

struct WebOptions {
    std::string serve;                  // [HOST:]PORT as given; empty: no dashboard
    std::string serveHost;              // parsed, without brackets
    int servePort = 0;                  // 0 asks the system for a free port
    std::vector<std::string> allowHost; // more names the Host header may carry
    std::string tokenFile;              // mode 0600
    double streamFps = 10.0;            // cap of the MJPEG stream
};

// Checks and splits the values once parsing is done; an English message on
// a usage error.
std::optional<std::string> finishWebOptions(WebOptions &options);

} // namespace tool
