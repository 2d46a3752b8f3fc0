// --on-event: runs a program for each event, with the event's facts in its
// environment and never on its command line, without a shell; at most one
// at a time per event kind, stopped when it overruns its time or when the
// command is asked to stop.  Its output goes to standard error, capped per run.
#pragma once

#include "pipeline.hpp"
#include "repeated_lines.hpp"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tool {

// Splits "PROGRAM ARG..." at spaces; double quotes keep spaces inside one
// word and nothing else is special.  A message when a quote is left open or
// there is no program.
std::optional<std::string> splitCommand(std::string_view text, std::vector<std::string> &words);

// Whether `program` names something that can be run, directly or on PATH.
bool findProgram(const std::string &program);

// The environment a program sees for `e`: ours without any VEDRANO_
// variable (a password among them), plus the event's facts.
std::vector<std::string> eventEnvironment(const Event &e, char **base);

class EventCommand : public Output {
  public:
    // `outputLimit`: bytes of each run's output passed on.
    EventCommand(std::vector<std::string> words, double timeout, long outputLimit = 65536);
    ~EventCommand() override;

    void event(const Event &e) override;
    // Lets running programs end (each within its time) before returning;
    // after SIGINT or SIGTERM their process groups get SIGTERM, then SIGKILL.
    void finish(const Summary &) override;

    long started() const;
    long skipped() const;

  private:
    struct Child {
        pid_t pid;
        std::string kind, what;
        std::chrono::steady_clock::time_point started;
        int output = -1; // the read end of its stdout and stderr
        long written = 0;
        bool terminated = false, hurried = false, ended = false, capped = false;
        std::chrono::steady_clock::time_point hurriedAt;
    };
    void watch();
    // Passes on what `c` wrote, within the cap; false at its end of output.
    bool relay(Child &c);

    std::vector<std::string> words_;
    std::chrono::milliseconds timeout_;
    long outputLimit_;
    RepeatedLines lines_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Child> running_;
    std::thread watcher_;
    bool stop_ = false;
    long started_ = 0, skipped_ = 0;
};

} // namespace tool
