#include "rt/blocking_pool.h"

#include <atomic>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "rt/cancellation.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace asio = boost::asio;

namespace parlanx::rt {
namespace {

// What a caller of run saw: its value, or the text of what it threw.
struct Seen {
  std::optional<std::string> value;
  std::string error;
};

asio::awaitable<void> call(BlockingPool& pool, std::function<std::string()> job,
                           std::optional<Seen>& seen) {
  try {
    std::string value = co_await pool.run(std::move(job));
    seen.emplace().value = std::move(value);
  } catch (const std::exception& e) {
    seen.emplace().error = e.what();
  }
}

// Drives `ctx` until `done` holds: the pool's threads post their callers' resumptions to it.
template <class Done>
void drive_until(asio::io_context& ctx, Done done) {
  while (!done()) {
    ctx.restart();
    ctx.run_one_for(std::chrono::milliseconds(100));
  }
}

TEST(BlockingPool, RunsJobsOffTheCallersThreadAndHandsBackWhatTheyGive) {
  asio::io_context ctx;
  BlockingPool pool(2);
  const auto caller = std::this_thread::get_id();
  std::optional<Seen> value, thrown;
  std::atomic<bool> off_thread{false};
  asio::co_spawn(ctx,
                 call(
                     pool,
                     [&off_thread, caller] {
                       off_thread = std::this_thread::get_id() != caller;
                       return std::string("written");
                     },
                     value),
                 log_failure("value"));
  asio::co_spawn(ctx,
                 call(
                     pool, []() -> std::string { throw std::runtime_error("disk full"); }, thrown),
                 log_failure("thrown"));
  drive_until(ctx, [&] { return value && thrown; });
  EXPECT_EQ(value->value, "written");
  EXPECT_TRUE(off_thread);
  EXPECT_FALSE(thrown->value);
  EXPECT_EQ(thrown->error, "disk full");
  EXPECT_LE(pool.num_threads(), 2u);
}

// Jobs beyond the bound wait for a thread; no more threads start than the bound allows.
TEST(BlockingPool, KeepsToItsBound) {
  asio::io_context ctx;
  BlockingPool pool(2);
  EXPECT_EQ(pool.num_threads(), 0u) << "no thread before the first job";
  std::latch release(1);
  std::atomic<int> running{0}, most{0};
  std::vector<std::optional<Seen>> seen(5);
  for (auto& s : seen) {
    asio::co_spawn(ctx,
                   call(
                       pool,
                       [&] {
                         const int now = ++running;
                         for (int m = most; m < now && !most.compare_exchange_weak(m, now);) {
                         }
                         release.wait();
                         --running;
                         return std::string("done");
                       },
                       s),
                   log_failure("bounded"));
  }
  run_until_idle(ctx);  // the callers submit their jobs
  while (running < 2) std::this_thread::yield();
  EXPECT_EQ(pool.num_threads(), 2u);
  release.count_down();
  drive_until(ctx, [&] {
    for (auto& s : seen)
      if (!s) return false;
    return true;
  });
  for (auto& s : seen) EXPECT_EQ(s->value, "done");
  EXPECT_EQ(most.load(), 2);
  EXPECT_EQ(pool.num_threads(), 2u);
}

// A cancelled caller stops waiting at once; the job runs on to its end and its result is dropped.
TEST(BlockingPool, CancelledCallerStopsWaitingButTheJobRunsOn) {
  asio::io_context ctx;
  BlockingPool pool(1);
  std::latch started(1), release(1);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::optional<Seen> seen;
  asio::cancellation_signal stop;
  asio::co_spawn(ctx,
                 call(
                     pool,
                     [&started, &release, finished] {
                       started.count_down();
                       release.wait();
                       *finished = true;
                       return std::string("late");
                     },
                     seen),
                 asio::bind_cancellation_slot(stop.slot(), log_failure("cancelled")));
  run_until_idle(ctx);
  started.wait();
  stop.emit(asio::cancellation_type::terminal);
  run_until_idle(ctx);
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->value);
  EXPECT_FALSE(*finished) << "the caller did not wait for the job";
  release.count_down();
  bool after = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await pool.run([] {});  // one thread: this runs once the first job ended
        after = true;
      },
      log_failure("after"));
  drive_until(ctx, [&] { return after; });
  EXPECT_TRUE(*finished);
}

// The pool goes: the running job ends, the queued one is dropped and its caller told so.
TEST(BlockingPool, GoingDropsQueuedJobsAndJoinsTheRunningOne) {
  asio::io_context ctx;
  std::optional<Seen> first, second;
  std::atomic<bool> first_ran{false}, second_ran{false};
  std::latch started(1), release(1);
  std::thread releaser;
  {
    BlockingPool pool(1);
    asio::co_spawn(ctx,
                   call(
                       pool,
                       [&] {
                         started.count_down();
                         release.wait();
                         first_ran = true;
                         return std::string("first");
                       },
                       first),
                   log_failure("first"));
    asio::co_spawn(ctx,
                   call(
                       pool,
                       [&] {
                         second_ran = true;
                         return std::string("second");
                       },
                       second),
                   log_failure("second"));
    run_until_idle(ctx);
    started.wait();
    // The first job is let go while the pool is going (its destructor starts at once and waits
    // for it), so the second is still queued then.
    releaser = std::thread([&release] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      release.count_down();
    });
  }
  releaser.join();
  EXPECT_TRUE(first_ran) << "the running job ended before the pool went";
  EXPECT_FALSE(second_ran) << "the queued job was dropped";
  run_until_idle(ctx);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->value, "first");
  EXPECT_FALSE(second->value);
  EXPECT_NE(second->error.find("Operation canceled"), std::string::npos) << second->error;
}

// A posted job, which nobody waits for, runs on a thread of the pool; one still queued when the
// pool goes is destroyed unrun, and what it owned with it.
TEST(BlockingPool, PostedJobsRunOffTheCallersThreadOrGoUnrunWithThePool) {
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> off_thread{false}, queued_ran{false};
  std::latch started(1), release(1);
  auto owned = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = owned;
  std::thread releaser;
  {
    BlockingPool pool(1);
    pool.post([&] {
      off_thread = std::this_thread::get_id() != caller;
      started.count_down();
      release.wait();
    });
    pool.post([&queued_ran, owned = std::move(owned)] { queued_ran = true; });
    started.wait();
    releaser = std::thread([&release] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      release.count_down();
    });
  }
  releaser.join();
  EXPECT_TRUE(off_thread);
  EXPECT_FALSE(queued_ran);
  EXPECT_TRUE(watch.expired());
}

// wait_idle_for holds while a job is queued or running, and returns once the last has ended.
TEST(BlockingPool, IsIdleOnlyOnceEveryJobHasEnded) {
  BlockingPool pool(1);
  EXPECT_TRUE(pool.wait_idle_for(std::chrono::milliseconds(0)));
  std::latch release(1);
  std::atomic<int> ran{0};
  pool.post([&] {
    release.wait();
    ++ran;
  });
  pool.post([&] { ++ran; });
  EXPECT_FALSE(pool.wait_idle_for(std::chrono::milliseconds(20)));
  release.count_down();
  EXPECT_TRUE(pool.wait_idle_for(std::chrono::seconds(30)));
  EXPECT_EQ(ran, 2);
}

TEST(Runtime, RunBlockingOffTheIoThreads) {
  Runtime runtime(1, system_clock(), 1);
  const auto value = runtime.block_on([&]() -> asio::awaitable<int> {
    const bool on_io = runtime.running_here();
    const bool job_on_io =
        co_await runtime.run_blocking([&runtime] { return runtime.running_here(); });
    co_return (on_io ? 1 : 0) + (job_on_io ? 10 : 0);
  }());
  EXPECT_EQ(value, 1) << "the caller ran on the io thread and the job did not";
}

// A task handed over by an owner that went: the runtime stops it and waits for its end before
// its context stops, so the task sees its cancellation instead of being dropped unrun.
TEST(Runtime, StopsAndWaitsForAdoptedTasksBeforeItStops) {
  std::latch started(1);
  std::atomic<bool> saw_cancel{false};
  std::atomic<bool> ended{false};
  {
    Runtime runtime(2, system_clock(), 1);
    adopt(
        runtime.executor(),
        [](std::latch& s, std::atomic<bool>& cancelled,
           std::atomic<bool>& done) -> asio::awaitable<void> {
          CancellationToken never;
          s.count_down();
          try {
            co_await never.cancelled();
          } catch (const boost::system::system_error&) {
            cancelled = true;
          }
          done = true;
        }(started, saw_cancel, ended),
        "clean-up of a dropped owner");
    started.wait();
  }
  EXPECT_TRUE(saw_cancel.load()) << "stopped through its cancellation, not destroyed unrun";
  EXPECT_TRUE(ended.load());
}

TEST(Runtime, CodeHoldingOnlyAnExecutorFindsItsContextsPool) {
  Runtime runtime(1, system_clock(), 1);
  EXPECT_EQ(&blocking_pool_of(runtime.executor()), &runtime.blocking_pool());
  EXPECT_EQ(&blocking_pool_of(asio::make_strand(runtime.executor())), &runtime.blocking_pool());

  // A context that no runtime owns has a pool of its own, joined when the context goes.
  std::optional<asio::io_context> io(std::in_place);
  BlockingPool& own = blocking_pool_of(io->get_executor());
  EXPECT_NE(&own, &runtime.blocking_pool());
  EXPECT_EQ(&blocking_pool_of(io->get_executor()), &own);
  const auto job_thread = block_on(*io, [](BlockingPool& pool) -> asio::awaitable<std::thread::id> {
    auto running = pool.run([] { return std::this_thread::get_id(); });
    co_return co_await std::move(running);
  }(own));
  EXPECT_NE(job_thread, std::this_thread::get_id());
  EXPECT_EQ(own.num_threads(), 1u);
  io.reset();
}

}  // namespace
}  // namespace parlanx::rt
