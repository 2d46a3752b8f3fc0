// The command is a pipeline: one source thread, the detector thread (the only
// one that calls the grabber) and outputs behind the small interface below.
// Settings (settings.hpp) change only through their table, so options, the
// config file, the web page, OSC and MQTT validate alike.
#pragma once

#include "settings.hpp"
#include "zones.hpp"

#include <nlohmann/json_fwd.hpp>
#include <opencv2/core/mat.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tool {

// A frame's picture for the outputs that show one.  The detector works on a
// small picture; the decoded frame is converted to BGR only when an output
// asks for it, once per frame.
class PictureSource {
  public:
    virtual ~PictureSource() = default;
    virtual const cv::Mat &bgr() const = 0;
};

// What FrameInfo holds: a picture at hand, or one made on the first use.
class PictureRef {
  public:
    PictureRef() = default;
    PictureRef(std::nullptr_t) {}
    PictureRef(const cv::Mat *picture) : mat_(picture) {}
    explicit PictureRef(const PictureSource *source) : source_(source) {}
    explicit operator bool() const { return mat_ || source_; }
    const cv::Mat &operator*() const { return mat_ ? *mat_ : source_->bgr(); }
    const cv::Mat *operator->() const { return &**this; }

  private:
    const cv::Mat *mat_ = nullptr;
    const PictureSource *source_ = nullptr;
};

// One processed frame, as every output sees it.  Pointers are valid during
// the call only; an output that keeps something copies it.
struct FrameInfo {
    long frame = 0;       // processed frames from 0, across loops and reconnects
    long sourceFrame = 0; // position in the source
    double time = 0.0;    // media seconds
    int32_t cols = 0, rows = 0;
    const int32_t *cells = nullptr; // the command's decision, +1 / -1, row by row
    const float *levels = nullptr;  // the library's levels, row by row
    // Cells that moved against the frame before (1, else 0), row by row,
    // when the rule looked at the picture.
    const uint8_t *moving = nullptr;
    // Cells the busy-cell rule holds busy (1, else 0), row by row, with --busy.
    const uint8_t *busy = nullptr;
    long active = 0;
    double change = 0.0; // share of the picture that changed
    PictureRef picture;  // the frame, 8-bit BGR at the decoded size (see PictureSource)
    double fps = 0.0;
    const std::vector<ZoneState> *zones = nullptr; // each zone's state; null or empty: none
};

struct Event {
    long seq = 0;     // from 1, given by the pipeline
    std::string kind; // motion_start, motion_end, light_change, source_lost, ...
    std::string zone; // a motion event of one zone; empty for the whole picture
    long frame = 0;
    double time = 0.0;
    std::string wall; // ISO 8601 UTC, given by the pipeline
    std::vector<Cell> cells;
    std::optional<double> peak;
    std::string snapshot, clip, reason;
};

// What the outputs may know of the run once the source is open.
struct RunInfo {
    std::string source; // as the messages name it
    bool live = false;
    long totalFrames = 0;                      // frames a file will give, 0 when unknown or live
    double fps = 0.0;                          // the source's own rate, 0 when unknown
    int32_t width = 0, height = 0;             // the source's picture
    int32_t detectWidth = 0, detectHeight = 0; // the working picture
};

struct Summary {
    long frames = 0;
    double fps = 0.0;
    int32_t cols = 0, rows = 0;
    std::vector<double> shares; // per cell, share of frames active
    int status = 0;             // the exit status so far
    bool sourceEnded = false;   // the run ended because the source came to its end
    long corrupt = 0;           // packets the decoder refused, frames it gave with errors
};

// The run's health and counters, shared by the pipeline: the detector
// writes them, and the outputs that report them (/healthz, /metrics, MQTT's
// problem sensor, zones) read them from any thread.
class RunState {
  public:
    // True from source_lost (or source_gave_up) until source_back.  No frame
    // arrives meanwhile, so motion reports off everywhere.
    bool sourceDown() const { return sourceDown_; }
    // The event kind that put the source down; empty while it is up.
    std::string downReason() const;
    void setSourceDown(bool down, const std::string &reason = {});

    std::atomic<long> frames{0};        // processed
    std::atomic<long> droppedFrames{0}; // frames of a live source left for a newer one
    std::atomic<long> reconnects{0};    // source_back events
    std::atomic<double> decodeSeconds{0.0}, detectionSeconds{0.0};
    std::atomic<int> mqttConnected{-1}; // -1: no MQTT output
    std::atomic<long> mqttDropped{0};   // messages MQTT left out or dropped
    void countEvent(const std::string &kind);
    std::map<std::string, long> eventCounts() const;
    // The dashboard's address for a browser, once it serves; empty without.
    void setPageUrl(std::string url);
    std::string pageUrl() const;

  private:
    std::atomic<bool> sourceDown_{false};
    mutable std::mutex mutex_; // all below
    std::string downReason_, pageUrl_;
    std::map<std::string, long> events_;
};

// What an output may do back into the pipeline.
struct OutputContext {
    std::function<void(Event)> emit; // from the detector thread only
    SettingsHub *settings = nullptr;
    RunState *state = nullptr; // null when an output runs alone (tests)
};

class Output {
  public:
    virtual ~Output() = default;
    // Once, when the source has opened and `run` is filled in.
    virtual void opened(const RunInfo &) {}
    // Called on the detector thread; must not block for long.
    virtual void frame(const FrameInfo &) {}
    virtual void event(const Event &) {}
    virtual void finish(const Summary &) {}
    // An English message once the output has failed (a write error): the
    // command then ends with exit status 1.
    virtual std::optional<std::string> failure() const { return std::nullopt; }
};

// The JSON lines of --json and of the web page's /events, in one place.
// `dropped`, when above 0, is written as "dropped":N: the frames a reader
// of /events missed before this one.
std::string frameJsonLine(const FrameInfo &frame, bool binary, long dropped = 0);
// The highest level of a frame, when it has levels.
std::optional<double> peakLevel(const FrameInfo &frame);
std::string eventJsonLine(const Event &event);
// The line of the source's opening: {"type":"opened",...} with its sizes.
std::string openedJsonLine(const RunInfo &run);
// The same two as JSON values, for documents that hold them (the page's
// state): equal, as JSON, to the lines.
nlohmann::ordered_json frameJson(const FrameInfo &frame, bool binary);
// A level as a JSON value: the double whose shortest text is the float's
// (0.1, not 0.10000000149011612), as the lines write it.
double levelValue(float level);
nlohmann::ordered_json eventJson(const Event &event);

} // namespace tool
