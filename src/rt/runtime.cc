#include "rt/runtime.h"

#include <algorithm>
#include <stdexcept>

namespace parlanx::rt {

Runtime::Runtime(std::size_t threads, Clock& clock, std::size_t blocking_threads)
    : io_(static_cast<int>(std::max<std::size_t>(threads, 1))),
      work_(io_.get_executor()),
      clock_(clock),
      blocking_(blocking_threads) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

std::size_t Runtime::default_threads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
}

void Runtime::check_not_on_pool() const {
  if (running_here())
    throw std::logic_error("Runtime::block_on called from a thread of the runtime");
}

}  // namespace parlanx::rt
