/*
 * Resends a live task while the peer answers AUTH_REQUIRED, within limits taken from the
 * environment. AuthRequiredPolicy::from_env starts from the defaults and overrides only what
 * parses. run_with_auth_required_policy sends the holder's text, counts the AUTH_REQUIRED replies,
 * and then denies, resends or waits for an escalation answer. That answer is appended to the
 * holder, so later attempts carry it.
 */
#include "korvo_a2a/task/auth_required.h"

#include <algorithm>
#include <optional>

#include "common/text.h"
#include "log/log.h"
#include "platform/env.h"
#include "rt/select.h"

namespace parlanx::korvo_a2a::task {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTraceTarget = "korvo_mas::experiments::auth_required";

void trace_decision(std::uint32_t attempt, std::string_view decision, std::string_view reason) {
  if (reason.empty()) {
    log::info(kTraceTarget, "AUTH_REQUIRED", {{"attempt", attempt}, {"decision", decision}});
  } else {
    log::info(kTraceTarget, "AUTH_REQUIRED",
              {{"attempt", attempt}, {"decision", decision}, {"reason", reason}});
  }
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  // Only one plus is dropped: "+5" reads as 5, while "++5" fails at the digit test and "+" alone
  // is empty.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so value never exceeds max or wraps. With max 4294967295 and
    // value 429496729, digit 5 passes and digit 6 is refused. The subtraction needs max to be at
    // least 9.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

AuthRequiredPolicy AuthRequiredPolicy::from_env() {
  AuthRequiredPolicy policy;
  if (auto kind = platform::get_env_text("KORVO_AUTH_REQUIRED_POLICY")) {
    const std::string word = common::text::to_ascii_lower(common::text::trim(*kind));
    // Any other word leaves the default, Reprove.
    if (word == "deny") policy.kind = AuthRequiredKind::Deny;
    if (word == "ask") policy.kind = AuthRequiredKind::Ask;
  }
  if (auto raw = platform::get_env("KORVO_AUTH_REQUIRED_MAX_ATTEMPTS")) {
    auto n = parse_unsigned(*raw, UINT32_MAX);
    // Zero or unreadable text keeps the default of 2, and the UINT32_MAX bound makes the narrowing
    // lossless.
    if (n && *n != 0) policy.max_attempts = static_cast<std::uint32_t>(*n);
  }
  if (auto raw = platform::get_env("KORVO_AUTH_REQUIRED_TIMEOUT_MS")) {
    auto n = parse_unsigned(*raw, UINT64_MAX);
    if (n && *n != 0) {
      // Capping at kMaxTimeout before the cast keeps the value within the signed range and within
      // what the clock can wait.
      const auto longest = static_cast<std::uint64_t>(kMaxTimeout.count());
      policy.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*n, longest)));
    }
  }
  return policy;
}

std::expected<std::string, LiveTaskError> read_escalate_answer(const AuthRequiredPolicy& policy) {
  auto answer = platform::get_env_text("KORVO_AUTH_REQUIRED_ESCALATE");
  // Trimming serves only the blank test; the answer is returned with its own whitespace.
  if (answer && !common::text::trim(*answer).empty()) return *answer;
  return std::unexpected(LiveTaskError{LiveTaskError::NoEscalateAnswer{policy.timeout}});
}

EscalationSource escalate_from_env() {
  return
      [](AuthRequiredPolicy policy) -> asio::awaitable<std::expected<std::string, LiveTaskError>> {
        co_return read_escalate_answer(policy);
      };
}

asio::awaitable<std::expected<A2aReply, LiveTaskError>> run_with_auth_required_policy(
    TaskTextHolder& holder, AuthRequiredPolicy policy, rt::Clock& clock, AttemptSender send,
    EscalationSource escalate) {
  std::uint32_t answered = 0;
  for (;;) {
    auto reply = co_await send(holder.get());
    // A failed send ends the loop at once and does not count as an attempt.
    if (!reply) co_return reply;
    const bool auth_required = reply->has_task() && reply->task().status().state() ==
                                                        lf::a2a::v1::TASK_STATE_AUTH_REQUIRED;
    if (!auth_required) co_return reply;

    const std::uint32_t attempt = answered + 1;
    // With max_attempts 2, the first two AUTH_REQUIRED replies lead to another send and the third
    // ends here, so at most three sends happen.
    if (attempt > policy.max_attempts) {
      LiveTaskError denied{LiveTaskError::AuthRequiredExceeded{policy.max_attempts}};
      trace_decision(attempt, "deny", denied.text());
      co_return std::unexpected(std::move(denied));
    }
    // Under Ask the first AUTH_REQUIRED reply only brings a resend; escalation starts with the
    // second.
    const bool escalating = policy.kind == AuthRequiredKind::Ask && answered > 0;
    if (policy.kind == AuthRequiredKind::Deny) {
      LiveTaskError denied{LiveTaskError::AuthRequiredDenied{}};
      trace_decision(attempt, "deny", denied.text());
      co_return std::unexpected(std::move(denied));
    }
    trace_decision(attempt, escalating ? "escalate" : "reprove", {});
    if (escalating) {
      // The answer races the timeout on the clock: whichever comes first decides.
      auto answering = escalate(policy);
      // Each escalation gets the full timeout anew.
      auto expiring = clock.sleep(policy.timeout);
      auto ev = co_await rt::select(std::move(answering), std::move(expiring));
      if (std::holds_alternative<rt::Elapsed>(ev)) {
        co_return std::unexpected(LiveTaskError{LiveTaskError::EscalateTimedOut{policy.timeout}});
      }
      auto& answer = std::get<std::expected<std::string, LiveTaskError>>(ev);
      if (!answer) {
        co_return std::unexpected(LiveTaskError{LiveTaskError::EscalateFailed{
            std::make_shared<const LiveTaskError>(std::move(answer.error()))}});
      }
      holder.append("\n\nauth_escalate:\n" + *answer);
    }
    answered = attempt;
  }
}

}  // namespace parlanx::korvo_a2a::task
