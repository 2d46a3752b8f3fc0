// The web dashboard: the live painted picture, the cells with their levels,
// the events, and live control of the detection settings, served to a
// browser on the detector's side of the pipeline.
#pragma once

#include "pipeline.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tool {

struct WebConfig {
    std::string host = "127.0.0.1"; // without brackets
    int port = 8080;                // 0: any free port
    std::vector<std::string> allowHosts;
    std::string token;      // empty: none asked (loopback bindings only)
    std::string configPath; // empty: the page cannot save
    bool binary = false;    // cells as 0/1 on /events, as --binary
    double streamFps = 10.0;
    // Debian's libjs-chart.js, served as /chart.js for the page's plot; the
    // page goes without the plot when it is missing.
    std::string plotScript = "/usr/share/javascript/chart.js/chart.min.js";
};

// Streaming viewers (MJPEG and /events together) served at once; the page
// and the API keep workers of their own beside them.
inline constexpr int kMaxWebViewers = 8;
inline constexpr int kWebApiWorkers = 4;

class WebServer : public Output {
  public:
    // `state`, when given, is the run's health and counters: /healthz,
    // /readyz, /metrics and the page's banner read it.
    WebServer(WebConfig config, SettingsHub &settings, const RunState *state = nullptr);
    ~WebServer() override;
    WebServer(const WebServer &) = delete;
    WebServer &operator=(const WebServer &) = delete;

    // Binds and starts serving; an English message when it cannot.
    std::optional<std::string> start();
    // The port served, once started.
    int port() const;
    // Stops serving and ends every stream.
    void stop();

    void frame(const FrameInfo &frame) override;
    void event(const Event &event) override;
    // The last state stays served, marked as ended, until stop().
    void finish(const Summary &summary) override;
    // The run's last frame with its cells, and the reference, shown once the
    // run has ended (sampled pictures may lag the last frame).
    void showLast(const cv::Mat &frame, const std::vector<int32_t> &cells, int32_t cols,
                  int32_t rows, const cv::Mat &reference);
    // The source's picture size and the working picture's, for /api/state.
    void setSizes(int32_t sourceWidth, int32_t sourceHeight, int32_t detectWidth,
                  int32_t detectHeight);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// Whether a binding to `host` reaches beyond this machine, so that a token
// is required.
bool bindingNeedsToken(const std::string &host);

// Reads the token from `path`, which only its owner may read; or makes a new
// one and writes it to a fresh 0600 file whose name goes to `path`.  An
// English message on failure; the token itself is never printed.
std::optional<std::string> readTokenFile(const std::string &path, std::string &token);
std::optional<std::string> makeTokenFile(std::string &path, std::string &token);

} // namespace tool
