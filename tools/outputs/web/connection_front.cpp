/*
 * Accepts the clients' connections and relays each to an HTTP server on the loopback interface,
 * with limits on number, size and time. bind(), start() and stop() are called in that order; a
 * single thread runs loop(), which polls all sockets and owns the connections. A connection goes
 * from reading its head to connecting upstream, relaying both ways and closing; a refusal jumps
 * straight to closing with a short answer. The set of upstream ports is shared with callers of
 * relays() and has its own mutex. When the loop ends it closes the listening socket, so another
 * start needs another bind.
 */
#include "outputs/web/connection_front.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tool::web {
namespace {

using Clock = std::chrono::steady_clock;

// What a viewer has not read yet stays small, a picture or so, on either
// side of the relay: a slow viewer then skips to the newest picture.
constexpr int kSendBuffer = 64 * 1024;
// Bounds each direction's buffer while relaying; the side that fills it is not read until the
// other has taken some. A head may be longer than this, and then the client is not read until
// enough of it has gone upstream.
constexpr std::size_t kRelayBuffer = 32 * 1024;
// After its answer, a connection's late input is read and dropped this
// long, so that closing it does not reset the answer away.
constexpr auto kLinger = std::chrono::seconds(1);

// The answer has no body, and says so with a length of 0, so the client need not wait for more.
std::string reply(const char *status) {
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// Whom a connection counts against: an IPv4 address, or an IPv6 /64, the
// share one host usually has.
std::string peerKey(const sockaddr_storage &a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(a).sin_addr, text, sizeof text);
        return text;
    }
    in6_addr v6 = reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr;
    // An IPv4 client on a socket that serves both families shows up as a mapped IPv6 address. Its
    // last four bytes are taken, so that it shares one count with the plain IPv4 form and not one
    // /64 with all other mapped clients.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
        return text;
    }
    // Clearing the low 8 of the 16 bytes gives all addresses of one /64 the same key.
    std::fill(v6.s6_addr + 8, v6.s6_addr + 16, 0);
    inet_ntop(AF_INET6, &v6, text, sizeof text);
    return std::string(text) + "/64";
}

// May send less than `data`; the caller erases what was taken. MSG_NOSIGNAL turns a write to a
// closed peer into an error, where the default action of SIGPIPE would end the process.
ssize_t sendSome(int fd, const std::string &data) {
    ssize_t n;
    while ((n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT)) < 0 &&
           errno == EINTR) {
    }
    return n;
}

// Appends what `fd` has (at most `room` bytes): the count, 0 at its end,
// -1 on an error, and -2 when nothing is there yet.
ssize_t receive(int fd, std::string &into, std::size_t room) {
    // One call takes at most this much; poll reports what is left again. `room` must be above 0,
    // since recv for zero bytes returns 0, which would read as the end of the stream.
    char buffer[16 * 1024];
    ssize_t n;
    while ((n = recv(fd, buffer, std::min(room, sizeof buffer), MSG_DONTWAIT)) < 0 &&
           errno == EINTR) {
    }
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? -2 : -1;
    into.append(buffer, static_cast<std::size_t>(n));
    return n;
}

} // namespace

// The state of one client and its upstream socket, used only by the loop's thread once that runs.
// The phases only move forward: Closing is reached when the upstream ends or through refuse(), and
// drop() can end the connection in any of them.
struct ConnectionFront::Connection {
    enum class Phase { Head, Connecting, Relaying, Closing } phase = Phase::Head;
    // localPort is the port of this end of the upstream socket, by which relays() knows the
    // connection.
    int client = -1, upstream = -1, localPort = 0;
    std::string key;            // for the per-address count; empty: not counted
    std::string toServer;       // the head, then the body, not yet relayed
    std::string toClient;       // the answer not yet relayed
    Clock::time_point deadline; // for the head, then for the answer to begin
    Clock::time_point progress; // when the client last took some of its answer
    Clock::time_point lingerUntil{};
    // `gone` means that both sockets are closed; the object itself stays until the loop's pass is
    // over.
    bool answered = false, clientEnded = false, gone = false;
    bool shut = false;      // the library's side is told the client ended
    bool lingering = false; // the answer is out; late input is dropped
};

ConnectionFront::ConnectionFront(FrontLimits limits) : limits_(limits) {}

ConnectionFront::~ConnectionFront() {
    // The thread must end first, because it polls both descriptors. It closes the listener itself,
    // so the close below matters only after a bind without a start.
    stop();
    if (listen_ >= 0)
        close(listen_);
    if (wake_ >= 0)
        close(wake_);
}

// Returns an error text, or nothing on success. Port 0 lets the system choose, and port_ gets the
// number it chose.
std::optional<std::string> ConnectionFront::bind(const std::string &host, int port) {
    addrinfo hints{}, *found = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found) != 0)
        return "cannot resolve " + host;
    // The first address that can be both bound and listened on is taken, and the rest are left.
    for (addrinfo *a = found; a && listen_ < 0; a = a->ai_next) {
        // The listener must not block, because acceptAll() calls accept4 until the queue is empty.
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        const int on = 1, off = 0;
        // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (a->ai_family == AF_INET6) // "::" serves IPv4 too
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0)
            listen_ = fd;
        else
            close(fd);
    }
    freeaddrinfo(found);
    if (listen_ < 0)
        return "cannot listen";
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // Reads the port back from the socket, as the requested one may have been 0.
    getsockname(listen_, reinterpret_cast<sockaddr *>(&bound), &length);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(bound).sin6_port
                                              : reinterpret_cast<sockaddr_in &>(bound).sin_port);
    return std::nullopt;
}

std::optional<std::string> ConnectionFront::start(int backend) {
    backend_ = backend;
    // An event descriptor can be polled along with the sockets, so stop() can interrupt a poll
    // that is waiting.
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0)
        return std::string("cannot make an event descriptor: ") + std::strerror(errno);
    // The thread starts last, since loop() uses backend_ and wake_ without a lock.
    thread_ = std::thread([this] { loop(); });
    return std::nullopt;
}

void ConnectionFront::stop() {
    // Not joinable means never started or already stopped, so a second call does nothing.
    if (!thread_.joinable())
        return;
    // An eventfd takes writes of eight bytes; the loop does not read the counter back but ends as
    // soon as poll reports it.
    const uint64_t one = 1;
    if (write(wake_, &one, sizeof one) < 0) {
    } // the loop also ends at its next wake-up
    thread_.join();
}

bool ConnectionFront::relays(const std::string &address, int port) const {
    // Called from outside the loop's thread, while connectUpstream() and closeUpstream() change
    // the set.
    std::lock_guard lock(portsMutex_);
    return address == "127.0.0.1" && ports_.count(port) > 0;
}

void ConnectionFront::acceptAll() {
    while (true) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = accept4(listen_, reinterpret_cast<sockaddr *>(&peer), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // ECONNABORTED concerns only a client that left while queued; the next one may be
            // fine.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: the queue waits a little, not a busy loop.
                acceptPaused_ = true;
                acceptAgain_ = Clock::now() + std::chrono::milliseconds(100);
            }
            // Usually EAGAIN: the queue is empty and poll will report the next arrival.
            return;
        }
        const int buffer = kSendBuffer;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        auto c = std::make_unique<Connection>();
        c->client = fd;
        c->progress = Clock::now();
        c->deadline = c->progress + limits_.headTime;
        const std::string key = peerKey(peer);
        // Refused connections still being answered are connections_.size() - open_. With a total
        // of 100, up to 100 are served and another 100 may wait for their 503; the next is closed
        // without a word.
        if (open_ >= limits_.total || perAddress_[key] >= limits_.perAddress) {
            // Answered at once, and counted nowhere; beyond twice the bound
            // not even answered.
            if (static_cast<int>(connections_.size()) - open_ >= limits_.total) {
                close(fd);
                continue;
            }
            refuse(*c, "503 Service Unavailable");
        } else {
            // The key and both counts are set together, and drop() undoes them together. A refused
            // connection keeps an empty key, so drop() leaves the counts alone.
            c->key = key;
            ++perAddress_[key];
            ++open_;
        }
        connections_.push_back(std::move(c));
    }
}

// Only queues the answer; the loop sends it and then closes. The stall time starts afresh here, so
// a client that does not read the refusal is dropped too.
void ConnectionFront::refuse(Connection &c, const char *status) {
    closeUpstream(c);
    c.toServer.clear();
    c.toClient = reply(status);
    c.phase = Connection::Phase::Closing;
    c.progress = Clock::now();
}

void ConnectionFront::closeUpstream(Connection &c) {
    // May be called more than once, or before there is an upstream, as refuse() and drop() do.
    if (c.upstream < 0)
        return;
    close(c.upstream);
    c.upstream = -1;
    std::lock_guard lock(portsMutex_);
    ports_.erase(c.localPort);
}

void ConnectionFront::drop(Connection &c) {
    closeUpstream(c);
    if (c.client >= 0)
        close(c.client);
    c.client = -1;
    // Clearing the key makes sure that a connection gives its place back only once. An address
    // with no connections left loses its entry, so the map does not keep it.
    if (!c.key.empty()) {
        if (--perAddress_[c.key] == 0)
            perAddress_.erase(c.key);
        --open_;
        c.key.clear();
    }
    // The object is not freed here, because the loop still holds a reference to it; callers must
    // stop using its sockets after this.
    c.gone = true;
}

// Reads more of the head; once it is whole, checks its size and passes it on.
void ConnectionFront::serveHead(Connection &c) {
    // `before` is below maxHead on every call, as a head that reached the limit without its end
    // was refused, so there is always room to read.
    const std::size_t before = c.toServer.size();
    const ssize_t n = receive(c.client, c.toServer, limits_.maxHead - before);
    if (n == -2)
        return;
    if (n <= 0) {
        drop(c);
        return;
    }
    // The blank line may arrive in pieces: if "\r\n\r" came earlier and "\n" comes now, the search
    // must step back three bytes to find it.
    const auto from = before >= 3 ? before - 3 : 0;
    const auto end = c.toServer.find("\r\n\r\n", from);
    if (end == std::string::npos) {
        // The buffer is full and the head has not ended, so no further read could complete it.
        if (c.toServer.size() >= limits_.maxHead)
            refuse(c, "431 Request Header Fields Too Large");
        return;
    }
    // The request line's length is the library's to judge (414).
    for (auto at = c.toServer.find("\r\n"); at < end;) {
        // `at` starts at the end of the request line, which is thus skipped. The distance includes
        // one line break, so with a maxLine of 8192 a header of 8190 characters passes and one of
        // 8191 does not. The search always finds something, as the head's closing blank line lies
        // ahead.
        const auto next = c.toServer.find("\r\n", at + 2);
        if (next - at > limits_.maxLine) {
            refuse(c, "431 Request Header Fields Too Large");
            return;
        }
        at = next;
    }
    // The body, if any, and the answer's start get a time of their own.
    c.deadline = Clock::now() + limits_.headTime;
    // toServer may already hold the start of a body behind the head; it is relayed along with it.
    connectUpstream(c);
}

void ConnectionFront::connectUpstream(Connection &c) {
    c.upstream = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.upstream < 0) {
        refuse(c, "503 Service Unavailable");
        return;
    }
    // A small receive buffer makes the server feel a slow client soon, instead of the kernel
    // storing much of its answer.
    const int buffer = static_cast<int>(kRelayBuffer);
    setsockopt(c.upstream, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(backend_));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On a non-blocking socket EINPROGRESS is the normal result; the loop learns the outcome later
    // from SO_ERROR.
    if (connect(c.upstream, reinterpret_cast<sockaddr *>(&server), sizeof server) != 0 &&
        errno != EINPROGRESS) {
        refuse(c, "503 Service Unavailable");
        return;
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // connect has already given the socket its local port. The port is registered before any byte
    // is relayed, so relays() knows it by the time the server reads the request.
    getsockname(c.upstream, reinterpret_cast<sockaddr *>(&local), &length);
    c.localPort = ntohs(local.sin_port);
    {
        std::lock_guard lock(portsMutex_);
        ports_.insert(c.localPort);
    }
    c.phase = Connection::Phase::Connecting;
}

void ConnectionFront::loop() {
    using Phase = Connection::Phase;
    std::vector<pollfd> fds;
    while (true) {
        const auto now = Clock::now();
        if (acceptPaused_ && now >= acceptAgain_)
            acceptPaused_ = false;
        fds.clear();
        // Entry 0 is the wake-up and entry 1 the listener; connection i has its client at 2 + 2 *
        // i and its upstream at 3 + 2 * i. Both are always pushed, even when unused, to keep this
        // layout.
        fds.push_back({wake_, POLLIN, 0});
        // poll skips a negative descriptor, so a paused listener with a waiting queue does not
        // wake the loop.
        fds.push_back({acceptPaused_ ? -1 : listen_, POLLIN, 0});
        auto wait = std::chrono::milliseconds(1000);
        auto until = [&](Clock::time_point t) {
            // The cast cuts off fractions: 0.6 ms left would become 0, and the loop would spin
            // until the deadline. The extra millisecond makes it wake just after.
            wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(t - now) +
                                      std::chrono::milliseconds(1));
        };
        if (acceptPaused_)
            until(acceptAgain_);
        for (auto &c : connections_) {
            short client = 0, upstream = 0;
            switch (c->phase) {
            case Phase::Head:
                client = POLLIN;
                until(c->deadline);
                break;
            case Phase::Connecting:
                // A socket becomes writable when its connect has finished, whether well or not.
                upstream = POLLOUT;
                until(c->deadline);
                break;
            case Phase::Relaying:
                // Not reading a full buffer lets TCP slow the sender down; the same holds for the
                // answer below.
                if (!c->clientEnded && c->toServer.size() < kRelayBuffer)
                    client |= POLLIN;
                if (!c->toServer.empty())
                    upstream |= POLLOUT;
                if (c->toClient.size() < kRelayBuffer)
                    upstream |= POLLIN;
                // Once the answer has begun there is no overall limit, so a long stream may go on
                // as long as the client keeps taking data.
                if (!c->answered)
                    until(c->deadline);
                break;
            case Phase::Closing:
                client = POLLIN;
                if (c->lingering)
                    until(c->lingerUntil);
                break;
            }
            if (!c->toClient.empty()) {
                client |= POLLOUT;
                until(c->progress + limits_.stallTime);
            }
            fds.push_back({c->client, client, 0});
            // A side asked for nothing is left out: its hang-up, reported
            // whatever is asked, would wake the loop at once for ever.
            fds.push_back({upstream ? c->upstream : -1, upstream, 0});
        }
        // A deadline may have passed already; the wait is kept at 0 then, since a negative timeout
        // would make poll wait without end. After EINTR the revents are still the zeros set above,
        // so the pass only checks the time limits.
        if (poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(wait.count(), 0))) < 0 &&
            errno != EINTR)
            break;
        if (fds[0].revents)
            break;
        const auto later = Clock::now();
        // Connections accepted now have no entry in `fds` yet.
        const std::size_t polled = connections_.size();
        for (std::size_t i = 0; i < polled; ++i) {
            Connection &c = *connections_[i];
            const short rc = fds[2 + 2 * i].revents, ru = fds[3 + 2 * i].revents;
            if (rc & POLLNVAL || ru & POLLNVAL) {
                drop(c);
                continue;
            }
            // The client's side.
            if (rc & POLLOUT && !c.toClient.empty()) {
                const ssize_t n = sendSome(c.client, c.toClient);
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                    drop(c);
                    continue;
                }
                // Any byte taken renews the stall time; a slow client is kept, one that takes
                // nothing is not.
                if (n > 0) {
                    c.toClient.erase(0, static_cast<std::size_t>(n));
                    c.progress = later;
                }
            }
            // poll reports POLLHUP and POLLERR even when they were not asked for, so they are
            // handled along with input.
            if (rc & (POLLIN | POLLHUP | POLLERR)) {
                if (c.phase == Phase::Head) {
                    serveHead(c);
                } else if (c.phase == Phase::Relaying) {
                    // -2 also stands for a read not tried, because the client has ended or the
                    // buffer is full. Together with a hang-up or an error it means that the
                    // connection is lost.
                    const ssize_t n =
                        c.clientEnded || c.toServer.size() >= kRelayBuffer
                            ? -2
                            : receive(c.client, c.toServer, kRelayBuffer - c.toServer.size());
                    if (n == 0) {
                        // Half closed, or gone: writing to it will tell.
                        c.clientEnded = true;
                    } else if (n == -1 || (n == -2 && rc & (POLLHUP | POLLERR))) {
                        drop(c); // reset
                    }
                } else if (c.phase == Phase::Closing) {
                    std::string discard;
                    const ssize_t n = receive(c.client, discard, 64 * 1024);
                    if (n == 0 || n == -1)
                        drop(c);
                }
                if (c.gone)
                    continue;
            }
            // The library's side.
            if (c.phase == Phase::Connecting && ru) {
                int error = 0;
                socklen_t length = sizeof error;
                // SO_ERROR holds the result of the non-blocking connect; 0 means connected. The
                // head waiting in toServer then goes out on a later pass.
                getsockopt(c.upstream, SOL_SOCKET, SO_ERROR, &error, &length);
                if (error != 0)
                    refuse(c, "503 Service Unavailable");
                else
                    c.phase = Phase::Relaying;
            } else if (c.phase == Phase::Relaying) {
                if (ru & POLLOUT && !c.toServer.empty()) {
                    const ssize_t n = sendSome(c.upstream, c.toServer);
                    if (n > 0)
                        c.toServer.erase(0, static_cast<std::size_t>(n));
                }
                // The end is passed on only after the last buffered byte, so the server gets the
                // whole body before it sees the stream close.
                if (c.clientEnded && c.toServer.empty() && !c.shut) {
                    shutdown(c.upstream, SHUT_WR);
                    c.shut = true;
                }
                if (ru & (POLLIN | POLLHUP | POLLERR) && c.toClient.size() < kRelayBuffer) {
                    const bool idle = c.toClient.empty();
                    // Marks where the new piece begins, as older bytes may still be waiting for
                    // the client; the status line is looked for there.
                    const std::size_t at = c.toClient.size();
                    const ssize_t n =
                        receive(c.upstream, c.toClient, kRelayBuffer - c.toClient.size());
                    if (n > 0) {
                        // A "100 Continue" is not the answer: the body's time runs on.
                        c.answered = c.answered || c.toClient.compare(at, 10, "HTTP/1.1 1") != 0;
                        if (idle)
                            c.progress = later; // the stall time counts from here
                    } else if (n != -2) {
                        // The answer is complete (one request a connection).
                        closeUpstream(c);
                        // What is left in toClient is still sent in this phase before the
                        // connection lingers.
                        c.phase = Phase::Closing;
                    }
                }
            }
            // Time limits.
            if (c.phase == Phase::Head && later >= c.deadline)
                refuse(c, "408 Request Timeout");
            else if (c.phase == Phase::Connecting && later >= c.deadline)
                refuse(c, "503 Service Unavailable");
            else if (c.phase == Phase::Relaying && !c.answered && later >= c.deadline)
                refuse(c, "408 Request Timeout"); // a body that drips
            // Holds in every phase, for refusals as well as for relayed answers, but only while
            // something waits to be sent.
            if (!c.toClient.empty() && later - c.progress >= limits_.stallTime) {
                drop(c);
                continue;
            }
            if (c.phase == Phase::Closing && c.toClient.empty()) {
                if (!c.lingering) {
                    // Closing only the writing side tells the client that the answer is complete,
                    // while its late input can still be read for the length of kLinger.
                    shutdown(c.client, SHUT_WR);
                    c.lingering = true;
                    c.lingerUntil = later + kLinger;
                } else if (later >= c.lingerUntil) {
                    drop(c);
                }
            }
        }
        // Removal waits until the pass is over, because erasing earlier would shift the indices
        // that tie connections to their poll entries.
        connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                          [](const auto &c) { return c->gone; }),
                           connections_.end());
        // New connections join last and are first polled in the next round.
        if (fds[1].revents & POLLIN)
            acceptAll();
    }
    // Dropping each one also clears its port and its counts, so nothing stays registered after the
    // thread ends.
    for (auto &c : connections_)
        drop(*c);
    connections_.clear();
    close(listen_);
    // Tells the destructor that the listener is already closed; it reads this only after joining
    // the thread.
    listen_ = -1;
}

} // namespace tool::web
