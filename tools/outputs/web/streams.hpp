// The dashboard's two streams: /events (Server-Sent Events) fanned out to
// every client, and /stream.mjpg, the painted picture encoded only while
// someone watches.  Neither ever makes the detector wait for a viewer.
#pragma once

#include "pipeline.hpp"

#include <httplib.h>
#include <opencv2/core/mat.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tool::web {

// A frame's zone states with the names they point to; a copy points to its own.
struct ZoneCopies {
    std::vector<Zone> names;
    std::vector<ZoneState> states;
    ZoneCopies() = default;
    ZoneCopies(const ZoneCopies &other) : names(other.names), states(other.states) { point(); }
    ZoneCopies &operator=(const ZoneCopies &other) {
        names = other.names;
        states = other.states;
        point();
        return *this;
    }
    void point() {
        for (std::size_t k = 0; k < states.size(); ++k)
            states[k].zone = &names[k];
    }
};

// A frame's values, kept for the page's state and its event stream.
struct FrameCopy {
    long frame = 0, sourceFrame = 0, active = 0;
    double time = 0;
    int32_t cols = 0, rows = 0;
    std::vector<int32_t> cells; // empty: none
    std::vector<float> levels;  // empty: none
    ZoneCopies zones;
    explicit FrameCopy(const FrameInfo &f);
    FrameInfo view() const;
};

class EventFanout {
  public:
    explicit EventFanout(bool binary) : binary_(binary) {}
    // At most one frame waits for a client: a slow one gets the newest, and
    // the next it gets counts those it missed.
    void frame(std::shared_ptr<const FrameCopy> frame);
    // A whole SSE message, never dropped: a client that lets too many wait
    // is let go instead.
    void message(const std::string &text);
    int clients() const { return count_; }
    // Streams to one client until it leaves or stop(); `done` runs at its end.
    void serve(httplib::Response &res, std::function<void()> done);
    void stop();

  private:
    struct Client;
    bool stream(Client &client, httplib::DataSink &sink);

    const bool binary_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> count_{0};
    std::mutex mutex_;
    std::vector<std::shared_ptr<Client>> clients_;
};

class MjpegStream {
  public:
    explicit MjpegStream(double fps) : fps_(fps) {}
    ~MjpegStream() { stop(); }
    void start();
    void stop();
    // The detector's picture with its cells, taken at most at the stream's rate.
    void offer(const FrameInfo &f);
    // This picture from now on, whatever the rate (the run's last).
    void show(const cv::Mat &picture, const std::vector<int32_t> &cells, int32_t cols,
              int32_t rows);
    // The newest picture painted with its cells; empty before the first.
    cv::Mat painted();
    int viewers();
    void serve(httplib::Response &res, std::function<void()> done);

  private:
    void encodeLoop();
    bool stream(httplib::DataSink &sink, uint64_t &last);

    const double fps_;
    std::atomic<bool> stopping_{false};
    std::thread encoder_;
    // The newest sampled picture, swapped in by the detector.
    std::mutex pictureMutex_;
    std::condition_variable pictureReady_;
    cv::Mat front_, back_;
    std::vector<int32_t> cells_;
    int32_t cols_ = 0, rows_ = 0;
    uint64_t pictureSeq_ = 0, encodedSeq_ = 0;
    std::chrono::steady_clock::time_point next_{};
    int viewers_ = 0;
    // The newest JPEG.
    std::mutex jpegMutex_;
    std::condition_variable jpegReady_;
    std::shared_ptr<const std::string> jpeg_;
    uint64_t jpegSeq_ = 0;
};

} // namespace tool::web
