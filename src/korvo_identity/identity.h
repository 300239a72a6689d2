#pragma once
// AgentIdentity: an agent's key, DID and member allow-list, built from the environment
// (KORVO_KOVA_AUTH, KOVA_HUMAN_SEED, KOVA_MEMBER_DIDS). Nothing is cached: every call reads the
// environment and derives the key again.
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ct/ct.h"
#include "korvo_identity/error.h"

namespace parlanx::korvo_identity {

inline constexpr std::string_view kAuthModeEnv = "KORVO_KOVA_AUTH";
inline constexpr std::string_view kHumanSeedEnv = "KOVA_HUMAN_SEED";
inline constexpr std::string_view kMemberDidsEnv = "KOVA_MEMBER_DIDS";

/// The AuthConfig message of a caller that needs DID authentication when it is off.
inline constexpr std::string_view kDidAuthRequiredMessage =
    "coding-agent adapters must authenticate via DID (set KORVO_KOVA_AUTH=did, KOVA_HUMAN_SEED, "
    "KOVA_MEMBER_DIDS); shared secrets are not permitted";

class AgentIdentity {
 public:
  /// from_env gives nullopt when DID authentication is off (KORVO_KOVA_AUTH unset, not UTF-8 or
  /// not "did" in any case), else the named agent's identity or the first error. An empty
  /// KOVA_HUMAN_SEED counts as unset: every agent key would be computable by anyone.
  static IdentityResult<std::optional<AgentIdentity>> from_env(std::string_view agent_name);

  /// require_from_env is from_env with "off" turned into AuthConfig kDidAuthRequiredMessage.
  static IdentityResult<AgentIdentity> require_from_env(std::string_view agent_name);

  /// from_parts builds the identity: the allow-list must not be empty ("member DID allow-list
  /// is empty"), then the key is derived, written as PEM, named as a did:key, and the JWKS of
  /// the allow-list is built. The derived key is wiped before returning.
  static IdentityResult<AgentIdentity> from_parts(std::string_view seed,
                                                  std::string_view member_list,
                                                  std::string_view agent_name);

  /// private_key_pem is the agent's PKCS#8 PEM text; secret, wiped with the identity.
  const crypto::ct::SecretBytes& private_key_pem() const { return private_key_pem_; }
  /// did is the did:key of the public half of private_key_pem.
  const std::string& did() const { return did_; }
  /// member_jwks is the compact JWKS of the member allow-list.
  const std::string& member_jwks() const { return member_jwks_; }

 private:
  AgentIdentity(crypto::ct::SecretBytes pem, std::string did, std::string jwks)
      : private_key_pem_(std::move(pem)), did_(std::move(did)), member_jwks_(std::move(jwks)) {}
  crypto::ct::SecretBytes private_key_pem_;
  std::string did_;
  std::string member_jwks_;
};

/// Writes the DID and "<redacted>" for the key.
std::ostream& operator<<(std::ostream& os, const AgentIdentity& identity);

/// parse_member_dids splits at commas, trims each piece of white space and drops empty pieces;
/// order and duplicates are kept.
std::vector<std::string> parse_member_dids(std::string_view member_list);

/// build_member_jwks writes {"keys":[...]} with one Ed25519 JWK (alg, crv, kid, kty, use, x)
/// per DID, in order, as compact JSON. The first DID that does not parse fails the call with
/// its InvalidDidKey error.
IdentityResult<std::string> build_member_jwks(const std::vector<std::string>& member_dids);

}  // namespace parlanx::korvo_identity
