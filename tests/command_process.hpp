// Runs the vedrano command as a child process the test can watch line by
// line, signal and time, and the loopback servers that feed it.  Everything
// started here is stopped by its destructor.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace testing_command {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

inline std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A fresh, empty folder for the running test, PREFIX-PID-TESTNAME in the
// temporary directory; the test removes it.
inline fs::path testFolder(const std::string &prefix) {
    const fs::path dir = fs::temp_directory_path() /
                         (prefix + "-" + std::to_string(getpid()) + "-" +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// One word for sh, whatever it holds.
inline std::string shellQuote(const std::string &s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A command line run to its end through sh.
struct Outcome {
    int status = -1; // the exit status, -1 when a signal ended it
    std::string out, err;
};
// `command` with `words` (already quoted for sh) after it and `before` it
// (an environment, a ulimit), its output in `dir`.
inline Outcome runCommand(const std::string &command, const std::string &words, const fs::path &dir,
                          const std::string &before = "");

// `command` must send its standard output to `outFile` and its standard
// error to `errFile`; both are read back.
inline Outcome runShell(const std::string &command, const fs::path &outFile,
                        const fs::path &errFile) {
    std::error_code ec;
    fs::remove(outFile, ec);
    Outcome r;
    const int raw = std::system(command.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(outFile);
    r.err = slurp(errFile);
    return r;
}

inline Outcome runCommand(const std::string &command, const std::string &words, const fs::path &dir,
                          const std::string &before) {
    const fs::path out = dir / "out.txt", err = dir / "err.txt";
    return runShell(before + " " + shellQuote(command) + " " + words + " >" +
                        shellQuote(out.string()) + " 2>" + shellQuote(err.string()),
                    out, err);
}

// fork + exec with standard output on a pipe and standard error in a file.
inline pid_t spawn(const std::vector<std::string> &args, int *stdoutPipe, const fs::path &err) {
    int fds[2] = {-1, -1};
    if (stdoutPipe && pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0); // its own group, so a stuck child is killed with what it started
        if (stdoutPipe)
            dup2(fds[1], 1);
        else
            dup2(open("/dev/null", O_WRONLY), 1);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(e, 2);
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (pid > 0)
        setpgid(pid, pid); // as the child does, whichever runs first
    if (stdoutPipe) {
        close(fds[1]);
        *stdoutPipe = fds[0];
    }
    return pid;
}

// Waits for `pid` at most `timeout` seconds; its exit status, 128 + the
// signal that ended it, or -1 when it is still running.
inline int waitFor(pid_t pid, double timeout) {
    const auto start = Clock::now();
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 || secondsSince(start) > timeout)
            return -1;
        usleep(10000);
    }
}

class Command {
  public:
    Command(const std::string &command, const std::vector<std::string> &args, const fs::path &err)
        : err_(err) {
        std::vector<std::string> all{command};
        all.insert(all.end(), args.begin(), args.end());
        started_ = Clock::now();
        pid_ = spawn(all, &out_, err);
    }
    ~Command() {
        if (pid_ > 0 && !ended_) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }

    bool running() const { return pid_ > 0 && !ended_; }
    // As a reader that leaves: the command's next write finds no one.
    void closeOutput() {
        if (out_ >= 0)
            close(out_);
        out_ = -1;
    }
    void signal(int sig) { kill(pid_, sig); }
    pid_t pid() const { return pid_; }
    double elapsed() const { return secondsSince(started_); }
    // True once the command catches `sig` (its SigCgt mask in /proc), at
    // most `timeout` seconds: a signal sent before that would just kill it.
    bool waitCatching(int sig, double timeout) const {
        const auto start = Clock::now();
        do {
            std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
            for (std::string line; std::getline(status, line);)
                if (line.rfind("SigCgt:", 0) == 0 &&
                    (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1))
                    return true;
            usleep(10000);
        } while (secondsSince(start) < timeout);
        return false;
    }

    // Reads standard output until a JSON line satisfies `pred`, at most
    // `timeout` seconds; every line read is kept in lines().
    std::optional<nlohmann::json> waitLine(const std::function<bool(const nlohmann::json &)> &pred,
                                           double timeout) {
        const auto start = Clock::now();
        size_t checked = 0;
        for (;;) {
            for (; checked < lines_.size(); ++checked)
                if (pred(lines_[checked]))
                    return lines_[checked++];
            const double left = timeout - secondsSince(start);
            if (left <= 0 || !readSome(left))
                return std::nullopt;
        }
    }
    std::optional<nlohmann::json> waitEvent(const std::string &kind, double timeout) {
        return waitLine(
            [&](const nlohmann::json &j) {
                return j.value("type", "") == "event" && j["kind"] == kind;
            },
            timeout);
    }
    std::optional<nlohmann::json> waitFrames(long count, double timeout) {
        long seen = 0;
        return waitLine(
            [&](const nlohmann::json &j) {
                return j.value("type", "") == "frame" && ++seen >= count;
            },
            timeout);
    }

    // Waits for the end, reading what is left; the exit status, or -1 when
    // it did not end within `timeout` (then it is killed).
    int finish(double timeout) {
        const auto start = Clock::now();
        while (secondsSince(start) < timeout && readSome(timeout - secondsSince(start))) {
        }
        status_ = waitFor(pid_, std::max(0.0, timeout - secondsSince(start)));
        if (status_ < 0) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        ended_ = true;
        return status_;
    }

    const std::vector<nlohmann::json> &lines() const { return lines_; }
    std::vector<nlohmann::json> frameLines() const {
        std::vector<nlohmann::json> f;
        for (const auto &j : lines_)
            if (j.value("type", "") == "frame")
                f.push_back(j);
        return f;
    }
    // The events of the source (source_lost, ...), leaving out motion.
    std::vector<nlohmann::json> events() const {
        std::vector<nlohmann::json> e;
        for (const auto &j : lines_)
            if (j.value("type", "") == "event" && j.value("kind", "").rfind("source_", 0) == 0)
                e.push_back(j);
        return e;
    }
    long frames() const {
        long n = 0;
        for (const auto &j : lines_)
            n += j.value("type", "") == "frame";
        return n;
    }
    std::string err() const { return slurp(err_); }
    bool badLine() const { return badLine_; }

  private:
    // One read of what is there; false at the end of output or on timeout.
    bool readSome(double timeout) {
        if (out_ < 0)
            return false;
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout * 1000)) <= 0)
            return false;
        char buf[65536];
        const ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) {
            close(out_);
            out_ = -1;
            return false;
        }
        pending_.append(buf, static_cast<size_t>(n));
        for (size_t at; (at = pending_.find('\n')) != std::string::npos;) {
            const std::string line = pending_.substr(0, at);
            pending_.erase(0, at + 1);
            try {
                lines_.push_back(nlohmann::json::parse(line));
                if (lines_.back().value("type", "") == "frame")
                    frameLines_.push_back(lines_.back());
            } catch (const nlohmann::json::exception &) {
                badLine_ = true;
            }
        }
        return true;
    }

    fs::path err_;
    pid_t pid_ = -1;
    int out_ = -1;
    bool ended_ = false, badLine_ = false;
    int status_ = -1;
    Clock::time_point started_;
    std::string pending_;
    std::vector<nlohmann::json> lines_, frameLines_;
};

// Binds `fd` to 127.0.0.1 on a port the system picks; answers the port.
inline int bindLoopback(int fd) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// A client of 127.0.0.1:`port`, with a small receive buffer, that asks for
// `path` (nothing when it is empty) and then reads nothing: its socket, or -1.
inline int stalledClient(int port, const std::string &path) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    const std::string request =
        path.empty() ? "" : "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

// A loopback port nobody holds at the moment.
inline int freePort(int type = SOCK_STREAM) {
    const int s = socket(AF_INET, type, 0);
    const int port = bindLoopback(s);
    close(s);
    return port;
}

// True once something listens on 127.0.0.1:port (read from /proc, so the
// check takes no connection of a one-client server).
inline bool waitListening(int port, double timeout) {
    char want[16];
    std::snprintf(want, sizeof want, ":%04X", port);
    const auto start = Clock::now();
    while (secondsSince(start) < timeout) {
        std::ifstream tcp("/proc/net/tcp");
        for (std::string line; std::getline(tcp, line);) {
            std::istringstream f(line);
            std::string slot, local, remote, state;
            f >> slot >> local >> remote >> state;
            if (local.size() > 5 && local.substr(local.size() - 5) == want && state == "0A")
                return true;
        }
        usleep(20000);
    }
    return false;
}

// A TCP server of our own that accepts every connection and never sends.
class SilentServer {
  public:
    SilentServer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        port_ = bindLoopback(fd_);
        listen(fd_, 16);
        thread_ = std::thread([this] {
            while (!done_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) > 0) {
                    const int c = accept(fd_, nullptr, nullptr);
                    std::lock_guard lock(mutex_);
                    if (c >= 0)
                        held_.push_back(c);
                }
            }
        });
    }
    ~SilentServer() {
        done_ = true;
        thread_.join();
        for (int c : held_)
            close(c);
        close(fd_);
    }
    int port() const { return port_; }
    size_t accepted() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }

  private:
    int fd_ = -1, port_ = 0;
    std::atomic<bool> done_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<int> held_;
};

// A test server program in a process group of its own, on 127.0.0.1:port;
// its destructor stops it.
class ServerProcess {
  public:
    virtual ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;
    void stop() {
        if (pid_ > 0) {
            kill(-pid_, SIGCONT);
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    // Stops it sending, with its connections kept.
    void pause() { kill(-pid_, SIGSTOP); }
    bool listening() const { return listening_; }
    virtual std::string url() const = 0;

  protected:
    ServerProcess(int port, const fs::path &log) : port_(port), log_(log) {}
    void launch(const std::vector<std::string> &args) {
        pid_ = spawn(args, nullptr, log_);
        listening_ = waitListening(port_, 15);
    }
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    int port_;
    fs::path log_;
    pid_t pid_ = -1;
    bool listening_ = false;
};

// ffmpeg streaming a test pattern as MJPEG over HTTP, one client.
class MjpegServer : public ServerProcess {
  public:
    MjpegServer(int port, const fs::path &log) : ServerProcess(port, log) { start(); }
    // `pattern`: an ffmpeg lavfi source of `size`, 25 frames a second.
    void start(const std::string &pattern = "testsrc", const std::string &size = "160x120") {
        launch({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                pattern + "=size=" + size + ":rate=25", "-t", "120", "-f", "mpjpeg", "-q:v", "5",
                "-listen", "1", url()});
    }
    std::string url() const override { return "http://" + address() + "/"; }
};

// ffmpeg streaming a test pattern in MPEG-TS over plain TCP, one client:
// MPEG-2 at 160x120 unless `encoding` (ffmpeg's options) and `size` say otherwise.
class TsServer : public ServerProcess {
  public:
    TsServer(int port, const fs::path &log,
             const std::vector<std::string> &encoding = {"-c:v", "mpeg2video"},
             const std::string &size = "160x120")
        : ServerProcess(port, log) {
        std::vector<std::string> args{"ffmpeg", "-nostdin", "-loglevel",
                                      "error",  "-re",      "-f",
                                      "lavfi",  "-i",       "testsrc=size=" + size + ":rate=25",
                                      "-t",     "120"};
        args.insert(args.end(), encoding.begin(), encoding.end());
        args.insert(args.end(), {"-f", "mpegts", url() + "?listen=1"});
        launch(args);
    }
    std::string url() const override { return "tcp://" + address(); }
};

#ifdef VEDRANO_RTSP_SERVER
// tests/rtsp_server.py (GStreamer's RTSP server) serving a live test pattern
// as H.264 at rtsp://127.0.0.1:port/test, to any number of clients.
class RtspServer : public ServerProcess {
  public:
    // Debian's python3 with GStreamer's RTSP server, x264enc and rtph264pay.
    static bool available() {
        return std::system("/usr/bin/python3 -c \"import gi; gi.require_version('Gst', '1.0'); "
                           "gi.require_version('GstRtspServer', '1.0'); "
                           "from gi.repository import Gst, GstRtspServer; Gst.init(None); "
                           "assert Gst.ElementFactory.find('x264enc') and "
                           "Gst.ElementFactory.find('rtph264pay')\" >/dev/null 2>&1") == 0;
    }
    RtspServer(int port, const fs::path &log) : ServerProcess(port, log) { start(); }
    // `pattern`: a GStreamer videotestsrc pattern at 160x120, 25 frames a second.
    void start(const std::string &pattern = "smpte") {
        launch({"/usr/bin/python3", VEDRANO_RTSP_SERVER, "--port", std::to_string(port()),
                "--pattern", pattern});
    }
    std::string url() const override { return "rtsp://" + address() + "/test"; }
};
#endif

} // namespace testing_command
