#pragma once
// The `delegate` command: one task sent to a remote adapter over A2A or the fabric.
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

/// apply_locator_override combines member resolution with `--a2a-url` / `--a2a-binding`: the URL
/// only says where to reach the member, never who it is, so an unresolved target needs a DID.
std::expected<korvo_directory::MemberRecord, CommandError> apply_locator_override(
    const std::string& to,
    std::expected<korvo_directory::MemberRecord, korvo_directory::DirectoryError> resolved,
    const std::optional<std::string>& a2a_url, std::optional<korvo_a2a::A2aBinding> a2a_binding);

/// set_member_locator gives `member` the address of `locator`: an official binding sets the A2A
/// URL and binding; the fabric binding sets the node endpoint and drops the A2A URL.
void set_member_locator(korvo_directory::MemberRecord& member,
                        const korvo_a2a::A2aLocator& locator);

}  // namespace parlanx::cli
