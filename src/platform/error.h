#pragma once
// The platform layer's one error type. Callers wrap its text in their own context phrase
// ("failed to run {}: {}"), so text() is the system's message alone; detail() adds the
// operation and path for logs.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace parlanx::platform {

struct PlatformError {
  /// The program to start does not exist (the operating system reported its file as missing, or
  /// a bare name was not found on the search path).
  struct ProgramNotFound {
    std::string program;
  };
  /// A system call failed with `code` (an errno value) while doing `op` on `path`.
  struct Os {
    std::string op;
    std::string path;
    int code = 0;
  };
  /// A file or directory is refused for safety: a link, not ours, or open to others.
  struct Unsafe {
    std::string path;
    std::string reason;
  };
  /// A line read from a child was longer than `limit` bytes (line feed included).
  struct LineTooLong {
    std::size_t limit = 0;
  };
  /// An argument the system cannot carry (a NUL byte in an argument, a bad file name).
  struct InvalidArgument {
    std::string what;
  };
  /// Data read is not what it must be (text that is not UTF-8).
  struct InvalidData {
    std::string what;
  };

  std::variant<ProgramNotFound, Os, Unsafe, LineTooLong, InvalidArgument, InvalidData> kind;

  /// text is the display text: "program not found", the system's message for an errno,
  /// "refusing {path}: {reason}", "line exceeds {limit} bytes", or the invalid argument's or
  /// data's text.
  std::string text() const;
  /// detail is text() preceded by the operation and path, when there are any.
  std::string detail() const;
  bool is_program_not_found() const { return std::holds_alternative<ProgramNotFound>(kind); }
  /// os_code is the errno value of an Os error.
  std::optional<int> os_code() const;

  static PlatformError os(std::string op, std::string path, int code) {
    return PlatformError{Os{std::move(op), std::move(path), code}};
  }
  /// not_utf8 is the error of text read that is not valid UTF-8: "stream did not contain valid
  /// UTF-8".
  static PlatformError not_utf8() {
    return PlatformError{InvalidData{"stream did not contain valid UTF-8"}};
  }
};

template <class T>
using PlatformResult = std::expected<T, PlatformError>;

/// os_message gives the system's message for an errno value ("No such file or directory").
std::string os_message(int code);

}  // namespace parlanx::platform
