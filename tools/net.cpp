/*
 * Splits host and port text, checks port numbers and vets an address to listen on. listenAddress()
 * ties the steps together: splitHostPort() judges only the form, portNumber() the digits, and
 * getaddrinfo() whether the host resolves. Nothing is kept between calls.
 */
#include "net.hpp"
#include "text.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <charconv>

namespace tool {

// In "[::1]:9001" the bracket closes at index 4, which gives host "::1", rest ":9001" and port
// "9001". "cam:" yields an empty port, "cam" none at all.
std::variant<HostPort, HostPortFault> splitHostPort(std::string_view text) {
    HostPort out;
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos)
            return HostPortFault::UnclosedBracket;
        out.host = text.substr(1, close - 1);
        out.bracketed = true;
        rest = text.substr(close + 1);
        if (!rest.empty() && rest.front() != ':')
            return HostPortFault::AfterBracket;
    } else {
        const auto colon = text.find(':');
        if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos)
            return HostPortFault::BareIpv6;
        out.host = text.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    }
    if (!rest.empty())
        out.port = std::string(rest.substr(1));
    return out;
}

std::optional<int> portNumber(std::string_view text, int lowest) {
    int value = 0;
    const char *end = text.data() + text.size();
    // At most five characters keep the value within 99999, so it cannot overflow an int;
    // from_chars would accept a minus sign by itself.
    if (text.empty() || text.size() > 5 || text.front() == '-' || text.front() == '+')
        return std::nullopt;
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // When ptr stops short of end there is trailing text, as in "80x".
    if (ec != std::errc() || ptr != end || value < lowest || value > 65535)
        return std::nullopt;
    return value;
}

std::optional<std::string> listenAddress(const std::string &text, const std::string &fallbackHost,
                                         std::string &host, int &port) {
    const auto split = splitHostPort(text);
    if (const auto *fault = std::get_if<HostPortFault>(&split);
        fault && *fault == HostPortFault::BareIpv6)
        return "needs an IPv6 address in brackets, for example [::1]:9001, not " + inQuotes(text);
    const HostPort *parts = std::get_if<HostPort>(&split);
    if (!parts || (parts->bracketed && !parts->port))
        return "takes [IPV6]:PORT, for example [::1]:9001, not " + inQuotes(text);
    // A port alone listens on the fallback host.
    host = parts->port ? parts->host : fallbackHost;
    // Without a colon the split puts the whole text in the host, so for "9001" the port is found
    // there.
    const std::string portText = parts->port ? *parts->port : parts->host;
    if (host.empty())
        return "needs a host before the colon, not " + inQuotes(text);
    const auto number = portNumber(portText, 0);
    if (!number)
        return "needs a port number from 0 to 65535, not " + inQuotes(text);
    port = *number;
    addrinfo hints{}, *found = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_PASSIVE;
    // The lookup only proves that the host resolves, and its result is dropped. Host and port are
    // already written by now, so an error can leave them changed.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
        return "names a host that cannot be resolved: " + inQuotes(host);
    freeaddrinfo(found);
    return std::nullopt;
}

// Expects a host without brackets: "::1" becomes "[::1]", but "[::1]" would gain a second pair.
std::string bracketed(std::string_view host) {
    if (host.find(':') == std::string_view::npos)
        return std::string(host);
    std::string out(1, '[');
    out.append(host).append(1, ']');
    return out;
}

} // namespace tool
