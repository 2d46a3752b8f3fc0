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
    void addOptions(OptionGroup g, const Options &) override {
        g.app
            .add_option("--on-event", command_,
                        "run \"PROGRAM ARG...\" for each event, its facts in VEDRANO_* variables")
            ->type_name("PROGRAM");
        g.app
            .add_option("--on-event-timeout", timeout_,
                        "seconds before an --on-event program is stopped")
            ->type_name("SECONDS")
            ->check(CLI::Range(0.1, 86400.0).description(""))
            ->default_val(timeout_);
        g.checks.push_back([this]() -> std::string {
            if (command_.empty())
                return "";
            if (auto error = splitCommand(command_, words_))
                return *error;
            if (!findProgram(words_.front()))
                return "--on-event names a program that cannot be run: " + words_.front();
            return "";
        });
    }
    bool wanted() const override { return !command_.empty(); }
    std::optional<std::string> make(const Options &, const OutputEnvironment &,
                                    Outputs &outputs) override {
        outputs.push_back(std::make_unique<EventCommand>(words_, timeout_));
        return std::nullopt;
    }

  private:
    std::string command_;
    std::vector<std::string> words_; // split once, by the check
    double timeout_ = 10.0;
};

} // namespace

std::unique_ptr<OutputKind> onEventOutput() {
    return std::make_unique<OnEventKind>();
}

} // namespace tool
