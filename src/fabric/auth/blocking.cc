#include "fabric/auth/blocking.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace parlanx::fabric::auth {

namespace {
asio::thread_pool& pool() {
  static asio::thread_pool p(2);
  return p;
}

asio::awaitable<void> run(std::function<void()> job) {
  job();
  co_return;
}
}  // namespace

asio::awaitable<std::exception_ptr> run_blocking(std::function<void()> job) {
  auto [error] = co_await asio::co_spawn(pool(), run(std::move(job)),
                                         asio::as_tuple(asio::use_awaitable));
  co_return error;
}

}  // namespace parlanx::fabric::auth
