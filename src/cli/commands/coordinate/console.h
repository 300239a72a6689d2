#pragma once
// Where a coordination run talks to the operator: the console lines go to `out`, the approval
// answer is read from `in`. The command uses standard output and standard input.
#include <iosfwd>

namespace parlanx::cli::coordinate {

struct Console {
  std::ostream& out;
  std::istream& in;
};

}  // namespace parlanx::cli::coordinate
