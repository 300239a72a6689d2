#pragma once
// BlockingPool: the threads on which coroutines run blocking work (a child process, a file lock,
// a write with fsync) without holding a thread of the runtime. The program's one pool belongs to
// its rt::Runtime (Runtime::run_blocking).
//
//   auto written = co_await runtime.run_blocking([path, bytes] { return write_file(path, bytes);
//   });
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rt/detail/wait_list.h"
#include "rt/oneshot.h"

namespace parlanx::rt {

class BlockingPool {
 public:
  /// The number of threads a pool may start when its owner names none.
  static constexpr std::size_t kDefaultMaxThreads = 16;

  /// A pool of at most `max_threads` threads (at least 1). Threads start as jobs need them
  /// (none before the first job) and stay until the pool goes; jobs beyond the bound queue.
  explicit BlockingPool(std::size_t max_threads = kDefaultMaxThreads);
  /// Refuses new jobs, drops the queued ones that have not started (their callers, if still
  /// waiting, see operation_aborted), waits for the running ones to end, and joins the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  /// run runs `job` on a thread of the pool and resumes the caller, on its own executor, with
  /// what the job returned, or rethrows what it threw. Cancelling the caller ends its wait at
  /// once with operation_aborted, but not the job, which runs to its end and whose result is
  /// dropped: so a job owns what it uses (captures by value), never borrows from the caller.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F job);

  /// post queues `job` to run on a thread of the pool, for a caller that does not wait for it:
  /// what the job does tells its end. The job owns what it uses and throws nothing. When the
  /// pool is going, or goes before the job has started, the job is destroyed unrun.
  void post(std::move_only_function<void()> job) { submit(std::move(job)); }

  /// num_threads is the number of threads started so far.
  std::size_t num_threads() const;

  /// wait_idle_for waits until no job is queued or running, or `limit` has passed; whether the
  /// pool is idle. For a caller that drives its own context on a virtual clock (a test), which
  /// must not move time on while a job it handed off still runs on a real thread.
  bool wait_idle_for(std::chrono::steady_clock::duration limit);

 private:
  using Job = std::move_only_function<void()>;
  /// submit queues `job`, starting a thread when none is idle and the bound allows. When the
  /// pool is going, `job` is destroyed unrun.
  void submit(Job job);
  void work();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::vector<std::thread> threads_;
  std::condition_variable done_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> BlockingPool::run(F job) {
  using T = std::invoke_result_t<F&>;
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  struct Outcome {
    std::optional<Value> value;
    std::exception_ptr error;
  };
  auto [tx, rx] = oneshot<Outcome>();
  submit([tx = std::move(tx), job = std::move(job)]() mutable {
    Outcome out;
    try {
      if constexpr (std::is_void_v<T>) {
        job();
        out.value.emplace();
      } else {
        out.value.emplace(job());
      }
    } catch (...) {
      out.error = std::current_exception();
    }
    (void)tx.send(std::move(out));
  });
  std::optional<Outcome> got = co_await rx.recv();
  if (!got) detail::throw_operation_aborted();  // dropped unrun: the pool is going
  if (got->error) std::rethrow_exception(got->error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*got->value);
}

}  // namespace parlanx::rt
