#pragma once
// RefusedCallers: the callers a listener has already reported refusing. A caller that keeps
// trying (every retransmission of its invitation, every new attempt of its command) is logged
// once per `expiry`, not once per message it sends. The memory is bounded: at `capacity`, the
// entries past their expiry go first, then the oldest report.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "rt/clock.h"

namespace parlanx::fabric::session {

inline constexpr std::size_t kRefusedCallersCapacity = 256;
inline constexpr rt::Duration kRefusedCallerExpiry = std::chrono::minutes(10);

class RefusedCallers {
 public:
  RefusedCallers(std::size_t capacity, rt::Duration expiry)
      : capacity_(capacity), expiry_(expiry) {}

  /// first_report: true when `caller` is to be reported now (not reported within the expiry
  /// before `now`), and records the report; false for a caller reported recently.
  bool first_report(const std::string& caller, rt::TimePoint now);
  std::size_t size() const;

 private:
  void make_room(rt::TimePoint now);

  const std::size_t capacity_;
  const rt::Duration expiry_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, rt::TimePoint> reported_;  // caller → time of its report
};

}  // namespace parlanx::fabric::session
