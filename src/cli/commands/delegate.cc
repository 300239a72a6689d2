/*
 * Resolves the requested target to a directory member and a route, sends it one live task and
 * prints the first logged reply. Resolution comes first and ends the command when it fails, so no
 * task is announced or sent for an unknown target. The resolved record stays in `target` until the
 * command returns, and the adapter settings, the busy notice and the printed lines take their
 * name, DID and route from it. The stage that fails picks the CommandError case, and with it the
 * wording the user sees.
 */
#include "cli/commands/delegate.h"

#include <fmt/format.h>
#include <cstdio>

#include "cli/commands/agent_spec.h"
#include "cli/commands/output.h"
#include "common/text.h"
#include "crypto/uuid/uuid.h"
#include "korvo_a2a/route.h"
#include "korvo_a2a/task/live_task.h"
#include "korvo_directory/local_registry.h"
#include "platform/env.h"

#ifndef PARLANX_DEFAULT_DIR_SERVER
// Used when DIRECTORY_SERVER gives no value; a build can define the macro beforehand to choose
// another server.
#define PARLANX_DEFAULT_DIR_SERVER "directory.invalid:443"
#endif

namespace parlanx::cli {

namespace {

namespace a2a_task = korvo_a2a::task;
using korvo_directory::MemberRecord;

korvo_directory::DirectorySettings delegate_directory_settings() {
  // The token may stay unset: its absence is handed on as an empty optional, not as an error.
  korvo_directory::DirectorySettings settings;
  settings.server = platform::get_env_text("DIRECTORY_SERVER").value_or(PARLANX_DEFAULT_DIR_SERVER);
  settings.github_token = platform::get_env_text("DIRECTORY_CLIENT_GITHUB_TOKEN");
  settings.limit = 5;
  return settings;
}

}  // namespace

std::expected<korvo_directory::ResolvedTarget, CommandError> resolve_delegate_target(
    const std::string& to, const std::optional<std::string>& a2a_url,
    std::optional<korvo_a2a::A2aBinding> a2a_binding, const std::filesystem::path& registry,
    std::string_view own_node) {
  // The binding is set even when no URL is given, so a binding given alone still reaches
  // resolve_target.
  korvo_directory::LocatorOverride override{std::nullopt, a2a_binding};
  if (a2a_url) {
    auto parsed = korvo_a2a::parse_a2a_locator(*a2a_url, a2a_binding);
    if (!parsed) return std::unexpected(CommandError{CommandError::Locator{parsed.error()}});
    override.locator = std::move(*parsed);
  }
  auto target = korvo_directory::resolve_target(to, registry, delegate_directory_settings(),
                                                override, own_node);
  if (target) return std::move(*target);
  // The same resolution error gets different wording: with a URL given, the user is also told to
  // pass a DID in --to; without one, the directory error is shown as it is.
  if (override.locator)
    return std::unexpected(
        CommandError{CommandError::LocatorWithoutMember{std::move(target.error())}});
  return std::unexpected(CommandError{CommandError::Directory{std::move(target.error())}});
}

CommandResult run_delegate_command(rt::Runtime& runtime, const cmd::Delegate& parsed) {
  const std::string& agent_id = parsed.agent_id;
  auto target = resolve_delegate_target(parsed.to, parsed.a2a_url, parsed.a2a_binding,
                                        korvo_directory::local_registry_dir(), parsed.endpoint);
  if (!target) return std::unexpected(std::move(target.error()));
  const MemberRecord* member = &target->member;
  // A listener refusing the task as busy is asked again after the fabric's back-off.
  a2a_task::BusyRetry busy{[name = member->name](std::chrono::milliseconds pause) {
    // `name` is the closure's own copy, so the notice does not depend on the lifetime of `target`.
    // It goes to stderr, which keeps standard output to the task line and the reply.
    const std::string note = fmt::format("[parlanx] '{}' is busy; asking again in {} ms\n",
                                         common::text::escape_controls(name), pause.count());
    std::fputs(note.c_str(), stderr);
  }};
  a2a_task::LiveA2aTaskAdapter adapter(
      a2a_task::LiveTaskSettings{.local_agent = agent_id,
                                 .remote_agent = member->name,
                                 .local_kova_name = caller_fabric_name(agent_id),
                                 .route = target->route,
                                 .remote_did = member->did,
                                 .busy_retry = std::move(busy)});

  // One id serves as task id, as the end of the label and in the printed line, so the three can be
  // matched.
  const std::string task_uuid = crypto::uuid::v4_string();
  const std::string route = korvo_a2a::route_text(target->route);
  // The name, the DID and the route may come from a directory record.
  print_stdout(
      common::text::escape_controls(fmt::format("Delegating task {} to '{}' (did={}) via {}...",
                                                task_uuid, member->name, member->did, route)) +
      "\n");

  a2a_task::LiveA2aTask task;
  task.task_id = task_uuid;
  task.body = parsed.prompt;
  task.label = "parlanx-delegate-" + task_uuid;
  task.epoch = 0;
  task.pattern = korvo_mas::CoordinationPattern::Development;
  auto sent = adapter.run_task(runtime, task);
  if (!sent) return std::unexpected(CommandError{CommandError::Task{std::move(sent.error())}});

  auto log = adapter.task_log();
  if (!log) return std::unexpected(CommandError{CommandError::ReadDispatches{log.error()}});
  // No reply is still a success here, unlike in the handoff command, which needs an answer to go
  // on.
  if (log->empty()) {
    print_stdout("Task dispatched successfully.\n");
    return {};
  }
  const auto& entry = log->front();
  // The reply is the remote agent's own text: shown, never obeyed by the terminal.
  print_stdout(fmt::format("Response from '{}' ({:.0f}ms):\n{}\n",
                           common::text::escape_controls(member->name), entry.elapsed.count(),
                           printable_text(entry.reply)));
  return {};
}

}  // namespace parlanx::cli
