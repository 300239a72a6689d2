#pragma once
// What a command prints for its user on standard output, flushed at once so that it shows
// before a long wait.
#include <string_view>

namespace parlanx::cli {

/// print_stdout writes `text` to standard output as it is and flushes it.
void print_stdout(std::string_view text);

}  // namespace parlanx::cli
