#include "rt/rw_lock.h"

#include <boost/asio/use_awaitable.hpp>

namespace parlanx::rt {

ReadGuard::ReadGuard(RwLock* l)
    : Releaser(l, [](void* owner) { static_cast<RwLock*>(owner)->release_read(); }) {}

WriteGuard::WriteGuard(RwLock* l)
    : Releaser(l, [](void* owner) { static_cast<RwLock*>(owner)->release_write(); }) {}

RwLock::RwLock() {
  // A writer that gives up waiting may have been all that held queued readers back.
  write_waiters_.set_after_cancel([this]() -> detail::Waiter* {
    return writer_ || !write_waiters_.empty() ? nullptr : admit_readers();
  });
}

detail::Waiter* RwLock::admit_readers() {
  readers_ += read_waiters_.size();
  return read_waiters_.take_all();
}

// Access is granted inside the readiness check or by the releasing side before the wake, so a
// woken waiter already holds what it waited for.
boost::asio::awaitable<ReadGuard> RwLock::read() {
  co_await detail::wait_until(read_waiters_, [this] {
    if (!read_free()) return false;
    ++readers_;
    return true;
  });
  co_return ReadGuard(this);
}

boost::asio::awaitable<WriteGuard> RwLock::write() {
  co_await detail::wait_until(write_waiters_, [this] {
    if (!write_free()) return false;
    writer_ = true;
    return true;
  });
  co_return WriteGuard(this);
}

std::optional<ReadGuard> RwLock::try_read() {
  std::lock_guard lock(mutex_);
  if (!read_free()) return std::nullopt;
  ++readers_;
  return ReadGuard(this);
}

std::optional<WriteGuard> RwLock::try_write() {
  std::lock_guard lock(mutex_);
  if (!write_free()) return std::nullopt;
  writer_ = true;
  return WriteGuard(this);
}

void RwLock::release_read() {
  detail::Waiter* next = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (--readers_ == 0) {
      next = write_waiters_.take_one();
      if (next) writer_ = true;
    }
  }
  if (next) next->complete({});
}

void RwLock::release_write() {
  detail::Waiter* chain = nullptr;
  {
    std::lock_guard lock(mutex_);
    writer_ = false;
    if (!read_waiters_.empty()) {
      chain = admit_readers();
    } else if ((chain = write_waiters_.take_one())) {
      writer_ = true;
    }
  }
  detail::WaitList::complete_chain(chain);
}

}  // namespace parlanx::rt
