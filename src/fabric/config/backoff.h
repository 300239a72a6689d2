#pragma once
// Retry backoff settings and the sequence of delays they give.
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "fabric/config/duration.h"
#include "fabric/config/write.h"

namespace parlanx::fabric::config {

inline constexpr std::uint64_t kUnboundedAttempts = std::numeric_limits<std::uint64_t>::max();

namespace exponential {
/// Delays of factor·base, factor·base², … milliseconds, each capped at max_delay.
struct Config {
  std::uint64_t base = 100;
  std::uint64_t factor = 1;
  Duration max_delay = Duration::seconds(1);
  std::uint64_t max_attempts = kUnboundedAttempts;
  bool jitter = false;
  bool operator==(const Config&) const = default;
};
const json::RecordSpec<Config>& json_spec(json::Tag<Config>);
}  // namespace exponential

namespace fixed_interval {
/// The same delay before every retry.
struct Config {
  Duration interval = Duration::seconds(1);
  std::uint64_t max_attempts = kUnboundedAttempts;
  bool operator==(const Config&) const = default;
};
const json::RecordSpec<Config>& json_spec(json::Tag<Config>);
}  // namespace fixed_interval

/// BackoffConfig: tagged by "type": "exponential" or "fixed_interval".
using BackoffConfig = std::variant<exponential::Config, fixed_interval::Config>;
namespace exponential {
const json::TaggedSpec<BackoffConfig>& json_spec(json::Tag<BackoffConfig>);
}

/// The backoff a client connection has when its settings name none: 2 s, without end.
inline BackoffConfig default_client_backoff() {
  return fixed_interval::Config{Duration::seconds(2), kUnboundedAttempts};
}

json::Value to_value(const BackoffConfig& b);
std::string debug_text(const BackoffConfig& b);

/// BackoffSequence yields the delays of a BackoffConfig, one per permitted retry. `random`
/// gives a number in [0, 1) for jitter; by default a generator seeded from the system's
/// secure source, one per thread.
class BackoffSequence {
 public:
  explicit BackoffSequence(BackoffConfig config, std::function<double()> random = {});
  /// next gives the delay before the next retry, or nothing when the retries are used up.
  std::optional<Duration> next();

 private:
  BackoffConfig config_;
  std::function<double()> random_;
  std::uint64_t yielded_ = 0;
  std::uint64_t running_ = 0;
};

}  // namespace parlanx::fabric::config
