#pragma once
// JoinSet: the tasks an object spawned, so that it can wait for them, or stop them, before it
// goes away.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "rt/clock.h"

namespace parlanx::rt {

class JoinSet;

/// TaskStop: how a task of a JoinSet has what it is awaiting stopped from outside its own code
/// (a deadline, a flag) while it goes on itself. Made before the task, handed to it and to
/// JoinSet::spawn_stoppable with it. stop() delivers terminal cancellation to the task as
/// abort_all does, so that its pending operation ends with operation_aborted, but leaves the
/// task to carry on: after `co_await this_coro::reset_cancellation_state()` it may await again.
/// Thread-safe; stop() runs on the task's strand.
class TaskStop {
 public:
  /// stop: terminal cancellation of the task, if it has started and not ended.
  void stop();
  /// aborted tells whether the task's set has aborted it (abort_all, or its own end): a task
  /// that was stopped then goes no further.
  bool aborted() const;

 private:
  friend class JoinSet;
  // Set by spawn_stoppable before the task can run.
  std::weak_ptr<void> set_;
  std::uint64_t id_ = 0;
};

/// Each task runs as its own coroutine on its own strand over the set's executor, or on a strand
/// the caller gives (tasks that share state, such as a connection and its calls). Over a
/// Runtime's executor, a task spawned from one of that Runtime's threads gets its strand on that
/// thread's context instead: what a connection's processing starts stays on the connection's
/// thread (see Runtime). A task that ends with an exception is reported (as log_failure does)
/// and counts as finished; abort is not a failure. The destructor aborts what still runs and
/// does not wait: join first to be sure nothing outlives the owner. Thread-safe.
class JoinSet {
 public:
  explicit JoinSet(boost::asio::any_io_executor ex);
  ~JoinSet();
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;

  /// spawn starts `task`; `name` names it in failure reports.
  void spawn(boost::asio::awaitable<void> task, std::string name = "task");
  /// spawn_stoppable is spawn of a task that `stop` can stop (see TaskStop); `stop` serves this
  /// one task.
  void spawn_stoppable(std::shared_ptr<TaskStop> stop, boost::asio::awaitable<void> task,
                       std::string name = "task");
  /// spawn_on starts `task` on `strand` (a strand: rt::make_strand makes one whose copies cost
  /// nothing), where it runs serialized with everything else there.
  void spawn_on(const boost::asio::any_io_executor& strand, boost::asio::awaitable<void> task,
                std::string name = "task");
  /// size is the number of tasks spawned and not yet finished.
  std::size_t size() const;

  /// join completes once every task has finished, including tasks spawned while it waits.
  boost::asio::awaitable<void> join();
  /// join_within waits up to `grace` on `clock` for join(); false when tasks are still running.
  boost::asio::awaitable<bool> join_within(Clock& clock, Duration grace);
  /// abort_all asks every running task to stop with terminal cancellation (its pending operation
  /// ends with operation_aborted); tasks not started yet never run. Returns at once.
  void abort_all();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace parlanx::rt
