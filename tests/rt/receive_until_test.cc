#include "rt/receive_until.h"

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

#include "rt/cancellation.h"
#include "rt/channel.h"
#include "rt/clock.h"
#include "rt/drain.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace parlanx::rt {
namespace {

using UntilOutcome = std::variant<Taken, Draining, Cancelled>;

bool was_aborted(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

// One receive_until on a channel of strings under a drain and a token, started on `ctx`.
struct ReceiveUntilTest : ::testing::Test {
  asio::io_context ctx;
  DrainSignal drain;
  CancellationToken cancel;
  std::optional<std::pair<Sender<std::string>, Receiver<std::string>>> ch{
      bounded_channel<std::string>(4)};
  std::optional<std::string> got;
  std::optional<UntilOutcome> out;
  std::exception_ptr error;
  asio::cancellation_signal caller;

  Sender<std::string>& tx() { return ch->first; }
  Receiver<std::string>& rx() { return ch->second; }

  void start() {
    asio::co_spawn(
        ctx,
        [this]() -> asio::awaitable<void> {
          auto receiving = receive_until(rx(), got, drain.started(), cancel.cancelled());
          out = co_await std::move(receiving);
        },
        asio::bind_cancellation_slot(caller.slot(), [this](std::exception_ptr e) { error = e; }));
    ctx.restart();
    ctx.poll();
  }
};

// What is there before the wait decides at once, flags before the channel and the first flag
// before the second; a flag that wins leaves a queued item in the channel.
TEST_F(ReceiveUntilTest, WhatIsThereAtOnceDecides) {
  enum class Then { Nothing, Item, Close, ItemThenClose };
  const struct {
    const char* name;
    bool drain_set;
    bool cancel_set;
    Then then;
    std::size_t winner;
    bool item;  // Taken's value, when the channel wins
    bool left;  // an item still queued afterwards
  } kCases[] = {
      {"item queued", false, false, Then::Item, 0, true, false},
      {"closed empty", false, false, Then::Close, 0, false, false},
      {"closed with an item", false, false, Then::ItemThenClose, 0, true, false},
      {"drain set, item queued", true, false, Then::Item, 1, false, true},
      {"cancel set, item queued", false, true, Then::Item, 2, false, true},
      {"both flags set", true, true, Then::Nothing, 1, false, false},
      {"cancel set, closed", false, true, Then::Close, 2, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    drain = DrainSignal();
    cancel = CancellationToken();
    ch.emplace(bounded_channel<std::string>(4));
    got.reset();
    out.reset();
    if (c.drain_set) drain.start();
    if (c.cancel_set) cancel.cancel();
    if (c.then == Then::Item || c.then == Then::ItemThenClose) {
      ASSERT_TRUE(tx().try_send("a"));
    }
    if (c.then == Then::Close || c.then == Then::ItemThenClose) rx().close();
    start();
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(error);
    EXPECT_EQ(out->index(), c.winner);
    if (c.winner == 0) {
      EXPECT_EQ(std::get<Taken>(*out).item, c.item);
      EXPECT_EQ(got.has_value(), c.item);
      if (c.item) {
        EXPECT_EQ(*got, "a");
      }
    } else {
      EXPECT_FALSE(got.has_value());
    }
    EXPECT_EQ(rx().size(), c.left ? 1u : 0u);
  }
}

// While it waits, whichever comes first ends it: an item, the channel's end, or a flag; a flag
// takes nothing, and an item sent after it stays for the next receive.
TEST_F(ReceiveUntilTest, WhateverComesFirstWhileWaiting) {
  enum class Event { Item, Close, Drain, Cancel };
  const struct {
    const char* name;
    Event event;
    std::size_t winner;
  } kCases[] = {
      {"item", Event::Item, 0},
      {"close", Event::Close, 0},
      {"drain", Event::Drain, 1},
      {"cancel", Event::Cancel, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    drain = DrainSignal();
    cancel = CancellationToken();
    ch.emplace(bounded_channel<std::string>(4));
    got.reset();
    out.reset();
    start();
    ASSERT_FALSE(out.has_value());
    switch (c.event) {
      case Event::Item:
        ASSERT_TRUE(tx().try_send("b"));
        break;
      case Event::Close:
        rx().close();
        break;
      case Event::Drain:
        drain.start();
        break;
      case Event::Cancel:
        cancel.cancel();
        break;
    }
    ctx.restart();
    ctx.poll();
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(error);
    EXPECT_EQ(out->index(), c.winner);
    if (c.event == Event::Item) {
      EXPECT_TRUE(std::get<Taken>(*out).item);
      EXPECT_EQ(got, "b");
    } else {
      EXPECT_FALSE(got.has_value());
      if (c.event == Event::Close) {
        EXPECT_FALSE(std::get<Taken>(*out).item);
      }
    }
    if (c.event == Event::Drain || c.event == Event::Cancel) {
      ASSERT_TRUE(tx().try_send("later"));
      auto left = rx().try_recv();
      ASSERT_TRUE(left.has_value());
      EXPECT_EQ(*left, "later");
    }
  }
}

// A receive whose caller is cancelled takes nothing, also when the channel's wake was already
// on its way: that wake goes on to the next receiver, which gets the item.
TEST_F(ReceiveUntilTest, CancelledCallerTakesNothingAndHandsTheWakeOn) {
  for (const bool send_first : {false, true}) {
    SCOPED_TRACE(send_first ? "wake on its way" : "still parked");
    ch.emplace(bounded_channel<std::string>(4));
    got.reset();
    out.reset();
    error = nullptr;
    start();
    std::optional<std::string> other;
    asio::co_spawn(
        ctx, [this, &other]() -> asio::awaitable<void> { other = co_await rx().recv(); },
        asio::detached);
    ctx.restart();
    ctx.poll();
    // In one step: the item goes to the first receiver in line (this one) and then its caller
    // is cancelled, or the other way round.
    asio::post(ctx, [&] {
      if (send_first) {
        ASSERT_TRUE(tx().try_send("c"));
      }
      caller.emit(asio::cancellation_type::terminal);
      if (!send_first) {
        ASSERT_TRUE(tx().try_send("c"));
      }
    });
    ctx.restart();
    ctx.poll();
    EXPECT_FALSE(out.has_value());
    EXPECT_TRUE(was_aborted(error));
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(other, "c");
  }
}

// The timed form: whichever of an item, the deadline or the flag comes first ends the wait;
// the deadline takes nothing, and nothing stays armed on the clock afterwards.
TEST(ReceiveUntilTimed, FirstOfItemDeadlineAndFlag) {
  enum class Event { Item, Deadline, Cancel, Close };
  const struct {
    const char* name;
    Event event;
    std::size_t winner;
  } kCases[] = {
      {"item", Event::Item, 0},
      {"close", Event::Close, 0},
      {"deadline", Event::Deadline, 1},
      {"cancel", Event::Cancel, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    VirtualClock clock{ctx};
    CancellationToken cancel;
    auto [tx, rx] = bounded_channel<std::string>(4);
    std::optional<std::string> got;
    std::optional<std::variant<Taken, Elapsed, Cancelled>> out;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          auto receiving =
              receive_until(rx, got, clock, deadline_after(clock.now(), 5s), cancel.cancelled());
          out = co_await std::move(receiving);
        },
        asio::detached);
    clock.run_until_idle();
    ASSERT_FALSE(out.has_value());
    clock.advance(2s);
    if (c.event == Event::Item) {
      ASSERT_TRUE(tx.try_send("d"));
    }
    if (c.event == Event::Close) rx.close();
    if (c.event == Event::Cancel) cancel.cancel();
    clock.run_until_idle();
    if (c.event == Event::Deadline) {
      EXPECT_FALSE(out.has_value());
      clock.advance(3s);
      clock.run_until_idle();
    }
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->index(), c.winner);
    EXPECT_EQ(got.has_value(), c.event == Event::Item);
    EXPECT_EQ(clock.num_sleepers(), 0u);
    if (c.event != Event::Close) {
      ASSERT_TRUE(tx.try_send("later"));
      EXPECT_EQ(rx.size(), 1u);
    }
  }
}

// Under threads, with flags set and items sent at the same time, every item is received once:
// by a receive that won, or left in the channel.
TEST(ReceiveUntilRace, NoItemIsLostOrTakenTwice) {
  asio::thread_pool pool(4);
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    auto [tx, rx] = bounded_channel<int>(8);
    CancellationToken cancel;
    std::atomic<int> received{0};
    std::atomic<int> done{0};
    constexpr int kReceivers = 3;
    for (int r = 0; r < kReceivers; ++r) {
      asio::co_spawn(
          pool,
          [rx = rx, cancel, &received]() mutable -> asio::awaitable<void> {
            for (;;) {
              std::optional<int> item;
              auto receiving = receive_until(rx, item, cancel.cancelled());
              auto ev = co_await std::move(receiving);
              if (std::holds_alternative<Cancelled>(ev)) co_return;
              if (!std::get<Taken>(ev).item) co_return;
              received.fetch_add(1);
            }
          },
          [&done](std::exception_ptr) { done.fetch_add(1); });
    }
    constexpr int kItems = 6;
    std::thread sender([&tx = tx] {
      for (int i = 0; i < kItems; ++i) (void)tx.try_send(i);
    });
    std::thread stopper([cancel] { cancel.cancel(); });
    sender.join();
    stopper.join();
    while (done.load() < kReceivers) std::this_thread::yield();
    int left = 0;
    while (rx.try_recv()) ++left;
    ASSERT_EQ(received.load() + left, kItems) << "round " << round;
  }
  pool.join();
}

}  // namespace
}  // namespace parlanx::rt
