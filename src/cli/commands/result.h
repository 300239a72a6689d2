#pragma once
// The result of a command handler: success, or the error whose text the entry prints after
// "error: " before exiting with status 1.
#include <expected>

#include "cli/commands/error.h"

namespace parlanx::cli {

using CommandResult = std::expected<void, CommandError>;

}  // namespace parlanx::cli
