#pragma once
// ScopedCount: counts one more of something (a connection being served) for as long as it lives,
// however the scope ends.
#include <atomic>
#include <cstddef>

namespace parlanx::net {

class ScopedCount {
 public:
  explicit ScopedCount(std::atomic<std::size_t>& count) : count_(count) { ++count_; }
  ~ScopedCount() { --count_; }
  ScopedCount(const ScopedCount&) = delete;
  ScopedCount& operator=(const ScopedCount&) = delete;

 private:
  std::atomic<std::size_t>& count_;
};

}  // namespace parlanx::net
