/*
 * Builds an adapter for one tool, from a profile or by spawning a stdio command, then serves it
 * through the requested listeners. With no listener asked for, it publishes a directory record if
 * told to and reports the adapter's state. The adapter is shared because two listeners can hold it
 * at once. The publish options go to one place only: the fabric listener when there is a fabric
 * endpoint, else the A2A listener, else publish_without_listener.
 */
#include "cli/commands/register.h"

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "adapters/profile/registry.h"
#include "adapters/profile_adapter.h"
#include "cli/commands/register/agent_card.h"
#include "cli/commands/register/fabric_listener.h"
#include "cli/commands/register/listeners.h"
#include "cli/commands/register/official_listener.h"
#include "cli/commands/register/stdio_agent.h"
#include "korvo_identity/identity.h"
#include "platform/signals.h"

namespace parlanx::cli {

namespace {

// Wraps twice, into the Register case and then into a CommandError; that case is passed on, so the
// user sees the RegisterError's own text.
CommandResult register_failure(RegisterError error) {
  return std::unexpected(CommandError{CommandError::Register{std::move(error)}});
}

// start_listeners runs the listeners `register` asked for until they end, on `runtime`. With both,
// they run as tasks of one scope that one Ctrl-C ends: nothing of them outlives the command.
CommandResult start_listeners(rt::Runtime& runtime, const std::string& agent_id,
                              std::shared_ptr<adapters::ToolAdapter> adapter,
                              const std::optional<std::string>& kova_endpoint,
                              const std::optional<std::string>& a2a_listen,
                              korvo_a2a::A2aBinding binding,
                              const std::optional<DirPublishOptions>& dir_publish, bool verbose) {
  const std::string display(korvo_a2a::binding_upper_name(binding));
  FabricListenerOptions fabric;
  // The fabric options take their share of the adapter here, before the official options move the
  // pointer away.
  if (kova_endpoint) {
    fabric.agent_id = agent_id;
    fabric.adapter = adapter;
    fabric.kova_endpoint = *kova_endpoint;
    fabric.a2a_listen = a2a_listen;
    fabric.binding = binding;
    fabric.dir_publish = dir_publish;
    fabric.verbose = verbose;
  }
  // Callers must give at least one of the two addresses. With no A2A address, the fabric endpoint
  // is thus known to be set and `fabric` is filled in.
  if (!a2a_listen) return run_fabric_listener(runtime, std::move(fabric));

  std::cout << "Starting A2A " << display << " listener on " << *a2a_listen << " ...\n"
            << std::flush;
  OfficialListenerOptions official;
  official.tool_name = agent_id;
  official.adapter = std::move(adapter);
  official.listen = *a2a_listen;
  official.binding = binding;
  official.verbose = verbose;
  // Running alone, the A2A listener has to write the record and publish it itself.
  if (!kova_endpoint) {
    official.dir_publish = dir_publish;
    official.write_record = true;
    return run_a2a_listener(runtime, std::move(official));
  }
  // The fabric listener records and publishes both. Outside the sandbox it refuses to start,
  // and the official listener is not started only to say the same.
  if (!adapters::sandbox_network_blocked()) return run_fabric_listener(runtime, std::move(fabric));
  // Keeps the record to one writer; `dir_publish` is likewise left unset in the official options,
  // so the agent is not published twice.
  official.write_record = false;
  return runtime.block_on(serve_both_listeners(runtime, std::move(official), std::move(fabric)));
}

CommandResult publish_without_listener(const std::string& agent_id, korvo_a2a::A2aBinding binding,
                                       const DirPublishOptions& options) {
  // The DID is optional: an identity that fails to load and one that is not configured both leave
  // it empty, and publishing goes on without it.
  std::optional<std::string> did;
  if (auto identity = korvo_identity::AgentIdentity::from_env(agent_id);
      identity && identity->has_value()) {
    did = (*identity)->did();
  }
  auto published =
      publish_to_directory(agent_id, std::nullopt, std::nullopt, binding, did, options);
  if (!published) return register_failure(std::move(published.error()));
  return {};
}

}  // namespace

// An empty result means "do not publish", and later code tests only that; the server and token
// have no effect unless `dir_publish` is set.
std::optional<DirPublishOptions> dir_publish_options(const cmd::Register& parsed) {
  if (!parsed.dir_publish) return std::nullopt;
  return DirPublishOptions{parsed.dir_server, parsed.gh_token};
}

CommandResult run_register_command(rt::Runtime& runtime, const cmd::Register& parsed) {
  const std::string& tool = parsed.tool;
  const std::optional<std::string>& command = parsed.command;
  const std::optional<std::string>& kova_endpoint = parsed.kova_endpoint;
  const std::optional<std::string>& a2a_listen = parsed.a2a_listen;
  const korvo_a2a::A2aBinding a2a_binding = parsed.a2a_binding;
  const bool verbose = parsed.verbose;
  const std::optional<DirPublishOptions> dir_publish = dir_publish_options(parsed);
  const bool listeners = kova_endpoint || a2a_listen;
  if (tool != adapters::profile::kGenericStdioName) {
    // Loading has three outcomes: an error, a success holding no profile, which means the tool
    // name is unknown, and a profile.
    auto profile = adapters::profile::load_profile(tool);
    if (!profile) return register_failure(RegisterError::Adapter{profile.error()});
    if (!*profile) return register_failure(RegisterError::UnknownToolType{tool});
    std::filesystem::path dir;
    // For a profile tool `command` names the work folder, not a program: "/src/app" becomes the
    // adapter's folder. Without it the current folder is used, or "." if that cannot be read; the
    // error_code overload reports this without throwing.
    if (command) {
      dir = *command;
    } else {
      std::error_code ec;
      dir = std::filesystem::current_path(ec);
      if (ec) dir = ".";
    }
    // Copied first, because the next statement moves the profile into the adapter.
    const std::string id = (*profile)->id;
    auto adapter = std::make_shared<adapters::ProfileAdapter>(std::move(**profile), dir);
    // An agent whose program or work folder is missing would fail every task: it is refused
    // before anything is served or recorded.
    if (auto runnable = adapter->check_runnable(); !runnable)
      return register_failure(RegisterError::AgentUnavailable{tool, std::move(runnable.error())});
    std::cout << "Registered " << id << " adapter from profile (agent id: " << adapter->name()
              << ", dir: " << dir.string() << ")\n"
              << std::flush;
    if (listeners) {
      return start_listeners(runtime, adapter->name(), adapter, kova_endpoint, a2a_listen,
                             a2a_binding, dir_publish, verbose);
    }
    // Publishing comes before the ready message, so a failure to publish is never followed by a
    // claim that the adapter is ready.
    if (dir_publish) {
      if (auto r = publish_without_listener(adapter->name(), a2a_binding, *dir_publish); !r)
        return r;
    }
    std::cout << "Adapter ready. Use 'parlanx handoff' or 'parlanx coordinate'.\n" << std::flush;
    return {};
  }
  // For the generic stdio tool `command` is the program to start, so there is no default to fall
  // back on.
  if (!command) return register_failure(RegisterError::CommandRequired{});
  auto spawned = ListenerStdioAgent::spawn(std::string(adapters::profile::kGenericStdioName),
                                           *command, parsed.args);
  if (!spawned) return register_failure(RegisterError::Adapter{spawned.error()});
  // Held as the base type that start_listeners takes; from here on both kinds of tool are handled
  // alike.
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
  // With no listener to block on, the command waits for an interrupt, which keeps `adapter` and
  // its spawned agent in scope. The profile branch has no such agent to hold and returns at once.
  std::cout << "Adapter is running. Press Ctrl-C to stop.\n" << std::flush;
  (void)platform::wait_for_interrupt();
  return {};
}

}  // namespace parlanx::cli
