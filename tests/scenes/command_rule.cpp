/*
 * Puts the library's frame processing and the command's CellRule behind the CellDetector
 * interface, and supplies two sets of settings to run them with. The constructor starts the host
 * grabber before it sets the grid and configures the rule. Each frame then passes through the
 * library, then the rule, and comes out as one byte a cell. The library calls take no handle, so
 * two detectors alive at once would share its state.
 */
#include "command_rule.hpp"

#include "detector/cell_rule.hpp"

#include <vedrano.h>

#include <stdexcept>

namespace scenes {
namespace {

class CommandRule : public CellDetector {
  public:
    CommandRule(const tool::Settings &settings, int width, int height) {
        if (vedranoStartHost(width, height) != 0)
            throw std::runtime_error(std::string("no host grabber: ") + vedranoLastError());
        vedranoSetDifferenceImage(0); // as the command runs it
        setGrid(settings.cols, settings.rows, settings.delta,
                static_cast<float>(settings.threshold));
        if (auto error = rule_.configure(settings, kFps))
            throw std::runtime_error(*error);
    }
    ~CommandRule() override { stopCapture(); }

    void frame(const Frame &f, std::vector<uint8_t> &cells) override {
        if (vedranoProcessFrame(f.bgr.data, f.bgr.cols, f.bgr.rows,
                                static_cast<int32_t>(f.bgr.step)) != 0)
            throw std::runtime_error(std::string("processing failed: ") + vedranoLastError());
        tool::FrameInfo info;
        // Numbered from 0, and only frames the library processed are counted, as a failure has
        // already thrown.
        info.frame = frames_++;
        info.time = f.time;
        info.picture = &f.bgr;
        rule_.apply(info);
        cells.assign(info.cells, info.cells + size_t(info.cols) * info.rows);
        // Leaves 1 for a cell that is on and 0 for anything else; a -1 has become 255 in a byte,
        // so it ends as 0.
        for (auto &c : cells)
            c = c == 1;
    }

  private:
    tool::CellRule rule_;
    long frames_ = 0;
};

} // namespace

std::unique_ptr<CellDetector> makeCommandRule(const tool::Settings &settings, int width,
                                              int height) {
    return std::make_unique<CommandRule>(settings, width, height);
}

tool::Settings commandDefaults() {
    return tool::Settings{}; // the settings table's defaults are the command's
}

// Differs from commandDefaults() in these five settings only; the grid, delta and threshold stay
// at their defaults.
tool::Settings plainRule() {
    tool::Settings s;
    s.channel = tool::Channel::First;
    s.learn = 0;
    s.hold = 0;
    s.lightChange = 1;
    s.shake = false;
    return s;
}

} // namespace scenes
