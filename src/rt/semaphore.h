#pragma once
// Semaphore: a count of permits, taken one at a time in arrival order (see mutex.h for the
// fairness and cancellation rules). Thread-safe.
#include <cstddef>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "rt/detail/releaser.h"
#include "rt/detail/wait_list.h"

namespace parlanx::rt {

class Semaphore;

/// One permit, returned when destroyed or release()d. Move-only.
class SemaphorePermit : public detail::Releaser {
 public:
  void release() { reset(); }

 private:
  friend class Semaphore;
  explicit SemaphorePermit(Semaphore* s);
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : available_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  /// acquire waits for a permit. Honours Asio per-operation cancellation.
  boost::asio::awaitable<SemaphorePermit> acquire();
  /// try_acquire takes a permit if one is free and nobody waits.
  std::optional<SemaphorePermit> try_acquire();
  /// add_permits adds `n` permits, handing them to waiters first.
  void add_permits(std::size_t n);
  std::size_t available() const;

 private:
  mutable detail::SpinMutex mutex_;
  std::size_t available_;
  detail::WaitList waiters_{mutex_};
};

}  // namespace parlanx::rt
