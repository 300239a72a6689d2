#pragma once
// An application's AuthProvider and AuthVerifier as its session layer uses them: the token
// provider (tokens, the MLS signature key pair, the identity's export and restore) and the
// token verifier (synchronous and asynchronous checks, claims). Both forward every call and its
// error unchanged.
#include <memory>

#include "fabric/auth/auth_provider.h"
#include "fabric/session/identity.h"

namespace parlanx::fabric::service {

std::shared_ptr<session::TokenProvider> make_token_provider(
    std::shared_ptr<auth::AuthProvider> provider);
std::shared_ptr<const session::TokenVerifier> make_token_verifier(
    std::shared_ptr<const auth::AuthVerifier> verifier);

}  // namespace parlanx::fabric::service
