#pragma once
// Turning the `--agents` specs of a `coordinate` run into its agents.
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "korvo_mas/agents.h"
#include "rt/runtime.h"

namespace parlanx::cli::coordinate {

/// build_coordination_agent turns one spec into an agent: a profile id (optionally
/// "id:workdir"), "generic-stdio:<program> [args]" (its child is started here), or
/// "kova:<agent id>[@<endpoint>]" (`default_endpoint` without "@"). Remote agents run their
/// live tasks on `runtime` and print their trace boxes on `trace`.
std::expected<korvo_mas::CoordinationAgent, common::MessageError> build_coordination_agent(
    rt::Runtime& runtime, std::string_view spec, const std::string& default_endpoint,
    const std::string& session, std::ostream& trace);

/// build_coordination_agents builds the agents in order. The first spec that fails ends it with
/// that spec's error, as does a second agent with a name already taken (before any agent is
/// asked anything); agents built so far are released.
std::expected<std::vector<korvo_mas::CoordinationAgent>, common::MessageError>
build_coordination_agents(rt::Runtime& runtime, const std::vector<std::string>& specs,
                          const std::string& default_endpoint, const std::string& session,
                          std::ostream& trace);

}  // namespace parlanx::cli::coordinate
