/*
 * Draws synthetic camera scenes frame by frame, together with the truth that detectors are scored
 * against. The Scene constructor prepares backgrounds, walkers and clips for a kind; frame(k) then
 * paints moving scenery, shadows and walkers on a canvas larger than the picture, cuts the view
 * out of it, and applies light, noise and compression. A mask filled during the painting and cut
 * by the same view yields coverage and truth. Random draws are seeded by constants or by kind and
 * frame number, so a frame depends on k alone and can be asked for in any order.
 */
#include "scenes.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace scenes {
namespace {

// Walker paths and the door and screen constants are in picture coordinates; drawing adds kMargin
// to reach canvas coordinates.
constexpr int kMargin = 4; // room for the shake
// File names are appended directly, so the closing slash is needed.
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
    // The upper bound is exclusive, so the grain runs from -12 to 12 and averages zero. Both fills
    // draw from one generator; swapping them would change the picture.
    rng.fill(grain, cv::RNG::UNIFORM, cv::Scalar::all(-12), cv::Scalar::all(13));
    cv::Mat out;
    // Signed 16 bits let negative grain be added before the final conversion clamps to 0..255.
    smooth.convertTo(out, CV_16SC3);
    out += grain;
    out.convertTo(out, CV_8UC3);
    return out;
}

cv::Mat photo(const char *file) {
    const cv::Mat picture = cv::imread(std::string(kPhotos) + file, cv::IMREAD_COLOR);
    // imread reports failure only by an empty picture, so it is turned into an exception naming
    // the file.
    if (picture.empty())
        throw std::runtime_error(std::string("missing photograph ") + kPhotos + file);
    cv::Mat out;
    // Stretched to the canvas without keeping the photograph's proportions.
    cv::resize(picture, out, canvasSize(), 0, 0, cv::INTER_AREA);
    return out;
}

// Vertical grey bands of different brightness.
cv::Mat bands() {
    // One ChromaShift fits within 8 bits on all of these: 70 - 50 = 20 and 180 + 30 = 210.
    // Clipping would spoil its equal brightness.
    const int greys[] = {70, 150, 100, 180, 85, 130, 160, 110};
    cv::Mat out(canvasSize(), CV_8UC3);
    // The + 1 keeps x / band within the eight greys: at 330 columns a band of 41 would give 329 /
    // 41 = 8, while 42 gives 7.
    const int band = out.cols / 8 + 1;
    for (int x = 0; x < out.cols; ++x)
        out.col(x).setTo(cv::Scalar::all(greys[x / band]));
    return out;
}

// A plain wall with a little grain.
cv::Mat wall() {
    cv::RNG rng(7);
    // Blue 120, green 110, red 100, with grain of -5 to 5. One BlueKept shift stays unclipped
    // here: green falls to 45 at the lowest and rises to 185 at the highest.
    cv::Mat grain(canvasSize(), CV_16SC3), out(canvasSize(), CV_16SC3, cv::Scalar(120, 110, 100));
    rng.fill(grain, cv::RNG::UNIFORM, cv::Scalar::all(-5), cv::Scalar::all(6));
    out += grain;
    out.convertTo(out, CV_8UC3);
    return out;
}

// Width and height keep the Walker's defaults; a caller wanting another size sets them afterwards,
// as Kind::Small does.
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
    // Keys are {frame, x, y} of the figure's top left corner, colours blue, green, red. Each
    // walker covers 360 pixels in 120 frames, 3 a frame; both are on their paths from frame 120 to
    // 130.
    return {walker({{10, -30, 100}, {130, 330, 100}}, look, {40, 40, 200}, {30, 90, 230}),
            walker({{120, 330, 30}, {240, -30, 30}}, look, {200, 120, 30}, {230, 160, 60})};
}

// False before the first key and after the last, with `at` left untouched. Keys must be in order
// of frame.
bool position(const Walker &w, int k, cv::Point &at) {
    if (w.path.empty() || k < w.path.front().frame || k > w.path.back().frame)
        return false;
    for (size_t i = 0; i + 1 < w.path.size(); ++i) {
        const auto &a = w.path[i], &b = w.path[i + 1];
        if (k >= a.frame && k <= b.frame) {
            // Between {10, -30} and {130, 330}, frame 70 gives t = 0.5 and x = 150. Two keys on
            // the same frame would divide by zero without the test.
            const double t = b.frame == a.frame ? 0.0 : double(k - a.frame) / (b.frame - a.frame);
            at = {cvRound(a.x + t * (b.x - a.x)), cvRound(a.y + t * (b.y - a.y))};
            return true;
        }
    }
    // Reached by a path of a single key, which has no segment to search.
    at = {w.path.back().x, w.path.back().y};
    return true;
}

// The head's radius; 13 for the default 44-pixel body.
int headRadius(const Walker &w) {
    // Whole division: a 14-pixel body gets 14 * 13 / 44 = 4. The floor of 3 keeps a head on still
    // narrower ones.
    return std::max(3, w.width * 13 / 44);
}

void drawShape(const Walker &w, const cv::Point &o, cv::Mat &shape) {
    // The head takes the top 2 * r rows and the body the rest, so the figure is w.height tall in
    // all. For the default width the body starts 26 rows down. `o` is in canvas coordinates, and
    // OpenCV clips what falls outside.
    const int r = headRadius(w);
    cv::rectangle(shape, cv::Rect(o.x, o.y + 2 * r, w.width, w.height - 2 * r), 255, cv::FILLED,
                  cv::LINE_8);
    cv::circle(shape, o + cv::Point(w.width / 2, r), r, 255, cv::FILLED, cv::LINE_8);
}

// Cloth: the stripes' colours under a weave and folds that move with the
// walker, blended at the edges through a softened mask.
void drawTextured(const Walker &w, const cv::Point &o, const cv::Mat &shape, cv::Mat &canvas) {
    // Four extra pixels on each side hold the softened rim, as a 5 x 5 blur reaches only two. The
    // intersection keeps the box inside the canvas and leaves it empty for a walker wholly
    // outside.
    const cv::Rect box = cv::Rect(o.x - 4, o.y - 4, w.width + 8, w.height + 8) &
                         cv::Rect(0, 0, canvas.cols, canvas.rows);
    if (box.empty())
        return;
    cv::Mat alpha;
    shape(box).convertTo(alpha, CV_32F, 1.0 / 255);
    cv::GaussianBlur(alpha, alpha, cv::Size(5, 5), 1.0);
    for (int y = 0; y < box.height; ++y) {
        // Counted from the walker's own top, so the stripes travel with the figure. Rows -4 to 5
        // all divide to 0, which gives the upper rim the first stripe's colour.
        const int dy = box.y + y - o.y;
        const bool stripe = (dy / 6) % 2 == 0;
        const cv::Scalar &c = stripe ? w.colour : w.second;
        auto *p = canvas.ptr<cv::Vec3b>(box.y + y) + box.x;
        const float *a = alpha.ptr<float>(y);
        for (int x = 0; x < box.width; ++x) {
            if (a[x] <= 0.0f)
                continue;
            const int dx = box.x + x - o.x;
            // A hash of the position within the walker, not a random draw: the fine weave moves
            // with the cloth instead of flickering from frame to frame. Unsigned arithmetic lets
            // the negative offsets of the rim wrap harmlessly.
            const uint32_t h = uint32_t(dx) * 73856093u ^ uint32_t(dy) * 19349663u;
            // Ranges from 0.73 (0.88 - 0.12 - 0.03) to 1.03.
            const double weave = 0.88 + 0.12 * std::sin(dx * 0.8) * std::cos(dy * 0.45) +
                                 0.06 * (double((h >> 7) & 255) / 255.0 - 0.5);
            for (int ch = 0; ch < 3; ++ch)
                p[x][ch] =
                    cv::saturate_cast<uint8_t>(p[x][ch] * (1.0 - a[x]) + c[ch] * weave * a[x]);
        }
    }
}

// Draws the walker into `canvas` and marks its pixels in `covered`.
void draw(const Walker &w, const cv::Point &at, cv::Mat &canvas, cv::Mat &covered) {
    // A mask of this walker alone. `covered` may already hold the door or another walker, whose
    // pixels must not be painted again.
    cv::Mat shape = cv::Mat::zeros(canvas.size(), CV_8U);
    const cv::Point o = at + cv::Point(kMargin, kMargin);
    drawShape(w, o, shape);
    if (w.look == Walker::Look::Textured) {
        drawTextured(w, o, shape, canvas);
        // Truth takes the hard shape, so the blurred rim outside it is not counted as covered.
        covered |= shape;
        return;
    }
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
            // The first channel stays exactly as it was, so a detector reading only that one finds
            // nothing. Green and red move in opposite directions, swapping with each stripe.
            case Walker::Look::BlueKept: {
                const int g = stripe ? 70 : -60, r = stripe ? -60 : 70;
                p[x] = cv::Vec3b(p[x][0], cv::saturate_cast<uint8_t>(p[x][1] + g),
                                 cv::saturate_cast<uint8_t>(p[x][2] + r));
                break;
            }
            case Walker::Look::Textured: // drawn above
                break;
            }
        }
    }
    covered |= shape;
}

// People in the room's scenes: textured cloth, soft edges.
std::vector<Walker> clothed(std::vector<Walker> people) {
    // Replaces whatever look was given, so crossing(Look::Striped) passed through here is drawn as
    // Textured.
    for (Walker &w : people)
        w.look = Walker::Look::Textured;
    return people;
}

// The door: a third of the picture wide, hinged at its left edge.
constexpr int kDoorX = 100, kDoorTop = 6, kDoorWidth = 107, kDoorHeight = 228;
constexpr int kDoorFrom = 50, kDoorTo = 90; // the swing, frames

cv::Mat woodPanel() {
    cv::RNG rng(11);
    cv::Mat panel(kDoorHeight, kDoorWidth, CV_8UC3);
    // One value per column, used for every row, so the streaks run down the whole panel.
    cv::Mat grain(1, kDoorWidth, CV_32F);
    rng.fill(grain, cv::RNG::NORMAL, 0, 1);
    cv::GaussianBlur(grain, grain, cv::Size(7, 1), 2.0);
    for (int y = 0; y < kDoorHeight; ++y)
        for (int x = 0; x < kDoorWidth; ++x) {
            // The darker wood: a rim 8 pixels wide and a crossbar at rows 101 to 107.
            const bool frame = x < 8 || x >= kDoorWidth - 8 || y < 8 || y >= kDoorHeight - 8 ||
                               (y > 100 && y < 108);
            const double shade = 1.0 + 0.12 * grain.at<float>(x) + 0.05 * std::sin(y * 0.21 + x);
            const cv::Vec3d wood = frame ? cv::Vec3d(40, 70, 110) : cv::Vec3d(60, 100, 150);
            for (int c = 0; c < 3; ++c)
                panel.at<cv::Vec3b>(y, x)[c] = cv::saturate_cast<uint8_t>(wood[c] * shade);
        }
    return panel;
}

// Held at 0 until frame 50 and at 1.35 radians from frame 90. Halfway, at frame 70, it is already
// 1.35 * 0.707 = 0.95.
double doorAngle(int k) {
    const double t = std::clamp(double(k - kDoorFrom) / (kDoorTo - kDoorFrom), 0.0, 1.0);
    return 1.35 * std::sin(t * CV_PI / 2); // pushed open, slowing to about 77 degrees
}

// The panel's outline at angle a, canvas coordinates: the free edge comes
// toward the camera, so it shortens and grows taller.
std::vector<cv::Point2f> doorQuad(double a) {
    // Corners run clockwise from the top left, the order in which drawDoor lists the flat panel's.
    // Fully open, the panel is 107 * cos(1.35), about 23 pixels wide, and its free edge reaches
    // about 18 further up and down.
    const float x0 = kDoorX + kMargin, top = kDoorTop + kMargin;
    const float x1 = x0 + float(kDoorWidth * std::cos(a)), grow = float(18 * std::sin(a));
    return {{x0, top}, {x1, top - grow}, {x1, top + kDoorHeight + grow}, {x0, top + kDoorHeight}};
}

void drawDoor(int k, const cv::Mat &panel, cv::Mat &canvas, cv::Mat &covered) {
    const std::vector<cv::Point2f> from{{0, 0},
                                        {float(kDoorWidth), 0},
                                        {float(kDoorWidth), float(kDoorHeight)},
                                        {0, float(kDoorHeight)}};
    const std::vector<cv::Point2f> to = doorQuad(doorAngle(k));
    const cv::Mat h = cv::getPerspectiveTransform(from, to);
    // A sheet of ones warped like the panel gives each pixel's share of door: 1 inside, 0 outside
    // and fractions along the edges, which the blend below uses.
    cv::Mat warped, alpha, solid(panel.size(), CV_32F, cv::Scalar(1.0f));
    cv::warpPerspective(panel, warped, h, canvas.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    cv::warpPerspective(solid, alpha, h, canvas.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    for (int y = 0; y < canvas.rows; ++y) {
        auto *p = canvas.ptr<cv::Vec3b>(y);
        const auto *q = warped.ptr<cv::Vec3b>(y);
        const float *a = alpha.ptr<float>(y);
        for (int x = 0; x < canvas.cols; ++x)
            if (a[x] > 0)
                for (int c = 0; c < 3; ++c)
                    p[x][c] = cv::saturate_cast<uint8_t>(p[x][c] * (1 - a[x]) + q[x][c] * a[x]);
    }
    // While its free edge moves by a pixel or more a frame, the panel and
    // what it uncovers since the frame before move.
    const double edgeMoved =
        kDoorWidth * std::abs(std::cos(doorAngle(k)) - std::cos(doorAngle(k - 1)));
    // The edge moves 0.74 pixels at frame 53, 1.03 at 54 and 0.97 at 86, so the door counts as
    // covered from frame 54 to 85 only. Filling the outline of frame k - 1 as well marks the wall
    // just uncovered.
    if (k > kDoorFrom && k <= kDoorTo && edgeMoved >= 1.0)
        for (int j : {k - 1, k}) {
            std::vector<cv::Point> outline;
            for (const cv::Point2f &c : doorQuad(doorAngle(j)))
                outline.emplace_back(cvRound(c.x), cvRound(c.y));
            cv::fillConvexPoly(covered, outline, 255, cv::LINE_8);
        }
}

// Leaves that sway all the time: `leaves` shown through a soft-edged region
// at the top left, displaced by a few pixels in waves.
constexpr int kLeavesWidth = 150, kLeavesHeight = 110;

// Takes no `covered` mask: swaying leaves are background, and a cell reported for them alone
// scores as false.
void swayLeaves(int k, const cv::Mat &leaves, cv::Mat &canvas) {
    const double t = k / kFps;
    cv::Mat mapX(kLeavesHeight, kLeavesWidth, CV_32F), mapY(kLeavesHeight, kLeavesWidth, CV_32F);
    for (int y = 0; y < kLeavesHeight; ++y)
        for (int x = 0; x < kLeavesWidth; ++x) {
            // The shift is at most 2.5 + 1.5 = 4 pixels, so starting 20 in keeps the left edge of
            // the sampled patch inside the leaves' picture.
            mapX.at<float>(y, x) = float(x + 20 + 2.5 * std::sin(2 * CV_PI * t / 1.7 + y / 11.0) +
                                         1.5 * std::sin(2 * CV_PI * t / 0.9 + x / 7.0));
            mapY.at<float>(y, x) = float(y + 20 + 1.5 * std::sin(2 * CV_PI * t / 1.3 + x / 13.0));
        }
    cv::Mat moved;
    cv::remap(leaves, moved, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REFLECT);
    for (int y = 0; y < kLeavesHeight; ++y) {
        auto *p = canvas.ptr<cv::Vec3b>(y + kMargin) + kMargin;
        const auto *q = moved.ptr<cv::Vec3b>(y);
        for (int x = 0; x < kLeavesWidth; ++x) {
            // Soft towards the right and bottom edges of the bush.
            const double a = std::min({1.0, (kLeavesWidth - x) / 12.0, (kLeavesHeight - y) / 12.0});
            for (int c = 0; c < 3; ++c)
                p[x][c] = cv::saturate_cast<uint8_t>(p[x][c] * (1 - a) + q[x][c] * a);
        }
    }
}

// A television on the wall showing a film (a real clip, cuts and all),
// switched off at kScreenOff: its glass then reflects a little of the room.
constexpr int kScreenX = 130, kScreenY = 50, kScreenWidth = 100, kScreenHeight = 70;
constexpr int kBezel = 4, kScreenOff = 300, kScreenFade = 4; // frames

std::vector<cv::Mat> film(const char *file) {
    cv::VideoCapture clip(std::string(kPhotos) + file);
    std::vector<cv::Mat> frames;
    for (cv::Mat f; clip.read(f);) {
        // Must be declared inside the loop: stored Mats share their pixels, and with one reused
        // buffer every film frame would show the last picture.
        cv::Mat small;
        cv::resize(f, small, {kScreenWidth, kScreenHeight}, 0, 0, cv::INTER_AREA);
        small.convertTo(small, CV_8UC3, 1.3); // a screen glows brighter than the film's dark
        frames.push_back(small);
    }
    // The first frame is dropped below and drawScreen takes k modulo the film's length, so at
    // least one more must exist.
    if (frames.size() < 2)
        throw std::runtime_error(std::string("missing clip ") + kPhotos + file);
    frames.erase(frames.begin()); // the clip opens on one black frame
    return frames;
}

void drawScreen(int k, const std::vector<cv::Mat> &film, cv::Mat &canvas) {
    const cv::Rect screen(kScreenX + kMargin, kScreenY + kMargin, kScreenWidth, kScreenHeight);
    cv::rectangle(canvas,
                  cv::Rect(screen.x - kBezel, screen.y - kBezel, screen.width + 2 * kBezel,
                           screen.height + 2 * kBezel),
                  cv::Scalar(28, 26, 26), cv::FILLED);
    // A view into the canvas, not a copy: writing to it paints the canvas. The reflection
    // therefore has to be computed before the film goes in.
    cv::Mat glass = canvas(screen);
    // Dark glass: a tenth of the room behind the camera, taken as the wall.
    cv::Mat dark;
    glass.convertTo(dark, CV_8UC3, 0.1, 14);
    // 1 up to frame 300, 0.5 at 302 and 0 from 304 on.
    const double on = std::clamp(double(kScreenOff + kScreenFade - k) / kScreenFade, 0.0, 1.0);
    if (on <= 0) {
        dark.copyTo(glass);
        return;
    }
    // The film starts over when the clip is shorter than the time it plays. Nothing marks the
    // screen as covered, so its changes count as background.
    cv::addWeighted(film[size_t(k) % film.size()], on, dark, 1.0 - on, 0.0, glass);
}

// A soft shadow on the wall behind a walker: its shape moved aside, blurred,
// 35 % darker at its core, the colour kept.
void castShadow(const Walker &w, const cv::Point &at, cv::Mat &canvas) {
    cv::Mat shadow = cv::Mat::zeros(canvas.size(), CV_8U);
    // 30 pixels to the right of the walker and 8 below.
    drawShape(w, at + cv::Point(kMargin + 30, kMargin + 8), shadow);
    cv::Mat soft;
    shadow.convertTo(soft, CV_32F, 1.0 / 255);
    cv::GaussianBlur(soft, soft, cv::Size(0, 0), 6.0);
    for (int y = 0; y < canvas.rows; ++y) {
        auto *p = canvas.ptr<cv::Vec3b>(y);
        const float *a = soft.ptr<float>(y);
        // Below this the darkening is under 255 * 0.35 * 0.002 = 0.18 of a level and would round
        // away.
        for (int x = 0; x < canvas.cols; ++x)
            if (a[x] > 0.002f)
                for (int c = 0; c < 3; ++c)
                    p[x][c] = cv::saturate_cast<uint8_t>(p[x][c] * (1.0 - 0.35 * a[x]));
    }
}

// Auto-exposure breathing: the gain swings by 15 % with a period that
// wanders between 3 and 5 seconds.
double breathingGain(int k) {
    // The phase is summed frame by frame because the period itself changes; multiplying k by the
    // current rate would make the gain jump. Frame 0 has phase 0 and gain 1.
    double phase = 0;
    for (int j = 0; j < k; ++j)
        phase += 2 * CV_PI / ((4.0 + std::sin(2 * CV_PI * (j / kFps) / 9.0)) * kFps);
    return 1.0 + 0.15 * std::sin(phase);
}

// The room's sensor noise, sigma per channel.
double noiseOf(Kind kind, int k) {
    switch (kind) {
    case Kind::Noise:
        return 4;
    case Kind::Dark:
        return 6;
    case Kind::Sunset:
        return 2 + 1.5 * k / 500.0; // the camera's gain rises as the light goes
    // The step at frame 100 goes with frame()'s change to infrared; the two must move together.
    case Kind::DayNight:
        return k < 100 ? 2 : 4;
    case Kind::Breathing:
    case Kind::Presence:
    case Kind::Door:
    case Kind::Shadows:
    case Kind::Foliage:
    case Kind::Small:
    case Kind::Compression:
    case Kind::Screen:
        return 2;
    // Zero makes frame() skip the noise altogether.
    default:
        return 0;
    }
}

// Holds `a` up to `from` and `b` after `to`, straight in between: ramp(81, 75, 87, 1.0, 0.85) is
// 0.925. Equal ends never reach the division.
double ramp(int k, int from, int to, double a, double b) {
    if (k <= from)
        return a;
    if (k >= to)
        return b;
    return a + (b - a) * double(k - from) / (to - from);
}

} // namespace

const std::vector<Kind> &firstKinds() {
    static const std::vector<Kind> kinds{Kind::Ghost, Kind::LightChange, Kind::Colour,
                                         Kind::Noise, Kind::Flicker,     Kind::Stop,
                                         Kind::Shake, Kind::BlueEqual};
    return kinds;
}

const std::vector<Kind> &roomKinds() {
    static const std::vector<Kind> kinds{
        Kind::Breathing, Kind::Presence, Kind::Door,  Kind::Shadows,     Kind::Sunset, Kind::Dark,
        Kind::DayNight,  Kind::Foliage,  Kind::Small, Kind::Compression, Kind::Screen};
    return kinds;
}

// The first kinds must stay in front: the table splits its means at firstKinds().size().
// Kind::LongStop is in neither list, so it is not scored there and serves only to time how long a
// standing person is seen.
const std::vector<Kind> &allKinds() {
    static const std::vector<Kind> kinds = [] {
        std::vector<Kind> all = firstKinds();
        all.insert(all.end(), roomKinds().begin(), roomKinds().end());
        return all;
    }();
    return kinds;
}

// Also the spelling expected on the table's command line, where the argument must match exactly,
// spaces included.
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
    case Kind::Breathing:
        return "auto-exposure";
    case Kind::Presence:
        return "presence";
    case Kind::Door:
        return "door";
    case Kind::Shadows:
        return "shadows";
    case Kind::Sunset:
        return "sunset";
    case Kind::Dark:
        return "dark room";
    case Kind::DayNight:
        return "day/night";
    case Kind::Foliage:
        return "foliage";
    case Kind::Small:
        return "small";
    case Kind::Compression:
        return "compression";
    case Kind::Screen:
        return "screen";
    }
    return "?";
}

// Everything a kind needs is loaded or drawn here once, and frame() only reads it. Walkers are
// painted in the order listed, later ones over earlier ones. frames_ is changed only for Presence,
// Sunset and Screen.
Scene::Scene(Kind kind) : kind_(kind) {
    using Look = Walker::Look;
    switch (kind) {
    case Kind::Ghost:
        // Someone stands there when the reference is taken, then walks off.
        background_ = textured(1, 60, 200);
        // The second walker enters at frame 140, the `until` that the table gives secondsToClear;
        // moving this key means moving that number too.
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
        // The same wall and entrance as Kind::Stop, but the last key lies at kFrames, so the
        // person holds x = 140 from frame 67 on. The table starts secondsSeen at that same 67.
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
    case Kind::Breathing:
        background_ = photo("rubberwhale1.png");
        walkers_ = clothed(crossing(Look::Striped));
        break;
    case Kind::Presence:
        // Walks in, stands for twenty seconds (swaying a pixel), walks out;
        // someone else crosses meanwhile.
        frames_ = 700;
        background_ = photo("stuff.jpg");
        walkers_ =
            clothed({walker({{25, -30, 100}, {70, 140, 100}, {570, 140, 100}, {630, 330, 100}},
                            Look::Textured, {60, 50, 150}, {50, 80, 170}),
                     walker({{300, 330, 10}, {420, -30, 10}}, Look::Textured, {170, 120, 60},
                            {200, 150, 90})});
        break;
    case Kind::Door:
        background_ = photo("home.jpg");
        // behind_ holds the door's panel here and the leaves in Kind::Foliage; frame() tells them
        // apart by kind.
        behind_ = woodPanel();
        walkers_ = clothed({walker({{130, 330, 110}, {245, -30, 110}}, Look::Textured,
                                   {40, 40, 200}, {30, 90, 230})});
        break;
    case Kind::Shadows:
        background_ = photo("building.jpg");
        walkers_ = clothed(crossing(Look::Striped));
        break;
    case Kind::Sunset:
        // Twenty seconds of light going; people in dark clothes.
        frames_ = 500;
        background_ = photo("building.jpg");
        walkers_ = clothed(
            {walker({{10, -30, 100}, {130, 330, 100}}, Look::Textured, {50, 45, 40}, {70, 62, 55}),
             walker({{120, 330, 30}, {240, -30, 30}}, Look::Textured, {60, 40, 45}, {45, 35, 70}),
             walker({{260, -30, 100}, {380, 330, 100}}, Look::Textured, {45, 50, 40}, {65, 70, 60}),
             walker({{370, 330, 30}, {490, -30, 30}}, Look::Textured, {40, 40, 55}, {60, 55, 75})});
        break;
    case Kind::Dark:
        background_ = photo("home.jpg");
        walkers_ = clothed(crossing(Look::Striped));
        break;
    case Kind::DayNight:
        background_ = photo("leuvenB.jpg");
        // The change to infrared at frame 100 finds two people in mid-walk: the first at x = 240,
        // the second at x = 300. The third walks wholly in infrared.
        walkers_ = clothed({walker({{10, -30, 100}, {130, 330, 100}}, Look::Textured, {40, 40, 200},
                                   {30, 90, 230}),
                            walker({{90, 330, 30}, {210, -30, 30}}, Look::Textured, {200, 120, 30},
                                   {230, 160, 60}),
                            walker({{150, -30, 110}, {249, 270, 110}}, Look::Textured,
                                   {90, 160, 60}, {60, 120, 40})});
        break;
    case Kind::Foliage:
        background_ = photo("aero3.jpg");
        behind_ = photo("aloeL.jpg");
        walkers_ = clothed(crossing(Look::Striped));
        break;
    case Kind::Small: {
        // Someone far away: a quarter of the size, walking slowly.
        background_ = photo("leuvenA.jpg");
        // 250 pixels in 250 frames: one pixel a frame, against 3 for the crossing walkers.
        Walker w =
            walker({{0, 20, 150}, {250, 270, 150}}, Look::Textured, {40, 40, 190}, {30, 80, 220});
        w.width = 14;
        w.height = 36;
        walkers_ = {w};
        break;
    }
    case Kind::Compression:
        background_ = photo("fruits.jpg");
        walkers_ = clothed(crossing(Look::Striped));
        break;
    case Kind::Screen:
        // 22 s: a television plays for 12 s, then is off.  Someone crosses
        // below it, someone in front of it while it plays, someone in front
        // of it once it is off.
        frames_ = 550;
        background_ = photo("stuff.jpg");
        film_ = film("Megamind.avi");
        walkers_ = clothed({walker({{30, -30, 118}, {150, 330, 118}}, Look::Textured, {40, 40, 200},
                                   {30, 90, 230}),
                            walker({{150, 330, 28}, {270, -30, 28}}, Look::Textured, {200, 120, 30},
                                   {230, 160, 60}),
                            walker({{420, -30, 28}, {540, 330, 28}}, Look::Textured, {70, 150, 90},
                                   {50, 120, 70})});
        break;
    }
}

Frame Scene::frame(int k) const {
    // Copying a Mat shares its pixels, so without clone each frame would be painted onto the
    // stored background and stay there.
    cv::Mat canvas = background_.clone();
    cv::Mat covered = cv::Mat::zeros(canvas.size(), CV_8U);
    if (kind_ == Kind::Door)
        drawDoor(k, behind_, canvas, covered);
    if (kind_ == Kind::Foliage)
        swayLeaves(k, behind_, canvas);
    if (kind_ == Kind::Screen)
        drawScreen(k, film_, canvas);
    for (const Walker &w : walkers_) {
        cv::Point at;
        if (!position(w, k, at))
            continue;
        // Only the first walker, and only well inside the stand of frames 70 to 570. The offset
        // changes every 50 frames: 1 up to frame 99, 0 from 100 to 149.
        if (kind_ == Kind::Presence && k > 75 && k < 565 && &w == &walkers_.front())
            at.y += (k / 50) % 2; // standing people are never quite still
        // Before draw, so the walker covers the part of the shadow that falls behind them.
        if (kind_ == Kind::Shadows)
            castShadow(w, at, canvas);
        draw(w, at, canvas, covered);
    }

    // A fresh generator per frame makes frame k the same however often and in whatever order it is
    // drawn. The enum's value enters the seed, so renumbering the kinds changes their noise.
    cv::RNG rng(uint64_t(kind_) * 100003u + uint64_t(k) * 7919u + 1u);
    cv::Point shift(0, 0);
    // Frame 0 stays unshifted, since detectors take it as their reference. uniform excludes its
    // upper bound, so the shift is -2 to 2 on each axis.
    if (kind_ == Kind::Shake && k > 0)
        shift = {rng.uniform(-2, 3), rng.uniform(-2, 3)};
    // Starts between 2 and 6 on each axis and so stays inside the canvas, which has 2 * kMargin =
    // 8 spare.
    const cv::Rect view(kMargin + shift.x, kMargin + shift.y, kWidth, kHeight);

    double gain = 1.0;
    cv::Scalar balance = cv::Scalar::all(1.0); // per channel, on top of the gain
    // Falls from frame 75 to 87, stays at 0.85 until 175 and is back to 1 at 187.
    if (kind_ == Kind::LightChange)            // a cloud: 15 % less light, then back
        gain = k < 175 ? ramp(k, 75, 87, 1.0, 0.85) : ramp(k, 175, 187, 0.85, 1.0);
    // Drawn anew for each frame: a level of 200 lands anywhere between 192 and 208.
    if (kind_ == Kind::Flicker)
        gain = 1.0 + 0.04 * rng.uniform(-1.0, 1.0);
    if (kind_ == Kind::Breathing)
        gain = breathingGain(k);
    if (kind_ == Kind::Sunset) // 40 % less light in twenty seconds, the blue going first
        balance = cv::Scalar(ramp(k, 0, 500, 1.0, 0.55), ramp(k, 0, 500, 1.0, 0.6),
                             ramp(k, 0, 500, 1.0, 0.66));
    if (kind_ == Kind::Dark)
        gain = 0.3;
    // 30 % too bright at the switch, then down to the steady 1.0 by frame 112.
    if (kind_ == Kind::DayNight && k >= 100) // the infrared's exposure settles
        gain = ramp(k, 100, 112, 1.3, 1.0);

    Frame f;
    f.time = k / kFps;
    cv::Mat picture;
    if (kind_ == Kind::DayNight && k >= 100) {
        // Infrared: one grey, in which red and green things are brighter.
        cv::Mat grey;
        // Weights for blue, green and red: cloth of (40, 40, 200) becomes 136, cloth of (200, 120,
        // 30) only 74.
        cv::transform(canvas(view), grey, cv::Matx13f(0.1f, 0.3f, 0.6f));
        cv::cvtColor(grey, picture, cv::COLOR_GRAY2BGR);
        picture.convertTo(picture, CV_32FC3, 1.15 * gain, 8.0);
    } else {
        // Floats from here on, so that gain, balance and noise are neither rounded nor clipped
        // until the conversion to 8 bits.
        canvas(view).convertTo(picture, CV_32FC3, gain);
    }
    if (balance != cv::Scalar::all(1.0))
        cv::multiply(picture, balance, picture);
    // Added after the gain, so darkness does not shrink it: at 0.3 a level of 100 becomes 30 with
    // noise of sigma 6.
    if (const double sigma = noiseOf(kind_, k); sigma > 0) {
        cv::Mat noise(picture.size(), CV_32FC3);
        rng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(sigma));
        picture += noise;
    }
    picture.convertTo(f.bgr, CV_8UC3);
    if (kind_ == Kind::Compression) { // a heavily compressed stream
        // Compresses the finished picture, noise included; the truth comes from the mask and is
        // not affected.
        std::vector<uint8_t> jpeg;
        cv::imencode(".jpg", f.bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, 12});
        f.bgr = cv::imdecode(jpeg, cv::IMREAD_COLOR);
    }
    // Cut by the same view as the picture, so the truth follows the shake.
    f.coverage = coverageOf(covered(view), kCols, kRows);
    f.truth = truthOf(covered(view), kCols, kRows);
    return f;
}

// Picture coordinates, without the margin, and the glass alone without its bezel.
cv::Rect screenArea() {
    return {kScreenX, kScreenY, kScreenWidth, kScreenHeight};
}

// The film still shows in full at this frame; 301 is the first to dim and 304 the first with dark
// glass.
int screenOffFrame() {
    return kScreenOff;
}

// Divides the picture as the detectors' cells are divided, leftover edge pixels ignored, so the
// indices agree row by row. The mask must be at least `cols` x `rows` pixels, or the cells have no
// area.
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
    // Must cut the same cells as coverageOf, because secondsToClear reads coverage at the cell
    // numbers picked from truth.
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
