/*
 * Counts permits under one spin lock shared with the waiter list. A permit leaves the count before
 * its SemaphorePermit is built, and releasing that object returns it through add_permits.
 */
#include "rt/semaphore.h"

#include <algorithm>

#include <boost/asio/use_awaitable.hpp>

namespace parlanx::rt {

SemaphorePermit::SemaphorePermit(Semaphore* s)
    : Releaser(s, [](void* owner) { static_cast<Semaphore*>(owner)->add_permits(1); }) {}

boost::asio::awaitable<SemaphorePermit> Semaphore::acquire() {
  // A permit is taken inside the readiness check, or handed over by add_permits before the wake.
  co_await detail::wait_until(waiters_, [this] {
    if (available_ == 0 || !waiters_.empty()) return false;
    --available_;
    return true;
  });
  co_return SemaphorePermit(this);
}

std::optional<SemaphorePermit> Semaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (available_ == 0 || !waiters_.empty()) return std::nullopt;
  --available_;
  return SemaphorePermit(this);
}

void Semaphore::add_permits(std::size_t n) {
  detail::Waiter* chain;
  {
    std::lock_guard lock(mutex_);
    available_ += n;
    // With 1 available, n = 3 and 2 waiters, handed is 2 and 2 stay available.
    const std::size_t handed = std::min(available_, waiters_.size());
    available_ -= handed;
    chain = waiters_.take_up_to(handed);
  }
  // Runs after the lock is released, so completing waiters does not hold up other users of mutex_.
  detail::WaitList::complete_chain(chain);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

}  // namespace parlanx::rt
