// The dashboard's public socket, in front of the HTTP library.
//
// cpp-httplib gives each accepted connection a worker thread that reads the
// request head with a timeout on each read only, so a client sending a byte
// every second holds a worker as long as it likes; its public interface
// bounds neither the head's total time nor the connections from one address
// (the accepted socket goes only to a private virtual of its own).  So the
// front owns the listening socket: one poll() thread holds every connection
// at no cost while its head arrives, refuses it (408, 431, 503) when the
// head is late or too large or its address has too many open, and only then
// connects to the library on a loopback port of its own and relays the bytes
// both ways.  The library's workers see only whole heads.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tool::web {

struct FrontLimits {
    // A request head (its line and headers) must be whole within `headTime`
    // of the connection, and be `maxHead` bytes at most, each header line
    // `maxLine` (the HTTP library's own limit, fixed when it was built).
    std::size_t maxHead = 16 * 1024;
    std::size_t maxLine = 8 * 1024;
    std::chrono::milliseconds headTime{5000};
    // Connections open at once from one address (an IPv6 /64) and in all.
    int perAddress = 16;
    int total = 128;
    // A client that reads nothing of its answer for this long is let go.
    std::chrono::milliseconds stallTime{5000};
};

class ConnectionFront {
  public:
    explicit ConnectionFront(FrontLimits limits = {});
    ~ConnectionFront();
    ConnectionFront(const ConnectionFront &) = delete;
    ConnectionFront &operator=(const ConnectionFront &) = delete;

    // Listens on host:port (0: any free port); an English message when it cannot.
    std::optional<std::string> bind(const std::string &host, int port);
    int port() const { return port_; }
    // Starts taking connections, passing whole heads to 127.0.0.1:`backend`.
    std::optional<std::string> start(int backend);
    // Closes the listening socket and every connection at once.
    void stop();
    // Whether a connection the library got from `address`:`port` is one of
    // the front's own.
    bool relays(const std::string &address, int port) const;

  private:
    struct Connection;
    void loop();
    void acceptAll();
    void serveHead(Connection &c);
    void connectUpstream(Connection &c);
    void refuse(Connection &c, const char *status);
    void closeUpstream(Connection &c);
    void drop(Connection &c);

    const FrontLimits limits_;
    int listen_ = -1, wake_ = -1, port_ = 0, backend_ = 0;
    std::thread thread_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::map<std::string, int> perAddress_;
    int open_ = 0;
    bool acceptPaused_ = false;
    std::chrono::steady_clock::time_point acceptAgain_{};
    mutable std::mutex portsMutex_;
    std::set<int> ports_; // local ports of the connections to the library
};

} // namespace tool::web
