#pragma once
// Agent-binding certificates: a human's signed statement that a named agent with a given DID
// acts for them until an expiry second. Six LF-separated lines at the front of a DID-proof
// payload:
//   "KORVO-AGENT-BINDING/1", human DID, agent DID, agent name, expiry, base64url(signature)
// The signature covers magic 0x00 human 0x00 agent 0x00 name 0x00 canonical-expiry. The system
// only reads and checks them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvo_identity/error.h"

namespace parlanx::korvo_identity {

inline constexpr std::string_view kAgentBindingMagic = "KORVO-AGENT-BINDING/1";
/// The largest certificate (six lines and the five LFs between them).
inline constexpr std::size_t kMaxAgentBindingLen = 4096;
/// The largest field line.
inline constexpr std::size_t kMaxAgentBindingField = 1024;

/// The fields of a certificate that verified (the signature is not kept).
struct AgentBindingCertificate {
  std::string human_did;
  std::string agent_did;
  std::string agent_name;
  std::uint64_t expiry = 0;  // the last valid second, Unix time
};

/// A certificate cut off the front of a text; both are views into that text.
struct SplitAgentBinding {
  std::string_view certificate;  // the six lines, without the LF after the sixth
  std::string_view rest;         // everything after that LF, possibly empty
};

/// has_agent_binding_magic: the text begins with "KORVO-AGENT-BINDING/1" and a LF.
bool has_agent_binding_magic(std::string_view text);

/// split_agent_binding cuts the six certificate lines off the front of `text`. Fails with
/// DidProof "not a KORVO-AGENT-BINDING/1 certificate", "binding certificate exceeds 4096
/// bytes" or "binding certificate is truncated".
IdentityResult<SplitAgentBinding> split_agent_binding(std::string_view text);

/// verify_agent_binding checks a certificate at Unix second `now` (ordinary Ed25519
/// verification under the human DID's key; valid through the expiry second itself).
IdentityResult<AgentBindingCertificate> verify_agent_binding(std::string_view certificate,
                                                             std::uint64_t now);

/// binding_signing_input is magic 0x00 human 0x00 agent 0x00 name 0x00 and the expiry in
/// canonical decimal digits.
std::string binding_signing_input(std::string_view human_did, std::string_view agent_did,
                                  std::string_view agent_name, std::uint64_t expiry);

/// The lines of a certificate after its magic line, read one field at a time.
struct BindingLines {
  std::string_view remaining;
  bool exhausted = false;  // the remainder (the last line) has been taken
};

/// read_binding_field takes the next line (up to the next LF, or the remainder): DidProof
/// "binding is missing its {}", "binding {} exceeds 1024 bytes" or "binding {} is not UTF-8",
/// `field_name` in the placeholder.
IdentityResult<std::string_view> read_binding_field(BindingLines& lines,
                                                    std::string_view field_name);

}  // namespace parlanx::korvo_identity
