#pragma once
// The `list` command: adapters of this host (--local) or of the directory.
#include <optional>
#include <string>

#include "cli/command.h"
#include "cli/commands/result.h"
#include "korvo_directory/member_source.h"

namespace parlanx::cli {

inline constexpr std::string_view kLocalListHeader = "Local parlanx adapters:\n";
inline constexpr std::string_view kNoLocalAdapters =
    "No local parlanx adapters.\n"
    "Start one with: parlanx register --tool <name> --kova-endpoint <host:port>\n"
    "            or: parlanx register --tool <name> --a2a-listen <host:port> "
    "[--a2a-binding grpc|jsonrpc|http+json]\n";
inline constexpr std::string_view kNoDirectoryAdapters =
    "No parlanx adapters found in QDX.\n"
    "Register one with: parlanx register --tool <name> --dir-publish\n";
inline constexpr std::string_view kNoAddressMark = "  (no A2A address)";
/// How many directory records one `list` asks for.
inline constexpr std::uint32_t kListDirectoryLimit = 20;

/// print_adapter_record_line builds a member's line, without a line end: its name, "did=" and
/// its DID, then each locator's display form, or the no-address mark.
std::string print_adapter_record_line(const korvo_directory::MemberRecord& member);

/// run_list_command prints the live local adapters (`local`) or the directory's adapters that
/// offer the coordination skill.
CommandResult run_list_command(const cmd::List& parsed);

}  // namespace parlanx::cli
