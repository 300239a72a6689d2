#pragma once
// The `coordinate` command over an explicit console, so that a run can be driven and read in
// tests; run_coordinate_command uses standard output and standard input.
#include <string>

#include "cli/commands/coordinate.h"
#include "cli/commands/coordinate/console.h"

namespace parlanx::cli::coordinate {

/// run_coordinate prints the session line, builds the agents, runs ASSEMBLY when asked (or when
/// the pattern is unmapped) and continues with the development rounds or the CONVERGE driver.
/// Remote agents' live tasks run on `runtime`.
CommandResult run_coordinate(rt::Runtime& runtime, Console& console, CoordinateOptions options);

/// new_session_id gives a random (version 4) UUID in its 36-character lower-case form.
std::string new_session_id();

}  // namespace parlanx::cli::coordinate
