/*
 * Reads the retry settings from the environment and decides by a failure's text whether it is
 * worth another attempt.
 */
#include "korvo_a2a/task/retry.h"

#include <algorithm>
#include <limits>

#include "korvo_a2a/task/auth_required.h"
#include "platform/env.h"

namespace parlanx::korvo_a2a::task {

FabricRetrySettings FabricRetrySettings::from_env() {
  FabricRetrySettings settings;
  if (auto raw = platform::get_env(kRetryAttemptsEnv)) {
    // 0 is accepted here, unlike below, and means a single attempt without retries.
    if (auto n = parse_unsigned(*raw, std::numeric_limits<std::uint64_t>::max()))
      settings.attempts = *n;
  }
  if (auto raw = platform::get_env(kRetryBackoffEnv)) {
    auto n = parse_unsigned(*raw, std::numeric_limits<std::uint64_t>::max());
    if (n && *n != 0) {
      // Beyond what a duration holds is the longest pause it can.
      const auto longest = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
      // The minimum is taken before the cast, so a huge value cannot turn into a negative pause.
      settings.backoff =
          std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*n, longest)));
    }
  }
  if (auto raw = platform::get_env(kCallTimeoutEnv)) {
    // About 95 years at most, so that the deadline a call computes from it never overflows.
    constexpr std::uint64_t kLongest = 3'000'000'000ull;
    // Counted in nanoseconds the cap is 3e18, while a signed 64-bit number holds about 9.2e18.
    auto n = parse_unsigned(*raw, std::numeric_limits<std::uint64_t>::max());
    if (n && *n != 0)
      settings.call_timeout =
          std::chrono::seconds(static_cast<std::int64_t>(std::min(*n, kLongest)));
  }
  return settings;
}

bool is_retryable_failure(std::string_view text) {
  // The match is case-sensitive: "connection refused" in lower case is not a marker.
  return std::any_of(kTransientMarkers.begin(), kTransientMarkers.end(),
                     [&](std::string_view m) { return text.find(m) != std::string_view::npos; });
}

bool is_retryable_failure(const LiveTaskError& error) {
  // Finality is tested first, so a final failure whose text happens to hold "dropped" is not
  // retried.
  return !error.is_final() && is_retryable_failure(error.text());
}

}  // namespace parlanx::korvo_a2a::task
