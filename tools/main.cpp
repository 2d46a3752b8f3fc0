// vedrano: runs the library over a camera, a clip or a stream and reports
// what the grid sees.  A pipeline: the source on a thread of its own, the
// detector on this one, and the outputs the options ask for.
#include "config_file.hpp"
#include "detector/loop.hpp"
#include "files.hpp"
#include "log.hpp"
#include "options.hpp"
#include "outputs.hpp"
#include "outputs/events/motion_events.hpp"
#include "run_control.hpp"
#include "service_notify.hpp"
#include "source/source_thread.hpp"

#include <vedrano.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <unistd.h>

namespace {

const char *const kSampleClip = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

// A source that is stuck in a call gets this long to end after a stop.
constexpr auto kStopGrace = std::chrono::milliseconds(300);

void onSignal(int) {
    tool::requestStop();
}

void onHangUp(int) {
    tool::requestReload();
}

// SIGHUP reads the config file again, the daemon's way; without one it
// ends the run as SIGTERM does.
void installSignals(bool reloadable) {
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    if (reloadable)
        action.sa_handler = onHangUp;
    sigaction(SIGHUP, &action, nullptr);
    // A closed pipe shows as EPIPE on the write, and ends the run quietly.
    std::signal(SIGPIPE, SIG_IGN);
    // A file size limit shows as EFBIG on the write, reported with its file.
    std::signal(SIGXFSZ, SIG_IGN);
}

// With --verbose the library's console lines go to standard error, away
// from the command's own results; without, they are not shown.
void libraryLine(const char *line, void *) {
    std::fprintf(stderr, "%s\n", line);
}

// The /dev/video* devices with the names the kernel gives them.
int listCameras() {
    namespace fs = std::filesystem;
    std::vector<std::pair<int, std::string>> found;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator("/dev", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("video", 0) != 0 || name.size() == 5 ||
            name.find_first_not_of("0123456789", 5) != std::string::npos)
            continue;
        found.emplace_back(std::stoi(name.substr(5)), name);
    }
    std::sort(found.begin(), found.end());
    if (found.empty()) {
        tool::log(tool::LogLevel::Info, "no cameras (no /dev/video* devices)");
        return 0;
    }
    for (const auto &[index, name] : found) {
        std::ifstream in("/sys/class/video4linux/" + name + "/name");
        std::string label;
        std::getline(in, label);
        std::printf("%d\t/dev/%s\t%s\n", index, name.c_str(), label.empty() ? "?" : label.c_str());
    }
    return 0;
}

// The library's settings for every later open.
void configureLibrary(const tool::SourceOptions &s) {
    const auto ms = static_cast<int32_t>(std::lround(std::min(s.timeout * 1000.0, 2.0e9)));
    vedranoSetTimeouts(ms, ms);
    if (s.width > 0)
        vedranoSetCaptureSize(s.width, s.height);
    if (s.autoExposure)
        vedranoSetCameraControl(VEDRANO_CONTROL_AUTO_EXPOSURE, *s.autoExposure ? 1.0 : 0.0);
    if (s.exposure)
        vedranoSetCameraControl(VEDRANO_CONTROL_EXPOSURE, *s.exposure);
    if (s.autoWb)
        vedranoSetCameraControl(VEDRANO_CONTROL_AUTO_WB, *s.autoWb ? 1.0 : 0.0);
}

// The settings a reload may change while the command runs: the table's live
// ones, which the detector applies between two frames.  The rest take a restart.
bool liveKey(const std::string &key) {
    const tool::SettingRow *row = tool::findSetting(key);
    return row && row->live;
}

// After SIGHUP: the keys of `path` that changed since `known` was read; the
// live ones go through the hub, all or none, and each other one is named.
void reloadConfig(const std::string &path, tool::SettingsHub &hub,
                  std::map<std::string, std::string> &known) {
    const auto config = tool::loadConfig(path);
    if (const auto *error = std::get_if<std::string>(&config)) {
        tool::log(tool::LogLevel::Error, "SIGHUP: " + *error + "; the settings are kept");
        return;
    }
    const auto now = tool::configEntries(std::get<tool::ConfigValue>(config));
    std::vector<std::pair<std::string, std::string>> changes;
    std::vector<std::string> restart;
    for (const auto &[key, value] : now) {
        if (const auto old = known.find(key); old != known.end() && old->second == value)
            continue;
        const std::string bare = key.substr(key.rfind('.') + 1);
        if (key.rfind("zones.", 0) == 0) // [zones.NAME], as the zone setting has it
            changes.emplace_back("zone", value);
        else if (liveKey(bare))
            changes.emplace_back(bare, value);
        else
            restart.push_back(key);
    }
    for (const auto &[key, value] : known)
        if (now.count(key))
            continue;
        else if (key.rfind("zones.", 0) == 0) // a zone taken out of the file is removed
            changes.emplace_back("zone", key.substr(6) + "=");
        else
            restart.push_back(key);
    if (auto refused = hub.change(changes)) {
        tool::log(tool::LogLevel::Error,
                  "SIGHUP: " + path + ": " + *refused + "; the settings are kept");
        return;
    }
    known = now;
    std::string names;
    for (const auto &[key, value] : changes)
        names += (names.empty() ? "" : ", ") + key + " = " + value;
    tool::log(tool::LogLevel::Info,
              "SIGHUP: read " + path + " again; " +
                  (names.empty() ? "no live setting changed" : "changed " + names));
    for (const auto &key : restart)
        tool::log(tool::LogLevel::Warning,
                  "SIGHUP: " + key + " changed in " + path + "; it takes effect at a restart");
}

enum class Opening { Open, Failed, Stopped };

// Waits for the source thread's first word, waking for a stop request.
Opening waitForOpen(tool::SourceThread &source, std::string &reason) {
    while (!tool::stopRequested()) {
        tool::SourceItem item;
        if (!source.next(item, std::chrono::milliseconds(100)))
            continue;
        if (item.note == tool::SourceNote::Opened)
            return Opening::Open;
        if (item.note == tool::SourceNote::OpenFailed || item.note == tool::SourceNote::Ended) {
            // An open cut short by the signal is a stop, not a failure.
            if (tool::stopRequested())
                return Opening::Stopped;
            reason = item.reason.empty() ? "it cannot be opened" : item.reason;
            return Opening::Failed;
        }
    }
    return Opening::Stopped;
}

int run(int argc, char **argv);

} // namespace

int main(int argc, char **argv) {
    // No exception ends the command unexplained: an internal error is a
    // message and status 1, with the camera released.
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vedrano: internal error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "vedrano: internal error\n");
    }
    stopCapture();
    return 1;
}

namespace {

int run(int argc, char **argv) {
    tool::Options o;
    if (auto status = tool::parseOptions(argc, argv, o))
        return *status;
    if (o.source.listCameras)
        return listCameras();
    for (const auto &kind : o.outputs)
        if (auto status = kind->instead(o))
            return *status;
    // From here on SIGINT and SIGTERM end the run cleanly, in every phase.
    installSignals(!o.config.empty());
    // What a run that was killed left half written beside the config file.
    tool::removeStaleTemporariesOf(o.config);
    if (o.common.verbose)
        vedranoSetConsole(VEDRANO_CONSOLE_CALLBACK, libraryLine, nullptr);
    else
        vedranoSetConsole(VEDRANO_CONSOLE_SILENT, nullptr, nullptr);
    std::FILE *out = stdout;
    tool::routeLibraryLogs();
    configureLibrary(o.source);

    tool::SettingsHub hub(o.settings, o.limits);
    // SIGHUP's reload runs here, beside the detector, which applies it.
    std::jthread reloader;
    if (!o.config.empty()) {
        std::map<std::string, std::string> known;
        if (const auto config = tool::loadConfig(o.config);
            const auto *read = std::get_if<tool::ConfigValue>(&config))
            known = tool::configEntries(*read);
        reloader = std::jthread([&hub, path = o.config, known](std::stop_token stop) mutable {
            while (!stop.stop_requested() && !tool::stopRequested()) {
                if (tool::takeReloadRequest())
                    reloadConfig(path, hub, known);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    tool::RunInfo run;
    tool::FinalPictures pictures;
    tool::DetectorLoop *detector = nullptr;
    tool::OutputEnvironment env;
    env.out = out;
    env.run = &run;
    env.pictures = &pictures;
    env.context.settings = &hub;
    env.packets = std::make_shared<tool::PacketFeed>();
    tool::RunState runState;
    env.context.state = &runState;
    env.context.emit = [&detector](tool::Event e) {
        if (detector)
            detector->emit(std::move(e));
    };
    tool::Outputs outputs;
    if (auto error = tool::makeOutputs(o, env, outputs)) {
        tool::log(tool::LogLevel::Error, *error);
        return 1;
    }

    // Without a source: camera 0, else the sample clip.
    std::string name = o.source.given ? o.source.source : "0";
    std::optional<int32_t> camera = o.source.given ? o.source.camera : std::optional<int32_t>(0);
    const auto plan = [&](const std::string &n, std::optional<int32_t> index) {
        tool::SourcePlan p = tool::describeSource(o.source, n, index);
        p.cols = o.settings.cols;
        p.rows = o.settings.rows;
        p.detectSize = o.settings.detectSize;
        p.detectFps = o.settings.detectFps;
        p.packets = env.packets;
        return p;
    };
    auto source = std::make_unique<tool::SourceThread>(plan(name, camera));
    source->start();
    std::string reason;
    Opening opening = waitForOpen(*source, reason);
    if (opening == Opening::Failed && !o.source.given) {
        tool::log(tool::LogLevel::Info,
                  std::string("no camera could be opened; using the sample clip ") + kSampleClip);
        source->stop(std::chrono::milliseconds(0));
        name = kSampleClip;
        camera.reset();
        source = std::make_unique<tool::SourceThread>(plan(name, std::nullopt));
        source->start();
        opening = waitForOpen(*source, reason);
    }
    // A source still inside a call that cannot be interrupted (an open the
    // watchdog gave up on) would race the libraries' static destructors at
    // exit: once everything of ours is written and closed, the process ends
    // without them.
    const auto leave = [&](int status) {
        if (!source->stop(kStopGrace)) {
            outputs.clear();
            std::fflush(nullptr);
            _exit(status);
        }
        return status;
    };
    const std::string shown = camera ? "camera " + std::to_string(*camera) : name;
    if (opening == Opening::Failed) {
        tool::log(tool::LogLevel::Error, "cannot open " + shown + ": " + reason);
        return leave(1);
    }

    const tool::SourcePlan &held = source->plan();
    tool::LoopConfig config;
    config.realtime = !held.live && o.source.realtime.value_or(tool::hasNetworkOutput(o));
    config.fpsCap = o.source.fps;
    config.frames = o.run.frames;
    config.renew = o.run.renew;
    tool::DetectorLoop loop(*source, hub, config, pictures);
    loop.setOutputs(&outputs);
    loop.setRunState(&runState);
    detector = &loop;

    int status = 0;
    if (opening == Opening::Open) {
        const VedranoSourceInfo &info = source->info();
        run.source = shown;
        const tool::WorkingSize &working = source->working();
        run.live = held.live;
        run.fps = info.fps;
        run.width = info.width;
        run.height = info.height;
        run.detectWidth = working.width;
        run.detectHeight = working.height;
        run.totalFrames = held.live || held.loop ? 0 : static_cast<long>(info.frameCount);
        for (auto &output : outputs)
            output->opened(run);
        tool::serviceReady(shown);
        if (auto error = loop.start(working.width, working.height)) {
            tool::log(tool::LogLevel::Error, *error);
            status = 1;
        } else {
            status = loop.run();
        }
    }
    status = loop.finish(status);
    detector = nullptr;
    for (const auto &kind : o.outputs)
        if (kind->wanted())
            kind->afterRun();
    tool::serviceStopping();
    if (tool::outputClosed() && status == 0)
        status = tool::kClosedOutputStatus;
    std::fflush(stderr);
    std::fflush(out);
    return leave(status);
}

} // namespace
