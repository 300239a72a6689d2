/*
 * Both entry points of the handoff command return a MessageError without reading their arguments;
 * the texts differ, so a user can tell the saved-packet form from the direct one.
 */
#include "parlanx_cli/commands/handoff.h"

namespace parlanx::cli {

CommandResult run_handoff_command(const std::string&, const std::string&,
                                  const std::optional<std::string>&, const std::string&) {
  return std::unexpected(
      common::MessageError{"the handoff command is not available in this build yet"});
}

CommandResult run_handoff_from_file(const std::string&, const std::string&, const std::string&) {
  return std::unexpected(common::MessageError{
      "the handoff command (from a saved packet) is not available in this build yet"});
}

}  // namespace parlanx::cli
