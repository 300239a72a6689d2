#pragma once
// The `handoff` command: a live source's context, or a saved packet, handed to a destination.
#include <optional>
#include <string>

#include "cli/commands/result.h"
#include "rt/runtime.h"

namespace parlanx::cli {

/// run_handoff_command snapshots `from`, optionally saves the packet to `save`, and injects it
/// into `to`; `kova_endpoint` is the fabric node used for "kova:<id>" specs. Live tasks run on
/// `runtime`.
CommandResult run_handoff_command(rt::Runtime& runtime, const std::string& from,
                                  const std::string& to, const std::optional<std::string>& save,
                                  const std::string& kova_endpoint);

/// run_handoff_from_file injects the packet saved at `from_file` into `to`.
CommandResult run_handoff_from_file(rt::Runtime& runtime, const std::string& from_file,
                                    const std::string& to, const std::string& kova_endpoint);

}  // namespace parlanx::cli
