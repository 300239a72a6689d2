#pragma once
// Signal: a wake-up for coroutines of one executor that wait for a condition to change. A
// notify() before wait() is kept, so a wake-up is never lost; waiters re-check their condition
// in a loop, since one notify wakes every current waiter.
#include <chrono>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace parlanx::net::detail {

class Signal {
 public:
  explicit Signal(const boost::asio::any_io_executor& ex) : timer_(ex) {}

  /// wait completes at the next notify (at once when one came since the last wait). A cancelled
  /// wait throws operation_aborted, as Asio operations do.
  boost::asio::awaitable<void> wait() {
    if (pending_) {
      pending_ = false;
      co_return;
    }
    timer_.expires_at(boost::asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    pending_ = false;
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    if (cs.cancelled() != boost::asio::cancellation_type::none)
      throw boost::system::system_error(boost::asio::error::operation_aborted);
  }

  void notify() {
    pending_ = true;
    timer_.cancel();
  }

 private:
  boost::asio::steady_timer timer_;
  bool pending_ = false;
};

}  // namespace parlanx::net::detail
