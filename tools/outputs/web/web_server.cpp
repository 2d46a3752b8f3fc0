#include "outputs/web/web_server.hpp"

#include "config_file.hpp"
#include "files.hpp"
#include "net.hpp"
#include "outputs/pictures/pictures.hpp"
#include "text.hpp"
#include "web_page.hpp" // generated from tools/web/index.html

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

namespace tool {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Bodies of state-changing requests are a few settings at most.
constexpr std::size_t kMaxBody = 4096;
// Events waiting for one /events client before it counts as gone.
constexpr std::size_t kMaxQueuedEvents = 256;
constexpr std::size_t kRecentEvents = 50;
constexpr const char *kBoundary = "vedranoframe";
constexpr const char *kCookie = "vedrano_session";

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The name part of a Host header or of an Origin's authority: "[::1]" keeps
// its brackets; a port must be digits, else nothing matches.
std::string hostName(const std::string &authority) {
    const auto split = splitHostPort(authority);
    const HostPort *parts = std::get_if<HostPort>(&split);
    if (!parts || (parts->port && !parts->port->empty() && !portNumber(*parts->port, 0)))
        return {};
    return lower(parts->bracketed ? "[" + parts->host + "]" : parts->host);
}

bool sameSecret(const std::string &a, const std::string &b) {
    if (a.size() != b.size() || a.empty())
        return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::optional<std::string> randomHex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    std::size_t got = 0;
    while (got < bytes) {
        const ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool isWildcard(const std::string &host) {
    return host.empty() || host == "0.0.0.0" || host == "::";
}

// The machine's own addresses, for a wildcard binding.
void addOwnAddresses(std::set<std::string> &names) {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return;
    for (ifaddrs *a = list; a; a = a->ifa_next) {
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
        names.insert(lower(bracketed(text)));
    }
    freeifaddrs(list);
}

void sendJson(httplib::Response &res, int status, const Json &body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n",
                    "application/json");
}

void sendError(httplib::Response &res, int status, const std::string &message) {
    sendJson(res, status, {{"error", message}});
}

void sendPng(httplib::Response &res, const cv::Mat &image) {
    std::vector<uchar> png;
    if (image.empty() || !cv::imencode(".png", image, png)) {
        sendError(res, 500, "the picture could not be encoded");
        return;
    }
    res.set_content(reinterpret_cast<const char *>(png.data()), png.size(), "image/png");
}

// Request heads (request line and headers) longer than this are refused
// before the HTTP library reads them: it bounds each line, not their number.
constexpr std::size_t kMaxHead = 16 * 1024;
constexpr auto kHeadTime = std::chrono::seconds(5);
constexpr int kIoTimeoutMs = 5000;
constexpr int kSendBuffer = 64 * 1024;
// Connections served or waiting at once; more are answered 503 at once.
constexpr int kMaxConnections = 32;

thread_local bool refuseConnection = false;

bool waitFor(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    int r;
    while ((r = poll(&p, 1, ms)) < 0 && errno == EINTR) {
    }
    return r > 0 && !(p.revents & (POLLERR | POLLNVAL));
}

// One connection's socket as the HTTP library reads and writes it, every
// wait bounded.
class GuardedStream : public httplib::Stream {
  public:
    explicit GuardedStream(int fd) : fd_(fd) {}
    bool is_readable() const override { return waitFor(fd_, POLLIN, kIoTimeoutMs); }
    bool is_writable() const override {
        char probe;
        // A peer that has gone reads as end of file.
        if (waitFor(fd_, POLLIN, 0) && recv(fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
            return false;
        return waitFor(fd_, POLLOUT, kIoTimeoutMs);
    }
    ssize_t read(char *ptr, size_t size) override {
        if (!is_readable())
            return -1;
        ssize_t n;
        while ((n = recv(fd_, ptr, size, 0)) < 0 && errno == EINTR) {
        }
        return n;
    }
    ssize_t write(const char *ptr, size_t size) override {
        if (!waitFor(fd_, POLLOUT, kIoTimeoutMs))
            return -1;
        ssize_t n;
        while ((n = send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT)) < 0 && errno == EINTR) {
        }
        return n;
    }
    void get_remote_ip_and_port(std::string &ip, int &port) const override {
        address(getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override {
        address(getsockname, ip, port);
    }
    int socket() const override { return fd_; }

  private:
    template <class F> void address(F get, std::string &ip, int &port) const {
        sockaddr_storage a{};
        socklen_t length = sizeof a;
        char text[INET6_ADDRSTRLEN] = {};
        port = 0;
        if (get(fd_, reinterpret_cast<sockaddr *>(&a), &length) != 0)
            return;
        if (a.ss_family == AF_INET6) {
            const auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a);
            inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
            port = ntohs(v6->sin6_port);
        } else if (a.ss_family == AF_INET) {
            const auto *v4 = reinterpret_cast<sockaddr_in *>(&a);
            inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
            port = ntohs(v4->sin_port);
        }
        ip = text;
    }
    int fd_;
};

void refuse(int fd, const char *status) {
    const std::string reply =
        std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
    } // the connection is closed either way
}

// The library's server, with the request head bounded in size and in time
// before the library reads it, and one request per connection.
class GuardedServer : public httplib::Server {
  public:
    // Ends every connection's waits at once, so stopping never waits for a
    // stalled viewer's write timeout.
    void cutAll() {
        std::lock_guard lock(mutex_);
        for (int fd : open_)
            shutdown(fd, SHUT_RDWR);
    }

  private:
    std::mutex mutex_;
    std::set<int> open_;

    bool process_and_close_socket(int fd) override {
        {
            std::lock_guard lock(mutex_);
            open_.insert(fd);
        }
        const bool served = serve(fd);
        {
            std::lock_guard lock(mutex_);
            open_.erase(fd);
        }
        shutdown(fd, SHUT_RDWR);
        close(fd);
        return served;
    }

    bool serve(int fd) {
        // A small send buffer keeps what a slow viewer has not read yet to a
        // picture or so: it skips to the newest instead of lagging behind.
        const int buffer = kSendBuffer;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        bool served = false;
        if (refuseConnection)
            refuse(fd, "503 Service Unavailable");
        else if (const char *problem = headProblem(fd))
            refuse(fd, problem);
        else {
            GuardedStream stream(fd);
            bool closed = false;
            served = process_request(stream, true, closed, nullptr);
        }
        return served;
    }

    // Peeks until the head is complete; a status line when it is not in time.
    static const char *headProblem(int fd) {
        std::vector<char> head(kMaxHead);
        const auto deadline = Clock::now() + kHeadTime;
        std::size_t seen = 0;
        while (true) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || !waitFor(fd, POLLIN, static_cast<int>(left.count())))
                return "408 Request Timeout";
            const ssize_t n = recv(fd, head.data(), head.size(), MSG_PEEK | MSG_DONTWAIT);
            if (n <= 0)
                return n == 0 ? nullptr : "400 Bad Request"; // a closed peer: nothing to serve
            const std::string_view text(head.data(), static_cast<std::size_t>(n));
            if (text.find("\r\n\r\n") != std::string_view::npos ||
                text.find("\n\n") != std::string_view::npos)
                return nullptr;
            if (static_cast<std::size_t>(n) >= head.size())
                return "431 Request Header Fields Too Large";
            if (static_cast<std::size_t>(n) == seen) // nothing new yet: do not spin
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            seen = static_cast<std::size_t>(n);
        }
    }
};

// The workers, and a bound on connections served and waiting together.
class Workers : public httplib::TaskQueue {
  public:
    explicit Workers(std::size_t n) : pool_(n) {}
    void enqueue(std::function<void()> fn) override {
        if (pending_ >= kMaxConnections) {
            // On the accepting thread: the connection is answered 503 and closed.
            refuseConnection = true;
            fn();
            refuseConnection = false;
            return;
        }
        ++pending_;
        pool_.enqueue([this, fn = std::move(fn)] {
            fn();
            --pending_;
        });
    }
    void shutdown() override { pool_.shutdown(); }

  private:
    httplib::ThreadPool pool_;
    std::atomic<int> pending_{0};
};

struct SseEntry {
    enum Kind { Frame, Message } kind;
    std::string text; // whole SSE message for Message, the JSON line for Frame
};

struct SseClient {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<SseEntry> queue;
    std::size_t messages = 0; // entries that may not be dropped
    long dropped = 0;
    bool overflow = false;
};

} // namespace

struct WebServer::Impl {
    WebConfig config;
    SettingsHub &hub;
    GuardedServer server;
    std::thread listener, encoder;
    std::atomic<bool> listenerEnded{false};
    std::atomic<bool> stopping{false};
    std::set<std::string> names; // allowed Host names
    std::string session;         // the cookie's value, when a token is asked
    int boundPort = 0;

    // Last frame and what the page shows, under stateMutex.
    std::mutex stateMutex;
    bool hasFrame = false, ended = false, hasLevels = false;
    long frameNo = 0, sourceFrame = 0, active = 0;
    double time = 0, fps = 0;
    int32_t cols = 0, rows = 0;
    int32_t sizes[4] = {}; // source width, height; working width, height
    std::vector<int32_t> cells;
    std::vector<float> levels;
    std::vector<long> activeCounts; // since the grid got its size
    long counted = 0;
    cv::Mat heatBase;
    std::deque<std::string> recentEvents;
    long seenVersion = 0; // the hub's version last sent
    long settingsFrame = 0;
    bool settingsKnown = false;
    Json lastSave = nullptr;
    Clock::time_point nextSettingsCheck{};
    std::atomic<bool> referenceAsked{false};

    // The newest sampled picture, swapped in by the detector.
    std::mutex pictureMutex;
    std::condition_variable pictureReady;
    cv::Mat front, back;
    std::vector<int32_t> frontCells;
    int32_t frontCols = 0, frontRows = 0;
    uint64_t pictureSeq = 0, encodedSeq = 0;
    Clock::time_point nextPicture{};
    int mjpegViewers = 0; // under pictureMutex

    // The newest JPEG, encoded only while someone watches.
    std::mutex jpegMutex;
    std::condition_variable jpegReady;
    std::shared_ptr<const std::string> jpeg;
    uint64_t jpegSeq = 0;

    std::mutex clientsMutex;
    std::vector<std::shared_ptr<SseClient>> clients;
    std::atomic<int> sseCount{0}, streams{0};

    Impl(WebConfig c, SettingsHub &h) : config(std::move(c)), hub(h) {}

    bool hostAllowed(const httplib::Request &req) const {
        if (!req.has_header("Host"))
            return false;
        return names.count(hostName(req.get_header_value("Host"))) > 0;
    }

    bool originAllowed(const httplib::Request &req) const {
        if (!req.has_header("Origin"))
            return true; // not a browser: the token and Host checks stand
        const std::string origin = req.get_header_value("Origin");
        for (const char *scheme : {"http://", "https://"})
            if (origin.rfind(scheme, 0) == 0) {
                const std::string authority = origin.substr(std::strlen(scheme));
                return authority.find('/') == std::string::npos &&
                       names.count(hostName(authority)) > 0;
            }
        return false;
    }

    bool authorised(const httplib::Request &req) const {
        if (config.token.empty())
            return true;
        const std::string auth = req.get_header_value("Authorization");
        if (auth.rfind("Bearer ", 0) == 0 && sameSecret(auth.substr(7), config.token))
            return true;
        const std::string cookies = req.get_header_value("Cookie");
        const std::string want = std::string(kCookie) + "=";
        for (std::size_t at = 0; at < cookies.size();) {
            std::size_t end = cookies.find(';', at);
            if (end == std::string::npos)
                end = cookies.size();
            std::string item = cookies.substr(at, end - at);
            item.erase(0, item.find_first_not_of(' '));
            if (item.rfind(want, 0) == 0 && sameSecret(item.substr(want.size()), session))
                return true;
            at = end + 1;
        }
        return false;
    }

    httplib::Server::HandlerResponse gate(const httplib::Request &req, httplib::Response &res) {
        using R = httplib::Server::HandlerResponse;
        // Names only: another site's page reaching a loopback dashboard by
        // DNS rebinding sends its own name here.
        if (!hostAllowed(req)) {
            sendError(res, 403, "this dashboard does not answer to that Host; see --allow-host");
            return R::Handled;
        }
        if (!config.token.empty() && req.method == "GET" && req.path == "/" &&
            req.has_param("token")) {
            if (!sameSecret(req.get_param_value("token"), config.token)) {
                sendError(res, 401, "a valid token is needed");
                return R::Handled;
            }
            // The token leaves the address bar; the cookie carries on.
            res.set_header("Set-Cookie", std::string(kCookie) + "=" + session +
                                             "; HttpOnly; SameSite=Strict; Path=/");
            res.set_redirect("/", 303);
            return R::Handled;
        }
        if (!authorised(req)) {
            res.set_header("WWW-Authenticate", "Bearer");
            sendError(res, 401, "a valid token is needed");
            return R::Handled;
        }
        if (req.method != "GET" && req.method != "HEAD") {
            if (!originAllowed(req)) {
                sendError(res, 403, "requests from another site's page are refused");
                return R::Handled;
            }
            const std::string type = lower(req.get_header_value("Content-Type"));
            if (type.rfind("application/json", 0) != 0 ||
                (type.size() > 16 && type[16] != ';' && type[16] != ' ')) {
                sendError(res, 415, "send application/json");
                return R::Handled;
            }
        }
        return R::Unhandled;
    }

    Json frameJson() {
        // under stateMutex
        if (!hasFrame)
            return nullptr;
        FrameInfo f;
        f.frame = frameNo;
        f.sourceFrame = sourceFrame;
        f.time = time;
        f.cols = cols;
        f.rows = rows;
        f.cells = cells.data();
        f.levels = hasLevels ? levels.data() : nullptr;
        f.active = active;
        return Json::parse(frameJsonLine(f, config.binary), nullptr, false);
    }

    Json stateJson() {
        Json state;
        const Settings current = hub.current();
        std::lock_guard lock(stateMutex);
        state["settings"] = settingsJson(current);
        state["settings_frame"] = settingsFrame;
        state["frame"] = frameJson();
        state["fps"] = fps;
        state["ended"] = ended;
        if (sizes[0] > 0)
            state["source"] = {{"source_width", sizes[0]},
                               {"source_height", sizes[1]},
                               {"detect_width", sizes[2]},
                               {"detect_height", sizes[3]}};
        Json events = Json::array();
        for (const auto &line : recentEvents)
            events.push_back(Json::parse(line, nullptr, false));
        state["events"] = std::move(events);
        Json conf;
        conf["path"] = config.configPath.empty() ? Json(nullptr) : Json(config.configPath);
        conf["can_save"] = !config.configPath.empty();
        if (config.configPath.empty())
            conf["reason"] = "vedrano was started without --config, so there is no file to save "
                             "to; start it with --config FILE";
        conf["last_save"] = lastSave;
        state["config"] = std::move(conf);
        {
            std::lock_guard p(pictureMutex);
            state["viewers"] = {{"mjpeg", mjpegViewers}, {"events", sseCount.load()}};
        }
        return state;
    }

    void broadcast(SseEntry::Kind kind, const std::string &text) {
        std::lock_guard lock(clientsMutex);
        for (auto &client : clients) {
            {
                std::lock_guard c(client->mutex);
                if (kind == SseEntry::Frame) {
                    // At most one frame waits: a slow client gets the newest.
                    auto old =
                        std::find_if(client->queue.begin(), client->queue.end(),
                                     [](const SseEntry &e) { return e.kind == SseEntry::Frame; });
                    if (old != client->queue.end()) {
                        client->queue.erase(old);
                        ++client->dropped;
                    }
                } else if (client->messages >= kMaxQueuedEvents) {
                    client->overflow = true;
                    client->ready.notify_one();
                    continue;
                } else {
                    ++client->messages;
                }
                client->queue.push_back({kind, text});
            }
            client->ready.notify_one();
        }
    }

    void routes();
    void encodeLoop();
    bool streamMjpeg(httplib::DataSink &sink, uint64_t &last);
    bool streamEvents(SseClient &client, httplib::DataSink &sink);
};

void WebServer::Impl::routes() {
    server.set_pre_routing_handler(
        [this](const httplib::Request &req, httplib::Response &res) { return gate(req, res); });
    server.set_exception_handler([](const httplib::Request &, httplib::Response &res,
                                    std::exception_ptr) { sendError(res, 500, "internal error"); });
    server.set_error_handler([](const httplib::Request &, httplib::Response &res) {
        if (res.body.empty())
            sendError(res, res.status,
                      res.status == 404   ? "no such page"
                      : res.status == 413 ? "the request is too large"
                                          : "the request was refused");
    });

    server.Get("/", [](const httplib::Request &, httplib::Response &res) {
        // A fresh nonce per page: only the page's own script and style run.
        const auto nonce = randomHex(16);
        if (!nonce) {
            sendError(res, 500, "no random numbers for the page");
            return;
        }
        std::string page(kWebPage, sizeof kWebPage - 1);
        const std::string mark = "@NONCE@";
        for (auto at = page.find(mark); at != std::string::npos; at = page.find(mark, at))
            page.replace(at, mark.size(), *nonce);
        res.set_header("Content-Security-Policy",
                       "default-src 'none'; img-src 'self'; style-src 'nonce-" + *nonce +
                           "'; script-src 'nonce-" + *nonce +
                           "'; connect-src 'self'; frame-ancestors 'none'; form-action 'none'; "
                           "base-uri 'none'");
        res.set_content(page, "text/html; charset=utf-8");
    });
    server.Get("/healthz", [this](const httplib::Request &, httplib::Response &res) {
        std::lock_guard lock(stateMutex);
        sendJson(res, 200,
                 {{"ok", true}, {"ended", ended}, {"frames", hasFrame ? frameNo + 1 : 0}});
    });
    server.Get("/api/state", [this](const httplib::Request &, httplib::Response &res) {
        sendJson(res, 200, stateJson());
    });
    server.Post("/api/settings", [this](const httplib::Request &req, httplib::Response &res) {
        if (auto message = hub.changeJson(Json::parse(req.body, nullptr, false))) {
            sendError(res, 400, *message);
            return;
        }
        sendJson(res, 200, {{"settings", settingsJson(hub.current())}});
    });
    server.Post("/api/mask", [this](const httplib::Request &req, httplib::Response &res) {
        const Json body = Json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object() || !body.contains("cell") ||
            !body["cell"].is_array() || body["cell"].size() != 2 ||
            !body["cell"][0].is_number_integer() || !body["cell"][1].is_number_integer()) {
            sendError(res, 400, "send {\"cell\": [COLUMN, ROW]}");
            return;
        }
        auto side = [&](int k) {
            return static_cast<int32_t>(
                std::clamp<long long>(body["cell"][k].get<long long>(), INT32_MIN, INT32_MAX));
        };
        if (auto message = hub.toggleMask({side(0), side(1)})) {
            sendError(res, 400, *message);
            return;
        }
        sendJson(res, 200, {{"settings", settingsJson(hub.current())}});
    });
    server.Post("/api/reference", [this](const httplib::Request &, httplib::Response &res) {
        hub.requestReference();
        referenceAsked = true;
        sendJson(res, 200, {{"ok", true}});
    });
    server.Post("/api/save", [this](const httplib::Request &, httplib::Response &res) {
        if (config.configPath.empty()) {
            sendError(res, 409,
                      "vedrano was started without --config, so there is no file to save to");
            return;
        }
        const auto failure = saveDetection(config.configPath, hub.current());
        std::lock_guard lock(stateMutex);
        if (failure) {
            lastSave = {{"ok", false}, {"message", *failure}};
            sendError(res, 500, *failure);
        } else {
            lastSave = {{"ok", true}, {"message", "saved to " + config.configPath}};
            sendJson(res, 200, {{"saved", config.configPath}});
        }
    });
    server.Get("/snapshot.png", [this](const httplib::Request &, httplib::Response &res) {
        cv::Mat picture;
        std::vector<int32_t> marks;
        int32_t c = 0, r = 0;
        {
            std::lock_guard lock(pictureMutex);
            front.copyTo(picture);
            marks = frontCells;
            c = frontCols;
            r = frontRows;
        }
        if (picture.empty()) {
            sendError(res, 503, "no frame has been processed yet");
            return;
        }
        sendPng(res, snapshotImage(picture, c, r, marks.data()));
    });
    server.Get("/heatmap.png", [this](const httplib::Request &, httplib::Response &res) {
        cv::Mat base;
        std::vector<double> shares;
        int32_t c = 0, r = 0;
        {
            std::lock_guard lock(stateMutex);
            heatBase.copyTo(base);
            c = cols;
            r = rows;
            for (long n : activeCounts)
                shares.push_back(counted ? static_cast<double>(n) / static_cast<double>(counted)
                                         : 0.0);
        }
        if (base.empty()) {
            sendError(res, 503, "no frame has been processed yet");
            return;
        }
        sendPng(res, heatmapImage(base, c, r, shares));
    });
    server.Get("/stream.mjpg", [this](const httplib::Request &, httplib::Response &res) {
        if (++streams > kMaxWebViewers) {
            --streams;
            sendError(res, 503, "too many viewers");
            return;
        }
        {
            std::lock_guard lock(pictureMutex);
            ++mjpegViewers;
        }
        pictureReady.notify_all();
        auto last = std::make_shared<uint64_t>(0);
        res.set_header("Cache-Control", "no-store");
        res.set_content_provider(
            std::string("multipart/x-mixed-replace; boundary=") + kBoundary,
            [this, last](size_t, httplib::DataSink &sink) { return streamMjpeg(sink, *last); },
            [this](bool) {
                {
                    std::lock_guard lock(pictureMutex);
                    --mjpegViewers;
                }
                --streams;
            });
    });
    server.Get("/events", [this](const httplib::Request &, httplib::Response &res) {
        if (++streams > kMaxWebViewers) {
            --streams;
            sendError(res, 503, "too many viewers");
            return;
        }
        auto client = std::make_shared<SseClient>();
        {
            std::lock_guard lock(clientsMutex);
            clients.push_back(client);
        }
        ++sseCount;
        res.set_header("Cache-Control", "no-store");
        res.set_content_provider(
            "text/event-stream",
            [this, client](size_t, httplib::DataSink &sink) { return streamEvents(*client, sink); },
            [this, client](bool) {
                {
                    std::lock_guard lock(clientsMutex);
                    clients.erase(std::remove(clients.begin(), clients.end(), client),
                                  clients.end());
                }
                --sseCount;
                --streams;
            });
    });
}

bool WebServer::Impl::streamMjpeg(httplib::DataSink &sink, uint64_t &last) {
    while (!stopping) {
        std::shared_ptr<const std::string> picture;
        {
            std::unique_lock lock(jpegMutex);
            jpegReady.wait_for(lock, std::chrono::milliseconds(250),
                               [&] { return stopping || (jpeg && jpegSeq != last); });
            if (stopping)
                return false;
            if (jpeg && jpegSeq != last) {
                picture = jpeg;
                last = jpegSeq;
            }
        }
        if (!picture) {
            if (!sink.is_writable())
                return false;
            continue;
        }
        // The newest picture only: a slow viewer skips the ones it missed.
        const std::string head =
            std::string("--") + kBoundary +
            "\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(picture->size()) +
            "\r\n\r\n";
        if (!sink.write(head.data(), head.size()) ||
            !sink.write(picture->data(), picture->size()) || !sink.write("\r\n", 2))
            return false;
    }
    return false;
}

bool WebServer::Impl::streamEvents(SseClient &client, httplib::DataSink &sink) {
    if (!sink.write("retry: 2000\n\n", 13))
        return false;
    while (!stopping) {
        std::string out;
        {
            std::unique_lock lock(client.mutex);
            client.ready.wait_for(lock, std::chrono::seconds(10), [&] {
                return stopping || client.overflow || !client.queue.empty();
            });
            if (stopping || client.overflow)
                return false; // a client that cannot keep up with events is let go
            if (client.queue.empty()) {
                out = ": still here\n\n";
            } else {
                SseEntry entry = std::move(client.queue.front());
                client.queue.pop_front();
                if (entry.kind == SseEntry::Frame) {
                    if (client.dropped > 0 && !entry.text.empty() && entry.text.back() == '}') {
                        entry.text.pop_back();
                        entry.text += ",\"dropped\":" + std::to_string(client.dropped) + "}";
                        client.dropped = 0;
                    }
                    out = "data: " + entry.text + "\n\n";
                } else {
                    --client.messages;
                    out = std::move(entry.text);
                }
            }
        }
        if (!sink.write(out.data(), out.size()))
            return false;
    }
    return false;
}

void WebServer::Impl::encodeLoop() {
    cv::Mat work;
    std::vector<int32_t> marks;
    std::vector<uchar> buffer;
    while (true) {
        int32_t c = 0, r = 0;
        {
            std::unique_lock lock(pictureMutex);
            pictureReady.wait(lock, [&] {
                return stopping || (mjpegViewers > 0 && pictureSeq != encodedSeq && !front.empty());
            });
            if (stopping)
                return;
            front.copyTo(work);
            marks = frontCells;
            c = frontCols;
            r = frontRows;
            encodedSeq = pictureSeq;
        }
        buffer.clear();
        if (!cv::imencode(".jpg", snapshotImage(work, c, r, marks.data()), buffer,
                          {cv::IMWRITE_JPEG_QUALITY, 80}))
            continue;
        auto encoded = std::make_shared<const std::string>(buffer.begin(), buffer.end());
        {
            std::lock_guard lock(jpegMutex);
            jpeg = std::move(encoded);
            ++jpegSeq;
        }
        jpegReady.notify_all();
    }
}

WebServer::WebServer(WebConfig config, SettingsHub &settings)
    : impl_(std::make_unique<Impl>(std::move(config), settings)) {}

WebServer::~WebServer() {
    stop();
}

std::optional<std::string> WebServer::start() {
    Impl &d = *impl_;
    d.names = {"localhost", "127.0.0.1", "[::1]"};
    d.names.insert(lower(bracketed(d.config.host)));
    if (isWildcard(d.config.host))
        addOwnAddresses(d.names);
    for (const auto &name : d.config.allowHosts)
        d.names.insert(lower(name));
    if (!d.config.token.empty()) {
        auto secret = randomHex(32);
        if (!secret)
            return "no random numbers for the session cookie";
        d.session = *secret;
    }
    // Every viewer holds a worker for as long as it watches; the page and the
    // API keep workers of their own, and each connection serves one request.
    d.server.new_task_queue = [] { return new Workers(kMaxWebViewers + kWebApiWorkers); };
    d.server.set_keep_alive_max_count(1);
    d.server.set_read_timeout(5, 0);
    d.server.set_write_timeout(5, 0);
    d.server.set_payload_max_length(kMaxBody);
    d.server.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                                  {"X-Frame-Options", "DENY"},
                                  {"Referrer-Policy", "no-referrer"},
                                  {"Cache-Control", "no-store"}});
    d.routes();
    const bool bound = d.config.port == 0
                           ? (d.boundPort = d.server.bind_to_any_port(d.config.host)) > 0
                           : d.server.bind_to_port(d.config.host, d.config.port);
    if (!bound)
        return "cannot serve on " + bracketed(d.config.host) + ":" + std::to_string(d.config.port) +
               " (the port is in use, or the address is not this machine's)";
    if (d.config.port != 0)
        d.boundPort = d.config.port;
    d.encoder = std::thread([&d] { d.encodeLoop(); });
    d.listener = std::thread([&d] {
        d.server.listen_after_bind();
        d.listenerEnded = true;
    });
    return std::nullopt;
}

int WebServer::port() const {
    return impl_->boundPort;
}

void WebServer::stop() {
    Impl &d = *impl_;
    if (d.stopping.exchange(true))
        return;
    { std::lock_guard lock(d.pictureMutex); }
    d.pictureReady.notify_all();
    { std::lock_guard lock(d.jpegMutex); }
    d.jpegReady.notify_all();
    {
        std::lock_guard lock(d.clientsMutex);
        for (auto &client : d.clients) {
            std::lock_guard c(client->mutex);
            client->ready.notify_all();
        }
    }
    // The library's stop() does nothing until its accept loop runs, and the
    // join would then wait for ever: a loaded machine may not have started
    // that thread yet.  Its loop starts (or ends) in any case.
    while (d.listener.joinable() && !d.listenerEnded && !d.server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    d.server.stop();
    d.server.cutAll();
    if (d.listener.joinable())
        d.listener.join();
    if (d.encoder.joinable())
        d.encoder.join();
}

void WebServer::setSizes(int32_t sourceWidth, int32_t sourceHeight, int32_t detectWidth,
                         int32_t detectHeight) {
    std::lock_guard lock(impl_->stateMutex);
    impl_->sizes[0] = sourceWidth;
    impl_->sizes[1] = sourceHeight;
    impl_->sizes[2] = detectWidth;
    impl_->sizes[3] = detectHeight;
}

void WebServer::frame(const FrameInfo &f) {
    Impl &d = *impl_;
    const auto now = Clock::now();
    if (d.sseCount > 0)
        d.broadcast(SseEntry::Frame, frameJsonLine(f, d.config.binary));
    const std::size_t n = static_cast<std::size_t>(f.cols) * static_cast<std::size_t>(f.rows);
    bool checkSettings = false;
    {
        std::lock_guard lock(d.stateMutex);
        if (f.cols != d.cols || f.rows != d.rows) {
            // A new grid size starts the heat map afresh.
            d.activeCounts.assign(n, 0);
            d.counted = 0;
            d.heatBase.release();
        }
        d.cols = f.cols;
        d.rows = f.rows;
        if (f.cells)
            d.cells.assign(f.cells, f.cells + n);
        else
            d.cells.assign(n, -1);
        d.hasLevels = f.levels != nullptr;
        if (f.levels)
            d.levels.assign(f.levels, f.levels + n);
        else
            d.levels.clear();
        for (std::size_t k = 0; k < n; ++k)
            d.activeCounts[k] += d.cells[k] == 1;
        ++d.counted;
        if (f.picture && !f.picture->empty() &&
            (d.heatBase.empty() || d.referenceAsked.exchange(false)))
            f.picture->copyTo(d.heatBase);
        d.hasFrame = true;
        d.ended = false;
        d.frameNo = f.frame;
        d.sourceFrame = f.sourceFrame;
        d.time = f.time;
        d.active = f.active;
        d.fps = f.fps;
        if (now >= d.nextSettingsCheck) {
            d.nextSettingsCheck = now + std::chrono::milliseconds(200);
            checkSettings = true;
        }
    }
    if (checkSettings) {
        // A change lands between two frames: the next one is the first with it.
        // The version first: a change landing in between is sent next time.
        const long version = d.hub.version();
        Settings s = d.hub.current();
        std::string message;
        {
            std::lock_guard lock(d.stateMutex);
            if (!d.settingsKnown || version != d.seenVersion) {
                d.settingsFrame = d.settingsKnown ? f.frame + 1 : f.frame;
                d.settingsKnown = true;
                Json j = {{"settings", settingsJson(s)}, {"frame", d.settingsFrame}};
                message = "event: settings\ndata: " + j.dump() + "\n\n";
                d.seenVersion = version;
            }
        }
        if (!message.empty())
            d.broadcast(SseEntry::Message, message);
    }
    if (f.picture && !f.picture->empty() && now >= d.nextPicture) {
        d.nextPicture = now + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(1.0 / d.config.streamFps));
        f.picture->copyTo(d.back);
        {
            std::lock_guard lock(d.pictureMutex);
            std::swap(d.back, d.front);
            d.frontCells.assign(d.cells.begin(), d.cells.end());
            d.frontCols = f.cols;
            d.frontRows = f.rows;
            ++d.pictureSeq;
        }
        d.pictureReady.notify_one();
    }
}

void WebServer::event(const Event &e) {
    Impl &d = *impl_;
    const std::string line = eventJsonLine(e);
    {
        std::lock_guard lock(d.stateMutex);
        d.recentEvents.push_back(line);
        if (d.recentEvents.size() > kRecentEvents)
            d.recentEvents.pop_front();
    }
    d.broadcast(SseEntry::Message, "data: " + line + "\n\n");
}

void WebServer::finish(const Summary &summary) {
    Impl &d = *impl_;
    {
        std::lock_guard lock(d.stateMutex);
        d.ended = true;
    }
    const Json j = {{"type", "end"}, {"frames", summary.frames}, {"status", summary.status}};
    d.broadcast(SseEntry::Message, "event: end\ndata: " + j.dump() + "\n\n");
}

void WebServer::showLast(const cv::Mat &frame, const std::vector<int32_t> &cells, int32_t cols,
                         int32_t rows, const cv::Mat &reference) {
    Impl &d = *impl_;
    if (!frame.empty() && cells.size() == static_cast<std::size_t>(cols) * rows) {
        {
            std::lock_guard lock(d.pictureMutex);
            frame.copyTo(d.front);
            d.frontCells = cells;
            d.frontCols = cols;
            d.frontRows = rows;
            ++d.pictureSeq;
        }
        d.pictureReady.notify_all();
    }
    if (!reference.empty()) {
        std::lock_guard lock(d.stateMutex);
        if (cols == d.cols && rows == d.rows)
            reference.copyTo(d.heatBase);
    }
}

bool bindingNeedsToken(const std::string &host) {
    if (lower(host) == "localhost")
        return false;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) != 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return !IN6_IS_ADDR_LOOPBACK(&v6);
    return true; // a name may resolve to anything
}

std::optional<std::string> readTokenFile(const std::string &path, std::string &token) {
    std::string text;
    if (auto error = readSecretFile(path, "the token file", text))
        return error;
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    token = first == std::string::npos ? "" : text.substr(first, last - first + 1);
    if (token.size() < 16 || token.find_first_of(" \t\r\n") != std::string::npos)
        return "the token file " + path + " must hold one token of at least 16 characters";
    return std::nullopt;
}

std::optional<std::string> makeTokenFile(std::string &path, std::string &token) {
    auto secret = randomHex(24);
    if (!secret)
        return "no random numbers for a token";
    char folder[] = "/tmp/vedrano-XXXXXX"; // mode 0700
    if (!mkdtemp(folder))
        return std::string("cannot make a folder for the token: ") + std::strerror(errno);
    path = std::string(folder) + "/token";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return "cannot write the token file " + path + ": " + std::strerror(errno);
    const std::string text = *secret + "\n";
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!ok)
        return "cannot write the token file " + path;
    token = *secret;
    return std::nullopt;
}

} // namespace tool
