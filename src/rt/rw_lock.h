#pragma once
// RwLock: many readers or one writer, fair between them (see mutex.h for what fair means here).
// A waiting writer holds back readers that come after it; when a writer leaves, every reader
// waiting at that moment goes in together before the next writer. Thread-safe.
#include <cstddef>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "rt/detail/releaser.h"
#include "rt/detail/wait_list.h"

namespace parlanx::rt {

class RwLock;

/// Shared access until destroyed or unlock()ed. Move-only.
class ReadGuard : public detail::Releaser {
 public:
  void unlock() { reset(); }

 private:
  friend class RwLock;
  explicit ReadGuard(RwLock* l);
};

/// Exclusive access until destroyed or unlock()ed. Move-only.
class WriteGuard : public detail::Releaser {
 public:
  void unlock() { reset(); }

 private:
  friend class RwLock;
  explicit WriteGuard(RwLock* l);
};

class RwLock {
 public:
  RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  boost::asio::awaitable<ReadGuard> read();
  boost::asio::awaitable<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

 private:
  friend class ReadGuard;
  friend class WriteGuard;
  void release_read();
  void release_write();
  // Lock held for the three below.
  bool read_free() const { return !writer_ && write_waiters_.empty(); }
  bool write_free() const { return !writer_ && readers_ == 0 && write_waiters_.empty(); }
  detail::Waiter* admit_readers();

  mutable detail::SpinMutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  detail::WaitList read_waiters_{mutex_};
  detail::WaitList write_waiters_{mutex_};
};

}  // namespace parlanx::rt
