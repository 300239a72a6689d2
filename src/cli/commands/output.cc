#include "cli/commands/output.h"

#include <cstdio>

namespace parlanx::cli {

void print_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace parlanx::cli
