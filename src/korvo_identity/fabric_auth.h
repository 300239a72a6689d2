#pragma once
// The fabric credentials of an agent identity: the app signs EdDSA tokens with the agent's key,
// issuer and subject its own DID, and checks received tokens against the member allow-list.
#include "fabric/config/auth.h"
#include "fabric/proto/messages.h"
#include "korvo_identity/identity.h"

namespace parlanx::korvo_identity {

/// Token lifetime of both configurations.
inline constexpr fabric::config::Duration kFabricTokenDuration =
    fabric::config::Duration::seconds(300);

struct FabricAuthConfigs {
  fabric::config::jwt::Config provider;  // encoding key: the PEM, issuer and subject = DID
  fabric::config::jwt::Config verifier;  // decoding key: the member JWKS; iss = sub = the key's DID
};

/// fabric_auth_configs builds the identity provider and verifier configurations of an agent's
/// fabric app. The provider's key data holds the private PEM: treat it as the secret it is.
FabricAuthConfigs fabric_auth_configs(const AgentIdentity& identity);

}  // namespace parlanx::korvo_identity
