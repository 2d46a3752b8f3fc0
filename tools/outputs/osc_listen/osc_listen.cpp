/*
 * Receives OSC datagrams on a thread of its own and turns them into calls on the settings hub.
 * start() binds a socket, hands it to the packet reader, makes a wake-up pipe and only then starts
 * the thread. run() waits on both, has the reader split each datagram into messages through liblo,
 * and passes each to applyOscMessage(). stop() wakes the thread through the pipe and joins it
 * before the reader and pipe go.
 */
#include "outputs/osc_listen/osc_listen.hpp"

#include "net.hpp"
#include "text.hpp"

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

constexpr int kMaxReports = 10; // lines about ignored messages, so garbage cannot flood stderr

// A whole number given as an integer or as a float without a fraction.
std::optional<long long> whole(const OscArgument &a) {
    // 12.0 gives 12, while 12.5, infinities and strings give nothing. The bound of 1e9 keeps later
    // casts to 32-bit integers from overflowing.
    if (a.type == 's' || !std::isfinite(a.number) || std::floor(a.number) != a.number ||
        std::fabs(a.number) > 1e9)
        return std::nullopt;
    return static_cast<long long>(a.number);
}

// An argument as the text an option takes: a string as it is, a number as
// its shortest text, a 32-bit float as the shortest that is that float (0.33,
// not 0.330000013).
std::string valueText(const OscArgument &a) {
    if (a.type == 's')
        return a.text;
    std::string text;
    if (a.type == 'f')
        appendNumber(text, static_cast<float>(a.number));
    else
        appendNumber(text, a.number);
    return text;
}

} // namespace

// Takes over `socket` in every case, failure included, so the caller must not close it.
OscPacketReader::OscPacketReader(int socket) {
    if (socket < 0)
        socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    server_ = lo_server_new_with_proto(nullptr, LO_UDP, nullptr);
    const int own = server_ ? lo_server_get_socket_fd(server_) : -1;
    // dup3 puts our socket under the descriptor number liblo already uses and closes liblo's own
    // socket in the same step, so liblo goes on with ours unaware.
    if (socket < 0 || own < 0 || dup3(socket, own, O_CLOEXEC) < 0) {
        failure_ = std::string("liblo cannot read OSC here (") + std::strerror(errno) + ")";
        if (server_)
            lo_server_free(server_);
        server_ = nullptr;
    }
    // The server now has its own duplicate, so the original descriptor is no longer needed.
    if (socket >= 0)
        close(socket);
    if (!server_)
        return;
    // Every message now, whatever its bundle's time tag says.
    lo_server_enable_queue(server_, 0, 1);
    // The null path and types match every message. liblo keeps `this`, so the reader must stay at
    // one address.
    lo_server_add_method(server_, nullptr, nullptr, &OscPacketReader::take, this);
}

OscPacketReader::~OscPacketReader() {
    if (server_)
        lo_server_free(server_);
}

int OscPacketReader::socket() const {
    return server_ ? lo_server_get_socket_fd(server_) : -1;
}

// liblo calls this during read(), once per message, with the arguments already in host byte order.
// Results gather in found_, and refused_ stays set once any message is not acceptable.
int OscPacketReader::take(const char *path, const char *types, lo_arg **argv, int argc, lo_message,
                          void *self) {
    auto &reader = *static_cast<OscPacketReader *>(self);
    ReceivedOscMessage m;
    m.address = path ? path : "";
    if (m.address.empty() || m.address[0] != '/')
        reader.refused_ = true;
    for (int k = 0; k < argc && !reader.refused_; ++k) {
        OscArgument a;
        a.type = types[k];
        // The arguments lie in the packet's bytes, aligned to four only:
        // copied out, never read through the union.
        const char *at = reinterpret_cast<const char *>(argv[k]);
        switch (a.type) {
        case 'i': {
            int32_t v;
            std::memcpy(&v, at, sizeof v);
            a.number = v;
            break;
        }
        case 'f': {
            float v;
            std::memcpy(&v, at, sizeof v);
            a.number = v;
            break;
        }
        case 'h': {
            int64_t v;
            std::memcpy(&v, at, sizeof v);
            // Very large 64-bit integers lose precision as a double, but whole() accepts nothing
            // beyond 1e9 anyway.
            a.number = static_cast<double>(v);
            break;
        }
        case 'd':
            std::memcpy(&a.number, at, sizeof a.number);
            break;
        case 's':
            a.text = at;
            break;
        default:
            // One argument of another type, such as a blob, condemns the whole datagram.
            reader.refused_ = true;
        }
        m.arguments.push_back(std::move(a));
    }
    reader.found_.push_back(std::move(m));
    return 0;
}

bool OscPacketReader::read(const uint8_t *data, std::size_t size,
                           std::vector<ReceivedOscMessage> &out) {
    if (!server_ || !data || size == 0)
        return false;
    // Both are left over from the previous datagram and must be reset before liblo calls take().
    found_.clear();
    refused_ = false;
    // liblo reads the bytes only, but takes them as non-const.
    const int used = lo_server_dispatch_data(server_, const_cast<uint8_t *>(data), size);
    // All or nothing: in a bundle of three messages, one bad one keeps the other two out of `out`
    // as well.
    if (used < 0 || static_cast<std::size_t>(used) != size || refused_)
        return false;
    for (auto &m : found_)
        out.push_back(std::move(m));
    return true;
}

std::optional<std::string> applyOscMessage(const ReceivedOscMessage &m, SettingsHub &hub) {
    const auto &a = m.arguments;
    // Gives the arguments as integers only when there are exactly `count` of them and each is
    // whole.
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
        return hub.change(
            {{"grid", gridText(static_cast<int>((*v)[0]), static_cast<int>((*v)[1]))}});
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
        // Sent on as text, the form the hub takes for every setting here.
        return hub.change({{"threshold", valueText(a[0])}});
    }
    if (m.address == "/vedrano/set/zone") {
        if (a.size() != 1 || a[0].type != 's')
            return m.address + " takes one string, NAME=CELLS (NAME= removes the zone)";
        return hub.change({{"zone", a[0].text}});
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
    // Every other live setting of the table by its key, one value as the
    // option takes it.
    constexpr std::string_view kSet = "/vedrano/set/";
    // A prefix test. It must follow the addresses above, since grid takes two values and would be
    // refused here; /vedrano/set/learn gives the key "learn".
    if (m.address.rfind(kSet, 0) == 0) {
        if (a.size() != 1)
            return m.address + " takes one value";
        return hub.change({{m.address.substr(kSet.size()), valueText(a[0])}});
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
    std::string error = "--osc-listen cannot bind " + bracketed(host) + ":" + service;
    int bound = -1;
    // Tries each address in turn until one binds. The reasons of failed binds pile up in `error`,
    // which is used only if none succeeds.
    for (addrinfo *a = found; a && bound < 0; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0) {
            bound = fd;
            sockaddr_storage local{};
            socklen_t length = sizeof local;
            // Asks the system for the real port, which differs from the one requested when that
            // was 0.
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
    if (bound < 0)
        return error;
    // From here the reader owns the socket, so the failure paths below close it by dropping the
    // reader.
    reader_.emplace(bound);
    if (reader_->failure()) {
        error = "--osc-listen: " + *reader_->failure();
        reader_.reset();
        return error;
    }
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        reader_.reset();
        return "--osc-listen: no pipe to stop the listener with";
    }
    // Started last, because run() uses the reader and the pipe from its first lines.
    thread_ = std::thread([this] { run(); });
    return std::nullopt;
}

void OscListener::stop() {
    // Not joinable when start() failed or stop() already ran, so a second call, as from the
    // destructor, does nothing more.
    if (thread_.joinable()) {
        const char byte = 0;
        if (write(wake_[1], &byte, 1) < 0) {
        } // the thread also ends when the pipe closes
        // The join comes before the reader and the pipe are released, as the thread uses both
        // until it returns.
        thread_.join();
    }
    reader_.reset();
    for (int *fd : {&wake_[0], &wake_[1]})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

void OscListener::run() {
    // Larger than any ordinary UDP payload, whose length field is 16 bits.
    std::vector<uint8_t> buffer(65536);
    int reports = 0;
    std::vector<ReceivedOscMessage> messages;
    const int fd = reader_->socket();
    while (true) {
        // Waits without a timeout for a datagram or for the byte stop() writes.
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Looked at first, so stopping wins over datagrams still queued.
        if (fds[1].revents)
            return;
        // With MSG_TRUNC the true length is returned even when the datagram did not fit, so a cut
        // one shows as longer than the buffer and is refused.
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
        if (n < 0)
            continue;
        messages.clear();
        std::optional<std::string> problem;
        if (static_cast<std::size_t>(n) > buffer.size() ||
            !reader_->read(buffer.data(), static_cast<std::size_t>(n), messages))
            problem = "a malformed OSC packet";
        // A message that is ignored does not hold back the others of its bundle. The last
        // complaint is the one reported, and the datagram then counts once as ignored.
        for (const auto &m : messages)
            if (auto why = applyOscMessage(m, hub_))
                problem = why;
        if (problem) {
            ++ignored_;
            // Counting goes on after the tenth line; only the printing stops.
            if (reports++ < kMaxReports)
                std::fprintf(stderr, "vedrano: --osc-listen ignored %s\n", problem->c_str());
        } else {
            ++applied_;
        }
    }
}

} // namespace tool
