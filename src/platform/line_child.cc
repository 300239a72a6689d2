/*
 * Runs a child over pipes, with the caller's thread writing requests and reading answers while a
 * second thread, started only for Collect, gathers standard error. read_line keeps leftover bytes
 * and a skip flag between calls, so one read may serve several lines and an over-long line does
 * not spoil the next. The two threads share the collected text under a mutex, and an eventfd ends
 * the second one before its descriptors are closed.
 */
#include "platform/line_child.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace parlanx::platform {

namespace {
constexpr std::size_t kReadChunk = 8192;
}

// Held by pointer so that moving a LineChild leaves it in place: the drain thread keeps its raw
// address.
struct LineChild::Impl {
  explicit Impl(Child c) : child(std::move(c)) {}

  Child child;
  UniqueFd in;
  UniqueFd out;
  std::string buf;          // bytes read from `out` and not consumed yet
  bool discarding = false;  // the rest of an over-long line is still to be skipped

  // The background drain of standard error (Collect and Discard).
  UniqueFd err;
  UniqueFd stop;  // an eventfd that tells the drain to end
  std::thread drain;
  // Guards err_text. err_limit and keep_err are set before the thread starts and not changed
  // after, so they need no lock.
  mutable std::mutex err_mu;
  std::string err_text;
  std::size_t err_limit = 0;
  bool keep_err = false;

  void drain_loop() {
    char chunk[kReadChunk];
    for (;;) {
      pollfd fds[2] = {{err.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stop is tested before reading, so output still in the pipe at that moment is dropped.
      if (fds[1].revents) return;
      ssize_t n = ::read(err.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (keep_err) {
        std::lock_guard lock(err_mu);
        // With a limit of 10 and 8 bytes held, room is 2 and a chunk of 5 adds 2. Reading goes on
        // once the limit is reached, so the child does not block on a full pipe.
        std::size_t room = err_limit - std::min(err_limit, err_text.size());
        err_text.append(chunk, std::min(room, static_cast<std::size_t>(n)));
      }
    }
  }

  void stop_drain() {
    if (!drain.joinable()) return;
    std::uint64_t one = 1;
    // An eventfd takes an 8-byte count; a non-zero one makes it readable and wakes the poll.
    [[maybe_unused]] auto n = ::write(stop.get(), &one, sizeof one);
    drain.join();
  }

  ~Impl() {
    // Order matters: closing the input lets the child see its end, and the thread is joined before
    // `err` is closed, since it may still be polling that descriptor.
    in.reset();
    stop_drain();
    out.reset();
    err.reset();
    child.release();
  }
};

PlatformResult<LineChild> LineChild::spawn(Command cmd, Options options) {
  cmd.stdin_mode = StdinMode::Pipe;
  cmd.stdout_mode = OutputMode::Pipe;
  switch (options.stderr_mode) {
    case StderrMode::Inherit:
      cmd.stderr_mode = OutputMode::Inherit;
      break;
    case StderrMode::Collect:
      cmd.stderr_mode = OutputMode::Pipe;
      break;
    case StderrMode::Discard:
      cmd.stderr_mode = OutputMode::Null;
      break;
  }
  UniqueFd stop;
  if (options.stderr_mode == StderrMode::Collect) {
    // Made before the child starts, so a failure here leaves no process behind.
    stop.reset(::eventfd(0, EFD_CLOEXEC));
    if (!stop) return std::unexpected(PlatformError::os("eventfd", "", errno));
  }
  auto child = Child::spawn(cmd);
  if (!child) return std::unexpected(child.error());
  auto impl = std::make_unique<Impl>(std::move(*child));
  impl->in = impl->child.take_stdin();
  impl->out = impl->child.take_stdout();
  if (options.stderr_mode == StderrMode::Collect) {
    impl->err = impl->child.take_stderr();
    impl->stop = std::move(stop);
    impl->keep_err = true;
    impl->err_limit = options.stderr_limit;
    Impl* raw = impl.get();
    // Started last, once every field the loop reads is set.
    impl->drain = std::thread([raw] { raw->drain_loop(); });
  }
  return LineChild(std::move(impl));
}

LineChild::LineChild(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LineChild::LineChild(LineChild&&) noexcept = default;
LineChild& LineChild::operator=(LineChild&&) noexcept = default;
LineChild::~LineChild() = default;

std::uint32_t LineChild::pid() const {
  return impl_->child.pid();
}
ProcessHandle LineChild::handle() const {
  return impl_->child.handle();
}

PlatformResult<void> LineChild::write(std::string_view bytes) {
  // After close_stdin the caller gets the same EPIPE as when the child has closed its end.
  if (!impl_->in) return std::unexpected(PlatformError::os("write", "stdin", EPIPE));
  while (!bytes.empty()) {
    ssize_t n = ::write(impl_->in.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PlatformError::os("write", "stdin", errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Joining the line and its feed first lets both go out in one write call when the pipe has room.
PlatformResult<void> LineChild::write_line(std::string_view line) {
  std::string data;
  data.reserve(line.size() + 1);
  data.append(line);
  data.push_back('\n');
  return write(data);
}

void LineChild::close_stdin() {
  impl_->in.reset();
}

PlatformResult<std::optional<std::string>> LineChild::read_line(std::size_t max_bytes) {
  Impl& s = *impl_;
  std::string line;
  for (;;) {
    // One read may bring several lines; those left in `buf` are served before the pipe is read
    // again.
    if (s.buf.empty()) {
      if (!s.out) return std::optional<std::string>{};
      char chunk[kReadChunk];
      ssize_t n = ::read(s.out.get(), chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(PlatformError::os("read", "stdout", errno));
      }
      if (n == 0) {
        // Dropping `out` makes later calls return nullopt at once. An unfinished last line is
        // given first, and the nullopt comes on the call after.
        s.out.reset();
        s.discarding = false;
        if (line.empty()) return std::optional<std::string>{};
        return std::optional<std::string>{std::move(line)};
      }
      s.buf.assign(chunk, static_cast<std::size_t>(n));
    }
    auto nl = s.buf.find('\n');
    if (s.discarding) {
      // Skip the tail of the line that was too long, through its line feed.
      if (nl == std::string::npos) {
        s.buf.clear();
      } else {
        s.buf.erase(0, nl + 1);
        s.discarding = false;
      }
      continue;
    }
    std::size_t take = nl == std::string::npos ? s.buf.size() : nl;
    // The feed counts: with max_bytes 5, "abcd" and its feed make 5 and pass, while "abcde" and
    // its feed make 6 and fail. "abcde" cut by the end of the stream passes.
    std::size_t length = line.size() + take + (nl == std::string::npos ? 0 : 1);
    if (length > max_bytes) {
      // Without a feed in the buffer the line's tail is still to come, so later reads must skip
      // it. With one, the line ends here and what follows is kept.
      if (nl == std::string::npos) {
        s.buf.clear();
        s.discarding = true;
      } else {
        s.buf.erase(0, nl + 1);
      }
      return std::unexpected(PlatformError{PlatformError::LineTooLong{max_bytes}});
    }
    // The length was checked first, so `line` does not grow past max_bytes however long the
    // child's line is.
    line.append(s.buf, 0, take);
    if (nl != std::string::npos) {
      s.buf.erase(0, nl + 1);
      return std::optional<std::string>{std::move(line)};
    }
    s.buf.clear();
  }
}

std::string LineChild::stderr_output() const {
  // Returns a copy, as the thread may append more once the lock is released.
  std::lock_guard lock(impl_->err_mu);
  return impl_->err_text;
}

}  // namespace parlanx::platform
