/*
 * Scores per-cell motion detectors against the scenes' known truth. Each detector keeps its own
 * reference between calls of frame(), makes a full-size mask from the picture and reduces it to
 * the grid with cellsOf, so one instance must see a single scene's frames in order. run feeds
 * them, times them and counts hits and misses; the cells it stores in `said` are what
 * secondsToClear and secondsSeen read afterwards, under the same frame numbers.
 */
#include "detectors.hpp"

#include <opencv2/imgproc.hpp>
#include <opencv2/video/background_segm.hpp>

#include <algorithm>
#include <chrono>

namespace scenes {
namespace {

// Cells with at least 5 % of their pixels set in `mask`.
void cellsOf(const cv::Mat &mask, std::vector<uint8_t> &cells) {
    // Whole division: pixels left over at the right and bottom edges belong to no cell.
    const int cw = mask.cols / kCols, ch = mask.rows / kRows;
    cells.assign(size_t(kCols) * kRows, 0);
    // In a cell of 400 pixels, 20 set give 400 >= 400 and it is active; 19 give 380 and it is not.
    for (int i = 0; i < kRows; ++i)
        for (int j = 0; j < kCols; ++j)
            cells[size_t(i) * kCols + j] =
                cv::countNonZero(mask(cv::Rect(j * cw, i * ch, cw, ch))) * 20 >= cw * ch;
}

// An OpenCV background subtractor at its defaults, read per cell.
template <class Model> class Subtractor : public CellDetector {
  public:
    explicit Subtractor(cv::Ptr<Model> model) : model_(std::move(model)) {}
    void frame(const Frame &f, std::vector<uint8_t> &cells) override {
        // apply also teaches the model, so each frame may be fed only once.
        model_->apply(f.bgr, mask_);
        cv::compare(mask_, 255, foreground_, cv::CMP_EQ);
        cellsOf(foreground_, cells);
    }

  private:
    cv::Ptr<Model> model_;
    cv::Mat mask_, foreground_;
};

// A pixel changed when its largest channel difference reaches 30.
void changedPixels(const cv::Mat &a, const cv::Mat &b, cv::Mat &diff, cv::Mat &changed) {
    // Differences of (10, 30, 5) count as 30 and pass; (29, 29, 29) does not, since channels are
    // never summed.
    cv::absdiff(a, b, diff);
    cv::Mat channels[3];
    cv::split(diff, channels);
    cv::max(channels[0], channels[1], channels[0]);
    cv::max(channels[0], channels[2], channels[0]);
    cv::compare(channels[0], 30, changed, cv::CMP_GE);
}

class RunningAverage : public CellDetector {
  public:
    void frame(const Frame &f, std::vector<uint8_t> &cells) override {
        if (average_.empty())
            f.bgr.convertTo(average_, CV_32FC3);
        // The average stays in floats because a twentieth of a small difference would be lost in 8
        // bits.
        average_.convertTo(reference_, CV_8UC3);
        changedPixels(f.bgr, reference_, diff_, changed_);
        // Most of the picture at once is light: the average starts again
        // from this frame and nothing is reported.
        if (cv::countNonZero(changed_) > 0.8 * double(changed_.total())) {
            // Without the restart a step of 60 would stay at or above 30 until 14 frames had been
            // blended in.
            f.bgr.convertTo(average_, CV_32FC3);
            cells.assign(size_t(kCols) * kRows, 0);
            return;
        }
        cellsOf(changed_, cells);
        // Learns after judging, so a frame is never compared with itself.
        cv::accumulateWeighted(f.bgr, average_, 0.05);
    }

  private:
    cv::Mat average_, reference_, diff_, changed_;
};

class PreviousFrame : public CellDetector {
  public:
    void frame(const Frame &f, std::vector<uint8_t> &cells) override {
        if (previous_.empty())
            f.bgr.copyTo(previous_);
        changedPixels(f.bgr, previous_, diff_, changed_);
        cellsOf(changed_, cells);
        // A deep copy is needed: run reuses one buffer for warm frames, and a shared header would
        // compare each frame with itself.
        f.bgr.copyTo(previous_);
    }

  private:
    cv::Mat previous_, diff_, changed_;
};

} // namespace

std::unique_ptr<CellDetector> makeMog2() {
    return std::make_unique<Subtractor<cv::BackgroundSubtractorMOG2>>(
        cv::createBackgroundSubtractorMOG2());
}
std::unique_ptr<CellDetector> makeKnn() {
    return std::make_unique<Subtractor<cv::BackgroundSubtractorKNN>>(
        cv::createBackgroundSubtractorKNN());
}
std::unique_ptr<CellDetector> makeRunningAverage() {
    return std::make_unique<RunningAverage>();
}
std::unique_ptr<CellDetector> makePreviousFrame() {
    return std::make_unique<PreviousFrame>();
}

std::vector<Frame> framesOf(const Scene &scene) {
    std::vector<Frame> frames;
    frames.reserve(size_t(scene.frames()));
    for (int k = 0; k < scene.frames(); ++k)
        frames.push_back(scene.frame(k));
    return frames;
}

Run run(const std::vector<Frame> &frames, CellDetector &detector,
        std::vector<std::vector<uint8_t>> *said, Frames how) {
    Run r;
    std::vector<uint8_t> cells;
    Frame decoded;
    double seconds = 0;
    for (size_t k = 0; k < frames.size(); ++k) {
        const Frame *in = &frames[k];
        if (how == Frames::Warm) {
            frames[k].bgr.copyTo(decoded.bgr);
            decoded.time = frames[k].time;
            in = &decoded;
        }
        // The clock covers the detector alone, not the warm copy above.
        const auto start = std::chrono::steady_clock::now();
        detector.frame(*in, cells);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The first frame is stored too, though not scored, so that said[k] matches frames[k].
        if (said)
            said->push_back(cells);
        if (k == 0)
            continue;
        for (size_t c = 0; c < cells.size(); ++c) {
            const bool truth = frames[k].truth[c], said = cells[c];
            r.score.tp += truth && said;
            r.score.fp += !truth && said;
            r.score.fn += truth && !said;
        }
    }
    r.msPerFrame = frames.empty() ? 0 : 1000.0 * seconds / double(frames.size());
    return r;
}

// The slowest cell decides. With `until` 140, last covered at frame 79 and last reported at 99,
// left is 80 and quiet 100: 20 frames.
double secondsToClear(const std::vector<Frame> &frames,
                      const std::vector<std::vector<uint8_t>> &said,
                      const std::vector<size_t> &cells, int until) {
    double worst = 0;
    for (size_t c : cells) {
        int left = until; // the first frame of the uncovered stretch that lasts to `until`
        while (left > 0 && frames[size_t(left - 1)].coverage[c] == 0)
            --left;
        int quiet = until;
        while (quiet > left && !said[size_t(quiet - 1)][c])
            --quiet;
        // Still active on the last frame before `until`: one such cell makes the whole answer -1.
        if (quiet == until && until > 0 && said[size_t(until - 1)][c])
            return -1;
        worst = std::max(worst, (quiet - left) / kFps);
    }
    return worst;
}

// A miss at `from` itself gives 0, which is why "never" has to be negative.
double secondsSeen(const std::vector<Frame> &frames, const std::vector<std::vector<uint8_t>> &said,
                   int from) {
    for (size_t k = size_t(from); k < frames.size(); ++k)
        for (size_t c = 0; c < frames[k].truth.size(); ++c)
            if (frames[k].truth[c] && !said[k][c])
                return (double(k) - from) / kFps;
    return -1;
}

} // namespace scenes
