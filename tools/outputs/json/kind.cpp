// --json: one line per frame and per event on standard output, flushed at
// once so a reader sees each frame as it happens.
#include "options.hpp"
#include "outputs.hpp"
#include "run_control.hpp"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstring>

namespace tool {
namespace {

// Sends the run's opening, its frames and its events through one write(), in the order they come.
// Once a write has failed, or the reader has gone, later lines are dropped without another
// attempt.
class JsonOutput : public Output {
  public:
    JsonOutput(std::FILE *out, bool binary) : out_(out), binary_(binary) {}

    void opened(const RunInfo &run) override { write(openedJsonLine(run)); }
    void frame(const FrameInfo &f) override { write(frameJsonLine(f, binary_)); }
    void event(const Event &e) override { write(eventJsonLine(e)); }
    std::optional<std::string> failure() const override {
        if (error_.empty())
            return std::nullopt;
        return error_;
    }

  private:
    // The line and its newline go out together and are flushed at once; a short write or a failed
    // flush counts as an error, with errno giving the cause. EPIPE can be seen here only if
    // SIGPIPE does not end the process first.
    void write(std::string line) {
        if (closed_ || !error_.empty())
            return;
        line += '\n';
        if (std::fwrite(line.data(), 1, line.size(), out_) == line.size() && std::fflush(out_) == 0)
            return;
        if (errno == EPIPE) { // the reader left: not a failure of ours
            closed_ = true;
            noteOutputClosed();
        } else {
            // Kept for good: failure() reports this first error from now on.
            error_ = std::string("cannot write the JSON lines: ") + std::strerror(errno);
        }
    }

    // Borrowed from the environment and never closed here.
    std::FILE *out_;
    bool binary_;
    bool closed_ = false;
    std::string error_;
};

class JsonKind : public OutputKind {
  public:
    void addOptions(OptionGroup g, const Options &) override {
        g.app.add_flag("--json", on_, "one JSON object per frame or event on standard output");
    }
    bool wanted() const override { return on_; }
    // True of this kind whether or not --json was given; wanted() tells if it is in use.
    bool linesOnStdout() const override { return true; }
    std::optional<std::string> make(const Options &o, const OutputEnvironment &env,
                                    Outputs &outputs) override {
        outputs.push_back(std::make_unique<JsonOutput>(env.out, o.common.binary));
        return std::nullopt;
    }

  private:
    bool on_ = false;
};

} // namespace

std::unique_ptr<OutputKind> jsonOutput() {
    return std::make_unique<JsonKind>();
}

} // namespace tool
