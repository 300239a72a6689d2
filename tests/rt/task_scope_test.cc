#include "rt/task_scope.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include "rt/select.h"
#include "rt/spawn.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace parlanx::rt {
namespace {

using Log = std::vector<std::string>;

// A task that waits for the drain, then works for `work` unless cancelled first.
asio::awaitable<void> polite(TaskScope& scope, Log& log, std::string name, Duration work) {
  auto ev = co_await select(scope.token().cancelled(), scope.drain().started());
  if (std::holds_alternative<Cancelled>(ev)) {
    log.push_back(name + " cancelled");
    co_return;
  }
  auto ev2 = co_await select(scope.token().cancelled(), scope.clock().sleep(work));
  log.push_back(name + (std::holds_alternative<Cancelled>(ev2) ? " cancelled" : " finished"));
}

// A task that heeds neither the drain nor the token: only an abort of its sleep ends it.
asio::awaitable<void> stubborn(Clock& clock, Log& log, std::string name) {
  try {
    co_await clock.sleep_for(24h);
    log.push_back(name + " woke");
  } catch (const boost::system::system_error&) {
    log.push_back(name + " aborted");
    throw;
  }
}

struct TaskScopeTest : ::testing::Test {
  asio::io_context ctx;
  VirtualClock clock{ctx};
  Log log;

  // start_shutdown runs scope.shutdown(grace) as a task of the context; `done` is set when it
  // returns (and `threw` if it threw).
  void start_shutdown(TaskScope& scope, Duration grace, bool& done,
                      asio::cancellation_slot slot = {}) {
    asio::co_spawn(
        ctx,
        [&scope, grace, &done, this]() -> asio::awaitable<void> {
          try {
            co_await scope.shutdown(grace);
            log.push_back("shutdown returned");
          } catch (const std::exception&) {
            log.push_back("shutdown threw");
          }
          done = true;
        },
        asio::bind_cancellation_slot(slot, log_failure("shutdown")));
  }
};

TEST_F(TaskScopeTest, DrainsWaitsOutTheGraceThenCancelsAndJoins) {
  TaskScope scope(ctx.get_executor(), clock, "test");
  EXPECT_TRUE(scope.spawn(polite(scope, log, "quick", 1s), "quick"));
  EXPECT_TRUE(scope.spawn(polite(scope, log, "slow", 10s), "slow"));
  EXPECT_TRUE(scope.spawn(stubborn(clock, log, "stubborn"), "stubborn"));
  clock.run_until_idle();
  EXPECT_EQ(scope.size(), 3u);
  EXPECT_TRUE(log.empty());

  bool done = false;
  start_shutdown(scope, 5s, done);
  clock.run_until_idle();
  EXPECT_TRUE(scope.drain().is_started());
  clock.advance(1s);
  EXPECT_EQ(log, Log{"quick finished"});
  clock.advance(3999ms);
  EXPECT_FALSE(done) << "the grace is not over";
  EXPECT_FALSE(scope.token().is_cancelled());
  clock.advance(1ms);
  ASSERT_TRUE(done);
  EXPECT_TRUE(scope.token().is_cancelled());
  EXPECT_EQ(scope.size(), 0u);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], "quick finished");
  EXPECT_EQ(log.back(), "shutdown returned") << "every task ended before shutdown returned";
  EXPECT_NE(std::find(log.begin(), log.end(), "slow cancelled"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "stubborn aborted"), log.end());
  EXPECT_FALSE(scope.spawn(polite(scope, log, "late", 1s))) << "the scope is closed";
}

TEST_F(TaskScopeTest, EndsAtOnceWhenEveryTaskFinishesWithinTheGrace) {
  TaskScope scope(ctx.get_executor(), clock);
  scope.spawn(polite(scope, log, "a", 2s));
  scope.spawn(polite(scope, log, "b", 3s));
  bool done = false;
  start_shutdown(scope, 1h, done);
  clock.advance(3s);
  ASSERT_TRUE(done) << "shutdown need not wait out the grace";
  EXPECT_EQ(log, (Log{"a finished", "b finished", "shutdown returned"}));
}

// Spawning while the scope drains starts the task with the drain signalled; once the grace is
// over, spawning is refused and the task is destroyed without running.
TEST_F(TaskScopeTest, SpawnDuringShutdown) {
  TaskScope scope(ctx.get_executor(), clock);
  scope.spawn(stubborn(clock, log, "holder"));
  bool done = false;
  start_shutdown(scope, 5s, done);
  clock.run_until_idle();
  ASSERT_TRUE(scope.spawn(polite(scope, log, "during drain", 1s)));
  clock.advance(1s);
  EXPECT_EQ(log, Log{"during drain finished"});

  auto witness = std::make_shared<int>(0);
  auto never = [](std::shared_ptr<int> w, Log& log) -> asio::awaitable<void> {
    log.push_back("refused task ran, holding " + std::to_string(*w));
    co_return;
  };
  clock.advance(4s);
  ASSERT_TRUE(done);
  EXPECT_FALSE(scope.spawn(never(witness, log)));
  EXPECT_EQ(witness.use_count(), 1) << "the refused task's frame is gone";
  clock.run_until_idle();
  EXPECT_EQ(log.back(), "shutdown returned");
}

// A cancelled caller cuts the grace short, yet shutdown still returns only once its tasks have
// ended, and without throwing.
TEST_F(TaskScopeTest, CancellingTheCallerCutsTheGraceButNotTheJoin) {
  TaskScope scope(ctx.get_executor(), clock);
  scope.spawn(polite(scope, log, "slow", 1h));
  scope.spawn(stubborn(clock, log, "stubborn"));
  asio::cancellation_signal stop;
  bool done = false;
  start_shutdown(scope, 1h, done, stop.slot());
  clock.run_until_idle();
  EXPECT_FALSE(done);
  stop.emit(asio::cancellation_type::terminal);
  clock.run_until_idle();
  ASSERT_TRUE(done);
  EXPECT_EQ(scope.size(), 0u);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log.back(), "shutdown returned");
}

// A task of an outer scope owns an inner scope and shuts it down when the outer one drains.
// Whether the inner grace or the outer one ends first, every inner task has ended before the
// outer shutdown returns (and the inner scope is never dropped with tasks running).
TEST_F(TaskScopeTest, NestedScopes) {
  const struct {
    const char* name;
    Duration outer_grace, inner_grace, ends_after;
  } kCases[] = {{"inner grace first", 5s, 2s, 2s}, {"outer grace first", 1s, 5s, 1s}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    log.clear();
    TaskScope outer(ctx.get_executor(), clock, "outer");
    auto owner = [](TaskScope& outer, Clock& clock, Log& log,
                    Duration inner_grace) -> asio::awaitable<void> {
      TaskScope inner(co_await asio::this_coro::executor, clock, "inner");
      inner.spawn(polite(inner, log, "inner slow", 1h));
      inner.spawn(stubborn(clock, log, "inner stubborn"));
      co_await outer.drain().started();
      co_await inner.shutdown(inner_grace);
      log.push_back("inner joined");
    };
    outer.spawn(owner(outer, clock, log, c.inner_grace), "owner");
    clock.run_until_idle();
    bool done = false;
    const TimePoint start = clock.now();
    start_shutdown(outer, c.outer_grace, done);
    for (int i = 0; i < 10 && !done; ++i) clock.advance(500ms);
    ASSERT_TRUE(done);
    EXPECT_LE(clock.now() - start, c.ends_after + 500ms);
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[2], "inner joined");
    EXPECT_EQ(log[3], "shutdown returned");
  }
}

// A task spawned from the scope's own context spawns into the same scope before it first
// suspends, as a task that hands part of its work to a task of its own does, and one more level
// down: all three run, and the scope shuts down. The context runs on a thread of its own so that
// a spawn that never returns fails the test instead of hanging it.
TEST_F(TaskScopeTest, ATaskSpawnsIntoItsOwnScopeAtOnce) {
  TaskScope scope(ctx.get_executor(), clock, "test");
  std::atomic<int> ran{0};
  auto leaf = [](std::atomic<int>& ran) -> asio::awaitable<void> {
    ++ran;
    co_return;
  };
  auto middle = [&]() -> asio::awaitable<void> {
    ++ran;
    scope.spawn(leaf(ran), "leaf");
    co_return;
  };
  auto top = asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(scope.spawn(middle(), "middle"));
        ++ran;
        co_await scope.shutdown(1s);
      },
      asio::use_future);
  std::thread runner([this] { ctx.run(); });
  if (top.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "a spawn from inside the scope did not return";
    std::abort();
  }
  runner.join();
  top.get();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(scope.size(), 0u);
}

// Two threads spawn while a third shuts the scope down on a pool: when shutdown returns, no
// task is running (those accepted have ended, or were stopped before they started), none starts
// afterwards, and every task's frame is gone once the spawners are done.
// Tasks spawned during the drain are accepted and end at once, but two threads spawning without
// pause can outrun the pool for good, so the join set need never be empty: the grace, ended on
// the virtual clock once it has begun, is what stops the spawners, as it would in a program.
TEST(TaskScope, SpawnsFromTwoThreadsDuringShutdown) {
  asio::thread_pool pool(2);
  VirtualClock clock;
  TaskScope scope(pool.get_executor(), clock);
  std::atomic<int> accepted{0}, refused{0}, started{0}, ended{0};
  auto witness = std::make_shared<int>(0);
  auto task = [](TaskScope& scope, std::atomic<int>& started, std::atomic<int>& ended,
                 std::shared_ptr<int>) -> asio::awaitable<void> {
    ++started;
    co_await select(scope.drain().started(), scope.token().cancelled());
    ++ended;
  };
  // A task that heeds only the token keeps the join set from emptying during the drain, so the
  // grace always runs out and shutdown always has tasks to cancel, abort and join.
  auto holder = [](TaskScope& scope, std::atomic<int>& started,
                   std::atomic<int>& ended) -> asio::awaitable<void> {
    ++started;
    co_await scope.token().cancelled();
    ++ended;
  };
  ASSERT_TRUE(scope.spawn(holder(scope, started, ended)));
  ++accepted;
  std::atomic<bool> go{false}, returned{false};
  // Each spawner goes on until it is refused, then tries a few more times. One still accepted
  // long after shutdown returned stops all the same, so that a scope that never refuses fails
  // the checks below instead of keeping its spawners going for ever. They keep no more than
  // kMaxBacklog tasks ahead of the pool: each step of the shutdown waits in the pool's queue
  // behind the tasks spawned before it, and an unbounded queue grows from step to step.
  constexpr std::size_t kMaxBacklog = 1000;
  auto spawner = [&] {
    while (!go) std::this_thread::yield();
    for (int late = 0;;) {
      while (scope.size() >= kMaxBacklog) std::this_thread::yield();
      if (!scope.spawn(task(scope, started, ended, witness))) break;
      ++accepted;
      if (returned && ++late == 100) break;
    }
    for (int i = 0; i < 10; ++i)
      refused += scope.spawn(task(scope, started, ended, witness)) ? 0 : 1;
  };
  std::thread a(spawner), b(spawner);
  go = true;
  while (accepted < 50) std::this_thread::yield();
  auto done = asio::co_spawn(pool, scope.shutdown(1h), asio::use_future);
  while (clock.num_sleepers() == 0 && done.wait_for(0s) != std::future_status::ready)
    std::this_thread::yield();  // until the grace has begun
  clock.advance(1h);
  done.get();
  returned = true;
  const int started_at_return = started.load(), ended_at_return = ended.load();
  EXPECT_EQ(started_at_return, ended_at_return) << "a task was still running";
  EXPECT_EQ(scope.size(), 0u);
  a.join();
  b.join();
  pool.join();
  EXPECT_EQ(refused.load(), 20) << "once refused, always refused";
  EXPECT_LE(ended_at_return, accepted.load());
  EXPECT_EQ(started.load(), started_at_return) << "a task started after shutdown returned";
  EXPECT_EQ(witness.use_count(), 1) << "a task's frame outlived its scope";
}

TEST(TaskScopeDeathTest, DroppedWithTasksRunning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEBUG_DEATH(
      {
        asio::io_context ctx;
        VirtualClock clock(ctx);
        Log log;
        {
          TaskScope scope(ctx.get_executor(), clock, "dropped");
          scope.spawn(stubborn(clock, log, "orphan"));
          clock.run_until_idle();
        }
        clock.run_until_idle();
      },
      "must be shut down");
}

}  // namespace
}  // namespace parlanx::rt
