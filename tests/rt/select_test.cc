#include "rt/select.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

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

// The loop shape every long-lived task uses: one select over stop, drain, input and a timer.
struct LoopFixture : ::testing::Test {
  asio::io_context ctx;
  VirtualClock clock{ctx};
  CancellationToken cancel;
  DrainSignal drain;
  BoundedChannel<std::string> inbound{4};

  using Event = std::variant<Cancelled, Draining, Received<std::string>, Elapsed>;
  std::optional<Event> result;

  // The timer branch is a sleep's coroutine, or with `timer_wait` the clock's own TimerWait.
  void start_select(bool timer_wait = false) {
    asio::co_spawn(
        ctx,
        [this, timer_wait]() -> asio::awaitable<void> {
          if (timer_wait) {
            result = co_await select(cancel.cancelled(), drain.started(), inbound.recv(),
                                     clock.timer_to(clock.now() + 30s));
          } else {
            result = co_await select(cancel.cancelled(), drain.started(), inbound.recv(),
                                     clock.sleep(30s));
          }
        },
        log_failure("select"));
    clock.run_until_idle();
  }
};

// A select whose caller runs on a strand: the kinds of strand select may start its branches on.
enum class CallerOn { Context, ContextStrand, ErasedStrand };

struct CallerCase {
  const char* name;
  CallerOn on;
};
constexpr CallerCase kCallerCases[] = {{"io_context", CallerOn::Context},
                                       {"strand over io_context", CallerOn::ContextStrand},
                                       {"strand over any_io_executor", CallerOn::ErasedStrand}};

asio::any_io_executor caller_executor(asio::io_context& ctx, CallerOn on) {
  switch (on) {
    case CallerOn::Context:
      return ctx.get_executor();
    case CallerOn::ContextStrand:
      return asio::make_strand(ctx.get_executor());
    case CallerOn::ErasedStrand:
      return asio::make_strand(asio::any_io_executor(ctx.get_executor()));
  }
  return ctx.get_executor();
}

// run_select runs `task` as a coroutine on `ex` over `ctx` until it ends.
template <class T>
T run_select(asio::io_context& ctx, const asio::any_io_executor& ex, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(
      ex, [&out, &task]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      log_failure("select"));
  ctx.restart();
  ctx.run();
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}

TEST_F(LoopFixture, PicksTheBranchThatCompletes) {
  auto winner = [](const Event& ev) -> std::string {
    if (std::holds_alternative<Cancelled>(ev)) return "cancel";
    if (std::holds_alternative<Draining>(ev)) return "drain";
    if (std::holds_alternative<Received<std::string>>(ev)) return "message";
    return "timer";
  };
  const struct {
    std::string name;
    std::size_t expected;
  } kCases[] = {{"cancel", 0}, {"drain", 1}, {"message", 2}, {"timer", 3}};
  for (const bool timer_wait : {false, true})
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.name + (timer_wait ? " (TimerWait)" : " (sleep)"));
      cancel = CancellationToken();
      drain = DrainSignal();
      result.reset();
      start_select(timer_wait);
      EXPECT_FALSE(result) << "nothing is ready yet";
      EXPECT_EQ(clock.num_sleepers(), 1u);
      switch (c.expected) {
        case 0:
          cancel.cancel();
          break;
        case 1:
          drain.start();
          break;
        case 2:
          ASSERT_TRUE(inbound.try_send("hello"));
          break;
        case 3:
          clock.advance(30s);
          break;
      }
      clock.run_until_idle();
      ASSERT_TRUE(result);
      EXPECT_EQ(winner(*result), c.name);
      if (c.expected == 2) {
        EXPECT_EQ(std::get<Received<std::string>>(*result).value, "hello");
      }
      EXPECT_EQ(clock.num_sleepers(), 0u) << "the losing timer was cancelled";
    }
}

TEST_F(LoopFixture, ClosedChannelBranchYieldsEmptyReceived) {
  inbound.close();
  start_select();
  ASSERT_TRUE(result);
  ASSERT_TRUE(std::holds_alternative<Received<std::string>>(*result));
  EXPECT_FALSE(std::get<Received<std::string>>(*result).value);
}

TEST_F(LoopFixture, LosingReceiveLeavesTheMessage) {
  start_select();
  cancel.cancel();
  clock.run_until_idle();
  ASSERT_TRUE(result);
  EXPECT_TRUE(std::holds_alternative<Cancelled>(*result));
  ASSERT_TRUE(inbound.try_send("after"));
  auto got = inbound.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "after");
}

// Names for branches that would yield one type.
struct First {
  int value;
};
struct Second {
  int value;
};
struct Third {
  int value;
};

TEST(Select, EveryReadyBranchWinsSometimes) {
  asio::io_context ctx;
  auto ready = [](int v) -> asio::awaitable<int> { co_return v; };
  int wins[3] = {0, 0, 0};
  for (int i = 0; i < 90; ++i) {
    auto ev = block_on(
        ctx, select(named<First>(ready(0)), named<Second>(ready(1)), named<Third>(ready(2))));
    const int v = std::visit([](auto named) { return named.value; }, ev);
    ++wins[v];
    EXPECT_EQ(std::holds_alternative<First>(ev), v == 0);
    EXPECT_EQ(std::holds_alternative<Second>(ev), v == 1);
    EXPECT_EQ(std::holds_alternative<Third>(ev), v == 2);
  }
  for (int w : wins) EXPECT_GT(w, 0) << "the starting branch is picked at random";
}

// Named branches: two flags of one type, a void awaitable and a receive, each told by its name,
// whether it is ready when select starts or completes later.
struct Stopped {};
struct ReaderDone {};
struct Slept {};
struct Got {
  std::optional<int> value;
};

TEST(Select, NamedBranchesYieldTheirNames) {
  using Event = std::variant<Stopped, ReaderDone, Slept, Got>;
  static_assert(std::is_same_v<decltype(select(named<Stopped>(CancellationToken().cancelled()),
                                               named<ReaderDone>(CancellationToken().cancelled()),
                                               named<Slept>(std::declval<Clock&>().sleep_for(1s)),
                                               named<Got>(std::declval<Receiver<int>&>().recv()))),
                               asio::awaitable<Event>>);
  static_assert(!detail::distinct<Cancelled, Received<int>, Cancelled>);
  static_assert(detail::SelectBranch<asio::awaitable<void>>::unnamed_void);
  const struct {
    const char* name;
    int fire;     // 0: stop, 1: reader done, 2: timer, 3: message
    bool before;  // fired before select starts
  } kCases[] = {{"stop", 0, false},        {"reader", 1, false},    {"timer", 2, false},
                {"message", 3, false},     {"stop ready", 0, true}, {"reader ready", 1, true},
                {"message ready", 3, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    VirtualClock clock(ctx);
    CancellationToken stop, reader;
    auto [tx, rx] = bounded_channel<int>(1);
    std::optional<Event> ev;
    auto fire = [&] {
      if (c.fire == 0) stop.cancel();
      if (c.fire == 1) reader.cancel();
      if (c.fire == 2) clock.advance(1s);
      if (c.fire == 3) {
        EXPECT_TRUE(tx.try_send(9));
      }
    };
    if (c.before) fire();
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          ev = co_await select(named<Stopped>(stop.cancelled()),
                               named<ReaderDone>(reader.cancelled()),
                               named<Slept>(clock.sleep_for(1s)), named<Got>(rx.recv()));
        },
        log_failure("named"));
    clock.run_until_idle();
    if (!c.before) {
      ASSERT_FALSE(ev);
      fire();
      clock.run_until_idle();
    }
    ASSERT_TRUE(ev);
    EXPECT_EQ(std::holds_alternative<Stopped>(*ev), c.fire == 0);
    EXPECT_EQ(std::holds_alternative<ReaderDone>(*ev), c.fire == 1);
    EXPECT_EQ(std::holds_alternative<Slept>(*ev), c.fire == 2);
    EXPECT_EQ(std::holds_alternative<Got>(*ev), c.fire == 3);
    if (c.fire == 3) {
      EXPECT_EQ(std::get<Got>(*ev).value, 9);
    }
    EXPECT_EQ(clock.num_sleepers(), 0u) << "the losing timer was cancelled";
  }
}

// Flags already set win as they start, without a coroutine; they compete fairly with a ready
// coroutine branch, and a branch after the winner never starts at all, whatever the caller runs
// on.
TEST(Select, ReadyFlagsAndCoroutinesEachWinSometimes) {
  for (const auto& c : kCallerCases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    const asio::any_io_executor ex = caller_executor(ctx, c.on);
    CancellationToken cancelled;
    cancelled.cancel();
    DrainSignal draining;
    draining.start();
    int runs = 0;
    auto ready = [&runs]() -> asio::awaitable<int> {
      ++runs;
      co_return 2;
    };
    int wins[3] = {0, 0, 0};
    constexpr int kRounds = 90;
    for (int i = 0; i < kRounds; ++i) {
      auto ev = run_select(ctx, ex, select(cancelled.cancelled(), draining.started(), ready()));
      ++wins[std::holds_alternative<Cancelled>(ev)  ? 0
             : std::holds_alternative<Draining>(ev) ? 1
                                                    : 2];
    }
    for (int w : wins) EXPECT_GT(w, 0) << "the starting branch is picked at random";
    EXPECT_EQ(runs, wins[2]) << "the coroutine ran only when it started before any flag";
  }
}

// Flag branches that are not set park in their lists; a loser leaves without being woken, and
// a set flag wins from the thread that sets it.
TEST(Select, ParkedFlagsWinOrLeaveCleanly) {
  const struct {
    const char* name;
    std::size_t expected;
  } kCases[] = {{"cancel", 0}, {"drain", 1}, {"message", 2}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    CancellationToken token;
    DrainSignal drain;
    BoundedChannel<int> ch(1);
    std::optional<std::variant<Cancelled, Draining, Received<int>>> ev;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          ev = co_await select(token.cancelled(), drain.started(), ch.recv());
        },
        log_failure("select"));
    run_until_idle(ctx);
    ASSERT_FALSE(ev);
    std::thread setter([&] {
      if (c.expected == 0) token.cancel();
      if (c.expected == 1) drain.start();
      if (c.expected == 2) {
        EXPECT_TRUE(ch.try_send(7));
      }
    });
    setter.join();
    run_until_idle(ctx);
    ASSERT_TRUE(ev);
    EXPECT_EQ(std::holds_alternative<Cancelled>(*ev), c.expected == 0);
    EXPECT_EQ(std::holds_alternative<Draining>(*ev), c.expected == 1);
    EXPECT_EQ(std::holds_alternative<Received<int>>(*ev), c.expected == 2);
    // The losers are gone from their lists: setting them now wakes nothing.
    token.cancel();
    drain.start();
    EXPECT_EQ(run_until_idle(ctx), 0u);
  }
}

// A TimerWait beside flags only: no coroutine runs, the timer parks on the clock, and the loser
// leaves it (a timer that lost holds no sleeper; flags that lost wake nothing when set).
TEST(Select, TimerWaitBesideFlagsWinsOrLeavesCleanly) {
  enum class Then { Cancel, Drain, Advance, Passed };
  const struct {
    const char* name;
    Then then;
  } kCases[] = {{"cancel", Then::Cancel},
                {"drain", Then::Drain},
                {"deadline reached", Then::Advance},
                {"deadline already passed", Then::Passed}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    VirtualClock clock(ctx);
    CancellationToken token;
    DrainSignal drain;
    const TimePoint at = c.then == Then::Passed ? clock.now() : clock.now() + 10s;
    std::optional<std::variant<Cancelled, Draining, Elapsed>> ev;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          ev = co_await select(token.cancelled(), drain.started(), clock.timer_to(at));
        },
        log_failure("select"));
    clock.run_until_idle();
    if (c.then == Then::Passed) {
      ASSERT_TRUE(ev);
      EXPECT_TRUE(std::holds_alternative<Elapsed>(*ev));
      EXPECT_EQ(clock.num_sleepers(), 0u);
      continue;
    }
    ASSERT_FALSE(ev);
    EXPECT_EQ(clock.num_sleepers(), 1u);
    clock.advance(9s);
    ASSERT_FALSE(ev) << "the deadline is not reached yet";
    std::thread setter([&] {  // a flag set on another thread
      if (c.then == Then::Cancel) token.cancel();
      if (c.then == Then::Drain) drain.start();
    });
    setter.join();
    if (c.then == Then::Advance) clock.advance(1s);
    clock.run_until_idle();
    ASSERT_TRUE(ev);
    EXPECT_EQ(std::holds_alternative<Cancelled>(*ev), c.then == Then::Cancel);
    EXPECT_EQ(std::holds_alternative<Draining>(*ev), c.then == Then::Drain);
    ASSERT_EQ(std::holds_alternative<Elapsed>(*ev), c.then == Then::Advance);
    if (c.then == Then::Advance) {
      EXPECT_FALSE(std::get<Elapsed>(*ev).cancelled);
    }
    EXPECT_EQ(clock.num_sleepers(), 0u) << "the timer left the clock";
    token.cancel();
    drain.start();
    clock.advance(1h);
    EXPECT_EQ(run_until_idle(ctx), 0u);
  }
}

// Branches of every kind interleaved (a receive, a flag, a receive, a timer, a flag): whichever
// wins, the select yields its own alternative, and every loser leaves cleanly (a losing receive
// keeps its item in the channel, a losing timer leaves the clock, losing flags wake nothing).
TEST(Select, InterleavedBranchKindsWinOrLeaveCleanly) {
  struct First {
    std::optional<int> value;
  };
  struct Second {
    std::optional<int> value;
  };
  using Event = std::variant<First, Cancelled, Second, Elapsed, Draining>;
  const struct {
    const char* name;
    std::size_t winner;  // the index of the branch that comes first
  } kCases[] = {
      {"first receive", 0}, {"cancel", 1}, {"second receive", 2}, {"deadline", 3}, {"drain", 4}};
  // What each case waits on, made anew for each.
  struct Waits {
    asio::io_context ctx;
    VirtualClock clock{ctx};
    CancellationToken token;
    DrainSignal drain;
    BoundedChannel<int> first{1};
    BoundedChannel<int> second{1};
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Waits w;
    auto& [ctx, clock, token, drain, first, second] = w;
    std::optional<Event> ev;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          ev = co_await select(named<First>(first.recv()), token.cancelled(),
                               named<Second>(second.recv()), clock.timer_to(clock.now() + 10s),
                               drain.started());
        },
        log_failure("select"));
    clock.run_until_idle();
    ASSERT_FALSE(ev);
    EXPECT_EQ(clock.num_sleepers(), 1u);
    std::thread setter([&] {  // what comes first comes from another thread
      if (c.winner == 0) {
        EXPECT_TRUE(first.try_send(1));
      }
      if (c.winner == 1) token.cancel();
      if (c.winner == 2) {
        EXPECT_TRUE(second.try_send(2));
      }
      if (c.winner == 4) drain.start();
    });
    setter.join();
    if (c.winner == 3) clock.advance(10s);
    clock.run_until_idle();
    ASSERT_TRUE(ev);
    ASSERT_EQ(ev->index(), c.winner);
    if (c.winner == 0) {
      EXPECT_EQ(std::get<First>(*ev).value, 1);
    }
    if (c.winner == 2) {
      EXPECT_EQ(std::get<Second>(*ev).value, 2);
    }
    EXPECT_EQ(clock.num_sleepers(), 0u) << "the timer left the clock";
    // The losing receives took nothing: what is sent now stays queued for the next receiver.
    if (c.winner != 0) {
      EXPECT_TRUE(first.try_send(10));
    }
    if (c.winner != 2) {
      EXPECT_TRUE(second.try_send(20));
    }
    token.cancel();
    drain.start();
    clock.advance(1h);
    EXPECT_EQ(run_until_idle(ctx), 0u);
    if (c.winner != 0) {
      EXPECT_EQ(first.try_recv(), 10);
    }
    if (c.winner != 2) {
      EXPECT_EQ(second.try_recv(), 20);
    }
  }
}

// On the real clock a TimerWait fires at its deadline, and one that lost to a flag set on another
// thread is cancelled: the context runs out of work at once instead of waiting for it.
TEST(Select, TimerWaitOnTheSystemClock) {
  Clock& clock = system_clock();
  {
    asio::io_context ctx;
    CancellationToken token;
    const TimePoint start = clock.now();
    auto ev = block_on(ctx, select(token.cancelled(), clock.timer_to(start + 20ms)));
    ASSERT_TRUE(std::holds_alternative<Elapsed>(ev));
    EXPECT_FALSE(std::get<Elapsed>(ev).cancelled);
    EXPECT_GE(clock.now() - start, 20ms);
  }
  {
    asio::io_context ctx;
    CancellationToken token;
    std::optional<std::variant<Cancelled, Elapsed>> ev;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          ev = co_await select(token.cancelled(), clock.timer_to(clock.now() + 1h));
        },
        log_failure("select"));
    ctx.poll();
    ASSERT_FALSE(ev);
    std::thread setter([&] { token.cancel(); });
    const TimePoint start = clock.now();
    ctx.run();
    setter.join();
    ASSERT_TRUE(ev);
    EXPECT_TRUE(std::holds_alternative<Cancelled>(*ev));
    EXPECT_LT(clock.now() - start, 1min) << "the timer that lost was cancelled";
  }
}

// record_abort awaits `op` and records whether it ended by operation_aborted.
template <class T>
asio::awaitable<void> record_abort(asio::awaitable<T> op, std::optional<bool>& aborted) {
  try {
    co_await std::move(op);
    aborted = false;
  } catch (const boost::system::system_error& e) {
    aborted = e.code() == asio::error::operation_aborted;
  }
}

TEST(Select, CancellingASelectOfFlagsUnparksThem) {
  asio::io_context ctx;
  CancellationToken token;
  DrainSignal drain;
  asio::cancellation_signal stop;
  std::optional<bool> aborted;
  asio::co_spawn(ctx, record_abort(select(token.cancelled(), drain.started()), aborted),
                 asio::bind_cancellation_slot(stop.slot(), log_failure("outer")));
  run_until_idle(ctx);
  stop.emit(asio::cancellation_type::terminal);
  run_until_idle(ctx);
  EXPECT_EQ(aborted, true);
  token.cancel();
  drain.start();
  EXPECT_EQ(run_until_idle(ctx), 0u);
}

TEST(Select, WinnerExceptionPropagatesAndOthersAreCancelled) {
  asio::io_context ctx;
  VirtualClock clock(ctx);
  struct Failed {};
  auto fail = []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  try {
    block_on(ctx, select(named<Failed>(fail()), clock.sleep(1h)));
    ADD_FAILURE() << "select should have thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  EXPECT_EQ(clock.num_sleepers(), 0u);
}

TEST(Select, CancellingTheSelectCancelsEveryBranch) {
  for (const bool timer_wait : {false, true}) {
    SCOPED_TRACE(timer_wait ? "TimerWait" : "sleep");
    asio::io_context ctx;
    VirtualClock clock(ctx);
    BoundedChannel<int> ch(1);
    asio::cancellation_signal stop;
    std::optional<bool> aborted;
    auto selecting =
        timer_wait ? record_abort(select(clock.timer_to(clock.now() + 1h), ch.recv()), aborted)
                   : record_abort(select(clock.sleep(1h), ch.recv()), aborted);
    asio::co_spawn(ctx, std::move(selecting),
                   asio::bind_cancellation_slot(stop.slot(), log_failure("outer")));
    clock.run_until_idle();
    EXPECT_EQ(clock.num_sleepers(), 1u);
    stop.emit(asio::cancellation_type::terminal);
    clock.run_until_idle();
    EXPECT_EQ(aborted, true);
    EXPECT_EQ(clock.num_sleepers(), 0u);
    ASSERT_TRUE(ch.try_send(5));
    EXPECT_EQ(ch.try_recv(), 5) << "the cancelled receive took nothing";
  }
}

struct Short {};
struct Long {};
struct Inner {
  std::variant<Short, Long> value;
};

TEST(Select, NestedSelectsCancelInnerBranches) {
  asio::io_context ctx;
  VirtualClock clock(ctx);
  auto ev = std::optional<std::variant<Inner, Elapsed>>();
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        ev = co_await select(named<Inner>(select(named<Short>(clock.sleep_for(20s)),
                                                 named<Long>(clock.sleep_for(30s)))),
                             clock.sleep(10s));
      },
      log_failure("nested"));
  clock.run_until_idle();
  EXPECT_EQ(clock.num_sleepers(), 3u);
  clock.advance(10s);
  ASSERT_TRUE(ev);
  EXPECT_TRUE(std::holds_alternative<Elapsed>(*ev));
  EXPECT_EQ(clock.num_sleepers(), 0u);
}

// An item whose move (as a receive takes it from the channel) cancels the select's token: the
// flag fires between the take and the receive's claim, the narrowest place a flag can win on
// another thread. The receive took the item, so the receive must win with it.
struct Tripwire {
  CancellationToken* stop = nullptr;
  bool* armed = nullptr;
  int value = 0;
  Tripwire(CancellationToken* s, bool* a, int v) : stop(s), armed(a), value(v) {}
  Tripwire(Tripwire&& o) noexcept : stop(o.stop), armed(o.armed), value(o.value) {
    if (armed && *armed) {
      *armed = false;
      stop->cancel();
    }
  }
  Tripwire& operator=(Tripwire&& o) noexcept {
    stop = o.stop;
    armed = o.armed;
    value = o.value;
    if (armed && *armed) {
      *armed = false;
      stop->cancel();
    }
    return *this;
  }
};

TEST(Select, AFlagSetAsAReceiveTakesItsItemDoesNotLoseTheItem) {
  for (const auto& c : kCallerCases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 8; ++round) {  // both start orders, picked at random
      SCOPED_TRACE(round);
      asio::io_context ctx;
      CancellationToken stop;
      bool armed = false;
      BoundedChannel<Tripwire> ch(1);
      ASSERT_TRUE(ch.try_send(Tripwire(&stop, &armed, 7)));
      armed = true;
      auto ev = run_select(ctx, caller_executor(ctx, c.on), select(stop.cancelled(), ch.recv()));
      EXPECT_TRUE(stop.is_cancelled());
      ASSERT_TRUE(std::holds_alternative<Received<Tripwire>>(ev)) << "the taken item was dropped";
      ASSERT_TRUE(std::get<Received<Tripwire>>(ev).value);
      EXPECT_EQ(std::get<Received<Tripwire>>(ev).value->value, 7);
    }
  }
}

// Branches run serialized with the caller's strand, so they may touch what the caller's other
// work on that strand touches.
TEST(Select, BranchesRunOnTheCallersStrand) {
  for (const auto& c : kCallerCases) {
    if (c.on == CallerOn::Context) continue;
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    const asio::any_io_executor ex = caller_executor(ctx, c.on);
    auto on_strand = [&ex]() -> asio::awaitable<int> {
      const asio::any_io_executor here = co_await asio::this_coro::executor;
      co_await asio::post(here, asio::use_awaitable);  // resumed from the strand's queue
      const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>();
      const auto* erased = ex.target<asio::strand<asio::any_io_executor>>();
      co_return (strand && strand->running_in_this_thread()) ||
          (erased && erased->running_in_this_thread());
    };
    for (int i = 0; i < 20; ++i) {
      auto ev = run_select(ctx, ex, select(named<First>(on_strand()), named<Second>(on_strand())));
      EXPECT_EQ(std::visit([](auto named) { return named.value; }, ev), 1);
    }
  }
}

// Consumers on a thread pool take from two channels through one select while producers fill
// both, so receives keep losing to each other, some after being woken: nothing may be lost or
// taken twice.
struct FromA {
  std::optional<int> value;
};
struct FromB {
  std::optional<int> value;
};

asio::awaitable<void> consume(Receiver<int> a, Receiver<int> b, CancellationToken stop,
                              std::atomic<long>& sum, std::atomic<int>& count) {
  for (;;) {
    auto ev = co_await select(stop.cancelled(), named<FromA>(a.recv()), named<FromB>(b.recv()));
    if (std::holds_alternative<Cancelled>(ev)) co_return;
    const std::optional<int>& got =
        std::holds_alternative<FromA>(ev) ? std::get<FromA>(ev).value : std::get<FromB>(ev).value;
    if (!got) co_return;
    sum += *got;
    ++count;
  }
}

asio::awaitable<void> produce_all(Sender<int> tx, int from, int to) {
  for (int i = from; i <= to; ++i) EXPECT_TRUE(co_await tx.send(i));
}

// expect_each_item_once checks that the items 1..num_items were each taken once: by consumers
// (`count` of them, summing to `sum`) or left in the channels.
void expect_each_item_once(int num_items, long sum, int count, Receiver<int>& rx_a,
                           Receiver<int>& rx_b) {
  long left_sum = 0;
  int left = 0;
  for (auto* rx : {&rx_a, &rx_b}) {
    while (auto v = rx->try_recv()) {
      left_sum += *v;
      ++left;
    }
  }
  EXPECT_EQ(count + left, num_items);
  EXPECT_EQ(sum + left_sum, static_cast<long>(num_items) * (num_items + 1) / 2);
}

TEST(Select, NoItemLostUnderConcurrentCancellation) {
  constexpr int kItems = 2000;
  asio::thread_pool pool(4);
  auto [tx_a, rx_a] = bounded_channel<int>(4);
  auto [tx_b, rx_b] = bounded_channel<int>(4);
  CancellationToken stop;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  for (int c = 0; c < 4; ++c) {
    asio::co_spawn(asio::make_strand(pool), consume(rx_a, rx_b, stop, sum, count),
                   log_failure("consume"));
  }
  JoinSet producers(pool.get_executor());
  producers.spawn(produce_all(tx_a, 1, kItems / 2));
  producers.spawn(produce_all(tx_b, kItems / 2 + 1, kItems));
  block_on_executor(pool.get_executor(), producers.join());
  // Stop the consumers wherever they are, then count what they left behind.
  stop.cancel();
  pool.join();
  expect_each_item_once(kItems, sum.load(), count.load(), rx_a, rx_b);
}

asio::awaitable<void> stop_when_joined(JoinSet& producers, CancellationToken stop,
                                       std::atomic<bool>& produced) {
  co_await producers.join();
  stop.cancel();  // stop the consumers wherever they are
  produced = true;
}

// The same on an io_context that four threads run, each consumer on a strand of it (on which
// select starts its branches).
TEST(Select, NoItemLostUnderConcurrentCancellationOnContextStrands) {
  constexpr int kItems = 2000;
  asio::io_context ctx;
  auto [tx_a, rx_a] = bounded_channel<int>(4);
  auto [tx_b, rx_b] = bounded_channel<int>(4);
  CancellationToken stop;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  JoinSet consumers(ctx.get_executor());
  for (int c = 0; c < 4; ++c) consumers.spawn(consume(rx_a, rx_b, stop, sum, count), "consume");
  JoinSet producers(ctx.get_executor());
  producers.spawn(produce_all(tx_a, 1, kItems / 2));
  producers.spawn(produce_all(tx_b, kItems / 2 + 1, kItems));
  std::atomic<bool> produced{false};
  JoinSet watcher(ctx.get_executor());
  watcher.spawn(stop_when_joined(producers, stop, produced));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&ctx] { ctx.run(); });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(produced.load());
  expect_each_item_once(kItems, sum.load(), count.load(), rx_a, rx_b);
}

}  // namespace
}  // namespace parlanx::rt
