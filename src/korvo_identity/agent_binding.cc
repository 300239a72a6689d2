/*
 * Cuts an agent-binding certificate off the front of a text and checks that the human it names
 * signed it. A caller holding a longer text can split it first and pass the certificate part to
 * verify_agent_binding, which takes the field lines through one BindingLines cursor, rebuilds the
 * signed bytes and checks them under the key inside the human DID. Fields stay views into the
 * caller's text until the verified ones are copied out.
 */
#include "korvo_identity/agent_binding.h"

#include <charconv>
#include <optional>
#include <span>

#include "common/text.h"
#include "crypto/ed25519/ed25519.h"
#include "crypto/encoding/base64.h"
#include "korvo_identity/did_key.h"

namespace parlanx::korvo_identity {
namespace {

std::unexpected<IdentityError> binding_error(std::string message) {
  return std::unexpected(IdentityError{IdentityError::DidProof{std::move(message)}});
}

std::string too_long() {
  return "binding certificate exceeds " + std::to_string(kMaxAgentBindingLen) + " bytes";
}

std::span<const std::uint8_t> binding_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// An unsigned 64-bit decimal: an optional '+', then one or more ASCII digits, no overflow.
std::optional<std::uint64_t> parse_unix_seconds(std::string_view text) {
  // A '+' and leading zeros are accepted: "+007" reads as 7, and verify_agent_binding then checks
  // the signature over "7", so it covers the number and not its spelling.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // 18446744073709551616 (2^64) passes the digit loop and is refused here as out of range.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

bool has_agent_binding_magic(std::string_view text) {
  // The size must be strictly greater, since the last test reads the character just after the
  // magic.
  return text.size() > kAgentBindingMagic.size() && text.starts_with(kAgentBindingMagic) &&
         text[kAgentBindingMagic.size()] == '\n';
}

IdentityResult<SplitAgentBinding> split_agent_binding(std::string_view text) {
  if (!has_agent_binding_magic(text))
    return binding_error("not a KORVO-AGENT-BINDING/1 certificate");
  // The magic line's LF is the first of the six; find the other five.
  std::size_t pos = kAgentBindingMagic.size() + 1;
  std::size_t lf = std::string_view::npos;
  // The fifth LF found here ends the signature line, so a text that stops right after the
  // signature, without a LF, counts as truncated.
  for (int found = 0; found < 5; ++found) {
    lf = text.find('\n', pos);
    if (lf == std::string_view::npos) return binding_error("binding certificate is truncated");
    // `lf` counts from the start of the text, so at the last LF it equals the certificate's
    // length; exactly 4096 still passes, as it does in verify_agent_binding.
    if (lf > kMaxAgentBindingLen) return binding_error(too_long());
    pos = lf + 1;
  }
  return SplitAgentBinding{text.substr(0, lf), text.substr(lf + 1)};
}

IdentityResult<std::string_view> read_binding_field(BindingLines& lines,
                                                    std::string_view field_name) {
  // An empty `remaining` alone does not mean the end: a text ending in LF still has one last,
  // empty line to give, and only the call after that reports a missing field.
  if (lines.exhausted) return binding_error("binding is missing its " + std::string(field_name));
  std::string_view line;
  auto lf = lines.remaining.find('\n');
  if (lf == std::string_view::npos) {
    line = lines.remaining;
    lines.remaining = {};
    lines.exhausted = true;
  } else {
    line = lines.remaining.substr(0, lf);
    lines.remaining.remove_prefix(lf + 1);
  }
  if (line.size() > kMaxAgentBindingField)
    return binding_error("binding " + std::string(field_name) + " exceeds " +
                         std::to_string(kMaxAgentBindingField) + " bytes");
  if (!common::text::is_valid_utf8(line))
    return binding_error("binding " + std::string(field_name) + " is not UTF-8");
  return line;
}

std::string binding_signing_input(std::string_view human_did, std::string_view agent_did,
                                  std::string_view agent_name, std::uint64_t expiry) {
  std::string input(kAgentBindingMagic);
  for (auto field : {human_did, agent_did, agent_name}) {
    // Appending the char adds a real zero byte, where the literal "\0" would add nothing. With the
    // separators, "ab" and "c" sign differently from "a" and "bc".
    input += '\0';
    input += field;
  }
  input += '\0';
  input += std::to_string(expiry);
  return input;
}

IdentityResult<AgentBindingCertificate> verify_agent_binding(std::string_view certificate,
                                                             std::uint64_t now) {
  if (certificate.size() > kMaxAgentBindingLen) return binding_error(too_long());
  auto first_lf = certificate.find('\n');
  // Without a LF, substr takes the whole text, so a bare magic line passes this test and then
  // fails as missing its human DID.
  if (certificate.substr(0, first_lf) != kAgentBindingMagic)
    return binding_error("not a KORVO-AGENT-BINDING/1 certificate");
  BindingLines lines;
  if (first_lf == std::string_view::npos) {
    lines.exhausted = true;
  } else {
    lines.remaining = certificate.substr(first_lf + 1);
  }

  std::string_view fields[5];
  const std::string_view kNames[5] = {"human DID", "agent DID", "agent name", "expiry",
                                      "signature"};
  for (std::size_t i = 0; i < 5; ++i) {
    auto field = read_binding_field(lines, kNames[i]);
    if (!field) return std::unexpected(field.error());
    fields[i] = *field;
  }
  const auto [human_did, agent_did, agent_name, expiry_text, signature_text] = fields;

  auto expiry = parse_unix_seconds(expiry_text);
  if (!expiry)
    return binding_error("binding expiry " + std::string(expiry_text) + " is not a unix timestamp");
  auto human_key = parse_did_key(human_did);
  if (!human_key) return std::unexpected(human_key.error());
  auto signature = crypto::encoding::base64url::decode(signature_text);
  if (!signature)
    return binding_error("binding signature is not base64: " + signature.error().text());
  if (signature->size() != crypto::ed25519::kSignatureLen)
    return binding_error("binding signature is not 64 bytes");
  const auto input = binding_signing_input(human_did, agent_did, agent_name, *expiry);
  if (!crypto::ed25519::verify(*human_key, binding_bytes(input), *signature))
    return binding_error("binding signature does not verify under the human DID it names");
  // Tested after the signature, so expiry is reported only for a certificate that verified. With
  // expiry 100, `now` 100 passes and 101 fails.
  if (now > *expiry)
    return binding_error("binding expired at " + std::to_string(*expiry) + " (now " +
                         std::to_string(now) + ")");
  // The key is not used further; parsing it makes sure the agent DID is a well-formed Ed25519
  // did:key.
  auto agent_key = parse_did_key(agent_did);
  if (!agent_key) return std::unexpected(agent_key.error());
  return AgentBindingCertificate{std::string(human_did), std::string(agent_did),
                                 std::string(agent_name), *expiry};
}

}  // namespace parlanx::korvo_identity
