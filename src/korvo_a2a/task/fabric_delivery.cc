#include "korvo_a2a/task/fabric_delivery.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "a2a/proto/a2a.pb.h"
#include "common/text.h"
#include "fabric/config/bindings.h"
#include "fabric/service/app.h"
#include "fabric/service/service.h"
#include "fabric/session/session_layer.h"
#include "korvo_a2a/fabric/channel_builder.h"
#include "korvo_a2a/fabric/fabric_app.h"
#include "korvo_a2a/fabric/fabric_client.h"
#include "korvo_a2a/listener_tls.h"
#include "korvo_a2a/task/official_delivery.h"
#include "korvo_identity/agent_name.h"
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

LiveTaskError fabric_error(kova::service::BindingsError e) {
  return LiveTaskError{LiveTaskError::Fabric{std::move(e)}};
}

LiveTaskError fabric_error(kova::service::ServiceError e) {
  return LiveTaskError{LiveTaskError::Fabric{std::move(e)}};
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

// What one attempt works with: fixed for the attempt, borrowed from its caller's frame.
struct Attempt {
  const Prepared& prepared;
  const LiveA2aTaskAdapter& adapter;
  const LiveA2aTask& task;
  std::string_view envelope;
};

// The exchange over the attempt's app: subscription, channel, send.
asio::awaitable<AttemptResult> exchange(kova::service::Service& service,
                                        std::shared_ptr<kova::service::App> app,
                                        std::uint64_t conn, const kova::proto::Name& local,
                                        const kova::proto::Name& remote,
                                        const korvo_identity::AgentIdentity& identity,
                                        const Attempt& at) {
  auto subscribing = app->subscribe(local, conn);
  if (auto subscribed = co_await std::move(subscribing); !subscribed)
    co_return std::unexpected(fabric_error(subscribed.error()));
  korvo_a2a::fabric::A2AChannelBuilder builder{
      app, remote, conn,
      A2aCallContext{at.adapter.local_agent, "mas-task-session-" + at.task.task_id,
                     identity.did(), true},
      std::make_shared<RequireDidPolicy>()};
  builder.call_timeout = at.prepared.retry.call_timeout;
  auto sending = send_over(std::move(builder).build(), task_request(at.envelope, std::nullopt));
  A2aResult<A2aReply> reply = co_await std::move(sending);
  // The app's sessions (the channel's among them) end with the exchange, while the connection
  // still carries their goodbyes: nothing of the attempt keeps running once it has returned.
  auto closing = app->session_layer()->shutdown(kSessionCloseGrace);
  co_await std::move(closing);
  if (!reply)
    co_return std::unexpected(LiveTaskError{LiveTaskError::Send{at.task.task_id, reply.error()}});
  // Only after a reply: the subscription and the connection are undone; failures don't matter.
  auto unsubscribing = app->unsubscribe(local, conn);
  (void)co_await std::move(unsubscribing);
  (void)service.disconnect(conn);
  co_return std::move(*reply);
}

// Steps from the connection on, over `service`; the caller shuts the service down after.
asio::awaitable<AttemptResult> attempt_on(std::shared_ptr<kova::service::Service> service,
                                          const Attempt& at) {
  // One dial per attempt: this loop, not the connection's own back-off, decides about retries.
  const auto settings = kova::config::to_client_config(korvo_a2a::fabric::kova_client_config(
      at.adapter.kova_endpoint, at.prepared.files.cert, at.prepared.files.key,
      at.prepared.files.ca, korvo_a2a::fabric::KovaConnectRetry::Once));
  auto connecting = service->connect(settings);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return std::unexpected(fabric_error(conn.error()));

  auto local = parse_kova_name(at.prepared.local_name);
  if (!local) co_return std::unexpected(std::move(local.error()));
  auto remote = parse_kova_name(at.prepared.remote_name);
  if (!remote) co_return std::unexpected(std::move(remote.error()));

  auto identity = korvo_identity::AgentIdentity::require_from_env(at.adapter.local_agent);
  if (!identity)
    co_return std::unexpected(LiveTaskError{LiveTaskError::Identity{identity.error()}});
  auto creating = korvo_a2a::fabric::create_fabric_app(service, *local, *identity);
  auto app = co_await std::move(creating);
  if (!app) co_return std::unexpected(fabric_error(app.error()));

  auto exchanging = exchange(*service, std::move(app->app), *conn, *local, *remote, *identity, at);
  co_return co_await std::move(exchanging);
}

// One attempt: a fresh service on the program's runtime, whatever happens shut down at the end.
asio::awaitable<AttemptResult> attempt(rt::Runtime& runtime, const Attempt& at, std::uint64_t a) {
  kova::service::ServiceOptions options;
  options.clock = &runtime.clock();
  auto service = kova::service::Service::create(
      runtime.executor(), client_service_name(platform::current_pid(), at.task.task_id, a),
      kova::service::ServiceConfiguration::default_config(), std::move(options));
  if (!service) co_return std::unexpected(fabric_error(service.error()));
  auto trying = attempt_on(*service, at);
  AttemptResult result = co_await std::move(trying);
  auto stopping = (*service)->shutdown();
  (void)co_await std::move(stopping);
  co_return result;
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
  if (auto raw = platform::get_env(kCallTimeoutEnv)) {
    // About 95 years at most, so that the deadline a call computes from it never overflows.
    constexpr std::uint64_t kLongest = 3'000'000'000ull;
    auto n = parse_unsigned(*raw, std::numeric_limits<std::uint64_t>::max());
    if (n && *n != 0)
      settings.call_timeout =
          std::chrono::seconds(static_cast<std::int64_t>(std::min(*n, kLongest)));
  }
  return settings;
}

bool is_retryable_failure(std::string_view text) {
  return std::any_of(kTransientMarkers.begin(), kTransientMarkers.end(),
                     [&](std::string_view m) { return text.find(m) != std::string_view::npos; });
}

bool is_retryable_failure(const LiveTaskError& error) {
  return !error.is_final() && is_retryable_failure(error.text());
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
    return std::unexpected(
        LiveTaskError{LiveTaskError::ClientKeyRefused{std::move(checked.error())}});
  return files;
}

asio::awaitable<std::expected<A2aReply, LiveTaskError>> run_with_fabric_retry(
    rt::Runtime& runtime, const LiveA2aTaskAdapter& adapter, const LiveA2aTask& task,
    std::string envelope, RetryObserver on_retry) {
  auto files = prepare_fabric_client_files(adapter.local_agent);
  if (!files) co_return std::unexpected(std::move(files.error()));
  const Prepared prepared{
      *std::move(files), adapter.local_kova_name.value_or(default_kova_name(adapter.local_agent)),
      adapter.remote_kova_name.value_or(default_kova_name(adapter.remote_agent)),
      FabricRetrySettings::from_env()};
  const Attempt at{prepared, adapter, task, envelope};

  for (std::uint64_t a = 0;; ++a) {
    auto trying = attempt(runtime, at, a);
    auto result = co_await std::move(trying);
    if (result) co_return result;
    const std::string text = result.error().text();
    if (a >= prepared.retry.attempts || !is_retryable_failure(result.error())) co_return result;
    log::debug(kDeliveryTarget, "fabric delivery failed, retrying",
               {{"task_id", task.task_id}, {"attempt", a + 1}, {"error", text}});
    if (on_retry) on_retry(prepared.retry.backoff);
    auto pausing = runtime.clock().sleep_for(prepared.retry.backoff);
    co_await std::move(pausing);
  }
}

}  // namespace parlanx::korvo_a2a::task
