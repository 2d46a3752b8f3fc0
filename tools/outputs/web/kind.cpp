// --serve: the web dashboard, its options and its factory.
#include "options.hpp"
#include "outputs.hpp"
#include "outputs/web/web_options.hpp"
#include "outputs/web/web_server.hpp"
#include "run_control.hpp"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace tool {
namespace {

class WebOutput : public Output {
  public:
    WebOutput(WebConfig config, SettingsHub &hub, const FinalPictures *pictures,
              std::string generatedToken)
        : server_(std::move(config), hub), pictures_(pictures),
          generatedToken_(std::move(generatedToken)) {}
    ~WebOutput() override {
        server_.stop();
        // A token made for this run is of no use after it.
        if (!generatedToken_.empty()) {
            unlink(generatedToken_.c_str());
            rmdir(generatedToken_.substr(0, generatedToken_.rfind('/')).c_str());
        }
    }
    std::optional<std::string> start() { return server_.start(); }
    int port() const { return server_.port(); }

    void frame(const FrameInfo &f) override { server_.frame(f); }
    void event(const Event &e) override { server_.event(e); }
    void finish(const Summary &summary) override {
        if (pictures_)
            server_.showLast(pictures_->frame, pictures_->cells, pictures_->cols, pictures_->rows,
                             pictures_->reference);
        server_.finish(summary);
    }

  private:
    WebServer server_;
    const FinalPictures *pictures_;
    std::string generatedToken_;
};

std::string urlHost(const std::string &host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::unique_ptr<Output> makeWebOutput(const WebOptions &w, const Options &o,
                                      const OutputEnvironment &env, std::string &error) {
    WebConfig config;
    config.host = w.serveHost;
    config.port = w.servePort;
    config.allowHosts = w.allowHost;
    config.configPath = o.config;
    config.streamFps = w.streamFps;
    config.binary = o.common.binary;
    std::string tokenPath = w.tokenFile, generated;
    if (!tokenPath.empty()) {
        if (auto failure = readTokenFile(tokenPath, config.token)) {
            error = *failure;
            return nullptr;
        }
    } else if (bindingNeedsToken(config.host)) {
        if (auto failure = makeTokenFile(tokenPath, config.token)) {
            error = *failure;
            return nullptr;
        }
        generated = tokenPath;
        std::fprintf(stderr,
                     "vedrano: the dashboard is reachable from other machines, so it asks for "
                     "a token: it is in %s (send it as \"Authorization: Bearer TOKEN\", or open "
                     "the page once as /?token=TOKEN)\n",
                     tokenPath.c_str());
    }
    if (!env.context.settings) {
        error = "the dashboard has no settings to change";
        return nullptr;
    }
    auto web = std::make_unique<WebOutput>(config, *env.context.settings, env.pictures, generated);
    if (auto failure = web->start()) {
        error = *failure;
        return nullptr;
    }
    std::fprintf(stderr, "vedrano: the dashboard is at http://%s:%d/\n",
                 urlHost(config.host).c_str(), web->port());
    return web;
}

// After the run, the dashboard shows its last state until a stop.
void serveUntilStopped() {
    if (stopRequested())
        return;
    std::fprintf(stderr, "vedrano: the run has ended; the dashboard shows its last state until "
                         "the command is stopped (Ctrl-C)\n");
    while (!stopRequested())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

class WebKind : public OutputKind {
  public:
    void addOptions(OptionGroup g, const Options &) override {
        CLI::App &app = g.app;
        app.add_option("--serve", o_.serve,
                       "serve the web dashboard on [HOST:]PORT (HOST 127.0.0.1 by default)");
        app.add_option("--allow-host", o_.allowHost,
                       "one more name the dashboard answers to (a reverse proxy, a local name); "
                       "repeatable");
        app.add_option("--token-file", o_.tokenFile,
                       "file (mode 0600) holding the dashboard's access token");
        app.add_option("--stream-fps", o_.streamFps,
                       "most pictures a second on the dashboard's MJPEG stream")
            ->default_val(10.0);
        g.checks.push_back([this]() -> std::string {
            if (auto error = finishWebOptions(o_))
                return *error;
            return "";
        });
    }
    bool wanted() const override { return !o_.serve.empty(); }
    bool network() const override { return true; }
    std::optional<std::string> make(const Options &o, const OutputEnvironment &env,
                                    Outputs &outputs) override {
        std::string error;
        auto web = makeWebOutput(o_, o, env, error);
        if (!web)
            return error;
        outputs.push_back(std::move(web));
        return std::nullopt;
    }
    void afterRun() override { serveUntilStopped(); }

  private:
    WebOptions o_;
};

} // namespace

std::unique_ptr<OutputKind> webOutput() {
    return std::make_unique<WebKind>();
}

} // namespace tool
