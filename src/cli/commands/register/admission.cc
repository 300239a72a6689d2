/*
 * Decides whether one A2A message may start work at a listener, yielding either a prompt with its
 * proven sender or a refused task state with a reason. Control runs through the destination, the
 * DID proof, the agent list and the human binding, and returns at the first failure, so each step
 * can rely on the ones before it. The prompt is taken from the payload that the proof yields,
 * after a binding at its front has been split off. The two functions at the end check a context id
 * and join it to a DID; the joined key is unambiguous only for ids that passed the check.
 */
#include "cli/commands/register/admission.h"

#include "a2a/proto/a2a.pb.h"
#include "cli/commands/register/listener_requests.h"
#include "common/text.h"
#include "korvo_a2a/channel.h"
#include "korvo_identity/agent_binding.h"
#include "korvo_identity/did_proof.h"
#include "log/log.h"
#include "platform/env.h"

namespace parlanx::cli {

namespace pb = ::lf::a2a::v1;

namespace {

constexpr std::string_view kAdmissionTarget = "parlanx::commands::register";
constexpr std::string_view kProofRequired = "DID proof required on the message";
constexpr std::string_view kTaskBodyMarker = "\nbody:\n";

// REJECTED answers a claim that is present but wrong or not allowed; auth_required below answers
// evidence that is absent or unusable.
RefusedMessage rejected(std::string text) {
  return RefusedMessage{pb::TASK_STATE_REJECTED, std::move(text)};
}
RefusedMessage auth_required(std::string_view text) {
  return RefusedMessage{pb::TASK_STATE_AUTH_REQUIRED, std::string(text)};
}

std::vector<std::string> env_list(std::string_view name) {
  auto value = platform::get_env(name);
  if (!value || !common::text::is_valid_utf8(*value)) return {};
  return split_comma_list(*value);
}

// Only the first marker cuts, so a later "body:" line stays in the prompt. For "task:
// 7\nbody:\nrun" the marker is found at 7 and is 7 long, so the prompt is substr(14), "run". Text
// without the marker is the prompt as a whole.
std::string prompt_of(std::string_view admitted) {
  std::string text = common::text::from_utf8_lossy(admitted);
  if (auto at = text.find(kTaskBodyMarker); at != std::string::npos)
    return text.substr(at + kTaskBodyMarker.size());
  return text;
}

}  // namespace

Admission admit_a2a_message(const pb::Message* message, const AdmissionSettings& settings,
                            std::uint64_t now) {
  if (message == nullptr) return auth_required(kProofRequired);
  // A message that names no destination skips both checks; one that names a DID must match this
  // listener's exactly, character for character.
  if (auto destination = korvo_a2a::destination_did(*message)) {
    if (!settings.agent_did) {
      return rejected("destination DID " + *destination +
                      " set but this listener has no agent DID");
    }
    if (*destination != *settings.agent_did) {
      return rejected("destination DID " + *destination + " is not this agent (" +
                      *settings.agent_did + "); URL is only a locator");
    }
  }
  std::string text;
  bool first = true;
  for (auto part : collect_text_parts(message->parts())) {
    // The flag, not text.empty(), decides on the separator, so an empty first part still counts:
    // "" and "a" give " a".
    if (!first) text += ' ';
    text += part;
    first = false;
  }
  if (text.empty() || !korvo_identity::has_did_proof_magic(text)) {
    return auth_required(kProofRequired);
  }
  auto proof = korvo_identity::verify_did_proof(text);
  if (!proof) {
    // Only a forged proof passes its own error text back to the sender; other failures get the
    // same answer as a missing proof.
    if (proof.error().is_forged_proof()) return rejected(proof.error().text());
    return auth_required(kProofRequired);
  }
  // This comes after the proof because proof->did is then proven rather than merely claimed. The
  // variable is read only when the setting asks for it.
  if (settings.require_listed_agent && !list_contains(env_list(kMemberAgentDidsEnv), proof->did)) {
    return rejected("agent " + proof->did + " is not admitted by this listener");
  }
  // With an empty list no human is required: a binding that is present is still verified, but its
  // human is not compared with anything.
  const auto humans = env_list(kMemberHumanDidsEnv);
  AdmittedMessage admitted;
  admitted.agent_did = proof->did;
  // This is a view, not a copy. prompt_of returns a string of its own, so the view is finished
  // with before `text` is moved into the envelope below.
  std::string_view body = proof->payload;
  if (korvo_identity::has_agent_binding_magic(body)) {
    auto split = korvo_identity::split_agent_binding(body);
    if (!split) return rejected("agent binding is malformed: " + split.error().text());
    auto cert = korvo_identity::verify_agent_binding(split->certificate, now);
    if (!cert) return rejected("agent binding rejected: " + cert.error().text());
    // A valid certificate alone says nothing about this message; the comparison ties it to the
    // agent whose proof carried it.
    if (cert->agent_did != proof->did) {
      return rejected("agent binding is for " + cert->agent_did +
                      ", but the message was signed by " + proof->did);
    }
    if (!humans.empty() && !list_contains(humans, cert->human_did)) {
      return rejected("human " + cert->human_did + " is not admitted by this listener");
    }
    log::info(kAdmissionTarget, "admitted a bound agent",
              {{"agent", proof->did}, {"human", cert->human_did}});
    log::info(kAdmissionTarget, "admitted A2A message from an agent bound to a human",
              {{"did", proof->did}, {"human", cert->human_did}});
    admitted.human_did = cert->human_did;
    admitted.prompt = prompt_of(split->rest);
  } else {
    if (!humans.empty()) {
      return auth_required("agent binding required: this listener admits agents by human DID");
    }
    log::info(kAdmissionTarget, "admitted A2A message with proven agent DID",
              {{"did", proof->did}});
    admitted.prompt = prompt_of(body);
  }
  // The executor keys its running tasks by this text, so the same proof sent again during a run is
  // answered by that run.
  admitted.envelope = std::move(text);
  return admitted;
}

// An empty id passes. The cast to unsigned char matters: where char is signed, bytes from 0x80 up
// would be negative and fall under the 0x20 test, refusing all non-ASCII ids.
bool is_acceptable_context_id(std::string_view context_id) {
  if (context_id.starts_with('-')) return false;
  for (std::size_t i = 0; i < context_id.size(); ++i) {
    const auto c = static_cast<unsigned char>(context_id[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // C1 control characters, U+0080 .. U+009F, are 0xC2 0x80 .. 0xC2 0x9F in UTF-8.
    const auto next = i + 1 < context_id.size() ? static_cast<unsigned char>(context_id[i + 1]) : 0;
    // U+0085 (0xC2 0x85) is refused while U+00A3 (0xC2 0xA3) passes. The last byte is paired with
    // 0, which lies outside the range.
    if (c == 0xc2 && next >= 0x80 && next <= 0x9f) return false;
  }
  return true;
}

std::string session_key_for(std::string_view agent_did, std::string_view context_id) {
  // Context ids hold no control character, so the line feed cannot be forged into either part.
  return std::string(agent_did) + "\n" + std::string(context_id);
}

}  // namespace parlanx::cli
