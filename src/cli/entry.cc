#include "cli/entry.h"

#include <cstdio>
#include <type_traits>
#include <utility>

#include "cli/commands/delegate.h"
#include "cli/commands/handoff.h"
#include "cli/commands/list.h"
#include "cli/commands/output.h"
#include "cli/grammar.h"
#include "net/tls/crypto_provider.h"
#include "platform/env.h"
#include "platform/signals.h"

namespace parlanx::cli {

Handlers default_handlers(rt::Runtime& runtime) {
  // The runtime is bound in; each handler takes its parsed command.
  auto on = [&runtime](auto command) {
    return [&runtime, command](const auto& parsed) { return command(runtime, parsed); };
  };
  return Handlers{
      .run_register = on(run_register_command),
      .run_list = run_list_command,
      .run_handoff = on(run_handoff_command),
      .run_handoff_from_file = on(run_handoff_from_file),
      .run_delegate = on(run_delegate_command),
      .run_coordinate = on(run_coordinate_command),
  };
}

CommandResult dispatch(const Command& command, const Handlers& handlers) {
  return std::visit(
      [&](const auto& c) -> CommandResult {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::Register>) {
          return handlers.run_register(c);
        } else if constexpr (std::is_same_v<T, cmd::List>) {
          return handlers.run_list(c);
        } else if constexpr (std::is_same_v<T, cmd::Handoff>) {
          if (c.from_file) return handlers.run_handoff_from_file(c);
          return handlers.run_handoff(c);
        } else if constexpr (std::is_same_v<T, cmd::Delegate>) {
          return handlers.run_delegate(c);
        } else {
          return handlers.run_coordinate(c);
        }
      },
      command);
}

log::Filter make_log_filter(std::string_view spec, std::vector<std::string>* notices) {
  log::Filter filter = log::Filter::from_spec(spec, notices);
  if (filter.empty()) filter.add(log::Directive{std::nullopt, log::Level::Error});
  // The program's own catch-all replaces any bare level given in the variable: only
  // target-qualified directives change what is logged.
  filter.add(log::Directive{std::nullopt, log::Level::Warn});
  return filter;
}

bool log_color() {
  return log::color_from_no_color(platform::get_env("NO_COLOR"));
}

bool setup_logging() {
  std::vector<std::string> notices;
  const auto spec = platform::get_env(log::kFilterEnvVar);
  log::Filter filter = make_log_filter(spec.value_or(""), &notices);
  for (const auto& notice : notices) std::fprintf(stderr, "%s\n", notice.c_str());
  return log::install_global(std::move(filter), log::make_stdout_sink(log_color()));
}

int cli_main(int argc, char** argv) {
  if (!setup_logging()) {
    std::fputs("Unable to install global subscriber\n", stderr);
    return 1;
  }
  // Ctrl-C or SIGTERM ends the agents' process groups with this process. Without the handler
  // the signals still end the process, only the agents would go on.
  (void)platform::install_termination_handler();
  // Help and a usage error end the program inside parse_cli: they never load the TLS providers,
  // which every command that runs loads here, before any thread uses them.
  Command command = parse_cli(argc, argv);
  net::install_tls_crypto_provider();
  rt::Runtime runtime;
  CommandResult result = dispatch(command, default_handlers(runtime));
  // Output that never reached its reader is a failure, never a success.
  const std::optional<std::string> unwritten = stdout_failure();
  if (!result || unwritten) {
    // An error may carry a remote side's or an agent's own text: shown, never obeyed by the
    // terminal, as a successful reply is.
    std::string line =
        "error: " + (result ? *unwritten : printable_text(result.error().text())) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace parlanx::cli
