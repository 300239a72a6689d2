/*
 * Sizes a pool of threads and runs them all on one io_context until it is stopped. The constructor
 * picks the count, takes a work guard and starts the threads; stop() and the destructor both drop
 * the guard, stop the context and join. One may follow the other, since threads already joined are
 * skipped.
 */
#include "fabric/service/runtime.h"

#include <pthread.h>

#include <stdexcept>

#include "log/log.h"

namespace parlanx::fabric::service {

namespace {
constexpr std::string_view kRuntimeTarget = "kova::runtime";
}

std::size_t effective_worker_count(const RuntimeConfiguration& config,
                                   std::optional<std::size_t> n_cpu_override) {
  std::size_t n_cpu = n_cpu_override ? *n_cpu_override : std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the count is unknown; an override of 0 is raised to 1
  // too.
  if (n_cpu == 0) n_cpu = 1;
  log::debug(kRuntimeTarget, "Number of available CPU cores", {{"n_cpu", n_cpu}});
  // With 4 processors, n_cores 8 gives 4, 3 gives 3 and 0 gives 4.
  if (config.n_cores > n_cpu) {
    log::warn(kRuntimeTarget,
              "Requested number of cores is greater than available cores. Using all available cores",
              {{"requested", config.n_cores}, {"available", n_cpu}});
    return n_cpu;
  }
  if (config.n_cores != 0) return config.n_cores;
  log::info(kRuntimeTarget, "Using all available cores", {{"n_cpu", n_cpu}});
  return n_cpu;
}

FabricRuntime::FabricRuntime(RuntimeConfiguration config, std::optional<std::size_t> n_cpu)
    : config_(std::move(config)), work_(io_.get_executor()) {
  const std::size_t workers = effective_worker_count(config_, n_cpu);
  if (workers == 1)
    log::info(kRuntimeTarget, "Using single-threaded runtime driven on a dedicated OS thread");
  else
    log::info(kRuntimeTarget, "Using multi-threaded runtime", {{"cores", workers}});
  // Linux keeps 15 characters of a thread name.
  const std::string name = config_.thread_name.substr(0, 15);
  for (std::size_t i = 0; i < workers; ++i) {
    // The guard work_ keeps run() from returning while nothing is queued yet.
    threads_.emplace_back([this, name] {
      pthread_setname_np(pthread_self(), name.c_str());
      io_.run();
    });
  }
}

FabricRuntime::~FabricRuntime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void FabricRuntime::stop() {
  // A worker cannot join itself, so the check comes before anything is stopped.
  check_not_on_runtime();
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void FabricRuntime::check_not_on_runtime() const {
  if (running_here())
    throw std::logic_error("a blocking fabric call was made from a thread of the fabric runtime");
}

}  // namespace parlanx::fabric::service
