/*
 * Refuses the coordinate command: its options go unread and the caller gets a MessageError.
 */
#include "parlanx_cli/commands/coordinate.h"

namespace parlanx::cli {

CommandResult run_coordinate_command(CoordinateOptions) {
  return std::unexpected(
      common::MessageError{"the coordinate command is not available in this build yet"});
}

}  // namespace parlanx::cli
