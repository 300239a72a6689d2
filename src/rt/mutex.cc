#include "rt/mutex.h"

#include <boost/asio/use_awaitable.hpp>

namespace parlanx::rt {

MutexGuard::MutexGuard(Mutex* m)
    : Releaser(m, [](void* owner) { static_cast<Mutex*>(owner)->release(); }) {}

boost::asio::awaitable<MutexGuard> Mutex::lock() {
  // Taking the lock is part of the readiness check, so a free mutex is taken under the same
  // lock that decides whether to park; on release the lock passes to the oldest waiter as is.
  co_await detail::wait_until(waiters_, [this] {
    if (locked_ || !waiters_.empty()) return false;
    locked_ = true;
    return true;
  });
  co_return MutexGuard(this);
}

std::optional<MutexGuard> Mutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_ || !waiters_.empty()) return std::nullopt;
  locked_ = true;
  return MutexGuard(this);
}

bool Mutex::is_locked() const {
  std::lock_guard lock(mutex_);
  return locked_;
}

void Mutex::release() {
  detail::Waiter* next;
  {
    std::lock_guard lock(mutex_);
    next = waiters_.take_one();
    if (!next) locked_ = false;  // else it stays locked, now on behalf of `next`
  }
  if (next) next->complete({});
}

}  // namespace parlanx::rt
