// The dashboard and live control over OSC as outputs of the pipeline.
#include "outputs.hpp"
#include "outputs/osc_listen/osc_listen.hpp"
#include "outputs/web/web_server.hpp"
#include "run_control.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace tool {
namespace {

// Passes frames and events straight to the server it owns. The pictures are only pointed to and
// are read in finish(), so they must still exist then; a null pointer just skips the last picture.
class WebOutput : public Output {
  public:
    WebOutput(WebConfig config, SettingsHub &hub, const FinalPictures *pictures,
              std::string generatedToken)
        : server_(std::move(config), hub), pictures_(pictures),
          generatedToken_(std::move(generatedToken)) {}
    ~WebOutput() override {
        // The server stops before the token file goes, so no stream is still being served when it
        // is deleted.
        server_.stop();
        // A token made for this run is of no use after it.
        if (!generatedToken_.empty()) {
            unlink(generatedToken_.c_str());
            // rmdir removes only an empty directory, so the file has to go first. For a path such
            // as /tmp/x/token the directory removed is /tmp/x.
            rmdir(generatedToken_.substr(0, generatedToken_.rfind('/')).c_str());
        }
    }
    std::optional<std::string> start() { return server_.start(); }
    int port() const { return server_.port(); }

    void frame(const FrameInfo &f) override { server_.frame(f); }
    void event(const Event &e) override { server_.event(e); }
    void finish(const Summary &summary) override {
        // The last picture and the reference go in before the server announces the end to its
        // viewers.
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

// Listens from its making to its end; it has nothing to do with frames.
class OscListenOutput : public Output {
  public:
    explicit OscListenOutput(SettingsHub &hub) : listener_(hub) {}
    std::optional<std::string> start(const std::string &host, int port) {
        return listener_.start(host, port);
    }

  private:
    OscListener listener_;
};

std::string urlHost(const std::string &host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

} // namespace

std::unique_ptr<Output> makeWebOutput(const Options &o, const OutputEnvironment &env,
                                      std::string &error) {
    WebConfig config;
    config.host = o.web.serveHost;
    config.port = o.web.servePort;
    config.allowHosts = o.web.allowHost;
    config.configPath = o.config;
    config.streamFps = o.web.streamFps;
    config.binary = o.outputs.binary;
    std::string tokenPath = o.web.tokenFile, generated;
    // A token file given in the options is used whatever the host; otherwise a token is made only
    // when the binding needs one. With neither, config.token stays empty and none is asked.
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
        // Only the path of a file made here is remembered, so the user's own token file is never
        // deleted.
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
    // The config is copied, not moved, because its host is printed below. The object now owns the
    // generated file, so a failed start() also removes it when web is destroyed on return.
    auto web = std::make_unique<WebOutput>(config, *env.context.settings, env.pictures, generated);
    if (auto failure = web->start()) {
        error = *failure;
        return nullptr;
    }
    // The port is asked of the server, since a configured 0 becomes a real one only in start().
    std::fprintf(stderr, "vedrano: the dashboard is at http://%s:%d/\n",
                 urlHost(config.host).c_str(), web->port());
    return web;
}

std::unique_ptr<Output> makeOscListenOutput(const Options &o, const OutputEnvironment &env,
                                            std::string &error) {
    if (!env.context.settings) {
        error = "--osc-listen has no settings to change";
        return nullptr;
    }
    auto osc = std::make_unique<OscListenOutput>(*env.context.settings);
    if (auto failure = osc->start(o.web.oscListenHost, o.web.oscListenPort)) {
        error = *failure;
        return nullptr;
    }
    return osc;
}

// Holds the caller here while the server's own threads go on answering. It returns at once without
// a dashboard or when a stop was already requested; otherwise it looks every 100 ms, so a stop is
// noticed within about that time.
void serveUntilStopped(const Options &o) {
    if (o.web.serve.empty() || stopRequested())
        return;
    std::fprintf(stderr, "vedrano: the run has ended; the dashboard shows its last state until "
                         "the command is stopped (Ctrl-C)\n");
    while (!stopRequested())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

} // namespace tool
