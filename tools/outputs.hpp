// The outputs of the command, each behind tool::Output in a file of its own,
// and the one factory that builds the ones the options ask for.
#pragma once

#include "detector/loop.hpp"
#include "options.hpp"
#include "pipeline.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tool {

struct OutputEnvironment {
    std::FILE *out = nullptr;                // the command's standard output
    const RunInfo *run = nullptr;            // filled in once the source is open
    const FinalPictures *pictures = nullptr; // filled in before finish()
    OutputContext context;                   // events back into the pipeline, live settings
};

using Outputs = std::vector<std::unique_ptr<Output>>;

// Builds every output the options ask for, in the order they are called.
// On failure: the message for an exit status of 1.
std::optional<std::string> makeOutputs(const Options &options, const OutputEnvironment &env,
                                       Outputs &outputs);

// One per file; each returns null and sets `error` when it cannot start.
std::unique_ptr<Output> makeJsonOutput(std::FILE *out, bool binary);
std::unique_ptr<Output> makeTerminalOutput(const Options &options, const OutputEnvironment &env);
std::unique_ptr<Output> makeOscOutput(const OscTarget &target, bool binary, std::string &error);
std::unique_ptr<Output> makePicturesOutput(const std::string &snapshot, const std::string &heatmap,
                                           const FinalPictures &pictures, std::string &error);
// The output keeps a reference, read at the end: a temporary would dangle.
std::unique_ptr<Output> makePicturesOutput(const std::string &, const std::string &,
                                           FinalPictures &&, std::string &) = delete;
std::unique_ptr<Output> makePreviewOutput(std::string &error);
// In web_output.cpp: the dashboard (--serve) and live control over OSC
// (--osc-listen); after the run, the dashboard serves on until a stop.
std::unique_ptr<Output> makeWebOutput(const Options &options, const OutputEnvironment &env,
                                      std::string &error);
std::unique_ptr<Output> makeOscListenOutput(const Options &options, const OutputEnvironment &env,
                                            std::string &error);
void serveUntilStopped(const Options &options);
// Motion events with their files, --on-event and MQTT (motion_events.cpp).
std::optional<std::string> makeEventOutputs(const Options &options, const OutputEnvironment &env,
                                            Outputs &outputs);

} // namespace tool
