// --on-event: its options and its factory.
#include "options.hpp"
#include "outputs.hpp"
#include "outputs/on_event/event_command.hpp"

#include <CLI/CLI.hpp>

namespace tool {
namespace {

// --on-event: a program run for each event.
class OnEventKind : public OutputKind {
  public:
    // The options write straight into the fields, and the check then fills words_, so it must have
    // run before make().
    void addOptions(OptionGroup g, const Options &) override {
        g.app
            .add_option("--on-event", command_,
                        "run \"PROGRAM ARG...\" for each event, its facts in VEDRANO_* variables")
            ->type_name("PROGRAM")
            ->each([this](const std::string &) { given_ = true; });
        // The default shown is the field's own initial value. The range includes its ends: 0.1 is
        // accepted, 0.05 refused. The empty description keeps the range out of the help text.
        g.app
            .add_option("--on-event-timeout", timeout_,
                        "seconds before an --on-event program is stopped")
            ->type_name("SECONDS")
            ->check(CLI::Range(0.1, 86400.0).description(""))
            ->default_val(timeout_);
        // 0 is allowed and drops all output; the upper end is 1073741824 bytes.
        g.app
            .add_option("--on-event-output", outputLimit_,
                        "bytes of an --on-event program's output passed on per run; the rest is "
                        "dropped")
            ->type_name("BYTES")
            ->check(CLI::Range(0L, 1L << 30).description(""))
            ->default_val(outputLimit_);
        // An empty string means the check passed. The split comes first because words_.front()
        // exists only once it has succeeded.
        g.checks.push_back([this]() -> std::string {
            if (!given_) // --on-event "" is a mistake, not "none"
                return "";
            if (auto error = splitCommand(command_, words_))
                return *error;
            if (!findProgram(words_.front()))
                return "--on-event names a program that cannot be run: " + words_.front();
            return "";
        });
    }
    // An empty command also reads as not wanted, but when it was given the check has already
    // refused it.
    bool wanted() const override { return !command_.empty(); }
    std::optional<std::string> make(const Options &, const OutputEnvironment &,
                                    Outputs &outputs) override {
        // The words are copied, so the output does not depend on this object afterwards.
        outputs.push_back(std::make_unique<EventCommand>(words_, timeout_, outputLimit_));
        return std::nullopt;
    }

  private:
    std::string command_;
    std::vector<std::string> words_; // split once, by the check
    double timeout_ = 10.0;
    long outputLimit_ = 65536;
    bool given_ = false;
};

} // namespace

std::unique_ptr<OutputKind> onEventOutput() {
    return std::make_unique<OnEventKind>();
}

} // namespace tool
