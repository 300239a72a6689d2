#pragma once
// The `handoff` command: a live source's context, or a saved packet, handed to a destination.
#include "cli/command.h"
#include "cli/commands/result.h"
#include "rt/runtime.h"

namespace parlanx::cli {

/// run_handoff_command snapshots `from`, optionally saves the packet to `save`, and injects it
/// into `to`; `kova_endpoint` is the fabric node used for "kova:<id>" specs. Live tasks run on
/// `runtime`.
CommandResult run_handoff_command(rt::Runtime& runtime, const cmd::Handoff& parsed);

/// run_handoff_from_file injects the packet saved at `from_file` (which must be set) into `to`.
CommandResult run_handoff_from_file(rt::Runtime& runtime, const cmd::Handoff& parsed);

}  // namespace parlanx::cli
