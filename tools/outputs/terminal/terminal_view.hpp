// The grid drawn in place on a terminal, a progress bar, and the summary.
#pragma once

#include "output_checks.hpp"
#include "pipeline.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tool {

struct TerminalSize {
    int columns = 80, lines = 24;
};

// The size of the terminal on `fd` (TIOCGWINSZ), else COLUMNS and LINES,
// else 80x24.
TerminalSize terminalSize(int fd);

// Both descriptors are the same terminal (standard output and error on one
// screen).
bool sameTerminal(int a, int b);

// The text of one character cell of the drawing: `cell` is the grid's value
// (+1 active; a block of cells drawn as one shows its most active cell) and
// `level` the highest level under it (0 without levels).  The hook where
// shades per level go; the default draws '#' and '.'.
using CellShade = std::function<std::string(int32_t cell, float level, bool colour)>;
std::string plainShade(int32_t cell, float level, bool colour);
// The command's shades: '#' active, ':' quiet with some change, '.' still;
// in colour an active cell that changed most of its pixels is bold.
std::string levelShade(int32_t cell, float level, bool colour);

// One drawing of a frame, as text that ends each line with "\033[K\n", at
// most `size.columns - 1` characters wide and `size.lines - 2` grid lines
// high: a larger grid is drawn scaled, each character standing for a block
// of cells, and the header says so.
std::string renderFrame(const FrameInfo &f, TerminalSize size, bool colour,
                        const CellShade &shade = plainShade);

class TerminalView : public Output {
  public:
    // `out` gets the grid, `progress` (may be null) the progress bar of a
    // source of `totalFrames` frames (0: unknown, no bar).  `size` tells the
    // terminal's size at each redraw; by default terminalSize(out.fd()).
    TerminalView(Sink &out, Sink *progress, bool colour, long totalFrames,
                 std::function<TerminalSize()> size = {});
    void setShade(CellShade shade) { shade_ = std::move(shade); }

    // Redraws at most 30 times a second; a frame not drawn is kept, so the
    // last one is drawn at finish() and never left stale.
    void frame(const FrameInfo &f) override;
    void finish(const Summary &) override;
    // A line of text (an event) shown above the drawing, which is drawn again
    // under it, so a line on the same terminal never garbles the view.
    void note(const std::string &line);
    std::optional<std::string> failure() const override { return out_.failure(); }

  private:
    void draw(const FrameInfo &f);

    Sink &out_;
    Sink *progress_;
    bool colour_;
    long total_;
    std::function<TerminalSize()> size_;
    CellShade shade_ = plainShade;
    int drawnLines_ = 0;
    double lastDraw_ = -1.0;
    // The newest frame, copied; pending_ while it is not drawn yet.
    bool pending_ = false, haveFrame_ = false;
    FrameInfo kept_;
    std::vector<int32_t> keptCells_;
    std::vector<float> keptLevels_;
};

// Frames, frames per second and each cell's share of active frames.
std::string summaryText(const Summary &summary);

} // namespace tool
