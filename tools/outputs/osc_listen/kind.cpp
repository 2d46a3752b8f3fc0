// --osc-listen: live settings over OSC, its options and its factory.
#include "net.hpp"
#include "options.hpp"
#include "outputs.hpp"
#include "outputs/osc_listen/osc_listen.hpp"

#include <CLI/CLI.hpp>

namespace tool {
namespace {

// Listens from its making to its end; it has nothing to do with frames.
class OscListenOutput : public Output {
  public:
    explicit OscListenOutput(SettingsHub &hub) : listener_(hub) {}
    std::optional<std::string> start(const std::string &host, int port) {
        return listener_.start(host, port);
    }

  private:
    // Its destructor stops the listening thread, so dropping this output ends the listening.
    OscListener listener_;
};

// The option and the check both refer to this object's members, so it must outlive the parsing.
class OscListenKind : public OutputKind {
  public:
    void addOptions(OptionGroup g, const Options &) override {
        g.app
            .add_option("--osc-listen", text_,
                        "take live settings over OSC on [HOST:]PORT (HOST 127.0.0.1 by default)")
            ->type_name("[HOST:]PORT");
        g.checks.push_back([this]() -> std::string {
            if (text_.empty())
                return "";
            // This check is the one place that fills host_ and port_, so it has to run before
            // make().
            if (auto error = listenAddress(text_, "127.0.0.1", host_, port_))
                return "--osc-listen " + *error;
            return "";
        });
    }
    // An empty text means the option was not given.
    bool wanted() const override { return !text_.empty(); }
    std::optional<std::string> make(const Options &, const OutputEnvironment &env,
                                    Outputs &outputs) override {
        // The listener keeps a reference to the hub, so without one there is nothing to build.
        if (!env.context.settings)
            return "--osc-listen has no settings to change";
        auto osc = std::make_unique<OscListenOutput>(*env.context.settings);
        // Only a listener that is already bound and running joins the outputs; on failure it is
        // destroyed here and the message goes back.
        if (auto failure = osc->start(host_, port_))
            return failure;
        outputs.push_back(std::move(osc));
        return std::nullopt;
    }

  private:
    std::string text_; // [HOST:]PORT as given
    std::string host_;
    int port_ = 0;
};

} // namespace

std::unique_ptr<OutputKind> oscListenOutput() {
    return std::make_unique<OscListenKind>();
}

} // namespace tool
