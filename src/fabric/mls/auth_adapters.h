#pragma once
// The application's authentication seen by group security: an MlsCredentialSource over a token
// provider (its identity, its tokens and the MLS signature key pair it holds) and a
// ClaimsVerifier over a token verifier (its synchronous claims lookup, never waiting for I/O).
// Both forward every call and its error unchanged; they hold nothing of their own.
#include <memory>

#include "fabric/auth/auth_provider.h"
#include "fabric/mls/credentials.h"

namespace parlanx::fabric::mls {

/// make_credential_source serves `provider` to an MLS client. Installing a key pair replaces
/// the provider's pair, so its later tokens name the new public key (a static-token provider
/// refuses with MlsNotSupported); a provider shared by several copies sees the change in all.
std::shared_ptr<MlsCredentialSource> make_credential_source(
    std::shared_ptr<auth::AuthProvider> provider);

/// make_claims_verifier serves `verifier` to the identity provider: a member's token gives the
/// verifier's claims object, or the verifier's AuthError (WouldBlockOn when only a key download
/// could decide).
std::shared_ptr<const ClaimsVerifier> make_claims_verifier(
    std::shared_ptr<const auth::AuthVerifier> verifier);

}  // namespace parlanx::fabric::mls
