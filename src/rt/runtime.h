#pragma once
// Runtime: the program's one io_context pool. The program makes one at its entry and passes it
// down; asynchronous code runs on its executor, and synchronous front-ends block on it.
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "rt/clock.h"
#include "rt/spawn.h"

namespace parlanx::rt {

class Runtime {
 public:
  /// A pool of `threads` (at least 1) threads over one io_context, timing its waits on `clock`.
  explicit Runtime(std::size_t threads = default_threads(), Clock& clock = system_clock());
  /// Stops the context and joins the threads; tasks still pending are destroyed, not run.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// default_threads is the pool size used by the program: the hardware's threads, 1 to 4.
  static std::size_t default_threads();

  boost::asio::any_io_executor executor() const { return io_.get_executor(); }
  Clock& clock() const { return clock_; }
  /// running_here tells whether the calling thread is one of the pool's.
  bool running_here() const { return io_.get_executor().running_in_this_thread(); }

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

  mutable boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  Clock& clock_;
  std::vector<std::thread> threads_;
};

}  // namespace parlanx::rt
