#pragma once
// JoinSet: the tasks an object spawned, so that it can wait for them, or stop them, before it
// goes away.
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "rt/clock.h"

namespace parlanx::rt {

/// Each task runs as its own coroutine on its own strand over the set's executor, or on a strand
/// the caller gives (tasks that share state, such as a connection and its calls). A task that
/// ends with an exception is reported (as log_failure does) and counts as finished; abort is
/// not a failure. The destructor aborts what still runs and does not wait: join first to be sure
/// nothing outlives the owner. Thread-safe.
class JoinSet {
 public:
  explicit JoinSet(boost::asio::any_io_executor ex);
  ~JoinSet();
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;

  /// spawn starts `task`; `name` names it in failure reports.
  void spawn(boost::asio::awaitable<void> task, std::string name = "task");
  /// spawn_on starts `task` on `strand`, where it runs serialized with everything else there.
  void spawn_on(boost::asio::strand<boost::asio::any_io_executor> strand,
                boost::asio::awaitable<void> task, std::string name = "task");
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

/// spawn_unjoined starts `task` on a strand over `ex`, outside any join set: nothing joins or
/// aborts it, and a failure is reported as JoinSet does. Only for a task that ends through what
/// it serves (its channels, its token) and whose end its owner observes by other means (a
/// handle's stopped(), a call's end); a task of an object goes into that object's TaskScope or
/// JoinSet. A join set must not be destroyed from inside one of its own tasks: a task that
/// holds its owner is started here instead.
void spawn_unjoined(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task,
                    std::string name = "task");

}  // namespace parlanx::rt
