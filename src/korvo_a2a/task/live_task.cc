/*
 * Sends one task to a remote agent and records the reply in the adapter's log. run_task blocks on
 * run_task_async, which repeats run_once while the remote refuses as busy and the caller asked for
 * retries. run_once renders the task text, and the auth-required policy sends it through a
 * callback that wraps it in a DID proof and picks the fabric or the official binding by the
 * adapter's route. The outcome becomes either a log entry or an error. Only the log changes after
 * construction, and mutex_ guards it.
 */
#include "korvo_a2a/task/live_task.h"

#include <fmt/format.h>
#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "common/text.h"
#include "korvo_a2a/task/auth_required.h"
#include "korvo_a2a/task/fabric_delivery.h"
#include "korvo_a2a/task/official_delivery.h"
#include "korvo_identity/did_proof.h"
#include "korvo_identity/identity.h"
#include "rt/select.h"

namespace parlanx::korvo_a2a::task {

namespace pb = lf::a2a::v1;

namespace {

// The state's name without its prefix, in lower case ("failed").
std::string state_word(pb::TaskState state) {
  // Protobuf returns an empty name for a number the enum does not define, so such a state gives an
  // empty word.
  std::string name = pb::TaskState_Name(state);
  constexpr std::string_view kPrefix = "TASK_STATE_";
  if (name.starts_with(kPrefix)) name.erase(0, kPrefix.size());
  return common::text::to_ascii_lower(name);
}

// Parts of other kinds are skipped and the order is kept. An empty text part still counts as an
// entry, so it adds a separator when the texts are joined.
std::vector<std::string> text_parts(const pb::Message& message) {
  std::vector<std::string> texts;
  for (const auto& part : message.parts()) {
    if (part.has_text()) texts.push_back(part.text());
  }
  return texts;
}

using SendResult = std::expected<A2aReply, LiveTaskError>;

// One official-binding delivery.
boost::asio::awaitable<SendResult> send_official(const LiveA2aTaskAdapter& adapter,
                                                 const LiveA2aTask& task,
                                                 korvo_a2a::A2aLocator locator,
                                                 const std::string& envelope) {
  // The identity is loaded before any connection is opened, so a missing one fails without network
  // traffic.
  auto identity = korvo_identity::AgentIdentity::require_from_env(adapter.local_agent);
  if (!identity)
    co_return std::unexpected(LiveTaskError{LiveTaskError::Identity{identity.error()}});
  // The session name depends on the task id alone: task "t1" gives "mas-task-session-t1" on every
  // resend.
  korvo_a2a::A2aCallContext context{adapter.local_agent, "mas-task-session-" + task.task_id,
                                    identity->did(), true};
  // Named, not a temporary inside the co_await: g++ 12 mishandles such temporaries' lifetimes.
  auto delivering = deliver_over_official_binding(std::move(locator), std::move(context), envelope,
                                                  adapter, task);
  co_return co_await std::move(delivering);
}

boost::asio::awaitable<SendResult> send_live_a2a_task(rt::Runtime& runtime,
                                                      const LiveA2aTaskAdapter& adapter,
                                                      const LiveA2aTask& task,
                                                      const std::string& envelope) {
  // Retries of transient failures happen inside the fabric call; the official binding below is
  // tried once per call. A further kind of route would need a branch here, since std::get below
  // throws when the variant holds something else.
  if (const auto* fabric = std::get_if<korvo_a2a::FabricRoute>(&adapter.route)) {
    auto delivering = run_with_fabric_retry(runtime, *fabric, adapter, task, envelope);
    co_return co_await std::move(delivering);
  }
  const auto& locator = std::get<korvo_a2a::OfficialRoute>(adapter.route).locator;
  // The call, the remote agent's run included, has the same time as over the fabric.
  const std::chrono::seconds timeout = FabricRetrySettings::from_env().call_timeout;
  // Gives the delivery's outcome a type of its own, by which get_if tells it from the end of the
  // sleep.
  struct Sent {
    SendResult value;
  };
  // The delivery refers to adapter, task and envelope, which stay alive because this frame is
  // suspended until the select ends.
  auto ev = co_await rt::select(rt::named<Sent>(send_official(adapter, task, locator, envelope)),
                                runtime.clock().sleep(timeout));
  if (auto* sent = std::get_if<Sent>(&ev)) co_return std::move(sent->value);
  // A timeout does not tell whether the remote agent got the task; it may still be working on it.
  co_return std::unexpected(LiveTaskError{LiveTaskError::Send{
      task.task_id, korvo_a2a::A2aError::internal(fmt::format(
                        "no answer within {} s (KORVO_LIVE_A2A_TIMEOUT_SECS)", timeout.count()))}});
}

}  // namespace

// {"a", "b"} gives "a b" and {""} gives "(no text parts)", but two empty texts give a single
// blank, which is not empty and is returned as it is.
std::string reply_text_of_parts(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ' ';
    out += texts[i];
  }
  return out.empty() ? "(no text parts)" : out;
}

// The label is not part of the text. Only the body is decoded; the task id goes in unchanged.
std::string render_task_text(const LiveA2aTask& task) {
  return fmt::format("task_id: {}\npattern: {}\nepoch: {}\nbody:\n{}", task.task_id,
                     korvo_mas::pattern_display_name(task.pattern), task.epoch,
                     common::text::from_utf8_lossy(task.body));
}

LiveA2aTaskAdapter::LiveA2aTaskAdapter(LiveTaskSettings settings)
    : local_agent(std::move(settings.local_agent)),
      remote_agent(std::move(settings.remote_agent)),
      local_kova_name(std::move(settings.local_kova_name)),
      route(std::move(settings.route)),
      remote_did(std::move(settings.remote_did)),
      busy_retry(std::move(settings.busy_retry)) {}

std::expected<void, LiveTaskError> LiveA2aTaskAdapter::run_task(rt::Runtime& runtime,
                                                                LiveA2aTask task) {
  // The task moves into the coroutine's own parameter, which keeps it alive over all attempts.
  return runtime.block_on(run_task_async(runtime, std::move(task)));
}

boost::asio::awaitable<std::expected<void, LiveTaskError>> LiveA2aTaskAdapter::run_task_async(
    rt::Runtime& runtime, LiveA2aTask task) {
  // Read once, so the number of retries and the pause stay the same for the whole loop, while an
  // official delivery reads its call timeout anew for each sending.
  const auto retry = FabricRetrySettings::from_env();
  for (std::uint64_t attempt = 0;; ++attempt) {
    auto running = run_once(runtime, task);
    auto ran = co_await std::move(running);
    // Success is tested first because error() may only be read on a failure. With attempts = 3,
    // the sendings numbered 0 to 2 may be followed by a pause and the one numbered 3 is returned
    // as it is, so there are four at most; with 0 there is one.
    if (ran || !busy_retry || !ran.error().is_busy() || attempt >= retry.attempts) co_return ran;
    if (busy_retry->on_pause) {
      // The lambda holds copies of the observer and the pause. It is awaited before the sleep
      // begins, so a slow observer lengthens the gap between two sendings.
      auto telling = runtime.run_blocking(
          [observer = busy_retry->on_pause, pause = retry.backoff] { observer(pause); });
      co_await std::move(telling);
    }
    auto pausing = runtime.clock().sleep_for(retry.backoff);
    co_await std::move(pausing);
  }
}

boost::asio::awaitable<std::expected<void, LiveTaskError>> LiveA2aTaskAdapter::run_once(
    rt::Runtime& runtime, const LiveA2aTask& task) {
  // Taken anew for each sending, so the logged time leaves out earlier busy refusals and their
  // pauses.
  const auto started = runtime.clock().now();
  TaskTextHolder holder(render_task_text(task));
  const auto policy = AuthRequiredPolicy::from_env();
  // task and runtime are captured by reference, which holds because run_once awaits the policy to
  // its end. The text is taken by value, so each call owns what it signs.
  AttemptSender send = [this, &task,
                        &runtime](std::string text) -> boost::asio::awaitable<SendResult> {
    // The proof covers exactly the text given to this call, so it is made here and not once in
    // advance. The envelope lives in this frame while the sending below refers to it.
    auto envelope = korvo_identity::make_did_proof_from_env(local_agent, text);
    if (!envelope)
      co_return std::unexpected(LiveTaskError{LiveTaskError::Identity{envelope.error()}});
    auto sending = send_live_a2a_task(runtime, *this, task, *envelope);
    co_return co_await std::move(sending);
  };
  auto asking = run_with_auth_required_policy(holder, policy, runtime.clock(), std::move(send),
                                              escalate_from_env());
  auto reply = co_await std::move(asking);
  // No failure leaves a log entry. A busy refusal passes through here to the loop in
  // run_task_async.
  if (!reply) co_return std::unexpected(std::move(reply.error()));

  std::string text;
  if (reply->has_task()) {
    const auto& a2a_task = reply->task();
    const auto state = a2a_task.status().state();
    const bool has_message = a2a_task.status().has_message();
    // A task that ended badly is the peer's failure, not a reply to log.
    if (state == pb::TASK_STATE_FAILED || state == pb::TASK_STATE_REJECTED ||
        state == pb::TASK_STATE_CANCELED) {
      // A failed task whose message has the parts "disk" and "full" is reported as "failed" with
      // "disk full"; without a message the text is "(no text parts)".
      co_return std::unexpected(LiveTaskError{LiveTaskError::TaskEnded{
          a2a_task.id(), state_word(state),
          reply_text_of_parts(has_message ? text_parts(a2a_task.status().message())
                                          : std::vector<std::string>{})}});
    }
    // Any state other than the three above counts as a reply. The text comes from the status
    // message alone; the task's artifacts are not read.
    text = has_message ? reply_text_of_parts(text_parts(a2a_task.status().message()))
                       : fmt::format("task {} completed", a2a_task.id());
  } else if (reply->has_message()) {
    text = reply_text_of_parts(text_parts(reply->message()));
  } else {
    // A result that is neither (such as "result":{}) is no reply to log.
    co_return std::unexpected(LiveTaskError{LiveTaskError::EmptyResult{task.task_id}});
  }

  // Measured before the lock is taken, so waiting for the mutex is not counted.
  const std::chrono::duration<double, std::milli> elapsed = runtime.clock().now() - started;
  std::lock_guard lock(mutex_);
  // The task is copied because the loop in run_task_async still owns it.
  task_log_.push_back(TaskLogEntry{task, std::move(text), elapsed});
  co_return std::expected<void, LiveTaskError>{};
}

std::expected<std::vector<TaskLogEntry>, LiveTaskError> LiveA2aTaskAdapter::task_log() const {
  // The copy is made under the lock, so a caller can read it while other tasks are being logged.
  std::lock_guard lock(mutex_);
  return task_log_;
}

}  // namespace parlanx::korvo_a2a::task
