#pragma once
// DID-proof envelopes: a message signed by the holder of a did:key's key. The envelope is
//   "KORVO-DID-PROOF/1" LF did LF base64url(signature) LF payload
// and the signature covers magic 0x00 did 0x00 payload. It proves origin and integrity only:
// freshness and whether the DID is welcome are the receiver's business. Bytes travel in
// std::string / std::string_view.
#include <cstddef>
#include <string>
#include <string_view>

#include "korvo_identity/did_key.h"
#include "korvo_identity/error.h"

namespace parlanx::korvo_identity {

inline constexpr std::string_view kDidProofMagic = "KORVO-DID-PROOF/1";
/// The largest payload an envelope carries (2^20 bytes).
inline constexpr std::size_t kMaxDidProofPayload = 1048576;
/// The largest DID line and signature line (without their LF).
inline constexpr std::size_t kMaxDidProofHeaderLine = 1024;

/// The result of a successful check: the DID as sent and a copy of the payload.
struct VerifiedDidProof {
  std::string did;
  std::string payload;
};

/// make_did_proof signs `payload` with `key` under the key's own did:key. Fails with DidProof
/// "DID-proof payload exceeds 1048576 bytes" for a longer payload.
IdentityResult<std::string> make_did_proof(const SigningKey& key, std::string_view payload);

/// make_did_proof_from_env signs `message` with the identity AgentIdentity::from_env gives for
/// `agent_name`. DID authentication off is AuthConfig kDidAuthRequiredMessage; the identity's
/// errors pass unchanged. The key is wiped afterwards.
IdentityResult<std::string> make_did_proof_from_env(std::string_view agent_name,
                                                    std::string_view message);

/// did_proof_signing_input is magic 0x00 did 0x00 payload.
std::string did_proof_signing_input(std::string_view did, std::string_view payload);

/// has_did_proof_magic: the message begins with "KORVO-DID-PROOF/1" and a LF.
bool has_did_proof_magic(std::string_view message);

/// verify_did_proof checks an envelope (strict Ed25519 verification) and returns its DID and
/// payload, or the first failed check's error (DidProof, or the DID's InvalidDidKey).
IdentityResult<VerifiedDidProof> verify_did_proof(std::string_view envelope);

}  // namespace parlanx::korvo_identity
