#include "rt/race.h"

#include <atomic>
#include <optional>
#include <stdexcept>
#include <variant>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

#include "rt/cancellation.h"
#include "rt/channel.h"
#include "rt/clock.h"
#include "rt/drain.h"
#include "rt/join_set.h"
#include "rt/spawn.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace parlanx::rt {
namespace {

using Outcome = std::variant<int, Elapsed, Draining, Cancelled>;

// What the raced operation went through.
struct OpLog {
  bool started = false;
  bool stopped = false;  // its wait ended by cancellation
  bool alive = false;    // its frame exists
};

// sleepy sleeps `d` on `clock`, then yields 7 (or throws when `fail`).
asio::awaitable<int> sleepy(Clock& clock, Duration d, OpLog& log, bool fail = false) {
  log.started = true;
  struct Alive {
    bool& b;
    explicit Alive(bool& b) : b(b) { b = true; }
    ~Alive() { b = false; }
  } alive(log.alive);
  try {
    co_await clock.sleep_for(d);
  } catch (...) {
    log.stopped = true;
    throw;
  }
  if (fail) throw std::runtime_error("op broke");
  co_return 7;
}

struct RaceTest : ::testing::Test {
  asio::io_context ctx;
  VirtualClock clock{ctx};
  DrainSignal drain;
  CancellationToken cancel;
  OpLog log;
  std::optional<Outcome> out;
  std::exception_ptr error;
  asio::cancellation_signal caller;

  void start(Duration op_takes, Duration deadline_in, bool fail = false) {
    asio::co_spawn(
        ctx,
        [this, op_takes, deadline_in, fail]() -> asio::awaitable<void> {
          auto racing = race(sleepy(clock, op_takes, log, fail), clock,
                             deadline_after(clock.now(), deadline_in), drain.started(),
                             cancel.cancelled());
          out = co_await std::move(racing);
        },
        asio::bind_cancellation_slot(caller.slot(), [this](std::exception_ptr e) { error = e; }));
    clock.run_until_idle();
  }
};

// Whatever comes first ends the race; a deadline or a flag stops the operation, and the race
// returns only once its frame is gone. Nothing stays armed: no sleeper is left on the clock.
TEST_F(RaceTest, FirstToComeWins) {
  enum class Stop { None, Drain, Cancel };
  const struct {
    const char* name;
    Duration op_takes;
    Duration deadline_in;
    Stop at_2s;
    std::size_t winner;
  } kCases[] = {
      {"operation", 1s, 5s, Stop::None, 0},
      {"deadline", 10s, 5s, Stop::None, 1},
      {"drain", 10s, 5s, Stop::Drain, 2},
      {"cancel", 10s, 5s, Stop::Cancel, 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    drain = DrainSignal();
    cancel = CancellationToken();
    log = OpLog();
    out.reset();
    start(c.op_takes, c.deadline_in);
    EXPECT_TRUE(log.started);
    clock.advance(2s);
    if (c.at_2s == Stop::Drain) drain.start();
    if (c.at_2s == Stop::Cancel) cancel.cancel();
    clock.run_until_idle();
    clock.advance(10s);
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(error);
    EXPECT_EQ(out->index(), c.winner);
    if (c.winner == 0) {
      EXPECT_EQ(std::get<int>(*out), 7);
    }
    EXPECT_EQ(log.stopped, c.winner != 0);
    EXPECT_FALSE(log.alive);
    EXPECT_EQ(clock.num_sleepers(), 0u);
  }
}

// A flag already set, or a deadline already passed, wins before the operation starts.
TEST_F(RaceTest, WhatHasHappenedWinsWithoutStarting) {
  drain.start();
  start(1s, 5s);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(std::holds_alternative<Draining>(*out));
  EXPECT_FALSE(log.started);

  drain = DrainSignal();
  out.reset();
  start(1s, 0s);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(std::holds_alternative<Elapsed>(*out));
  EXPECT_FALSE(log.started);
}

TEST_F(RaceTest, WinningThrowIsRethrown) {
  start(1s, 5s, /*fail=*/true);
  clock.advance(1s);
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), std::runtime_error);
  EXPECT_FALSE(out.has_value());
}

// Cancelling the caller stops the operation and ends the race with operation_aborted.
TEST_F(RaceTest, CancelledCallerStopsTheOperation) {
  start(10s, 5s);
  ASSERT_TRUE(log.alive);
  caller.emit(asio::cancellation_type::terminal);
  clock.run_until_idle();
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_TRUE(log.stopped);
  EXPECT_FALSE(log.alive);
  EXPECT_EQ(clock.num_sleepers(), 0u);
}

TEST(Alarm, FiresAtItsTimeUnlessCancelled) {
  asio::io_context ctx;
  VirtualClock clock(ctx);
  int rung = 0;
  Alarm alarm(clock, ctx.get_executor(), clock.now() + 5s, [&] { ++rung; });
  Alarm cancelled(clock, ctx.get_executor(), clock.now() + 5s, [&] { rung += 100; });
  clock.run_until_idle();
  cancelled.cancel();
  clock.advance(4s);
  EXPECT_EQ(rung, 0);
  clock.advance(1s);
  EXPECT_EQ(rung, 1);
  clock.advance(10s);
  EXPECT_EQ(rung, 1);
  EXPECT_EQ(clock.num_sleepers(), 0u);
}

// On the system clock the alarm is a plain timer: one whose time has passed rings at once, and
// a cancelled one leaves the context nothing to wait for.
TEST(Alarm, SystemClock) {
  asio::io_context ctx;
  int rung = 0;
  Alarm passed(system_clock(), ctx.get_executor(), system_clock().now() - 1s, [&] { ++rung; });
  Alarm far(system_clock(), ctx.get_executor(), system_clock().now() + 1h, [&] { rung += 100; });
  far.cancel();
  ctx.run_for(10s);
  EXPECT_TRUE(ctx.stopped()) << "a cancelled alarm kept the context waiting";
  EXPECT_EQ(rung, 1);
}

// A race on the system clock that a flag wins leaves no timer behind.
TEST(Race, SystemClockFlagWins) {
  asio::io_context ctx;
  auto [tx, rx] = bounded_channel<int>(1);
  CancellationToken cancel;
  std::optional<std::variant<std::optional<int>, Elapsed, Cancelled>> out;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto racing = race(rx.recv(), system_clock(), system_clock().now() + 1h, cancel.cancelled());
        out = co_await std::move(racing);
      },
      log_failure("race"));
  ctx.poll();
  EXPECT_FALSE(out.has_value());
  cancel.cancel();
  ctx.run_for(10s);
  EXPECT_TRUE(ctx.stopped()) << "the race left its timer armed";
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(std::holds_alternative<Cancelled>(*out));
  // The receive that lost took nothing.
  ASSERT_TRUE(tx.try_send(5).has_value());
  EXPECT_EQ(rx.try_recv().value_or(0), 5);
}

// consume takes items under a race with a stop flag until the flag wins or the channel ends.
asio::awaitable<void> consume(Receiver<int> rx, CancellationToken stop, std::atomic<long>& sum,
                              std::atomic<int>& count) {
  for (;;) {
    auto racing = race(rx.recv(), system_clock(), system_clock().now() + 1h, stop.cancelled());
    auto ev = co_await std::move(racing);
    auto* got = std::get_if<std::optional<int>>(&ev);
    if (!got || !*got) co_return;
    sum += **got;
    ++count;
  }
}

asio::awaitable<void> produce(Sender<int> tx, int from, int to) {
  for (int i = from; i <= to; ++i) {
    auto sending = tx.send(i);
    if (!co_await std::move(sending)) co_return;
  }
}

// Consumers on four threads, on strands and on the pool itself, stopped wherever they are: every
// item is taken once, by a receive that won, or is still in the channel.
TEST(Race, NoItemLostUnderConcurrentStop) {
  constexpr int kItems = 2000;
  asio::thread_pool pool(4);
  auto [tx, rx] = bounded_channel<int>(4);
  CancellationToken stop;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  for (int c = 0; c < 4; ++c) {
    if (c % 2)
      asio::co_spawn(asio::make_strand(pool), consume(rx, stop, sum, count), log_failure("consume"));
    else
      asio::co_spawn(pool, consume(rx, stop, sum, count), log_failure("consume"));
  }
  JoinSet producers(pool.get_executor());
  producers.spawn(produce(tx, 1, kItems));  // tx stays open: the consumers end by the flag
  block_on_executor(pool.get_executor(), producers.join());
  stop.cancel();
  pool.join();
  long left_sum = 0;
  int left = 0;
  while (auto v = rx.try_recv()) {
    left_sum += *v;
    ++left;
  }
  EXPECT_EQ(count.load() + left, kItems);
  EXPECT_EQ(sum.load() + left_sum, long(kItems) * (kItems + 1) / 2);
}

}  // namespace
}  // namespace parlanx::rt
