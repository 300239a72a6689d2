#include "rt/notify.h"

#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace parlanx::rt {

boost::asio::awaitable<void> Notify::wait() {
  // The pending notify is taken under the lock, by the same check that parks the waiter.
  co_await detail::wait_until(waiters_, [this] { return std::exchange(pending_, false); });
  // A wait cancelled while its wake was on the way (a select branch that lost) hands the wake on.
  const boost::asio::cancellation_state cs = co_await boost::asio::this_coro::cancellation_state;
  if (detail::current_coroutine_cancelled(cs)) {
    notify();
    detail::throw_operation_aborted();
  }
}

void Notify::notify() {
  detail::Waiter* chain = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty())
      pending_ = true;
    else
      chain = waiters_.take_all();
  }
  detail::WaitList::complete_chain(chain);
}

}  // namespace parlanx::rt
