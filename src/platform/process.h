#pragma once
// Child processes: start one with posix_spawn, feed its standard input, collect its standard
// output and standard error without deadlock, wait for it, kill it, or let it go.
//
// Who reaps: a Child reaps its process when waited for. A Child destroyed (or released) before
// that hands the process to a background reaper, so no zombie is left; it never kills it.
// Kill and liveness go through a pidfd opened right after the start, so a process id the system
// has reused for another process is never signalled. A child started as the leader of a process
// group of its own is killed with its whole group, so what it started itself ends with it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace parlanx::platform {

enum class StdinMode { Null, Inherit, Pipe };
/// Where a child's output stream goes. File: an anonymous regular file in memory, which the
/// child writes without ever waiting for a reader, and which wait_with_output reads from its
/// start once the child has ended (for a program that exits before a pipe has taken all it
/// wrote, and loses the rest).
enum class OutputMode { Pipe, Inherit, Null, File };

/// What to start and how.
struct Command {
  /// A path (any text holding '/') or a bare name looked up in the child's PATH.
  std::string program;
  /// The arguments after the program name.
  std::vector<std::string> args;
  /// The child's current directory; ours when absent. A relative program path is taken from it.
  std::optional<std::filesystem::path> cwd;
  StdinMode stdin_mode = StdinMode::Null;
  OutputMode stdout_mode = OutputMode::Pipe;
  OutputMode stderr_mode = OutputMode::Pipe;
  /// The child leads a new process group: ProcessHandle::kill and kill_process_groups end the
  /// whole group. A terminal's Ctrl-C then no longer reaches the child.
  bool process_group = false;
  /// The child's environment: a copy of ours (empty after clear_env), then these changes in
  /// order: a value sets the variable, nullopt removes it.
  bool env_cleared = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes;

  Command() = default;
  explicit Command(std::string prog, std::vector<std::string> arguments = {})
      : program(std::move(prog)), args(std::move(arguments)) {}

  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  Command& set_env(std::string name, std::string value) {
    env_changes.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Command& remove_env(std::string name) {
    env_changes.emplace_back(std::move(name), std::nullopt);
    return *this;
  }
  /// clear_env starts the child from an empty environment (earlier changes are dropped).
  Command& clear_env() {
    env_cleared = true;
    env_changes.clear();
    return *this;
  }

  /// environment gives the child's environment as "NAME=value" texts.
  std::vector<std::string> environment() const;
};

/// How a child ended.
struct ExitStatus {
  std::optional<int> code;    // set when it exited
  std::optional<int> signal;  // set when a signal ended it
  bool killed = false;        // ended by ProcessHandle::kill

  bool success() const { return code == 0; }
  /// exit_code is the code as callers that know only codes see it: the exit code; 1 for a
  /// child we killed (a forced termination reads as exit code 1); 128 + the signal otherwise.
  std::uint32_t exit_code() const;
  /// text is "exit code: N" or "signal: N".
  std::string text() const;
};

/// Everything a finished child left.
struct Output {
  ExitStatus status;
  std::string stdout_data;
  std::string stderr_data;
};

namespace detail {
struct ProcessState;
}

/// ProcessHandle is a shared reference to one started process, for other threads that may need
/// to kill it (a clean-up while a caller waits). It stays safe after the process is reaped.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  explicit ProcessHandle(std::shared_ptr<detail::ProcessState> state) : state_(std::move(state)) {}
  std::uint32_t pid() const;
  /// kill sends SIGKILL, to the whole group of a group leader. A process that has already ended,
  /// or been reaped, is not an error.
  PlatformResult<void> kill() const;
  /// running is true until the process has ended (a zombie counts as ended).
  bool running() const;
  bool valid() const { return state_ != nullptr; }
  friend bool operator==(const ProcessHandle& a, const ProcessHandle& b) {
    return a.state_ == b.state_;
  }

 private:
  std::shared_ptr<detail::ProcessState> state_;
};

/// A started child process. One thread uses a Child; other threads that must reach the process
/// use its ProcessHandle.
class Child {
 public:
  /// spawn starts `cmd`. A program that does not exist gives PlatformError::ProgramNotFound; a
  /// program that exists but cannot be run gives PlatformError::Os (EACCES, ENOEXEC, ...).
  static PlatformResult<Child> spawn(const Command& cmd);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  /// Closes our pipe ends and releases the process if it was not waited for; never kills it.
  ~Child();

  std::uint32_t pid() const;
  ProcessHandle handle() const { return ProcessHandle(state_); }

  /// The pipe ends on our side (empty unless the stream is StdinMode/OutputMode::Pipe); take_*
  /// hands one over to the caller.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  /// wait_with_output writes `input` to the child's standard input (if it is a pipe) and closes
  /// it, reads standard output and standard error to their ends at the same time, then waits;
  /// a stream that went to a File is read once the child has ended.
  /// A child that stops reading its input early is not an error: the rest of `input` is dropped.
  PlatformResult<Output> wait_with_output(std::string_view input = {});
  /// wait blocks until the child has ended and reaps it. Pipes are left as they are.
  PlatformResult<ExitStatus> wait();
  /// try_wait reaps the child if it has ended; nullopt while it runs.
  PlatformResult<std::optional<ExitStatus>> try_wait();
  /// release lets the child go: our pipe ends are closed and the process is reaped in the
  /// background when it ends.
  void release();

 private:
  Child() = default;
  std::shared_ptr<detail::ProcessState> state_;
  UniqueFd stdin_, stdout_, stderr_;
  UniqueFd stdout_file_, stderr_file_;  // OutputMode::File
};

/// run starts `cmd`, gives it `input` and collects everything it writes; see wait_with_output.
PlatformResult<Output> run(const Command& cmd, std::string_view input = {});

/// locate_program is the file Child::spawn would start for `cmd`, without starting it: the
/// program itself when it names a path (taken from `cmd.cwd` when relative), else the first
/// executable regular file of that name on the PATH of the child's environment.
/// PlatformError::ProgramNotFound when there is none; Os EACCES when one exists but none may be
/// run.
PlatformResult<std::string> locate_program(const Command& cmd);

/// kill_process_groups sends SIGKILL to the group of every child started with `process_group`
/// that has not been reaped yet. Safe to call from a signal handler.
void kill_process_groups() noexcept;

/// pid_is_alive tells whether a process with this id exists and has not ended: a process that
/// we may not signal (another user's) counts as alive, a zombie as ended, pid 0 as not alive.
bool pid_is_alive(std::uint32_t pid);

}  // namespace parlanx::platform
