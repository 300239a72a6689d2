#pragma once
// The `register` command: builds the adapter named by the tool type and runs its listeners.
#include <optional>
#include <string>
#include <vector>

#include "cli/commands/result.h"
#include "korvo_a2a/locator.h"
#include "rt/runtime.h"

namespace parlanx::cli {

/// The directory-publishing settings of `register`; they exist only when --dir-publish is given.
struct DirPublishOptions {
  std::string dir_server;
  std::optional<std::string> gh_token;
};

/// run_register_command builds the adapter and runs the listeners asked for on `runtime`.
CommandResult run_register_command(
    rt::Runtime& runtime, const std::string& tool, const std::optional<std::string>& command,
    const std::vector<std::string>& args, const std::optional<std::string>& kova_endpoint,
    const std::optional<std::string>& a2a_listen, korvo_a2a::A2aBinding a2a_binding,
    const std::optional<DirPublishOptions>& dir_publish, bool verbose);

}  // namespace parlanx::cli
