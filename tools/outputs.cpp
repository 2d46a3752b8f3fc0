#include "outputs.hpp"

#include "options.hpp"

namespace tool {

// Each defined in its folder under outputs/.
std::unique_ptr<OutputKind> previewOutput();
std::unique_ptr<OutputKind> oscOutput();
std::unique_ptr<OutputKind> jsonOutput();
std::unique_ptr<OutputKind> picturesOutput();
std::unique_ptr<OutputKind> webOutput();
std::unique_ptr<OutputKind> oscListenOutput();
std::unique_ptr<OutputKind> eventsOutput();
std::unique_ptr<OutputKind> onEventOutput();
std::unique_ptr<OutputKind> mqttOutput();
std::unique_ptr<OutputKind> terminalOutput();

// The table of outputs.  A new output is a folder under outputs/ that defines
// its kind, and one row here (with its declaration above).  The preview comes
// first, as the one that can refuse for want of a display; the motion events
// before the outputs that pass them on; the terminal last, so its summary
// follows everything the others print.
constexpr OutputRow kOutputTable[] = {
    {"preview", previewOutput},   {"osc", oscOutput},          {"json", jsonOutput},
    {"pictures", picturesOutput}, {"web", webOutput},          {"osc-listen", oscListenOutput},
    {"events", eventsOutput},     {"on-event", onEventOutput}, {"mqtt", mqttOutput},
    {"terminal", terminalOutput},
};

std::span<const OutputRow> outputTable() {
    return kOutputTable;
}

std::optional<std::string> makeOutputs(const Options &o, OutputEnvironment env, Outputs &outputs) {
    for (const auto &kind : o.outputs)
        if (kind->wanted() && kind->linesOnStdout())
            env.linesOnStdout = true;
    for (const auto &kind : o.outputs)
        if (kind->wanted())
            if (auto failed = kind->make(o, env, outputs))
                return failed;
    return std::nullopt;
}

bool hasNetworkOutput(const Options &o) {
    for (const auto &kind : o.outputs)
        if (kind->wanted() && kind->network())
            return true;
    return false;
}

} // namespace tool
