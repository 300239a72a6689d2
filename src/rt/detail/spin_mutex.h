#pragma once
// SpinMutex: the lock under rt's primitives (channels, one-shots, wait lists and the rest).
// What it guards is a few pointer moves, held for well under a microsecond, and the threads that
// meet on it are the runtime's own: a sender on one thread and its receiver on another. A plain
// mutex puts a thread that finds it taken to sleep at once, and wakes it with a system call and
// a switch that cost tens of times what the holder still had to do. This one spins a bounded
// while on a taken lock first, and sleeps only when the holder keeps it longer (it was preempted,
// or the lock is held across a longer step), as a plain mutex would.
#include <atomic>
#include <cstdint>

namespace parlanx::rt::detail {

class SpinMutex {
 public:
  SpinMutex() = default;
  SpinMutex(const SpinMutex&) = delete;
  SpinMutex& operator=(const SpinMutex&) = delete;

  void lock() {
    std::uint32_t free = kFree;
    if (state_.compare_exchange_strong(free, kTaken, std::memory_order_acquire,
                                       std::memory_order_relaxed))
      return;
    lock_contended();
  }
  bool try_lock() {
    std::uint32_t free = kFree;
    return state_.compare_exchange_strong(free, kTaken, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kTakenWithSleepers) wake_one();
  }

 private:
  static constexpr std::uint32_t kFree = 0;
  static constexpr std::uint32_t kTaken = 1;
  static constexpr std::uint32_t kTakenWithSleepers = 2;

  void lock_contended();
  void wake_one();

  std::atomic<std::uint32_t> state_{kFree};
};

}  // namespace parlanx::rt::detail
