// The command's detection on the scenes: the library fed frame by frame as
// the command's detector feeds it, under the command's own decision rule.
#pragma once

#include "detectors.hpp"
#include "pipeline.hpp"

namespace scenes {

// Opens a grabber of its own for host frames of `width` x `height`; one at a
// time.
std::unique_ptr<CellDetector> makeCommandRule(const tool::Settings &settings, int width = kWidth,
                                              int height = kHeight);

// The command's defaults, and the library's plain rule (first channel, a
// fixed reference, no shake tolerance, no light-change test).
tool::Settings commandDefaults();
tool::Settings plainRule();

} // namespace scenes
