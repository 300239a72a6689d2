#include "korvo_a2a/task/fabric_delivery.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "a2a/proto/a2a.pb.h"
#include "common/text.h"
#include "fabric/service/app.h"
#include "fabric/service/bindings.h"
#include "fabric/session/session_layer.h"
#include "korvo_a2a/fabric/channel_builder.h"
#include "korvo_a2a/fabric/fabric_client.h"
#include "korvo_a2a/listener_tls.h"
#include "korvo_a2a/task/official_delivery.h"
#include "korvo_identity/agent_name.h"
#include "korvo_identity/fabric_auth.h"
#include "korvo_identity/identity.h"
#include "log/log.h"
#include "platform/env.h"

namespace parlanx::korvo_a2a::task {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace kova = ::parlanx::fabric;
namespace pb = lf::a2a::v1;

namespace {

constexpr std::string_view kDeliveryTarget = "parlanx::korvo_a2a::task";

using AttemptResult = std::expected<A2aReply, LiveTaskError>;

LiveTaskError fabric_error(const kova::service::BindingsError& e) {
  return LiveTaskError{LiveTaskError::Fabric{e.text()}};
}

// The agent id that names the client certificate: the trimmed local agent, else
// KORVO_AGENT_ID as set when it holds something besides blanks.
std::optional<std::string> certificate_agent_id(std::string_view local_agent) {
  const std::string_view trimmed = common::text::trim(local_agent);
  if (!trimmed.empty()) return std::string(trimmed);
  auto env = platform::get_env_text(kAgentIdEnv);
  if (env && !common::text::trim(*env).empty()) return env;
  return std::nullopt;
}

bool names_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// What every attempt uses, fixed before the first.
struct Prepared {
  FabricClientFiles files;
  std::string local_name;
  std::string remote_name;
  FabricRetrySettings retry;
};

// send_over is the attempt's one exchange: the channel and the request belong to the frame.
asio::awaitable<A2aResult<A2aReply>> send_over(A2AChannel channel, pb::SendMessageRequest request) {
  auto sending = send_and_close(channel, request);
  co_return co_await std::move(sending);
}

// The longest wait for an attempt's sessions to close politely before they are cancelled.
constexpr std::chrono::milliseconds kSessionCloseGrace{250};

asio::awaitable<void> close_sessions(std::shared_ptr<kova::session::SessionLayer> layer) {
  auto closing = layer->shutdown(kSessionCloseGrace);
  co_await std::move(closing);
}

// The exchange over the attempt's app: subscription, channel, send.
AttemptResult exchange(const kova::service::BindingsService& service,
                       const std::shared_ptr<kova::service::BindingsApp>& app,
                       kova::service::FabricRuntime& runtime, std::uint64_t conn,
                       const kova::proto::Name& local, const kova::proto::Name& remote,
                       const korvo_identity::AgentIdentity& identity,
                       const LiveA2aTaskAdapter& adapter, const LiveA2aTask& task,
                       std::string_view envelope) {
  if (auto subscribed = app->subscribe(local, conn); !subscribed)
    return std::unexpected(fabric_error(subscribed.error()));
  korvo_a2a::fabric::A2AChannelBuilder builder{
      app, remote, conn,
      A2aCallContext{adapter.local_agent, "mas-task-session-" + task.task_id, identity.did(), true},
      std::make_shared<RequireDidPolicy>()};
  A2aResult<A2aReply> reply = std::unexpected(A2aError::internal("the send did not run"));
  try {
    reply = runtime.block_on(
        send_over(std::move(builder).build(), task_request(envelope, std::nullopt)));
  } catch (const std::exception& e) {
    reply = std::unexpected(A2aError::internal(e.what()));
  }
  // The app's sessions (the channel's among them) end with the exchange, while the connection
  // still carries their goodbyes: nothing of the attempt may keep running on the fabric's
  // runtime once the call has returned.
  try {
    runtime.block_on(close_sessions(app->app()->session_layer()));
  } catch (const std::exception&) {
    // Only a call from the runtime's own threads throws, and this thread is not one of them.
  }
  if (!reply)
    return std::unexpected(LiveTaskError{LiveTaskError::Send{task.task_id, reply.error()}});
  // Only after a reply: the subscription and the connection are undone; failures don't matter.
  (void)app->unsubscribe(local, conn);
  (void)service.disconnect(conn);
  return std::move(*reply);
}

// Steps from the connection on, over `service`; the caller shuts the service down after.
AttemptResult attempt_on(const std::shared_ptr<kova::service::BindingsService>& service,
                         const Prepared& prepared, const LiveA2aTaskAdapter& adapter,
                         const LiveA2aTask& task, std::string_view envelope) {
  // One dial per attempt: this loop, not the connection's own back-off, decides about retries.
  const auto settings = korvo_a2a::fabric::kova_client_config(
      adapter.kova_endpoint, prepared.files.cert, prepared.files.key, prepared.files.ca,
      korvo_a2a::fabric::KovaConnectRetry::Once);
  auto conn = service->connect(settings);
  if (!conn) return std::unexpected(fabric_error(conn.error()));

  auto local = parse_kova_name(prepared.local_name);
  if (!local) return std::unexpected(std::move(local.error()));
  auto remote = parse_kova_name(prepared.remote_name);
  if (!remote) return std::unexpected(std::move(remote.error()));

  auto identity = korvo_identity::AgentIdentity::require_from_env(adapter.local_agent);
  if (!identity) return std::unexpected(LiveTaskError{LiveTaskError::Identity{identity.error()}});
  auto runtime = kova::service::global_runtime();
  if (!runtime) return std::unexpected(fabric_error(runtime.error()));
  auto app = korvo_identity::create_fabric_app(service, *local, *identity);
  if (!app) return std::unexpected(fabric_error(app.error()));

  return exchange(*service, *app, **runtime, *conn, *local, *remote, *identity, adapter, task,
                  envelope);
}

// One attempt: a fresh service, whatever happens shut down at the end.
AttemptResult attempt(const Prepared& prepared, const LiveA2aTaskAdapter& adapter,
                      const LiveA2aTask& task, std::string_view envelope, std::uint64_t a) {
  auto service = kova::service::create_bindings_service(
      client_service_name(platform::current_pid(), task.task_id, a));
  if (!service) return std::unexpected(fabric_error(service.error()));
  AttemptResult result = attempt_on(*service, prepared, adapter, task, envelope);
  (void)(*service)->shutdown();
  return result;
}

bool holds_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

}  // namespace

FabricRetrySettings FabricRetrySettings::from_env() {
  FabricRetrySettings settings;
  if (auto raw = platform::get_env(kRetryAttemptsEnv)) {
    if (auto n = parse_unsigned(*raw, std::numeric_limits<std::uint64_t>::max()))
      settings.attempts = *n;
  }
  if (auto raw = platform::get_env(kRetryBackoffEnv)) {
    auto n = parse_unsigned(*raw, std::numeric_limits<std::uint64_t>::max());
    if (n && *n != 0) {
      // Beyond what a duration holds is the longest pause it can.
      const auto longest = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
      settings.backoff =
          std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*n, longest)));
    }
  }
  return settings;
}

bool is_retryable_failure(std::string_view text) {
  // The node refused the credentials: the same ones will be refused again.
  // The forms such an answer takes: the HTTP status of a gRPC link, the WebSocket handshake's
  // status line, the gRPC status a node sends itself.
  if (holds_any(text, {"HTTP status code 401", "HTTP status code 403", "401 Unauthorized",
                       "403 Forbidden", "UNAUTHENTICATED", "PERMISSION_DENIED"}))
    return false;
  return std::any_of(kTransientMarkers.begin(), kTransientMarkers.end(),
                     [&](std::string_view m) { return text.find(m) != std::string_view::npos; });
}

std::string default_kova_name(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  return "vexmar/korvo/" + std::string(name);
}

std::expected<kova::proto::Name, LiveTaskError> parse_kova_name(std::string_view text) {
  auto name = korvo_identity::parse_agent_name(std::string(text));
  if (!name)
    return std::unexpected(
        LiveTaskError{LiveTaskError::InvalidKovaName{std::string(text), name.error().text()}});
  return std::move(*name);
}

std::string client_service_name(std::uint32_t pid, std::string_view task_id,
                                std::uint64_t attempt) {
  std::string name = fmt::format("korvo-mas-a2a-client-{}-{}-{}", pid, task_id, attempt);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) c = '-';
  }
  return name;
}

std::expected<FabricClientFiles, LiveTaskError> prepare_fabric_client_files(
    std::string_view local_agent) {
  std::vector<korvo_a2a::CertKeyPair> tried;
  auto found =
      korvo_a2a::fabric::find_kova_client_files(certificate_agent_id(local_agent), &tried);
  if (!found) {
    if (found.error() == korvo_a2a::fabric::KovaFilesMissing::PairIncomplete)
      return std::unexpected(LiveTaskError{LiveTaskError::TlsPairIncomplete{}});
    LiveTaskError::NoClientCertificate none;
    for (const auto& [cert, key] : tried) none.candidates.emplace_back(cert.string(), key.string());
    return std::unexpected(LiveTaskError{std::move(none)});
  }
  FabricClientFiles files{found->cert, found->key, found->ca};
  const std::pair<std::string_view, const fs::path*> checks[] = {
      {"KOVA client certificate", &files.cert},
      {"KOVA client key", &files.key},
      {"KOVA client CA", &files.ca},
  };
  for (const auto& [what, path] : checks) {
    if (!names_regular_file(*path))
      return std::unexpected(
          LiveTaskError{LiveTaskError::ClientFileMissing{std::string(what), path->string()}});
  }
  if (auto checked = korvo_a2a::fabric::check_kova_client_files(*found); !checked)
    return std::unexpected(LiveTaskError{LiveTaskError::ClientKeyRefused{checked.error()}});
  return files;
}

std::expected<A2aReply, LiveTaskError> run_with_fabric_retry(const LiveA2aTaskAdapter& adapter,
                                                             const LiveA2aTask& task,
                                                             std::string_view envelope,
                                                             const RetryPause& pause) {
  auto files = prepare_fabric_client_files(adapter.local_agent);
  if (!files) return std::unexpected(std::move(files.error()));
  const Prepared prepared{
      *std::move(files), adapter.local_kova_name.value_or(default_kova_name(adapter.local_agent)),
      adapter.remote_kova_name.value_or(default_kova_name(adapter.remote_agent)),
      FabricRetrySettings::from_env()};

  for (std::uint64_t a = 0;; ++a) {
    auto result = attempt(prepared, adapter, task, envelope, a);
    if (result) return result;
    const std::string text = result.error().text();
    if (a >= prepared.retry.attempts || !is_retryable_failure(text)) return result;
    log::debug(kDeliveryTarget, "fabric delivery failed, retrying",
               {{"task_id", task.task_id}, {"attempt", a + 1}, {"error", text}});
    if (pause) {
      pause(prepared.retry.backoff);
    } else {
      std::this_thread::sleep_for(prepared.retry.backoff);
    }
  }
}

}  // namespace parlanx::korvo_a2a::task
