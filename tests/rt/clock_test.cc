/*
 * Checks sleeping on two clocks: a VirtualClock, whose time moves when a test calls advance, and
 * the system clock, which waits for real. Tests spawn coroutines on an io_context, drive them from
 * the test body and read the outcome from locals captured by reference, which must therefore live
 * until the coroutines have ended. Where a sleep ends by time or by cancellation, num_sleepers
 * shows whether the clock still keeps an entry for it.
 */
#include "rt/clock.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "rt/channel.h"
#include "rt/select.h"
#include "rt/spawn.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace parlanx::rt {
namespace {

TEST(VirtualClock, LongTimerFiresInRealMilliseconds) {
  asio::io_context ctx;
  VirtualClock clock(ctx);
  bool fired = false;
  const auto start = clock.now();
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await clock.sleep_for(2400s);
        fired = true;
      },
      log_failure("sleeper"));
  const auto real_start = std::chrono::steady_clock::now();
  // Nothing has run the context since co_spawn, so advance must start the sleeper before it moves
  // the time. A sleep first begun at 2399 s would be due at 4799 s, and the step of 1 s below
  // would not end it.
  clock.advance(2399s);
  EXPECT_FALSE(fired);
  EXPECT_EQ(clock.num_sleepers(), 1u);
  clock.advance(1s);
  EXPECT_TRUE(fired);
  EXPECT_EQ(clock.now() - start, 2400s);
  EXPECT_EQ(clock.num_sleepers(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 2s);
}

TEST(VirtualClock, FiresInDeadlineOrderIncludingSleepsStartedDuringAdvance) {
  asio::io_context ctx;
  VirtualClock clock(ctx);
  const auto t0 = clock.now();
  std::vector<std::string> log;
  // The coroutine frames reach clock, t0 and log through this lambda object, so it is named and
  // outlives them; name and d are parameters and live in each frame.
  auto sleeper = [&](std::string name, Duration d) -> asio::awaitable<void> {
    co_await clock.sleep_for(d);
    // Dividing by 1s gives a whole count, so the entry shows the virtual time at the wake: "b@20"
    // means the clock stood at b's deadline, not at the 60 s target of the advance.
    log.push_back(name + "@" + std::to_string((clock.now() - t0) / 1s));
  };
  asio::co_spawn(ctx, sleeper("c", 30s), log_failure("c"));
  asio::co_spawn(ctx, sleeper("a", 10s), log_failure("a"));
  asio::co_spawn(ctx, sleeper("b", 20s), log_failure("b"));
  asio::co_spawn(ctx, sleeper("a2", 10s), log_failure("a2"));  // same deadline: start order
  // Wakes at 10 s and sleeps again until 15 s, before b and c.
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await clock.sleep_for(10s);
        co_await clock.sleep_for(5s);
        log.push_back("chain@" + std::to_string((clock.now() - t0) / 1s));
      },
      log_failure("chain"));
  // One call has to stop at 10, 15, 20 and 30 s before it settles at 60 s. The stop at 15 s is not
  // known when it begins, because chain asks for it only on waking at 10 s.
  clock.advance(60s);
  EXPECT_EQ(log, (std::vector<std::string>{"a@10", "a2@10", "chain@15", "b@20", "c@30"}));
  EXPECT_EQ(clock.now() - t0, 60s);
}

TEST(VirtualClock, PastDeadlineCompletesAtOnceAndWallTimeMovesWithIt) {
  asio::io_context ctx;
  VirtualClock clock(ctx);
  const auto wall0 = clock.wall_now();
  // No one advances the clock during these two calls, so they return only if a deadline at or
  // before now completes without waiting for time to move.
  block_on(ctx, clock.sleep_until(clock.now() - 1s));
  block_on(ctx, clock.sleep_for(0s));
  clock.advance(90s);
  EXPECT_EQ(clock.wall_now() - wall0, 90s);
}

TEST(VirtualClock, CancelledSleepLeavesNoSleeper) {
  asio::io_context ctx;
  VirtualClock clock(ctx);
  BoundedChannel<int> ch(1);
  // Stays empty until select returns, which keeps "still waiting" apart from "the timer won".
  std::optional<bool> received;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto ev = co_await select(clock.sleep(1h), ch.recv());
        received = std::holds_alternative<Received<int>>(ev);
      },
      log_failure("select"));
  clock.run_until_idle();
  EXPECT_EQ(clock.num_sleepers(), 1u);
  ASSERT_TRUE(ch.try_send(7));
  // The time stands still here, so the sleeper count can fall from 1 to 0 only because the losing
  // sleep was cancelled and took itself off the clock.
  clock.run_until_idle();
  EXPECT_EQ(received, true);
  EXPECT_EQ(clock.num_sleepers(), 0u);
}

TEST(VirtualClock, LongestWaitSaturatesInsteadOfOverflowing) {
  asio::io_context ctx;
  VirtualClock clock(ctx);
  bool fired = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await clock.sleep_for(Duration::max());
        fired = true;
      },
      log_failure("sleeper"));
  clock.advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_FALSE(fired) << "a wait of Duration::max() must not wrap into the past";
  EXPECT_EQ(clock.num_sleepers(), 1u);

  // A negative delay is not clamped to t, and only a sum beyond the range becomes
  // TimePoint::max(): with 1 s left before the maximum, a delay of 2 s gives the maximum.
  const TimePoint t = clock.now();
  EXPECT_EQ(deadline_after(t, 5s), t + 5s);
  EXPECT_EQ(deadline_after(t, -5s), t - 5s);
  EXPECT_EQ(deadline_after(t, Duration::max()), TimePoint::max());
  EXPECT_EQ(deadline_after(TimePoint::max() - 1s, 2s), TimePoint::max());
}

TEST(SystemClock, SleepsForRealAndCancels) {
  asio::io_context ctx;
  Clock& clock = system_clock();
  const auto before = clock.now();
  block_on(ctx, clock.sleep_for(5ms));
  // Only a lower bound, since a real timer may fire late but must not fire early.
  EXPECT_GE(clock.now() - before, 5ms);

  BoundedChannel<int> ch(1);
  ASSERT_TRUE(ch.try_send(1));
  auto ev = block_on(ctx, select(clock.sleep(1h), ch.recv()));
  EXPECT_TRUE(std::holds_alternative<Received<int>>(ev))
      << "a ready receive beats an hour-long timer, which is cancelled";
}

// How each clock's sleeps end when cancelled while they wait: sleep yields Elapsed with
// `cancelled` set (select's timer branches lose without an exception), sleep_for throws
// operation_aborted, and a sleep that runs its time yields Elapsed without it.
TEST(Clocks, CancelledSleepYieldsAndCancelledSleepForThrows) {
  struct Outcome {
    std::optional<bool> cancelled;  // what sleep yielded
    std::optional<bool> aborted;    // whether sleep_for threw operation_aborted
  };
  // Starts one coroutine for each form of sleep, lets both park, cancels them and lets them end.
  // The caller supplies settle because the two clocks are driven differently. Both coroutines
  // write to `out`, so they must be done before it is returned.
  auto run = [](asio::io_context& ctx, Clock& clock, const std::function<void()>& settle) {
    Outcome out;
    asio::cancellation_signal stop_sleep;
    asio::cancellation_signal stop_sleep_for;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> { out.cancelled = (co_await clock.sleep(1h)).cancelled; },
        asio::bind_cancellation_slot(stop_sleep.slot(), log_failure("sleep")));
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          try {
            co_await clock.sleep_for(1h);
            out.aborted = false;
          } catch (const boost::system::system_error& e) {
            out.aborted = e.code() == asio::error::operation_aborted;
          }
        },
        asio::bind_cancellation_slot(stop_sleep_for.slot(), log_failure("sleep_for")));
    settle();
    // The settle before this has put both coroutines into their sleeps, so the signals reach a
    // pending wait. A coroutine started by co_spawn reacts by default to terminal cancellation
    // only, hence this type.
    stop_sleep.emit(asio::cancellation_type::terminal);
    stop_sleep_for.emit(asio::cancellation_type::terminal);
    settle();
    return out;
  };
  {
    asio::io_context ctx;
    VirtualClock clock(ctx);
    const Outcome out = run(ctx, clock, [&] { clock.run_until_idle(); });
    EXPECT_EQ(out.cancelled, true);
    EXPECT_EQ(out.aborted, true);
    EXPECT_EQ(clock.num_sleepers(), 0u);
    std::optional<bool> ran;
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { ran = (co_await clock.sleep(1s)).cancelled; },
        log_failure("sleep"));
    clock.advance(1s);
    EXPECT_EQ(ran, false);
  }
  {
    asio::io_context ctx;
    const Outcome out = run(ctx, system_clock(), [&] {
      // A context that has run out of work is stopped and runs nothing more until restart. poll
      // returns once nothing is ready, whereas run would sit on the hour-long timers.
      ctx.restart();
      ctx.poll();
    });
    EXPECT_EQ(out.cancelled, true);
    EXPECT_EQ(out.aborted, true);
    EXPECT_FALSE(block_on(ctx, system_clock().sleep(1ms)).cancelled);
  }
}

TEST(WaiterRegistry, DestroyingContextFreesParkedTasks) {
  auto witness = std::make_shared<int>(0);
  std::weak_ptr<int> seen = witness;
  auto [tx, rx] = unbounded_channel<int>();  // outlives the context: the receiver stays parked
  {
    asio::io_context ctx;
    VirtualClock clock(ctx);
    asio::co_spawn(
        ctx,
        [rx = rx, w = std::move(witness)]() mutable -> asio::awaitable<void> {
          co_await rx.recv();  // never gets anything
        },
        log_failure("parked receiver"));
    asio::co_spawn(
        ctx, [&clock, w = seen.lock()]() -> asio::awaitable<void> { co_await clock.sleep_for(1h); },
        log_failure("parked sleeper"));
    clock.run_until_idle();
    EXPECT_FALSE(seen.expired());
  }
  // The clock is destroyed before the context, as it was declared later. tx and rx still exist at
  // this point, so the receiver's frame cannot owe its end to the channel going away.
  EXPECT_TRUE(seen.expired()) << "the parked coroutine frames were destroyed with the context";
}

}  // namespace
}  // namespace parlanx::rt
