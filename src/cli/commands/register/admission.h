#pragma once
// Admission of an A2A message by a listener of `register`: addressed to this agent, carrying a
// valid DID proof of the sending agent, with an agent binding to an allowed human when humans
// are configured, and, for a listener off loopback, from an agent on the member list. A refused
// message becomes a task in state REJECTED or AUTH_REQUIRED with a one-line reason.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace lf::a2a::v1 {
class Message;
}

namespace parlanx::cli {

/// The allowed human DIDs and the allowed agent DIDs.
inline constexpr std::string_view kMemberHumanDidsEnv = "KORVO_MEMBER_HUMAN_DIDS";
inline constexpr std::string_view kMemberAgentDidsEnv = "KOVA_MEMBER_DIDS";

struct AdmittedMessage {
  std::string prompt;     // the text to run, after the envelope, binding and task header
  std::string agent_did;  // the proven sender
  std::optional<std::string> human_did;  // when a binding was checked
  std::string envelope;                  // the message text as received: the proof itself
};

struct RefusedMessage {
  int state = 0;  // TASK_STATE_REJECTED or TASK_STATE_AUTH_REQUIRED
  std::string text;
};

using Admission = std::variant<AdmittedMessage, RefusedMessage>;

struct AdmissionSettings {
  std::optional<std::string> agent_did;  // this listener's own DID
  /// Refuse a proven agent that KOVA_MEMBER_DIDS does not list (listeners off loopback).
  bool require_listed_agent = false;
};

/// admit_a2a_message runs the checks in order; the first that fails decides. The allowed lists
/// are read from the environment on every call; `now` is Unix seconds.
Admission admit_a2a_message(const lf::a2a::v1::Message* message, const AdmissionSettings& settings,
                            std::uint64_t now);

/// is_acceptable_context_id: a context id that does not begin with "-" and holds no control
/// character, so that it can never pass for an option of an agent's command line.
bool is_acceptable_context_id(std::string_view context_id);

/// session_key_for is the adapter session of a proven agent in one context: a session is
/// continued only by the same agent in the same context.
std::string session_key_for(std::string_view agent_did, std::string_view context_id);

}  // namespace parlanx::cli
