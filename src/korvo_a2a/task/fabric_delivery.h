#pragma once
// Delivery of one proven task text over the KOVA fabric, with a bounded number of retries.
// Before the first attempt the client's mutual-TLS files are found and checked; every attempt
// then builds a fresh fabric service, connection, application and A2A channel, sends the one
// message, and tears everything down again. Only failures whose text marks them as transient
// are tried again, after a fixed pause; a final failure (a refusal of the credentials by the
// node, an invitation nobody answered) never is.
//
// The delivery is a coroutine on the program's runtime: the fabric service of each attempt runs
// there, and the pause between attempts is a sleep on the runtime's clock.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "fabric/proto/messages.h"
#include "korvo_a2a/fabric/fabric_client.h"
#include "korvo_a2a/task/auth_required.h"
#include "korvo_a2a/task/error.h"
#include "korvo_a2a/task/live_task.h"
#include "rt/runtime.h"

namespace parlanx::korvo_a2a::task {

inline constexpr std::string_view kRetryAttemptsEnv = "KORVO_LIVE_A2A_RETRY_ATTEMPTS";
inline constexpr std::string_view kRetryBackoffEnv = "KORVO_LIVE_A2A_RETRY_BACKOFF_MS";
inline constexpr std::string_view kCallTimeoutEnv = "KORVO_LIVE_A2A_TIMEOUT_SECS";
inline constexpr std::string_view kAgentIdEnv = "KORVO_AGENT_ID";
using korvo_a2a::fabric::kTlsCaEnv;
using korvo_a2a::fabric::kTlsCertEnv;
using korvo_a2a::fabric::kTlsKeyEnv;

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

/// default_kova_name: a name holding "/" is used unchanged; any other becomes
/// "vexmar/korvo/{name}".
std::string default_kova_name(std::string_view name);

/// parse_kova_name reads "organization/namespace/application" or fails with "invalid KOVA name
/// {text}: {cause} (expected organization/namespace/application)".
std::expected<::parlanx::fabric::proto::Name, LiveTaskError> parse_kova_name(std::string_view text);

/// client_service_name is "korvo-mas-a2a-client-{pid}-{task_id}-{attempt}", made to fit the
/// fabric's service names: upper-case letters are lowered and every other character outside
/// [a-z0-9-] becomes '-'.
std::string client_service_name(std::uint32_t pid, std::string_view task_id, std::uint64_t attempt);

/// The client's mutual-TLS files.
struct FabricClientFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
  std::filesystem::path ca;
};

/// prepare_fabric_client_files finds the certificate, key and CA a delivery for `local_agent`
/// uses: KOVA_TLS_CERT and KOVA_TLS_KEY (both or neither, "KOVA_TLS_CERT and KOVA_TLS_KEY must
/// be set together"), else the first candidate pair of the mTLS directory whose two files exist
/// ("no KOVA client certificate found; ..."); the CA is KOVA_TLS_CA or "ca.crt" of that
/// directory. Each must be a regular file ("{} not found at {}"), and the key must be private
/// to this user. No network traffic.
std::expected<FabricClientFiles, LiveTaskError> prepare_fabric_client_files(
    std::string_view local_agent);

/// Told of each pause before it starts, with its length.
using RetryObserver = std::function<void(std::chrono::milliseconds)>;

/// run_with_fabric_retry delivers `envelope` to the adapter's remote agent over the fabric and
/// returns its A2A reply. Preparation failures are returned at once; then up to N + 1 attempts
/// are made (N from FabricRetrySettings), each with a fabric service of its own on `runtime`,
/// pausing on the runtime's clock before each retry; a failure that is not retryable, or that of
/// the last attempt, is returned as it is. `adapter` and `task` outlive the call.
boost::asio::awaitable<std::expected<A2aReply, LiveTaskError>> run_with_fabric_retry(
    rt::Runtime& runtime, const LiveA2aTaskAdapter& adapter, const LiveA2aTask& task,
    std::string envelope, RetryObserver on_retry = {});

}  // namespace parlanx::korvo_a2a::task
