// What systemd hears from the command when a unit of Type=notify runs it:
// READY=1 once the source is open, WATCHDOG=1 while the detector loop turns
// (so a hung pipeline is restarted), STATUS= with the frame rate, and
// STOPPING=1 at the end.  Outside systemd (no NOTIFY_SOCKET) each call
// costs a test of one flag.  Detector thread only.
#pragma once

#include <string>

namespace tool {

// The source is open and the run begins; `source` as the messages name it.
void serviceReady(const std::string &source);
// The detector loop is alive, having processed `frames` so far; sends the
// watchdog and the status at most about once a second (or as often as
// WatchdogSec= needs), never per frame.
void serviceAlive(long frames);
// The run has ended; the process only serves its last state from here on.
void serviceEnded();
void serviceStopping();

} // namespace tool
