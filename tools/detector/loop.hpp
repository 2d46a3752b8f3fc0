// The detector: the one thread that calls the grabber.  It takes frames from
// the source thread, applies settings changes between two frames, runs the
// library's processing step on each frame, and hands every output the frame
// with its cells and levels, the events, and the summary at the end.
#pragma once

#include "detector/cell_rule.hpp"
#include "pipeline.hpp"
#include "source/ffmpeg_source.hpp"
#include "source/source_thread.hpp"

#include <opencv2/core/mat.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tool {

// The last frame and the reference, for pictures written at the end; filled
// in just before Output::finish().
struct FinalPictures {
    cv::Mat frame;                   // the last processed frame, BGR; empty if none
    std::vector<int32_t> cells;      // its cells, row by row
    std::vector<float> levels;       // their levels, row by row; empty without
    std::vector<float> activeLevels; // per cell, its mean level while active
    cv::Mat reference;               // the reference, BGR
    int32_t cols = 0, rows = 0;
    std::vector<Zone> zones; // outlined on the heat map
};

struct LoopConfig {
    bool realtime = false; // play a file at its own rate
    double fpsCap = 0.0;   // at most this many frames a second; 0 none
    long frames = 0;       // stop after this many; 0 runs to the end
    long renew = 0;        // a new reference every `renew` frames; 0 never
};

// The decoded frame of the frame in hand as 8-bit BGR at the source's size
// (`width` x `height`; a frame the decoder made smaller is scaled up),
// converted only when an output asks for it; the working picture itself when
// that is the source's own size.
class DecodedPicture : public PictureSource {
  public:
    void set(const SourceItem &item, bool native, int32_t width, int32_t height);
    const cv::Mat &bgr() const override;

  private:
    const cv::Mat *working_ = nullptr;
    const AVFrame *decoded_ = nullptr;
    int32_t width_ = 0, height_ = 0;
    mutable bool made_ = false;
    mutable cv::Mat full_;
    mutable FrameScaler scaler_;
};

class DetectorLoop {
  public:
    DetectorLoop(SourceThread &source, SettingsHub &settings, LoopConfig config,
                 FinalPictures &pictures);
    ~DetectorLoop();

    void setOutputs(std::vector<std::unique_ptr<Output>> *outputs) { outputs_ = outputs; }
    // The run's health and counters, kept up to date from here.
    void setRunState(RunState *state) { state_ = state; }
    // Opens the grabber for frames of the source's size; "" or the reason it
    // cannot (an exit status of 1).
    std::optional<std::string> start(int32_t width, int32_t height);
    // Processes until the source ends, --frames is reached, a stop is asked
    // for or an output fails.  Returns the exit status so far.
    int run();
    // The summary to every output, then the grabber is closed.  Returns the
    // final exit status.
    int finish(int status);

    // Gives an event its number, wall time, frame and media time, and hands it
    // to every output.  DetectorLoop thread only.
    void emit(Event event);

  private:
    void deliver(Event event);
    bool applySettings(bool first);
    // Opens the grabber for pictures of `width` x `height` with the settings
    // in force; "" or the reason it cannot.
    std::optional<std::string> openGrabber(int32_t width, int32_t height);
    void processFrame(const SourceItem &item);
    void pace(const SourceItem &item);
    int checkOutputs(int status);

    SourceThread &source_;
    SettingsHub &hub_;
    LoopConfig config_;
    FinalPictures &pictures_;
    std::vector<std::unique_ptr<Output>> *outputs_ = nullptr;
    RunState *state_ = nullptr;
    bool started_ = false;
    // Events an output emits while the others still take one: each output
    // sees every event in the order of their numbers.
    bool emitting_ = false;
    std::vector<Event> emitLater_;

    Settings settings_;
    CellRule decision_;      // the command's rule on the library's table
    double sourceFps_ = 0.0; // for the settings given in seconds
    // The source's picture and the working picture, from the open and each
    // Resized note; and the size the grabber is open for.
    int32_t sourceWidth_ = 0, sourceHeight_ = 0;
    WorkingSize working_;
    int32_t grabberWidth_ = 0, grabberHeight_ = 0;
    int32_t cols_ = 0, rows_ = 0;
    std::vector<int32_t> cells_;       // the command's decision
    std::vector<ZoneState> zones_;     // each zone's state on the frame in hand
    std::vector<long> activeFrames_;   // per cell, frames it was active
    std::vector<double> activeLevels_; // per cell, the sum of its levels while active
    long framesOnGrid_ = 0;            // frames since the grid last changed
    long processed_ = 0;
    long seq_ = 0;
    double lastTime_ = 0.0;
    bool havePicture_ = false;
    DecodedPicture picture_; // the frame in hand, for the outputs
    FrameScaler mapper_;     // the decoded frame onto the working picture
    int heldSlot_ = -1;
    bool renewPending_ = false;
    bool sourceEnded_ = false; // the source said it had no more frames
    int status_ = 0;

    bool inFrame_ = false; // inside the outputs' frame() calls
    bool failed_ = false;  // an output reported a failure
    std::chrono::steady_clock::time_point startedAt_{};
    // Pacing: the wall time the media clock started at, and the last frame's.
    bool paced_ = false;
    std::chrono::steady_clock::time_point paceStart_{}, lastDue_{};
    double paceMediaStart_ = 0.0;
};

} // namespace tool
