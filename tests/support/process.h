#pragma once
// Process: a program a test runs as a separate process (a node, an interop peer, the openssl
// tool), with its standard output and error read into one transcript by a thread of its own, so
// that a chatty program never blocks on a full pipe while the test waits for something else.
//
//   test_support::Process node({.argv = {fabric_node, "node.json"},
//                               .env = {{"PARLANX_LOG", "info"}}});
//   auto line = node.wait_for("@@ ready", 60s);   // the first line holding the text
//   node.signal(SIGTERM);
//   auto status = node.wait_exit(60s);            // nullopt: still running, then killed
//
// A peer that answers line by line is read with next_line; with `stderr_apart` its standard
// error is kept out of the transcript (in `errors()`), and with `raw_stdout` the test reads and
// writes the child's standard output and input itself (stdout_fd, stdin_fd), as a byte stream.
// A program run to its end is run_to_end, a command line for the shell run_shell.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace parlanx::test_support {

/// An environment change for one child: a value, or nullopt to remove the variable.
using EnvChange = std::pair<std::string, std::optional<std::string>>;

struct ProcessOptions {
  std::vector<std::string> argv;
  /// Changes to this process's environment, applied in order.
  std::vector<EnvChange> env;
  /// The changes apply to an empty environment instead: the child sees only what `env` sets.
  bool clear_env = false;
  /// The working directory; this process's when empty.
  std::filesystem::path cwd;
  /// Written to the child's standard input, which is then closed unless keep_stdin_open.
  std::string stdin_text;
  bool keep_stdin_open = false;
  /// Standard error is read into errors() instead of the transcript.
  bool stderr_apart = false;
  /// Standard output is left to the test (stdout_fd); the transcript then holds standard error.
  bool raw_stdout = false;
};

class Process {
 public:
  explicit Process(ProcessOptions options);
  /// A peer spoken to line by line (see line_peer).
  Process(std::vector<std::string> argv, std::filesystem::path cwd);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  /// Kills a child still running (SIGKILL), reaps it and joins the reader.
  ~Process();

  /// started: the child was spawned.
  bool started() const { return pid_ > 0 || status_.has_value(); }
  pid_t pid() const { return pid_; }

  /// wait_for gives the `nth` complete line of the whole output that holds `needle`; nullopt
  /// when the output ends or `timeout` passes first.
  std::optional<std::string> wait_for(std::string_view needle, std::chrono::milliseconds timeout,
                                      std::size_t nth = 1);
  /// transcript: everything the child wrote so far, standard output and error interleaved.
  std::string transcript() const;
  /// next_line gives the transcript's next complete line after the last one it gave, without
  /// its line end; nullopt when the output ends or `timeout` passes first.
  std::optional<std::string> next_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  /// rest waits up to `timeout` for the output to end and gives what follows the lines that
  /// next_line gave.
  std::string rest(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  /// errors: what the child wrote to its standard error, with `stderr_apart`.
  std::string errors() const;
  /// stdin_fd and stdout_fd: the pipes to the child, for a test that speaks bytes to it
  /// (stdout_fd only with `raw_stdout`, stdin_fd until close_stdin); -1 otherwise.
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return raw_stdout_fd_; }

  /// signal sends `sig` to a running child.
  bool signal(int sig);
  /// close_stdin closes the child's standard input.
  void close_stdin();
  /// wait_exit waits for the child to end and gives its status (128 + signal when killed);
  /// nullopt when it still runs after `timeout`, and then it is killed.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  /// finish closes the child's input and waits for it to end: its status, or -1 when it still
  /// ran after `timeout` (it is then killed).
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  void read_output(int fd, std::string& into, bool& ended);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int raw_stdout_fd_ = -1;
  std::size_t line_cursor_ = 0;  // where next_line reads on
  std::optional<int> status_;
  std::thread reader_;
  std::thread errors_reader_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string output_;
  bool output_ended_ = false;
  std::string errors_;
  bool errors_ended_ = false;
  std::atomic<bool> stop_reading_ = false;
};

/// line_peer: the options of a peer spoken to line by line, run in `cwd`: its input stays open
/// and its standard error is kept apart from the lines.
ProcessOptions line_peer(std::vector<std::string> argv, std::filesystem::path cwd);

/// Outcome of a program run to its end.
struct RunResult {
  int status = -1;  // -1: it did not end in time and was killed
  std::string output;
  std::string errors;  // its standard error, with `stderr_apart`
  std::chrono::milliseconds elapsed{0};
};

/// run_to_end runs a program and waits up to `timeout` for it to end.
RunResult run_to_end(ProcessOptions options, std::chrono::milliseconds timeout);
/// run_alone is run_to_end of `argv` in an environment of the "NAME=value" texts of `env` only,
/// its standard error apart from its output.
RunResult run_alone(std::vector<std::string> argv, const std::vector<std::string>& env,
                    std::chrono::milliseconds timeout);
/// run_shell runs `command` with /bin/sh -c and waits up to `timeout` for it to end: `output` is
/// what it wrote to its standard output (its standard error too where the command says 2>&1),
/// `errors` the rest of its standard error.
RunResult run_shell(const std::string& command,
                    std::chrono::milliseconds timeout = std::chrono::minutes(3));
/// on_path tells whether `program` is a command the shell finds.
bool on_path(const std::string& program);

}  // namespace parlanx::test_support
