/*
 * Runs a child program for a test and collects what it writes. The constructor makes the pipes,
 * spawns the child and starts one or two reader threads; these append to strings guarded by mu_
 * and wake the waiting calls through changed_. wait_for, next_line and rest work on the buffered
 * text and do not touch the pipes themselves. wait_exit and the destructor kill the child's whole
 * process group and reap the child, after which pid_ is -1. The free functions at the end wrap
 * this into single calls that give a RunResult.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

extern char** environ;

namespace parlanx::test_support {

namespace {

using Clock = std::chrono::steady_clock;

// The environment of this process (or none) with `changes` applied, as NAME=value texts.
std::vector<std::string> child_environment(const std::vector<EnvChange>& changes, bool clear) {
  std::vector<std::string> env;
  if (!clear)
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : changes) {
    // The prefix takes in the equals sign, so that a change to PATH drops "PATH=/bin" but leaves
    // "PATHS=x" alone. Erasing before adding keeps one entry per changed name, and the last change
    // to a name wins.
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (value) env.push_back(prefix + *value);
  }
  return env;
}

// An exit with 3 gives 3; a death by SIGKILL (signal 9) gives 128 + 9 = 137, as a shell reports
// it.
std::optional<int> decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return std::nullopt;
}

}  // namespace

Process::Process(ProcessOptions options) {
  // Standard error has a pipe of its own when it is read apart or standard output is the test's.
  const bool own_err = options.stderr_apart || options.raw_stdout;
  // err_pipe starts at -1 so that the clean-up loops skip it when no third pipe was made.
  int in_pipe[2], out_pipe[2], err_pipe[2] = {-1, -1};
  // A constructor that returns early leaves pid_ at -1 and status_ empty, which is how started()
  // tells that there is no child.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || (own_err && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]})
      if (fd >= 0) ::close(fd);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lose the close-on-exec flag while the pipe ends themselves keep it, so
  // the child is left with descriptors 0, 1 and 2 and none of the test's other pipe ends.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, own_err ? err_pipe[1] : out_pipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  // Each child leads a process group of its own, so that the agents it starts go with it. It
  // takes Ctrl-C as a terminal's program would, though another thread's std::system ignores
  // SIGINT and SIGQUIT in this process while its command runs.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // An attribute set below takes effect only when its flag is named here.
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group whose id is the child's own pid; the later kills of -pid_ rely on
  // that.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t interrupts;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGQUIT);
  posix_spawnattr_setsigdefault(&attributes, &interrupts);

  std::vector<std::string> env = child_environment(options.env, options.clear_env);
  std::vector<char*> argv, envp;
  // argv and envp only point into the strings of options.argv and env, so neither may change
  // before the spawn returns.
  for (auto& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // This process must keep no write end open, or the reader would not see the end of the output
  // when the child is gone.
  if (own_err) ::close(err_pipe[1]);
  if (rc != 0) {
    for (int fd : {in_pipe[1], out_pipe[0], err_pipe[0]})
      if (fd >= 0) ::close(fd);
    return;
  }
  pid_ = pid;
  stdin_fd_ = in_pipe[1];
  if (options.raw_stdout) {
    // No thread reads this pipe: the test takes the bytes through stdout_fd, and the one reader
    // follows standard error into output_.
    raw_stdout_fd_ = out_pipe[0];
    reader_ = std::thread([this, fd = err_pipe[0]] { read_output(fd, output_, output_ended_); });
  } else {
    reader_ = std::thread([this, fd = out_pipe[0]] { read_output(fd, output_, output_ended_); });
    if (own_err)
      errors_reader_ =
          std::thread([this, fd = err_pipe[0]] { read_output(fd, errors_, errors_ended_); });
  }
  if (!options.stdin_text.empty()) {
    // A child that stops reading must not hang the test: the text is small, and a write
    // refused by a closed pipe is ignored.
    const std::string& text = options.stdin_text;
    std::size_t done = 0;
    ::signal(SIGPIPE, SIG_IGN);
    while (done < text.size()) {
      // A write may take only part of the text, so the next one goes on from `done`.
      const ssize_t n = ::write(stdin_fd_, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  if (!options.keep_stdin_open) close_stdin();
}

Process::Process(std::vector<std::string> argv, std::filesystem::path cwd)
    : Process(line_peer(std::move(argv), std::move(cwd))) {}

// The order matters: the group is killed first so that the pipes can end, and the threads are
// joined before the buffers, mutex and condition they use are destroyed.
Process::~Process() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    pid_ = -1;
  }
  close_stdin();
  // Lets a reader stop at its next idle poll, within about 100 ms, even if a process outside the
  // group still holds the pipe open.
  stop_reading_ = true;
  if (reader_.joinable()) reader_.join();
  if (errors_reader_.joinable()) errors_reader_.join();
  if (raw_stdout_fd_ >= 0) ::close(raw_stdout_fd_);
}

// Runs on a reader thread and closes `fd` itself. The lock is held only to append or to mark the
// end, so callers are not held up while the thread waits for output.
void Process::read_output(int fd, std::string& into, bool& ended) {
  char chunk[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    // The stop flag is looked at only when nothing is ready, so output already in the pipe is
    // still taken in.
    if (ready <= 0) {
      if (stop_reading_) break;
      continue;
    }
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    into.append(chunk, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  ended = true;
  changed_.notify_all();
}

// Each wake scans the output again from its start and leaves line_cursor_ alone, so this mixes
// freely with next_line. `nth` counts from 1; 0 matches nothing.
std::optional<std::string> Process::wait_for(std::string_view needle,
                                             std::chrono::milliseconds timeout, std::size_t nth) {
  std::unique_lock lock(mu_);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Complete lines only: a line still being written may not hold all of the needle yet.
    std::size_t seen = 0;
    for (std::size_t begin = 0;;) {
      const std::size_t end = output_.find('\n', begin);
      if (end == std::string::npos) break;
      std::string_view line(output_.data() + begin, end - begin);
      if (line.find(needle) != std::string_view::npos && ++seen == nth) return std::string(line);
      begin = end + 1;
    }
    // Checked after the scan, so a line that came before the end is still found.
    if (output_ended_) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

std::string Process::transcript() const {
  std::lock_guard lock(mu_);
  return output_;
}

std::optional<std::string> Process::next_line(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (const std::size_t end = output_.find('\n', line_cursor_); end != std::string::npos) {
      // With "ab\ncd" buffered this gives "ab" and moves the cursor to 3; "cd" has no line end yet
      // and is left for a later call or for rest.
      std::string line = output_.substr(line_cursor_, end - line_cursor_);
      line_cursor_ = end + 1;
      return line;
    }
    if (output_ended_) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

std::string Process::rest(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The outcome of the wait is ignored: after a time-out the caller gets what has arrived so far.
  changed_.wait_for(lock, timeout, [this] { return output_ended_; });
  std::string out = output_.substr(std::min(line_cursor_, output_.size()));
  line_cursor_ = output_.size();
  return out;
}

std::string Process::errors() const {
  std::lock_guard lock(mu_);
  return errors_;
}

bool Process::signal(int sig) {
  // Reaches the child alone, not its group. The test of pid_ matters, since kill with -1 would
  // address every process this one may signal.
  return pid_ > 0 && ::kill(pid_, sig) == 0;
}

void Process::close_stdin() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
  // A later call gives the stored result again, which is nullopt if the child had to be killed.
  if (pid_ <= 0) return status_;
  const auto deadline = Clock::now() + timeout;
  bool ended = false;
  for (;;) {
    // Seen ended but not reaped yet, so that its group id cannot have been reused.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) break;
    if (info.si_pid == pid_) {
      ended = true;
      break;
    }
    // Tested after the look at the child, so even a zero timeout sees one that has already ended.
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // What is left in the group (an agent the child started and did not stop, or the child
  // itself after the time-out) goes, so that the pipe ends and the transcript is complete.
  ::kill(-pid_, SIGKILL);
  int raw = 0;
  ::waitpid(pid_, &raw, 0);
  pid_ = -1;
  if (!ended) return std::nullopt;
  status_ = decode_status(raw);
  std::unique_lock lock(mu_);
  // The child's last output may still be in the pipes; this gives the readers up to five seconds
  // to take it in before the transcript is read.
  changed_.wait_for(lock, std::chrono::seconds(5), [this] {
    return output_ended_ && (!errors_reader_.joinable() || errors_ended_);
  });
  return status_;
}

int Process::finish(std::chrono::milliseconds timeout) {
  // Closed first, so that a child reading to the end of its input can finish.
  close_stdin();
  return wait_exit(timeout).value_or(-1);
}

ProcessOptions line_peer(std::vector<std::string> argv, std::filesystem::path cwd) {
  return ProcessOptions{.argv = std::move(argv),
                        .cwd = std::move(cwd),
                        .keep_stdin_open = true,
                        .stderr_apart = true};
}

RunResult run_to_end(ProcessOptions options, std::chrono::milliseconds timeout) {
  const auto began = Clock::now();
  Process child(std::move(options));
  RunResult result;
  // A child that was not spawned or ran out of time leaves status at -1.
  if (auto status = child.wait_exit(timeout)) result.status = *status;
  result.output = child.transcript();
  result.errors = child.errors();
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  return result;
}

RunResult run_alone(std::vector<std::string> argv, const std::vector<std::string>& env,
                    std::chrono::milliseconds timeout) {
  std::vector<EnvChange> changes;
  for (const auto& assignment : env) {
    const auto eq = assignment.find('=');
    // Splits at the first equals sign: "A=b=c" sets A to "b=c", and a text without one sets that
    // name to an empty value.
    changes.emplace_back(assignment.substr(0, eq),
                         eq == std::string::npos ? std::string() : assignment.substr(eq + 1));
  }
  return run_to_end(
      {.argv = std::move(argv), .env = std::move(changes), .clear_env = true, .stderr_apart = true},
      timeout);
}

RunResult run_shell(const std::string& command, std::chrono::milliseconds timeout) {
  return run_to_end({.argv = {"/bin/sh", "-c", command}, .stderr_apart = true}, timeout);
}

bool on_path(const std::string& program) {
  // A shell that does not end in time has status -1 and so counts as not found.
  return run_shell("command -v '" + program + "' >/dev/null 2>&1", std::chrono::seconds(30))
             .status == 0;
}

}  // namespace parlanx::test_support
