#pragma once
// TaskScope: the owner of an object's tasks. The object that starts tasks holds one, starts them
// through it, and shuts it down before it goes; when shutdown returns, none of its tasks runs.
//
//   scope_.spawn(read_loop(), "link read loop");       // the loop selects on scope_.drain()
//   co_await scope_.shutdown(5s);                      // and scope_.token(), see below
//
// Shutdown is drain, grace, cancel, join: it starts the drain signal, waits up to the grace on
// the scope's clock for the tasks to end, then cancels the token and aborts what still runs
// (terminal cancellation of its pending operation; a task that has not started yet never
// starts), and waits until every task has ended.
// Tasks see the drain through drain().started() and the cancellation through token().cancelled()
// (select branches), finish their work on a drain and stop at once on a cancel.
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "rt/cancellation.h"
#include "rt/clock.h"
#include "rt/drain.h"

namespace parlanx::rt {

/// Thread-safe. Not copyable or movable: tasks and the owner find it where it was made.
class TaskScope {
 public:
  /// Tasks run on strands over `ex`; the grace of shutdown runs on `clock`. `name` names the
  /// scope in reports.
  TaskScope(boost::asio::any_io_executor ex, Clock& clock, std::string name = "task scope");
  /// A scope must be shut down (or see all its tasks end) before it goes. One destroyed with
  /// tasks still running is a fault of its owner: it reports "task scope dropped with tasks
  /// still running" (an error event, target parlanx::rt, fields scope and tasks), fails a debug
  /// build's assert, and otherwise cancels and aborts those tasks without waiting for them.
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  /// spawn starts `task`, named `name` in failure reports (a task that ends with an exception
  /// is reported as log_failure does). Tasks may be spawned while the scope drains: they start
  /// with the drain already signalled. The grace ends early only at a moment when no task is
  /// left, so tasks that keep coming hold shutdown for the whole grace. Once the grace is over
  /// (or the scope is going) spawn is refused: it returns false and `task` is destroyed without
  /// running.
  bool spawn(boost::asio::awaitable<void> task, std::string name = "task");
  /// spawn_on is spawn on `strand`, where the task runs serialized with everything else there.
  bool spawn_on(const boost::asio::any_io_executor& strand, boost::asio::awaitable<void> task,
                std::string name = "task");

  /// token is cancelled when the grace is over: tasks stop at once (a child token may be handed
  /// to what a task starts).
  const CancellationToken& token() const;
  /// drain is started when shutdown begins: tasks take no new work and finish what they hold.
  const DrainSignal& drain() const;
  Clock& clock() const;
  /// size is the number of tasks spawned and not yet ended.
  std::size_t size() const;

  /// shutdown drains, waits up to `grace`, cancels, and returns once every task has ended;
  /// later spawns are refused. Cancelling the caller cuts the grace short but not the join:
  /// shutdown still returns only once the tasks have ended, and throws nothing. Calling it
  /// again (or from several owners) waits for the same end.
  boost::asio::awaitable<void> shutdown(Duration grace);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace parlanx::rt
