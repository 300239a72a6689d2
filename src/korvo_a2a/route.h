#pragma once
// TaskRoute: how a task reaches its remote agent, said once by whoever resolves the agent: over an
// official A2A binding at its locator, or over the fabric, through a node, to the name the
// agent's listener serves there. Pure values and text functions.
#include <string>
#include <string_view>
#include <variant>

#include "korvo_a2a/locator.h"

namespace parlanx::korvo_a2a {

/// A route over an official A2A binding (never the fabric's): the locator a client dials.
struct OfficialRoute {
  A2aLocator locator;
  friend bool operator==(const OfficialRoute&, const OfficialRoute&) = default;
};

/// A route over the fabric: the node a client connects to (an address as a user gives it) and
/// the fabric name the remote agent's listener serves.
struct FabricRoute {
  std::string endpoint;
  std::string name;
  friend bool operator==(const FabricRoute&, const FabricRoute&) = default;
};

using TaskRoute = std::variant<OfficialRoute, FabricRoute>;

/// agent_fabric_name is the fabric name of an agent's listener: "vexmar/korvo/{agent}-a2a".
std::string agent_fabric_name(std::string_view agent);

/// route_to is the route to `agent` at `locator`: an official binding's locator as it is, or the
/// fabric at the node of a fabric locator, to the agent's listener (agent_fabric_name).
TaskRoute route_to(const A2aLocator& locator, std::string_view agent);

/// route_text is the display form: the official locator's (A2aLocator::to_uri), or
/// "kova://{endpoint}".
std::string route_text(const TaskRoute& route);

}  // namespace parlanx::korvo_a2a
