#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

extern char** environ;

namespace parlanx::platform {

namespace detail {

// The shared state of one started process. `mu` orders a kill against the reaping: once
// `reaped` is set the process id may belong to someone else, so nothing is sent to it.
struct ProcessState {
  pid_t pid = 0;
  bool group = false;  // the process leads a process group of its own
  UniqueFd pidfd;      // empty when the kernel has no pidfd_open
  std::mutex mu;
  bool reaped = false;
  bool kill_sent = false;
  ExitStatus status;
};

}  // namespace detail

namespace {

using detail::ProcessState;

// The process groups of the children not yet reaped, for kill_process_groups, which a signal
// handler calls: a fixed table of lock-free slots. A group that finds no free slot is still
// killed with its leader, only not by kill_process_groups.
constexpr std::size_t kGroupSlots = 1024;
std::atomic<pid_t> g_groups[kGroupSlots];
static_assert(std::atomic<pid_t>::is_always_lock_free);

void add_group(pid_t pgid) {
  for (auto& slot : g_groups) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pgid)) return;
  }
}

void remove_group(pid_t pgid) {
  for (auto& slot : g_groups) {
    pid_t held = pgid;
    if (slot.compare_exchange_strong(held, 0)) return;
  }
}

int sys_pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

int sys_pidfd_send_signal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

ExitStatus decode_status(int raw, bool kill_sent) {
  ExitStatus st;
  if (WIFEXITED(raw)) {
    st.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    st.signal = WTERMSIG(raw);
    st.killed = kill_sent && *st.signal == SIGKILL;
  }
  return st;
}

// reap_locked collects the process's status with `options` (0 or WNOHANG). Returns true once
// the process is reaped. The caller holds state.mu.
PlatformResult<bool> reap_locked(ProcessState& state, int options) {
  if (state.reaped) return true;
  if (state.group) {
    // The group leaves the table before its id can be given to another process.
    siginfo_t info{};
    int w;
    do {
      w = ::waitid(P_PID, static_cast<id_t>(state.pid), &info, WEXITED | WNOWAIT | options);
    } while (w < 0 && errno == EINTR);
    if (w == 0 && info.si_pid == 0) return false;  // still running
    remove_group(state.pid);
  }
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(state.pid, &raw, options);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  if (r < 0) {
    // ECHILD: someone else in this process reaped it (a SIG_IGN'd SIGCHLD). Nothing to wait for.
    if (errno != ECHILD) return std::unexpected(PlatformError::os("wait", "", errno));
    state.status = ExitStatus{};
  } else {
    state.status = decode_status(raw, state.kill_sent);
  }
  state.reaped = true;
  return true;
}

// wait_exited blocks until the process has ended, without reaping it, so that a concurrent
// kill under the lock still refers to the right process.
PlatformResult<void> wait_exited(ProcessState& state) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(state.pid), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0 && errno != ECHILD) return std::unexpected(PlatformError::os("wait", "", errno));
  return {};
}

// The background reaper of released children: one thread polls their pidfds (or, without
// pidfds, looks at them every 100 ms) and reaps each one as it ends. It lives until exit.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* reaper = new Reaper();  // never destroyed: its thread runs until exit
    return *reaper;
  }

  void add(std::shared_ptr<ProcessState> state) {
    {
      std::lock_guard lock(mu_);
      pending_.push_back(std::move(state));
      if (!started_) {
        started_ = true;
        std::thread([this] { loop(); }).detach();
      }
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  }

 private:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void loop() {
    for (;;) {
      std::vector<std::shared_ptr<ProcessState>> states;
      {
        std::lock_guard lock(mu_);
        states = pending_;
      }
      std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}};
      bool without_pidfd = false;
      for (const auto& s : states) {
        if (s->pidfd) {
          fds.push_back({s->pidfd.get(), POLLIN, 0});
        } else {
          without_pidfd = true;
        }
      }
      int r = ::poll(fds.data(), fds.size(), without_pidfd ? 100 : -1);
      if (r < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (fds[0].revents & POLLIN) {
        std::uint64_t v;
        [[maybe_unused]] auto n = ::read(wake_.get(), &v, sizeof v);
      }
      std::vector<ProcessState*> done;
      for (const auto& s : states) {
        std::lock_guard lock(s->mu);
        auto reaped = reap_locked(*s, WNOHANG);
        if (!reaped || *reaped) done.push_back(s.get());
      }
      if (!done.empty()) {
        std::lock_guard lock(mu_);
        std::erase_if(pending_, [&](const auto& s) {
          return std::find(done.begin(), done.end(), s.get()) != done.end();
        });
      }
    }
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<ProcessState>> pending_;
  bool started_ = false;
  UniqueFd wake_;
};

bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

std::string_view env_name(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

const std::string* find_env(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    if (env_name(e) == name) return &e;
  }
  return nullptr;
}

// find_program looks `name` up in `path_list` the way a shell does: the first executable
// regular file wins; when none is executable but one exists, the start fails with EACCES.
PlatformResult<std::string> find_program(std::string_view name, std::string_view path_list) {
  bool saw_denied = false;
  while (true) {
    auto colon = path_list.find(':');
    std::string_view dir = path_list.substr(0, colon);
    std::string candidate =
        dir.empty() ? std::string(name) : std::string(dir) + "/" + std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) {
        return dir.empty() ? "./" + candidate : candidate;
      }
      saw_denied = true;
    }
    if (colon == std::string_view::npos) break;
    path_list.remove_prefix(colon + 1);
  }
  if (saw_denied) return std::unexpected(PlatformError::os("spawn", std::string(name), EACCES));
  return std::unexpected(PlatformError{PlatformError::ProgramNotFound{std::string(name)}});
}

struct Pipe {
  UniqueFd read, write;
};

// move_above_stdio keeps a pipe end off descriptors 0 to 2: in a process that has closed one of
// them, a pipe could land there, and the child's dup2 onto the same number would keep its
// close-on-exec flag.
PlatformResult<UniqueFd> move_above_stdio(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!moved) return std::unexpected(PlatformError::os("pipe", "", errno));
  return moved;
}

PlatformResult<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(PlatformError::os("pipe", "", errno));
  auto read = move_above_stdio(UniqueFd(fds[0]));
  auto write = move_above_stdio(UniqueFd(fds[1]));
  if (!read) return std::unexpected(read.error());
  if (!write) return std::unexpected(write.error());
  return Pipe{*std::move(read), *std::move(write)};
}

// Writing to the pipe of a child that has gone must give EPIPE, not end this process. The
// signal is ignored only while it still has its default action; children get it back by
// POSIX_SPAWN_SETSIGDEF.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      ::sigemptyset(&ign.sa_mask);
      ::sigaction(SIGPIPE, &ign, nullptr);
    }
  });
}

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&fa_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() { ::posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// read_whole appends everything `file` holds, from its start, to `sink`; nothing when there is
// no file.
PlatformResult<void> read_whole(const UniqueFd& file, std::string& sink) {
  if (!file) return {};
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(file.get(), buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(PlatformError::os("read", "", errno));
    if (n == 0) return {};
    sink.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

bool set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

std::vector<std::string> Command::environment() const {
  std::vector<std::string> env;
  if (!env_cleared) {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  // A child started in another folder is told so by PWD, as a shell would tell it; programs
  // that take their project from PWD would otherwise work on ours. A PWD the caller sets wins.
  bool own_pwd = std::ranges::any_of(env_changes, [](const auto& c) { return c.first == "PWD"; });
  if (cwd && !own_pwd) {
    std::erase_if(env, [](const std::string& e) { return env_name(e) == "PWD"; });
    std::error_code ec;
    auto absolute = std::filesystem::absolute(*cwd, ec);
    if (!ec) env.push_back("PWD=" + absolute.lexically_normal().string());
  }
  for (const auto& [name, value] : env_changes) {
    std::erase_if(env, [&](const std::string& e) { return env_name(e) == name; });
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

std::uint32_t ExitStatus::exit_code() const {
  if (code) return static_cast<std::uint32_t>(*code);
  if (killed) return 1;
  return signal ? 128u + static_cast<std::uint32_t>(*signal) : 1u;
}

std::string ExitStatus::text() const {
  if (code) return "exit code: " + std::to_string(*code);
  if (signal) return "signal: " + std::to_string(*signal);
  return "exit code: unknown";
}

// ---- ProcessHandle -------------------------------------------------------------------------

std::uint32_t ProcessHandle::pid() const {
  return state_ ? static_cast<std::uint32_t>(state_->pid) : 0;
}

PlatformResult<void> ProcessHandle::kill() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return {};
  // Not reaped: the leader is still there, at least as a zombie, so the group id is still its.
  if (state_->group) (void)::kill(-state_->pid, SIGKILL);
  int r = state_->pidfd ? sys_pidfd_send_signal(state_->pidfd.get(), SIGKILL)
                        : ::kill(state_->pid, SIGKILL);
  if (r != 0) {
    if (errno == ESRCH) return {};
    return std::unexpected(PlatformError::os("kill", std::to_string(state_->pid), errno));
  }
  state_->kill_sent = true;
  return {};
}

bool ProcessHandle::running() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return false;
  siginfo_t info{};
  int r = ::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOHANG | WNOWAIT);
  if (r != 0) return false;
  return info.si_pid == 0;  // nothing to collect yet: still running
}

// ---- Child -----------------------------------------------------------------------------------

namespace {

// check_command refuses what no program can be started with.
PlatformResult<void> check_command(const Command& cmd) {
  if (cmd.program.empty()) {
    return std::unexpected(PlatformError{PlatformError::InvalidArgument{"empty program name"}});
  }
  if (has_nul(cmd.program) ||
      std::any_of(cmd.args.begin(), cmd.args.end(), [](const auto& a) { return has_nul(a); })) {
    return std::unexpected(
        PlatformError{PlatformError::InvalidArgument{"argument holds a NUL byte"}});
  }
  for (const auto& [name, value] : cmd.env_changes) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) ||
        (value && has_nul(*value))) {
      return std::unexpected(
          PlatformError{PlatformError::InvalidArgument{"invalid environment variable"}});
    }
  }
  return {};
}

// program_path is the file to start: the program itself when it names a path, else the first
// match on the PATH of the child's environment `env`.
PlatformResult<std::string> program_path(const Command& cmd, const std::vector<std::string>& env) {
  if (cmd.program.find('/') != std::string::npos) return cmd.program;
  const std::string* entry = find_env(env, "PATH");
  std::string_view list =
      entry ? std::string_view(*entry).substr(5) : "/usr/local/bin:/usr/bin:/bin";
  return find_program(cmd.program, list);
}

// The pipes and files of a child's standard streams that the command asked for.
struct StdioPipes {
  std::optional<Pipe> in, out, err;
  UniqueFd out_file, err_file;
};

// plan_stdio makes the pipes the command asks for and adds to `fa` where the child's standard
// streams go: a pipe end, /dev/null, or where this process's go.
PlatformResult<StdioPipes> plan_stdio(const Command& cmd, SpawnActions& fa) {
  StdioPipes pipes;
  if (cmd.stdin_mode == StdinMode::Pipe) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    pipes.in = std::move(*p);
    ::posix_spawn_file_actions_adddup2(fa.get(), pipes.in->read.get(), STDIN_FILENO);
    ignore_sigpipe_once();
  } else if (cmd.stdin_mode == StdinMode::Null) {
    ::posix_spawn_file_actions_addopen(fa.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  auto setup_output = [&](OutputMode mode, int target, std::optional<Pipe>& pipe,
                          UniqueFd& file) -> PlatformResult<void> {
    if (mode == OutputMode::File) {
      UniqueFd made(::memfd_create("parlanx-child-output", MFD_CLOEXEC));
      if (!made) return std::unexpected(PlatformError::os("memfd_create", "", errno));
      auto fd = move_above_stdio(std::move(made));
      if (!fd) return std::unexpected(fd.error());
      file = std::move(*fd);
      ::posix_spawn_file_actions_adddup2(fa.get(), file.get(), target);
    } else if (mode == OutputMode::Pipe) {
      auto p = make_pipe();
      if (!p) return std::unexpected(p.error());
      pipe = std::move(*p);
      ::posix_spawn_file_actions_adddup2(fa.get(), pipe->write.get(), target);
    } else if (mode == OutputMode::Null) {
      ::posix_spawn_file_actions_addopen(fa.get(), target, "/dev/null", O_WRONLY, 0);
    }
    return {};
  };
  if (auto r = setup_output(cmd.stdout_mode, STDOUT_FILENO, pipes.out, pipes.out_file); !r)
    return std::unexpected(r.error());
  if (auto r = setup_output(cmd.stderr_mode, STDERR_FILENO, pipes.err, pipes.err_file); !r)
    return std::unexpected(r.error());
  return pipes;
}

// default_signals makes the child start with no blocked signal and the default action for the
// signals this process may ignore or wait for.
void default_signals(SpawnAttr& attr, short extra_flags) {
  sigset_t mask, defaults;
  ::sigemptyset(&mask);
  ::sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) ::sigaddset(&defaults, sig);
  ::posix_spawnattr_setsigmask(attr.get(), &mask);
  ::posix_spawnattr_setsigdefault(attr.get(), &defaults);
  ::posix_spawnattr_setflags(
      attr.get(), static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
}

// argv_of is the program's argument vector: its name, its arguments, then a null.
std::vector<char*> argv_of(const Command& cmd) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// envp_of points at each entry of `env`, then a null.
std::vector<char*> envp_of(std::vector<std::string>& env) {
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  return envp;
}

}  // namespace

PlatformResult<Child> Child::spawn(const Command& cmd) {
  if (auto checked = check_command(cmd); !checked) return std::unexpected(checked.error());
  std::vector<std::string> env = cmd.environment();
  auto path = program_path(cmd, env);
  if (!path) return std::unexpected(path.error());

  UniqueFd cwd;
  if (cmd.cwd) {
    cwd.reset(::open(cmd.cwd->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cwd) return std::unexpected(PlatformError::os("chdir", cmd.cwd->string(), errno));
  }

  SpawnActions fa;
  auto pipes = plan_stdio(cmd, fa);
  if (!pipes) return std::unexpected(pipes.error());
  if (cwd) ::posix_spawn_file_actions_addfchdir_np(fa.get(), cwd.get());
  // Descriptors of ours that lack close-on-exec (opened by a library, or by another thread
  // between its open and fcntl) must not keep our pipes or files open in the child.
  ::posix_spawn_file_actions_addclosefrom_np(fa.get(), STDERR_FILENO + 1);
  SpawnAttr attr;
  if (cmd.process_group) ::posix_spawnattr_setpgroup(attr.get(), 0);
  default_signals(attr, cmd.process_group ? POSIX_SPAWN_SETPGROUP : 0);

  std::vector<char*> argv = argv_of(cmd);
  std::vector<char*> envp = envp_of(env);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path->c_str(), fa.get(), attr.get(), argv.data(), envp.data());
  if (rc != 0) {
    if (rc == ENOENT) {
      return std::unexpected(PlatformError{PlatformError::ProgramNotFound{cmd.program}});
    }
    return std::unexpected(PlatformError::os("spawn", cmd.program, rc));
  }

  Child child;
  child.state_ = std::make_shared<ProcessState>();
  child.state_->pid = pid;
  child.state_->group = cmd.process_group;
  if (cmd.process_group) add_group(pid);
  child.state_->pidfd.reset(sys_pidfd_open(pid));
  if (pipes->in) child.stdin_ = std::move(pipes->in->write);
  if (pipes->out) child.stdout_ = std::move(pipes->out->read);
  if (pipes->err) child.stderr_ = std::move(pipes->err->read);
  child.stdout_file_ = std::move(pipes->out_file);
  child.stderr_file_ = std::move(pipes->err_file);
  return child;
}

Child::Child(Child&& other) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    stdout_file_ = std::move(other.stdout_file_);
    stderr_file_ = std::move(other.stderr_file_);
  }
  return *this;
}

Child::~Child() {
  release();
}

std::uint32_t Child::pid() const {
  return state_ ? static_cast<std::uint32_t>(state_->pid) : 0;
}

void Child::release() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  stdout_file_.reset();
  stderr_file_.reset();
  if (!state_) return;
  bool reaped;
  {
    std::lock_guard lock(state_->mu);
    auto r = reap_locked(*state_, WNOHANG);
    reaped = !r || *r;
  }
  if (!reaped) Reaper::instance().add(std::move(state_));
  state_.reset();
}

PlatformResult<ExitStatus> Child::wait() {
  if (!state_) return std::unexpected(PlatformError{PlatformError::InvalidArgument{"no child"}});
  if (auto r = wait_exited(*state_); !r) return std::unexpected(r.error());
  std::lock_guard lock(state_->mu);
  auto r = reap_locked(*state_, 0);
  if (!r) return std::unexpected(r.error());
  return state_->status;
}

PlatformResult<std::optional<ExitStatus>> Child::try_wait() {
  if (!state_) return std::unexpected(PlatformError{PlatformError::InvalidArgument{"no child"}});
  std::lock_guard lock(state_->mu);
  auto r = reap_locked(*state_, WNOHANG);
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::optional<ExitStatus>{};
  return std::optional<ExitStatus>{state_->status};
}

PlatformResult<Output> Child::wait_with_output(std::string_view input) {
  Output result;
  UniqueFd in = std::move(stdin_);
  UniqueFd out = std::move(stdout_);
  UniqueFd err = std::move(stderr_);
  if (input.empty()) in.reset();
  for (const UniqueFd* fd : {&in, &out, &err}) {
    if (*fd && !set_nonblocking(fd->get())) {
      return std::unexpected(PlatformError::os("fcntl", "", errno));
    }
  }

  // One poll loop feeds standard input and drains both outputs, so a child blocked writing
  // one stream while we write or read another cannot stall either side.
  char buf[65536];
  while (in || out || err) {
    std::vector<pollfd> fds;
    if (in) fds.push_back({in.get(), POLLOUT, 0});
    if (out) fds.push_back({out.get(), POLLIN, 0});
    if (err) fds.push_back({err.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PlatformError::os("poll", "", errno));
    }
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (in && p.fd == in.get()) {
        ssize_t n = ::write(in.get(), input.data(), input.size());
        if (n > 0) {
          input.remove_prefix(static_cast<std::size_t>(n));
          if (input.empty()) in.reset();
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          in.reset();  // EPIPE: the child closed its input; the rest is dropped
        }
        continue;
      }
      UniqueFd& fd = (out && p.fd == out.get()) ? out : err;
      std::string& sink = (&fd == &out) ? result.stdout_data : result.stderr_data;
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        sink.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        fd.reset();
      } else if (errno != EAGAIN && errno != EINTR) {
        return std::unexpected(PlatformError::os("read", "", errno));
      }
    }
  }
  auto status = wait();
  if (!status) return std::unexpected(status.error());
  result.status = *status;
  if (auto r = read_whole(stdout_file_, result.stdout_data); !r) return std::unexpected(r.error());
  if (auto r = read_whole(stderr_file_, result.stderr_data); !r) return std::unexpected(r.error());
  stdout_file_.reset();
  stderr_file_.reset();
  return result;
}

PlatformResult<std::string> locate_program(const Command& cmd) {
  if (auto checked = check_command(cmd); !checked) return std::unexpected(checked.error());
  if (cmd.program.find('/') == std::string::npos) return program_path(cmd, cmd.environment());
  std::filesystem::path file(cmd.program);
  if (file.is_relative() && cmd.cwd) file = *cmd.cwd / file;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0)
    return std::unexpected(PlatformError{PlatformError::ProgramNotFound{cmd.program}});
  if (!S_ISREG(st.st_mode) || ::access(file.c_str(), X_OK) != 0)
    return std::unexpected(PlatformError::os("spawn", cmd.program, EACCES));
  return cmd.program;
}

PlatformResult<Output> run(const Command& cmd, std::string_view input) {
  auto child = Child::spawn(cmd);
  if (!child) return std::unexpected(child.error());
  return child->wait_with_output(input);
}

void kill_process_groups() noexcept {
  for (auto& slot : g_groups) {
    pid_t pgid = slot.load();
    if (pgid > 0) (void)::kill(-pgid, SIGKILL);
  }
}

// ---- liveness of a recorded process id --------------------------------------------------------

bool pid_is_alive(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  auto p = static_cast<pid_t>(pid);
  if (::kill(p, 0) != 0 && errno != EPERM) return false;
  // It exists. A zombie has ended: its state in /proc/<pid>/stat (after the name, which is in
  // parentheses and may itself hold blanks and parentheses) is 'Z' (or 'X' while it goes).
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace parlanx::platform
