#include "rt/detail/spin_mutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace parlanx::rt::detail {

namespace {

// How many times a thread looks at a taken lock before it sleeps: a few microseconds, several
// times what a holder keeps it when it runs.
constexpr int kSpins = 200;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

long futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op, value, nullptr, nullptr,
                 0);
}

}  // namespace

void SpinMutex::lock_contended() {
  for (int i = 0; i < kSpins; ++i) {
    cpu_relax();
    std::uint32_t free = kFree;
    if (state_.load(std::memory_order_relaxed) == kFree &&
        state_.compare_exchange_weak(free, kTaken, std::memory_order_acquire,
                                     std::memory_order_relaxed))
      return;
  }
  // Sleep until the holder lets go. A thread that takes the lock from here marks it as having
  // sleepers, since it cannot know whether others still sleep: its unlock wakes one, at worst
  // for nothing.
  while (state_.exchange(kTakenWithSleepers, std::memory_order_acquire) != kFree)
    (void)futex(state_, FUTEX_WAIT_PRIVATE, kTakenWithSleepers);
}

void SpinMutex::wake_one() {
  (void)futex(state_, FUTEX_WAKE_PRIVATE, 1);
}

}  // namespace parlanx::rt::detail
