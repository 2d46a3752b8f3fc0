// --serve: the web dashboard, its options and its factory.
#include "log.hpp"
#include "net.hpp"
#include "options.hpp"
#include "outputs.hpp"
#include "outputs/web/web_options.hpp"
#include "outputs/web/web_server.hpp"
#include "run_control.hpp"
#include "service_notify.hpp"

#include <CLI/CLI.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace tool {
namespace {

// Passes the run's callbacks on to the web server it owns. `pictures_` and `run_` are borrowed and
// may be null; when set, they must outlive this object, as frame() and finish() read through them.
// `generatedToken_` is the path of a token file made for this run, and is empty when the user
// named a file or no token was needed.
class WebOutput : public Output {
  public:
    WebOutput(WebConfig config, SettingsHub &hub, const RunState *state,
              const FinalPictures *pictures, const RunInfo *run, std::string generatedToken)
        : server_(std::move(config), hub, state), pictures_(pictures), run_(run),
          generatedToken_(std::move(generatedToken)) {}
    ~WebOutput() override {
        // The server stops before the token's file goes, so the file is there for as long as the
        // dashboard may answer.
        server_.stop();
        // A token made for this run is of no use after it.
        if (!generatedToken_.empty()) {
            unlink(generatedToken_.c_str());
            // The file's directory: "/a/b/token" gives "/a/b". rmdir() removes a directory only
            // when it is empty, so the file has to go first, and a directory holding anything else
            // stays.
            rmdir(generatedToken_.substr(0, generatedToken_.rfind('/')).c_str());
        }
    }
    std::optional<std::string> start() { return server_.start(); }
    int port() const { return server_.port(); }

    void frame(const FrameInfo &f) override {
        if (!sized_ && run_) { // the sizes are known once the source is open
            // Set before the first frame is passed on, and once, as `sized_` then stays true. With
            // a null `run_` no sizes are ever given.
            server_.setSizes(run_->width, run_->height, run_->detectWidth, run_->detectHeight);
            sized_ = true;
        }
        server_.frame(f);
    }
    void event(const Event &e) override { server_.event(e); }
    void finish(const Summary &summary) override {
        // The closing pictures go in before the summary ends the run on the server; without them
        // the server is left with what the last frame() gave it.
        if (pictures_)
            server_.showLast(pictures_->frame, pictures_->cells, pictures_->cols, pictures_->rows,
                             pictures_->reference);
        server_.finish(summary);
    }

  private:
    WebServer server_;
    const FinalPictures *pictures_;
    const RunInfo *run_;
    bool sized_ = false;
    std::string generatedToken_;
};

std::string url(const std::string &host, int port) {
    return "http://" + bracketed(host) + ":" + std::to_string(port) + "/";
}

// What a browser can open: for a wildcard bind, the machine's name and each
// address it has (0.0.0.0 opens nothing), else the address bound.
std::vector<std::string> dashboardUrls(const std::string &host, int port) {
    const bool any4 = host == "0.0.0.0", any6 = host == "::";
    if (!any4 && !any6)
        return {url(host, port)};
    std::vector<std::string> urls;
    char name[256] = {};
    // The last byte is kept out of the call and stays zero, as gethostname() need not end a name
    // it had to cut.
    if (gethostname(name, sizeof name - 1) == 0 && name[0])
        urls.push_back(url(name, port));
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (const ifaddrs *a = list; a; a = a->ifa_next) {
            // An interface may be listed with no address at all, so the null test comes before the
            // family is read.
            if (!a->ifa_addr || !(a->ifa_flags & IFF_UP))
                continue;
            const int family = a->ifa_addr->sa_family;
            if (family != AF_INET && !(any6 && family == AF_INET6))
                continue;
            char text[INET6_ADDRSTRLEN] = {};
            const void *where =
                family == AF_INET ? static_cast<const void *>(
                                        &reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr)
                                  : static_cast<const void *>(
                                        &reinterpret_cast<sockaddr_in6 *>(a->ifa_addr)->sin6_addr);
            // Link-local IPv6 addresses are left out: they need an interface's name beside them to
            // be reached. rfind() from position 0 tests the start of the text alone.
            if (inet_ntop(family, where, text, sizeof text) &&
                std::string_view(text).rfind("fe80:", 0) != 0)
                urls.push_back(url(text, port));
        }
        freeifaddrs(list);
    }
    // Callers take front() of the result, so it must never be empty; with neither a name nor an
    // address found, loopback stands in.
    if (urls.empty())
        urls.push_back(url(any4 ? "127.0.0.1" : "::1", port));
    return urls;
}

// "URL (also URL, URL)"
std::string listedUrls(const std::vector<std::string> &urls) {
    // `urls` must hold at least one entry. A alone gives "A"; A, B and C give "A (also B, C)", the
    // bracket being closed only when a second URL opened it.
    std::string out = urls.front();
    for (size_t k = 1; k < urls.size(); ++k)
        out += (k == 1 ? " (also " : ", ") + urls[k];
    return urls.size() > 1 ? out + ")" : out;
}

// Gives the started output, or a message saying why there is none. The token is settled first
// because the server takes its config when built, and the URLs come last because they need the
// port of a started server.
std::variant<std::unique_ptr<Output>, std::string>
makeWebOutput(const WebOptions &w, const Options &o, const OutputEnvironment &env) {
    WebConfig config;
    config.host = w.serveHost;
    config.port = w.servePort;
    config.allowHosts = w.allowHost;
    config.configPath = o.config;
    config.streamFps = w.streamFps;
    config.binary = o.common.binary;
    std::string tokenPath = w.tokenFile, generated;
    // A token file the user named is read, whatever the host. Without one, a token is made only if
    // the host bound calls for it; otherwise `config.token` stays as it was built.
    if (!tokenPath.empty()) {
        if (auto failure = readTokenFile(tokenPath, config.token)) {
            return *failure;
        }
    } else if (bindingNeedsToken(config.host)) {
        if (auto failure = makeTokenFile(tokenPath, config.token)) {
            return *failure;
        }
        // Set in this branch alone: the output deletes the file at this path when it ends, so a
        // file the user named must not get here.
        generated = tokenPath;
        env.notice("the dashboard is reachable from other machines, so it asks for a token: it "
                   "is in " +
                   tokenPath +
                   " (send it as \"Authorization: Bearer TOKEN\", or open the page once as "
                   "/?token=TOKEN)");
    }
    if (!env.context.settings) {
        return std::string("the dashboard has no settings to change");
    }
    auto web = std::make_unique<WebOutput>(config, *env.context.settings, env.context.state,
                                           env.pictures, env.run, generated);
    // On failure `web` is destroyed on return, which stops the server and removes a token file
    // made above.
    if (auto failure = web->start()) {
        return *failure;
    }
    // The port is asked of the server, not taken from `config.port`, since port 0 asks for any
    // free one and the real number is known only after start().
    const auto urls = dashboardUrls(config.host, web->port());
    env.notice("the dashboard is at " + listedUrls(urls));
    if (env.context.state)
        env.context.state->setPageUrl(urls.front());
    return std::unique_ptr<Output>(std::move(web));
}

// After the run, the dashboard shows its last state until a stop.
void serveUntilStopped() {
    if (stopRequested())
        return;
    log(LogLevel::Info, "the run has ended; the dashboard shows its last state until the "
                        "command is stopped (Ctrl-C)");
    serviceEnded();
    // This thread only waits, as the server answers on threads of its own. A stop is noticed
    // within about 100 ms, and serviceAlive() is called at each turn so that the service still
    // counts as alive.
    while (!stopRequested()) {
        serviceAlive(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The options are bound by reference to `o_`, so this object must stay in place until the command
// line is parsed. Then the check added in addOptions() runs over `o_`, and make() reads the
// result.
class WebKind : public OutputKind {
  public:
    void addOptions(OptionGroup g, const Options &) override {
        CLI::App &app = g.app;
        app.add_option("--serve", o_.serve,
                       "serve the web dashboard on [HOST:]PORT (HOST 127.0.0.1 by default)")
            ->type_name("[HOST:]PORT");
        app.add_option("--allow-host", o_.allowHost,
                       "one more name the dashboard answers to (a reverse proxy, a local name); "
                       "repeatable")
            ->type_name("NAME");
        app.add_option("--token-file", o_.tokenFile,
                       "file (mode 0600) holding the dashboard's access token")
            ->type_name("FILE");
        app.add_option("--stream-fps", o_.streamFps,
                       "most pictures a second on the dashboard's MJPEG stream")
            ->type_name("RATE")
            ->default_val(10.0);
        // An empty string means the options are good, any other is the error to show.
        // finishWebOptions() works on `o_` itself, so it has to run before make(), which reads the
        // host and port that no option above fills directly.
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
        auto made = makeWebOutput(o_, o, env);
        // The variant holds either the message or the output; once the message is ruled out,
        // std::get cannot throw.
        if (auto *error = std::get_if<std::string>(&made))
            return *error;
        outputs.push_back(std::move(std::get<std::unique_ptr<Output>>(made)));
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
