#pragma once
// FabricRuntime: the fabric's one executor. All of the fabric's asynchronous work runs on it,
// and every blocking bindings call blocks its caller's thread until its work there is done. It
// is a pool of named threads over one io_context: one thread per processor by default.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "rt/spawn.h"

namespace parlanx::fabric::service {

struct RuntimeConfiguration {
  /// Worker threads wanted; 0: one per processor.
  std::size_t n_cores = 0;
  std::string thread_name = "kova";
  /// The grace period of the fabric's drains.
  std::chrono::seconds drain_timeout{10};
};

/// effective_worker_count: n_cores, capped at the processor count (with a warning), or the
/// processor count for 0. `n_cpu` overrides the machine's count (tests).
std::size_t effective_worker_count(const RuntimeConfiguration& config,
                                   std::optional<std::size_t> n_cpu = std::nullopt);

class FabricRuntime {
 public:
  /// build starts the worker threads (one thread: the single-threaded kind, driven by its own
  /// thread).
  explicit FabricRuntime(RuntimeConfiguration config, std::optional<std::size_t> n_cpu = {});
  /// Stops the context and joins the threads; tasks still pending are destroyed, not run.
  ~FabricRuntime();
  /// stop ends the worker threads and waits for them, leaving queued work unrun; for the end
  /// of the process. Called from a worker thread it is refused (std::logic_error).
  void stop();
  FabricRuntime(const FabricRuntime&) = delete;
  FabricRuntime& operator=(const FabricRuntime&) = delete;

  boost::asio::any_io_executor handle() const { return io_.get_executor(); }
  const RuntimeConfiguration& config() const { return config_; }
  std::size_t num_workers() const { return threads_.size(); }
  /// running_here tells whether the calling thread is one of the runtime's.
  bool running_here() const { return io_.get_executor().running_in_this_thread(); }

  /// block_on runs `task` on the runtime and waits for it on the calling thread, which must
  /// not be one of the runtime's (std::logic_error).
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    check_not_on_runtime();
    return rt::block_on_executor(boost::asio::make_strand(handle()), std::move(task));
  }

 private:
  void check_not_on_runtime() const;

  RuntimeConfiguration config_;
  mutable boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace parlanx::fabric::service
