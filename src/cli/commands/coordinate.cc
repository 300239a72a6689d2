/*
 * Binds a coordination run to the process's standard output and input, and hands the options on to
 * run_coordinate.
 */
#include "cli/commands/coordinate.h"

#include <iostream>

#include "cli/commands/coordinate/command.h"

namespace parlanx::cli {

CommandResult run_coordinate_command(rt::Runtime& runtime, CoordinateOptions options) {
  coordinate::Console console{std::cout, std::cin};
  return coordinate::run_coordinate(runtime, console, std::move(options));
}

}  // namespace parlanx::cli
