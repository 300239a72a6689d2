#include "platform/signals.h"

#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace parlanx::platform {

namespace {

int g_write_end = -1;  // written by the signal handler, so a plain int set before it is installed
int g_read_end = -1;

extern "C" void on_interrupt(int sig) {
  int saved = errno;  // a handler must leave errno as it found it
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(g_write_end, &b, 1);
  errno = saved;
}

// The handler resets itself on entry (SA_RESETHAND) and does not block its signal (SA_NODEFER),
// so raising it again ends the process with it, as the default action would.
extern "C" void on_termination(int sig) {
  kill_process_groups();
  ::raise(sig);
}

}  // namespace

PlatformResult<void> install_termination_handler() {
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0)
      return std::unexpected(PlatformError::os("sigaction", "", errno));
    if (old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO)) continue;
    struct sigaction sa {};
    sa.sa_handler = on_termination;
    ::sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    if (::sigaction(sig, &sa, nullptr) != 0)
      return std::unexpected(PlatformError::os("sigaction", "", errno));
  }
  return {};
}

PlatformResult<int> install_interrupt_handler() {
  static std::once_flag once;
  static int error = 0;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      error = errno;
      return;
    }
    // Both ends are non-blocking: the handler must never block, and the read end is shared by
    // the blocking and the awaiting waits, which poll before they read.
    g_read_end = fds[0];
    g_write_end = fds[1];
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    ::sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &sa, nullptr) != 0 || ::sigaction(SIGTERM, &sa, nullptr) != 0) {
      error = errno;
    }
  });
  if (error != 0) return std::unexpected(PlatformError::os("sigaction", "", error));
  return g_read_end;
}

PlatformResult<int> wait_for_interrupt() {
  auto fd = install_interrupt_handler();
  if (!fd) return std::unexpected(fd.error());
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(*fd, &b, 1);
    if (n == 1) return static_cast<int>(b);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{*fd, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return std::unexpected(PlatformError::os("read", "interrupt pipe", n < 0 ? errno : EPIPE));
  }
}

}  // namespace parlanx::platform
