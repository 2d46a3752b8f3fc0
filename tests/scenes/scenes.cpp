#include "scenes.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <stdexcept>

namespace scenes {
namespace {

constexpr int kMargin = 4; // room for the shake
const char *const kPhotos = "/usr/share/doc/opencv-doc/examples/data/";

cv::Size canvasSize() {
    return {kWidth + 2 * kMargin, kHeight + 2 * kMargin};
}

// Smooth colour blotches with a fixed fine grain, like a painted wall with
// furniture; `lo`..`hi` bounds the blotches' channels.
cv::Mat textured(uint64_t seed, int lo, int hi) {
    cv::RNG rng(seed);
    cv::Mat coarse(9, 12, CV_8UC3), smooth, grain(canvasSize(), CV_16SC3);
    rng.fill(coarse, cv::RNG::UNIFORM, cv::Scalar::all(lo), cv::Scalar::all(hi));
    cv::resize(coarse, smooth, canvasSize(), 0, 0, cv::INTER_CUBIC);
    rng.fill(grain, cv::RNG::UNIFORM, cv::Scalar::all(-12), cv::Scalar::all(13));
    cv::Mat out;
    smooth.convertTo(out, CV_16SC3);
    out += grain;
    out.convertTo(out, CV_8UC3);
    return out;
}

cv::Mat photo(const char *file) {
    const cv::Mat picture = cv::imread(std::string(kPhotos) + file, cv::IMREAD_COLOR);
    if (picture.empty())
        throw std::runtime_error(std::string("missing photograph ") + kPhotos + file);
    cv::Mat out;
    cv::resize(picture, out, canvasSize(), 0, 0, cv::INTER_AREA);
    return out;
}

// Vertical grey bands of different brightness.
cv::Mat bands() {
    const int greys[] = {70, 150, 100, 180, 85, 130, 160, 110};
    cv::Mat out(canvasSize(), CV_8UC3);
    const int band = out.cols / 8 + 1;
    for (int x = 0; x < out.cols; ++x)
        out.col(x).setTo(cv::Scalar::all(greys[x / band]));
    return out;
}

// A plain wall with a little grain.
cv::Mat wall() {
    cv::RNG rng(7);
    cv::Mat grain(canvasSize(), CV_16SC3), out(canvasSize(), CV_16SC3, cv::Scalar(120, 110, 100));
    rng.fill(grain, cv::RNG::UNIFORM, cv::Scalar::all(-5), cv::Scalar::all(6));
    out += grain;
    out.convertTo(out, CV_8UC3);
    return out;
}

Walker walker(std::vector<Walker::Key> path, Walker::Look look, cv::Scalar colour,
              cv::Scalar second) {
    Walker w;
    w.path = std::move(path);
    w.look = look;
    w.colour = colour;
    w.second = second;
    return w;
}

// Two people crossing, one each way, as most scenes have them.
std::vector<Walker> crossing(Walker::Look look) {
    return {walker({{10, -30, 100}, {130, 330, 100}}, look, {40, 40, 200}, {30, 90, 230}),
            walker({{120, 330, 30}, {240, -30, 30}}, look, {200, 120, 30}, {230, 160, 60})};
}

bool position(const Walker &w, int k, cv::Point &at) {
    if (w.path.empty() || k < w.path.front().frame || k > w.path.back().frame)
        return false;
    for (size_t i = 0; i + 1 < w.path.size(); ++i) {
        const auto &a = w.path[i], &b = w.path[i + 1];
        if (k >= a.frame && k <= b.frame) {
            const double t = b.frame == a.frame ? 0.0 : double(k - a.frame) / (b.frame - a.frame);
            at = {cvRound(a.x + t * (b.x - a.x)), cvRound(a.y + t * (b.y - a.y))};
            return true;
        }
    }
    at = {w.path.back().x, w.path.back().y};
    return true;
}

// Draws the walker into `canvas` and marks its pixels in `covered`.
void draw(const Walker &w, const cv::Point &at, cv::Mat &canvas, cv::Mat &covered) {
    cv::Mat shape = cv::Mat::zeros(canvas.size(), CV_8U);
    const cv::Point o = at + cv::Point(kMargin, kMargin);
    cv::rectangle(shape, cv::Rect(o.x, o.y + 26, w.width, w.height - 26), 255, cv::FILLED,
                  cv::LINE_8);
    cv::circle(shape, o + cv::Point(w.width / 2, 13), 13, 255, cv::FILLED, cv::LINE_8);
    for (int y = 0; y < canvas.rows; ++y) {
        const uint8_t *s = shape.ptr<uint8_t>(y);
        auto *p = canvas.ptr<cv::Vec3b>(y);
        const bool stripe = ((y - o.y) / 6) % 2 == 0;
        for (int x = 0; x < canvas.cols; ++x) {
            if (!s[x])
                continue;
            const cv::Scalar &c = stripe ? w.colour : w.second;
            switch (w.look) {
            case Walker::Look::Striped:
                p[x] = cv::Vec3b(cv::saturate_cast<uint8_t>(c[0]), cv::saturate_cast<uint8_t>(c[1]),
                                 cv::saturate_cast<uint8_t>(c[2]));
                break;
            case Walker::Look::ChromaShift:
                // BT.601 weights of (-50, +30, -40) sum to zero: the same
                // brightness as whatever is behind.
                p[x] = cv::Vec3b(cv::saturate_cast<uint8_t>(p[x][0] - 50),
                                 cv::saturate_cast<uint8_t>(p[x][1] + 30),
                                 cv::saturate_cast<uint8_t>(p[x][2] - 40));
                break;
            case Walker::Look::BlueKept: {
                const int g = stripe ? 70 : -60, r = stripe ? -60 : 70;
                p[x] = cv::Vec3b(p[x][0], cv::saturate_cast<uint8_t>(p[x][1] + g),
                                 cv::saturate_cast<uint8_t>(p[x][2] + r));
                break;
            }
            }
        }
    }
    covered |= shape;
}

double ramp(int k, int from, int to, double a, double b) {
    if (k <= from)
        return a;
    if (k >= to)
        return b;
    return a + (b - a) * double(k - from) / (to - from);
}

} // namespace

const std::vector<Kind> &allKinds() {
    static const std::vector<Kind> kinds{Kind::Ghost, Kind::LightChange, Kind::Colour,
                                         Kind::Noise, Kind::Flicker,     Kind::Stop,
                                         Kind::Shake, Kind::BlueEqual};
    return kinds;
}

const char *name(Kind kind) {
    switch (kind) {
    case Kind::Ghost:
        return "ghost";
    case Kind::LightChange:
        return "light change";
    case Kind::Colour:
        return "colour";
    case Kind::Noise:
        return "noise";
    case Kind::Flicker:
        return "flicker";
    case Kind::Stop:
        return "stop";
    case Kind::Shake:
        return "shake";
    case Kind::BlueEqual:
        return "blue-equal";
    case Kind::LongStop:
        return "long stop";
    }
    return "?";
}

Scene::Scene(Kind kind) : kind_(kind) {
    using Look = Walker::Look;
    switch (kind) {
    case Kind::Ghost:
        // Someone stands there when the reference is taken, then walks off.
        background_ = textured(1, 60, 200);
        walkers_ = {walker({{0, 50, 110}, {25, 50, 110}, {118, 330, 110}}, Look::Striped,
                           {40, 40, 200}, {30, 90, 230}),
                    walker({{140, 330, 30}, {250, -40, 30}}, Look::Striped, {200, 120, 30},
                           {230, 160, 60})};
        break;
    case Kind::LightChange:
        background_ = photo("building.jpg");
        walkers_ = crossing(Look::Striped);
        break;
    case Kind::Colour:
        background_ = bands();
        walkers_ = crossing(Look::ChromaShift);
        break;
    case Kind::Noise:
        background_ = textured(2, 60, 200);
        walkers_ = crossing(Look::Striped);
        break;
    case Kind::Flicker:
        background_ = textured(3, 120, 230);
        walkers_ = crossing(Look::Striped);
        break;
    case Kind::Stop:
        // Walks in, stands still for two seconds, walks out.
        background_ = textured(4, 60, 200);
        walkers_ = {walker({{10, -30, 110}, {67, 140, 110}, {117, 140, 110}, {180, 330, 110}},
                           Look::Striped, {40, 40, 200}, {30, 90, 230}),
                    walker({{185, 330, 20}, {250, 130, 20}}, Look::Striped, {200, 120, 30},
                           {230, 160, 60})};
        break;
    case Kind::LongStop:
        background_ = textured(4, 60, 200);
        walkers_ = {walker({{10, -30, 110}, {67, 140, 110}, {kFrames, 140, 110}}, Look::Striped,
                           {40, 40, 200}, {30, 90, 230})};
        break;
    case Kind::Shake:
        background_ = photo("home.jpg");
        walkers_ = crossing(Look::Striped);
        break;
    case Kind::BlueEqual:
        background_ = wall();
        walkers_ = crossing(Look::BlueKept);
        break;
    }
}

Frame Scene::frame(int k) const {
    cv::Mat canvas = background_.clone();
    cv::Mat covered = cv::Mat::zeros(canvas.size(), CV_8U);
    for (const Walker &w : walkers_)
        if (cv::Point at; position(w, k, at))
            draw(w, at, canvas, covered);

    cv::RNG rng(uint64_t(kind_) * 100003u + uint64_t(k) * 7919u + 1u);
    cv::Point shift(0, 0);
    if (kind_ == Kind::Shake && k > 0)
        shift = {rng.uniform(-2, 3), rng.uniform(-2, 3)};
    const cv::Rect view(kMargin + shift.x, kMargin + shift.y, kWidth, kHeight);

    double gain = 1.0;
    if (kind_ == Kind::LightChange) // a cloud: 15 % less light, then back
        gain = k < 175 ? ramp(k, 75, 87, 1.0, 0.85) : ramp(k, 175, 187, 0.85, 1.0);
    if (kind_ == Kind::Flicker)
        gain = 1.0 + 0.04 * rng.uniform(-1.0, 1.0);

    Frame f;
    f.time = k / kFps;
    cv::Mat picture;
    canvas(view).convertTo(picture, CV_32FC3, gain);
    if (kind_ == Kind::Noise) {
        cv::Mat noise(picture.size(), CV_32FC3);
        rng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(4));
        picture += noise;
    }
    picture.convertTo(f.bgr, CV_8UC3);
    f.coverage = coverageOf(covered(view), kCols, kRows);
    f.truth = truthOf(covered(view), kCols, kRows);
    return f;
}

std::vector<double> coverageOf(const cv::Mat &covered, int cols, int rows) {
    const int cw = covered.cols / cols, ch = covered.rows / rows;
    std::vector<double> share(size_t(cols) * rows, 0.0);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            share[size_t(i) * cols + j] =
                cv::countNonZero(covered(cv::Rect(j * cw, i * ch, cw, ch))) / double(cw * ch);
    return share;
}

std::vector<uint8_t> truthOf(const cv::Mat &covered, int cols, int rows) {
    const int cw = covered.cols / cols, ch = covered.rows / rows;
    std::vector<uint8_t> truth(size_t(cols) * rows, 0);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            const int inside = cv::countNonZero(covered(cv::Rect(j * cw, i * ch, cw, ch)));
            // Whole numbers, so a cell covered exactly 10 % counts.
            truth[size_t(i) * cols + j] = inside * 100 >= int(kTruthCoverage * 100) * cw * ch;
        }
    return truth;
}

} // namespace scenes
