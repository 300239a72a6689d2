#pragma once
// The `list` command: adapters of this host (--local) or of the directory.
#include <optional>
#include <string>

#include "parlanx_cli/commands/result.h"

namespace parlanx::cli {

CommandResult run_list_command(bool local, const std::string& dir_server,
                               const std::optional<std::string>& gh_token);

}  // namespace parlanx::cli
