#pragma once
// Process: a program of the end-to-end tests run as a separate process, with its standard
// output and error read into one transcript by a thread of its own, so that a chatty program
// never blocks on a full pipe while the test waits for something else.
//
//   e2e::Process node({.argv = {fabric_node, "node.json"}, .env = {{"PARLANX_LOG", "info"}}});
//   auto line = node.wait_for("@@ ready", 60s);   // the first line holding the text
//   node.signal(SIGTERM);
//   auto status = node.wait_exit(60s);            // nullopt: still running, then killed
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

namespace parlanx::e2e {

/// An environment change for one child: a value, or nullopt to remove the variable.
using EnvChange = std::pair<std::string, std::optional<std::string>>;

struct ProcessOptions {
  std::vector<std::string> argv;
  /// Changes to this process's environment, applied in order.
  std::vector<EnvChange> env;
  /// The working directory; this process's when empty.
  std::filesystem::path cwd;
  /// Written to the child's standard input, which is then closed unless keep_stdin_open.
  std::string stdin_text;
  bool keep_stdin_open = false;
};

class Process {
 public:
  explicit Process(ProcessOptions options);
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

  /// signal sends `sig` to a running child.
  bool signal(int sig);
  /// close_stdin closes the child's standard input.
  void close_stdin();
  /// wait_exit waits for the child to end and gives its status (128 + signal when killed);
  /// nullopt when it still runs after `timeout`, and then it is killed.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  void read_output(int fd);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string output_;
  bool output_ended_ = false;
  std::atomic<bool> stop_reading_ = false;
};

/// Outcome of a program run to its end.
struct RunResult {
  int status = -1;  // -1: it did not end in time and was killed
  std::string output;
  std::chrono::milliseconds elapsed{0};
};

/// run_to_end runs a program and waits up to `timeout` for it to end.
RunResult run_to_end(ProcessOptions options, std::chrono::milliseconds timeout);

}  // namespace parlanx::e2e
