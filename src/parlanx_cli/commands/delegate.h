#pragma once
// The `delegate` command: one task sent to a remote adapter over A2A or the fabric.
#include <optional>
#include <string>

#include "korvo_a2a/locator.h"
#include "parlanx_cli/commands/result.h"

namespace parlanx::cli {

CommandResult run_delegate_command(const std::string& prompt, const std::string& to,
                                   const std::string& agent_id, const std::string& endpoint,
                                   const std::optional<std::string>& a2a_url,
                                   std::optional<korvo_a2a::A2aBinding> a2a_binding);

}  // namespace parlanx::cli
