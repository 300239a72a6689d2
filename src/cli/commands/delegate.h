#pragma once
// The `delegate` command: one task sent to a remote adapter over A2A or the fabric.
#include <filesystem>
#include <optional>
#include <string>

#include "cli/command.h"
#include "cli/commands/result.h"
#include "korvo_a2a/locator.h"
#include "korvo_directory/member_source.h"
#include "rt/runtime.h"

namespace parlanx::cli {

/// run_delegate_command sends `prompt` to `to` as one live task on `runtime`.
CommandResult run_delegate_command(rt::Runtime& runtime, const cmd::Delegate& parsed);

/// resolve_delegate_target says whom the task goes to and by which route: `--a2a-url` read as a
/// locator first (its error wins), then korvo_directory::resolve_target over `registry` and the
/// directory of DIRECTORY_SERVER, a member with no address reached through `own_node` (the
/// --kova-endpoint). An unresolved target with a locator fails as LocatorWithoutMember: the URL
/// only says where to reach a member, never who it is.
std::expected<korvo_directory::ResolvedTarget, CommandError> resolve_delegate_target(
    const std::string& to, const std::optional<std::string>& a2a_url,
    std::optional<korvo_a2a::A2aBinding> a2a_binding, const std::filesystem::path& registry,
    std::string_view own_node);

}  // namespace parlanx::cli
