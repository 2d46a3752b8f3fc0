// Motion events: a motion_start once enough cells stay active for enough
// frames in a row, a motion_end once fewer have been active for a gap of
// media time; with pictures and clips of each event when asked.
#pragma once

#include "outputs/events/event_files.hpp"
#include "pipeline.hpp"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tool {

struct MotionSettings {
    long minCells = 1;     // active cells that count as motion
    long minFrames = 1;    // frames in a row with them before a start
    double eventGap = 2.0; // media seconds with fewer before an end
    bool console = false;  // a line per event on standard error
    EventFileSettings files;
};

class MotionEvents : public Output {
  public:
    MotionEvents(MotionSettings settings, OutputContext context);
    // Creates the folders; a message when that fails.
    std::optional<std::string> prepare();

    void frame(const FrameInfo &frame) override;
    void event(const Event &e) override;
    void finish(const Summary &) override;
    std::optional<std::string> failure() const override;

    bool moving() const { return moving_; }

  private:
    void start(const FrameInfo &f);
    void end(long frame, double time, std::string reason);

    MotionSettings settings_;
    OutputContext context_;
    EventFiles files_;
    long run_ = 0;
    bool moving_ = false;
    double lastBusy_ = 0;
    std::string id_, clip_;
    std::set<std::pair<int32_t, int32_t>> cells_; // (row, column) active during the event
    std::optional<double> peak_;
    long bestActive_ = -1;
    cv::Mat best_; // the painted frame with the most active cells, first on ties
    bool finished_ = false;
};

// One line for a person reading standard error.
std::string eventConsoleLine(const Event &e);

} // namespace tool
