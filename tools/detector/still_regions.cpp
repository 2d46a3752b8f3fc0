#include "detector/still_regions.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tool {
namespace {

constexpr int32_t kSampleStep = 8;          // pixels between a cell's samples
constexpr double kStillSeconds = 0.6;       // a change that long still is judged
constexpr double kLargeStillSeconds = 0.12; // a large one sooner: nobody stands that close
constexpr double kRetestSeconds = 0.25;     // and judged again this often while it stays
constexpr double kLargeShare = 0.25;        // of the shown cells: a door, furniture moved
constexpr long kFewestEdges = 24;           // boundary pixels a verdict needs
constexpr double kGhostMargin = 1.25;       // the reference's edges over the frame's

int32_t samplesAlong(int32_t cellSide) {
    return std::max(1, cellSide / kSampleStep);
}

} // namespace

void StillRegions::reset(int32_t cols, int32_t rows, int32_t delta) {
    cols_ = cols;
    rows_ = rows;
    delta_ = gridDelta_ = std::clamp(delta, 1, 255);
    const size_t n =
        static_cast<size_t>(std::max(cols, 0)) * static_cast<size_t>(std::max(rows, 0));
    moving_.assign(n, 0);
    stillSince_.assign(n, -1.0);
    lastTest_.assign(n, -1e300);
    group_.assign(n, -1);
    samples_.clear();
    sampled_ = false;
    cellWidth_ = cellHeight_ = 0;
}

bool StillRegions::sample(const cv::Mat &picture) {
    const size_t n = moving_.size();
    if (picture.empty() || picture.type() != CV_8UC3 || n == 0)
        return false;
    const int32_t cw = picture.cols / cols_, ch = picture.rows / rows_;
    if (cw < 1 || ch < 1)
        return false;
    const int32_t nx = samplesAlong(cw), ny = samplesAlong(ch);
    const size_t perCell = static_cast<size_t>(nx) * ny * 3;
    if (cw != cellWidth_ || ch != cellHeight_ || samples_.size() != n * perCell) {
        cellWidth_ = cw;
        cellHeight_ = ch;
        samples_.assign(n * perCell, 0); // once per grid and picture size
        sampled_ = false;
        // Where the samples lie in a cell: the middles of equal parts.
        sampleRows_.resize(static_cast<size_t>(ny));
        sampleBytes_.resize(static_cast<size_t>(nx));
        for (int32_t i = 0; i < ny; ++i)
            sampleRows_[static_cast<size_t>(i)] = (2 * i + 1) * ch / (2 * ny);
        for (int32_t j = 0; j < nx; ++j)
            sampleBytes_[static_cast<size_t>(j)] = 3 * ((2 * j + 1) * cw / (2 * nx));
    }
    // Moving now: samples of the cell against the same samples a frame ago.
    const long needed = std::max<long>(2, static_cast<long>(nx) * ny / 20);
    const int32_t delta = std::max(delta_, gridDelta_);
    for (int32_t r = 0; r < rows_; ++r)
        for (int32_t c = 0; c < cols_; ++c) {
            const size_t k = static_cast<size_t>(r) * cols_ + c;
            uint8_t *kept = samples_.data() + k * perCell;
            long moved = 0;
            for (int32_t i = 0; i < ny; ++i) {
                const uint8_t *row =
                    picture.ptr<uint8_t>(r * ch + sampleRows_[static_cast<size_t>(i)]) + 3 * c * cw;
                for (int32_t j = 0; j < nx; ++j, kept += 3) {
                    const uint8_t *p = row + sampleBytes_[static_cast<size_t>(j)];
                    bool differs = false;
                    for (int b = 0; b < 3; ++b) {
                        differs |= std::abs(int{p[b]} - int{kept[b]}) >= delta;
                        kept[b] = p[b];
                    }
                    moved += differs;
                }
            }
            moving_[k] = sampled_ && moved >= needed;
        }
    sampled_ = true;
    return true;
}

bool StillRegions::update(const cv::Mat &picture, const uint8_t *reference,
                          std::size_t referenceStep, const float gains[3], const int32_t *changed,
                          const uint8_t *mask, double time, std::vector<uint8_t> &renew) {
    const size_t n = moving_.size();
    if (!sampled_ || !changed || n == 0 || picture.cols / cols_ != cellWidth_ ||
        picture.rows / rows_ != cellHeight_)
        return false;

    long shown = 0;
    for (size_t k = 0; k < n; ++k) {
        shown += !(mask && mask[k]);
        if (changed[k] != 1)
            stillSince_[k] = -1.0;
        else if (moving_[k] || stillSince_[k] < 0)
            stillSince_[k] = time;
    }

    // Groups of still changed cells, 4-connected, judged together; a cell
    // still moving (someone walking off) is not part of them.  Large groups
    // first, after a shorter stillness; then the others, each by the test.
    bool any = false;
    for (const bool largeOnly : {true, false}) {
        const double stillFor = largeOnly ? kLargeStillSeconds : kStillSeconds;
        const auto stillAt = [&](size_t k) {
            return changed[k] == 1 && stillSince_[k] >= 0 && time - stillSince_[k] >= stillFor;
        };
        std::fill(group_.begin(), group_.end(), -1);
        for (size_t seed = 0; seed < n; ++seed) {
            if (!stillAt(seed) || group_[seed] >= 0)
                continue;
            members_.clear();
            stack_.assign(1, seed);
            group_[seed] = 1;
            while (!stack_.empty()) {
                const size_t k = stack_.back();
                stack_.pop_back();
                members_.push_back(k);
                const int32_t r = static_cast<int32_t>(k) / cols_,
                              c = static_cast<int32_t>(k) % cols_;
                const int32_t dr[] = {-1, 1, 0, 0}, dc[] = {0, 0, -1, 1};
                for (int d = 0; d < 4; ++d) {
                    const int32_t rr = r + dr[d], cc = c + dc[d];
                    if (rr < 0 || cc < 0 || rr >= rows_ || cc >= cols_)
                        continue;
                    const size_t m = static_cast<size_t>(rr) * cols_ + cc;
                    if (stillAt(m) && group_[m] < 0) {
                        group_[m] = 1;
                        stack_.push_back(m);
                    }
                }
            }
            const bool large = static_cast<double>(members_.size()) >= kLargeShare * shown;
            if (largeOnly != large)
                continue;
            const bool tested = std::any_of(members_.begin(), members_.end(), [&](size_t k) {
                return time - lastTest_[k] < kRetestSeconds;
            });
            if (!large && tested)
                continue;
            for (size_t k : members_)
                lastTest_[k] = time;
            if (!large && !ghost(picture, reference, referenceStep, gains, members_))
                continue;
            for (size_t k : members_) {
                renew[k] = 1;
                stillSince_[k] = -1.0;
            }
            any = true;
        }
    }
    return any;
}

bool StillRegions::ghost(const cv::Mat &picture, const uint8_t *reference,
                         std::size_t referenceStep, const float gains[3],
                         const std::vector<size_t> &cells) const {
    if (cells.empty() || !reference || cellWidth_ < 4 || cellHeight_ < 4)
        return false;
    int32_t left = cols_, right = -1, top = rows_, bottom = -1;
    for (size_t k : cells) {
        const int32_t r = static_cast<int32_t>(k) / cols_, c = static_cast<int32_t>(k) % cols_;
        left = std::min(left, c);
        right = std::max(right, c);
        top = std::min(top, r);
        bottom = std::max(bottom, r);
    }
    const int32_t x0 = left * cellWidth_, x1 = (right + 1) * cellWidth_;
    const int32_t y0 = top * cellHeight_, y1 = (bottom + 1) * cellHeight_;
    // The frame at the reference's exposure, in 1/256.
    int32_t scale[3];
    for (int b = 0; b < 3; ++b)
        scale[b] =
            static_cast<int32_t>(std::lround(256.0 / std::max(gains ? gains[b] : 1.0f, 0.05f)));
    const auto frameAt = [&](int32_t x, int32_t y, int b) {
        return (picture.ptr<uint8_t>(y)[3 * x + b] * scale[b]) >> 8;
    };
    const auto refAt = [&](int32_t x, int32_t y, int b) {
        return int{reference[static_cast<std::size_t>(y) * referenceStep + 3 * x + b]};
    };
    // Across each place where changed meets unchanged, the step in the frame
    // and in the reference, a pixel further out on either side (soft edges).
    long edges = 0, changedPixels = 0;
    double inFrame = 0, inReference = 0;
    const auto across = [&](int32_t xa, int32_t ya, int32_t xb, int32_t yb) {
        ++edges;
        for (int b = 0; b < 3; ++b) {
            inFrame += std::abs(frameAt(xa, ya, b) - frameAt(xb, yb, b));
            inReference += std::abs(refAt(xa, ya, b) - refAt(xb, yb, b));
        }
    };
    // The region's rows of verdicts, kept from call to call.
    std::vector<uint8_t> &rowAbove = rowAbove_, &row = row_;
    rowAbove.assign(static_cast<size_t>(x1 - x0), 0);
    row.assign(rowAbove.size(), 0);
    for (int32_t y = y0; y < y1; ++y) {
        // changedAt along the row, with the row's pointers taken once.
        const uint8_t *f = picture.ptr<uint8_t>(y) + 3 * static_cast<std::size_t>(x0);
        const uint8_t *b = reference + static_cast<std::size_t>(y) * referenceStep +
                           3 * static_cast<std::size_t>(x0);
        for (size_t i = 0; i < row.size(); ++i, f += 3, b += 3) {
            bool changed = false;
            for (int c = 0; c < 3; ++c)
                changed |= std::abs(((f[c] * scale[c]) >> 8) - int{b[c]}) >= delta_;
            row[i] = changed;
            changedPixels += changed;
        }
        for (int32_t x = x0 + 1; x + 2 < x1; ++x)
            if (x - 1 >= x0 &&
                row[static_cast<size_t>(x - x0)] != row[static_cast<size_t>(x + 1 - x0)])
                across(x - 1, y, x + 2, y);
        if (y > y0 + 1 && y + 1 < y1)
            for (int32_t x = x0; x < x1; ++x)
                if (rowAbove[static_cast<size_t>(x - x0)] != row[static_cast<size_t>(x - x0)])
                    across(x, y - 2, x, y + 1);
        std::swap(rowAbove, row);
    }
    // Changed pixels scattered through the region, with a boundary about as
    // long as they are many, are the texture of a light or exposure change
    // the gain did not explain, not an object: renewed too.
    if (2 * edges > changedPixels)
        return true;
    return edges >= kFewestEdges && inReference > kGhostMargin * inFrame;
}

} // namespace tool
