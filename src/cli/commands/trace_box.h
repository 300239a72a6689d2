#pragma once
// The inside of a console trace box, shared by the adapter listeners and the coordinator.
#include <cstddef>
#include <iosfwd>
#include <string_view>

namespace parlanx::cli {

/// The prefix of one body line of a trace box: U+2502 and two blanks (the line ends in "\n").
inline constexpr std::string_view kTraceBodyPrefix = "\u2502  ";

/// print_trace_box_body prints the body of one trace box on `out`, its control characters
/// shown visibly (printable_text). Verbose: every line of
/// `text` (split at line feeds, a carriage return before a line feed dropped, no empty line
/// after a final line feed) on its own body line, uncut. Otherwise one body line with the
/// preview of `text` cut to `width` bytes.
void print_trace_box_body(std::ostream& out, std::string_view text, std::size_t width,
                          bool verbose);

/// print_trace_box_body on standard output.
void print_trace_box_body(std::string_view text, std::size_t width, bool verbose);

}  // namespace parlanx::cli
