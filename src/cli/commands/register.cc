#include "cli/commands/register.h"

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "adapters/generic_stdio.h"
#include "adapters/profile/registry.h"
#include "adapters/profile_adapter.h"
#include "cli/commands/register/agent_card.h"
#include "cli/commands/register/official_listener.h"
#include "korvo_identity/identity.h"
#include "platform/signals.h"

namespace parlanx::cli {

namespace {

CommandResult register_failure(std::string text) {
  return std::unexpected(
      CommandError{CommandError::Register{common::MessageError{std::move(text)}}});
}

// The fabric listener needs a KOVA fabric service, which this program does not carry.
CommandResult fabric_listener_unavailable(const std::string& agent_id,
                                          const std::string& kova_endpoint) {
  std::cout << "Starting KOVA A2A listener on " << kova_endpoint << " as vexmar/korvo/" << agent_id
            << "-a2a ...\n"
            << std::flush;
  if (!adapters::sandbox_network_blocked()) {
    const std::string& e = kova_endpoint;
    return register_failure(
        "parlanx register --kova-endpoint / --a2a-listen requires running under a KORVO sandbox "
        "with network blocked by default \u2014 a remote-reachable listener must not execute "
        "tasks unsandboxed. Launch as:\n\n  korvoctl --net-block --net-allow " +
        e + " -- parlanx register --tool " + agent_id + " --kova-endpoint " + e +
        " ...\n  or: korvoctl --net-block --net-allow " + e + " -- parlanx register --tool " +
        agent_id + " --a2a-listen " + e + " ...\n");
  }
  return register_failure(
      "KOVA listener failed to start on " + kova_endpoint +
      ": this program has no KOVA fabric service; serve the agent with --a2a-listen "
      "over an official A2A binding instead");
}

// start_listeners runs the listeners `register` asked for until they end.
CommandResult start_listeners(rt::Runtime& runtime, const std::string& agent_id,
                              std::shared_ptr<adapters::ToolAdapter> adapter,
                              const std::optional<std::string>& kova_endpoint,
                              const std::optional<std::string>& a2a_listen,
                              korvo_a2a::A2aBinding binding,
                              const std::optional<DirPublishOptions>& dir_publish, bool verbose) {
  if (kova_endpoint) return fabric_listener_unavailable(agent_id, *kova_endpoint);
  if (!a2a_listen) return {};
  std::cout << "Starting A2A " << korvo_a2a::binding_upper_name(binding) << " listener on "
            << *a2a_listen << " ...\n"
            << std::flush;
  OfficialListenerOptions options;
  options.tool_name = agent_id;
  options.adapter = std::move(adapter);
  options.listen = *a2a_listen;
  options.binding = binding;
  options.dir_publish = dir_publish;
  options.write_record = true;
  options.verbose = verbose;
  return run_a2a_listener(runtime, std::move(options));
}

CommandResult publish_without_listener(const std::string& agent_id, korvo_a2a::A2aBinding binding,
                                       const DirPublishOptions& options) {
  std::optional<std::string> did;
  if (auto identity = korvo_identity::AgentIdentity::from_env(agent_id);
      identity && identity->has_value()) {
    did = (*identity)->did();
  }
  auto published =
      publish_to_directory(agent_id, std::nullopt, std::nullopt, binding, did, options);
  if (!published) return register_failure(published.error());
  return {};
}

}  // namespace

CommandResult run_register_command(
    rt::Runtime& runtime, const std::string& tool, const std::optional<std::string>& command,
    const std::vector<std::string>& args, const std::optional<std::string>& kova_endpoint,
    const std::optional<std::string>& a2a_listen, korvo_a2a::A2aBinding a2a_binding,
    const std::optional<DirPublishOptions>& dir_publish, bool verbose) {
  const bool listeners = kova_endpoint || a2a_listen;
  if (tool != adapters::profile::kGenericStdioName) {
    auto profile = adapters::profile::load_profile(tool);
    if (!profile) return register_failure(profile.error().text());
    if (!*profile) return register_failure(adapters::profile::unknown_tool_type_text(tool));
    std::filesystem::path dir;
    if (command) {
      dir = *command;
    } else {
      std::error_code ec;
      dir = std::filesystem::current_path(ec);
      if (ec) dir = ".";
    }
    const std::string id = (*profile)->id;
    auto adapter = std::make_shared<adapters::ProfileAdapter>(std::move(**profile), dir);
    std::cout << "Registered " << id << " adapter from profile (agent id: " << adapter->name()
              << ", dir: " << dir.string() << ")\n"
              << std::flush;
    if (listeners) {
      return start_listeners(runtime, adapter->name(), adapter, kova_endpoint, a2a_listen,
                             a2a_binding, dir_publish, verbose);
    }
    if (dir_publish) {
      if (auto r = publish_without_listener(adapter->name(), a2a_binding, *dir_publish); !r)
        return r;
    }
    std::cout << "Adapter ready. Use 'parlanx handoff' or 'parlanx coordinate'.\n" << std::flush;
    return {};
  }
  if (!command) return register_failure("--command is required for tool type 'generic-stdio'");
  auto spawned = adapters::GenericStdio::spawn(std::string(adapters::profile::kGenericStdioName),
                                               *command, args);
  if (!spawned) return register_failure(spawned.error().text());
  std::shared_ptr<adapters::ToolAdapter> adapter = std::move(*spawned);
  std::cout << "Registered adapter '" << tool << "' (agent id: " << adapter->name() << ")\n"
            << std::flush;
  if (listeners) {
    return start_listeners(runtime, adapter->name(), adapter, kova_endpoint, a2a_listen,
                           a2a_binding, dir_publish, verbose);
  }
  if (dir_publish) {
    if (auto r = publish_without_listener(adapter->name(), a2a_binding, *dir_publish); !r) return r;
  }
  std::cout << "Adapter is running. Press Ctrl-C to stop.\n" << std::flush;
  (void)platform::wait_for_interrupt();
  return {};
}

}  // namespace parlanx::cli
