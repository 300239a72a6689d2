/*
 * Writes text to the console with a flush after each write, makes outside text printable, and
 * offers the same writes as awaitables that run on a blocking pool.
 */
#include "cli/commands/output.h"

#include <cstdio>

#include "common/text.h"

namespace parlanx::cli {

void print_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

boost::asio::awaitable<void> print_stdout_off_io(rt::BlockingPool& pool, std::string text) {
  // The closure owns the text, so the pool thread never reads from the caller's string.
  auto printing = pool.run([text = std::move(text)] { print_stdout(text); });
  co_await std::move(printing);
}

boost::asio::awaitable<void> print_stderr_off_io(rt::BlockingPool& pool, std::string text) {
  auto printing = pool.run([text = std::move(text)] {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  });
  co_await std::move(printing);
}

std::string printable_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const std::size_t end = text.find_first_of("\n\t");
    if (end == std::string_view::npos) {
      out += common::text::escape_controls(text);
      return out;
    }
    std::string_view piece = text.substr(0, end);
    // For "ok\r\n\tx" the passes append "ok\n", then "\t", then "x".
    if (text[end] == '\n' && piece.ends_with('\r')) piece.remove_suffix(1);
    out += common::text::escape_controls(piece);
    out += text[end];
    text.remove_prefix(end + 1);
  }
}

}  // namespace parlanx::cli
