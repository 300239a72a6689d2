#include "rt/race.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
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

// What comes first in the races and guards below: the operation after `op_takes`, the
// deadline after `deadline_in`, or a flag set at 2 s; `winner` numbers them as race's result
// does (0 the operation, 1 the deadline, 2 the drain, 3 the cancel).
enum class Stop { None, Drain, Cancel };
struct FirstCase {
  const char* name;
  Duration op_takes;
  Duration deadline_in;
  Stop at_2s;
  std::size_t winner;
};
constexpr FirstCase kFirstCases[] = {
    {"operation", 1s, 5s, Stop::None, 0},
    {"deadline", 10s, 5s, Stop::None, 1},
    {"drain", 10s, 5s, Stop::Drain, 2},
    {"cancel", 10s, 5s, Stop::Cancel, 3},
};

// on_threads runs `round` two hundred times with a pool of four threads.
template <class Round>
void on_threads(Round round) {
  asio::thread_pool pool(4);
  for (int i = 0; i < 200; ++i) round(pool);
  pool.join();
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
          auto racing =
              race(sleepy(clock, op_takes, log, fail), clock,
                   deadline_after(clock.now(), deadline_in), drain.started(), cancel.cancelled());
          out = co_await std::move(racing);
        },
        asio::bind_cancellation_slot(caller.slot(), [this](std::exception_ptr e) { error = e; }));
    clock.run_until_idle();
  }

  // drive starts case `c` with `start`, sets its flag at 2 s and lets the clock run past it.
  template <class Start>
  void drive(const FirstCase& c, Start start) {
    drain = DrainSignal();
    cancel = CancellationToken();
    log = OpLog();
    start(c.op_takes, c.deadline_in);
    EXPECT_TRUE(log.started);
    clock.advance(2s);
    if (c.at_2s == Stop::Drain) drain.start();
    if (c.at_2s == Stop::Cancel) cancel.cancel();
    clock.run_until_idle();
    clock.advance(10s);
  }
};

// Whatever comes first ends the race; a deadline or a flag stops the operation, and the race
// returns only once its frame is gone. Nothing stays armed: no sleeper is left on the clock.
TEST_F(RaceTest, FirstToComeWins) {
  for (const auto& c : kFirstCases) {
    SCOPED_TRACE(c.name);
    out.reset();
    drive(c, [this](Duration op, Duration deadline) { start(op, deadline); });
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

// The operation and the deadline (or the deadline and a flag) come at the same instant: one of
// them wins, the race returns once, and nothing stays armed or alive.
TEST_F(RaceTest, BothSidesAtOnceEndWithOneWinner) {
  const struct {
    const char* name;
    bool drain_too;
  } kCases[] = {{"operation and deadline", false}, {"operation, deadline and drain", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    drain = DrainSignal();
    cancel = CancellationToken();
    log = OpLog();
    out.reset();
    start(5s, 5s);
    clock.advance(5s);
    if (c.drain_too) drain.start();
    clock.run_until_idle();
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(error);
    if (auto* value = std::get_if<int>(&*out)) {
      EXPECT_EQ(*value, 7);
    } else {
      EXPECT_TRUE(std::holds_alternative<Elapsed>(*out) ||
                  (c.drain_too && std::holds_alternative<Draining>(*out)));
    }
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

// A stop guard over an operation that a stoppable task awaits itself: what comes first wins, as
// in a race; a deadline or a flag stops what the task awaits, and the task goes on after
// resetting its cancellation state (here: one more sleep). Nothing stays armed.
struct StopGuardTest : RaceTest {
  using Winner = StopGuard<Draining, Cancelled>::Winner;
  std::optional<std::optional<Winner>> won;
  std::optional<int> value;
  bool went_on = false;
  std::shared_ptr<TaskStop> stop;
  std::unique_ptr<JoinSet> tasks;

  void guard(Duration op_takes, Duration deadline_in) {
    won.reset();
    value.reset();
    went_on = false;
    stop = std::make_shared<TaskStop>();
    tasks = std::make_unique<JoinSet>(ctx.get_executor());
    tasks->spawn_stoppable(
        stop,
        [](StopGuardTest& t, Duration op_takes, Duration deadline_in) -> asio::awaitable<void> {
          const asio::any_io_executor ex = co_await asio::this_coro::executor;
          StopGuard<Draining, Cancelled> w(t.stop, ex, t.clock,
                                           deadline_after(t.clock.now(), deadline_in),
                                           t.drain.started(), t.cancel.cancelled());
          std::optional<Winner> winner;
          if (!w.won_already()) {
            try {
              t.value = co_await sleepy(t.clock, op_takes, t.log);
              winner = w.finish();
            } catch (...) {
              winner = w.finish();
              if (!winner || t.stop->aborted()) throw;
            }
            if (winner) co_await asio::this_coro::reset_cancellation_state();
          } else {
            winner = w.finish();
          }
          t.won = winner;
          co_await t.clock.sleep_for(1s);
          t.went_on = true;
        }(*this, op_takes, deadline_in),
        "guarded");
    clock.run_until_idle();
  }
};

TEST_F(StopGuardTest, FirstToComeWinsAndTheTaskGoesOn) {
  for (const auto& c : kFirstCases) {
    SCOPED_TRACE(c.name);
    drive(c, [this](Duration op, Duration deadline) { guard(op, deadline); });
    ASSERT_TRUE(won.has_value());
    // Winner numbers the deadline 0 and the flags after it: one less than race does.
    ASSERT_EQ(won->has_value(), c.winner != 0);
    if (c.winner != 0) {
      EXPECT_EQ((*won)->index(), c.winner - 1);
    }
    EXPECT_EQ(value.has_value(), c.winner == 0);
    EXPECT_EQ(log.stopped, c.winner != 0);
    EXPECT_FALSE(log.alive);
    EXPECT_TRUE(went_on) << "the task awaits again after a stop";
    EXPECT_EQ(tasks->size(), 0u);
    EXPECT_EQ(clock.num_sleepers(), 0u);
  }
}

// A flag already set, or a deadline already passed, wins before the operation starts; a
// deadline that comes after the operation ended stops nothing the task awaits later.
TEST_F(StopGuardTest, WhatHasHappenedWinsAndWhatComesLateStopsNothing) {
  drain.start();
  guard(1s, 5s);
  ASSERT_TRUE(won && *won);
  EXPECT_TRUE(std::holds_alternative<Draining>(**won));
  EXPECT_FALSE(log.started);
  clock.advance(1s);
  EXPECT_TRUE(went_on);

  drain = DrainSignal();
  log = OpLog();
  guard(1s, 0s);
  ASSERT_TRUE(won && *won);
  EXPECT_TRUE(std::holds_alternative<Elapsed>(**won));
  EXPECT_FALSE(log.started);

  log = OpLog();
  guard(1s, 1500ms);  // the operation ends at 1 s, the deadline would come during the last sleep
  clock.advance(1s);
  ASSERT_TRUE(won && !*won);
  clock.advance(1s);
  EXPECT_TRUE(went_on);
  EXPECT_EQ(clock.num_sleepers(), 0u);
}

// The set aborting a guarded task ends it: the guard does not take the abort for its own stop.
TEST_F(StopGuardTest, AbortedTaskEnds) {
  guard(10s, 5s);
  ASSERT_TRUE(log.alive);
  tasks->abort_all();
  clock.run_until_idle();
  EXPECT_TRUE(log.stopped);
  EXPECT_FALSE(log.alive);
  EXPECT_FALSE(won.has_value());
  EXPECT_FALSE(went_on);
  EXPECT_TRUE(stop->aborted());
  EXPECT_EQ(tasks->size(), 0u);
  EXPECT_EQ(clock.num_sleepers(), 0u);
}

// An operation that ends on one thread as a flag is set on another: the guard names one winner,
// and the operation wins only once it has ended.
TEST(StopGuard, OperationAndFlagEndingTogetherOnThreads) {
  on_threads([](asio::thread_pool& pool) {
    CancellationToken flag;
    auto stop = std::make_shared<TaskStop>();
    JoinSet tasks(pool.get_executor());
    std::atomic<bool> finished{false};
    tasks.spawn_stoppable(
        stop,
        [](CancellationToken flag, std::shared_ptr<TaskStop> stop, asio::thread_pool& pool,
           std::atomic<bool>& finished) -> asio::awaitable<void> {
          const asio::any_io_executor ex = co_await asio::this_coro::executor;
          StopGuard<Cancelled> w(stop, ex, system_clock(), system_clock().now() + 1h,
                                 flag.cancelled());
          asio::post(pool, [flag] { flag.cancel(); });
          bool ended = false;
          try {
            co_await asio::post(ex, asio::use_awaitable);
            ended = true;
          } catch (...) {
          }
          // A flag that wins as the operation ends may find nothing left to stop.
          const auto winner = w.finish();
          EXPECT_TRUE(winner || ended) << "the operation won without ending";
          finished = true;
        }(flag, stop, pool, finished),
        "guarded");
    block_on_executor(pool.get_executor(), tasks.join());
    EXPECT_TRUE(finished.load());
  });
}

// The same, with the guard and the thread setting the flag holding its token alone: the guard
// lets go of the flag as it finishes, however the token's last holder goes meanwhile.
TEST(StopGuard, FlagHeldByTheGuardAloneEndingTogetherOnThreads) {
  on_threads([](asio::thread_pool& pool) {
    auto stop = std::make_shared<TaskStop>();
    JoinSet tasks(pool.get_executor());
    std::atomic<bool> finished{false};
    tasks.spawn_stoppable(
        stop,
        [](std::shared_ptr<TaskStop> stop, asio::thread_pool& pool,
           std::atomic<bool>& finished) -> asio::awaitable<void> {
          const asio::any_io_executor ex = co_await asio::this_coro::executor;
          std::optional<StopGuard<Cancelled>> w;
          {
            CancellationToken flag;
            w.emplace(stop, ex, system_clock(), system_clock().now() + 1h, flag.cancelled());
            asio::post(pool, [flag] { flag.cancel(); });
          }
          try {
            co_await asio::post(ex, asio::use_awaitable);
          } catch (...) {
          }
          (void)w->finish();
          finished = true;
        }(stop, pool, finished),
        "guarded");
    block_on_executor(pool.get_executor(), tasks.join());
    EXPECT_TRUE(finished.load());
  });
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
        auto racing =
            race(rx.recv(), system_clock(), system_clock().now() + 1h, cancel.cancelled());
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
      asio::co_spawn(asio::make_strand(pool), consume(rx, stop, sum, count),
                     log_failure("consume"));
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

// An operation that ends on one thread as a flag is set on another: each race yields the one
// that won, never both and never neither, and returns only once its operation has ended.
TEST(Race, OperationAndFlagEndingTogetherOnThreads) {
  on_threads([](asio::thread_pool& pool) {
    CancellationToken stop;
    auto alive = std::make_shared<std::atomic<bool>>(false);
    auto op = [alive]() -> asio::awaitable<int> {
      alive->store(true);
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      alive->store(false);
      co_return 7;
    };
    auto racing = [&]() -> asio::awaitable<std::variant<int, Elapsed, Cancelled>> {
      asio::post(pool, [stop] { stop.cancel(); });
      co_return co_await race(op(), system_clock(), system_clock().now() + 1h, stop.cancelled());
    };
    const auto ev = block_on_executor(pool.get_executor(), racing());
    EXPECT_FALSE(alive->load()) << "the race returned while its operation ran";
    if (const auto* value = std::get_if<int>(&ev))
      EXPECT_EQ(*value, 7);
    else
      EXPECT_TRUE(std::holds_alternative<Cancelled>(ev));
  });
}

// Alarms on one queue fire in time order, those due at the same time in the order they were
// armed, each on its own executor; one sleep serves them all, and an earlier alarm armed later
// moves it.
TEST(DeadlineQueue, FiresInTimeOrderEqualTimesInArmingOrder) {
  asio::io_context ctx;
  VirtualClock clock(ctx);
  DeadlineQueue queue(clock, ctx.get_executor());
  auto strand = asio::make_strand(ctx);
  const TimePoint start = clock.now();
  // Seconds from start, armed in this order: later, earlier and equal times mixed.
  const int kAt[] = {9, 3, 7, 3, 12, 1, 7, 3, 20, 1, 9, 5};
  constexpr std::size_t kNum = std::size(kAt);
  std::vector<std::pair<int, std::size_t>> fired;  // (second, arming index)
  bool all_on_strand = true;
  std::vector<Alarm> alarms;
  for (std::size_t i = 0; i < kNum; ++i)
    alarms.push_back(queue.arm(start + std::chrono::seconds(kAt[i]), strand, [&, i] {
      all_on_strand = all_on_strand && strand.running_in_this_thread();
      fired.emplace_back(int((clock.now() - start) / 1s), i);
    }));
  clock.run_until_idle();
  EXPECT_EQ(queue.size(), kNum);
  EXPECT_EQ(clock.num_sleepers(), 1u) << "one wake-up serves every alarm of the queue";
  for (int second = 1; second <= 20; ++second) clock.advance(1s);
  std::vector<std::pair<int, std::size_t>> want;
  for (std::size_t i = 0; i < kNum; ++i) want.emplace_back(kAt[i], i);
  std::stable_sort(want.begin(), want.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  EXPECT_EQ(fired, want);
  EXPECT_TRUE(all_on_strand);
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(clock.num_sleepers(), 0u);
}

// Cancelled alarms never fire, whether they were the earliest or not, and the rest fire at their
// time; once nothing is left the queue keeps no sleep.
TEST(DeadlineQueue, CancelledAlarmsNeverFire) {
  asio::io_context ctx;
  VirtualClock clock(ctx);
  DeadlineQueue queue(clock, ctx.get_executor());
  const TimePoint start = clock.now();
  std::vector<int> fired;
  std::vector<Alarm> alarms;
  for (int i = 0; i < 6; ++i)
    alarms.push_back(queue.arm(start + std::chrono::seconds(i + 1), ctx.get_executor(),
                               [&fired, i] { fired.push_back(i); }));
  clock.run_until_idle();
  alarms[0].cancel();  // the earliest: its wake-up finds nothing due and moves on
  alarms[3].cancel();
  alarms[5] = Alarm();  // assigning over an alarm disarms it too
  EXPECT_FALSE(alarms[0].armed());
  EXPECT_EQ(queue.size(), 3u);
  clock.advance(2s);
  EXPECT_EQ(fired, (std::vector<int>{1}));
  clock.advance(10s);
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 4}));
  // A fire that has run leaves nothing to cancel.
  alarms[1].cancel();

  auto far = queue.arm(start + 1h, ctx.get_executor(), [&fired] { fired.push_back(100); });
  clock.run_until_idle();
  EXPECT_EQ(clock.num_sleepers(), 1u);
  far.cancel();
  clock.run_until_idle();
  EXPECT_EQ(clock.num_sleepers(), 0u) << "an empty queue left its sleep waiting";
  clock.advance(2h);
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 4}));
}

// On the system clock a queue is one timer: alarms whose time has passed fire in arming order,
// and a queue whose alarms are all cancelled leaves its context nothing to wait for. Plain
// alarms on the system clock share their context's queue and behave the same.
TEST(DeadlineQueue, SystemClock) {
  asio::io_context ctx;
  std::vector<int> fired;
  {
    DeadlineQueue queue(system_clock(), ctx.get_executor());
    const TimePoint passed = system_clock().now() - 1s;
    auto a = queue.arm(passed, ctx.get_executor(), [&] { fired.push_back(1); });
    auto b = queue.arm(passed, ctx.get_executor(), [&] { fired.push_back(2); });
    auto far =
        queue.arm(system_clock().now() + 1h, ctx.get_executor(), [&] { fired.push_back(3); });
    auto c = queue.arm(passed, ctx.get_executor(), [&] { fired.push_back(4); });
    far.cancel();
    ctx.run_for(10s);
    EXPECT_TRUE(ctx.stopped()) << "a cancelled alarm kept the context waiting";
    EXPECT_EQ(fired, (std::vector<int>{1, 2, 4}));
  }
  ctx.restart();
  fired.clear();
  Alarm later(system_clock(), ctx.get_executor(), system_clock().now() + 1h,
              [&] { fired.push_back(5); });
  Alarm now(system_clock(), ctx.get_executor(), system_clock().now() - 1s,
            [&] { fired.push_back(6); });
  Alarm also(system_clock(), asio::make_strand(ctx), system_clock().now() - 1s,
             [&] { fired.push_back(7); });
  ctx.poll();
  later.cancel();
  ctx.run_for(10s);
  EXPECT_TRUE(ctx.stopped());
  EXPECT_EQ(fired, (std::vector<int>{6, 7}));
}

// A queue that goes disarms what it holds: nothing fires after, also a fire it had already handed
// on, and the handles stay safe to cancel and destroy. A queue closed takes no alarm.
TEST(DeadlineQueue, OwnerGoingAwayDisarmsEverything) {
  asio::io_context ctx;
  VirtualClock clock(ctx);
  int fired = 0;
  auto counted = std::make_shared<int>(0);  // held by a fire: its release shows the fire is gone
  std::vector<Alarm> alarms;
  {
    DeadlineQueue queue(clock, ctx.get_executor());
    for (int i = 1; i <= 4; ++i)
      alarms.push_back(queue.arm(clock.now() + std::chrono::seconds(i), ctx.get_executor(),
                                 [&fired, counted] { ++fired; }));
    clock.run_until_idle();
    EXPECT_EQ(counted.use_count(), 5);
  }
  EXPECT_EQ(counted.use_count(), 1) << "a disarmed alarm kept what its fire holds";
  clock.advance(10s);
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(clock.num_sleepers(), 0u);
  alarms[0].cancel();
  alarms.clear();

  // Due and handed to its executor, but the queue goes before the fire runs.
  std::optional<DeadlineQueue> queue;
  queue.emplace(clock, ctx.get_executor());
  auto due = queue->arm(clock.now() - 1s, ctx.get_executor(), [&fired] { ++fired; });
  // The sleep rings; run only until the queue has handed the fire on.
  ctx.restart();
  for (int i = 0; i < 100 && queue->size() != 0; ++i) ctx.poll_one();
  ASSERT_EQ(queue->size(), 0u);
  queue.reset();
  clock.run_until_idle();
  EXPECT_EQ(fired, 0);

  DeadlineQueue closed(clock, ctx.get_executor());
  closed.close();
  auto late = closed.arm(clock.now() - 1s, ctx.get_executor(), [&fired] { ++fired; });
  clock.advance(1s);
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(closed.size(), 0u);
}

// An io_context that goes takes its system clock queue with it: an alarm handle that outlives
// the context never fires and is safe to cancel and destroy.
TEST(DeadlineQueue, ContextGoingAwayDisarmsSystemClockAlarms) {
  int fired = 0;
  Alarm outlives;
  {
    asio::io_context ctx;
    Alarm due(system_clock(), ctx.get_executor(), system_clock().now() - 1s, [&] { ++fired; });
    ctx.run_for(10s);
    EXPECT_EQ(fired, 1);
    outlives =
        Alarm(system_clock(), ctx.get_executor(), system_clock().now() + 1h, [&] { ++fired; });
  }
  outlives.cancel();
  // A new context at the same place gets a queue of its own.
  asio::io_context next;
  Alarm again(system_clock(), next.get_executor(), system_clock().now() - 1s, [&] { ++fired; });
  next.run_for(10s);
  EXPECT_EQ(fired, 2);
}

// Alarms armed, fired and cancelled from four threads at once on one context's queue: each one
// not cancelled fires exactly once, and the context ends with nothing left waiting.
TEST(DeadlineQueue, ConcurrentArmAndCancel) {
  constexpr int kPerThread = 500;
  asio::io_context ctx;
  std::atomic<int> fired{0};
  std::atomic<int> wrong{0};
  auto work = asio::make_work_guard(ctx);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&ctx] { ctx.run(); });
  std::vector<std::thread> armers;
  std::vector<std::vector<Alarm>> kept(4);  // alarms held until the context has run out of work
  for (int t = 0; t < 4; ++t)
    armers.emplace_back([&, t] {
      auto strand = asio::make_strand(ctx);
      for (int i = 0; i < kPerThread; ++i) {
        Alarm due(system_clock(), strand, system_clock().now() - 1ms, [&] { ++fired; });
        Alarm far(system_clock(), ctx.get_executor(), system_clock().now() + 1h, [&] { ++wrong; });
        far.cancel();
        // Every other due alarm is kept and so fires; the rest may fire or be disarmed first.
        if (i % 2 == 0) kept[t].push_back(std::move(due));
      }
    });
  for (auto& a : armers) a.join();
  work.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(fired.load(), 4 * kPerThread / 2);
  EXPECT_LE(fired.load(), 4 * kPerThread);
}

}  // namespace
}  // namespace parlanx::rt
