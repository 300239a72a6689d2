#include "cli/commands/register.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <thread>

#include "adapters/generic_stdio.h"
#include "adapters/profile/registry.h"
#include "adapters/profile_adapter.h"
#include "cli/commands/register/agent_card.h"
#include "cli/commands/register/fabric_listener.h"
#include "cli/commands/register/official_listener.h"
#include "korvo_identity/identity.h"
#include "platform/signals.h"

namespace parlanx::cli {

namespace {

CommandResult register_failure(std::string text) {
  return std::unexpected(
      CommandError{CommandError::Register{common::MessageError{std::move(text)}}});
}

// start_listeners runs the listeners `register` asked for until they end. With both, the official
// listener runs on a thread of its own and stops when the fabric listener ends, which waits for
// it: nothing of it outlives the command.
CommandResult start_listeners(rt::Runtime& runtime, const std::string& agent_id,
                              std::shared_ptr<adapters::ToolAdapter> adapter,
                              const std::optional<std::string>& kova_endpoint,
                              const std::optional<std::string>& a2a_listen,
                              korvo_a2a::A2aBinding binding,
                              const std::optional<DirPublishOptions>& dir_publish, bool verbose) {
  const std::string display(korvo_a2a::binding_upper_name(binding));
  std::optional<std::jthread> official;
  rt::CancellationToken official_stop;
  if (a2a_listen) {
    std::cout << "Starting A2A " << display << " listener on " << *a2a_listen << " ...\n"
              << std::flush;
    OfficialListenerOptions options;
    options.tool_name = agent_id;
    options.adapter = adapter;
    options.listen = *a2a_listen;
    options.binding = binding;
    options.verbose = verbose;
    if (!kova_endpoint) {
      options.dir_publish = dir_publish;
      options.write_record = true;
      return run_a2a_listener(runtime, std::move(options));
    }
    // The fabric listener records and publishes both. Outside the sandbox it refuses to start,
    // and the official listener is not started only to say the same.
    options.write_record = false;
    options.stop = official_stop;
    if (adapters::sandbox_network_blocked()) {
      // A thread that cannot be started ends the command with an error, not the process.
      try {
        official.emplace([&runtime, display, options = std::move(options)]() mutable {
          auto ran = run_a2a_listener(runtime, std::move(options));
          if (!ran) {
            const std::string line =
                "[parlanx] " + display + " listener: " + ran.error().text() + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
          }
        });
      } catch (const std::system_error& e) {
        return register_failure(std::string("failed to spawn thread: ") + e.what());
      }
    }
  }
  if (!kova_endpoint) return {};
  FabricListenerOptions options;
  options.agent_id = agent_id;
  options.adapter = std::move(adapter);
  options.kova_endpoint = *kova_endpoint;
  options.a2a_listen = a2a_listen;
  options.binding = binding;
  options.dir_publish = dir_publish;
  options.verbose = verbose;
  auto result = run_fabric_listener(runtime, std::move(options));
  official_stop.cancel();
  return result;  // the official listener's thread is joined as it goes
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
