/*
 * Refuses the delegate command with a MessageError; the parameters are unnamed because none is
 * read, and no task is sent.
 */
#include "parlanx_cli/commands/delegate.h"

namespace parlanx::cli {

CommandResult run_delegate_command(const std::string&, const std::string&, const std::string&,
                                   const std::string&, const std::optional<std::string>&,
                                   std::optional<korvo_a2a::A2aBinding>) {
  return std::unexpected(
      common::MessageError{"the delegate command is not available in this build yet"});
}

}  // namespace parlanx::cli
