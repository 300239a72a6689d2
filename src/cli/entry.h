#pragma once
// The program's entry: logging set-up, the once-only TLS crypto set-up, parsing, and dispatch of
// the parsed command to exactly one handler.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "cli/commands/coordinate.h"
#include "cli/commands/register.h"
#include "cli/commands/result.h"
#include "log/log.h"
#include "rt/runtime.h"

namespace parlanx::cli {

/// The command handlers, one per Command variant (two for handoff), with their arguments in the
/// order the handlers take them. default_handlers(runtime) gives the real ones.
struct Handlers {
  std::function<CommandResult(
      const std::string& tool, const std::optional<std::string>& command,
      const std::vector<std::string>& args, const std::optional<std::string>& kova_endpoint,
      const std::optional<std::string>& a2a_listen, korvo_a2a::A2aBinding a2a_binding,
      const std::optional<DirPublishOptions>& dir_publish, bool verbose)>
      run_register;
  std::function<CommandResult(bool local, const std::string& dir_server,
                              const std::optional<std::string>& gh_token)>
      run_list;
  std::function<CommandResult(const std::string& from, const std::string& to,
                              const std::optional<std::string>& save,
                              const std::string& kova_endpoint)>
      run_handoff;
  std::function<CommandResult(const std::string& from_file, const std::string& to,
                              const std::string& kova_endpoint)>
      run_handoff_from_file;
  std::function<CommandResult(const std::string& prompt, const std::string& to,
                              const std::string& agent_id, const std::string& endpoint,
                              const std::optional<std::string>& a2a_url,
                              std::optional<korvo_a2a::A2aBinding> a2a_binding)>
      run_delegate;
  std::function<CommandResult(CoordinateOptions options)> run_coordinate;
};

/// default_handlers are the commands, running their asynchronous work on `runtime`.
Handlers default_handlers(rt::Runtime& runtime);

/// dispatch calls the one handler of `command` and returns its result. For handoff, the presence
/// of `from_file` alone picks the handler for saved packets; register gets directory settings
/// only when --dir-publish was given.
CommandResult dispatch(const Command& command, const Handlers& handlers);

/// make_log_filter reads the directives of `spec` (malformed pieces are reported in `notices`
/// and skipped), falls back to a catch-all at error when none is given, then sets the catch-all
/// to warn: a bare level in `spec` has no effect, target directives raise or lower one target.
log::Filter make_log_filter(std::string_view spec, std::vector<std::string>* notices);

/// setup_logging reads the filter from PARLANX_LOG (notices for malformed pieces on standard
/// error), forces the catch-all level to warn and installs the process-wide subscriber writing to
/// standard output. Returns false when a subscriber was already installed.
bool setup_logging();

/// cli_main runs one invocation and returns the exit status: 0 on success, 1 after printing
/// "error: {message}" for a failed handler; parse_cli itself exits for help and usage errors.
/// It makes the program's one runtime and hands it to the commands.
int cli_main(int argc, char** argv);

}  // namespace parlanx::cli
