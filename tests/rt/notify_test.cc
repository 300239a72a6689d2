// One-shot, watch and broadcast channels, and the Notify wake-up.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "rt/broadcast.h"
#include "rt/cancellation.h"
#include "rt/clock.h"
#include "rt/notify.h"
#include "rt/oneshot.h"
#include "rt/select.h"
#include "rt/spawn.h"
#include "rt/watch.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace parlanx::rt {
namespace {

// Exercises the channels and Notify mostly on one io_context run by the test's own thread. A
// coroutine is spawned and run until it waits; the test then sends, drops a handle or cancels, and
// runs the context again before it checks. Wake-ups pile up between those runs, so the order of
// the test's calls decides which one a coroutine sees first. Results come back through locals
// captured by reference, which must outlive the coroutines. The cases with real threads use
// atomics and join their threads before reading the final result.
TEST(Oneshot, DeliversOnceAndDroppedSenderReadsAsClosed) {
  asio::io_context ctx;
  {
    // A move-only payload: the value has to be moved through the channel, and a refused send has
    // to give ownership back.
    auto [tx, rx] = oneshot<std::unique_ptr<int>>();
    std::optional<std::unique_ptr<int>> got;
    // The callable is handed to co_spawn itself, which keeps it alive along with the coroutine, so
    // a temporary lambda with captures is fine here.
    asio::co_spawn(
        ctx, [&got, &rx = rx]() -> asio::awaitable<void> { got = co_await rx.recv(); },
        log_failure("recv"));
    run_until_idle(ctx);
    // An empty got could also mean that recv ended with nothing; the 42 that arrives further down
    // shows it was still waiting.
    EXPECT_FALSE(got);
    ASSERT_TRUE(tx.send(std::make_unique<int>(42)));
    // The receiver has been woken but has not run yet, so the refusal rests on the first send
    // having been made, not on its value having been taken.
    auto again = tx.send(std::make_unique<int>(43));
    ASSERT_FALSE(again) << "a second send is refused";
    EXPECT_EQ(*again.error(), 43);
    run_until_idle(ctx);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, 42);
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(tx); }
    // The sender was moved into a local that died with its block. That is the drop; tx itself
    // stays in scope, moved from.
    EXPECT_EQ(block_on(ctx, rx.recv()), std::nullopt);
  }
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto r = tx.send(5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), 5);
  }
}

// on_ready hands over what recv would: a value sent before or after the callback is given, or
// nothing once the sender is gone unsent; the callback runs once, where the value comes in, and
// a value sent on another thread reaches it there.
TEST(Oneshot, OnReadyHandsOverWhatRecvWould) {
  enum class Sender { SendsBefore, SendsAfter, DropsBefore, DropsAfter };
  const struct {
    Sender sender;
    std::optional<int> want;
  } kCases[] = {{Sender::SendsBefore, 7},
                {Sender::SendsAfter, 7},
                {Sender::DropsBefore, std::nullopt},
                {Sender::DropsAfter, std::nullopt}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.sender));
    auto [tx, rx] = oneshot<std::unique_ptr<int>>();
    int calls = 0;
    std::optional<int> got;
    // Counts calls apart from values: a dropped sender leaves got empty, and so would a callback
    // that never ran. The calls check tells the two apart.
    auto done = [&](std::optional<std::unique_ptr<int>> v) {
      ++calls;
      if (v && *v) got = **v;
    };
    if (c.sender == Sender::SendsBefore) {
      ASSERT_TRUE(tx.send(std::make_unique<int>(7)));
    }
    if (c.sender == Sender::DropsBefore) {
      auto gone = std::move(tx);
    }
    std::move(rx).on_ready(done);
    const bool before = c.sender == Sender::SendsBefore || c.sender == Sender::DropsBefore;
    // No io_context is involved: if the outcome is already there, the callback has run by the time
    // on_ready returns. For SendsBefore calls is 1 here, for SendsAfter it is 0 and becomes 1
    // inside the send below.
    EXPECT_EQ(calls, before ? 1 : 0);
    if (c.sender == Sender::SendsAfter) {
      ASSERT_TRUE(tx.send(std::make_unique<int>(7)));
    }
    if (c.sender == Sender::DropsAfter) {
      auto gone = std::move(tx);
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got, c.want);
  }
  // The receiver it took counts as there until the callback has run: a send is not refused.
  for (int round = 0; round < 50; ++round) {
    auto [tx, rx] = oneshot<int>();
    // Three outcomes stay distinct: -1 if the callback never ran, 0 if it ran without a value, 5
    // if it got the value. Atomic because the callback may run on the sender's thread.
    std::atomic<int> got{-1};
    std::thread sender([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(5)); });
    std::move(rx).on_ready([&got](std::optional<int> v) { got = v.value_or(0); });
    // After the join both the send and on_ready are over, so whichever came second has run the
    // callback, and got can be checked without waiting.
    sender.join();
    EXPECT_EQ(got.load(), 5);
  }
}

TEST(Watch, ReceiversSeeLatestValueAndWaitForChanges) {
  asio::io_context ctx;
  auto [tx, rx] = watch<std::string>("initial");
  // Subscribed before the first send and not read until the end, so the later sends are still
  // unseen for it.
  auto late = tx.subscribe();
  EXPECT_EQ(rx.get(), "initial");

  std::vector<std::string> seen;
  asio::co_spawn(
      ctx,
      [&seen, &rx = rx]() -> asio::awaitable<void> {
        while (co_await rx.changed()) seen.push_back(rx.get());
        // Reached when changed() yields false, so the marker shows that the loop ended by the
        // sender going away.
        seen.push_back("<closed>");
      },
      log_failure("watcher"));
  run_until_idle(ctx);
  EXPECT_TRUE(seen.empty()) << "the initial value counts as seen";

  tx.send("one");
  run_until_idle(ctx);
  tx.send("two");
  tx.send("three");  // the watcher only wakes for the latest
  run_until_idle(ctx);
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "three"}));

  // A plain get does not mark the value as seen: changed() still reports it right after.
  EXPECT_EQ(late.get(), "three");
  EXPECT_EQ(block_on(ctx, late.changed()), true) << "unseen changes complete at once";
  EXPECT_EQ(late.get_and_update(), "three");

  { auto gone = std::move(tx); }
  run_until_idle(ctx);
  EXPECT_EQ(seen.back(), "<closed>");
  EXPECT_EQ(block_on(ctx, late.changed()), false);
}

TEST(Broadcast, EveryReceiverGetsEveryValueAndLaggardsAreTold) {
  asio::io_context ctx;
  auto [tx, fast] = broadcast<int>(4);
  auto slow = tx.subscribe();

  std::vector<int> fast_got;
  asio::co_spawn(
      ctx,
      [&fast_got, &fast = fast]() -> asio::awaitable<void> {
        for (;;) {
          auto v = co_await fast.recv();
          if (!v) {
            // A lag would end up here too and fail the check, so this also proves that the fast
            // receiver never fell behind.
            EXPECT_EQ(v.error().kind, BroadcastRecvError::Kind::Closed);
            co_return;
          }
          fast_got.push_back(*v);
        }
      },
      log_failure("fast"));

  for (int i = 0; i < 10; ++i) {
    auto n = tx.send(i);
    ASSERT_TRUE(n);
    // Counts the subscribed receivers, not those that are reading: slow is included though it has
    // not received yet.
    EXPECT_EQ(*n, 2u);
    run_until_idle(ctx);  // the fast receiver keeps up
  }
  EXPECT_EQ(fast_got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  // The slow one read nothing; only the last 4 values are kept.
  auto lag = slow.try_recv();
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error().kind, BroadcastRecvError::Kind::Lagged);
  // Ten values were sent and four are kept, 6 to 9, so 0 to 5 are missed. Reporting the lag moves
  // the receiver to the oldest kept value, and the next read gives 6.
  EXPECT_EQ(lag.error().missed, 6u);
  EXPECT_EQ(lag.error().text(), "receiver lagged behind and missed 6 messages");
  std::vector<int> rest;
  while (auto v = slow.try_recv()) rest.push_back(*v);
  EXPECT_EQ(rest, (std::vector<int>{6, 7, 8, 9}));
  EXPECT_EQ(slow.try_recv().error().kind, BroadcastRecvError::Kind::Empty);

  auto fresh = tx.subscribe();
  EXPECT_EQ(fresh.try_recv().error().kind, BroadcastRecvError::Kind::Empty)
      << "a new receiver starts at the tail";

  { auto gone = std::move(tx); }
  run_until_idle(ctx);
  // With its backlog already read, the same call that gave Empty while the sender lived now gives
  // Closed.
  EXPECT_EQ(slow.try_recv().error().kind, BroadcastRecvError::Kind::Closed);
}

TEST(Broadcast, SendWithoutReceiversHandsValueBack) {
  BroadcastSender<std::string> tx(2);
  auto r = tx.send("nobody");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "nobody");
}

TEST(Broadcast, CancelledReceiveTakesNothing) {
  asio::io_context ctx;
  VirtualClock clock(ctx);
  auto [tx, rx] = broadcast<int>(2);
  // Unset means the select never ended, false that the receive won, true that the sleep did.
  std::optional<bool> timed_out;
  asio::co_spawn(
      ctx,
      [&, &rx = rx]() -> asio::awaitable<void> {
        auto ev = co_await select(rx.recv(), clock.sleep(5s));
        timed_out = std::holds_alternative<Elapsed>(ev);
      },
      log_failure("select"));
  clock.advance(5s);
  EXPECT_EQ(timed_out, true);
  ASSERT_TRUE(tx.send(1));
  EXPECT_EQ(rx.try_recv(), 1);
}

// A receive that was woken but lost its select before it ran takes nothing: the value stays for
// the next receive. The cancel is made before the send, so the other branch resumes first.
TEST(Notify, ReceiveWokenButLosingTakesNothing) {
  asio::io_context ctx;
  {
    SCOPED_TRACE("oneshot");
    auto [tx, rx] = oneshot<int>();
    CancellationToken stop;
    std::optional<bool> stopped;
    asio::co_spawn(
        ctx,
        [&, &rx = rx]() -> asio::awaitable<void> {
          stopped = std::holds_alternative<Cancelled>(co_await select(stop.cancelled(), rx.recv()));
        },
        log_failure("oneshot select"));
    // Both branches must be waiting before the cancel, or the select would not have a woken
    // receive that loses.
    run_until_idle(ctx);
    // Nothing runs between the cancel and the send, so both wake-ups are pending when the context
    // runs again.
    stop.cancel();
    ASSERT_TRUE(tx.send(9));
    run_until_idle(ctx);
    EXPECT_EQ(stopped, true);
    EXPECT_EQ(block_on(ctx, rx.recv()), 9);
  }
  {
    SCOPED_TRACE("watch");
    auto [tx, rx] = watch<int>(0);
    CancellationToken stop;
    std::optional<bool> stopped;
    asio::co_spawn(
        ctx,
        [&, &rx = rx]() -> asio::awaitable<void> {
          stopped =
              std::holds_alternative<Cancelled>(co_await select(stop.cancelled(), rx.changed()));
        },
        log_failure("watch select"));
    run_until_idle(ctx);
    stop.cancel();
    tx.send(1);
    run_until_idle(ctx);
    EXPECT_EQ(stopped, true);
    EXPECT_EQ(block_on(ctx, rx.changed()), true) << "the change is still unseen";
  }
  {
    SCOPED_TRACE("broadcast");
    auto [tx, rx] = broadcast<int>(4);
    CancellationToken stop;
    std::optional<bool> stopped;
    asio::co_spawn(
        ctx,
        [&, &rx = rx]() -> asio::awaitable<void> {
          stopped = std::holds_alternative<Cancelled>(co_await select(stop.cancelled(), rx.recv()));
        },
        log_failure("broadcast select"));
    run_until_idle(ctx);
    stop.cancel();
    // The send succeeds because rx stays subscribed although its receive is about to lose.
    ASSERT_TRUE(tx.send(3));
    run_until_idle(ctx);
    EXPECT_EQ(stopped, true);
    EXPECT_EQ(rx.try_recv(), 3);
  }
}

// A notify with nobody waiting is kept for the next wait; one notify wakes every waiter there is.
TEST(Notify, KeepsAnEarlyNotifyAndWakesEveryWaiter) {
  asio::io_context ctx;
  Notify wake;
  int woke = 0;
  // Unlike the lambdas passed to co_spawn, this one is called here, and its coroutines reach the
  // captures through the lambda object. It must therefore outlive them all.
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await wake.wait();
    ++woke;
  };
  wake.notify();
  wake.notify();  // kept once, not counted
  asio::co_spawn(ctx, waiter(), log_failure("early"));
  asio::co_spawn(ctx, waiter(), log_failure("second"));
  run_until_idle(ctx);
  EXPECT_EQ(woke, 1) << "the kept notify completes one wait";
  asio::co_spawn(ctx, waiter(), log_failure("third"));
  run_until_idle(ctx);
  // The second and third waiters are both parked by now, so woke goes from 1 to 3.
  wake.notify();
  run_until_idle(ctx);
  EXPECT_EQ(woke, 3) << "one notify wakes both waiters";
  asio::co_spawn(ctx, waiter(), log_failure("fourth"));
  run_until_idle(ctx);
  EXPECT_EQ(woke, 3) << "nothing was kept after a notify that woke waiters";
  wake.notify();
  run_until_idle(ctx);
  EXPECT_EQ(woke, 4);
}

// A wait that loses a select is gone from the list; one woken as it lost hands the wake on.
TEST(Notify, LosingWaitHandsTheWakeOn) {
  asio::io_context ctx;
  Notify wake;
  CancellationToken stop;
  std::optional<bool> stopped;
  // A tag type that gives the wait's branch of the select a name of its own in the result.
  struct Woken {};
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        stopped = std::holds_alternative<Cancelled>(
            co_await select(stop.cancelled(), named<Woken>(wake.wait())));
      },
      log_failure("select"));
  run_until_idle(ctx);
  stop.cancel();  // the cancel is queued before the wake, so the stop wins
  wake.notify();
  run_until_idle(ctx);
  EXPECT_EQ(stopped, true);
  bool woke = false;
  // There is no further notify from here on, so this wait can end only with the wake that the
  // losing one passed back.
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await wake.wait();
        woke = true;
      },
      log_failure("next"));
  run_until_idle(ctx);
  EXPECT_TRUE(woke) << "the wake the loser got is not lost";
}

// Notifies from another thread while the waiter loops on its condition: no wake is lost.
TEST(Notify, WakesAcrossThreads) {
  asio::io_context ctx;
  Notify wake;
  std::atomic<int> produced{0};
  constexpr int kItems = 2000;
  std::atomic<int> seen{0};
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        // The consumer catches up by the counter, not by the number of wakes. Say seen and
        // produced are both 10, and item 11 with its notify comes just before the wait: the notify
        // is kept, the wait ends at once and the loop finds 11.
        while (seen < kItems) {
          while (seen < produced.load()) ++seen;
          if (seen < kItems) co_await wake.wait();
        }
      },
      log_failure("consumer"));
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) {
      // Must come before the notify. The other way round, the consumer could use up the last wake,
      // still see the old count and wait forever.
      ++produced;
      wake.notify();
    }
  });
  // Keeps run() from returning should the context be out of work while the consumer waits for the
  // producer's thread.
  auto guard = asio::make_work_guard(ctx);
  std::thread runner([&] { ctx.run(); });
  producer.join();
  while (seen < kItems) std::this_thread::yield();
  // Released only once the consumer has seen all items; run() can then return and the runner be
  // joined before the locals it uses go away.
  guard.reset();
  runner.join();
  EXPECT_EQ(seen, kItems);
}

}  // namespace
}  // namespace parlanx::rt
