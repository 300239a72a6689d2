#pragma once
// The program's entry: logging set-up, the once-only TLS crypto set-up, parsing, and dispatch of
// the parsed command to exactly one handler.
#include <functional>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "cli/commands/coordinate.h"
#include "cli/commands/register.h"
#include "cli/commands/result.h"
#include "log/log.h"
#include "rt/runtime.h"

namespace parlanx::cli {

/// The command handlers, one per Command variant (two for handoff), each taking its parsed
/// command. default_handlers(runtime) gives the real ones.
struct Handlers {
  std::function<CommandResult(const cmd::Register&)> run_register;
  std::function<CommandResult(const cmd::List&)> run_list;
  std::function<CommandResult(const cmd::Handoff&)> run_handoff;
  /// Only for a handoff whose `from_file` is set.
  std::function<CommandResult(const cmd::Handoff&)> run_handoff_from_file;
  std::function<CommandResult(const cmd::Delegate&)> run_delegate;
  std::function<CommandResult(const cmd::Coordinate&)> run_coordinate;
};

/// default_handlers are the commands, running their asynchronous work on `runtime`.
Handlers default_handlers(rt::Runtime& runtime);

/// dispatch calls the one handler of `command` and returns its result. For handoff, the presence
/// of `from_file` alone picks the handler for saved packets.
CommandResult dispatch(const Command& command, const Handlers& handlers);

/// make_log_filter reads the directives of `spec` (malformed pieces are reported in `notices`
/// and skipped), falls back to a catch-all at error when none is given, then sets the catch-all
/// to warn: a bare level in `spec` has no effect, target directives raise or lower one target.
log::Filter make_log_filter(std::string_view spec, std::vector<std::string>* notices);

/// log_color tells whether log lines carry colour: not when NO_COLOR is set to a non-empty value.
bool log_color();

/// setup_logging reads the filter from PARLANX_LOG (notices for malformed pieces on standard
/// error), forces the catch-all level to warn and installs the process-wide subscriber writing to
/// standard output. Returns false when a subscriber was already installed.
bool setup_logging();

/// cli_main runs one invocation and returns the exit status: 0 on success, 1 after printing
/// "error: {message}" for a failed handler; parse_cli itself exits for help and usage errors.
/// It makes the program's one runtime and hands it to the commands.
int cli_main(int argc, char** argv);

}  // namespace parlanx::cli
