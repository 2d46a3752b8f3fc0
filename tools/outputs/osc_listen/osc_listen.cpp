#include "outputs/osc_listen/osc_listen.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace tool {
namespace {

constexpr int kMaxBundleDepth = 4;
constexpr int kMaxReports = 10; // lines about ignored messages, so garbage cannot flood stderr

uint32_t bigEndian32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// An OSC string: NUL-terminated, padded to four bytes.
bool readString(const uint8_t *data, std::size_t size, std::size_t &at, std::string &out) {
    const void *nul = at < size ? std::memchr(data + at, 0, size - at) : nullptr;
    if (!nul)
        return false;
    const std::size_t length = static_cast<const uint8_t *>(nul) - (data + at);
    out.assign(reinterpret_cast<const char *>(data + at), length);
    const std::size_t next = at + ((length + 4) & ~std::size_t(3));
    if (next > size)
        return false;
    at = next;
    return true;
}

bool parseMessage(const uint8_t *data, std::size_t size, std::vector<OscMessage> &out) {
    std::size_t at = 0;
    OscMessage m;
    std::string tags;
    if (!readString(data, size, at, m.address) || m.address.empty() || m.address[0] != '/')
        return false;
    if (at == size) { // an old-style message without type tags
        out.push_back(std::move(m));
        return true;
    }
    if (!readString(data, size, at, tags) || tags.empty() || tags[0] != ',')
        return false;
    for (std::size_t k = 1; k < tags.size(); ++k) {
        OscArgument a;
        a.type = tags[k];
        switch (a.type) {
        case 'i':
        case 'f': {
            if (size - at < 4)
                return false;
            const uint32_t bits = bigEndian32(data + at);
            at += 4;
            if (a.type == 'i') {
                a.number = static_cast<int32_t>(bits);
            } else {
                float f;
                std::memcpy(&f, &bits, 4);
                a.number = f;
            }
            break;
        }
        case 'h':
        case 'd': {
            if (size - at < 8)
                return false;
            const uint64_t bits =
                uint64_t(bigEndian32(data + at)) << 32 | bigEndian32(data + at + 4);
            at += 8;
            if (a.type == 'h') {
                a.number = static_cast<double>(static_cast<int64_t>(bits));
            } else {
                double d;
                std::memcpy(&d, &bits, 8);
                a.number = d;
            }
            break;
        }
        case 's':
            if (!readString(data, size, at, a.text))
                return false;
            break;
        default:
            return false;
        }
        m.arguments.push_back(std::move(a));
    }
    if (at != size)
        return false;
    out.push_back(std::move(m));
    return true;
}

bool parsePacket(const uint8_t *data, std::size_t size, std::vector<OscMessage> &out, int depth) {
    if (size < 4 || size % 4 != 0)
        return false;
    if (size >= 8 && std::memcmp(data, "#bundle", 8) == 0) {
        if (depth >= kMaxBundleDepth || size < 16)
            return false;
        std::size_t at = 16; // "#bundle\0" and the time tag
        while (at < size) {
            if (size - at < 4)
                return false;
            const uint32_t length = bigEndian32(data + at);
            at += 4;
            if (length > size - at || !parsePacket(data + at, length, out, depth + 1))
                return false;
            at += length;
        }
        return true;
    }
    return parseMessage(data, size, out);
}

// A whole number given as an integer or as a float without a fraction.
std::optional<long long> whole(const OscArgument &a) {
    if (a.type == 's' || !std::isfinite(a.number) || std::floor(a.number) != a.number ||
        std::fabs(a.number) > 1e9)
        return std::nullopt;
    return static_cast<long long>(a.number);
}

} // namespace

bool parseOscPacket(const uint8_t *data, std::size_t size, std::vector<OscMessage> &out) {
    std::vector<OscMessage> found;
    if (!data || !parsePacket(data, size, found, 0))
        return false;
    for (auto &m : found)
        out.push_back(std::move(m));
    return true;
}

std::optional<std::string> applyOscMessage(const OscMessage &m, SettingsHub &hub) {
    const auto &a = m.arguments;
    auto wholes = [&](std::size_t count) -> std::optional<std::vector<long long>> {
        if (a.size() != count)
            return std::nullopt;
        std::vector<long long> v;
        for (const auto &arg : a) {
            auto n = whole(arg);
            if (!n)
                return std::nullopt;
            v.push_back(*n);
        }
        return v;
    };
    if (m.address == "/vedrano/set/grid") {
        auto v = wholes(2);
        if (!v)
            return m.address + " takes two integers";
        return hub.change({{"grid", std::to_string((*v)[0]) + "x" + std::to_string((*v)[1])}});
    }
    if (m.address == "/vedrano/set/delta") {
        auto v = wholes(1);
        if (!v)
            return m.address + " takes one integer";
        return hub.change({{"delta", std::to_string((*v)[0])}});
    }
    if (m.address == "/vedrano/set/threshold") {
        if (a.size() != 1 || a[0].type == 's' || !std::isfinite(a[0].number))
            return m.address + " takes one number";
        // A 32-bit float as the shortest text that is that float: 0.33, not 0.330000013.
        return hub.change(
            {{"threshold", a[0].type == 'f' ? shortestNumber(static_cast<float>(a[0].number))
                                            : shortestNumber(a[0].number)}});
    }
    if (m.address == "/vedrano/reference") {
        if (!a.empty())
            return m.address + " takes no arguments";
        hub.requestReference();
        return std::nullopt;
    }
    if (m.address == "/vedrano/mask") {
        auto v = wholes(2);
        if (!v)
            return m.address + " takes the column and row of a cell";
        return hub.toggleMask({static_cast<int32_t>((*v)[0]), static_cast<int32_t>((*v)[1])});
    }
    return "unknown address " + m.address;
}

OscListener::~OscListener() {
    stop();
}

std::optional<std::string> OscListener::start(const std::string &host, int port) {
    addrinfo hints{}, *found = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found)
        return "--osc-listen cannot resolve " + host;
    std::string error = "--osc-listen cannot bind " + host + ":" + service;
    for (addrinfo *a = found; a && fd_ < 0; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0) {
            fd_ = fd;
            sockaddr_storage local{};
            socklen_t length = sizeof local;
            if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) == 0)
                port_ = ntohs(local.ss_family == AF_INET6
                                  ? reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port
                                  : reinterpret_cast<sockaddr_in *>(&local)->sin_port);
        } else {
            error += std::string(": ") + std::strerror(errno);
            close(fd);
        }
    }
    freeaddrinfo(found);
    if (fd_ < 0)
        return error;
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        close(fd_);
        fd_ = -1;
        return "--osc-listen: no pipe to stop the listener with";
    }
    thread_ = std::thread([this] { run(); });
    return std::nullopt;
}

void OscListener::stop() {
    if (thread_.joinable()) {
        const char byte = 0;
        if (write(wake_[1], &byte, 1) < 0) {
        } // the thread also ends when the pipe closes
        thread_.join();
    }
    for (int *fd : {&fd_, &wake_[0], &wake_[1]})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

void OscListener::run() {
    std::vector<uint8_t> buffer(65536);
    int reports = 0;
    std::vector<OscMessage> messages;
    while (true) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        const ssize_t n = recv(fd_, buffer.data(), buffer.size(), MSG_TRUNC);
        if (n < 0)
            continue;
        messages.clear();
        std::optional<std::string> problem;
        if (static_cast<std::size_t>(n) > buffer.size() ||
            !parseOscPacket(buffer.data(), static_cast<std::size_t>(n), messages))
            problem = "a malformed OSC packet";
        for (const auto &m : messages)
            if (auto why = applyOscMessage(m, hub_))
                problem = why;
        if (problem) {
            ++ignored_;
            if (reports++ < kMaxReports)
                std::fprintf(stderr, "vedrano: --osc-listen ignored %s\n", problem->c_str());
        } else {
            ++applied_;
        }
    }
}

} // namespace tool
