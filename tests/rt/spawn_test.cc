#include "rt/spawn.h"

#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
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
