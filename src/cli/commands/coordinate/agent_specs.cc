/*
 * Builds the participants of a coordination run, each a name paired with the means to send it
 * prompts. A spec is tried as a profile, then by its prefix; adapters of local agents are wrapped
 * by local_dispatch, while kova specs go to make_remote_agent with the run's session and trace
 * stream. The list builder works in spec order, stops at the first failure and keeps the names
 * unique.
 */
#include "cli/commands/coordinate/agent_specs.h"

#include <set>
#include <utility>

#include "adapters/profile_adapter.h"
#include "cli/commands/agent_spec.h"
#include "cli/commands/coordinate/local_dispatch.h"
#include "cli/commands/coordinate/remote_agent.h"

namespace parlanx::cli::coordinate {

namespace {

constexpr std::string_view kGenericStdioPrefix = "generic-stdio:";
constexpr std::string_view kKovaPrefix = "kova:";

std::expected<korvo_mas::CoordinationAgent, common::MessageError> spawn_generic_stdio_agent(
    std::string_view spec) {
  // The agent is named by the whole spec; the child is started now and lives with the agent.
  auto opened = open_generic_stdio_command(spec, spec.substr(kGenericStdioPrefix.size()));
  if (!opened) return std::unexpected(std::move(opened.error()));
  // open_generic_stdio_command succeeds only with a Local, so this access cannot throw once the
  // error check above has passed.
  auto& local = std::get<ResolvedAgent::Local>(opened->kind);
  return korvo_mas::CoordinationAgent{std::move(local.name),
                                      local_dispatch(std::move(local.adapter))};
}

}  // namespace

std::expected<korvo_mas::CoordinationAgent, common::MessageError> build_coordination_agent(
    rt::Runtime& runtime, std::string_view spec, const std::string& default_endpoint,
    const std::string& session, std::ostream& trace) {
  auto profile = adapters::ProfileAdapter::from_spec(spec);
  if (!profile) return std::unexpected(common::MessageError{profile.error().text()});
  // The outer result says whether the lookup failed, the inner one whether the spec names a
  // profile at all; an empty inner one lets the prefixes below be tried.
  if (*profile) {
    auto& found = **profile;
    return korvo_mas::CoordinationAgent{
        std::move(found.agent_name),
        local_dispatch(std::shared_ptr<adapters::ToolAdapter>(std::move(found.adapter)))};
  }
  if (spec.starts_with(kGenericStdioPrefix)) return spawn_generic_stdio_agent(spec);
  if (spec.starts_with(kKovaPrefix)) {
    const std::string_view rest = spec.substr(kKovaPrefix.size());
    const auto at = rest.find('@');
    // When there is no '@', `at` is npos and substr takes the whole rest, so "b7" and "b7@host:50"
    // both give the id "b7".
    const std::string agent_id(rest.substr(0, at));
    const std::string endpoint =
        at == std::string_view::npos ? default_endpoint : std::string(rest.substr(at + 1));
    return make_remote_agent(runtime, agent_id, endpoint, session, trace);
  }
  // Text without a known form is refused here, whereas resolve_agent_spec would run it as a
  // command line; a mistyped profile id therefore starts no program.
  return std::unexpected(common::MessageError{
      "unknown agent spec '" + std::string(spec) +
      "'. Supported: a profile id (claude-code[:/path], \u2026), generic-stdio:<command>, "
      "kova:<agent-id>[@ <host:port>]"});
}

std::expected<std::vector<korvo_mas::CoordinationAgent>, common::MessageError>
build_coordination_agents(rt::Runtime& runtime, const std::vector<std::string>& specs,
                          const std::string& default_endpoint, const std::string& session,
                          std::ostream& trace) {
  std::vector<korvo_mas::CoordinationAgent> agents;
  std::set<std::string, std::less<>> names;
  for (const auto& spec : specs) {
    auto agent = build_coordination_agent(runtime, spec, default_endpoint, session, trace);
    if (!agent) return std::unexpected(std::move(agent.error()));
    // The engines key every participant by name: a second agent of one name would make its
    // messages duplicates of the first's, and an epoch that waits for both would never close.
    if (!names.insert(agent->name).second) {
      return std::unexpected(common::MessageError{
          "duplicate agent name '" + agent->name +
          "': each agent of a run must have its own name (two agents of one profile need "
          "distinct specs)"});
    }
    // The name set holds its own copy of the name, so moving the agent away does not disturb later
    // duplicate checks.
    agents.push_back(std::move(*agent));
  }
  return agents;
}

}  // namespace parlanx::cli::coordinate
