#pragma once
// LogBudget: one log line per interval for an event that can repeat without end (an accept
// that keeps failing, a peer that keeps opening streams past a limit), with the count of the
// events left out since the last line. Thread-safe.
#include <cstddef>
#include <mutex>
#include <optional>

#include "rt/clock.h"

namespace parlanx::net {

class LogBudget {
 public:
  explicit LogBudget(rt::Duration every) : every_(every) {}

  /// admit tells whether an event at `now` is to be logged: the first one, then the first one
  /// at least `every` after the last logged. When it is, the result is the number of events
  /// left out in between; nullopt when this one is left out.
  std::optional<std::size_t> admit(rt::TimePoint now) {
    const std::lock_guard lock(mu_);
    if (last_ && now < *last_ + every_) {
      ++suppressed_;
      return std::nullopt;
    }
    last_ = now;
    const std::size_t out = suppressed_;
    suppressed_ = 0;
    return out;
  }

 private:
  std::mutex mu_;
  const rt::Duration every_;
  std::optional<rt::TimePoint> last_;
  std::size_t suppressed_ = 0;
};

}  // namespace parlanx::net
