#include "outputs.hpp"

namespace tool {

std::optional<std::string> makeOutputs(const Options &o, const OutputEnvironment &env,
                                       Outputs &outputs) {
    std::string error;
    auto add = [&](std::unique_ptr<Output> output) {
        if (!output)
            return false;
        outputs.push_back(std::move(output));
        return true;
    };
    // The preview first: it is the one that can refuse for want of a display.
    if (o.outputs.preview && !add(makePreviewOutput(error)))
        return error;
    if (o.outputs.osc && !add(makeOscOutput(*o.outputs.osc, o.outputs.binary, error)))
        return error;
    if (o.outputs.json)
        add(makeJsonOutput(env.out, o.outputs.binary));
    if ((!o.outputs.snapshot.empty() || !o.outputs.heatmap.empty()) &&
        !add(makePicturesOutput(o.outputs.snapshot, o.outputs.heatmap, *env.pictures, error)))
        return error;
    // Other outputs add their line here.
    if (!o.web.serve.empty() && !add(makeWebOutput(o, env, error)))
        return error;
    if (!o.web.oscListen.empty() && !add(makeOscListenOutput(o, env, error)))
        return error;
    if (auto failed = makeEventOutputs(o, env, outputs))
        return failed;

    // Last, so the summary follows everything the others print.
    add(makeTerminalOutput(o, env));
    return std::nullopt;
}

} // namespace tool
