/*
 * Checks how tasks are told to stop and how their end is awaited: DrainSignal announces a drain
 * and waits for its holders, CancellationToken cuts work short, and JoinSet joins or aborts the
 * tasks spawned into it. Tests with grace periods run on one thread with a VirtualClock, so
 * minutes pass without real waiting. Tests on a thread pool count in atomics, read the totals
 * after joining the set, and let the JoinSet go out of scope before they join the pool.
 */
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/cancellation.h"
#include "rt/clock.h"
#include "rt/drain.h"
#include "rt/join_set.h"
#include "rt/select.h"
#include "rt/spawn.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace parlanx::rt {
namespace {

TEST(DrainSignal, WaitsForHoldersWithinGrace) {
  asio::io_context ctx;
  VirtualClock clock(ctx);
  DrainSignal drain;
  auto a = drain.hold();
  auto b = drain.hold();
  EXPECT_EQ(drain.num_holders(), 2u);

  // Empty until wait_drained returns. EXPECT_FALSE(in_time) therefore checks that the wait is
  // still going on, while comparing with true or false checks its answer.
  std::optional<bool> in_time;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        drain.start();
        in_time = co_await drain.wait_drained(clock, 30s);
      },
      log_failure("drain"));
  clock.advance(10s);
  a.release();
  clock.advance(10s);
  EXPECT_FALSE(in_time) << "b still holds";
  { auto gone = std::move(b); }
  // The hold of b ended by destruction, without release(), and the moved-from b must not count as
  // a holder. Only 20 s of the 30 s have passed and no time is added, so the wait ends through the
  // last hold and not through the timer.
  clock.run_until_idle();
  EXPECT_EQ(in_time, true);
  EXPECT_EQ(clock.num_sleepers(), 0u) << "the grace timer was cancelled";
}

TEST(DrainSignal, GraceExpiresWhileAHolderStays) {
  asio::io_context ctx;
  VirtualClock clock(ctx);
  DrainSignal drain;
  auto stuck = drain.hold();
  std::optional<bool> in_time;
  // start() is not called in this test: the 30 s run from the call of wait_drained, whether or not
  // the drain was announced.
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { in_time = co_await drain.wait_drained(clock, 30s); },
      log_failure("drain"));
  clock.advance(29s);
  EXPECT_FALSE(in_time);
  clock.advance(1s);
  EXPECT_EQ(in_time, false);
  // Running out of grace only ends the wait; the hold itself stays counted.
  EXPECT_EQ(drain.num_holders(), 1u);
}

TEST(DrainSignal, StartedWakesTasksAndHoldersSeeIt) {
  asio::io_context ctx;
  DrainSignal drain;
  int woke = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        ctx,
        [&, d = drain]() -> asio::awaitable<void> {
          // Each task waits on its own copy of the signal, yet start() on the original wakes it,
          // so copies share one state.
          co_await d.started();
          ++woke;
        },
        log_failure("watcher"));
  }
  run_until_idle(ctx);
  EXPECT_FALSE(drain.is_started());
  drain.start();
  // A repeated start must change nothing: the count below stays at 3.
  drain.start();
  run_until_idle(ctx);
  EXPECT_EQ(woke, 3);
  EXPECT_TRUE(drain.is_started());
  block_on(ctx, drain.drained());  // no holder: at once
}

// A task that finishes its current job once the drain starts, or stops at once when
// cancelled: the shutdown sequence of a service.
asio::awaitable<void> worker(Clock& clock, DrainSignal drain, CancellationToken cancel,
                             Duration work, std::vector<std::string>* log, std::string name) {
  // A task cancelled here ends without having begun its job; a drain lets it go on to the job
  // below.
  auto ev = co_await select(cancel.cancelled(), drain.started());
  if (std::holds_alternative<Cancelled>(ev)) {
    log->push_back(name + " cancelled");
    co_return;
  }
  // The sleep stands for the job. The token is watched again, so a job too long for the grace
  // period can still be cut short.
  auto ev2 = co_await select(cancel.cancelled(), clock.sleep(work));
  log->push_back(name + (std::holds_alternative<Cancelled>(ev2) ? " cancelled" : " finished"));
}

TEST(JoinSet, ShutdownJoinsWithinGraceThenCancelsTheRest) {
  asio::io_context ctx;
  VirtualClock clock(ctx);
  DrainSignal drain;
  CancellationToken cancel;
  std::vector<std::string> log;
  JoinSet tasks(ctx.get_executor());
  tasks.spawn(worker(clock, drain, cancel, 5s, &log, "quick"), "quick");
  tasks.spawn(worker(clock, drain, cancel, 2400s, &log, "slow"), "slow");
  clock.run_until_idle();
  EXPECT_EQ(tasks.size(), 2u);

  std::optional<bool> joined_in_time;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        drain.start();
        // Quick needs 5 s and slow 2400 s, so at 60 s this gives up with slow still running. Slow
        // must stay in the set, because the join below has to wait for it.
        joined_in_time = co_await tasks.join_within(clock, 60s);
        // The last join has no time limit, so the cancel must come first; otherwise it would wait
        // for slow's full 2400 s.
        if (!*joined_in_time) cancel.cancel();
        co_await tasks.join();
      },
      log_failure("shutdown"));
  clock.advance(59s);
  EXPECT_EQ(log, std::vector<std::string>{"quick finished"});
  EXPECT_FALSE(joined_in_time);
  clock.advance(1s);
  EXPECT_EQ(joined_in_time, false);
  EXPECT_EQ(log, (std::vector<std::string>{"quick finished", "slow cancelled"}));
  EXPECT_EQ(tasks.size(), 0u);
}

TEST(JoinSet, AbortAllStopsRunningAndUnstartedTasks) {
  asio::io_context ctx;
  VirtualClock clock(ctx);
  JoinSet tasks(ctx.get_executor());
  int finished = 0;
  int started = 0;
  auto sleeper = [&]() -> asio::awaitable<void> {
    ++started;
    co_await clock.sleep_for(1h);
    ++finished;
  };
  tasks.spawn(sleeper());
  tasks.spawn(sleeper());
  clock.run_until_idle();
  tasks.spawn(sleeper());  // aborted before it ever runs
  tasks.abort_all();
  // The virtual time does not move during this call, so the join can return only because the abort
  // ended the two sleeps of an hour.
  block_on(ctx, tasks.join());
  EXPECT_EQ(started, 2);
  EXPECT_EQ(finished, 0);
  EXPECT_EQ(tasks.size(), 0u);
  EXPECT_EQ(clock.num_sleepers(), 0u);
}

TEST(JoinSet, FailingTaskIsReportedAndCountsAsFinished) {
  asio::io_context ctx;
  JoinSet tasks(ctx.get_executor());
  tasks.spawn(
      []() -> asio::awaitable<void> {
        throw std::runtime_error("disk on fire");
        // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the call itself, in the test body, and no task would be there to fail.
        co_return;
      }(),
      "writer");
  // Capturing after the spawn is early enough, as the task does not run until block_on drives the
  // context. The join returns normally although the task threw.
  testing::internal::CaptureStderr();
  block_on(ctx, tasks.join());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("task `writer` failed: disk on fire"), std::string::npos) << err;
}

TEST(JoinSet, SpawnOnRunsTasksOnTheGivenStrand) {
  asio::thread_pool pool(4);
  {
    JoinSet tasks(pool.get_executor());
    auto strand = asio::make_strand(pool.get_executor());
    std::atomic<int> on_strand{0};
    std::atomic<int> stopped{0};
    // Nobody cancels this token, so a task waiting on it can end only through the abort.
    CancellationToken never;
    // Named: a task's frame reads the captures of the lambda that made it.
    auto hop = [&]() -> asio::awaitable<void> {
      // Goes through the task's own executor once more, so the check is made after a resume and
      // not just on the first start.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (strand.running_in_this_thread()) ++on_strand;
    };
    auto wait_forever = [&]() -> asio::awaitable<void> {
      try {
        co_await never.cancelled();
      } catch (const boost::system::system_error&) {
        ++stopped;
        throw;
      }
    };
    for (int i = 0; i < 16; ++i) tasks.spawn_on(strand, hop());
    block_on_executor(pool.get_executor(), tasks.join());
    EXPECT_EQ(on_strand.load(), 16);

    // Tasks on a shared strand are aborted like any other.
    for (int i = 0; i < 4; ++i) tasks.spawn_on(strand, wait_forever());
    // The abort races with the pool's threads: from none to all four tasks may have begun, so
    // `stopped` has only an upper bound.
    tasks.abort_all();
    block_on_executor(pool.get_executor(), tasks.join());
    EXPECT_EQ(tasks.size(), 0u);
    EXPECT_LE(stopped.load(), 4) << "started ones were cancelled, the others never ran";
  }
  pool.join();
}

asio::awaitable<void> hop_and_count(std::atomic<int>& done) {
  // `done` is held by reference, so the caller must join the tasks before the counter goes away.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  ++done;
}

TEST(JoinSet, JoinWaitsForTasksOnAThreadPool) {
  asio::thread_pool pool(4);
  std::atomic<int> done{0};
  {
    JoinSet tasks(pool.get_executor());
    for (int i = 0; i < 64; ++i) {
      tasks.spawn(hop_and_count(done));
    }
    // The pool runs tasks from the moment they are spawned, so some may have ended before the join
    // begins. It must cope with those and still wait for the rest: the total is exactly 64.
    block_on_executor(pool.get_executor(), tasks.join());
    EXPECT_EQ(done.load(), 64);
  }
  pool.join();
}

// Tasks spawned from several threads at once, some ending by themselves as abort_all comes, the
// rest waiting until it stops them: every task is joined, none outlives the join, and each one
// that ran to its wait was stopped by the abort rather than left waiting.
TEST(JoinSet, TasksSpawnedFromSeveralThreadsAreAllJoinedAfterAnAbort) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  asio::thread_pool pool(4);
  std::atomic<int> ended{0};
  std::atomic<int> waiting{0};
  std::atomic<int> aborted{0};
  CancellationToken never;
  {
    JoinSet tasks(pool.get_executor());
    auto quick = [&]() -> asio::awaitable<void> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      ++ended;
    };
    auto parked = [&]() -> asio::awaitable<void> {
      // Counted before the wait starts, so the abort may arrive between the two. Even then the
      // wait must end with operation_aborted, or the two counters would differ.
      ++waiting;
      try {
        co_await never.cancelled();
      } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) ++aborted;
        throw;
      }
    };
    std::vector<std::thread> spawners;
    for (int t = 0; t < kThreads; ++t)
      spawners.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) {
          tasks.spawn(quick(), "quick");
          tasks.spawn(parked(), "parked");
        }
      });
    // All 400 spawns, 200 of each kind, are over before the abort, so none can slip in behind it.
    for (auto& s : spawners) s.join();
    tasks.abort_all();
    block_on_executor(pool.get_executor(), tasks.join());
    EXPECT_EQ(tasks.size(), 0u);
    // A parked task aborted before its first step appears in neither counter, so the two are
    // compared with each other and not with 200.
    EXPECT_EQ(aborted.load(), waiting.load()) << "a parked task that ran was stopped by the abort";
    // Quick tasks caught by the abort never count themselves, so 200 is only the upper limit.
    EXPECT_LE(ended.load(), kThreads * kPerThread);
  }
  pool.join();
}

}  // namespace
}  // namespace parlanx::rt
