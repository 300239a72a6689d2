#include "cli/commands/register.h"

namespace parlanx::cli {

CommandResult run_register_command(const std::string&, const std::optional<std::string>&,
                                   const std::vector<std::string>&,
                                   const std::optional<std::string>&,
                                   const std::optional<std::string>&, korvo_a2a::A2aBinding,
                                   const std::optional<DirPublishOptions>&, bool) {
  return std::unexpected(CommandError{CommandError::NoListeners{}});
}

}  // namespace parlanx::cli
