#pragma once
// ASSEMBLY: ask every agent to model the problem and name its coordination class.
#include <string>
#include <vector>

#include "cli/commands/coordinate/console.h"
#include "korvo_mas/agents.h"
#include "korvo_mas/pattern.h"

namespace parlanx::cli::coordinate {

/// run_assembly asks each agent in order; the last reply that names a class decides, starting
/// from `pattern` when it is a scalar one. Without any, the goal text is classified; without a
/// class there either, the result is Unmapped. A failing agent is printed and skipped.
korvo_mas::CoordinationPattern run_assembly(Console& console, const std::string& goal,
                                            const std::vector<korvo_mas::CoordinationAgent>& agents,
                                            korvo_mas::CoordinationPattern pattern);

}  // namespace parlanx::cli::coordinate
