#pragma once
// Agent specs: what `handoff` names with --from and --to. A spec is a profile id (optionally
// "id:workdir"), "generic-stdio:<command line>", "kova:<agent id>[@host:port]", or any other
// text, which is a command line for a line-protocol agent.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "adapters/tool_adapter.h"
#include "cli/commands/error.h"
#include "korvo_a2a/task/live_task.h"

namespace parlanx::cli {

struct ResolvedAgent {
  /// An agent on this machine behind an adapter (a profile or a line-protocol child).
  struct Local {
    std::string name;
    std::shared_ptr<adapters::ToolAdapter> adapter;
  };
  /// An agent reached over the fabric through live A2A tasks.
  struct Remote {
    std::string name;
    std::unique_ptr<korvo_a2a::task::LiveA2aTaskAdapter> task_adapter;
  };
  /// This very agent.
  struct SelfAgent {
    std::string name;
  };
  std::variant<Local, Remote, SelfAgent> kind;

  const std::string& name() const;
};

using SpecResult = std::expected<ResolvedAgent, CommandError>;

/// The default id of this agent when KORVO_AGENT_ID is unset.
inline constexpr std::string_view kDefaultAgentId = "avatar";

/// own_agent_id is KORVO_AGENT_ID when it is set and valid UTF-8, else "avatar".
std::string own_agent_id();

/// caller_fabric_name: the fabric name on which a command of this process speaks for `agent`
/// to agents on the fabric: "vexmar/korvo/{agent}-a2a-client" with this process's mark
/// (korvo_a2a::fabric::process_client_name), never the name a listener of `agent` serves.
std::string caller_fabric_name(std::string_view agent);

/// resolve_agent_spec turns a spec into an agent; a local command spec starts its child here.
/// `default_kova_endpoint` is used for "kova:" specs without "@".
SpecResult resolve_agent_spec(std::string_view spec, std::string_view default_kova_endpoint);

/// open_generic_stdio_command splits `command_line` at its first blank into the program and
/// the rest, the rest at runs of white space into arguments (no quoting), and starts a
/// line-protocol adapter named `name`. Fails with "failed to spawn {name}: {error}".
SpecResult open_generic_stdio_command(std::string_view name, std::string_view command_line);

}  // namespace parlanx::cli
