// The grid drawn in place on a terminal, a progress bar, and the summary.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tool {

class TerminalView {
  public:
    // `out` is where the grid goes; `progress` (may be null) the progress bar.
    TerminalView(std::FILE *out, std::FILE *progress, bool colour, long totalFrames);
    // Draws frame n, at most 30 times a second unless `force`.
    void frame(long n, double fps, int32_t cols, int32_t rows, const int32_t *cells,
               bool force = false);
    // Ends the in-place drawing, so what follows starts on a fresh line.
    void finish();

  private:
    std::FILE *out_, *progress_;
    bool colour_;
    long total_;
    int drawnLines_ = 0;
    double lastDraw_ = -1.0;
};

// Frames, frames per second and each cell's share of active frames.
void printSummary(std::FILE *out, long frames, double fps, int32_t cols, int32_t rows,
                  const std::vector<double> &shares);

} // namespace tool
