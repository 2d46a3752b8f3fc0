/*
 * Draws the grid as text that is redrawn in place, with an optional progress bar below it, and
 * formats the final summary. TerminalView::frame() copies each frame and draws it unless the last
 * drawing is too recent; note() and finish() draw from that copy. draw() relies on the cursor
 * resting on the line just under the last drawing, and drawnLines_ tells how far up its top is.
 * Whatever writes to the same terminal in between has to go through note(), or the next drawing
 * lands in the wrong place.
 */
#include "outputs/terminal/terminal_view.hpp"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace tool {
namespace {

// Seconds on the steady clock, good only for differences; a change of the system time does not
// disturb the redraw pace.
double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Terminals are redrawn at most this often.
constexpr double kRedrawSeconds = 1.0 / 30.0;

// Returns 0 for a variable that is unset, empty, not positive, too large for an int or not wholly
// a number: "80x" gives 0, because parsing stops before the terminating zero.
int positiveVariable(const char *name) {
    const char *text = std::getenv(name);
    int value = 0;
    if (!text || !*text)
        return 0;
    const auto [end, ec] = std::from_chars(text, text + std::strlen(text), value);
    return ec == std::errc() && !*end && value > 0 ? value : 0;
}

// Longer text is cut to 159 characters. snprintf() returns the length it wanted, not what it
// wrote, hence the min(); a negative result gives an empty string.
std::string format(const char *pattern, auto... values) {
    char text[160];
    const int n = std::snprintf(text, sizeof text, pattern, values...);
    return std::string(text, n < 0 ? 0 : std::min<std::size_t>(n, sizeof text - 1));
}

} // namespace

// Compares the device numbers of the two descriptors. Both must be terminals, so a redirected one
// gives false.
bool sameTerminal(int a, int b) {
    struct stat sa {
    }, sb{};
    return isatty(a) && isatty(b) && fstat(a, &sa) == 0 && fstat(b, &sb) == 0 &&
           sa.st_rdev == sb.st_rdev;
}

// The terminal's own answer wins. Otherwise COLUMNS and LINES are applied one by one, and a side
// that neither gives keeps the default of TerminalSize.
TerminalSize terminalSize(int fd) {
    TerminalSize size;
    winsize ws{};
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        size.columns = ws.ws_col;
        size.lines = ws.ws_row;
        return size;
    }
    if (const int c = positiveVariable("COLUMNS"))
        size.columns = c;
    if (const int l = positiveVariable("LINES"))
        size.lines = l;
    return size;
}

std::string plainShade(int32_t cell, float, bool colour) {
    if (colour)
        return cell == 1 ? "\033[1;31m#\033[0m" : "\033[2m.\033[0m";
    return cell == 1 ? "#" : ".";
}

// An active cell wins over any level. The bold red from 0.25 up shows only in colour; the plain
// marks do not tell strong from weak activity.
std::string levelShade(int32_t cell, float level, bool colour) {
    if (cell == 1)
        return !colour ? "#" : level >= 0.25f ? "\033[1;31m#\033[0m" : "\033[31m#\033[0m";
    if (level > 0.0f)
        return colour ? "\033[33m:\033[0m" : ":";
    return colour ? "\033[2m.\033[0m" : ".";
}

// Needs at least one column and one row, as the step sizes below become divisors.
std::string renderFrame(const FrameInfo &f, TerminalSize size, bool colour,
                        const CellShade &shade) {
    // One column spare: writing the last column makes some terminals wrap.
    const int32_t width = std::max(1, size.columns - 1);
    // On 24 lines this leaves 22 rows. With the header the drawing ends 23 lines, and the cursor
    // rests on the last one, where the bar goes.
    const int32_t height = std::max(1, size.lines - 2); // the header and the progress bar
    // Both divisions round up. For 200 columns on a terminal 80 wide, width is 79, each mark
    // covers 3 cells and 67 marks are shown.
    const int32_t sx = (f.cols + width - 1) / width, sy = (f.rows + height - 1) / height;
    const int32_t shownCols = (f.cols + sx - 1) / sx, shownRows = (f.rows + sy - 1) / sy;

    std::string header = format("frame %ld  %.1f fps  %ld/%ld cells active", f.frame, f.fps,
                                f.active, static_cast<long>(f.cols) * f.rows);
    if (sx > 1 || sy > 1)
        header += format("  (each mark %dx%d cells)", sx, sy);
    // Cut before the escape sequence is added, so the sequence is never split.
    if (header.size() > static_cast<std::size_t>(width))
        header.resize(width);
    std::string out = header + "\033[K\n";
    const std::size_t cols = static_cast<std::size_t>(f.cols);
    for (int32_t by = 0; by < shownRows; ++by) {
        for (int32_t bx = 0; bx < shownCols; ++bx) {
            // The block takes the highest cell value and the highest level in it, so one active
            // cell is enough to mark it. The level may come from a different cell than the
            // activity.
            int32_t cell = -1;
            float level = 0.0f;
            for (int32_t i = by * sy; i < std::min(f.rows, (by + 1) * sy); ++i)
                for (int32_t j = bx * sx; j < std::min(f.cols, (bx + 1) * sx); ++j) {
                    cell = std::max(cell, f.cells[i * cols + j]);
                    if (f.levels)
                        level = std::max(level, f.levels[i * cols + j]);
                }
            out += shade(cell, level, colour);
        }
        out += "\033[K\n";
    }
    return out;
}

// Keeps a reference to `out` and the bare `progress` pointer, so both sinks must outlive the view.
// The size function is called for every drawing, which lets the view follow a resized window.
TerminalView::TerminalView(Sink &out, Sink *progress, bool colour, long totalFrames,
                           std::function<TerminalSize()> size)
    : out_(out), progress_(progress), colour_(colour), total_(totalFrames), size_(std::move(size)) {
    if (!size_)
        size_ = [fd = out.fd()] { return terminalSize(fd); };
}

void TerminalView::frame(const FrameInfo &f) {
    // Kept whether drawn or not: finish() and note() draw it again.
    const std::size_t count = static_cast<std::size_t>(f.cols) * f.rows;
    keptCells_.assign(f.cells, f.cells + count);
    if (f.levels)
        keptLevels_.assign(f.levels, f.levels + count);
    // The copied struct still points into the caller's buffers, so the pointers are turned to the
    // kept copies. The picture is not copied, and its pointer is cleared.
    kept_ = f;
    kept_.cells = keptCells_.data();
    kept_.levels = f.levels ? keptLevels_.data() : nullptr;
    kept_.picture = nullptr;
    haveFrame_ = true;
    const double t = now();
    // A negative lastDraw_ means that nothing has been drawn, so the frame is drawn at once. A
    // frame 0.03 s after the last drawing is held back until finish() or note(), unless a newer
    // one replaces it.
    pending_ = lastDraw_ >= 0 && t - lastDraw_ < kRedrawSeconds;
    if (!pending_) {
        lastDraw_ = t;
        draw(kept_);
    }
}

void TerminalView::note(const std::string &line) {
    // The line takes the drawing's place, and the drawing starts again below
    // it: a line printed under the drawing would shift it instead.  The old
    // drawing is blanked first, as a long line wraps over more than one.
    std::string text;
    if (drawnLines_ > 0) {
        // Used twice: to reach the top of the old drawing, and to return there once the blanking
        // has moved the cursor down again.
        const std::string up = "\r\033[" + std::to_string(drawnLines_) + "A";
        text = up;
        for (int k = 0; k < drawnLines_; ++k)
            text += "\033[K\n";
        text += "\033[K" + up; // the progress bar's line too
    }
    out_.write(text + line + "\033[K\n");
    // Without this, draw() would move up and write over the line just printed.
    drawnLines_ = 0;
    if (haveFrame_) {
        draw(kept_);
        pending_ = false;
    }
}

void TerminalView::draw(const FrameInfo &f) {
    std::string text;
    if (drawnLines_ > 0) // back to the top of the last drawing
        text = "\r\033[" + std::to_string(drawnLines_) + "A";
    text += renderFrame(f, size_(), colour_, shade_);
    // A shorter drawing blanks the lines the last one used.  Lines, not a
    // clear to the end of the screen, which some terminals keep as history.
    int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    // If the last drawing had 23 lines and this one has 15, eight blank ones follow and
    // drawnLines_ stays 23, so the next drawing starts from the same top.
    for (; lines < drawnLines_; ++lines)
        text += "\033[K\n";
    drawnLines_ = lines;
    out_.write(text);
    if (progress_ && total_ > 0) {
        constexpr int kWidth = 30;
        // Frames are numbered from 0. With a total of 100, frame 49 gives 0.5, 15 marks of 30 and
        // "50%"; at 25 frames per second 50 remaining frames show "00:02". The min() holds the bar
        // at full when more frames come than expected.
        const double done =
            std::min(1.0, static_cast<double>(f.frame + 1) / static_cast<double>(total_));
        const int filled = static_cast<int>(done * kWidth + 0.5);
        const double left =
            f.fps > 0 ? std::max(0.0, static_cast<double>(total_ - f.frame - 1) / f.fps) : 0.0;
        // The bar starts with a carriage return and ends without a newline, so it overwrites
        // itself and leaves the cursor where draw() and note() expect it. Minutes are not split
        // into hours: 3700 seconds show as "61:40".
        progress_->write("\r[" + std::string(filled, '=') + std::string(kWidth - filled, ' ') +
                         format("] %3d%%  %02d:%02d left\033[K", static_cast<int>(done * 100 + 0.5),
                                static_cast<int>(left) / 60, static_cast<int>(left) % 60));
    }
}

void TerminalView::finish(const Summary &) {
    if (pending_) {
        draw(kept_);
        pending_ = false;
    }
    // Ends the bar's line, so that later text starts below it.
    if (progress_ && total_ > 0 && drawnLines_ > 0)
        progress_->write("\n");
}

std::string summaryText(const Summary &s) {
    std::string out = format("frames processed: %ld\nframes per second: %.1f\n", s.frames, s.fps);
    out += "share of frames each cell was active (row by row, %):\n";
    for (int32_t i = 0; i < s.rows; ++i) {
        for (int32_t j = 0; j < s.cols; ++j) {
            const std::size_t at = static_cast<std::size_t>(i) * s.cols + j;
            // A cell with no share in the list counts as 0, which keeps the table complete.
            const double share = at < s.shares.size() ? s.shares[at] : 0.0;
            // Each number is padded to three places, so the columns line up even at 100.
            out += format(j ? " %3d" : "%3d", static_cast<int>(share * 100.0 + 0.5));
        }
        out += '\n';
    }
    return out;
}

} // namespace tool
