#pragma once
// Delivery of one proven task text over the KOVA fabric, with a bounded number of retries.
// Before the first attempt the client's mutual-TLS files are found and checked, on the
// runtime's blocking pool; every attempt then opens a fresh presence on the fabric
// (korvo_a2a::fabric::FabricPresence: its service, connection, app and subscription), sends the
// one message over an A2A channel of that app, and closes the presence again. Only failures
// whose text marks them as transient (retry.h) are tried again, after a fixed pause; a final
// failure (a refusal of the credentials by the node, an invitation nobody answered) never is.
//
// The delivery is a coroutine on the program's runtime: the fabric service of each attempt runs
// there, and the pause between attempts is a sleep on the runtime's clock.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "fabric/proto/messages.h"
#include "korvo_a2a/fabric/fabric_client.h"
#include "korvo_a2a/route.h"
#include "korvo_a2a/task/auth_required.h"
#include "korvo_a2a/task/error.h"
#include "korvo_a2a/task/live_task.h"
#include "korvo_a2a/task/retry.h"
#include "rt/runtime.h"

namespace parlanx::korvo_a2a::task {

inline constexpr std::string_view kAgentIdEnv = "KORVO_AGENT_ID";
using korvo_a2a::fabric::kTlsCaEnv;
using korvo_a2a::fabric::kTlsCertEnv;
using korvo_a2a::fabric::kTlsKeyEnv;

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
/// to this user. No network traffic; file system reads, so not on an io thread.
std::expected<FabricClientFiles, LiveTaskError> prepare_fabric_client_files(
    std::string_view local_agent);

/// run_with_fabric_retry delivers `envelope` to the adapter's remote agent over the fabric, by
/// `route`, and returns its A2A reply. Preparation failures are returned at once; then up to
/// N + 1 attempts are made (N from FabricRetrySettings), each with a presence of its own on
/// `runtime`, pausing on the runtime's clock before each retry; a failure that is not
/// retryable, or that of the last attempt, is returned as it is. `route`, `adapter` and `task`
/// outlive the call.
boost::asio::awaitable<std::expected<A2aReply, LiveTaskError>> run_with_fabric_retry(
    rt::Runtime& runtime, const korvo_a2a::FabricRoute& route, const LiveA2aTaskAdapter& adapter,
    const LiveA2aTask& task, std::string envelope, RetryObserver on_retry = {});

}  // namespace parlanx::korvo_a2a::task
