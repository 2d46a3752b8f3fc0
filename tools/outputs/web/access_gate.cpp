/*
 * Decides for each HTTP request whether it may go on to its route. configure() must run first: it
 * fills the set of host names and, when a token is configured, makes the session secret that the
 * cookie carries. admit() then checks in a fixed order: the connection's way in, the Host, the two
 * probe paths, the token given in the address, the bearer token or cookie, and for methods other
 * than GET and HEAD the Origin and content type. The first check that fails writes the answer into
 * the response and ends the work. bindingNeedsToken() stands apart and judges only an address to
 * listen on.
 */
#include "outputs/web/access_gate.hpp"

#include "net.hpp"
#include "outputs/web/replies.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tool {
namespace web {
namespace {

constexpr const char *kCookie = "vedrano_session";

// The name part of a Host header or of an Origin's authority: "[::1]" keeps
// its brackets; a port must be digits, else nothing matches.
std::string hostName(const std::string &authority) {
    // The split yields either the parts or another alternative of the variant; get_if gives null
    // for the latter.
    const auto split = splitHostPort(authority);
    const HostPort *parts = std::get_if<HostPort>(&split);
    if (!parts || (parts->port && !parts->port->empty() && !portNumber(*parts->port, 0)))
        return {};
    // The brackets are put back because the set of names holds IPv6 addresses in that form, as in
    // "[::1]". The port is left out, so a name matches whatever port the request gives.
    return lower(parts->bracketed ? "[" + parts->host + "]" : parts->host);
}

// An empty host counts too: ConnectionFront::bind passes it to getaddrinfo as null, which with
// AI_PASSIVE means every address.
bool isWildcard(const std::string &host) {
    return host.empty() || host == "0.0.0.0" || host == "::";
}

// The machine's own addresses, for a wildcard binding.
void addOwnAddresses(std::set<std::string> &names) {
    ifaddrs *list = nullptr;
    // On failure nothing is added, and the names that configure() has already put in still hold.
    if (getifaddrs(&list) != 0)
        return;
    for (ifaddrs *a = list; a; a = a->ifa_next) {
        // An interface without an address is listed with a null pointer.
        if (!a->ifa_addr)
            continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (a->ifa_addr->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr, text,
                      sizeof text);
        else if (a->ifa_addr->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(a->ifa_addr)->sin6_addr, text,
                      sizeof text);
        else
            continue;
        // inet_ntop sees only sin6_addr, so a link-local address is stored without its scope.
        names.insert(lower(bracketed(text)));
    }
    freeifaddrs(list);
}

// The token of an "Authorization: Bearer TOKEN" header; the scheme's name
// is case-insensitive.
std::string bearerToken(const std::string &header) {
    // The blanks around the token are trimmed: "Bearer  abc " has its first space at 6, start at 8
    // and end at 10, which gives "abc".
    const auto space = header.find_first_of(" \t");
    if (space == std::string::npos || lower(header.substr(0, space)) != "bearer")
        return {};
    const auto start = header.find_first_not_of(" \t", space);
    const auto end = header.find_last_not_of(" \t");
    // With nothing but blanks after the scheme the result is empty, which sameSecret() never
    // accepts.
    return start == std::string::npos ? "" : header.substr(start, end - start + 1);
}

} // namespace

std::string lower(std::string s) {
    // The characters pass through unsigned char because std::tolower is undefined for negative
    // values other than EOF.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool sameSecret(const std::string &a, const std::string &b) {
    // Two empty strings do not match, so a request without a credential, or a session secret that
    // was never made, cannot pass as equal.
    if (a.size() != b.size() || a.empty())
        return false;
    // Differences are gathered with OR and the loop has no early exit; diff stays 0 only if every
    // pair of bytes is equal.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::optional<std::string> randomHex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    std::size_t got = 0;
    while (got < bytes) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from `got` until the buffer is full.
        const ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // A real failure gives no value at all, rather than a secret that is partly zeros.
        if (n <= 0)
            return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        // High half first, so the byte 0xaf becomes "af"; the text is twice as long as `bytes`.
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Returns an error text, or nothing on success. Until it has run the set of names is empty and
// hostAllowed() refuses every request.
std::optional<std::string>
AccessGate::configure(const WebConfig &config,
                      std::function<bool(const httplib::Request &)> relayed) {
    names_ = {"localhost", "127.0.0.1", "[::1]"};
    names_.insert(lower(bracketed(config.host)));
    // A wildcard binding is reached through any of the machine's addresses, so these are collected
    // here, once; an address gained later is not in the set.
    if (isWildcard(config.host))
        addOwnAddresses(names_);
    // Only the case is changed here, so to match what hostName() returns an entry must have no
    // port, and an IPv6 address must have its brackets.
    for (const auto &name : config.allowHosts)
        names_.insert(lower(name));
    token_ = config.token;
    relayed_ = std::move(relayed);
    // Without a token authorised() lets every request through before it looks at a cookie, so no
    // secret is needed.
    if (!token_.empty()) {
        auto secret = randomHex(32);
        if (!secret)
            return "no random numbers for the session cookie";
        session_ = *secret;
    }
    return std::nullopt;
}

bool AccessGate::hostAllowed(const httplib::Request &req) const {
    if (!req.has_header("Host"))
        return false;
    return names_.count(hostName(req.get_header_value("Host"))) > 0;
}

bool AccessGate::originAllowed(const httplib::Request &req) const {
    if (!req.has_header("Origin"))
        return true; // not a browser: the token and Host checks stand
    const std::string origin = req.get_header_value("Origin");
    for (const char *scheme : {"http://", "https://"})
        if (origin.rfind(scheme, 0) == 0) {
            const std::string authority = origin.substr(std::strlen(scheme));
            return authority.find('/') == std::string::npos &&
                   names_.count(hostName(authority)) > 0;
        }
    return false;
}

bool AccessGate::authorised(const httplib::Request &req) const {
    // An empty token means that none is asked.
    if (token_.empty())
        return true;
    if (sameSecret(bearerToken(req.get_header_value("Authorization")), token_))
        return true;
    const std::string cookies = req.get_header_value("Cookie");
    // The "=" belongs to the prefix, so a cookie whose name merely begins with kCookie is not
    // taken for it.
    const std::string want = std::string(kCookie) + "=";
    // Cookies are split at ";": "a=1; b=2" gives "a=1" and " b=2", whose leading blank is then
    // removed. A cookie of the right name with a wrong value does not end the search.
    for (std::size_t at = 0; at < cookies.size();) {
        std::size_t end = cookies.find(';', at);
        if (end == std::string::npos)
            end = cookies.size();
        std::string item = cookies.substr(at, end - at);
        // For an item of blanks only, find_first_not_of gives npos and the whole item is erased.
        item.erase(0, item.find_first_not_of(' '));
        if (item.rfind(want, 0) == 0 && sameSecret(item.substr(want.size()), session_))
            return true;
        at = end + 1;
    }
    return false;
}

// Runs as soon as a request's head is in, before its body is read.
bool AccessGate::admit(const httplib::Request &req, httplib::Response &res) const {
    // The limits on slow clients hold only for connections through the front.
    if (relayed_ && !relayed_(req)) {
        sendError(res, 403, "connect to the dashboard's own address");
        return false;
    }
    // Names only: another site's page reaching a loopback dashboard by
    // DNS rebinding sends its own name here.
    if (!hostAllowed(req)) {
        sendError(res, 403, "this dashboard does not answer to that Host; see --allow-host");
        return false;
    }
    // Probes (a supervisor, a load balancer) hold no token; these two tell
    // only up or down.
    if ((req.method == "GET" || req.method == "HEAD") &&
        (req.path == "/healthz" || req.path == "/readyz"))
        return true;
    // This comes before authorised() because a browser opening the link for the first time has no
    // cookie yet.
    if (!token_.empty() && req.method == "GET" && req.path == "/" && req.has_param("token")) {
        if (!sameSecret(req.get_param_value("token"), token_)) {
            sendError(res, 401, "a valid token is needed");
            return false;
        }
        // The token leaves the address bar; the cookie carries on.
        res.set_header("Set-Cookie", std::string(kCookie) + "=" + session_ +
                                         "; HttpOnly; SameSite=Strict; Path=/");
        // The result is false although the token was right: the redirect is itself the answer, and
        // the browser's next request brings the cookie.
        res.set_redirect("/", 303);
        return false;
    }
    if (!authorised(req)) {
        res.set_header("WWW-Authenticate", "Bearer");
        sendError(res, 401, "a valid token is needed");
        return false;
    }
    // GET and HEAD end here; the checks below are for requests that may change state. An HTML form
    // cannot send application/json, and a script on another origin needs a CORS preflight to do
    // so.
    if (req.method != "GET" && req.method != "HEAD") {
        if (!originAllowed(req)) {
            sendError(res, 403, "requests from another site's page are refused");
            return false;
        }
        const std::string type = lower(req.get_header_value("Content-Type"));
        // The media type is 16 characters long, so type[16] is the first one after it:
        // "application/json; charset=utf-8" passes and "application/jsonp" does not.
        if (type.rfind("application/json", 0) != 0 ||
            (type.size() > 16 && type[16] != ';' && type[16] != ' ')) {
            sendError(res, 415, "send application/json");
            return false;
        }
    }
    return true;
}

} // namespace web

// False only for "localhost" and literal loopback addresses. An empty host parses as neither
// family and so reaches the final true.
bool bindingNeedsToken(const std::string &host) {
    if (web::lower(host) == "localhost")
        return false;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) != 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return !IN6_IS_ADDR_LOOPBACK(&v6);
    return true; // a name may resolve to anything
}

} // namespace tool
