// The terminal view while frames come, the summary at the end, and a line on
// standard error for each event of the source.
#include "outputs.hpp"
#include "terminal_view.hpp"

#include <unistd.h>

#include <cstdlib>

namespace tool {
namespace {

class TerminalOutput : public Output {
  public:
    TerminalOutput(const Options &o, const OutputEnvironment &env)
        : out_(env.out), run_(*env.run), json_(o.outputs.json), frames_(o.run.frames),
          drawing_(!o.outputs.json && isatty(fileno(env.out))) {}

    void frame(const FrameInfo &f) override {
        if (!drawing_)
            return;
        if (!view_) {
            // The length is known only once the source is open.
            long total = run_.totalFrames;
            if (frames_ > 0 && (total == 0 || frames_ < total))
                total = frames_;
            const char *noColour = std::getenv("NO_COLOR");
            view_.emplace(out_, isatty(STDERR_FILENO) ? stderr : nullptr, !(noColour && *noColour),
                          total);
        }
        view_->frame(f.frame, f.fps, f.cols, f.rows, f.cells);
        last_.assign(f.cells, f.cells + static_cast<size_t>(f.cols) * f.rows);
        lastFrame_ = f.frame;
        lastFps_ = f.fps;
        cols_ = f.cols;
        rows_ = f.rows;
    }

    void event(const Event &e) override {
        if (e.kind.rfind("source_", 0) != 0)
            return;
        std::fprintf(stderr, "vedrano: %s: %s%s%s\n", run_.source.c_str(), e.kind.c_str(),
                     e.reason.empty() ? "" : ", ", e.reason.c_str());
    }

    void finish(const Summary &s) override {
        if (view_) {
            // The last frame, whatever the redraw pace skipped.
            if (!last_.empty())
                view_->frame(lastFrame_, lastFps_, cols_, rows_, last_.data(), true);
            view_->finish();
        }
        printSummary(json_ ? stderr : out_, s.frames, s.fps, s.cols, s.rows, s.shares);
        std::fflush(json_ ? stderr : out_);
    }

  private:
    std::FILE *out_;
    const RunInfo &run_;
    bool json_;
    long frames_;
    bool drawing_;
    std::optional<TerminalView> view_;
    std::vector<int32_t> last_;
    long lastFrame_ = 0;
    double lastFps_ = 0;
    int32_t cols_ = 0, rows_ = 0;
};

} // namespace

std::unique_ptr<Output> makeTerminalOutput(const Options &options, const OutputEnvironment &env) {
    return std::make_unique<TerminalOutput>(options, env);
}

} // namespace tool
