// /metrics: the run's counters in Prometheus' text exposition format.
#pragma once

#include "pipeline.hpp"

#include <string>

namespace tool::web {

// Counters end in _total; every metric has its HELP and TYPE lines.
// `run` null: only what the dashboard itself knows.
std::string metricsText(const RunState *run, int pageClients);

} // namespace tool::web
