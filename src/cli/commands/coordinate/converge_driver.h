#pragma once
// The CONVERGE epoch driver of the scalar patterns (preference, cascade, resource): each epoch
// every agent sees its local view, announces one number and votes; the halt monitor decides
// when the run ends.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "cli/commands/coordinate/console.h"
#include "cli/commands/coordinate/report.h"
#include "cli/commands/error.h"
#include "korvo_mas/agents.h"
#include "korvo_mas/pattern.h"

namespace parlanx::cli::coordinate {

/// What a scalar run gives back: the report data and the number of announcement calls made.
struct ConvergeRun {
  RunReport report;
  std::uint64_t announcement_calls = 0;
};

/// run_converge_pattern runs epochs of `pattern` (preference, cascade or resource) among
/// `agents` until the horizon (bounded by `max_rounds`, at least 1) or a halt. Fails only when
/// the pattern's instance cannot be built for these agents, before anything is printed.
std::expected<ConvergeRun, CommandError> run_converge_pattern(
    Console& console, const std::string& goal,
    const std::vector<korvo_mas::CoordinationAgent>& agents, std::uint64_t max_rounds,
    korvo_mas::CoordinationPattern pattern);

}  // namespace parlanx::cli::coordinate
