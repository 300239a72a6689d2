#pragma once
// DrainSignal: "finish what you have, take nothing new", with a grace period.
//
// The owner calls start(); tasks see it through started() (a select branch) or is_started(),
// stop taking new work and finish what they hold. Work in progress is counted by Holder guards;
// wait_drained(clock, grace) tells whether every holder let go before the grace ran out, after
// which the owner usually cancels what is left.
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "rt/clock.h"
#include "rt/flag_wait.h"

namespace parlanx::rt {

/// What DrainSignal::started yields, so a select branch is told apart from the others.
struct Draining {};

/// Copies share one state. Thread-safe.
class DrainSignal {
 public:
  struct State;

  /// One unit of work in progress; the drain waits for it to be released (destroyed or
  /// release()d). Move-only.
  class Holder {
   public:
    Holder(Holder&& o) noexcept : state_(std::move(o.state_)) {}
    Holder& operator=(Holder&& o) noexcept;
    ~Holder() { release(); }
    void release();

   private:
    friend class DrainSignal;
    explicit Holder(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  DrainSignal();

  /// start begins the drain, waking every started() waiter. Idempotent.
  void start() const;
  bool is_started() const;
  /// started completes once start() was called (at once if it was).
  FlagWait<Draining> started() const;

  /// hold counts one more unit of work in progress until the Holder is released. Taking a hold
  /// after start() is allowed (work already accepted may need sub-tasks); it delays the drain.
  Holder hold() const;
  std::size_t num_holders() const;

  /// drained completes once no holder is left (at once if none is).
  boost::asio::awaitable<void> drained() const;
  /// wait_drained waits up to `grace` on `clock` for drained(); true when every holder let go in
  /// time, false when the grace ran out first. Does not start the drain.
  boost::asio::awaitable<bool> wait_drained(Clock& clock, Duration grace) const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace parlanx::rt
