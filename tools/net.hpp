// Host and port as they are typed in options, URLs and headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tool {

// "HOST", "HOST:PORT", "[IPV6]" or "[IPV6]:PORT", split; nothing is checked
// but the form, so each caller keeps its own rules and words for the parts.
struct HostPort {
    std::string host;                // without brackets; may be empty
    std::optional<std::string> port; // the text after the colon, when there is one
    bool bracketed = false;
};
enum class HostPortFault {
    UnclosedBracket, // "[::1"
    AfterBracket,    // "[::1]x", text other than ":PORT" after the bracket
    BareIpv6,        // "::1:9000", more than one colon outside brackets
};
std::variant<HostPort, HostPortFault> splitHostPort(std::string_view text);

// A port given as decimal digits from `lowest` (0 or 1) to 65535.
std::optional<int> portNumber(std::string_view text, int lowest);

// "[HOST:]PORT" to listen on, HOST an IPv4 address, a name or an IPv6
// address in brackets; `fallbackHost` serves when only a port is given.  The
// host must resolve; the message follows the option's name.
std::optional<std::string> listenAddress(const std::string &text, const std::string &fallbackHost,
                                         std::string &host, int &port);

// A host as it goes before ":PORT": an IPv6 address in brackets.
std::string bracketed(std::string_view host);

} // namespace tool
