// The dashboard's parts, shared by its server (web_server.cpp) and its
// routes (routes.cpp).
#pragma once

#include "outputs/web/access_gate.hpp"
#include "outputs/web/activity.hpp"
#include "outputs/web/connection_front.hpp"
#include "outputs/web/replies.hpp"
#include "outputs/web/streams.hpp"
#include "outputs/web/timeline.hpp"
#include "outputs/web/web_server.hpp"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace tool {

struct WebServer::Impl {
    WebConfig config;
    SettingsHub &hub;
    const RunState *run; // null: the source counts as up
    web::AccessGate gate;
    web::ConnectionFront front;
    httplib::Server server;
    web::EventFanout events{config.binary};
    web::MjpegStream mjpeg{config.streamFps};
    std::thread listener;
    std::atomic<bool> listenerEnded{false}, stopping{false};
    std::atomic<int> streams{0}; // MJPEG, /events and event files together
    // The plot's history and the event timeline, behind locks of their own.
    web::ActivityHistory activity;
    web::EventTimeline timeline;

    // What the page's state shows, under stateMutex.
    std::mutex stateMutex;
    std::shared_ptr<const web::FrameCopy> last; // the last frame
    bool ended = false;
    double fps = 0;
    int32_t cols = 0, rows = 0;
    int32_t sizes[4] = {};          // source width, height; working width, height
    std::vector<long> activeCounts; // per cell, since the grid got its size
    long counted = 0;
    cv::Mat heatBase;
    std::deque<Event> recentEvents;
    long seenVersion = 0; // the hub's version last sent
    long settingsFrame = 0;
    bool settingsKnown = false;
    web::Json lastSave = nullptr;
    std::chrono::steady_clock::time_point nextSettingsCheck{};
    std::atomic<bool> referenceAsked{false};

    Impl(WebConfig c, SettingsHub &h, const RunState *r) : config(std::move(c)), hub(h), run(r) {}
    void routes();
    web::Json stateJson();
    // The source's health: {"source_up": B} and, while down, its "reason".
    web::Json healthJson() const;
};

} // namespace tool
