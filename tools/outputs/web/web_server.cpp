// The dashboard's server: the front that takes connections, the HTTP
// library behind it, and the state the detector's frames and events leave.
#include "outputs/web/web_server.hpp"

#include "net.hpp"
#include "outputs/web/web_impl.hpp"

namespace tool {
namespace {

using Clock = std::chrono::steady_clock;

// Bodies of state-changing requests are a few settings at most.
constexpr std::size_t kMaxBody = 4096;
constexpr std::size_t kRecentEvents = 50;
// The library's side of each relayed connection holds little unsent: a
// slow viewer's picture waits in the front, not in three buffers.
constexpr int kLibrarySendBuffer = 32 * 1024;

} // namespace

WebServer::WebServer(WebConfig config, SettingsHub &settings, const RunState *state)
    : impl_(std::make_unique<Impl>(std::move(config), settings, state)) {}

WebServer::~WebServer() {
    stop();
}

std::optional<std::string> WebServer::start() {
    Impl &d = *impl_;
    if (auto failure = d.gate.configure(d.config, [&d](const httplib::Request &req) {
            return d.front.relays(req.remote_addr, req.remote_port);
        }))
        return failure;
    if (d.front.bind(d.config.host, d.config.port))
        return "cannot serve on " + bracketed(d.config.host) + ":" + std::to_string(d.config.port) +
               " (the port is in use, or the address is not this machine's)";
    // Viewers hold a worker each; the page and the API keep workers of their
    // own, and each connection serves one request.  Every request reaches
    // them whole (head and all) through the front.
    d.server.new_task_queue = [] {
        return new httplib::ThreadPool(kMaxWebViewers + kWebApiWorkers);
    };
    d.server.set_socket_options([](int fd) {
        const int buffer = kLibrarySendBuffer;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer); // inherited when accepted
    });
    d.server.set_keep_alive_max_count(1);
    d.server.set_read_timeout(5, 0);
    d.server.set_write_timeout(5, 0);
    d.server.set_payload_max_length(kMaxBody);
    d.server.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                                  {"X-Frame-Options", "DENY"},
                                  {"Referrer-Policy", "no-referrer"},
                                  {"Cache-Control", "no-store"}});
    d.routes();
    const int library = d.server.bind_to_any_port("127.0.0.1");
    if (library <= 0)
        return std::string("cannot serve on a loopback port for the dashboard");
    if (auto failure = d.front.start(library))
        return failure;
    d.mjpeg.start();
    d.listener = std::thread([&d] {
        d.server.listen_after_bind();
        d.listenerEnded = true;
    });
    return std::nullopt;
}

int WebServer::port() const {
    return impl_->front.port();
}

void WebServer::stop() {
    Impl &d = *impl_;
    if (d.stopping.exchange(true))
        return;
    d.events.stop();
    d.mjpeg.stop();
    // Every connection closes at once, so no worker waits on a client.
    d.front.stop();
    // The library's stop() does nothing until its accept loop runs, and the
    // join would then wait for ever: a loaded machine may not have started
    // that thread yet.  Its loop starts (or ends) in any case.
    while (d.listener.joinable() && !d.listenerEnded && !d.server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    d.server.stop();
    if (d.listener.joinable())
        d.listener.join();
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
    auto copy = std::make_shared<const web::FrameCopy>(f);
    if (d.events.clients() > 0)
        d.events.frame(copy);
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
            for (std::size_t k = 0; k < n; ++k)
                d.activeCounts[k] += f.cells[k] == 1;
        ++d.counted;
        if (f.picture && !f.picture->empty() &&
            (d.heatBase.empty() || d.referenceAsked.exchange(false)))
            f.picture->copyTo(d.heatBase);
        d.last = std::move(copy);
        d.ended = false;
        d.fps = f.fps;
        if (now >= d.nextSettingsCheck) {
            d.nextSettingsCheck = now + std::chrono::milliseconds(200);
            checkSettings = true;
        }
    }
    if (n > 0)
        d.activity.add(f.time, static_cast<double>(f.active) / static_cast<double>(n), f.zones);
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
                const web::Json j = {{"settings", settingsJson(s)}, {"frame", d.settingsFrame}};
                message = "event: settings\ndata: " + j.dump() + "\n\n";
                d.seenVersion = version;
            }
        }
        if (!message.empty())
            d.events.message(message);
    }
    d.mjpeg.offer(f);
}

void WebServer::event(const Event &e) {
    Impl &d = *impl_;
    int32_t cols = 0, rows = 0;
    {
        std::lock_guard lock(d.stateMutex);
        d.recentEvents.push_back(e);
        if (d.recentEvents.size() > kRecentEvents)
            d.recentEvents.pop_front();
        cols = d.cols;
        rows = d.rows;
    }
    d.timeline.event(e, cols, rows);
    if (e.kind == "light_change")
        d.activity.lightChange(e.time);
    d.events.message("data: " + eventJsonLine(e) + "\n\n");
}

void WebServer::finish(const Summary &summary) {
    Impl &d = *impl_;
    {
        std::lock_guard lock(d.stateMutex);
        d.ended = true;
    }
    const web::Json j = {{"type", "end"}, {"frames", summary.frames}, {"status", summary.status}};
    d.events.message("event: end\ndata: " + j.dump() + "\n\n");
}

void WebServer::showLast(const cv::Mat &frame, const std::vector<int32_t> &cells, int32_t cols,
                         int32_t rows, const cv::Mat &reference) {
    Impl &d = *impl_;
    if (!frame.empty() && cells.size() == static_cast<std::size_t>(cols) * rows)
        d.mjpeg.show(frame, cells, cols, rows);
    if (!reference.empty()) {
        std::lock_guard lock(d.stateMutex);
        if (cols == d.cols && rows == d.rows)
            reference.copyTo(d.heatBase);
    }
}

} // namespace tool
