#pragma once
// A long-lived child spoken to in lines: requests are written to its standard input, answers
// read one line at a time from its standard output, and its standard error goes to ours,
// is collected in the background, or is discarded.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/process.h"

namespace parlanx::platform {

enum class StderrMode { Inherit, Collect, Discard };

class LineChild {
 public:
  struct Options {
    StderrMode stderr_mode = StderrMode::Inherit;
    /// With Collect, at most this many bytes of standard error are kept (the first ones).
    std::size_t stderr_limit = std::size_t{1} << 20;
  };

  /// spawn starts `cmd` with its standard input and output on pipes (the command's own stdin
  /// and stdout modes are replaced). Errors are those of Child::spawn.
  static PlatformResult<LineChild> spawn(Command cmd, Options options);
  static PlatformResult<LineChild> spawn(Command cmd) { return spawn(std::move(cmd), Options{}); }

  LineChild(LineChild&&) noexcept;
  LineChild& operator=(LineChild&&) noexcept;
  /// Closes the child's standard input (a child that follows a line protocol ends then), stops
  /// collecting its standard error and lets it go; the child is neither killed nor waited for.
  ~LineChild();

  std::uint32_t pid() const;
  ProcessHandle handle() const;

  /// write writes all of `bytes` to the child's standard input. A child that has closed its
  /// input gives PlatformError::Os with EPIPE.
  PlatformResult<void> write(std::string_view bytes);
  /// write_line writes `line` and one line feed.
  PlatformResult<void> write_line(std::string_view line);
  /// close_stdin closes the child's standard input.
  void close_stdin();

  /// read_line reads the next line of standard output, given without its line feed; a last line
  /// cut by the end of the stream is given as it is. nullopt: the stream ended before any byte.
  /// A line longer than `max_bytes` (its line feed counted) gives PlatformError::LineTooLong as
  /// soon as that is known, and the rest of that line, up to and including its line feed, is
  /// skipped before the next read looks for a line. Not to be called from two threads at once.
  PlatformResult<std::optional<std::string>> read_line(std::size_t max_bytes);

  /// stderr_output is what has been collected of standard error so far (Collect only).
  std::string stderr_output() const;

 private:
  struct Impl;
  explicit LineChild(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace parlanx::platform
