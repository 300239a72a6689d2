#include "rt/loop.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "rt/channel.h"
#include "rt/clock.h"
#include "rt/receive_until.h"
#include "rt/spawn.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace parlanx::rt {
namespace {

std::string ending(const LoopEnd& end) {
  if (std::holds_alternative<Cancelled>(end)) return "cancelled";
  if (std::holds_alternative<Draining>(end)) return "draining";
  return "exited";
}

struct LoopTest : ::testing::Test {
  asio::io_context ctx;
  VirtualClock clock{ctx};
  CancellationToken cancel;
  DrainSignal drain;
  std::unique_ptr<BoundedChannel<int>> inbound = std::make_unique<BoundedChannel<int>>(8);
  std::vector<int> served;
  std::optional<LoopEnd> end;

  // A loop over `inbound` whose body awaits a second per item and breaks on 0 or a close.
  void start() {
    asio::co_spawn(
        ctx,
        [this]() -> asio::awaitable<void> {
          end = co_await loop_until_stopped(
              cancel, drain, [this] { return inbound->recv(); },
              [this](std::optional<int> v) -> asio::awaitable<Flow> {
                if (!v || *v == 0) co_return Flow::Break;
                co_await clock.sleep_for(1s);
                served.push_back(*v);
                co_return Flow::Continue;
              });
        },
        log_failure("loop"));
    clock.run_until_idle();
  }
};

TEST_F(LoopTest, ServesEventsUntilWhatEndsIt) {
  const struct {
    const char* name;
    void (*stop)(LoopTest&);
    const char* ending;
  } kCases[] = {
      {"cancel", [](LoopTest& t) { t.cancel.cancel(); }, "cancelled"},
      {"drain", [](LoopTest& t) { t.drain.start(); }, "draining"},
      {"body", [](LoopTest& t) { ASSERT_TRUE(t.inbound->try_send(0)); }, "exited"},
      {"close", [](LoopTest& t) { t.inbound->close(); }, "exited"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    cancel = CancellationToken();
    drain = DrainSignal();
    inbound = std::make_unique<BoundedChannel<int>>(8);
    served.clear();
    end.reset();
    start();
    ASSERT_TRUE(inbound->try_send(1));
    ASSERT_TRUE(inbound->try_send(2));
    clock.advance(2s);
    EXPECT_EQ(served, (std::vector<int>{1, 2}));
    EXPECT_FALSE(end);
    c.stop(*this);
    clock.run_until_idle();
    ASSERT_TRUE(end);
    EXPECT_EQ(ending(*end), c.ending);
  }
}

// A stop that comes while the body runs lets the body end and is seen before the next wait,
// even with events ready; the drain is seen before the token.
TEST_F(LoopTest, StopDuringTheBodyWinsOverReadyEvents) {
  start();
  ASSERT_TRUE(inbound->try_send(1));
  ASSERT_TRUE(inbound->try_send(2));
  clock.run_until_idle();
  cancel.cancel();
  drain.start();
  clock.advance(1s);
  ASSERT_TRUE(end);
  EXPECT_EQ(ending(*end), "draining");
  EXPECT_EQ(served, std::vector<int>{1}) << "the body in progress ended, the next never began";
  EXPECT_EQ(inbound->try_recv(), 2) << "the ready event stays where it was";
}

// With a poll, ready events are served without a wait; the wait takes over when poll has none.
TEST_F(LoopTest, PollServesReadyEventsWithoutWaiting) {
  int polled = 0;
  std::vector<int> got;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        end = co_await loop_until_stopped(
            cancel, drain,
            [&](std::optional<int>& out) {
              auto v = inbound->try_recv();
              if (!v) return false;
              ++polled;
              out = *v;
              return true;
            },
            [&] { return inbound->recv(); },
            [&](std::optional<int> v) {
              got.push_back(v.value_or(-1));
              return v ? Flow::Continue : Flow::Break;
            });
      },
      log_failure("poll loop"));
  ASSERT_TRUE(inbound->try_send(1));
  ASSERT_TRUE(inbound->try_send(2));
  clock.run_until_idle();
  EXPECT_EQ(polled, 2);
  ASSERT_TRUE(inbound->try_send(3));  // taken by the wait
  ASSERT_TRUE(inbound->try_send(4));  // then polled
  clock.run_until_idle();
  EXPECT_EQ(polled, 3) << "after a wait, the next event is polled again";
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
  inbound->close();
  clock.run_until_idle();
  ASSERT_TRUE(end);
  EXPECT_EQ(ending(*end), "exited");
}

// A stop set from another thread while a loop checks it and parks is never missed: every loop
// ends, whether it saw the stop in its check or was woken in its wait.
TEST(LoopStop, StopFromAnotherThreadEndsEveryLoop) {
  const struct {
    const char* name;
    void (*stop)(const CancellationToken&, const DrainSignal&);
    const char* ending;
  } cases[] = {
      {"cancel", [](const CancellationToken& c, const DrainSignal&) { c.cancel(); }, "cancelled"},
      {"drain", [](const CancellationToken&, const DrainSignal& d) { d.start(); }, "draining"},
  };
  constexpr int kLoops = 400;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedChannel<int> idle(1);  // nothing is ever sent: only the stop ends a loop
    std::atomic<int> ended{0};
    std::atomic<int> wrong{0};
    asio::thread_pool pool(2);
    for (int i = 0; i < kLoops; ++i) {
      CancellationToken cancel;
      DrainSignal drain;
      asio::co_spawn(
          pool,
          [&, cancel, drain]() -> asio::awaitable<void> {
            LoopEnd end = co_await loop_until_stopped(
                cancel, drain, [&] { return idle.recv(); },
                [](std::optional<int>) { return Flow::Continue; });
            if (ending(end) != c.ending) ++wrong;
            ++ended;
          },
          log_failure("loop"));
      c.stop(cancel, drain);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ended.load() < kLoops && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ended.load(), kLoops);
    EXPECT_EQ(wrong.load(), 0);
    pool.join();
  }
}

// The loop over a source whose wait ends on the flags itself: while it waits, whichever of a
// stop, an event, the source's end or the body's own end comes first ends the wait; a stop is
// seen before the next event is taken, and nothing taken is lost: each event is served once, in
// order, or left in the channel.
TEST_F(LoopTest, IntoFormEndsOnWhatComesFirst) {
  enum class Order { StopAlone, StopThenEvents, EventsThenStop };
  auto cancel_it = [](LoopTest& t) { t.cancel.cancel(); };
  auto drain_it = [](LoopTest& t) { t.drain.start(); };
  const struct {
    const char* name;
    void (*stop)(LoopTest&);
    Order order;
    const char* ending;
    std::vector<int> served;
    std::vector<int> left;  // still in the channel afterwards
  } kCases[] = {
      {"cancel while waiting", cancel_it, Order::StopAlone, "cancelled", {1, 2}, {}},
      {"drain while waiting", drain_it, Order::StopAlone, "draining", {1, 2}, {}},
      {"close while waiting",
       [](LoopTest& t) { t.inbound->close(); },
       Order::StopAlone,
       "exited",
       {1, 2},
       {}},
      {"body while waiting",
       [](LoopTest& t) { ASSERT_TRUE(t.inbound->try_send(0)); },
       Order::StopAlone,
       "exited",
       {1, 2},
       {}},
      {"cancel, then events", cancel_it, Order::StopThenEvents, "cancelled", {1, 2}, {3, 4}},
      // While it waits, the first stop to come ends the wait, whichever it is.
      {"cancel and drain, then events",
       [](LoopTest& t) {
         t.cancel.cancel();
         t.drain.start();
       },
       Order::StopThenEvents,
       "cancelled",
       {1, 2},
       {3, 4}},
      // The first event wakes the wait before the stop comes: it is served, the next is not.
      {"events, then cancel", cancel_it, Order::EventsThenStop, "cancelled", {1, 2, 3}, {4}},
      {"events, then drain", drain_it, Order::EventsThenStop, "draining", {1, 2, 3}, {4}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    cancel = CancellationToken();
    drain = DrainSignal();
    inbound = std::make_unique<BoundedChannel<int>>(8);
    served.clear();
    end.reset();
    using Slot = std::optional<int>;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          end = co_await loop_until_stopped_into<Slot>(
              cancel, drain, [](Slot&) { return Polled::None; },
              [&](Slot& out, FlagWait<Draining> d, FlagWait<Cancelled> k) {
                return receive_until(*inbound, out, std::move(d), std::move(k));
              },
              [&](Slot v) {
                if (!v || *v == 0) return Flow::Break;
                served.push_back(*v);
                return Flow::Continue;
              });
        },
        log_failure("into loop"));
    clock.run_until_idle();
    ASSERT_TRUE(inbound->try_send(1));
    ASSERT_TRUE(inbound->try_send(2));
    clock.run_until_idle();
    EXPECT_EQ(served, (std::vector<int>{1, 2}));
    ASSERT_FALSE(end);
    // In one step, while the loop waits.
    asio::post(ctx, [&] {
      if (c.order != Order::EventsThenStop) c.stop(*this);
      if (c.order != Order::StopAlone) {
        ASSERT_TRUE(inbound->try_send(3));
        ASSERT_TRUE(inbound->try_send(4));
      }
      if (c.order == Order::EventsThenStop) c.stop(*this);
    });
    clock.run_until_idle();
    ASSERT_TRUE(end);
    EXPECT_EQ(ending(*end), c.ending);
    EXPECT_EQ(served, c.served);
    std::vector<int> left;
    while (auto v = inbound->try_recv()) left.push_back(*v);
    EXPECT_EQ(left, c.left);
  }
}

// A poll that answers Yield lets the other tasks of the executor run before the wait, even
// when the wait would find an event ready; Event serves the poll's event with no wait at all.
TEST_F(LoopTest, IntoFormPollServesOrYields) {
  using Slot = std::optional<int>;
  std::vector<std::string> order;
  int polls = 0;
  int waits = 0;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        end = co_await loop_until_stopped_into<Slot>(
            cancel, drain,
            [&](Slot& out) {
              ++polls;
              if (polls == 1) {
                out = 7;  // served without a wait
                return Polled::Event;
              }
              return polls == 2 ? Polled::Yield : Polled::None;
            },
            [&](Slot& out, FlagWait<Draining> d, FlagWait<Cancelled> k) {
              ++waits;
              return receive_until(*inbound, out, std::move(d), std::move(k));
            },
            [&](Slot v) {
              order.push_back(v ? std::to_string(*v) : "end");
              return v ? Flow::Continue : Flow::Break;
            });
      },
      log_failure("yield loop"));
  ASSERT_TRUE(inbound->try_send(8));  // ready for the wait after the yield
  // Queued behind the loop's first turn: it runs before the event 8 only if the loop yields.
  asio::post(ctx, [&] { order.push_back("other task"); });
  clock.run_until_idle();
  EXPECT_EQ(order, (std::vector<std::string>{"7", "other task", "8"}));
  EXPECT_EQ(waits, 2) << "the wait that took 8, and the one parked now";
  inbound->close();
  clock.run_until_idle();
  ASSERT_TRUE(end);
  EXPECT_EQ(ending(*end), "exited");
  EXPECT_EQ(order.back(), "end");
}

// A stop set from another thread while loops of the form without select check it and park:
// every loop ends, with the stop that was set.
TEST(LoopStop, StopFromAnotherThreadEndsEveryIntoLoop) {
  const struct {
    const char* name;
    void (*stop)(const CancellationToken&, const DrainSignal&);
    const char* ending;
  } cases[] = {
      {"cancel", [](const CancellationToken& c, const DrainSignal&) { c.cancel(); }, "cancelled"},
      {"drain", [](const CancellationToken&, const DrainSignal& d) { d.start(); }, "draining"},
  };
  constexpr int kLoops = 400;
  using Slot = std::optional<int>;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedChannel<int> idle(1);  // nothing is ever sent: only the stop ends a loop
    std::atomic<int> ended{0};
    std::atomic<int> wrong{0};
    asio::thread_pool pool(2);
    for (int i = 0; i < kLoops; ++i) {
      CancellationToken cancel;
      DrainSignal drain;
      asio::co_spawn(
          pool,
          [&, cancel, drain]() -> asio::awaitable<void> {
            LoopEnd end = co_await loop_until_stopped_into<Slot>(
                cancel, drain, [](Slot&) { return Polled::None; },
                [&](Slot& out, FlagWait<Draining> d, FlagWait<Cancelled> k) {
                  return receive_until(idle, out, std::move(d), std::move(k));
                },
                [](Slot) { return Flow::Continue; });
            if (ending(end) != c.ending) ++wrong;
            ++ended;
          },
          log_failure("into loop"));
      c.stop(cancel, drain);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ended.load() < kLoops && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    EXPECT_EQ(ended.load(), kLoops);
    EXPECT_EQ(wrong.load(), 0);
    pool.join();
  }
}

}  // namespace
}  // namespace parlanx::rt
