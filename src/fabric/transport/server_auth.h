#pragma once
// The token layers of a server with JWT or OIDC authentication, built once from the settings:
// the verifier, then the policy check on the claims it gives (401 without a valid bearer token,
// 403 when the policy refuses).
#include <expected>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "fabric/auth/jwt_middleware.h"
#include "fabric/auth/policy.h"
#include "fabric/transport/error.h"
#include "fabric/transport/server.h"
#include "net/grpc/server.h"
#include "rt/clock.h"

namespace parlanx::fabric::transport {

/// What a JWT or OIDC layer is made of: the verifier, the custom claims of the settings (empty
/// for OIDC) and the compiled policy (Kind::None without one).
struct TokenAuthLayers {
  std::shared_ptr<const auth::ClaimsVerifier> verifier;
  config::MetadataMap custom_claims;
  auth::CompiledPolicy policy;
};

/// build_jwt_server_layer: the verifier of a server's JWT settings (an Encoding key:
/// JwtMissingDecodingKeyOrKeyResolver, before the policy is looked at; Autoresolve without an
/// issuer: JwtMissingIssuer, since the keys would come from whatever issuer a token names),
/// the custom claims, and the compiled policy (PolicyCompile).
auth::AuthResult<TokenAuthLayers> build_jwt_server_layer(const config::jwt::Config& c,
                                                         boost::asio::any_io_executor ex,
                                                         rt::Clock* clock = nullptr);

/// build_token_auth_layers: Jwt (build_jwt_server_layer, failures as AuthInternalError) or Oidc
/// (an audience is required; the verifier builder's error unchanged; the policy as for Jwt).
std::expected<TokenAuthLayers, ConfigError> build_token_auth_layers(
    const ServerAuthenticationConfig& auth, boost::asio::any_io_executor ex,
    rt::Clock* clock = nullptr);

/// wrap_with_token_auth puts the JWT validation, then the policy check in front of `next`.
std::unique_ptr<const net::grpc::Handler> wrap_with_token_auth(
    TokenAuthLayers layers, std::unique_ptr<const net::grpc::Handler> next);

}  // namespace parlanx::fabric::transport
