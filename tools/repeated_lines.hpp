// Lines on standard error that can come in floods (a skipped --on-event run
// per frame, a broker that keeps refusing): the first of a kind in each
// interval is printed, the rest are counted and told in one line.
#pragma once

#include "log.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace tool {

class RepeatedLines {
  public:
    explicit RepeatedLines(std::chrono::milliseconds interval = std::chrono::seconds(5))
        : interval_(interval) {}
    ~RepeatedLines() { flush(); }
    RepeatedLines(const RepeatedLines &) = delete;
    RepeatedLines &operator=(const RepeatedLines &) = delete;

    // Logs TEXT at `level`, or counts it when a line of the same `kind`
    // was logged less than an interval ago.
    void line(const std::string &kind, const std::string &text, LogLevel level = LogLevel::Warning);
    // Tells the counts of intervals that have ended; call it now and then.
    void tick();
    // Tells every count held back.
    void flush();

  private:
    struct Kind {
        std::chrono::steady_clock::time_point since;
        long held = 0;
        LogLevel level = LogLevel::Warning;
    };
    void tell(const std::string &kind, Kind &k);

    std::chrono::milliseconds interval_;
    std::mutex mutex_;
    std::map<std::string, Kind> kinds_;
};

} // namespace tool
