#pragma once
// Runtime: the program's io_context pool, and its one pool for blocking work. The program makes
// one at its entry and passes it down; asynchronous code runs on its executors, blocking work
// goes to run_blocking, and synchronous front-ends block on it.
//
// Each thread of the pool runs an io_context of its own, so that the threads share no queue
// and no wake-up: what one connection does (its reads, its writes, its processing) stays on the
// thread its socket was given, and only a hand-off to another connection crosses threads (the
// rt channels resume a waiter on its own executor). spread_executor hands new connections to the
// threads in turn; a task spawned into a JoinSet or TaskScope from a thread of the pool starts on
// that thread (see JoinSet).
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "rt/blocking_pool.h"
#include "rt/clock.h"
#include "rt/spawn.h"

namespace parlanx::rt {

class Runtime {
 public:
  /// kMaxDefaultThreads bounds default_threads (see runtime.cc for the measurement behind it).
  static constexpr std::size_t kMaxDefaultThreads = 4;

  /// A pool of `threads` (at least 1) threads, each running an io_context of its own, timing
  /// their waits on `clock`, beside a blocking pool of at most `blocking_threads` threads
  /// (started as jobs need them).
  explicit Runtime(std::size_t threads = default_threads(), Clock& clock = system_clock(),
                   std::size_t blocking_threads = BlockingPool::kDefaultMaxThreads);
  /// Stops the tasks handed over by adopt() and waits until they have ended; then stops the
  /// contexts and joins their threads (tasks still pending are destroyed, not run). Then the
  /// blocking pool: jobs running end, queued ones are dropped, its threads are joined.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// default_threads is the pool size used by the program: half the CPUs the process may run
  /// on (available_cpus, rounded up), 1 to kMaxDefaultThreads.
  static std::size_t default_threads();
  /// available_cpus is the number of CPUs in the calling thread's affinity mask (a process
  /// started under `taskset -c 0,1` has 2, whatever the machine has); at least 1.
  static std::size_t available_cpus();

  /// executor is the first thread's context: the program's own tasks start there, and
  /// spread_executor(executor()) gives each thread's context in turn.
  boost::asio::any_io_executor executor() const;
  std::size_t num_threads() const { return threads_.size(); }
  Clock& clock() const { return clock_; }
  /// running_here tells whether the calling thread is one of the pool's.
  bool running_here() const;

  /// run_blocking runs `job` on the blocking pool, off the io threads, and resumes the caller
  /// with its result (see BlockingPool::run: a job owns what it uses).
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F job) {
    return blocking_.run(std::move(job));
  }
  BlockingPool& blocking_pool() { return blocking_; }

  /// block_on runs `task` on a strand of the pool and waits for its result on the calling thread,
  /// rethrowing an exception that ends it. Never from a thread of the pool (it would wait on
  /// itself): that throws std::logic_error.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    check_not_on_pool();
    return block_on_executor(boost::asio::make_strand(executor()), std::move(task));
  }

 private:
  void check_not_on_pool() const;

  class Contexts;
  // The threads' contexts, destroyed last: every context is shut down before any is destroyed,
  // since what one holds (a strand, a timer, a parked waiter) may belong to another.
  std::unique_ptr<Contexts> contexts_;
  Clock& clock_;
  std::vector<std::thread> threads_;
  // Declared after the contexts, so destroyed before them: a job that ends while the pool goes
  // still posts its caller's resumption into a context that exists (destroyed with it, unrun).
  BlockingPool blocking_;
};

/// spread_executor is, for an executor of a Runtime's context, the context of the Runtime's
/// next thread in turn: where a new connection goes, so that connections share the threads.
/// For an executor of a context that no Runtime owns (a test's own io_context), `ex` itself.
boost::asio::any_io_executor spread_executor(const boost::asio::any_io_executor& ex);

/// adopt hands `task` (named `name` in failure reports) to the execution context that `ex` runs
/// on, for an owner that goes without being able to wait for its last task (a destructor's
/// clean-up that must await): the task runs on, and the Runtime that owns the context stops it
/// and waits for its end before the context stops; a context that no Runtime owns stops it
/// when it shuts down. Nothing else may start tasks here: an object's tasks go to its own
/// TaskScope or JoinSet.
void adopt(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
           std::string name);

/// blocking_pool_of is the blocking pool of the execution context that `ex` runs on: the pool
/// of the Runtime that owns the context, or, for a context that no Runtime owns (a test's own
/// io_context), a pool that the context owns, started on first use and joined when the
/// context shuts down. So code that only holds an executor reaches the program's one pool.
BlockingPool& blocking_pool_of(const boost::asio::any_io_executor& ex);

}  // namespace parlanx::rt
