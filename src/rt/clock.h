#pragma once
// Time as the rest of the program sees it. Code whose behaviour depends on how long a timer runs
// takes a Clock&: production passes system_clock(), tests pass a VirtualClock and move time by
// hand, so a 2400 s timeout runs in microseconds.
#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
}

namespace parlanx::rt {

namespace detail {
class Waiter;
class WaiterRegistry;
}  // namespace detail

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

/// What Clock::sleep yields, so a timer branch of rt::select is told apart from the others.
/// `cancelled` is set when the sleep was cancelled before its time: sleep yields then instead of
/// throwing, and select takes such a sleep as its branch's cancellation. A select that another
/// branch won cancels its timer, so sparing that exception takes a throw off every such race.
struct Elapsed {
  bool cancelled = false;
};

class Clock;

/// A select branch that waits on a clock until `deadline` with no coroutine of its own (see
/// Clock::timer_to); it yields Elapsed, as a sleep branch does.
struct TimerWait {
  Clock* clock;
  TimePoint deadline;
};

/// A wait armed by Clock::arm. Its waiter is completed once: at the deadline with no error, or
/// with operation_aborted once cancelled before then. Destroyed, it forgets the wait.
class ArmedTimer {
 public:
  virtual ~ArmedTimer();
  /// cancel ends the wait before its deadline (no-op once it came, or on a second call).
  virtual void cancel() = 0;
};

class Clock {
 public:
  virtual ~Clock();

  /// now is the monotonic time, used for deadlines and durations.
  virtual TimePoint now() const = 0;
  /// wall_now is the calendar time, used for timestamps shown or sent to peers.
  virtual std::chrono::system_clock::time_point wall_now() const = 0;

  /// sleep_until completes at `deadline` (at once when it has passed). It honours Asio
  /// per-operation cancellation: a cancelled sleep throws boost::system::system_error with
  /// operation_aborted, as Asio's own operations do, so it composes with rt::select.
  boost::asio::awaitable<void> sleep_until(TimePoint deadline);

  /// sleep_until_or_cancelled is sleep_until yielding true at `deadline`, and false instead of
  /// throwing when it is cancelled while it waits. Cancelled before it starts to wait, it throws
  /// as every Asio operation in a coroutine does.
  virtual boost::asio::awaitable<bool> sleep_until_or_cancelled(TimePoint deadline) = 0;

  /// sleep_for completes `d` after now(). A wait too long for a time point (Duration::max())
  /// ends at the latest time point, which no clock reaches.
  boost::asio::awaitable<void> sleep_for(Duration d);

  /// sleep is sleep_for yielding Elapsed, the form rt::select branches take. Cancelled while it
  /// waits, it yields Elapsed{.cancelled = true} rather than throwing (see Elapsed).
  boost::asio::awaitable<Elapsed> sleep(Duration d);
  /// sleep_to is sleep until `deadline`, yielding as sleep does.
  boost::asio::awaitable<Elapsed> sleep_to(TimePoint deadline);

  /// timer_to is the select branch that waits until `deadline` as sleep_to does, parked on the
  /// clock itself rather than in a coroutine.
  TimerWait timer_to(TimePoint deadline) { return TimerWait{this, deadline}; }

  /// arm starts the wait of a TimerWait for rt::select: `waiter` is completed on `ex` (or, on a
  /// VirtualClock, by advance) as ArmedTimer says, and `keep` is held until then. Null when
  /// nothing was armed: `due` tells whether because the deadline has passed; otherwise the
  /// context is shutting down and nothing will come.
  virtual std::unique_ptr<ArmedTimer> arm(TimePoint deadline,
                                          const boost::asio::any_io_executor& ex,
                                          detail::Waiter& waiter, std::shared_ptr<void> keep,
                                          detail::WaiterRegistry* registry, bool& due) = 0;
};

/// deadline_after is `from + d`, saturated at the latest time point instead of overflowing.
TimePoint deadline_after(TimePoint from, Duration d);

/// system_clock is the real clock, shared by the whole process.
Clock& system_clock();

/// A clock that moves only when told to. Sleepers park until advance() passes their
/// deadline; they are then resumed on their own executors in deadline order (equal deadlines in
/// the order they started sleeping). Safe to use from several threads.
///
/// A VirtualClock built over an io_context drives it: advance() runs the context until idle
/// before moving time and after each group of sleepers it fires, so a sleeper woken at t that
/// sleeps again until t + d before the end of the advance fires within the same call, in order.
/// Call advance() from the thread that drives that context, never from a coroutine on it.
class VirtualClock final : public Clock {
 public:
  /// Starts at an arbitrary but fixed instant (wall time 2026-01-01T00:00:00Z).
  VirtualClock();
  explicit VirtualClock(boost::asio::io_context& driven);
  ~VirtualClock() override;
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  TimePoint now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  boost::asio::awaitable<bool> sleep_until_or_cancelled(TimePoint deadline) override;
  std::unique_ptr<ArmedTimer> arm(TimePoint deadline, const boost::asio::any_io_executor& ex,
                                  detail::Waiter& waiter, std::shared_ptr<void> keep,
                                  detail::WaiterRegistry* registry, bool& due) override;

  /// advance moves time forward by `d`, firing every sleeper whose deadline is reached.
  void advance(Duration d);
  /// run_until_idle runs the driven context until it has no ready handlers (no-op without one).
  void run_until_idle();
  /// num_sleepers is the number of parked sleepers, for tests that wait for a task to park.
  std::size_t num_sleepers() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  boost::asio::io_context* driven_ = nullptr;
};

/// run_until_idle runs `ctx` until no handler is ready (pending I/O does not count), restarting it
/// as needed. Returns the number of handlers run.
std::size_t run_until_idle(boost::asio::io_context& ctx);

}  // namespace parlanx::rt
