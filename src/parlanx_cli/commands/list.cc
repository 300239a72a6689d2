#include "parlanx_cli/commands/list.h"

namespace parlanx::cli {

CommandResult run_list_command(bool, const std::string&, const std::optional<std::string>&) {
  return std::unexpected(
      common::MessageError{"the list command is not available in this build yet"});
}

}  // namespace parlanx::cli
