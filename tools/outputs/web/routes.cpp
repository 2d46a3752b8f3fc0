// The dashboard's routes: the page, its state and settings API, the
// pictures, the two streams, and the events' history with their files.
#include "config_file.hpp"
#include "outputs/pictures/pictures.hpp"
#include "outputs/web/metrics.hpp"
#include "outputs/web/web_impl.hpp"
#include "text.hpp"
#include "web_page.hpp" // generated from tools/outputs/web/index.html

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

namespace tool {
namespace web {
namespace {

void sendPng(httplib::Response &res, const cv::Mat &image) {
    std::vector<uchar> png;
    // The empty test comes first, so imencode() is never given an image without pixels.
    if (image.empty() || !cv::imencode(".png", image, png)) {
        sendError(res, 500, "the picture could not be encoded");
        return;
    }
    res.set_content(reinterpret_cast<const char *>(png.data()), png.size(), "image/png");
}

} // namespace

} // namespace web

using web::Json;
using web::sendError;
using web::sendJson;

// Without a run the source counts as up. "reason" is there only when "source_up" is false, so
// callers must test that before they read it.
Json WebServer::Impl::healthJson() const {
    if (!run || !run->sourceDown())
        return {{"source_up", true}};
    return {{"source_up", false}, {"reason", run->downReason()}};
}

// Each setting's key, help and form, from the settings table, for the page's fields.
static Json settingsSchema() {
    Json rows = Json::array();
    for (const SettingRow &row : settingRows()) {
        Json j = {{"key", row.key},   {"help", row.help},       {"shape", row.shape},
                  {"live", row.live}, {"initial", row.initial}, {"option", optionName(row)}};
        // Only whole and real settings have a range; rows of other kinds go out without "min" and
        // "max", and the page must allow for that.
        if (const auto *w = std::get_if<WholeSetting>(&row.kind)) {
            j["min"] = w->min;
            j["max"] = w->max;
        } else if (const auto *r = std::get_if<RealSetting>(&row.kind)) {
            j["min"] = r->min;
            j["max"] = r->max;
        }
        rows.push_back(std::move(j));
    }
    return {{"settings", std::move(rows)}};
}

// Settings and health are read before `stateMutex` is taken, so those calls into the hub and the
// run are not made under it. The lock then covers the rest, so the frame, the events and the last
// save in one reply belong together.
Json WebServer::Impl::stateJson() {
    Json state;
    const Settings current = hub.current();
    const Json health = healthJson();
    std::lock_guard lock(stateMutex);
    state["settings"] = settingsJson(current);
    state["settings_frame"] = settingsFrame;
    state["health"] = health;
    if (last && !health["source_up"].get<bool>()) {
        // A camera that is down sees no motion: its last frame shows none.
        web::FrameCopy quiet = *last;
        // The blanking is done on a copy: `last` keeps its real values for other readers and for
        // when the source is back.
        std::fill(quiet.cells.begin(), quiet.cells.end(), -1);
        std::fill(quiet.levels.begin(), quiet.levels.end(), 0.0f);
        quiet.active = 0;
        state["frame"] = frameJson(quiet.view(), config.binary);
    } else {
        state["frame"] = last ? frameJson(last->view(), config.binary) : Json(nullptr);
    }
    state["fps"] = fps;
    state["ended"] = ended;
    // Until the sizes are set there is no "source" key at all, rather than one full of zeros.
    if (sizes[0] > 0)
        state["source"] = {{"source_width", sizes[0]},
                           {"source_height", sizes[1]},
                           {"detect_width", sizes[2]},
                           {"detect_height", sizes[3]}};
    Json list = Json::array();
    for (const auto &e : recentEvents)
        list.push_back(eventJson(e));
    state["events"] = std::move(list);
    Json conf;
    // Both arms are made Json by hand, since the conditional operator needs one common type for
    // null and a string.
    conf["path"] = config.configPath.empty() ? Json(nullptr) : Json(config.configPath);
    conf["can_save"] = !config.configPath.empty();
    if (config.configPath.empty())
        conf["reason"] = "vedrano was started without --config, so there is no file to save "
                         "to; start it with --config FILE";
    conf["last_save"] = lastSave;
    state["config"] = std::move(conf);
    state["viewers"] = {{"mjpeg", mjpeg.viewers()}, {"events", events.clients()}};
    return state;
}

void WebServer::Impl::routes() {
    // Runs before any route is matched, so the gate covers every path below, unknown ones
    // included. Handled ends the request with whatever admit() put in `res`; Unhandled lets it go
    // on to its route.
    server.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        return gate.admit(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                    : httplib::Server::HandlerResponse::Handled;
    });
    // An exception from a route ends here as a plain 500. Its text is not sent to the client.
    server.set_exception_handler([](const httplib::Request &, httplib::Response &res,
                                    std::exception_ptr) { sendError(res, 500, "internal error"); });
    server.set_error_handler([](const httplib::Request &, httplib::Response &res) {
        // The library calls this for its own refusals and also for error statuses set by the
        // routes. A body already there, such as one from sendError(), is kept; a bare 404 or 413
        // gets its message here.
        if (res.body.empty())
            sendError(res, res.status,
                      res.status == 404   ? "no such page"
                      : res.status == 413 ? "the request is too large"
                                          : "the request was refused");
    });

    server.Get("/", [](const httplib::Request &, httplib::Response &res) {
        // A fresh nonce per page: only the page's own script and style run.
        const auto nonce = web::randomHex(16);
        // Without a nonce the page is not sent at all, as a fixed or empty one would defeat the
        // policy below.
        if (!nonce) {
            sendError(res, 500, "no random numbers for the page");
            return;
        }
        // sizeof counts the zero that ends the array, so one byte is taken off.
        std::string page(kWebPage, sizeof kWebPage - 1);
        const std::string mark = "@NONCE@";
        // The search goes on from the place just replaced. The nonce is hexadecimal and cannot
        // contain the mark, so the loop ends.
        for (auto at = page.find(mark); at != std::string::npos; at = page.find(mark, at))
            page.replace(at, mark.size(), *nonce);
        // The policy must carry the same nonce as the page's tags: if the two differ, the browser
        // blocks the page's script and style.
        res.set_header("Content-Security-Policy",
                       "default-src 'none'; img-src 'self'; media-src 'self'; style-src 'nonce-" +
                           *nonce + "'; script-src 'nonce-" + *nonce +
                           "'; connect-src 'self'; frame-ancestors 'none'; form-action 'none'; "
                           "base-uri 'none'");
        res.set_content(page, "text/html; charset=utf-8");
    });
    // Liveness and readiness answer without the token, so they say no more
    // than up or down and the reason's one word.
    server.Get("/healthz", [this](const httplib::Request &, httplib::Response &res) {
        const Json health = healthJson();
        if (health["source_up"].get<bool>())
            sendJson(res, 200, {{"ok", true}});
        else
            sendJson(res, 503, {{"ok", false}, {"reason", health["reason"]}});
    });
    server.Get("/readyz", [this](const httplib::Request &, httplib::Response &res) {
        const Json health = healthJson();
        bool framed, over;
        {
            // Held just for the two reads, so that both come from the same moment and the reply is
            // sent without the lock.
            std::lock_guard lock(stateMutex);
            framed = last != nullptr;
            over = ended;
        }
        // Three outcomes in one pointer: null means the source is down and health has the reason,
        // a word is the reason itself, and an empty string means ready. The order matters: a run
        // that ended without any frame answers "ended", not "no_frame_yet".
        const char *reason = !health["source_up"].get<bool>() ? nullptr
                             : over                           ? "ended"
                             : !framed                        ? "no_frame_yet"
                                                              : "";
        if (!reason)
            sendJson(res, 503, {{"ready", false}, {"reason", health["reason"]}});
        else if (*reason)
            sendJson(res, 503, {{"ready", false}, {"reason", reason}});
        else
            sendJson(res, 200, {{"ready", true}});
    });
    server.Get("/metrics", [this](const httplib::Request &, httplib::Response &res) {
        res.set_content(web::metricsText(run, mjpeg.viewers() + events.clients()),
                        "text/plain; version=0.0.4; charset=utf-8");
    });
    server.Get("/api/schema", [](const httplib::Request &, httplib::Response &res) {
        sendJson(res, 200, settingsSchema());
    });
    server.Get("/api/state", [this](const httplib::Request &, httplib::Response &res) {
        sendJson(res, 200, stateJson());
    });
    server.Post("/api/settings", [this](const httplib::Request &req, httplib::Response &res) {
        // With `false`, parse() gives a discarded value for broken JSON instead of throwing;
        // changeJson() gets that value too, and a message from it becomes the 400.
        if (auto message = hub.changeJson(Json::parse(req.body, nullptr, false))) {
            sendError(res, 400, *message);
            return;
        }
        // Read back from the hub, so the client sees the settings now in force rather than an echo
        // of what it sent.
        sendJson(res, 200, {{"settings", settingsJson(hub.current())}});
    });
    server.Post("/api/mask", [this](const httplib::Request &req, httplib::Response &res) {
        const Json body = Json::parse(req.body, nullptr, false);
        // The order of the tests counts: each makes the next one valid. On a const Json,
        // operator[] must not be used with a key that is missing, so contains() comes first.
        if (body.is_discarded() || !body.is_object() || !body.contains("cell") ||
            !body["cell"].is_array() || body["cell"].size() != 2 ||
            !body["cell"][0].is_number_integer() || !body["cell"][1].is_number_integer()) {
            sendError(res, 400, "send {\"cell\": [COLUMN, ROW]}");
            return;
        }
        auto side = [&](int k) {
            // Clamped before it is narrowed: a column of 3000000000 becomes 2147483647 instead of
            // wrapping round to a negative number, and toggleMask() then judges it.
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
        // Says only that the reference was asked for; the request does not wait for it to be
        // taken.
        sendJson(res, 200, {{"ok", true}});
    });
    server.Post("/api/save", [this](const httplib::Request &, httplib::Response &res) {
        if (config.configPath.empty()) {
            sendError(res, 409,
                      "vedrano was started without --config, so there is no file to save to");
            return;
        }
        // The file is written before `stateMutex` is taken, so a slow disk does not hold up those
        // who need the lock. Only the outcome is recorded under it, for "last_save" in the state.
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
        const cv::Mat painted = mjpeg.painted();
        if (painted.empty()) {
            sendError(res, 503, "no frame has been processed yet");
            return;
        }
        web::sendPng(res, painted);
    });
    server.Get("/heatmap.png", [this](const httplib::Request &, httplib::Response &res) {
        cv::Mat base;
        std::vector<double> shares;
        int32_t c = 0, r = 0;
        {
            std::lock_guard lock(stateMutex);
            // A deep copy, as a plain cv::Mat assignment would share its pixels with `heatBase`
            // after the lock is gone. Picture, grid and counts are taken under one lock so that
            // they match; drawing and encoding come after it.
            heatBase.copyTo(base);
            c = cols;
            r = rows;
            // Each cell's share of the counted frames: 30 active out of 120 gives 0.25. While
            // `counted` is 0 the shares are 0.0, which avoids a division by zero.
            for (long n : activeCounts)
                shares.push_back(counted ? static_cast<double>(n) / static_cast<double>(counted)
                                         : 0.0);
        }
        if (base.empty()) {
            sendError(res, 503, "no frame has been processed yet");
            return;
        }
        web::sendPng(res, heatmapImage(base, c, r, shares));
    });
    // Every viewer holds a worker for as long as it watches.
    auto viewer = [this](httplib::Response &res) {
        // Counting first and testing after means two viewers arriving together cannot both take
        // the last place. The one above the limit gives its count back at once. Every true
        // returned here must be matched by one `--streams` when the viewer is done.
        if (++streams > kMaxWebViewers) {
            --streams;
            sendError(res, 503, "too many viewers");
            return false;
        }
        return true;
    };
    // `viewer` is captured by value because it is a local of routes(), which has returned by the
    // time requests come. The callback passed to serve() gives the place back.
    server.Get("/stream.mjpg", [this, viewer](const httplib::Request &, httplib::Response &res) {
        if (viewer(res))
            mjpeg.serve(res, [this] { --streams; });
    });
    // Draws on the same count as the MJPEG stream and the clips, so the limit is on all of them
    // together.
    server.Get("/events", [this, viewer](const httplib::Request &, httplib::Response &res) {
        if (viewer(res))
            events.serve(res, [this] { --streams; });
    });
    server.Get("/api/activity", [this](const httplib::Request &, httplib::Response &res) {
        sendJson(res, 200, activity.json());
    });
    server.Get("/api/timeline", [this](const httplib::Request &, httplib::Response &res) {
        sendJson(res, 200, timeline.json());
    });
    // An event's files by its number alone: no name from the client is opened.
    server.Get(R"(/api/events/(\d{1,18})/(clip|snapshot))",
               [this, viewer](const httplib::Request &req, httplib::Response &res) {
                   long seq = 0;
                   const std::string &digits = req.matches[1].str();
                   // The route's pattern lets through 1 to 18 digits and nothing else, and 18
                   // nines still fit a 64-bit long, so the conversion needs no check of its own.
                   std::from_chars(digits.data(), digits.data() + digits.size(), seq);
                   if (req.matches[2] == "snapshot") {
                       // A snapshot takes no viewer's place, so there is nothing to give back and
                       // its callback is empty.
                       web::serveEventFile(req, res, timeline.snapshot(seq), [] {});
                       return;
                   }
                   // A clip may be long in coming to a slow viewer: it holds a
                   // worker as a stream does.
                   if (viewer(res))
                       web::serveEventFile(req, res, timeline.clip(seq), [this] { --streams; });
               });
    server.Get("/chart.js", [this](const httplib::Request &, httplib::Response &res) {
        // Read anew for each request, so a script installed while the command runs is found
        // without a restart.
        std::ifstream in(config.plotScript, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        // A file that cannot be opened and one that is empty get the same 404.
        if (!in || text.str().empty()) {
            sendError(res, 404, "the plot's script is not installed (the libjs-chart.js package)");
            return;
        }
        res.set_content(text.str(), "text/javascript; charset=utf-8");
    });
}

} // namespace tool
