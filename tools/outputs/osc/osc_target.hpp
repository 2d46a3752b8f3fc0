// The address --osc sends to.
#pragma once

#include "problem.hpp"

#include <sys/socket.h>

#include <string>
#include <string_view>
#include <variant>

namespace tool {

// Where --osc sends, resolved once.
struct OscTarget {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string text; // the value as given
};

// "HOST:PORT" or "[IPV6]:PORT": the host resolved with getaddrinfo (an IPv4
// address preferred when a name has both), the port 1..65535.  Every failure
// is a usage error (status 2).
std::variant<OscTarget, Problem> resolveOscTarget(std::string_view value);

} // namespace tool
