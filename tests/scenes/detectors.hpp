// Detectors scored on the scenes: the command's rule (command_rule.hpp) and
// its peers, OpenCV's MOG2, a running average and previous-frame
// differencing, all reduced to the same cells.
#pragma once

#include "scenes.hpp"

#include <memory>
#include <string>
#include <vector>

namespace scenes {

class CellDetector {
  public:
    virtual ~CellDetector() = default;
    // One frame in; `cells` out, kRows x kCols row by row, 1 active.
    virtual void frame(const Frame &f, std::vector<uint8_t> &cells) = 0;
};

// MOG2 at its defaults; a cell is active when at least 5 % of its pixels
// are foreground (255; shadows, 127, do not count).
std::unique_ptr<CellDetector> makeMog2();
// KNN at its defaults, read the same way.
std::unique_ptr<CellDetector> makeKnn();
// A running average (rate 0.05; when more than 80 % of the picture changes
// it starts again from the frame and reports nothing, as recorders do) and
// the previous frame as references; a pixel changed when a channel differs
// by 30, a cell at 5 % of its pixels.
std::unique_ptr<CellDetector> makeRunningAverage();
std::unique_ptr<CellDetector> makePreviousFrame();

struct Score {
    long tp = 0, fp = 0, fn = 0;
    double precision() const { return tp + fp ? double(tp) / double(tp + fp) : 1.0; }
    double recall() const { return tp + fn ? double(tp) / double(tp + fn) : 1.0; }
    double f1() const { return tp + fp + fn ? 2.0 * tp / double(2 * tp + fp + fn) : 1.0; }
};

struct Run {
    Score score;
    // The detector's own work per frame.  Warm: each frame is first copied
    // into one buffer, as a decoder leaves it in the cache just before the
    // detector sees it.  Cold: the frames made beforehand are read where
    // they lie, most of them in main memory.
    double msPerFrame = 0;
};

enum class Frames { Warm, Cold };

// All frames of a scene, made once.
std::vector<Frame> framesOf(const Scene &scene);

// Feeds every frame; scores every frame after the first (the first is every
// detector's reference).  `said`, when given, receives each frame's cells.
Run run(const std::vector<Frame> &frames, CellDetector &detector,
        std::vector<std::vector<uint8_t>> *said = nullptr, Frames how = Frames::Warm);

// Seconds from the moment `cells` stop being covered (for good, before frame
// `until`) to the moment the detector lets all of them go quiet for good;
// -1 when it never does.
double secondsToClear(const std::vector<Frame> &frames,
                      const std::vector<std::vector<uint8_t>> &said,
                      const std::vector<size_t> &cells, int until);

// Seconds from `from` until the detector first misses a truly active cell;
// -1 when it never does.
double secondsSeen(const std::vector<Frame> &frames, const std::vector<std::vector<uint8_t>> &said,
                   int from);

} // namespace scenes
