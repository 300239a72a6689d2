#pragma once
// Async locks: waiting for them suspends the coroutine, never the thread. All three are fair:
// waiters get the lock in arrival order, handed over directly on release, so a task that keeps
// re-locking cannot starve the others. A waiter cancelled before it got the lock leaves the
// queue; one cancelled after gets the guard, which its drop releases. The primitive must
// outlive its guards and waiters. Thread-safe.
#include <cstddef>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "rt/detail/releaser.h"
#include "rt/detail/wait_list.h"

namespace parlanx::rt {

class Mutex;

/// Holds a Mutex until destroyed or unlock()ed. Move-only.
class MutexGuard : public detail::Releaser {
 public:
  void unlock() { reset(); }

 private:
  friend class Mutex;
  explicit MutexGuard(Mutex* m);
};

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  /// lock waits for the mutex. Honours Asio per-operation cancellation.
  boost::asio::awaitable<MutexGuard> lock();
  /// try_lock takes the mutex if it is free and nobody waits.
  std::optional<MutexGuard> try_lock();
  bool is_locked() const;

 private:
  friend class MutexGuard;
  void release();

  mutable detail::SpinMutex mutex_;
  bool locked_ = false;
  detail::WaitList waiters_{mutex_};
};

}  // namespace parlanx::rt
