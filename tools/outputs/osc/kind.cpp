// --osc: the OSC sender is itself an output.
#include "options.hpp"
#include "outputs.hpp"
#include "outputs/osc/osc_sender.hpp"

#include <CLI/CLI.hpp>

namespace tool {
namespace {

// The check turns the text into target_, and both wanted() and make() rely on that result rather
// than on the text.
class OscKind : public OutputKind {
  public:
    void addOptions(OptionGroup g, const Options &) override {
        g.app.add_option("--osc", text_, "send OSC over UDP to HOST:PORT or [IPV6]:PORT")
            ->type_name("HOST:PORT");
        // Captures this object and the app by reference, so both must outlive the check; g itself
        // is a parameter and gone by then.
        g.checks.push_back([this, &app = g.app]() -> std::string {
            // The host is resolved once, before the source is opened.
            if (app.count("--osc") == 0)
                return "";
            // Holds either a Problem, whose message is returned, or the target to keep.
            auto target = resolveOscTarget(text_);
            if (auto *problem = std::get_if<Problem>(&target))
                return problem->message;
            target_ = std::get<OscTarget>(target);
            return "";
        });
    }
    // Stays false until the check has resolved a target.
    bool wanted() const override { return target_.has_value(); }
    void limitSettings(SettingLimits &limits) const override {
        limits.maxColumns = kMaxOscColumns;
        limits.columnsReason = "--osc supports grids of at most " + std::to_string(kMaxOscColumns) +
                               " columns (one row must fit one datagram)";
    }
    bool network() const override { return true; }
    std::optional<std::string> make(const Options &o, const OutputEnvironment &,
                                    Outputs &outputs) override {
        // Reads target_ without testing it, so it may be called only when wanted() is true.
        auto sender = std::make_unique<OscSender>(*target_, o.common.binary);
        // On failure the sender is destroyed on return and outputs stays as it was.
        if (!sender->ok())
            return *sender->failure();
        outputs.push_back(std::move(sender));
        return std::nullopt;
    }

  private:
    std::string text_;
    std::optional<OscTarget> target_;
};

} // namespace

std::unique_ptr<OutputKind> oscOutput() {
    return std::make_unique<OscKind>();
}

} // namespace tool
