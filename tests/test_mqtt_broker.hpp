// A real mosquitto broker on a free loopback port, started and stopped by the
// test, and a libmosquitto client that collects what is published.
#pragma once

#include <mosquitto.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testmqtt {

namespace fs = std::filesystem;

// A folder of the test's own for the broker's files and the test's, removed at the end.
struct TempDir {
    fs::path path;
    explicit TempDir(const std::string &name = "vedrano-mqtt") {
        static int n = 0;
        path = fs::temp_directory_path() /
               (name + "-" + std::to_string(getpid()) + "-" + std::to_string(n++));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

inline int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

inline bool accepts(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

class Broker {
  public:
    // `more` is added to the configuration: other listeners, for example.
    // Without `startNow` the port is chosen and the broker started later.
    explicit Broker(const fs::path &dir, const std::string &more = "", bool startNow = true)
        : dir_(dir), port_(freePort()) {
        configure(more);
        if (startNow)
            start();
    }
    ~Broker() { stop(); }
    // Rewrites the configuration, for the next start; `more` as above.
    void configure(const std::string &more) {
        std::ofstream conf(dir_ / "mosquitto.conf");
        if (!more.empty())
            conf << "per_listener_settings true\n";
        if (keepSessions_)
            conf << "persistence true\npersistence_location " << (dir_ / "sessions").string()
                 << "/\nqueue_qos0_messages true\n";
        else
            conf << "persistence false\n";
        conf << "listener " << port_ << " 127.0.0.1\n"
             << "allow_anonymous true\n"
             << more;
    }
    // From the next start, sessions and the messages queued for them
    // (QoS 0 too) outlive a restart: a client's subscription holds from
    // before the stop, whoever reconnects first.
    void keepSessions() {
        keepSessions_ = true;
        // Written by the broker, which leaves root for its own user when it can.
        fs::create_directories(dir_ / "sessions");
        fs::permissions(dir_ / "sessions", fs::perms::all);
        configure("");
    }
    // A broker that hangs (SIGSTOP) and comes back (SIGCONT).
    void pause() { ::kill(pid_, SIGSTOP); }
    void resume() { ::kill(pid_, SIGCONT); }
    int port() const { return port_; }
    std::string url(const std::string &prefix = "test") const {
        return "mqtt://127.0.0.1:" + std::to_string(port_) + "/" + prefix;
    }
    bool start() {
        if (pid_ > 0)
            return true;
        const std::string conf = (dir_ / "mosquitto.conf").string();
        const std::string log = (dir_ / "mosquitto.log").string();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        const char *argv[] = {"/usr/sbin/mosquitto", "-c", conf.c_str(), nullptr};
        const int rc =
            posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char **>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            pid_ = -1;
            return false;
        }
        for (int k = 0; k < 100; ++k) {
            if (accepts(port_))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void stop() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

  private:
    fs::path dir_;
    int port_;
    pid_t pid_ = -1;
    bool keepSessions_ = false;
};

inline bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

struct Message {
    std::string topic, payload;
    bool retained;
};

// Subscribes to `filter` and keeps every message.  With a `session` name
// the broker keeps its subscription and its messages while it is away
// (given a broker that keeps sessions: see Broker::keepSessions).
class Collector {
  public:
    Collector(int port, const std::string &filter, const std::string &session = "") {
        mosquitto_lib_init();
        client_ = session.empty() ? mosquitto_new(nullptr, true, this)
                                  : mosquitto_new(session.c_str(), false, this);
        mosquitto_connect_callback_set(client_, [](mosquitto *m, void *self, int rc) {
            if (rc == 0)
                mosquitto_subscribe(m, nullptr, static_cast<Collector *>(self)->filter_.c_str(), 1);
        });
        mosquitto_subscribe_callback_set(client_,
                                         [](mosquitto *, void *self, int, int, const int *) {
                                             auto *me = static_cast<Collector *>(self);
                                             std::lock_guard lock(me->mutex_);
                                             me->subscribed_ = true;
                                             me->wake_.notify_all();
                                         });
        mosquitto_message_callback_set(
            client_, [](mosquitto *, void *self, const mosquitto_message *m) {
                auto *me = static_cast<Collector *>(self);
                std::lock_guard lock(me->mutex_);
                me->messages_.push_back({m->topic,
                                         std::string(static_cast<const char *>(m->payload),
                                                     static_cast<std::size_t>(m->payloadlen)),
                                         m->retain});
                me->wake_.notify_all();
            });
        filter_ = filter;
        mosquitto_reconnect_delay_set(client_, 1, 1, false);
        mosquitto_connect_async(client_, "127.0.0.1", port, 10);
        mosquitto_loop_start(client_);
        waitFor([&](const std::vector<Message> &) { return subscribed_; });
    }
    ~Collector() {
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, false);
        mosquitto_destroy(client_);
    }
    // Waits up to `limit` for `done` to hold over the messages so far.
    bool waitFor(const std::function<bool(const std::vector<Message> &)> &done,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        std::unique_lock lock(mutex_);
        return wake_.wait_for(lock, limit, [&] { return done(messages_); });
    }
    std::vector<Message> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::vector<Message> on(const std::string &topic) {
        std::vector<Message> v;
        for (auto &m : messages())
            if (m.topic == topic)
                v.push_back(m);
        return v;
    }
    void publish(const std::string &topic, const std::string &payload, bool retain = false) {
        mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, retain);
    }
    bool subscribed() {
        std::lock_guard lock(mutex_);
        return subscribed_;
    }

  private:
    mosquitto *client_;
    std::string filter_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Message> messages_;
    bool subscribed_ = false;
};

inline bool has(const std::vector<Message> &v, const std::string &topic,
                const std::string &payload) {
    for (const auto &m : v)
        if (m.topic == topic && m.payload == payload)
            return true;
    return false;
}

} // namespace testmqtt
