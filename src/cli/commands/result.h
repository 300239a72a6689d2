#pragma once
// The result of a command handler: success, or one complete message that the entry prints after
// "error: " before exiting with status 1.
#include <expected>

#include "common/error.h"

namespace parlanx::cli {

using CommandResult = std::expected<void, common::MessageError>;

}  // namespace parlanx::cli
