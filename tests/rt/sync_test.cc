/*
 * Puts the coroutine mutex, reader-writer lock and semaphore through two kinds of test. On a
 * four-thread pool, coroutines on strands of their own contend while atomics record who is inside,
 * so overlapping holders fail an expectation. On one io_context driven by run_until_idle, arrival
 * order is fixed, which lets the tests check who is granted next and what a cancelled waiter
 * leaves behind. The coroutines refer to locks and counters in the test's frame, so the pool is
 * joined or the context run idle before results are read.
 */
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/clock.h"
#include "rt/mutex.h"
#include "rt/rw_lock.h"
#include "rt/semaphore.h"
#include "rt/spawn.h"

namespace asio = boost::asio;

namespace parlanx::rt {
namespace {

// Queues the caller again on its own executor, so other coroutines get to run while it still holds
// its guard.
asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Many coroutines on many threads bump a plain counter under the lock, yielding inside the
// critical section so that a broken lock would let others in.
asio::awaitable<void> bump(Mutex& m, int& counter, std::atomic<int>& inside, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await m.lock();
    EXPECT_EQ(inside.fetch_add(1), 0) << "two holders at once";
    // The read and the write sit on either side of a suspension: two holders that both saw 5 would
    // both store 6, losing a bump.
    int seen = counter;
    co_await yield_once();
    counter = seen + 1;
    inside.fetch_sub(1);
  }
}

TEST(Mutex, ExcludesAcrossAThreadPool) {
  asio::thread_pool pool(4);
  Mutex m;
  int counter = 0;
  std::atomic<int> inside{0};
  // A strand per coroutine lets the 16 run in parallel with each other, so only the mutex keeps
  // them apart.
  for (int t = 0; t < 16; ++t)
    asio::co_spawn(asio::make_strand(pool), bump(m, counter, inside, 50), log_failure("bump"));
  pool.join();
  EXPECT_EQ(counter, 16 * 50);
  EXPECT_FALSE(m.is_locked());
}

TEST(Mutex, GrantsInArrivalOrderAndHonoursCancellation) {
  asio::io_context ctx;
  Mutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(m.try_lock());

  std::vector<int> order;
  asio::cancellation_signal give_up;
  // The coroutines reach their captures through this lambda object, so it has to outlive them.
  auto waiter = [&](int id) -> asio::awaitable<void> {
    auto g = co_await m.lock();
    order.push_back(id);
    co_await yield_once();
  };
  asio::co_spawn(ctx, waiter(1), log_failure("1"));
  asio::co_spawn(ctx, waiter(2), asio::bind_cancellation_slot(give_up.slot(), log_failure("2")));
  asio::co_spawn(ctx, waiter(3), log_failure("3"));
  run_until_idle(ctx);
  give_up.emit(asio::cancellation_type::terminal);  // 2 leaves the queue
  run_until_idle(ctx);
  // The test still holds the lock, so the cancellation must not have let anyone in.
  EXPECT_TRUE(order.empty());
  // A latecomer may not overtake the queue through try_lock.
  held.reset();
  // Waiter 1 has not resumed yet, as ctx runs only on the next line, but the lock already counts
  // as taken.
  EXPECT_FALSE(m.try_lock());
  run_until_idle(ctx);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_FALSE(m.is_locked());
}

TEST(RwLock, ReadersShareWritersExclude) {
  asio::thread_pool pool(4);
  RwLock lock;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> max_readers{0};
  auto reader = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      auto g = co_await lock.read();
      const int now = ++readers;
      EXPECT_EQ(writers.load(), 0);
      int prev = max_readers.load();
      // A failed exchange reloads prev: with now 3 and prev 2, another reader storing 4 makes prev
      // 4 and ends the loop.
      while (now > prev && !max_readers.compare_exchange_weak(prev, now)) {
      }
      co_await yield_once();
      --readers;
    }
  };
  auto writer = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      auto g = co_await lock.write();
      EXPECT_EQ(++writers, 1);
      EXPECT_EQ(readers.load(), 0);
      co_await yield_once();
      --writers;
    }
  };
  for (int i = 0; i < 8; ++i)
    asio::co_spawn(asio::make_strand(pool), reader(), log_failure("reader"));
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(asio::make_strand(pool), writer(), log_failure("writer"));
  pool.join();
  // Readers overlap because each yields while holding its guard.
  EXPECT_GT(max_readers.load(), 1) << "readers did share";
  EXPECT_TRUE(lock.try_write());
}

TEST(RwLock, QueuedWriterHoldsBackLaterReadersThenReadersGoTogether) {
  asio::io_context ctx;
  RwLock lock;
  // Held by the test itself, so that w1 has to wait and the rest line up behind it.
  auto first_reader = lock.try_read();
  ASSERT_TRUE(first_reader);
  std::vector<std::string> log;
  auto read = [&](std::string name) -> asio::awaitable<void> {
    auto g = co_await lock.read();
    log.push_back(name);
    co_await yield_once();
  };
  auto write = [&](std::string name) -> asio::awaitable<void> {
    auto g = co_await lock.write();
    log.push_back(name);
    co_await yield_once();
  };
  asio::cancellation_signal give_up;
  asio::co_spawn(ctx, write("w1"), log_failure("w1"));
  asio::co_spawn(ctx, read("r1"), log_failure("r1"));
  asio::co_spawn(ctx, read("r2"), log_failure("r2"));
  asio::co_spawn(ctx, write("w2"), log_failure("w2"));
  run_until_idle(ctx);
  EXPECT_TRUE(log.empty()) << "r1 and r2 queue behind w1";
  // Only a reader holds the lock, but the queued w1 keeps new readers out.
  EXPECT_FALSE(lock.try_read());
  first_reader.reset();
  run_until_idle(ctx);
  EXPECT_EQ(log, (std::vector<std::string>{"w1", "r1", "r2", "w2"}));

  // A writer that gives up waiting lets the readers queued behind it in.
  log.clear();
  auto holder = lock.try_read();
  ASSERT_TRUE(holder);
  asio::co_spawn(ctx, write("w3"), asio::bind_cancellation_slot(give_up.slot(), log_failure("w3")));
  asio::co_spawn(ctx, read("r3"), log_failure("r3"));
  run_until_idle(ctx);
  EXPECT_TRUE(log.empty());
  give_up.emit(asio::cancellation_type::terminal);
  run_until_idle(ctx);
  // holder is still reading, so r3 was let in beside it.
  EXPECT_EQ(log, std::vector<std::string>{"r3"});
}

TEST(Semaphore, LimitsConcurrencyAndHandsPermitsInOrder) {
  asio::thread_pool pool(4);
  Semaphore sem(3);
  std::atomic<int> inside{0};
  std::atomic<int> peak{0};
  auto job = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 10; ++i) {
      auto permit = co_await sem.acquire();
      const int now = ++inside;
      EXPECT_LE(now, 3);
      int prev = peak.load();
      while (now > prev && !peak.compare_exchange_weak(prev, now)) {
      }
      co_await yield_once();
      --inside;
    }
  };
  for (int i = 0; i < 12; ++i) asio::co_spawn(asio::make_strand(pool), job(), log_failure("job"));
  pool.join();
  EXPECT_EQ(sem.available(), 3u);
  // The upper bound of 3 is checked inside job; how many really overlap depends on scheduling.
  EXPECT_GE(peak.load(), 2);

  asio::io_context ctx;
  // With no permits at first, all three takers queue in spawn order.
  Semaphore one(0);
  std::vector<int> order;
  auto take = [&](int id) -> asio::awaitable<void> {
    auto p = co_await one.acquire();
    order.push_back(id);
    p.release();
  };
  for (int id = 0; id < 3; ++id) asio::co_spawn(ctx, take(id), log_failure("take"));
  run_until_idle(ctx);
  EXPECT_FALSE(one.try_acquire());
  // One permit serves all three: each release passes it to the next taker, and the last leaves it
  // available.
  one.add_permits(1);
  run_until_idle(ctx);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(one.available(), 1u);
}

}  // namespace
}  // namespace parlanx::rt
