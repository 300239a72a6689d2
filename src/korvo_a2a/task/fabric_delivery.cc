/*
 * Delivers one A2A task over the fabric, dialling afresh for each attempt. run_with_fabric_retry
 * reads the client files and retry settings once, then loops over attempt, which opens a presence,
 * hands it to attempt_on and closes it after success or failure. attempt_on resolves names and
 * identity and joins, and exchange builds the channel and sends. Errors from each layer become a
 * LiveTaskError, which decides whether the loop goes round again. Attempt only borrows from the
 * frame of run_with_fabric_retry, so each attempt is awaited to its end there.
 */
#include "korvo_a2a/task/fabric_delivery.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "a2a/proto/a2a.pb.h"
#include "common/text.h"
#include "korvo_a2a/fabric/channel_builder.h"
#include "korvo_a2a/fabric/presence.h"
#include "korvo_a2a/task/official_delivery.h"
#include "korvo_identity/agent_name.h"
#include "korvo_identity/identity.h"
#include "log/log.h"
#include "platform/env.h"

namespace parlanx::korvo_a2a::task {

namespace asio = boost::asio;
namespace kova = ::parlanx::fabric;
namespace pb = lf::a2a::v1;
using korvo_a2a::fabric::FabricPresence;

namespace {

constexpr std::string_view kDeliveryTarget = "parlanx::korvo_a2a::task";

using AttemptResult = std::expected<A2aReply, LiveTaskError>;

// Whichever error the step holds moves into the one Fabric case with its type kept, so
// LiveTaskError::is_final can still tell refused credentials from other failures.
LiveTaskError fabric_error(korvo_a2a::fabric::FabricStepError e) {
  return std::visit(
      [](auto& cause) { return LiveTaskError{LiveTaskError::Fabric{std::move(cause)}}; }, e.cause);
}

// The live task's words for what is wrong with the client's TLS material.
LiveTaskError material_error(korvo_a2a::fabric::ClientMaterialError e) {
  using M = korvo_a2a::fabric::ClientMaterialError;
  if (std::holds_alternative<M::PairIncomplete>(e.kind))
    return LiveTaskError{LiveTaskError::TlsPairIncomplete{}};
  if (auto* none = std::get_if<M::NoCandidate>(&e.kind)) {
    LiveTaskError::NoClientCertificate missing;
    for (const auto& [cert, key] : none->tried)
      missing.candidates.emplace_back(cert.string(), key.string());
    return LiveTaskError{std::move(missing)};
  }
  if (auto* file = std::get_if<M::FileMissing>(&e.kind))
    return LiveTaskError{LiveTaskError::ClientFileMissing{file->what, file->path.string()}};
  // Refused is taken as the last kind left; std::get throws on any other, so a new kind of
  // material error needs its own branch above.
  return LiveTaskError{LiveTaskError::ClientKeyRefused{std::get<M::Refused>(e.kind).cause}};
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

// What every attempt uses, fixed before the first.
struct Prepared {
  korvo_a2a::fabric::KovaClientFiles files;
  // Still unparsed text; attempt_on checks it.
  std::string local_name;
  FabricRetrySettings retry;
};

// send_over is the attempt's one exchange: the channel and the request belong to the frame.
asio::awaitable<A2aResult<A2aReply>> send_over(A2AChannel channel, pb::SendMessageRequest request) {
  // Both parameters are held by value in this coroutine's frame, so whatever the sending borrows
  // from them stays alive until the await below ends.
  auto sending = send_and_close(channel, request);
  co_return co_await std::move(sending);
}

// The longest wait for an attempt's sessions to close politely before they are cancelled.
constexpr std::chrono::milliseconds kSessionCloseGrace{250};

// What one attempt works with: fixed for the attempt, borrowed from its caller's frame.
struct Attempt {
  const Prepared& prepared;
  const korvo_a2a::FabricRoute& route;
  const LiveA2aTaskAdapter& adapter;
  const LiveA2aTask& task;
  // A view into the envelope parameter of run_with_fabric_retry, which is sent unchanged on each
  // attempt.
  std::string_view envelope;
};

// The exchange over the joined presence's app: the channel to the remote name, the send.
asio::awaitable<AttemptResult> exchange(FabricPresence& presence, const kova::proto::Name& remote,
                                        const korvo_identity::AgentIdentity& identity,
                                        const Attempt& at) {
  // The session id depends on the task alone: task "t1" gives "mas-task-session-t1" on each
  // attempt, whereas the client service name changes with the attempt number.
  korvo_a2a::fabric::A2AChannelBuilder builder{
      presence.app(), remote, presence.connection(),
      A2aCallContext{at.adapter.local_agent, "mas-task-session-" + at.task.task_id, identity.did(),
                     true},
      std::make_shared<RequireDidPolicy>()};
  // Must be set before build(), which consumes the builder.
  builder.call_timeout = at.prepared.retry.call_timeout;
  auto sending = send_over(std::move(builder).build(), task_request(at.envelope, std::nullopt));
  A2aResult<A2aReply> reply = co_await std::move(sending);
  // Wrapping the failure as Send keeps the A2A cause, which LiveTaskError::is_final asks whether
  // the invitation went unanswered.
  if (!reply)
    co_return std::unexpected(LiveTaskError{LiveTaskError::Send{at.task.task_id, reply.error()}});
  co_return std::move(*reply);
}

// Steps from the open presence on: the names, the identity, the app and its subscription, the
// exchange.
asio::awaitable<AttemptResult> attempt_on(FabricPresence& presence, const Attempt& at) {
  // The names are checked only once the presence is open, so a malformed one is reported after the
  // dial, and attempt still closes the connection.
  auto local = parse_kova_name(at.prepared.local_name);
  if (!local) co_return std::unexpected(std::move(local.error()));
  auto remote = parse_kova_name(at.route.name);
  if (!remote) co_return std::unexpected(std::move(remote.error()));

  auto identity = korvo_identity::AgentIdentity::require_from_env(at.adapter.local_agent);
  if (!identity)
    co_return std::unexpected(LiveTaskError{LiveTaskError::Identity{identity.error()}});
  // The join has to succeed before the exchange, which builds its channel on the presence's app.
  // The local name is moved away here and cannot be used afterwards.
  auto joining = presence.join(*std::move(local), *identity);
  if (auto joined = co_await std::move(joining); !joined)
    co_return std::unexpected(fabric_error(std::move(joined.error())));

  // The remote name and the identity are passed by reference and live in this frame, so the
  // exchange has to finish before this coroutine returns.
  auto exchanging = exchange(presence, *remote, *identity, at);
  co_return co_await std::move(exchanging);
}

// One attempt: a fresh presence on the program's runtime, one dial (this loop, not the
// connection's own back-off, decides about retries), closed whatever happens. Only after a
// reply are the subscription and the connection undone politely.
asio::awaitable<AttemptResult> attempt(rt::Runtime& runtime, const Attempt& at, std::uint64_t a) {
  // The attempt number goes into the service name, so a retry does not reuse the name of the
  // attempt before it.
  korvo_a2a::fabric::PresenceOptions options{
      client_service_name(platform::current_pid(), at.task.task_id, a), at.route.endpoint,
      korvo_a2a::fabric::KovaConnectRetry::Once, kSessionCloseGrace};
  auto opening = FabricPresence::open(runtime, std::move(options), at.prepared.files);
  auto presence = co_await std::move(opening);
  // Nothing was opened, so there is nothing to close.
  if (!presence) co_return std::unexpected(fabric_error(std::move(presence.error())));
  auto trying = attempt_on(**presence, at);
  // The result is held back until the presence is closed. An error in it is an ordinary value
  // here, so failed attempts reach the close as well.
  AttemptResult result = co_await std::move(trying);
  // Any reply counts as success at this point, even one whose task is in the AUTH_REQUIRED state.
  auto closing = (*presence)->close(result ? FabricPresence::Leave::Politely
                                           : FabricPresence::Leave::Abruptly);
  co_await std::move(closing);
  co_return result;
}

}  // namespace

std::string default_kova_name(std::string_view name) {
  // A single slash is enough to take the name as complete: "bob" becomes "vexmar/korvo/bob", while
  // "a/b" stays as it is and is left for parse_kova_name to judge.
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
  // Process 42, task "Job_7" and attempt 0 give "korvo-mas-a2a-client-42-job-7-0".
  std::string name = fmt::format("korvo-mas-a2a-client-{}-{}-{}", pid, task_id, attempt);
  for (char& c : name) {
    // Lowercasing comes first, or capitals would fail the test below and turn into dashes. The
    // loop works on bytes, so a UTF-8 character outside ASCII becomes several dashes.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) c = '-';
  }
  return name;
}

std::expected<FabricClientFiles, LiveTaskError> prepare_fabric_client_files(
    std::string_view local_agent) {
  // Uses the same agent id rule and the same AllFiles check as run_with_fabric_retry, so both look
  // for the client material in the same way.
  auto found = korvo_a2a::fabric::read_client_material(
      certificate_agent_id(local_agent), korvo_a2a::fabric::ClientFileCheck::AllFiles);
  if (!found) return std::unexpected(material_error(std::move(found.error())));
  return FabricClientFiles{found->cert, found->key, found->ca};
}

asio::awaitable<std::expected<A2aReply, LiveTaskError>> run_with_fabric_retry(
    rt::Runtime& runtime, const korvo_a2a::FabricRoute& route, const LiveA2aTaskAdapter& adapter,
    const LiveA2aTask& task, std::string envelope, RetryObserver on_retry) {
  auto reading = FabricPresence::read_material(runtime, certificate_agent_id(adapter.local_agent),
                                               korvo_a2a::fabric::ClientFileCheck::AllFiles);
  auto files = co_await std::move(reading);
  // Trouble with the client files returns before the loop and is never retried.
  if (!files) co_return std::unexpected(material_error(std::move(files.error())));
  // A configured local_kova_name is taken as it stands, without the default prefix; only the
  // fallback goes through default_kova_name.
  const Prepared prepared{*std::move(files),
                          adapter.local_kova_name.value_or(default_kova_name(adapter.local_agent)),
                          FabricRetrySettings::from_env()};
  const Attempt at{prepared, route, adapter, task, envelope};

  for (std::uint64_t a = 0;; ++a) {
    auto trying = attempt(runtime, at, a);
    auto result = co_await std::move(trying);
    if (result) co_return result;
    const std::string text = result.error().text();
    // The setting counts retries after the first try: with attempts at 2, a runs through 0, 1 and
    // 2, making three tries, and 0 means a single try. The last error is returned as it came.
    if (a >= prepared.retry.attempts || !is_retryable_failure(result.error())) co_return result;
    // The log counts from 1 while the client service name counts from 0, so the failure logged as
    // attempt 1 belongs to the name ending in "-0".
    log::debug(kDeliveryTarget, "fabric delivery failed, retrying",
               {{"task_id", task.task_id}, {"attempt", a + 1}, {"error", text}});
    // The observer is optional and hears of the pause before it starts. The pause has the same
    // length each time.
    if (on_retry) on_retry(prepared.retry.backoff);
    auto pausing = runtime.clock().sleep_for(prepared.retry.backoff);
    co_await std::move(pausing);
  }
}

}  // namespace parlanx::korvo_a2a::task
