/*
 * Checks the HOST:PORT text of --osc, looks the host up once and copies one address into an
 * OscTarget for the sender. The text is judged step by step, from its brackets to its port, so the
 * user gets the most exact message, and only a well-formed value reaches the resolver.
 */
#include "outputs/osc/osc_target.hpp"

#include "net.hpp"
#include "text.hpp"

#include <netdb.h>

#include <cstring>

namespace tool {
namespace {

Problem usage(std::string message) {
    return {2, std::move(message)};
}

const char *const kOscForm = "takes HOST:PORT, for example 127.0.0.1:9000 or [::1]:9000";

} // namespace

std::variant<OscTarget, Problem> resolveOscTarget(std::string_view value) {
    const std::string given = "--osc " + inQuotes(value);
    const auto split = splitHostPort(value);
    if (const auto *fault = std::get_if<HostPortFault>(&split);
        fault && *fault == HostPortFault::BareIpv6)
        return usage(given + ": an IPv6 address goes in brackets, for example [::1]:9000");
    const HostPort *parts = std::get_if<HostPort>(&split);
    // Reached by text that does not split in some other way, and by a bracketed address with no
    // port.
    if (!parts || (parts->bracketed && !parts->port))
        return usage(given + ": an IPv6 address " + kOscForm);
    if (!parts->port)
        return usage("--osc " + std::string(kOscForm) + ", not " + inQuotes(value));
    const std::string &host = parts->host, &port = *parts->port;
    if (host.empty())
        return usage(given + ": the host is missing; --osc " + kOscForm);
    if (!portNumber(port, 1))
        return usage(given + ": the port must be a number from 1 to 65535");

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    // The port is already known to be a number, so no service names are looked up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found)) {
        return usage(given + ": the host " + inQuotes(host) + " cannot be resolved (" +
                     gai_strerror(rc) + ")");
    }
    // Most OSC receivers (Pure Data among them) listen on IPv4, and a
    // dual-stack one hears IPv4 too.
    const addrinfo *pick = nullptr;
    // The first usable address is taken, and an IPv4 one replaces only an IPv6 pick: from IPv6,
    // IPv4 A, IPv4 B the choice is A.
    for (const addrinfo *a = found; a; a = a->ai_next)
        if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
            (!pick || (pick->ai_family != AF_INET && a->ai_family == AF_INET)))
            pick = a;
    // The problem is held rather than returned at once, so the address list is freed on both
    // paths.
    std::optional<Problem> problem;
    OscTarget target;
    if (pick && pick->ai_addrlen <= sizeof target.address) {
        std::memcpy(&target.address, pick->ai_addr, pick->ai_addrlen);
        target.length = pick->ai_addrlen;
        target.text = std::string(value);
    } else {
        problem = usage(given + ": the host " + inQuotes(host) + " has no IPv4 or IPv6 address");
    }
    freeaddrinfo(found);
    if (problem)
        return *problem;
    return target;
}

} // namespace tool
