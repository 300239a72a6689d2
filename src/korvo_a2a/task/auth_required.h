#pragma once
// What a live task does when the peer answers AUTH_REQUIRED: prove and send again, escalate to
// an answer supplied by a harness (KORVO_AUTH_REQUIRED_ESCALATE) and send the extended text, or
// give up, within a bounded number of such replies. The loop owns every attempt's proving and
// sending, through the sender it is given; it runs on the program's runtime, and the wait for an
// escalation's answer is bounded on that runtime's clock.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "a2a/proto/a2a.pb.h"
#include "korvo_a2a/task/live_task.h"
#include "rt/clock.h"

namespace parlanx::korvo_a2a::task {

/// parse_unsigned reads the numbers of the live task's settings: an optional leading '+', then
/// decimal digits only, at most `max`; nullopt for anything else (empty, a blank, a '-').
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

enum class AuthRequiredKind { Reprove, Ask, Deny };

struct AuthRequiredPolicy {
  AuthRequiredKind kind = AuthRequiredKind::Reprove;
  std::uint32_t max_attempts = 2;
  std::chrono::milliseconds timeout{30000};

  /// The longest timeout: the longest wait the clock can represent.
  static constexpr std::chrono::milliseconds kMaxTimeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(rt::Duration::max());

  /// from_env reads KORVO_AUTH_REQUIRED_POLICY, _MAX_ATTEMPTS and _TIMEOUT_MS; never fails. A
  /// timeout longer than kMaxTimeout is kMaxTimeout.
  static AuthRequiredPolicy from_env();
};

/// The text of one task, extended by escalations.
class TaskTextHolder {
 public:
  explicit TaskTextHolder(std::string text) : text_(std::move(text)) {}
  std::string get() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void append(std::string_view more) {
    std::lock_guard lock(mutex_);
    text_ += more;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

using A2aReply = lf::a2a::v1::SendMessageResponse;

/// One attempt: prove `text` and send it, giving the peer's reply or an error text.
using AttemptSender =
    std::function<boost::asio::awaitable<std::expected<A2aReply, LiveTaskError>>(std::string text)>;

/// read_escalate_answer is KORVO_AUTH_REQUIRED_ESCALATE when set and not blank, else the
/// denial "AUTH_REQUIRED denied: no harness escalate answer within {}ms".
std::expected<std::string, LiveTaskError> read_escalate_answer(const AuthRequiredPolicy& policy);

/// Where an escalation's answer comes from: the answer, or a denial text.
using EscalationSource =
    std::function<boost::asio::awaitable<std::expected<std::string, LiveTaskError>>(
        AuthRequiredPolicy policy)>;

/// escalate_from_env is the program's source: read_escalate_answer.
EscalationSource escalate_from_env();

/// run_with_auth_required_policy sends the holder's text until the reply is not an
/// AUTH_REQUIRED task or the policy gives up. An escalation waits for `escalate` at most the
/// policy's timeout on `clock`, then fails with "AUTH_REQUIRED denied: escalate timed out after
/// {}ms".
boost::asio::awaitable<std::expected<A2aReply, LiveTaskError>> run_with_auth_required_policy(
    TaskTextHolder& holder, AuthRequiredPolicy policy, rt::Clock& clock, AttemptSender send,
    EscalationSource escalate);

}  // namespace parlanx::korvo_a2a::task
