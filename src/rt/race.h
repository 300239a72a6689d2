#pragma once
// Alarm and race: one operation under a deadline and stop flags, without a task per wait.
//
//   auto racing = rt::race(handle(request), clock, deadline, drain.started(), cancel.cancelled());
//   auto ev = co_await std::move(racing);
//   if (std::holds_alternative<rt::Elapsed>(ev)) ...
//
// race yields what rt::select over the same waits yields (the operation's value, Elapsed, or the
// flags' own alternatives, in that order), but runs only the operation as a coroutine of its
// own: the deadline is one Alarm, armed once and disarmed when the operation ends, and each flag
// parks directly in its wait list. Whatever ends first wins; when a deadline or a flag wins, the
// operation gets terminal cancellation, and race returns once it has ended, so it may borrow
// from the caller. A flag already set, or a deadline already passed, wins at once: the
// operation does not start. An operation that wins by throwing makes race throw the same.
// Cancelling race itself cancels the operation and throws operation_aborted unless something
// had already won.
//
// StopGuard is race without the operation's coroutine, for a task that awaits the operation
// itself: the same deadline and flags stop the task's pending operation instead.
//
// Alarm is the deadline alone: a callback at a time on a clock. On the system clock the alarms of
// one io_context share a DeadlineQueue, one Asio timer armed for the earliest of them, so
// arming and disarming one takes no timer operation of its own; on any other clock (a VirtualClock
// in tests) each alarm is the clock's own sleep, run as a task. A DeadlineQueue of one's own
// serves any clock.
#include <array>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/clock.h"
#include "rt/detail/wait_list.h"
#include "rt/flag_wait.h"
#include "rt/join_set.h"

namespace parlanx::rt {

/// Alarm calls `fire` once, on `ex`, when `at` has passed on `clock`, unless it is cancelled
/// first. cancel() (or destruction, or assigning over it) disarms it; a `fire` that had already
/// begun on another thread may still run to its end, so `fire` should use only what it holds.
/// Move-only; a default-made Alarm is disarmed.
class Alarm {
 public:
  Alarm() = default;
  Alarm(Clock& clock, const boost::asio::any_io_executor& ex, TimePoint at,
        std::function<void()> fire);
  Alarm(Alarm&& o) noexcept = default;
  Alarm& operator=(Alarm&& o) noexcept;
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;
  ~Alarm() { cancel(); }

  void cancel();
  bool armed() const { return state_ != nullptr; }

  struct State;

 private:
  friend class DeadlineQueue;
  explicit Alarm(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // single is an alarm of its own: one timer, or one sleep task on a clock that is not the
  // system clock.
  static Alarm single(Clock& clock, const boost::asio::any_io_executor& ex, TimePoint at,
                      std::function<void()> fire);

  std::shared_ptr<State> state_;
};

/// DeadlineQueue holds many alarms on one clock and serves them with one wake-up: a timer (a
/// sleep, on a clock that is not the system clock) armed on `ex` for the earliest alarm. arm()
/// makes an Alarm as Alarm's constructor does: `fire` runs once, on the alarm's own executor,
/// when `at` has passed on the clock, unless the alarm is cancelled first; alarms due at the same
/// time fire in the order they were armed. Arming an alarm later than the earliest and cancelling
/// one touch only the queue; once the queue is empty its wake-up is disarmed, so an idle queue
/// keeps no timer waiting. Destroying the queue disarms every alarm still in it (none fires after;
/// one whose fire had begun on another thread may finish), and an alarm armed on it after that
/// never fires; the handles stay safe to cancel and destroy. Thread-safe.
class DeadlineQueue {
 public:
  DeadlineQueue(Clock& clock, boost::asio::any_io_executor ex);
  ~DeadlineQueue();
  DeadlineQueue(const DeadlineQueue&) = delete;
  DeadlineQueue& operator=(const DeadlineQueue&) = delete;

  Alarm arm(TimePoint at, const boost::asio::any_io_executor& ex, std::function<void()> fire);
  /// close disarms the queue as its destruction does; the queue takes no alarm after it.
  void close();
  /// size: the alarms waiting in the queue (neither fired nor cancelled).
  std::size_t size() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

namespace detail {

class RaceCore;

// The place of one flag of a race in the flag's wait list: taken, it triggers the flag's
// alternative on the race's strand. Its `list` and `owner` are let go under the core's mutex,
// where the race's end takes its own hold on the owner before it leaves the list.
class RaceFlagSlot final : public ParkedSlot<RaceCore> {
 public:
  void complete(boost::system::error_code ec) override;
  void discard() override;

 private:
  // release lets go of the list and hands back the owner, to be dropped outside the core's
  // mutex.
  std::shared_ptr<void> release(RaceCore& c);
};

inline constexpr std::size_t kRaceMaxFlags = 4;

// What a race shares with its operation, its alarm and its flags. The alternatives are numbered
// as in the result: 0 the operation, 1 the deadline, 2 + i flag i.
class RaceCore : public std::enable_shared_from_this<RaceCore> {
 public:
  static constexpr std::size_t kOperation = 0;
  static constexpr std::size_t kDeadline = 1;
  static constexpr std::size_t kFirstFlag = 2;

  explicit RaceCore(const boost::asio::any_io_executor& ex);
  virtual ~RaceCore();

  // arm_deadline arms the alarm; park_flag parks flag `i` (its list's owner mutex held). Both
  // come before the operation starts.
  void arm_deadline(Clock& clock, TimePoint at);
  void park_flag(std::size_t i, WaitList& list, std::shared_ptr<void> owner,
                 WaiterRegistry* registry);
  // trigger: alternative `i` happened; the first to come wins and stops the operation.
  void trigger(std::size_t i);
  // stop: the caller was cancelled; the operation is stopped and nothing wins.
  void stop();
  // begin_operation runs on the strand as the operation starts; false: it must not run.
  bool begin_operation();
  // claim_operation makes the operation the winner, on the strand as it ends, unless something
  // won first.
  bool claim_operation();
  // operation_ended runs on the strand once the operation's coroutine has ended.
  void operation_ended();
  // finished_locked: the operation has ended (core mutex held).
  bool finished_locked() const { return finished_; }
  std::optional<std::size_t> winner();

  boost::asio::any_io_executor strand;
  boost::asio::cancellation_signal signal;  // the operation's, emitted on the strand only
  // In a StopGuard: the task whose pending operation a win stops, in place of an operation of the
  // race's own. Set before anything is armed.
  std::shared_ptr<TaskStop> task_stop;
  detail::SpinMutex mutex;
  WaitList done_waiters{mutex};
  std::exception_ptr error;  // what the operation threw

 private:
  void stop_operation();  // on the strand

  std::optional<std::size_t> winner_;  // under mutex
  bool stopping_ = false;              // under mutex
  bool finished_ = false;              // under mutex
  bool started_ = false;               // on the strand
  bool ended_ = false;                 // on the strand
  Alarm alarm_;
  std::array<RaceFlagSlot, kRaceMaxFlags> flags_;
};

template <class T>
class RaceCoreOf final : public RaceCore {
 public:
  using RaceCore::RaceCore;
  std::optional<T> value;
};

// The operation's coroutine: it runs `op` unless something won before it started, and ends
// without the extra cancellation check of co_spawn's entry point, which would throw past every
// handler.
template <class T>
boost::asio::awaitable<void> race_operation(std::shared_ptr<RaceCoreOf<T>> core,
                                            boost::asio::awaitable<T> op) {
  if (core->begin_operation()) {
    // The operation claims its win in the same step of the strand in which its value arrives:
    // a flag or the deadline that comes after (their claims run on the strand) finds it taken,
    // so a receive that took an item is never discarded for them.
    try {
      auto got = co_await std::move(op);
      if (core->claim_operation()) core->value.emplace(std::move(got));
    } catch (...) {
      if (core->claim_operation()) core->error = std::current_exception();
    }
  }
  co_await boost::asio::this_coro::throw_if_cancelled(false);
}

// wait_race parks the caller until the operation has ended, forwarding the caller's own
// cancellation to it.
boost::asio::awaitable<void> wait_race(std::shared_ptr<RaceCore> core);

// arm arms `core`'s deadline and parks its flags (a flag already set triggers at once).
template <class... Rs>
void arm(RaceCore& core, const boost::asio::any_io_executor& ex, Clock& clock, TimePoint deadline,
         const FlagWait<Rs>&... flags) {
  core.arm_deadline(clock, deadline);
  WaiterRegistry* registry = registry_for(boost::asio::query(ex, boost::asio::execution::context));
  [&]<std::size_t... Is>(std::index_sequence<Is...>) {
    (
        [&](const auto& flag) {
          bool set;
          {
            std::lock_guard lock(flag.list().owner_mutex());
            set = flag.set_locked();
            if (!set) core.park_flag(Is, flag.list(), flag.owner(), registry);
          }
          if (set) core.trigger(RaceCore::kFirstFlag + Is);
        }(flags),
        ...);
  }
  (std::index_sequence_for<Rs...>{});
}

// first_set: the alternative (index into Elapsed, Rs...) of the first flag already set, in order,
// or of the deadline when it has passed; nullopt when neither.
template <class... Rs>
std::optional<std::size_t> first_set(Clock& clock, TimePoint deadline,
                                     const FlagWait<Rs>&... flags) {
  const std::array<bool, sizeof...(Rs)> set_now{flags.is_set()...};
  for (std::size_t i = 0; i < set_now.size(); ++i)
    if (set_now[i]) return 1 + i;
  if (clock.now() >= deadline) return 0;
  return std::nullopt;
}

// alternative builds the alternative `First + i` of `V`, one of Elapsed and the flags' results
// (what wins a race other than its operation), from the place `i` of the deadline and flags.
template <class V, std::size_t First>
V alternative(std::size_t i) {
  std::optional<V> out;
  [&]<std::size_t... Is>(std::index_sequence<Is...>) {
    ((i == Is ? (void)out.emplace(std::in_place_index<First + Is>) : void()), ...);
  }
  (std::make_index_sequence<std::variant_size_v<V> - First>{});
  return std::move(*out);
}

}  // namespace detail

/// StopGuard is race for an operation that the caller awaits itself, in a task that a JoinSet
/// started with spawn_stoppable, with no coroutine of the race's own: the deadline and the flags
/// are armed as race arms them, and whichever comes first stops the task through `stop`
/// (TaskStop::stop), so that what the task awaits ends with operation_aborted. finish(), once
/// the operation has ended (normally or by throwing), tells who won: nullopt for the operation,
/// else Elapsed or the flag's alternative; the operation wins when it ends first, in the same
/// step of the task's strand in which it ends. A flag already set, or a deadline already
/// passed, wins at once: won_already() tells so, and the operation should not start. A task that
/// was stopped resets its cancellation state (this_coro::reset_cancellation_state) to await
/// again. Construct, await and finish it in the task itself, on the task's strand.
template <class... Rs>
class StopGuard {
  static_assert(sizeof...(Rs) <= detail::kRaceMaxFlags, "a stop guard takes at most four flags");

 public:
  using Winner = std::variant<Elapsed, Rs...>;

  StopGuard(std::shared_ptr<TaskStop> stop, const boost::asio::any_io_executor& ex, Clock& clock,
            TimePoint deadline, FlagWait<Rs>... flags) {
    if ((early_ = detail::first_set(clock, deadline, flags...))) return;
    core_ = std::make_shared<detail::RaceCore>(ex);
    core_->task_stop = std::move(stop);
    (void)core_->begin_operation();
    detail::arm(*core_, ex, clock, deadline, flags...);
  }
  StopGuard(StopGuard&&) noexcept = default;
  StopGuard(const StopGuard&) = delete;
  StopGuard& operator=(const StopGuard&) = delete;
  StopGuard& operator=(StopGuard&&) = delete;
  ~StopGuard() { (void)finish(); }

  bool won_already() const { return early_.has_value(); }

  /// finish disarms the guard and tells who won (see above). Once finished, it yields what it
  /// yielded the first time.
  std::optional<Winner> finish() {
    if (core_) {
      auto core = std::move(core_);
      (void)core->claim_operation();
      core->operation_ended();
      const std::size_t w = *core->winner();
      if (w != detail::RaceCore::kOperation) early_ = w - detail::RaceCore::kDeadline;
    }
    if (!early_) return std::nullopt;
    return detail::alternative<Winner, 0>(*early_);
  }

 private:
  std::optional<std::size_t> early_;  // the winner, as an index into Winner
  std::shared_ptr<detail::RaceCore> core_;
};

template <class T, class... Rs>
boost::asio::awaitable<std::variant<T, Elapsed, Rs...>> race(boost::asio::awaitable<T> op,
                                                             Clock& clock, TimePoint deadline,
                                                             FlagWait<Rs>... flags) {
  namespace asio = boost::asio;
  using Result = std::variant<T, Elapsed, Rs...>;
  static_assert(sizeof...(Rs) <= detail::kRaceMaxFlags, "race takes at most four flags");

  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (detail::current_coroutine_cancelled(cs)) detail::throw_operation_aborted();

  // The flag set first in order, or the deadline, wins before anything starts.
  if (auto early = detail::first_set(clock, deadline, flags...))
    co_return detail::alternative<Result, 1>(*early);

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto core = std::make_shared<detail::RaceCoreOf<T>>(ex);
  // The alarm and the flags are armed before the operation starts, so that its end, which may
  // come on another thread, finds them all.
  detail::arm(*core, ex, clock, deadline, flags...);
  asio::co_spawn(core->strand, detail::race_operation<T>(core, std::move(op)),
                 asio::bind_cancellation_slot(
                     core->signal.slot(), [core](std::exception_ptr) { core->operation_ended(); }));

  auto waiting = detail::wait_race(core);
  co_await std::move(waiting);

  const auto winner = core->winner();
  if (!winner) detail::throw_operation_aborted();
  if (*winner == detail::RaceCore::kOperation) {
    if (core->error) std::rethrow_exception(core->error);
    co_return Result(std::in_place_index<0>, std::move(*core->value));
  }
  co_return detail::alternative<Result, 1>(*winner - detail::RaceCore::kDeadline);
}

}  // namespace parlanx::rt
