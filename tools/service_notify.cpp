/*
 * Sends the command's state to systemd through one Notifier, built at the first call, which reads
 * the environment once. serviceReady has to come before serviceAlive: it sets the source name, the
 * time and the frame count that the first rate is measured from. After serviceEnded the calls to
 * serviceAlive must go on, since they carry the watchdog message; just the status text changes.
 */
#include "service_notify.hpp"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace tool {

namespace {

using Clock = std::chrono::steady_clock;

struct Notifier {
    bool enabled = std::getenv("NOTIFY_SOCKET") != nullptr;
    bool watchdog = false;
    Clock::duration every = std::chrono::seconds(1);
    Clock::time_point last{};
    long lastFrames = 0;
    std::string source;
    bool serving = false;

    Notifier() {
        uint64_t usec = 0;
        // Half the watchdog's period, as sd_watchdog_enabled(3) advises.
        if (enabled && sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
            watchdog = true;
            // A watchdog of 1.2 s gives a message every 0.6 s; from 2 s up the one-second cap
            // stands.
            every = std::min<Clock::duration>(every, std::chrono::microseconds(usec / 2));
        }
    }
};

Notifier &notifier() {
    static Notifier n;
    return n;
}

} // namespace

void serviceReady(const std::string &source) {
    Notifier &n = notifier();
    if (!n.enabled)
        return;
    n.source = source;
    n.last = Clock::now();
    n.lastFrames = 0;
    sd_notifyf(0, "READY=1\nSTATUS=reading %s", source.c_str());
}

void serviceAlive(long frames) {
    Notifier &n = notifier();
    if (!n.enabled)
        return;
    const auto now = Clock::now();
    // Returning before `last` and `lastFrames` move lets the next message cover the skipped calls
    // too.
    if (now - n.last < n.every)
        return;
    // The rate since the last status, not since the start: a camera that
    // slowed down shows it.
    const double seconds = std::chrono::duration<double>(now - n.last).count();
    char status[64];
    if (n.serving)
        std::snprintf(status, sizeof status, "the run has ended; serving its last state");
    else
        std::snprintf(status, sizeof status, "%.1f frames/s, %ld frames",
                      static_cast<double>(frames - n.lastFrames) / seconds, frames);
    n.last = now;
    n.lastFrames = frames;
    sd_notifyf(0, "%sSTATUS=%s: %s", n.watchdog ? "WATCHDOG=1\n" : "", n.source.c_str(), status);
}

void serviceEnded() {
    notifier().serving = true;
}

void serviceStopping() {
    if (notifier().enabled)
        sd_notify(0, "STOPPING=1\nSTATUS=stopping");
}

} // namespace tool
