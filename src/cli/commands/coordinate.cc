#include "cli/commands/coordinate.h"

#include <iostream>

#include "cli/commands/coordinate/command.h"

namespace parlanx::cli {

CommandResult run_coordinate_command(CoordinateOptions options) {
  coordinate::Console console{std::cout, std::cin};
  return coordinate::run_coordinate(console, std::move(options));
}

}  // namespace parlanx::cli
