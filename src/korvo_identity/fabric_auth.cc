#include "korvo_identity/fabric_auth.h"

namespace parlanx::korvo_identity {

FabricAuthConfigs fabric_auth_configs(const AgentIdentity& identity) {
  namespace config = fabric::config;
  FabricAuthConfigs out;

  config::jwt_key::Encoding encoding;
  encoding.algorithm = config::Algorithm::EdDSA;
  encoding.format = config::KeyFormat::Pem;
  encoding.key = {config::KeyData::Kind::Data, std::string(identity.private_key_pem().view())};
  out.provider.key = std::move(encoding);
  out.provider.claims.issuer = identity.did();
  out.provider.claims.subject = identity.did();
  out.provider.duration = kFabricTokenDuration;

  config::jwt_key::Decoding decoding;
  decoding.algorithm = config::Algorithm::EdDSA;
  decoding.format = config::KeyFormat::Jwks;
  decoding.key = {config::KeyData::Kind::Data, identity.member_jwks()};
  out.verifier.key = std::move(decoding);
  out.verifier.duration = kFabricTokenDuration;
  // A member's token speaks only for that member: issuer and subject are the DID whose key
  // (the JWKS entry of that "kid") verified it.
  out.verifier.require_iss_sub_kid = true;
  return out;
}

}  // namespace parlanx::korvo_identity
