/*
 * Keeps a non-Kova locator unchanged as the route and turns a Kova one into a node endpoint plus
 * listener name.
 */
#include "korvo_a2a/route.h"

namespace parlanx::korvo_a2a {

std::string agent_fabric_name(std::string_view agent) {
  return "vexmar/korvo/" + std::string(agent) + "-a2a";
}

TaskRoute route_to(const A2aLocator& locator, std::string_view agent) {
  if (locator.binding != A2aBinding::Kova) return OfficialRoute{locator};
  return FabricRoute{locator.kova_node_endpoint(), agent_fabric_name(agent)};
}

std::string route_text(const TaskRoute& route) {
  if (const auto* official = std::get_if<OfficialRoute>(&route)) return official->locator.to_uri();
  // The fabric name is left out, so two agents at one node read the same.
  return "kova://" + std::get<FabricRoute>(route).endpoint;
}

}  // namespace parlanx::korvo_a2a
