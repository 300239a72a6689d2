/*
 * Bridges coroutines to blocking work: whatever the job throws comes back as a value, null on
 * success.
 */
#include "fabric/auth/blocking.h"

#include <boost/asio/this_coro.hpp>

#include "rt/runtime.h"

namespace asio = boost::asio;

namespace parlanx::fabric::auth {

asio::awaitable<std::exception_ptr> run_blocking(std::function<void()> job) {
  auto ex = co_await asio::this_coro::executor;
  std::exception_ptr error;
  try {
    // Inside the try, so a throw while submitting is returned too.
    auto running = rt::blocking_pool_of(ex).run(std::move(job));
    co_await std::move(running);
  } catch (...) {
    error = std::current_exception();
  }
  co_return error;
}

}  // namespace parlanx::fabric::auth
