#include "detector/cell_rule.hpp"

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

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

std::string libraryRefused(const char *what) {
    const char *why = vedranoLastError();
    return std::string("the library refused ") + what + (why && *why ? ": " : "") +
           (why ? why : "");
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
        plan.acceptFrames = count(frames);
        plan.settleAcceptFrames = count(frames / 3.0);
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
        plan.settleSeconds = s.learn;
    }
    plan.shakeRadius = s.shake ? 2 : 0;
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
    return std::nullopt;
}

std::vector<std::string> setupWarnings(const Settings &s, int32_t width, int32_t height) {
    std::vector<std::string> lines;
    const Geometry g = geometry(width, height, s.cols, s.rows, static_cast<float>(s.threshold));
    const std::string grid = std::to_string(s.cols) + "x" + std::to_string(s.rows);
    const std::string picture = std::to_string(width) + "x" + std::to_string(height);
    if (g.cellWidth == 0 || g.cellHeight == 0) {
        lines.push_back("a grid of " + grid + " is finer than the " + picture +
                        " picture: its cells have no pixels and never light up");
    } else if (g.needed == 0) {
        lines.push_back("a threshold of " + number(s.threshold) + " needs 0 of the " +
                        std::to_string(static_cast<int64_t>(g.cellWidth) * g.cellHeight) +
                        " pixels of a cell, so one changed pixel lights a cell here and the "
                        "library's own table lights every cell; the smallest threshold that "
                        "needs a pixel is " +
                        number(g.smallestThreshold));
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

    if (s.maskFile != maskFile_) {
        cv::Mat picture;
        if (!s.maskFile.empty()) {
            std::string error;
            picture = loadMaskPicture(s.maskFile, error);
            if (picture.empty())
                return error;
        }
        maskFile_ = s.maskFile;
        maskPicture_ = picture;
    }
    const bool sized = sourceWidth_ > 0 && sourceHeight_ > 0;
    std::vector<uint8_t> mask = maskCells(maskPicture_, sized ? sourceWidth_ : reference.width,
                                          sized ? sourceHeight_ : reference.height, cols, rows);
    for (const auto *list : {&s.ignore, &s.handMask})
        for (const auto &[c, r] : *list)
            if (c >= 0 && r >= 0 && c < cols && r < rows)
                mask[static_cast<size_t>(r) * cols + c] = 1;
    const bool any = std::find(mask.begin(), mask.end(), 1) != mask.end();
    if (vedranoSetMask(any ? mask.data() : nullptr, static_cast<int32_t>(n)) != 0)
        return libraryRefused("the cell mask");
    mask_ = std::move(mask);
    plan_ = libraryPlan(s, fps, reference.height);
    appliedAccept_ = plan_.acceptFrames;
    return applyToLibrary(plan_);
}

void CellRule::settle(double time) {
    if (renewing_) {
        renewing_ = false;
        referenceAt_ = time;
    }
    if (plan_.rate <= 0)
        return;
    const int32_t accept =
        time - referenceAt_ < plan_.settleSeconds ? plan_.settleAcceptFrames : plan_.acceptFrames;
    if (accept != appliedAccept_ && vedranoSetLearning(plan_.rate, accept) == 0)
        appliedAccept_ = accept;
}

bool CellRule::decide(const int32_t *table, const int32_t *counts, double change, double time) {
    const size_t n = cells_.size();
    active_ = 0;
    if (lightChange_ < 1.0 && change >= lightChange_) {
        // Light, not motion: nothing is active and nothing stays held.
        std::fill(cells_.begin(), cells_.end(), -1);
        std::fill(lastChange_.begin(), lastChange_.end(), kNever);
        return true;
    }
    for (size_t k = 0; k < n; ++k) {
        const bool masked = mask_[k];
        // The library's table lights every cell when a cell needs no pixel;
        // here a cell needs at least one changed pixel.
        const bool changed = !masked && table && table[k] == 1 && (!counts || counts[k] > 0);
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
    renewing_ = true;
}

std::optional<Event> CellRule::apply(FrameInfo &frame) {
    const int32_t *table = getGrid();
    const int32_t *counts = vedranoGetCounts();
    const float *levels = vedranoGetLevels();
    const double change = vedranoGetChange();
    settle(frame.time);
    const bool light = decide(table, counts, change, frame.time);
    frame.cols = cols_;
    frame.rows = rows_;
    frame.cells = cells_.data();
    frame.levels = levels;
    frame.active = active_;
    frame.change = change > 0 ? change : 0.0;
    if (!light)
        return std::nullopt;
    grab();
    renewing_ = true;
    Event event;
    event.kind = "light_change";
    event.frame = frame.frame;
    event.time = frame.time;
    event.peak = peakLevel(frame);
    event.reason = number(frame.change) + " of the picture changed at once";
    return event;
}

} // namespace tool
