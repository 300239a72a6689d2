/*
 * Turns the text of an agent spec into a ResolvedAgent by trying its forms in a fixed order: a
 * profile, the generic-stdio prefix, the kova prefix, and last the whole text as a command line.
 * Local forms end in a shared adapter, and for a command line the child is spawned while the spec
 * is being resolved. A kova spec that names this process's own id ends early as SelfAgent, so no
 * task adapter is built for it.
 */
#include "cli/commands/agent_spec.h"

#include "adapters/generic_stdio.h"
#include "adapters/profile_adapter.h"
#include "common/text.h"
#include "korvo_a2a/fabric/fabric_client.h"
#include "platform/env.h"

namespace parlanx::cli {

namespace {
constexpr std::string_view kGenericStdioPrefix = "generic-stdio:";
constexpr std::string_view kKovaPrefix = "kova:";
}  // namespace

// The lambda spells out its reference return type because a deduced one would copy the string and
// leave the caller with a dangling reference.
const std::string& ResolvedAgent::name() const {
  return std::visit([](const auto& k) -> const std::string& { return k.name; }, kind);
}

std::string caller_fabric_name(std::string_view agent) {
  return korvo_a2a::fabric::process_client_name(korvo_a2a::task::agent_fabric_name(agent) +
                                                "-client");
}

std::string own_agent_id() {
  if (auto id = platform::get_env_text("KORVO_AGENT_ID")) return *id;
  return std::string(kDefaultAgentId);
}

SpecResult open_generic_stdio_command(std::string_view name, std::string_view command_line) {
  std::string program;
  std::vector<std::string> args;
  // "python agent.py -v" gives the program "python" and the arguments "agent.py" and "-v"; without
  // a space the whole text is the program and the argument list stays empty.
  if (auto blank = command_line.find(' '); blank != std::string_view::npos) {
    program = command_line.substr(0, blank);
    for (auto piece : common::text::split_whitespace(command_line.substr(blank + 1)))
      args.emplace_back(piece);
  } else {
    program = command_line;
  }
  auto adapter =
      adapters::GenericStdio::spawn(std::string(name), std::move(program), std::move(args));
  if (!adapter) {
    return std::unexpected(CommandError{CommandError::Spawn{std::string(name), adapter.error()}});
  }
  return ResolvedAgent{ResolvedAgent::Local{
      std::string(name), std::shared_ptr<adapters::ToolAdapter>(std::move(*adapter))}};
}

SpecResult resolve_agent_spec(std::string_view spec, std::string_view default_kova_endpoint) {
  auto profile = adapters::ProfileAdapter::from_spec(spec);
  if (!profile) return std::unexpected(CommandError{CommandError::Adapter{profile.error()}});
  if (*profile) {
    auto& found = **profile;
    return ResolvedAgent{
        ResolvedAgent::Local{std::move(found.agent_name),
                             std::shared_ptr<adapters::ToolAdapter>(std::move(found.adapter))}};
  }
  if (spec.starts_with(kGenericStdioPrefix)) {
    return open_generic_stdio_command("generic-stdio", spec.substr(kGenericStdioPrefix.size()));
  }
  if (!spec.starts_with(kKovaPrefix)) return open_generic_stdio_command(spec, spec);

  const auto rest = spec.substr(kKovaPrefix.size());
  std::string agent_id;
  std::string endpoint;
  // "b7@host:50" splits at the first '@' into the id "b7" and the endpoint "host:50".
  if (auto at = rest.find('@'); at != std::string_view::npos) {
    agent_id = rest.substr(0, at);
    endpoint = rest.substr(at + 1);
  } else {
    agent_id = rest;
    endpoint = default_kova_endpoint;
  }
  const std::string own = own_agent_id();
  // Only the id is compared, so an endpoint given after '@' plays no part when the spec names this
  // agent.
  if (agent_id == own) return ResolvedAgent{ResolvedAgent::SelfAgent{std::move(agent_id)}};

  namespace a2a_task = korvo_a2a::task;
  // agent_id is copied into the settings and the route here, because it is moved into the result
  // only afterwards.
  auto task_adapter = std::make_unique<a2a_task::LiveA2aTaskAdapter>(a2a_task::LiveTaskSettings{
      .local_agent = own,
      .remote_agent = agent_id,
      .local_kova_name = caller_fabric_name(own),
      .route =
          korvo_a2a::FabricRoute{std::move(endpoint), korvo_a2a::agent_fabric_name(agent_id)}});
  return ResolvedAgent{ResolvedAgent::Remote{std::move(agent_id), std::move(task_adapter)}};
}

}  // namespace parlanx::cli
