// Deterministic scenes with per-cell truth: textured and photographic
// backgrounds, people-sized objects whose exact coverage of every cell is
// known, and what a real room adds (light changes, noise, flicker, shake).
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace scenes {

inline constexpr int kWidth = 320, kHeight = 240; // the library's camera size
inline constexpr int kCols = 8, kRows = 6;        // the command's default grid
inline constexpr double kFps = 25.0;
inline constexpr int kFrames = 250; // ten seconds
// A cell is truly active when objects cover at least this share of it.
inline constexpr double kTruthCoverage = 0.10;

enum class Kind {
    Ghost,
    LightChange,
    Colour,
    Noise,
    Flicker,
    Stop,
    Shake,
    BlueEqual,
    LongStop,
    // What a real room adds: photographs, soft-edged textured people and
    // sensor noise in every frame.
    Breathing,
    Presence,
    Door,
    Shadows,
    Sunset,
    Dark,
    DayNight,
    Foliage,
    Small,
    Compression,
    Screen
};
// The scored scenes; LongStop (someone who stops and stays) only measures
// how long a standing person is seen.
const std::vector<Kind> &allKinds();
// The eight scenes of the first table, and the room's scenes after them.
const std::vector<Kind> &firstKinds();
const std::vector<Kind> &roomKinds();
const char *name(Kind kind);

struct Frame {
    cv::Mat bgr;                  // kWidth x kHeight, 8-bit BGR
    std::vector<double> coverage; // kRows x kCols, row by row, share covered by objects
    std::vector<uint8_t> truth;   // the same cells, 1 truly active
    double time = 0.0;            // media seconds
};

// An object moving along a path: the top-left corner of its box between
// keyframes, drawn as a body with a head.
struct Walker {
    // Textured: striped cloth with a weave of its own and soft edges (the
    // edge pixels blend with what is behind, as a lens draws them).
    enum class Look { Striped, ChromaShift, BlueKept, Textured };
    struct Key {
        int frame, x, y;
    };
    std::vector<Key> path; // before the first key and after the last it is absent
    int width = 44, height = 120;
    Look look = Look::Striped;
    cv::Scalar colour{40, 40, 200}, second{30, 90, 230};
};

class Scene {
  public:
    explicit Scene(Kind kind);
    Kind kind() const { return kind_; }
    int frames() const { return frames_; }
    // The same frame every time it is asked for.
    Frame frame(int k) const;

  private:
    Kind kind_;
    int frames_ = kFrames;
    cv::Mat background_;        // with a margin for the shake
    cv::Mat behind_;            // what an open door shows, or foliage's own picture
    std::vector<cv::Mat> film_; // what a screen in the room shows, frame by frame
    std::vector<Walker> walkers_;
};

// Where the screen scene's television is, in frame pixels, and the frame at
// which it is switched off.
cv::Rect screenArea();
int screenOffFrame();

// Exact per-cell coverage of an object mask (non-zero covered), and the
// truth it gives.
std::vector<double> coverageOf(const cv::Mat &covered, int cols, int rows);
std::vector<uint8_t> truthOf(const cv::Mat &covered, int cols, int rows);

} // namespace scenes
