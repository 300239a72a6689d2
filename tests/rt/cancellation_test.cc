/*
 * Checks a token whose cancel spreads down a tree of children and wakes the coroutines waiting on
 * it. The cases that use an io_context run it until idle to park their waiters, cancel, then run
 * it again to see who resumed; the last case cancels from a separate thread while a pool runs the
 * waiters. Cancelling the token is kept apart from cancelling one coroutine's wait through an Asio
 * signal.
 */
#include "rt/cancellation.h"

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "rt/clock.h"
#include "rt/spawn.h"

namespace asio = boost::asio;

namespace parlanx::rt {
namespace {

TEST(CancellationToken, ParentReachesDescendantsButNotTheOtherWay) {
  CancellationToken root;
  CancellationToken copy = root;
  CancellationToken a = root.child();
  CancellationToken b = root.child();
  CancellationToken a1 = a.child();

  a.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_TRUE(a1.is_cancelled()) << "a child follows its parent";
  EXPECT_FALSE(root.is_cancelled()) << "a child's cancel does not touch the parent";
  EXPECT_FALSE(b.is_cancelled()) << "nor its siblings";

  copy.cancel();  // copies share one state
  EXPECT_TRUE(root.is_cancelled());
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled()) << "a child of a cancelled token starts cancelled";
}

TEST(CancellationToken, CancelWakesEveryWaiterIncludingChildren) {
  asio::io_context ctx;
  CancellationToken root;
  CancellationToken kid = root.child();
  int woken = 0;
  // The token comes by value, so each coroutine frame keeps its own handle; woken is reached
  // through the lambda object, which must outlive the coroutines.
  auto waiter = [&](CancellationToken t) -> asio::awaitable<void> {
    co_await t.cancelled();
    ++woken;
  };
  for (int i = 0; i < 3; ++i) asio::co_spawn(ctx, waiter(root), log_failure("root waiter"));
  asio::co_spawn(ctx, waiter(kid), log_failure("child waiter"));
  run_until_idle(ctx);
  EXPECT_EQ(woken, 0);
  root.cancel();
  run_until_idle(ctx);
  // Three waiters on root plus one on kid, though only root was cancelled.
  EXPECT_EQ(woken, 4);
  // Already cancelled: completes at once.
  block_on(ctx, waiter(kid));
  EXPECT_EQ(woken, 5);
}

// The wait is an Asio operation: cancelling it throws operation_aborted and leaves the token
// alone. Its awaitable form does the same.
TEST(CancellationToken, WaitHonoursOperationCancellation) {
  for (bool as_awaitable : {false, true}) {
    SCOPED_TRACE(as_awaitable ? "awaitable" : "operation");
    asio::io_context ctx;
    CancellationToken t;
    asio::cancellation_signal stop;
    // Empty while the wait is pending, false if it completed normally, true if it threw
    // operation_aborted.
    std::optional<bool> aborted;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          try {
            if (as_awaitable) {
              asio::awaitable<Cancelled> a = t.cancelled();
              co_await std::move(a);
            } else {
              co_await t.cancelled();
            }
            aborted = false;
          } catch (const boost::system::system_error& e) {
            aborted = e.code() == asio::error::operation_aborted;
          }
        },
        asio::bind_cancellation_slot(stop.slot(), log_failure("waiter")));
    run_until_idle(ctx);
    EXPECT_FALSE(aborted);
    stop.emit(asio::cancellation_type::terminal);
    run_until_idle(ctx);
    EXPECT_EQ(aborted, true);
    EXPECT_FALSE(t.is_cancelled());
  }
}

TEST(CancellationToken, DroppedChildrenAreNotKept) {
  CancellationToken root;
  for (int i = 0; i < 1000; ++i) {
    CancellationToken temp = root.child();
    temp.cancel();
  }
  CancellationToken kept = root.child();
  root.cancel();
  EXPECT_TRUE(kept.is_cancelled());
}

TEST(CancellationToken, CancelFromAnotherThreadWakesPoolWaiters) {
  asio::thread_pool pool(4);
  CancellationToken root;
  std::atomic<int> woken{0};
  for (int i = 0; i < 32; ++i) {
    // Even passes wait on root itself, odd ones on a fresh child: 16 of each. After the pass, only
    // the lambda's copy still holds that child.
    CancellationToken t = i % 2 ? root.child() : root;
    asio::co_spawn(
        pool,
        [t, &woken]() -> asio::awaitable<void> {
          co_await t.cancelled();
          ++woken;
        },
        log_failure("waiter"));
  }
  // Some waiters may not have parked yet; they find the token already cancelled and complete at
  // once, so the count doesn't depend on timing.
  std::thread canceller([&] { root.cancel(); });
  canceller.join();
  // Returns once every spawned coroutine has finished, so a lost wake would show as a hang here,
  // not as a low count.
  pool.join();
  EXPECT_EQ(woken.load(), 32);
}

}  // namespace
}  // namespace parlanx::rt
