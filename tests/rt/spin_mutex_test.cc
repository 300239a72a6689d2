// The lock under rt's primitives: it excludes under contention, whether a waiter takes it while
// spinning or has gone to sleep, and a holder's unlock wakes a sleeper.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rt/detail/spin_mutex.h"

using namespace std::chrono_literals;

namespace parlanx::rt::detail {
namespace {

struct Contention {
  const char* name;
  int long_hold_every;  // every n-th hold is long enough for the waiters to sleep (0: never)
  std::chrono::microseconds long_hold;
};

class SpinMutexContention : public ::testing::TestWithParam<Contention> {};

// Four threads take the lock in turn: no two are ever inside at once, and no increment is lost.
TEST_P(SpinMutexContention, ExcludesEveryOtherThread) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  SpinMutex mutex;
  long counter = 0;  // guarded by `mutex` alone
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 1; i <= kRounds; ++i) {
        std::lock_guard lock(mutex);
        if (inside.fetch_add(1) != 0) overlapped = true;
        ++counter;
        if (GetParam().long_hold_every && i % GetParam().long_hold_every == 0)
          std::this_thread::sleep_for(GetParam().long_hold);
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

INSTANTIATE_TEST_SUITE_P(Holds, SpinMutexContention,
                         ::testing::Values(Contention{"Short", 0, 0us},
                                           Contention{"SomeLongEnoughToSleep", 500, 200us}),
                         [](const auto& info) { return info.param.name; });

// A thread that finds the lock taken and sleeps is woken by the unlock, however long it slept;
// try_lock never waits and never takes a held lock.
TEST(SpinMutex, UnlockWakesASleeperAndTryLockNeverWaits) {
  SpinMutex mutex;
  mutex.lock();
  std::atomic<bool> waiting{false};
  auto taken = std::async(std::launch::async, [&] {
    waiting = true;
    std::lock_guard lock(mutex);
    return true;
  });
  while (!waiting) std::this_thread::yield();
  // Far longer than the spin: the other thread is asleep on the lock by now.
  EXPECT_EQ(taken.wait_for(20ms), std::future_status::timeout);
  EXPECT_FALSE(mutex.try_lock());
  mutex.unlock();
  ASSERT_EQ(taken.wait_for(10s), std::future_status::ready) << "the sleeper was not woken";
  EXPECT_TRUE(taken.get());
  ASSERT_TRUE(mutex.try_lock());
  EXPECT_FALSE(std::async(std::launch::async, [&] { return mutex.try_lock(); }).get());
  mutex.unlock();
}

}  // namespace
}  // namespace parlanx::rt::detail
