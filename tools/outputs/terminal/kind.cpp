// The terminal view while frames come, the summary at the end, and a line on
// standard error for each event of the source and for its end.
#include "log.hpp"
#include "options.hpp"
#include "output_checks.hpp"
#include "outputs.hpp"
#include "outputs/terminal/terminal_view.hpp"
#include "run_control.hpp"

#include <unistd.h>

#include <cstdlib>

namespace tool {
namespace {

class TerminalOutput : public Output {
  public:
    TerminalOutput(const Options &o, const OutputEnvironment &env)
        : out_(fileno(env.out), "standard output"), err_(STDERR_FILENO, "standard error"),
          file_(env.out), run_(*env.run), json_(env.linesOnStdout), frames_(o.run.frames),
          drawing_(!env.linesOnStdout && out_.terminal()) {
        if (drawing_ && sameTerminal(out_.fd(), STDERR_FILENO))
            setConsoleLine([this](const std::string &line) {
                if (view_)
                    view_->note(line);
                else
                    std::fprintf(stderr, "%s\n", line.c_str());
            });
    }
    ~TerminalOutput() override { setConsoleLine({}); }
    TerminalOutput(const TerminalOutput &) = delete;
    TerminalOutput &operator=(const TerminalOutput &) = delete;

    void frame(const FrameInfo &f) override {
        if (!drawing_)
            return;
        if (!view_) {
            // The length is known only once the source is open.
            long total = run_.totalFrames;
            if (frames_ > 0 && (total == 0 || frames_ < total))
                total = frames_;
            const char *noColour = std::getenv("NO_COLOR");
            std::fflush(file_); // what others wrote through stdio comes first
            view_.emplace(out_, err_.terminal() ? &err_ : nullptr, !(noColour && *noColour), total);
            view_->setShade(levelShade);
        }
        view_->frame(f);
        noteClosed();
    }

    void event(const Event &e) override {
        if (e.kind.rfind("source_", 0) != 0)
            return;
        // A source that gave up or ended early fails the run (status 3).
        const LogLevel level = e.kind == "source_back" ? LogLevel::Info
                               : e.kind == "source_lost" || e.kind == "source_resized"
                                   ? LogLevel::Warning
                                   : LogLevel::Error;
        log(level, run_.source + ": " + e.kind + (e.reason.empty() ? "" : ", " + e.reason));
    }

    void finish(const Summary &s) override {
        if (view_)
            view_->finish(s); // the last frame, whatever the redraw pace skipped
        setConsoleLine({});   // the view is done: lines from here on go below it
        if (s.corrupt > 0)
            log(LogLevel::Warning, run_.source + ": " + std::to_string(s.corrupt) +
                                       " corrupt packets or frames skipped");
        if (s.sourceEnded)
            log(LogLevel::Info, "the end of " + run_.source + ", after " +
                                    std::to_string(s.frames) + " processed frames");
        std::fflush(stderr);
        std::fflush(file_);
        (json_ ? err_ : out_).write(summaryText(s));
        noteClosed();
    }

    std::optional<std::string> failure() const override { return out_.failure(); }

  private:
    void noteClosed() {
        if (out_.closed())
            noteOutputClosed();
    }

    Sink out_, err_;
    std::FILE *file_;
    const RunInfo &run_;
    bool json_;
    long frames_;
    bool drawing_;
    std::optional<TerminalView> view_;
};

// Always on: the view when standard output is a terminal, and the summary.
class TerminalKind : public OutputKind {
  public:
    void addOptions(OptionGroup, const Options &) override {}
    bool wanted() const override { return true; }
    std::optional<std::string> make(const Options &o, const OutputEnvironment &env,
                                    Outputs &outputs) override {
        outputs.push_back(std::make_unique<TerminalOutput>(o, env));
        return std::nullopt;
    }
};

} // namespace

std::unique_ptr<OutputKind> terminalOutput() {
    return std::make_unique<TerminalKind>();
}

} // namespace tool
