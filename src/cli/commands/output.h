#pragma once
// What a command prints for its user on standard output, flushed at once so that it shows
// before a long wait, and how text the program did not write is made safe to show there.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "rt/blocking_pool.h"

namespace parlanx::cli {

/// print_stdout writes `text` to standard output as it is and flushes it.
void print_stdout(std::string_view text);

/// print_stdout_off_io and print_stderr_off_io write and flush `text` from `pool` (the
/// runtime's blocking pool), for a coroutine on the io threads: a console that reads slowly
/// holds no io thread.
boost::asio::awaitable<void> print_stdout_off_io(rt::BlockingPool& pool, std::string text);
boost::asio::awaitable<void> print_stderr_off_io(rt::BlockingPool& pool, std::string text);

/// printable_text gives `text`, which came from outside the program (a remote agent's reply, a
/// caller's prompt, a name from a record), ready for the console: every control character is
/// shown visibly as common::text::escape_controls shows it, so that no escape sequence, bare
/// carriage return or backspace reaches the terminal; only line feeds and tabs are kept, so a
/// reply keeps its layout. A carriage return just before a line feed ends the line with it.
std::string printable_text(std::string_view text);

}  // namespace parlanx::cli
