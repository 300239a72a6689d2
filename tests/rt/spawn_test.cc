#include "rt/spawn.h"

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/capture.h"
#include "rt/channel.h"
#include "rt/runtime.h"

namespace asio = boost::asio;

namespace parlanx::rt {
namespace {

asio::awaitable<int> add_later(int a, int b) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return a + b;
}

asio::awaitable<void> fail(std::string why) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error(why);
}

TEST(BlockOn, ReturnsResultsAndRethrows) {
  asio::io_context ctx;
  EXPECT_EQ(block_on(ctx, add_later(2, 3)), 5);
  EXPECT_EQ(block_on(ctx, add_later(4, 5)), 9) << "the context can be reused";
  EXPECT_THROW(block_on(ctx, fail("nope")), std::runtime_error);

  asio::thread_pool pool(2);
  EXPECT_EQ(block_on_executor(pool.get_executor(), add_later(1, 1)), 2);
  EXPECT_THROW(block_on_executor(pool.get_executor(), fail("nope")), std::runtime_error);
  pool.join();
}

TEST(BlockOn, WaitsForWorkFedFromAnotherThread) {
  asio::io_context ctx;
  auto [tx, rx] = bounded_channel<int>(1);
  std::thread feeder([tx = tx]() mutable { EXPECT_TRUE(tx.try_send(7)); });
  // Blocks even while the only pending thing is a parked receive.
  auto got = block_on(ctx, rx.recv());
  feeder.join();
  EXPECT_EQ(got, 7);
}

TEST(Runtime, BlockOnRunsOnThePoolAndRefusesToWaitOnItself) {
  VirtualClock clock;
  Runtime runtime(2, clock);
  EXPECT_EQ(&runtime.clock(), &clock);
  EXPECT_FALSE(runtime.running_here());
  EXPECT_EQ(runtime.block_on(add_later(20, 22)), 42);
  EXPECT_THROW(runtime.block_on(fail("nope")), std::runtime_error);

  struct Seen {
    bool on_pool = false;
    std::thread::id thread;
    bool nested_refused = false;
  };
  const Seen seen = runtime.block_on([&]() -> asio::awaitable<Seen> {
    Seen s;
    s.on_pool = runtime.running_here();
    s.thread = std::this_thread::get_id();
    try {
      runtime.block_on(add_later(1, 1));
    } catch (const std::logic_error&) {
      s.nested_refused = true;
    }
    co_return s;
  }());
  EXPECT_TRUE(seen.on_pool);
  EXPECT_NE(seen.thread, std::this_thread::get_id());
  EXPECT_TRUE(seen.nested_refused) << "blocking a pool thread on the pool would deadlock";
}

// Waits on the calling thread until `handler` has run on `ex` (everything queued there before it
// has run too).
template <class Executor>
void run_through(const Executor& ex) {
  std::promise<void> passed;
  asio::post(ex, [&passed] { passed.set_value(); });
  passed.get_future().wait();
}

// A task inside run_on on another strand of a pool, cancelled by its owner while the hop's
// operation ends: the cancellation reaches the hop's strand only after the operation has ended,
// the task has ended and its owner's signal is gone. It must touch nothing of them.
TEST(RunOn, CancellationArrivingAfterTheHopEndedTouchesNothingGone) {
  asio::thread_pool pool(2);
  auto task_strand = asio::make_strand(pool.get_executor());
  auto hop_strand = asio::make_strand(pool.get_executor());
  std::promise<void> entered, op_release, hop_release, task_done;
  auto hop_released = hop_release.get_future().share();

  auto op = [&]() -> asio::awaitable<int> {
    // Suspends once, so that its end completes the hop at once rather than through the strand.
    co_await asio::post(hop_strand, asio::use_awaitable);
    // Holds the hop's strand once this operation has ended, so that what the cancellation
    // queues there runs after the task and its owner are gone.
    asio::post(hop_strand, [hop_released] { hop_released.wait(); });
    entered.set_value();
    op_release.get_future().wait();
    co_return 7;
  };
  int got = 0;
  auto task = [&]() -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    got = co_await run_on(hop_strand, op());
  };
  // The owner's signal, destroyed once the task has ended, as an owner's frame would be.
  auto owner = std::make_unique<asio::cancellation_signal>();
  asio::co_spawn(task_strand, task(),
                 asio::bind_cancellation_slot(
                     owner->slot(), [&task_done](std::exception_ptr) { task_done.set_value(); }));

  entered.get_future().wait();
  asio::post(task_strand, [&owner] { owner->emit(asio::cancellation_type::terminal); });
  run_through(task_strand);  // the cancellation is now queued on the busy hop strand
  op_release.set_value();
  task_done.get_future().wait();
  run_through(task_strand);
  owner.reset();
  hop_release.set_value();
  pool.join();
  EXPECT_EQ(got, 7) << "the operation had ended before the cancellation came";
}

TEST(RunOn, CancellationReachesTheOperationOnTheOtherStrand) {
  asio::thread_pool pool(2);
  auto task_strand = asio::make_strand(pool.get_executor());
  auto hop_strand = asio::make_strand(pool.get_executor());
  std::promise<void> waiting, task_done;
  boost::system::error_code op_error;

  auto op = [&]() -> asio::awaitable<void> {
    asio::steady_timer never(hop_strand, asio::steady_timer::time_point::max());
    waiting.set_value();
    auto [ec] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    op_error = ec;
  };
  std::exception_ptr task_error;
  auto owner = std::make_unique<asio::cancellation_signal>();
  asio::co_spawn(task_strand, run_on(hop_strand, op()),
                 asio::bind_cancellation_slot(owner->slot(), [&](std::exception_ptr e) {
                   task_error = e;
                   task_done.set_value();
                 }));
  waiting.get_future().wait();
  asio::post(task_strand, [&owner] { owner->emit(asio::cancellation_type::terminal); });
  task_done.get_future().wait();
  run_through(task_strand);
  pool.join();
  EXPECT_EQ(op_error, asio::error::operation_aborted);
  EXPECT_FALSE(task_error) << "the operation handled its cancellation itself";
}

TEST(LogFailure, ReportsExceptionsButNotCancellation) {
  asio::io_context ctx;
  testing::internal::CaptureStderr();
  asio::co_spawn(ctx, fail("socket closed"), log_failure("reader"));
  asio::co_spawn(ctx, add_later(1, 2), log_failure("adder"));
  asio::co_spawn(
      ctx,
      []() -> asio::awaitable<void> {
        throw boost::system::system_error(asio::error::operation_aborted);
        co_return;
      }(),
      log_failure("stopped"));
  ctx.run();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "task `reader` failed: socket closed\n") << "no log subscriber: standard error";

  // With a log subscriber the failure is an error event instead.
  log::ScopedCapture capture;
  testing::internal::CaptureStderr();
  asio::co_spawn(ctx, fail("peer reset"), log_failure("writer"));
  ctx.restart();
  ctx.run();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  auto ev = capture.find("task failed");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->level, log::Level::Error);
  EXPECT_EQ(ev->target, "parlanx::rt");
  EXPECT_EQ(ev->field("task"), "writer");
  EXPECT_EQ(ev->field("error"), "peer reset");
}

}  // namespace
}  // namespace parlanx::rt
