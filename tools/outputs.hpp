// The outputs of the command.  Each kind of output lives in a folder of its
// own under outputs/, holding its options, its checks, its factory and its
// classes, and is listed once in the table of outputs in outputs.cpp.
#pragma once

#include "detector/loop.hpp"
#include "pipeline.hpp"
#include "source/packet_feed.hpp"

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tool {

struct Options;
struct OptionGroup;

struct OutputEnvironment {
    std::FILE *out = nullptr;                // the command's standard output
    const RunInfo *run = nullptr;            // filled in once the source is open
    const FinalPictures *pictures = nullptr; // filled in before finish()
    OutputContext context;                   // events back into the pipeline, live settings
    bool linesOnStdout = false;              // an output writes machine lines there (--json)
    // A line for standard error, said only once every output is up, so that
    // nothing is announced that a later output's failure would take back.
    std::function<void(std::string)> notice;
    // The source's video packets, for an output that keeps them as they are.
    std::shared_ptr<PacketFeed> packets;
};

using Outputs = std::vector<std::unique_ptr<Output>>;

// One kind of output: its options, and the outputs it makes of them.
class OutputKind {
  public:
    virtual ~OutputKind() = default;
    // Registers the output's options and the checks that run after parsing,
    // in table order, after the source and detection options' own.
    virtual void addOptions(OptionGroup group, const Options &options) = 0;
    // The options ask for this output.
    virtual bool wanted() const = 0;
    // Sends over the network: files then play at their own frame rate.
    virtual bool network() const { return false; }
    // Writes machine-readable lines to standard output.
    virtual bool linesOnStdout() const { return false; }
    // When wanted: the bounds it puts on the settings, which every later
    // change (the page, OSC, MQTT) meets as the options do.
    virtual void limitSettings(SettingLimits &) const {}
    // Appends the outputs it makes (none, one or several).  On failure: the
    // message for exit status 1.
    virtual std::optional<std::string> make(const Options &options, const OutputEnvironment &env,
                                            Outputs &outputs) = 0;
    // An action that takes the place of a run (--ha-remove): its exit status.
    virtual std::optional<int> instead(const Options &) { return std::nullopt; }
    // Once the run has finished and everything is written.
    virtual void afterRun() {}
};

// A row of the table of outputs: the name, the group its options show in
// under --help (null: "Outputs"), and the kind's maker.
struct OutputRow {
    const char *name;
    const char *group;
    std::unique_ptr<OutputKind> (*make)();
};

// The table, in the order the outputs are made and called.
std::span<const OutputRow> outputTable();

// Builds every output the options ask for, in table order.  On failure: the
// message for an exit status of 1.
std::optional<std::string> makeOutputs(const Options &options, OutputEnvironment env,
                                       Outputs &outputs);

// A network output is on: files then play at their own frame rate.
bool hasNetworkOutput(const Options &options);

} // namespace tool
