#include "platform/interrupt_async.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/signals.h"

namespace parlanx::platform {

namespace asio = boost::asio;

asio::awaitable<PlatformResult<int>> async_wait_for_interrupt() {
  auto fd = install_interrupt_handler();
  if (!fd) co_return std::unexpected(fd.error());
  // The descriptor object closes what it holds, so it gets a duplicate of the shared read end.
  int dup = ::fcntl(*fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) co_return std::unexpected(PlatformError::os("dup", "interrupt pipe", errno));
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, dup);
  for (;;) {
    boost::system::error_code ec;
    co_await pipe.async_wait(asio::posix::stream_descriptor::wait_read,
                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(PlatformError::os("poll", "interrupt pipe", ec.value()));
    // The read end is non-blocking: a byte another waiter took leaves EAGAIN, and we wait again.
    unsigned char b = 0;
    ssize_t n = ::read(dup, &b, 1);
    if (n == 1) co_return static_cast<int>(b);
  }
}

}  // namespace parlanx::platform
