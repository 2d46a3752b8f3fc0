#include "outputs.hpp"

#include "log.hpp"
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
    {"preview", nullptr, previewOutput}, {"osc", nullptr, oscOutput},
    {"json", nullptr, jsonOutput},       {"pictures", nullptr, picturesOutput},
    {"web", "Page", webOutput},          {"osc-listen", "Page", oscListenOutput},
    {"events", "Events", eventsOutput},  {"on-event", "Events", onEventOutput},
    {"mqtt", "MQTT", mqttOutput},        {"terminal", nullptr, terminalOutput},
};

std::span<const OutputRow> outputTable() {
    return kOutputTable;
}

std::optional<std::string> makeOutputs(const Options &o, OutputEnvironment env, Outputs &outputs) {
    for (const auto &kind : o.outputs)
        if (kind->wanted() && kind->linesOnStdout())
            env.linesOnStdout = true;
    std::vector<std::string> notices;
    env.notice = [&notices](std::string line) { notices.push_back(std::move(line)); };
    for (const auto &kind : o.outputs)
        if (kind->wanted())
            if (auto failed = kind->make(o, env, outputs))
                return failed;
    for (const std::string &line : notices)
        log(LogLevel::Info, line);
    return std::nullopt;
}

bool hasNetworkOutput(const Options &o) {
    for (const auto &kind : o.outputs)
        if (kind->wanted() && kind->network())
            return true;
    return false;
}

} // namespace tool
