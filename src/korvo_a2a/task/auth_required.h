#pragma once
// What a live task does when the peer answers AUTH_REQUIRED: prove and send again, escalate to
// an answer supplied by a harness (KORVO_AUTH_REQUIRED_ESCALATE) and send the extended text, or
// give up, within a bounded number of such replies. The loop owns every attempt's proving and
// sending, through the sender it is given.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "korvo_a2a/proto/a2a.pb.h"
#include "korvo_a2a/task/live_task.h"
#include "rt/clock.h"

namespace parlanx::korvo_a2a::task {

enum class AuthRequiredKind { Reprove, Ask, Deny };

struct AuthRequiredPolicy {
  AuthRequiredKind kind = AuthRequiredKind::Reprove;
  std::uint32_t max_attempts = 2;
  std::chrono::milliseconds timeout{30000};

  /// from_env reads KORVO_AUTH_REQUIRED_POLICY, _MAX_ATTEMPTS and _TIMEOUT_MS; never fails.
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
    std::function<std::expected<A2aReply, LiveTaskError>(const std::string& text)>;

/// read_escalate_answer is KORVO_AUTH_REQUIRED_ESCALATE when set and not blank, else the
/// denial "AUTH_REQUIRED denied: no harness escalate answer within {}ms".
std::expected<std::string, LiveTaskError> read_escalate_answer(const AuthRequiredPolicy& policy);

/// run_with_auth_required_policy sends the holder's text until the reply is not an
/// AUTH_REQUIRED task or the policy gives up. An escalation that takes longer than the policy's
/// timeout on `clock` (reading the answer and recording it) fails the task.
std::expected<A2aReply, LiveTaskError> run_with_auth_required_policy(
    TaskTextHolder& holder, const AuthRequiredPolicy& policy, const AttemptSender& send,
    rt::Clock& clock = rt::system_clock());

}  // namespace parlanx::korvo_a2a::task
