/*
 * Builds an agent's identity from environment variables or from parts passed in. from_env checks
 * the mode, reads the seed and then the member list, and hands them to from_parts, which turns
 * them into the PEM, the DID and the member JWKS. The steps run in a fixed order and stop at the
 * first failure, so the caller sees the earliest error.
 */
#include "korvo_identity/identity.h"

#include <ostream>

#include "common/text.h"
#include "crypto/encoding/base64.h"
#include "crypto/jose/jwk.h"
#include "korvo_identity/did_key.h"
#include "platform/env.h"

namespace parlanx::korvo_identity {
namespace {

std::unexpected<IdentityError> auth_config(std::string_view message) {
  return std::unexpected(IdentityError{IdentityError::AuthConfig{std::string(message)}});
}

// DID authentication is on only for the three letters "did", in any case, with nothing around.
bool did_auth_selected() {
  auto mode = platform::get_env_text(kAuthModeEnv);
  return mode && common::text::eq_ignore_ascii_case(*mode, "did");
}

}  // namespace

IdentityResult<std::optional<AgentIdentity>> AgentIdentity::from_env(std::string_view agent_name) {
  // Off is a success holding nullopt, and the seed is not even read then.
  if (!did_auth_selected()) return std::optional<AgentIdentity>{};
  auto seed = platform::get_env_text(kHumanSeedEnv);
  // An empty seed would make every agent key computable by anyone: it counts as unset.
  if (!seed || seed->empty()) {
    if (seed) crypto::ct::secure_wipe(seed->data(), seed->size());
    return auth_config("KORVO_KOVA_AUTH=did requires KOVA_HUMAN_SEED");
  }
  // The plain string is wiped as soon as the seed is in SecretBytes, before the steps that can
  // fail, so an early return leaves no seed in it.
  const crypto::ct::SecretBytes secret_seed(*seed);
  crypto::ct::secure_wipe(seed->data(), seed->size());
  auto members = platform::get_env_text(kMemberDidsEnv);
  // Only an unset list fails here; one such as " , " passes and is refused by from_parts with its
  // own message.
  if (!members) return auth_config("KORVO_KOVA_AUTH=did requires KOVA_MEMBER_DIDS");
  auto identity = from_parts(secret_seed.view(), *members, agent_name);
  if (!identity) return std::unexpected(identity.error());
  return std::optional<AgentIdentity>(std::move(*identity));
}

IdentityResult<AgentIdentity> AgentIdentity::require_from_env(std::string_view agent_name) {
  auto identity = from_env(agent_name);
  if (!identity) return std::unexpected(identity.error());
  // The outer layer tells failure from success, the inner one off from on; both must be tested
  // before the double dereference below.
  if (!identity->has_value()) return auth_config(kDidAuthRequiredMessage);
  return std::move(**identity);
}

IdentityResult<AgentIdentity> AgentIdentity::from_parts(std::string_view seed,
                                                        std::string_view member_list,
                                                        std::string_view agent_name) {
  auto members = parse_member_dids(member_list);
  if (members.empty()) return auth_config("member DID allow-list is empty");
  auto key = derive_agent_key(seed, agent_name);
  if (!key) return std::unexpected(key.error());
  auto pem = encode_private_key_pem(*key);
  if (!pem) return std::unexpected(pem.error());
  auto did = did_key_from_public_key(key->public_key());
  auto jwks = build_member_jwks(members);
  if (!jwks) return std::unexpected(jwks.error());
  // `key` goes out of scope here and wipes its seed.
  return AgentIdentity(std::move(*pem), std::move(did), std::move(*jwks));
}

std::ostream& operator<<(std::ostream& os, const AgentIdentity& identity) {
  return os << "AgentIdentity { did: " << identity.did() << ", private_key_pem: <redacted> }";
}

std::vector<std::string> parse_member_dids(std::string_view member_list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto comma = member_list.find(',', start);
    // For the last piece `comma` is npos, and the oversized count is clamped by substr. "a, ,b"
    // gives "a" and "b".
    auto piece = common::text::trim(member_list.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

IdentityResult<std::string> build_member_jwks(const std::vector<std::string>& member_dids) {
  crypto::jose::JwkSet set;
  set.keys.reserve(member_dids.size());
  for (const auto& did : member_dids) {
    auto key = parse_did_key(did);
    if (!key) return std::unexpected(key.error());
    crypto::jose::Jwk jwk;
    jwk.kty = "OKP";
    // The kid is the DID exactly as listed, which is what ties a key to the issuer and subject the
    // fabric verifier demands.
    jwk.kid = did;
    jwk.use = "sig";
    jwk.alg = "EdDSA";
    jwk.crv = "Ed25519";
    jwk.x = crypto::encoding::base64url::encode(key->bytes);
    set.keys.push_back(std::move(jwk));
  }
  return crypto::jose::to_json(set);
}

}  // namespace parlanx::korvo_identity
