#pragma once
// The `register` command: builds the adapter named by the tool type and runs its listeners.
#include <optional>
#include <string>

#include "cli/command.h"
#include "cli/commands/result.h"
#include "rt/runtime.h"

namespace parlanx::cli {

/// The directory-publishing settings of `register`; they exist only when --dir-publish is given.
struct DirPublishOptions {
  std::string dir_server;
  std::optional<std::string> gh_token;
};

/// dir_publish_options gives the directory settings of `parsed`, only when --dir-publish was
/// given.
std::optional<DirPublishOptions> dir_publish_options(const cmd::Register& parsed);

/// run_register_command builds the adapter and runs the listeners asked for on `runtime`.
CommandResult run_register_command(rt::Runtime& runtime, const cmd::Register& parsed);

}  // namespace parlanx::cli
