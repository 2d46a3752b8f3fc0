/*
 * Redraws a grid of cells in place with ANSI escape sequences and prints closing totals.
 * TerminalView::frame drops calls that come too soon, then overwrites its previous drawing, using
 * the line count it kept from that drawing. The progress bar goes to a second stream and stays on
 * one unfinished line, which finish() ends. printSummary uses none of this state.
 */
#include "terminal_view.hpp"

#include <algorithm>
#include <chrono>

namespace tool {
namespace {

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Terminals are redrawn at most this often; the last frame is always drawn.
constexpr double kRedrawSeconds = 1.0 / 30.0;
// Grids wider than this are drawn cut, so a line never wraps.
constexpr int32_t kMaxDrawnColumns = 200;
constexpr int32_t kMaxDrawnRows = 60;

} // namespace

TerminalView::TerminalView(std::FILE *out, std::FILE *progress, bool colour, long totalFrames)
    : out_(out), progress_(progress), colour_(colour), total_(totalFrames) {}

void TerminalView::frame(long n, double fps, int32_t cols, int32_t rows, const int32_t *cells,
                         bool force) {
    const double t = now();
    // lastDraw_ starts at -1, so the first frame passes. A skipped frame changes no state, and the
    // next drawing still finds the old one.
    if (lastDraw_ >= 0 && t - lastDraw_ < kRedrawSeconds && !force)
        return;
    lastDraw_ = t;
    // The cursor rests on the line below the grid, where the bar may stand, so going up by the
    // lines drawn reaches the heading.
    if (drawnLines_ > 0)
        std::fprintf(out_, "\r\033[%dA", drawnLines_);
    long active = 0;
    for (long k = 0; k < static_cast<long>(cols) * rows; ++k)
        active += cells[k] == 1;
    std::fprintf(out_, "frame %ld  %.1f fps  %ld/%ld cells active\033[K\n", n, fps, active,
                 static_cast<long>(cols) * rows);
    const int32_t shownRows = rows < kMaxDrawnRows ? rows : kMaxDrawnRows;
    const int32_t shownCols = cols < kMaxDrawnColumns ? cols : kMaxDrawnColumns;
    for (int32_t i = 0; i < shownRows; ++i) {
        std::string line;
        for (int32_t j = 0; j < shownCols; ++j) {
            const bool on = cells[static_cast<size_t>(i) * cols + j] == 1;
            if (colour_)
                line += on ? "\033[1;31m#\033[0m" : "\033[2m.\033[0m";
            else
                line += on ? '#' : '.';
        }
        std::fprintf(out_, "%s\033[K\n", line.c_str());
    }
    drawnLines_ = 1 + shownRows;
    std::fflush(out_);
    if (progress_ && total_ > 0) {
        constexpr int kWidth = 30;
        // Frames count from 0. With n = 14, a total of 60 and 15 fps, done is 0.25, 8 of 30 places
        // are filled and 3 seconds are left. The cap at 1.0 keeps kWidth - filled from going
        // negative when more frames come than announced.
        const double done = std::min(1.0, static_cast<double>(n + 1) / static_cast<double>(total_));
        const int filled = static_cast<int>(done * kWidth + 0.5);
        const double left =
            fps > 0 ? std::max(0.0, static_cast<double>(total_ - n - 1) / fps) : 0.0;
        std::fprintf(progress_, "\r[%s%s] %3d%%  %02d:%02d left\033[K",
                     std::string(filled, '=').c_str(), std::string(kWidth - filled, ' ').c_str(),
                     static_cast<int>(done * 100.0 + 0.5), static_cast<int>(left) / 60,
                     static_cast<int>(left) % 60);
        std::fflush(progress_);
    }
}

void TerminalView::finish() {
    // The grid already ends with a newline; the bar does not.
    if (progress_ && total_ > 0 && drawnLines_ > 0) {
        std::fputc('\n', progress_);
        std::fflush(progress_);
    }
}

void printSummary(std::FILE *out, long frames, double fps, int32_t cols, int32_t rows,
                  const std::vector<double> &shares) {
    std::fprintf(out, "frames processed: %ld\nframes per second: %.1f\n", frames, fps);
    std::fprintf(out, "share of frames each cell was active (row by row, %%):\n");
    for (int32_t i = 0; i < rows; ++i) {
        // Shares are read row by row, so the vector must hold cols * rows values.
        for (int32_t j = 0; j < cols; ++j)
            std::fprintf(out, "%s%3d", j ? " " : "",
                         static_cast<int>(shares[static_cast<size_t>(i) * cols + j] * 100.0 + 0.5));
        std::fputc('\n', out);
    }
    std::fflush(out);
}

} // namespace tool
