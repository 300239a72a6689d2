#include "cli/commands/trace_box.h"

#include <iostream>

#include "cli/commands/output.h"
#include "common/text.h"
#include "korvo_mas/agents.h"

namespace parlanx::cli {

namespace {
// The text of a box is a caller's prompt or an agent's reply: shown, never obeyed.
void body_line(std::ostream& out, std::string_view text) {
  out << kTraceBodyPrefix << printable_text(text) << '\n';
}
}  // namespace

void print_trace_box_body(std::ostream& out, std::string_view text, std::size_t width,
                          bool verbose) {
  if (!verbose) {
    body_line(out, korvo_mas::preview_line(text, width));
    return;
  }
  for (auto line : common::text::split_lines(text)) body_line(out, line);
}

void print_trace_box_body(std::string_view text, std::size_t width, bool verbose) {
  print_trace_box_body(std::cout, text, width, verbose);
  std::cout.flush();
}

}  // namespace parlanx::cli
