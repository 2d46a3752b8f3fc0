// The command's own rule on top of the library's cell table: a cell needs at
// least one changed pixel, masked cells stay quiet, --hold keeps a cell lit
// for a while, and a change of most of the picture is light, not motion.
// Everything here runs on the detector thread, the only one that calls the
// grabber.
#pragma once

#include "detector/busy_cells.hpp"
#include "detector/mask_picture.hpp"
#include "detector/still_regions.hpp"
#include "pipeline.hpp"

#include <opencv2/core/mat.hpp>
#include <vedrano.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tool {

// With learning on, a pixel that stays changed joins the reference only after
// this long (or --learn, if longer): someone who stands still stays seen,
// while ghosts and large changes that stopped are taken in by StillRegions.
inline constexpr double kPresenceSeconds = 30.0;

// The frame rate assumed when a source does not tell its own.
inline constexpr double kFallbackFps = 25.0;

// What the settings ask of the library, for a source of `fps` frames a
// second.  Learn seconds are a time constant: quiet pixels close 1 - 1/e of
// their gap to the scene in that time; a pixel that stays changed joins the
// reference after kPresenceSeconds (or learn, if longer).  Shake on
// tolerates two pixels.
struct LibraryPlan {
    int32_t channel = 0; // VEDRANO_CHANNEL_*
    float rate = 0.0f;
    int32_t acceptFrames = 0;
    int32_t shakeRadius = 0;
    int32_t learningBands = 1; // rows of the reference updated a band a frame
    // Each frame scaled back to the reference's exposure before comparing:
    // on whenever light changes are looked for (--light-change below 1).
    bool gainCompensation = false;
    // The delta raised with the sensor's noise and lowered for a dark
    // reference (vedranoSetAdaptiveDelta), with the light rules too.
    float noiseFactor = 0.0f, darkLevel = 0.0f;
};
// `height`: the picture's rows (0: unknown), which the learning bands follow.
LibraryPlan libraryPlan(const Settings &settings, double fps, int32_t height = 0);

// Applies a plan to the open grabber and switches levels on.  Call it after
// setGrid and whenever the settings change.  An English message when the
// library refuses.
std::optional<std::string> applyToLibrary(const LibraryPlan &plan);

// The warnings the command prints once before processing, each one line.
std::vector<std::string> setupWarnings(const Settings &settings, int32_t width, int32_t height);

class CellRule {
  public:
    // Takes the settings after setGrid and at every change: the library plan,
    // the mask (the picture re-applied at the current grid size, --ignore and
    // hand-masked cells), hold and light change.  Clears held cells when the
    // grid changes.  An English message when the mask picture or the library
    // fails; the previous mask then stays.
    std::optional<std::string> configure(const Settings &settings, double fps);
    // Only the hand-masked cells changed: the mask is made again from them
    // and the rest of the last configure(), and nothing else is reset.
    std::optional<std::string> setHandMask(const CellSet &hand);

    // After a successful process(): reads the library's table, counts, levels
    // and change share and fills `frame`'s cells, levels, active and change.
    // `frame.time` (media seconds), cols and rows must be set; with
    // `frame.picture` (the frame just processed) the rules that look at
    // pixels run too: still changes, and a switch to infrared.  When the
    // picture changed as a whole it asks for a new reference and returns the
    // light_change event to report (seq and wall left to the pipeline).
    std::optional<Event> apply(FrameInfo &frame);

    // The rule itself, on tables the caller holds (the library's +1/-1 table
    // and counts, row by row).  Fills cells(); true for a light change.
    bool decide(const int32_t *table, const int32_t *counts, double change, double time);

    // A new reference was taken on request: nothing is held any more.
    void referenceTaken();

    // The source's picture size, which a mask picture is laid on (cells
    // then mask alike at every working size); 0 x 0: the reference's.
    void setSourceSize(int32_t width, int32_t height) {
        sourceWidth_ = width;
        sourceHeight_ = height;
    }

    const std::vector<int32_t> &cells() const { return cells_; }
    const std::vector<uint8_t> &mask() const { return mask_; }

  private:
    // Whether the changed cells cover at least half the picture and reach
    // across three quarters of its columns and of its rows.
    bool spreadWide(const int32_t *table);
    // Whether the picture lost or gained its colour against the reference
    // (a camera switching to infrared and back).
    bool colourSwitched(const cv::Mat &picture) const;
    // Active cells whose changed pixels are mostly a shadow (every channel
    // darker by a like share) go quiet.
    // Gives the library `base` (the picture's and --ignore's cells) with
    // `hand` on top; keeps both when it takes them.
    std::optional<std::string> combineMask(const std::vector<uint8_t> &base, const CellSet &hand);
    void dropShadows(const cv::Mat &picture, const ImageRecord &reference, const float gains[3]);
    // Quiet cells whose reference is dark are looked at again, sampled, at
    // a delta lowered by their own light: dark clothes on a dark floor keep
    // the contrast a bright part of the picture would give them.  The shadow
    // test after it keeps the picture's delta, so a cell lit so stays lit
    // only with a few pixels of full contrast of its own, not for a slight
    // drift of the dark alone.
    void lightDarkCells(const cv::Mat &picture, const ImageRecord &reference, const int32_t *counts,
                        const int32_t scale[3], double time);
    // Quiet cells beside active ones, and beside those they light, are
    // counted again at a lower delta: a large object whose plain middle
    // changes little (a door swinging) is seen whole, while weak change with
    // no strong change beside it is not.
    void growFromActive(const cv::Mat &picture, const ImageRecord &reference,
                        const int32_t scale[3], double time);
    // Samples of cell `k` (every few pixels and rows) that differ from the
    // reference by `delta` at least under the channel rule and the shake
    // tolerance as the library judges them, the frame scaled by `scale`
    // (1/256); in pixels at the sampling's scale, counted until `need`.
    // `radius`: the shake tolerance, 0 for none; `skipShadows` leaves out
    // pixels darker by a like share in every channel.
    int64_t changedSamples(const cv::Mat &picture, const ImageRecord &reference, size_t k,
                           const int32_t scale[3], int32_t delta, int64_t need, bool skipShadows,
                           int32_t radius) const;

    int32_t cols_ = 0, rows_ = 0;
    int32_t sourceWidth_ = 0, sourceHeight_ = 0;
    LibraryPlan plan_;
    double hold_ = 0.0, lightChange_ = 1.0;
    std::string maskFile_;
    cv::Mat maskPicture_;
    std::vector<uint8_t> mask_;
    std::vector<uint8_t> base_, next_; // the mask without the hand's cells; the one being made
    std::vector<int32_t> cells_;
    std::vector<double> lastChange_; // media time of each cell's last change
    std::vector<uint8_t> inColumn_, inRow_;
    StillRegions still_;
    BusyCells busy_; // with the command's own rules and --busy above 0
    std::vector<uint8_t> renew_;
    bool stillRule_ = false;       // with learning on
    int64_t needed_ = 0;           // pixels a cell needs
    int64_t comeOn_ = 0;           // pixels a quiet cell needs to come on
    std::vector<uint8_t> on_;      // cells changed at the last frame
    std::vector<uint8_t> wasOn_;   // on_ before the frame at hand
    std::vector<float> cellLight_; // each cell's mean brightness in the reference
    std::vector<uint8_t> tested_;  // scratch of growFromActive
    std::vector<size_t> grow_, region_;
    std::vector<int64_t> calmShares_;
    float noise_ = -1.0f;              // the library's measure of the sensor's noise
    const cv::Mat *picture_ = nullptr; // the frame while decide() runs, when known
    bool gainJump_ = false;            // the gain moved far since the frame before
    float lastGains_[3] = {1.0f, 1.0f, 1.0f};
    int32_t delta_ = 30;
    int32_t stepDelta_ = 30; // the library's delta for the frame at hand
    long active_ = 0;
};

} // namespace tool
