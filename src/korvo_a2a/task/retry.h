#pragma once
// When a live task asks again, and after how long: the fabric's settings (how many retries, the
// pause before each, how long one call may take), the failures that are transient on the
// fabric, and a listener's refusal as busy, which a caller may choose to ask again after the
// same pause. The fabric delivery retries transient failures within one task; run_task retries
// a busy refusal when its settings ask for it.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "korvo_a2a/task/error.h"

namespace parlanx::korvo_a2a::task {

inline constexpr std::string_view kRetryAttemptsEnv = "KORVO_LIVE_A2A_RETRY_ATTEMPTS";
inline constexpr std::string_view kRetryBackoffEnv = "KORVO_LIVE_A2A_RETRY_BACKOFF_MS";
inline constexpr std::string_view kCallTimeoutEnv = "KORVO_LIVE_A2A_TIMEOUT_SECS";

/// How many times a fabric delivery is tried again, the pause before each retry, and how long
/// the A2A call of one attempt may take (the remote agent's run included) before it fails.
struct FabricRetrySettings {
  static constexpr std::uint64_t kDefaultAttempts = 3;
  static constexpr std::chrono::milliseconds kDefaultBackoff{1000};
  static constexpr std::chrono::seconds kDefaultCallTimeout{3600};

  std::uint64_t attempts = kDefaultAttempts;  // retries after the first attempt; 0 allowed
  std::chrono::milliseconds backoff = kDefaultBackoff;
  std::chrono::seconds call_timeout = kDefaultCallTimeout;

  /// from_env reads KORVO_LIVE_A2A_RETRY_ATTEMPTS, KORVO_LIVE_A2A_RETRY_BACKOFF_MS and
  /// KORVO_LIVE_A2A_TIMEOUT_SECS as parse_unsigned numbers; a value that does not read gives
  /// the default, and so does a backoff or a timeout of 0.
  static FabricRetrySettings from_env();
};

/// The texts that mark a failure as transient, tested in this order as substrings.
inline constexpr std::array<std::string_view, 9> kTransientMarkers = {
    "Session handshake failed",
    "failed to add participant to session",
    "Connection refused",
    "data plane is shutting down",
    "Session already closed",
    "Session closed",
    "dropped",
    "retries exhausted",
    "unable to reconnect"};

/// is_retryable_failure: the text holds a transient marker.
bool is_retryable_failure(std::string_view text);
/// is_retryable_failure of an error: never when it is final (LiveTaskError::is_final: the node
/// refused the client's credentials, or nobody answered the invitation), whatever the text
/// says; otherwise as its text.
bool is_retryable_failure(const LiveTaskError& error);

/// Told of each pause before it starts, with its length.
using RetryObserver = std::function<void(std::chrono::milliseconds)>;

/// A caller's choice to ask a listener again that refused its task as busy
/// (LiveTaskError::is_busy): up to FabricRetrySettings' number of retries, after its pause each.
struct BusyRetry {
  /// Told of each pause before it starts, on the runtime's blocking pool (it may write to a
  /// console).
  RetryObserver on_pause;
};

}  // namespace parlanx::korvo_a2a::task
