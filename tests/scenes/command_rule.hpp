// The command's detection on the scenes: the library fed frame by frame as
// the command's detector feeds it, under the command's own decision rule.
#pragma once

#include "detectors.hpp"
#include "pipeline.hpp"

namespace scenes {

// Opens a grabber of its own for host frames; one at a time.
std::unique_ptr<CellDetector> makeCommandRule(const tool::Settings &settings);

// The command's defaults, and the library's plain rule (first channel, a
// fixed reference, no shake tolerance, no light-change test).
tool::Settings commandDefaults();
tool::Settings plainRule();

} // namespace scenes
