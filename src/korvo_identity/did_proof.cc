/*
 * Wraps a payload in a signed envelope and opens such envelopes again. The envelope holds magic,
 * DID, base64url signature and payload, with a LF after each of the first three, while the
 * signature covers magic, DID and payload joined by zero bytes. Signing and verifying both build
 * those bytes with did_proof_signing_input, so a change there makes existing envelopes fail. The
 * verifying key is read from the claimed DID itself, so a valid proof shows possession of that
 * DID's key and nothing about who holds it.
 */
#include "korvo_identity/did_proof.h"

#include <cstdint>
#include <optional>
#include <span>

#include "common/text.h"
#include "crypto/ed25519/ed25519.h"
#include "crypto/encoding/base64.h"
#include "korvo_identity/identity.h"

namespace parlanx::korvo_identity {
namespace {

namespace base64url = crypto::encoding::base64url;

std::unexpected<IdentityError> did_proof_error(std::string message) {
  return std::unexpected(IdentityError{IdentityError::DidProof{std::move(message)}});
}

std::string payload_too_long() {
  return "DID-proof payload exceeds " + std::to_string(kMaxDidProofPayload) + " bytes";
}

std::span<const std::uint8_t> proof_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Takes the text up to the next LF off the front of `rest`; nullopt when there is no LF.
std::optional<std::string_view> take_line(std::string_view& rest) {
  // When there is no LF, `rest` stays untouched.
  auto lf = rest.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  auto line = rest.substr(0, lf);
  rest.remove_prefix(lf + 1);
  return line;
}

}  // namespace

std::string did_proof_signing_input(std::string_view did, std::string_view payload) {
  std::string input;
  input.reserve(kDidProofMagic.size() + 2 + did.size() + payload.size());
  input += kDidProofMagic;
  input += '\0';
  input += did;
  input += '\0';
  input += payload;
  return input;
}

bool has_did_proof_magic(std::string_view message) {
  return message.size() > kDidProofMagic.size() && message.starts_with(kDidProofMagic) &&
         message[kDidProofMagic.size()] == '\n';
}

IdentityResult<std::string> make_did_proof(const SigningKey& key, std::string_view payload) {
  if (payload.size() > kMaxDidProofPayload) return did_proof_error(payload_too_long());
  auto did = did_key_from_public_key(key.public_key());
  // The temporary signing input lives until the end of this full expression, so the span is valid
  // throughout sign; keeping the span in a variable first would leave it dangling.
  auto signature = key.sign(proof_bytes(did_proof_signing_input(did, payload)));
  if (!signature) return did_proof_error("failed to sign: " + signature.error().text());
  std::string envelope;
  // 64 signature bytes take 86 base64url characters without padding, and the three LFs make 89, so
  // 90 is enough. It is only a size hint.
  envelope.reserve(kDidProofMagic.size() + did.size() + 90 + payload.size());
  envelope += kDidProofMagic;
  envelope += '\n';
  envelope += did;
  envelope += '\n';
  envelope += base64url::encode(*signature);
  envelope += '\n';
  envelope += payload;
  return envelope;
}

IdentityResult<std::string> make_did_proof_from_env(std::string_view agent_name,
                                                    std::string_view message) {
  auto identity = AgentIdentity::from_env(agent_name);
  if (!identity) return std::unexpected(identity.error());
  // from_env has two ways to give no identity: an error, passed on above, and an empty optional,
  // which becomes an AuthConfig error here.
  if (!identity->has_value())
    return std::unexpected(
        IdentityError{IdentityError::AuthConfig{std::string(kDidAuthRequiredMessage)}});
  auto key = decode_private_key_pem((*identity)->private_key_pem().view());
  if (!key) return std::unexpected(key.error());
  // make_did_proof names the sender by the key's own DID, so a mismatch would send the message
  // under a DID other than the identity's.
  if (did_key_from_public_key(key->public_key()) != (*identity)->did())
    return did_proof_error("env-derived identity DID does not match KovaAuth DID");
  return make_did_proof(*key, message);
}

IdentityResult<VerifiedDidProof> verify_did_proof(std::string_view envelope) {
  if (!has_did_proof_magic(envelope)) return did_proof_error("message is not a DID-proof envelope");
  std::string_view rest = envelope;
  auto magic = take_line(rest);
  // Each line is taken only if the one before it was found, so the single test of `signature_text`
  // covers all three.
  auto did = magic ? take_line(rest) : std::nullopt;
  auto signature_text = did ? take_line(rest) : std::nullopt;
  if (!signature_text) return did_proof_error("truncated DID-proof envelope");
  // The payload is everything after the third LF: it may be empty and may contain LFs of its own.
  const std::string_view payload = rest;

  if (did->size() > kMaxDidProofHeaderLine || signature_text->size() > kMaxDidProofHeaderLine)
    return did_proof_error("DID-proof header exceeds size limit");
  if (!common::text::is_valid_utf8(*did)) return did_proof_error("DID is not UTF-8");
  if (!common::text::is_valid_utf8(*signature_text))
    return did_proof_error("signature is not UTF-8");
  if (signature_text->empty() || did->empty())
    return did_proof_error("DID-proof envelope missing DID or signature");
  if (payload.size() > kMaxDidProofPayload) return did_proof_error(payload_too_long());
  // This prefix is looser than the one parse_did_key needs: "did:key:x" passes here and fails
  // there as InvalidDidKey, not as DidProof.
  if (!did->starts_with("did:key:"))
    return did_proof_error("claimed DID is not did:key: " + std::string(*did));
  auto key = parse_did_key(*did);
  if (!key) return std::unexpected(key.error());
  auto signature = base64url::decode(*signature_text);
  if (!signature) return did_proof_error("invalid signature encoding");
  if (signature->size() != crypto::ed25519::kSignatureLen)
    return did_proof_error("signature must be 64 bytes");
  // The input is rebuilt from the DID text as received. A mismatch also sets DidProof's second
  // member, which did_proof_error leaves at its default.
  if (!crypto::ed25519::verify_strict(*key, proof_bytes(did_proof_signing_input(*did, payload)),
                                      *signature))
    return std::unexpected(IdentityError{
        IdentityError::DidProof{"forged DID: signature does not match the claimed did:key", true}});
  return VerifiedDidProof{std::string(*did), std::string(payload)};
}

}  // namespace parlanx::korvo_identity
