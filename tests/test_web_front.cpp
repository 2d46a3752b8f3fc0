// The dashboard against slow and many clients over loopback: raw sockets
// from several loopback addresses (127.0.0.0/8 is all this machine's), each
// counted apart by the server's per-address bound.
#include "outputs/web/web_server.hpp"
#include "wall_clock.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// A connection to 127.0.0.1:`port` from 127.0.0.`from`; -1 when refused.
int connectFrom(int from, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7f000000u | static_cast<uint32_t>(from));
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof server) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Everything `fd` sends until it closes or `timeout` passes.
std::string readAll(int fd, std::chrono::milliseconds timeout, bool *closed = nullptr) {
    std::string text;
    const auto until = Clock::now() + timeout;
    if (closed)
        *closed = false;
    while (Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (closed)
                *closed = true;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

std::string statusLine(const std::string &answer) {
    return answer.substr(0, answer.find("\r\n"));
}

// The TCP ports this process listens on at 127.0.0.1.
std::set<int> ownLoopbackPorts() {
    std::set<std::string> sockets;
    for (const auto &fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = fs::read_symlink(fd.path(), error).string();
        if (target.rfind("socket:[", 0) == 0)
            sockets.insert(target.substr(8, target.size() - 9));
    }
    std::set<int> ports;
    std::ifstream tcp("/proc/net/tcp");
    for (std::string line; std::getline(tcp, line);) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode;
        if (state == "0A" && local.rfind("0100007F:", 0) == 0 && sockets.count(inode))
            ports.insert(std::stoi(local.substr(9), nullptr, 16));
    }
    return ports;
}

class WebFront : public ::testing::Test {
  protected:
    void start(tool::WebConfig config = {}) {
        config.port = 0;
        server_ = std::make_unique<tool::WebServer>(config, hub_);
        ASSERT_FALSE(server_->start());
        port_ = server_->port();
        tool::FrameInfo f;
        f.cols = 2;
        f.rows = 1;
        server_->frame(f);
    }
    void TearDown() override {
        for (int fd : held_)
            close(fd);
        if (server_)
            server_->stop();
    }
    // The longest of `n` answers to /healthz, /api/state and the page, each
    // asked from 127.0.0.1 on a connection of its own; 60 s if one fails.
    Clock::duration slowestAnswer(int n) {
        Clock::duration slowest{};
        for (int i = 0; i < n; ++i)
            for (const char *path : {"/healthz", "/api/state", "/"}) {
                httplib::Client cli("127.0.0.1", port_);
                cli.set_connection_timeout(10, 0);
                cli.set_read_timeout(10, 0);
                const auto asked = Clock::now();
                auto res = cli.Get(path);
                const auto took = Clock::now() - asked;
                EXPECT_TRUE(res && res->status == 200) << path;
                slowest =
                    std::max(slowest, res && res->status == 200 ? took : Clock::duration(60s));
            }
        return slowest;
    }

    tool::SettingsHub hub_{tool::Settings{}};
    std::unique_ptr<tool::WebServer> server_;
    int port_ = 0;
    std::vector<int> held_;
};

TEST_F(WebFront, SlowClientsHoldNoWorkerAndAreCutOffAtTheHeadTime) {
    start();
    // 100 connections from ten addresses, each dripping its head a byte
    // every 0.2 s, as a client would that holds a worker for ever.
    const std::string head =
        "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 'a') + "\r\n\r\n";
    std::vector<int> slow;
    for (int i = 0; i < 100; ++i) {
        const int fd = connectFrom(2 + i % 10, port_);
        ASSERT_GE(fd, 0);
        slow.push_back(fd);
    }
    held_ = slow;
    const auto opened = Clock::now();
    std::atomic<bool> dripping{true};
    std::thread drip([&] {
        for (std::size_t at = 0; dripping && at < head.size(); ++at) {
            for (int fd : slow)
                send(fd, &head[at], 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(200ms);
        }
    });
    std::this_thread::sleep_for(500ms);
    const auto slowest = slowestAnswer(5);
    std::printf("slowest answer beside 100 slow clients: %.1f ms\n",
                std::chrono::duration<double, std::milli>(slowest).count());
    EXPECT_LT(slowest, wall_clock::bound(1s));

    // Each is answered 408 and closed once its head is 5 s late.
    int timedOut = 0;
    for (int fd : slow) {
        bool closed = false;
        const std::string answer = readAll(fd, 10s, &closed);
        timedOut += statusLine(answer) == "HTTP/1.1 408 Request Timeout" && closed;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - opened).count();
    dripping = false;
    drip.join();
    EXPECT_EQ(timedOut, 100);
    EXPECT_GE(seconds, 4.5);
    EXPECT_LT(seconds, 8.0);
}

// A /healthz status from 127.0.0.`from`, asked again for up to 5 s until it
// is 200: the front sees closes on its next wake-up.
std::string healthFrom(int from, int port) {
    std::string status;
    for (int i = 0; i < 50 && status != "HTTP/1.1 200 OK"; ++i) {
        if (i)
            std::this_thread::sleep_for(100ms);
        const int fd = connectFrom(from, port);
        if (fd < 0)
            continue;
        const std::string request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size()))
            status = statusLine(readAll(fd, 3s));
        close(fd);
    }
    return status;
}

TEST_F(WebFront, ConnectionsAreBoundedPerAddressAndInAll) {
    start();
    // 16 from one address are held while their heads come; the 17th is
    // answered 503 at once.
    std::vector<int> first, rest;
    for (int i = 0; i < 16; ++i) {
        const int fd = connectFrom(20, port_);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);
        first.push_back(fd);
    }
    std::this_thread::sleep_for(200ms);
    const int over = connectFrom(20, port_);
    ASSERT_GE(over, 0);
    const auto asked = Clock::now();
    bool closed = false;
    const std::string refused = readAll(over, 3s, &closed);
    close(over);
    EXPECT_EQ(statusLine(refused), "HTTP/1.1 503 Service Unavailable");
    EXPECT_TRUE(closed);
    EXPECT_LT(Clock::now() - asked, wall_clock::bound(1s));

    // 128 in all, from eight addresses: the next from a ninth is refused too.
    for (int a = 21; a < 28; ++a)
        for (int i = 0; i < 16; ++i) {
            const int fd = connectFrom(a, port_);
            ASSERT_GE(fd, 0);
            rest.push_back(fd);
        }
    std::this_thread::sleep_for(200ms);
    const int beyond = connectFrom(30, port_);
    ASSERT_GE(beyond, 0);
    EXPECT_EQ(statusLine(readAll(beyond, 3s)), "HTTP/1.1 503 Service Unavailable");
    close(beyond);

    // Places come back as they close: another address is served while the
    // first is still at its bound, and the first once its own close.
    for (int fd : rest)
        close(fd);
    EXPECT_EQ(healthFrom(31, port_), "HTTP/1.1 200 OK");
    for (int fd : first)
        close(fd);
    EXPECT_EQ(healthFrom(20, port_), "HTTP/1.1 200 OK");
}

TEST_F(WebFront, AWrongTokenIsRefusedAsSoonAsTheHeadIsIn) {
    tool::WebConfig config;
    config.token = "0123456789abcdef0123456789abcdef";
    start(config);
    // A body announced and never sent: the answer does not wait for it.
    const int fd = connectFrom(40, port_);
    ASSERT_GE(fd, 0);
    held_.push_back(fd);
    const std::string head = "POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Authorization: Bearer 0123456789abcdef0123456789abcdeX\r\n"
                             "Content-Type: application/json\r\nContent-Length: 4000\r\n\r\n";
    const auto asked = Clock::now();
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    const std::string answer = readAll(fd, 3s);
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 401 Unauthorized");
    EXPECT_LT(Clock::now() - asked, wall_clock::bound(1s));
    EXPECT_EQ(hub_.current().delta, 30);
}

TEST_F(WebFront, ABodyThatDripsIsCutOff) {
    start();
    // With and without a "100 Continue" from the server before the body.
    std::vector<int> dripping;
    for (const char *expect : {"", "Expect: 100-continue\r\n"}) {
        const int fd = connectFrom(41, port_);
        ASSERT_GE(fd, 0);
        held_.push_back(fd);
        dripping.push_back(fd);
        const std::string head = std::string("POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                                 expect +
                                 "Content-Type: application/json\r\nContent-Length: 200\r\n\r\n{";
        ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(head.size()));
    }
    const auto sent = Clock::now();
    std::atomic<bool> going{true};
    std::thread drip([&] {
        while (going) {
            for (int fd : dripping)
                send(fd, " ", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(200ms);
        }
    });
    // Served beside them, and they are let go once the head's time has
    // passed again.
    EXPECT_LT(slowestAnswer(2), wall_clock::bound(1s));
    for (int fd : dripping) {
        bool closed = false;
        const std::string answer = readAll(fd, 10s, &closed);
        EXPECT_NE(answer.find("HTTP/1.1 408 Request Timeout"), std::string::npos) << answer;
        EXPECT_TRUE(closed);
    }
    going = false;
    drip.join();
    EXPECT_LT(Clock::now() - sent, wall_clock::bound(8s));
    EXPECT_EQ(hub_.current().delta, 30);
}

TEST_F(WebFront, TheLibrarysOwnPortAnswersOnlyTheFront) {
    const std::set<int> before = ownLoopbackPorts();
    start();
    std::set<int> library = ownLoopbackPorts();
    for (int port : before)
        library.erase(port);
    library.erase(port_);
    ASSERT_EQ(library.size(), 1u);
    // Straight to the library, past the front's bounds: refused.
    const int fd = connectFrom(1, *library.begin());
    ASSERT_GE(fd, 0);
    held_.push_back(fd);
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    EXPECT_EQ(statusLine(readAll(fd, 3s)), "HTTP/1.1 403 Forbidden");
    EXPECT_LT(slowestAnswer(1), 1s); // and through the front, served
}

} // namespace
