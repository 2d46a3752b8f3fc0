#include "detector/cell_rule.hpp"

#include "text.hpp"

#include <vedrano.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tool {
namespace {

constexpr double kNever = -std::numeric_limits<double>::infinity();
constexpr double kLearningUpdatesPerSecond = 3.0;
constexpr long kMaxLearningBands = 16;
constexpr long kLearningRowsPerFrame = 120;
// A shadow: every channel darker by a like share within these.
constexpr float kShadowDarkest = 0.45f, kShadowLightest = 0.92f, kShadowColourSpread = 0.1f;
// A gain that moves this much from one frame to the next is the lights
// switching, not a drift or auto-exposure.
constexpr float kGainJump = 0.2f;
// The delta rises to this many times the noise of the quiet cells (their
// 90th percentile: about 3 sigma per channel under the any-channel rule, so
// that noise alone lights a few pixels of a cell, never the cell).
constexpr float kNoiseFactor = 1.5f;
// A reference darker than this mean brightness lowers the delta with it.
constexpr float kDarkLevel = 80.0f;
// A quiet cell comes on at this many times the pixels it needs, and stays on
// down to the need: the edge of someone passing a cell by, a few pixels
// over it, does not light it, while someone in it stays seen.
constexpr double kComeOnShare = 1.5;
// Beside a large active region (a quarter of the shown cells, counting the
// cells active at the frame before), a quiet cell is counted again at this
// share of the delta, without the shake tolerance: the plain middle of a
// door swinging changes little against the closed door, and a panel's fine
// texture turning is what the tolerance takes in.  It comes on with the
// pixels a quiet cell needs at the full delta.
constexpr double kWeakDeltaShare = 0.5, kLargeObjectShare = 0.25;
// Unless the calm cells' median share of pixels changed at the weak level is
// above this (a shaking camera, a light the gain did not quite follow), and
// then only with kStandOut times that share.
constexpr double kMostCalmChange = 0.02, kStandOut = 4.0;
// In a picture lit well enough as a whole, a quiet cell darker than this
// share of the picture's mean brightness is counted again at a delta lowered
// by its light against the picture's, raised to kDarkCellPower (contrast
// falls faster than the mean where the light is poor), to kDarkestCellScale
// of the delta at most and never below the noise the library measured.
constexpr double kDarkCellShare = 0.9, kDarkCellPower = 1.5, kDarkestCellScale = 0.1;
// Pixels and rows between the samples of a dark cell's second look (every
// fourth misses a small walker), and of the look at each cell's light.
constexpr int32_t kDarkSampleStep = 3, kLightSampleStep = 8;
// BT.601 weights in 15-bit fixed point, as the library's luma rule.
constexpr int kLumaWeights[3] = {3735, 19235, 9798};

std::string libraryRefused(const char *what) {
    const char *why = vedranoLastError();
    return std::string("the library refused ") + what + (why && *why ? ": " : "") +
           (why ? why : "");
}

// Whether a changed pixel, the frame at the reference's exposure, is darker
// than the reference by a like share in every channel: a shadow, the colour
// kept.
bool shadowLike(const float frame[3], const uint8_t *reference) {
    float lo = 10.0f, hi = 0.0f;
    for (int i = 0; i < 3; ++i) {
        const float bv = reference[i];
        const float ratio = bv >= 24 ? frame[i] / bv : 10.0f;
        lo = std::min(lo, ratio);
        hi = std::max(hi, ratio);
    }
    return lo >= kShadowDarkest && hi <= kShadowLightest && hi - lo <= kShadowColourSpread;
}

} // namespace

LibraryPlan libraryPlan(const Settings &s, double fps, int32_t height) {
    if (!std::isfinite(fps) || fps <= 0)
        fps = kFallbackFps;
    LibraryPlan plan;
    plan.channel = s.channel == Channel::First  ? VEDRANO_CHANNEL_FIRST
                   : s.channel == Channel::Luma ? VEDRANO_CHANNEL_LUMA
                                                : VEDRANO_CHANNEL_ANY;
    if (s.learn > 0) {
        const double frames = s.learn * fps;
        auto count = [](double n) {
            return static_cast<int32_t>(std::clamp(std::lround(n), 1L, long{INT32_MAX}));
        };
        plan.rate = static_cast<float>(-std::expm1(-1.0 / frames));
        plan.acceptFrames = count(std::max(s.learn, kPresenceSeconds) * fps);
        // Each row of the reference is updated about kLearningUpdatesPerSecond
        // times a second, a band of rows a frame: the time constants are
        // seconds, so this follows the scene as every frame would, at a
        // fraction of the work.  Tall pictures at low rates take more bands,
        // so that a frame updates at most about kLearningRowsPerFrame rows
        // (a row is then updated at least once a second at 10 frames a
        // second and 1080 rows).
        const long byRate = std::lround(fps / kLearningUpdatesPerSecond);
        const long byRows = (long{height} + kLearningRowsPerFrame - 1) / kLearningRowsPerFrame;
        plan.learningBands =
            static_cast<int32_t>(std::clamp(std::max(byRate, byRows), 1L, kMaxLearningBands));
    }
    plan.shakeRadius = s.shake ? 2 : 0;
    plan.gainCompensation = s.lightChange < 1.0;
    if (plan.gainCompensation) {
        plan.noiseFactor = kNoiseFactor;
        plan.darkLevel = kDarkLevel;
    }
    return plan;
}

std::optional<std::string> applyToLibrary(const LibraryPlan &plan) {
    if (vedranoSetLevels(1) != 0)
        return libraryRefused("levels");
    if (vedranoSetChannel(plan.channel) != 0)
        return libraryRefused("the channel rule");
    if (vedranoSetLearning(plan.rate, plan.acceptFrames) != 0 ||
        vedranoSetLearningBands(plan.learningBands) != 0)
        return libraryRefused("learning");
    if (vedranoSetShake(plan.shakeRadius) != 0)
        return libraryRefused("shake tolerance");
    if (vedranoSetGainCompensation(plan.gainCompensation ? 1 : 0) != 0)
        return libraryRefused("gain compensation");
    if (vedranoSetAdaptiveDelta(plan.noiseFactor, plan.darkLevel) != 0)
        return libraryRefused("the adaptive delta");
    return std::nullopt;
}

std::vector<std::string> setupWarnings(const Settings &s, int32_t width, int32_t height) {
    std::vector<std::string> lines;
    const Geometry g = geometry(width, height, s.cols, s.rows, static_cast<float>(s.threshold));
    const std::string grid = gridText(s.cols, s.rows);
    const std::string picture = gridText(width, height);
    if (g.cellWidth == 0 || g.cellHeight == 0) {
        lines.push_back("a grid of " + grid + " is finer than the " + picture +
                        " picture: its cells have no pixels and never light up");
    } else if (g.needed == 0) {
        lines.push_back("a threshold of " + rounded(s.threshold) + " needs 0 of the " +
                        std::to_string(static_cast<int64_t>(g.cellWidth) * g.cellHeight) +
                        " pixels of a cell, so one changed pixel lights a cell here and the "
                        "library's own table lights every cell; the smallest threshold that "
                        "needs a pixel is " +
                        rounded(g.smallestThreshold));
    }
    if (g.unexamined > 0 && g.cellWidth > 0 && g.cellHeight > 0) {
        int32_t right = g.right, bottom = g.bottom, r = 0, b = 0;
        if (vedranoGetCoverage(&r, &b) == 0) { // the library's word, when a grid is open
            right = r;
            bottom = b;
        }
        const int64_t pixels = static_cast<int64_t>(right) * height +
                               static_cast<int64_t>(bottom) * width -
                               static_cast<int64_t>(right) * bottom;
        lines.push_back("the " + grid + " grid leaves " + std::to_string(pixels) +
                        " pixels of the " + picture + " picture unexamined (" +
                        std::to_string(right) + " columns at the right, " + std::to_string(bottom) +
                        " rows at the bottom)");
    }
    return lines;
}

std::optional<std::string> CellRule::configure(const Settings &s, double fps) {
    if (!myGrabber || !getBaseFrame() || !getGrid())
        return std::string("no grid is open");
    const int32_t cols = myGrabber->gridCols, rows = myGrabber->gridRows;
    const ImageRecord &reference = *getBaseFrame();
    const size_t n = static_cast<size_t>(cols) * rows;
    if (cols != cols_ || rows != rows_ || cells_.size() != n) {
        cols_ = cols;
        rows_ = rows;
        cells_.assign(n, -1);
        lastChange_.assign(n, kNever);
        mask_.assign(n, 0); // until the new grid's mask is made
        active_ = 0;
    }
    hold_ = s.hold;
    lightChange_ = s.lightChange;
    stillRule_ = s.learn > 0;
    needed_ =
        geometry(reference.width, reference.height, cols, rows, static_cast<float>(s.threshold))
            .needed;
    delta_ = s.delta;
    on_.assign(n, 0);
    wasOn_.assign(n, 0);
    cellLight_.assign(n, 0.0f);
    // With the command's own rules; the plain rule's cells are the library's.
    comeOn_ = s.learn > 0 || s.lightChange < 1.0
                  ? static_cast<int64_t>(std::ceil(static_cast<double>(needed_) * kComeOnShare))
                  : 0;
    still_.reset(cols, rows, s.delta);
    busy_.reset(cols, rows, s.learn > 0 || s.lightChange < 1.0 ? s.busy : 0.0);
    renew_.assign(n, 0);

    if (s.maskFile != maskFile_) {
        cv::Mat picture;
        if (!s.maskFile.empty()) {
            auto loaded = loadMaskPicture(s.maskFile);
            if (auto *error = std::get_if<std::string>(&loaded))
                return *error;
            picture = std::get<cv::Mat>(loaded);
        }
        maskFile_ = s.maskFile;
        maskPicture_ = picture;
    }
    const bool sized = sourceWidth_ > 0 && sourceHeight_ > 0;
    std::vector<uint8_t> mask = maskCells(maskPicture_, sized ? sourceWidth_ : reference.width,
                                          sized ? sourceHeight_ : reference.height, cols, rows);
    for (const auto &[c, r] : s.ignore)
        if (c >= 0 && r >= 0 && c < cols && r < rows)
            mask[static_cast<size_t>(r) * cols + c] = 1;
    if (auto error = combineMask(mask, s.handMask))
        return error;
    plan_ = libraryPlan(s, fps, reference.height);
    return applyToLibrary(plan_);
}

std::optional<std::string> CellRule::setHandMask(const CellSet &hand) {
    if (!myGrabber || !getGrid() || base_.size() != mask_.size())
        return std::string("no grid is open");
    return combineMask(base_, hand);
}

std::optional<std::string> CellRule::combineMask(const std::vector<uint8_t> &base,
                                                 const CellSet &hand) {
    next_.assign(base.begin(), base.end());
    if (hand.cols() == cols_ && hand.rows() == rows_) {
        const uint8_t *in = hand.bytes().data();
        for (size_t k = 0; k < next_.size(); ++k)
            next_[k] |= in[k];
    }
    const bool any = std::find(next_.begin(), next_.end(), 1) != next_.end();
    if (vedranoSetMask(any ? next_.data() : nullptr, static_cast<int32_t>(next_.size())) != 0)
        return libraryRefused("the cell mask");
    if (&base != &base_)
        base_ = base;
    mask_.swap(next_);
    return std::nullopt;
}

bool CellRule::spreadWide(const int32_t *table) {
    if (!table || cols_ < 1 || rows_ < 1)
        return true;
    std::vector<uint8_t> &inColumn = inColumn_, &inRow = inRow_;
    inColumn.assign(static_cast<size_t>(cols_), 0); // sized once per grid
    inRow.assign(static_cast<size_t>(rows_), 0);
    long changed = 0, shown = 0;
    for (int32_t r = 0; r < rows_; ++r)
        for (int32_t c = 0; c < cols_; ++c) {
            const size_t k = static_cast<size_t>(r) * cols_ + c;
            if (mask_[k])
                continue;
            ++shown;
            if (table[k] != 1)
                continue;
            ++changed;
            inColumn[static_cast<size_t>(c)] = inRow[static_cast<size_t>(r)] = 1;
        }
    const auto spanned = [](const std::vector<uint8_t> &lines) {
        return 4 * std::count(lines.begin(), lines.end(), 1) >= 3 * static_cast<long>(lines.size());
    };
    return 2 * changed >= shown && spanned(inColumn) && spanned(inRow);
}

bool CellRule::colourSwitched(const cv::Mat &picture) const {
    const ImageRecord *reference = getBaseFrame();
    if (picture.empty() || picture.type() != CV_8UC3 || !reference || !reference->buffer ||
        picture.cols != reference->width || picture.rows != reference->height)
        return false;
    // The mean spread of the channels, sampled: near 0 in a grey picture.
    const auto colourOf = [](const uint8_t *p) {
        return std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]});
    };
    const std::size_t step = static_cast<std::size_t>(reference->bufWidth) * 3;
    double now = 0, before = 0;
    for (int y = 4; y < picture.rows; y += 8)
        for (int x = 4; x < picture.cols; x += 8) {
            now += colourOf(picture.ptr<uint8_t>(y) + 3 * x);
            before += colourOf(reference->buffer + static_cast<std::size_t>(y) * step + 3 * x);
        }
    return now < 0.4 * before || before < 0.4 * now;
}

void CellRule::dropShadows(const cv::Mat &picture, const ImageRecord &reference,
                           const float gains[3]) {
    const int32_t cw = reference.width / cols_, ch = reference.height / rows_;
    if (cw < 2 || ch < 2 || needed_ <= 0)
        return;
    const std::size_t step = static_cast<std::size_t>(reference.bufWidth) * 3;
    float scale[3];
    for (int b = 0; b < 3; ++b)
        scale[b] = 1.0f / std::max(gains[b], 0.05f);
    for (size_t k = 0; k < cells_.size(); ++k) {
        if (cells_[k] != 1)
            continue;
        const int32_t r = static_cast<int32_t>(k) / cols_, c = static_cast<int32_t>(k) % cols_;
        // Counted at the sampling's scale; a cell stops being looked at as
        // soon as it has enough that is not shadow (most cells with people).
        long object = 0;
        for (int32_t y = r * ch; y < (r + 1) * ch && object * 4 < needed_; y += 2) {
            const uint8_t *f = picture.ptr<uint8_t>(y);
            const uint8_t *b = reference.buffer + static_cast<std::size_t>(y) * step;
            for (int32_t x = c * cw; x < (c + 1) * cw; x += 2) {
                float fv[3];
                bool changed = false;
                for (int i = 0; i < 3; ++i) {
                    fv[i] = f[3 * x + i] * scale[i];
                    changed = changed || std::abs(fv[i] - b[3 * x + i]) >= stepDelta_;
                }
                if (!changed)
                    continue;
                object += !shadowLike(fv, b + 3 * x);
            }
        }
        if (object * 4 < needed_) {
            cells_[k] = -1;
            on_[k] = 0;
            --active_;
        }
    }
}

int64_t CellRule::changedSamples(const cv::Mat &picture, const ImageRecord &reference, size_t k,
                                 const int32_t scale[3], int32_t delta, int64_t need,
                                 bool skipShadows, int32_t radius) const {
    const int32_t cw = reference.width / cols_, ch = reference.height / rows_;
    const std::size_t step = static_cast<std::size_t>(reference.bufWidth) * 3;
    const auto refAt = [&](int32_t x, int32_t y, int b) {
        return int{reference.buffer[static_cast<std::size_t>(y) * step + 3 * x + b]};
    };
    const auto judge = [&](const int d[3]) {
        return plan_.channel == VEDRANO_CHANNEL_FIRST ? d[0]
               : plan_.channel == VEDRANO_CHANNEL_LUMA
                   ? (d[0] * kLumaWeights[0] + d[1] * kLumaWeights[1] + d[2] * kLumaWeights[2] +
                      (1 << 14)) >>
                         15
                   : std::max({d[0], d[1], d[2]});
    };
    const int32_t x0 = static_cast<int32_t>(k) % cols_ * cw,
                  y0 = static_cast<int32_t>(k) / cols_ * ch;
    const int64_t perSample = int64_t{kDarkSampleStep} * kDarkSampleStep;
    int64_t changed = 0;
    for (int32_t y = y0 + kDarkSampleStep / 2; y < y0 + ch && changed * perSample < need;
         y += kDarkSampleStep) {
        const uint8_t *f = picture.ptr<uint8_t>(y);
        for (int32_t x = x0 + kDarkSampleStep / 2; x < x0 + cw; x += kDarkSampleStep) {
            int v[3], d[3];
            for (int b = 0; b < 3; ++b) {
                v[b] = (f[3 * x + b] * scale[b] + 128) >> 8;
                d[b] = std::abs(v[b] - refAt(x, y, b));
            }
            if (judge(d) < delta)
                continue;
            // Under shake, the distance outside the reference's values
            // around the pixel, as the library judges it (never more than
            // the plain difference, so only a pixel that passed is looked
            // at again).
            if (radius > 0) {
                for (int b = 0; b < 3; ++b) {
                    int lo = 255, hi = 0;
                    for (int32_t yy = std::max(0, y - radius);
                         yy <= std::min(reference.height - 1, y + radius); ++yy)
                        for (int32_t xx = std::max(0, x - radius);
                             xx <= std::min(reference.width - 1, x + radius); ++xx) {
                            lo = std::min(lo, refAt(xx, yy, b));
                            hi = std::max(hi, refAt(xx, yy, b));
                        }
                    d[b] = v[b] < lo ? lo - v[b] : v[b] > hi ? v[b] - hi : 0;
                }
                if (judge(d) < delta)
                    continue;
            }
            if (skipShadows) {
                const float fv[3] = {static_cast<float>(v[0]), static_cast<float>(v[1]),
                                     static_cast<float>(v[2])};
                if (shadowLike(fv, reference.buffer + static_cast<std::size_t>(y) * step + 3 * x))
                    continue;
            }
            ++changed;
        }
    }
    return changed * perSample;
}

void CellRule::lightDarkCells(const cv::Mat &picture, const ImageRecord &reference,
                              const int32_t *counts, const int32_t scale[3], double time) {
    const int32_t cw = reference.width / cols_, ch = reference.height / rows_;
    if (cw < 2 * kDarkSampleStep || ch < 2 * kDarkSampleStep || needed_ <= 0 || delta_ >= 255)
        return;
    const std::size_t step = static_cast<std::size_t>(reference.bufWidth) * 3;
    const int32_t floor = noise_ >= 0 ? static_cast<int32_t>(std::ceil(kNoiseFactor * noise_)) : 1;
    const auto refAt = [&](int32_t x, int32_t y, int b) {
        return int{reference.buffer[static_cast<std::size_t>(y) * step + 3 * x + b]};
    };
    // Each cell's light and the picture's, from a sparse look at the reference.
    double all = 0;
    for (size_t k = 0; k < cells_.size(); ++k) {
        const int32_t x0 = static_cast<int32_t>(k) % cols_ * cw,
                      y0 = static_cast<int32_t>(k) / cols_ * ch;
        long sum = 0, seen = 0;
        for (int32_t y = y0 + kLightSampleStep / 2; y < y0 + ch; y += kLightSampleStep)
            for (int32_t x = x0 + kLightSampleStep / 2; x < x0 + cw; x += kLightSampleStep, ++seen)
                sum += refAt(x, y, 0) + refAt(x, y, 1) + refAt(x, y, 2);
        cellLight_[k] = seen ? static_cast<float>(sum) / (3.0f * seen) : 255.0f;
        all += cellLight_[k];
    }
    const double light = all / static_cast<double>(cells_.size());
    // A dark picture as a whole has its delta lowered by the library.
    if (light < kDarkLevel)
        return;
    for (size_t k = 0; k < cells_.size(); ++k) {
        // A cell with no pixel changed at the picture's delta has nothing
        // the shadow test after this would keep: not looked at again.
        if (cells_[k] == 1 || mask_[k] || cellLight_[k] >= kDarkCellShare * light ||
            (counts && counts[k] == 0))
            continue;
        const double lowered =
            std::max(kDarkestCellScale, std::pow(cellLight_[k] / light, kDarkCellPower));
        const int32_t delta =
            std::max(floor, static_cast<int32_t>(std::lround(stepDelta_ * lowered)));
        if (delta >= stepDelta_)
            continue;
        // Against the need of a cell that comes on or, lit the frame before,
        // stays on.
        const int64_t need = wasOn_[k] ? needed_ : std::max(comeOn_, needed_);
        if (changedSamples(picture, reference, k, scale, delta, need, false, plan_.shakeRadius) >=
            need) {
            cells_[k] = 1;
            on_[k] = 1;
            lastChange_[k] = time;
            ++active_;
        }
    }
}

void CellRule::growFromActive(const cv::Mat &picture, const ImageRecord &reference,
                              const int32_t scale[3], double time) {
    const int32_t cw = reference.width / cols_, ch = reference.height / rows_;
    if (cw < 2 * kDarkSampleStep || ch < 2 * kDarkSampleStep || needed_ <= 0 || delta_ >= 255)
        return;
    const int32_t floor = noise_ >= 0 ? static_cast<int32_t>(std::ceil(kNoiseFactor * noise_)) : 1;
    const int32_t weak =
        std::max(floor, static_cast<int32_t>(std::lround(stepDelta_ * kWeakDeltaShare)));
    if (weak >= stepDelta_)
        return;
    const size_t n = cells_.size();
    const auto around = [&](size_t k, auto &&visit) {
        const int32_t r = static_cast<int32_t>(k) / cols_, c = static_cast<int32_t>(k) % cols_;
        for (int32_t rr = std::max(0, r - 1); rr <= std::min(rows_ - 1, r + 1); ++rr)
            for (int32_t cc = std::max(0, c - 1); cc <= std::min(cols_ - 1, c + 1); ++cc)
                if (rr != r || cc != c)
                    visit(static_cast<size_t>(rr) * cols_ + cc);
    };
    // The regions of cells active now or at the frame before (8-connected);
    // the active cells of a large one are the seeds.  A region's size
    // carries over from frame to frame, so that a door stays large while the
    // strong change along it moves.
    long shown = 0;
    for (size_t k = 0; k < n; ++k)
        shown += !mask_[k];
    const size_t large = static_cast<size_t>(std::ceil(kLargeObjectShare * shown));
    tested_.assign(n, 0);
    grow_.clear();
    for (size_t seed = 0; seed < n; ++seed) {
        if (tested_[seed] || (cells_[seed] != 1 && !wasOn_[seed]))
            continue;
        const size_t first = grow_.size();
        size_t size = 0;
        region_.assign(1, seed);
        tested_[seed] = 1;
        while (!region_.empty()) {
            const size_t k = region_.back();
            region_.pop_back();
            ++size;
            if (cells_[k] == 1)
                grow_.push_back(k);
            around(k, [&](size_t m) {
                if (!tested_[m] && !mask_[m] && (cells_[m] == 1 || wasOn_[m])) {
                    tested_[m] = 1;
                    region_.push_back(m);
                }
            });
        }
        if (size < large)
            grow_.resize(first);
    }
    if (grow_.empty())
        return;
    // Weak change is believed only where it stands out from the calm part of
    // the picture: a camera that shakes, or a light the gain did not quite
    // follow, changes most cells a little.  The calm part: the cells neither
    // active nor beside an active one; their median share, so that the
    // object's own far side does not count.
    std::fill(tested_.begin(), tested_.end(), uint8_t{0});
    for (size_t k = 0; k < n; ++k)
        if (cells_[k] == 1) {
            tested_[k] = 1;
            around(k, [&](size_t m) { tested_[m] = 1; });
        }
    calmShares_.clear();
    for (size_t k = 0; k < n; ++k)
        if (!tested_[k] && !mask_[k])
            calmShares_.push_back(changedSamples(picture, reference, k, scale, weak,
                                                 std::numeric_limits<int64_t>::max(), true, 0));
    int64_t calm = 0;
    if (!calmShares_.empty()) {
        const auto middle =
            calmShares_.begin() + static_cast<std::ptrdiff_t>(calmShares_.size() / 2);
        std::nth_element(calmShares_.begin(), middle, calmShares_.end());
        calm = *middle;
    }
    const double calmShare = static_cast<double>(calm) / (static_cast<double>(cw) * ch);
    if (calmShare > kMostCalmChange)
        return;
    const int64_t need =
        std::max(std::max(comeOn_, needed_), static_cast<int64_t>(std::ceil(kStandOut * calm)));
    // From the seeds outwards: a cell lit at the weak level lights its
    // neighbours in turn, as Canny's hysteresis follows an edge.
    std::fill(tested_.begin(), tested_.end(), uint8_t{0});
    for (size_t k = 0; k < n; ++k)
        tested_[k] = cells_[k] == 1;
    while (!grow_.empty()) {
        const size_t k = grow_.back();
        grow_.pop_back();
        around(k, [&](size_t m) {
            if (tested_[m] || mask_[m])
                return;
            tested_[m] = 1;
            // The plain difference: the shake tolerance would take in what a
            // panel's fine texture does as it turns.
            if (changedSamples(picture, reference, m, scale, weak, need, true, 0) < need)
                return;
            cells_[m] = 1;
            on_[m] = 1;
            lastChange_[m] = time;
            ++active_;
            grow_.push_back(m);
        });
    }
}

bool CellRule::decide(const int32_t *table, const int32_t *counts, double change, double time) {
    const size_t n = cells_.size();
    active_ = 0;
    wasOn_ = on_;
    // A door, a truck or someone close to the lens changes a large share in
    // one region; light changes most cells across the whole picture.
    if (lightChange_ < 1.0 &&
        (gainJump_ || (change >= lightChange_ &&
                       (spreadWide(table) || (picture_ && colourSwitched(*picture_)))))) {
        // Light, not motion: nothing is active and nothing stays held.
        std::fill(cells_.begin(), cells_.end(), -1);
        std::fill(lastChange_.begin(), lastChange_.end(), kNever);
        std::fill(on_.begin(), on_.end(), uint8_t{0});
        return true;
    }
    for (size_t k = 0; k < n; ++k) {
        const bool masked = mask_[k];
        // The library's table lights every cell when a cell needs no pixel;
        // here a cell needs at least one changed pixel.
        bool changed = !masked && table && table[k] == 1 && (!counts || counts[k] > 0);
        // Hysteresis: a quiet cell comes on at more than it needs to stay on.
        if (changed && counts && comeOn_ > needed_ && !on_[k])
            changed = counts[k] >= comeOn_;
        on_[k] = changed;
        if (changed)
            lastChange_[k] = time;
        const bool held = !masked && hold_ > 0 && time - lastChange_[k] <= hold_;
        cells_[k] = changed || held ? 1 : -1;
        active_ += cells_[k] == 1;
    }
    return false;
}

void CellRule::referenceTaken() {
    std::fill(lastChange_.begin(), lastChange_.end(), kNever);
    std::fill(on_.begin(), on_.end(), uint8_t{0});
    lastGains_[0] = lastGains_[1] = lastGains_[2] = 1.0f;
    still_.reset(cols_, rows_, delta_);
}

std::optional<Event> CellRule::apply(FrameInfo &frame) {
    const int32_t *table = getGrid();
    const int32_t *counts = vedranoGetCounts();
    const float *levels = vedranoGetLevels();
    const double change = vedranoGetChange();
    float gains[3] = {1.0f, 1.0f, 1.0f};
    vedranoGetGain(gains);
    // The lights switched, not a drift: the gain made up for it, but a
    // reference at the new light serves better than a frame scaled far.
    bool jump = false;
    for (int c = 0; c < 3; ++c) {
        jump = jump || std::abs(gains[c] - lastGains_[c]) >= kGainJump * lastGains_[c];
        lastGains_[c] = gains[c];
    }
    gainJump_ = jump;
    // The delta the library compared with, which the rules on pixels follow.
    stepDelta_ = delta_;
    noise_ = -1.0f;
    vedranoGetDelta(&stepDelta_, &noise_);
    still_.setDelta(stepDelta_);
    picture_ = frame.picture ? &*frame.picture : nullptr; // the working picture, as processed
    const bool light = decide(table, counts, change, frame.time);
    picture_ = nullptr;
    gainJump_ = false;
    const ImageRecord *reference = getBaseFrame();
    const bool pixels =
        frame.picture && reference && reference->buffer && frame.picture->type() == CV_8UC3 &&
        frame.picture->cols == reference->width && frame.picture->rows == reference->height;
    if (!light && lightChange_ < 1.0 && pixels) {
        int32_t scale[3]; // the frame at the reference's exposure, in 1/256
        for (int b = 0; b < 3; ++b)
            scale[b] = static_cast<int32_t>(std::lround(256.0 / std::max(gains[b], 0.05f)));
        lightDarkCells(*frame.picture, *reference, counts, scale, frame.time);
        dropShadows(*frame.picture, *reference, gains);
        growFromActive(*frame.picture, *reference, scale, frame.time);
    }
    const bool sampled = !light && pixels && still_.sample(*frame.picture);
    const std::size_t referenceStep =
        pixels ? static_cast<std::size_t>(reference->bufWidth) * 3 : 0;
    bool renew = false;
    if (sampled && busy_.on())
        renew = busy_.update(table, still_.moving(), mask_.data(),
                             {&*frame.picture, reference->buffer, referenceStep, gains, stepDelta_},
                             frame.time, cells_, on_, active_, renew_);
    if (sampled && stillRule_)
        renew = still_.update(*frame.picture, reference->buffer, referenceStep, gains,
                              cells_.data(), mask_.data(), frame.time, renew_) ||
                renew;
    if (renew) {
        vedranoRenewCells(renew_.data(), static_cast<int32_t>(renew_.size()));
        std::fill(renew_.begin(), renew_.end(), uint8_t{0});
    }
    frame.cols = cols_;
    frame.rows = rows_;
    frame.cells = cells_.data();
    frame.levels = levels;
    frame.moving = sampled ? still_.moving().data() : nullptr;
    frame.active = active_;
    frame.change = change > 0 ? change : 0.0;
    if (!light)
        return std::nullopt;
    grab();
    still_.reset(cols_, rows_, delta_);
    Event event;
    event.kind = "light_change";
    event.frame = frame.frame;
    event.time = frame.time;
    event.peak = peakLevel(frame);
    lastGains_[0] = lastGains_[1] = lastGains_[2] = 1.0f; // against the new reference
    event.reason = jump ? "the light changed by more than " + rounded(kGainJump * 100) +
                              " % from one frame to the next"
                        : rounded(frame.change) + " of the picture changed at once";
    return event;
}

} // namespace tool
