/*
 * Turns a server's JWT or OIDC settings into what guards its handler: a verifier that gives claims
 * and a compiled policy that judges them. build_token_auth_layers picks the branch from the
 * settings' variant, and wrap_with_token_auth then moves the result in front of a handler. The
 * build step must come first and is the one that can fail; wrapping has no way to report an error,
 * so faults in the settings have to surface before it.
 */
#include "fabric/transport/server_auth.h"

#include "fabric/auth/auth_provider.h"
#include "fabric/auth/error.h"
#include "fabric/auth/oidc_verifier.h"

namespace parlanx::fabric::transport {

auth::AuthResult<TokenAuthLayers> build_jwt_server_layer(const config::jwt::Config& c,
                                                         boost::asio::any_io_executor ex,
                                                         rt::Clock* clock) {
  // The kind of key is judged before a verifier is built or the policy compiled, so settings with
  // several faults report the key's.
  if (std::holds_alternative<config::jwt_key::Encoding>(c.key))
    return std::unexpected(auth::AuthError::JwtMissingDecodingKeyOrKeyResolver{});
  // Keys resolved from a token's own issuer need that issuer pinned, or any issuer that a
  // caller names would vouch for its own tokens.
  if (std::holds_alternative<config::jwt_key::Autoresolve>(c.key) && !c.claims.issuer)
    return std::unexpected(auth::AuthError::JwtMissingIssuer{});
  auto jwt = auth::build_jwt_verifier(ex, c, clock, auth::KeyResolverOptions{clock, nullptr});
  if (!jwt) return std::unexpected(jwt.error());
  auto policy = auth::compile_policy(c.policy);
  if (!policy) return std::unexpected(policy.error());
  // Custom claims that are not set become an empty map, so users of the layers need no separate
  // case for them.
  return TokenAuthLayers{auth::make_claims_verifier(*std::move(jwt)),
                         c.claims.custom_claims.value_or(config::MetadataMap{}),
                         *std::move(policy)};
}

std::expected<TokenAuthLayers, ConfigError> build_token_auth_layers(
    const ServerAuthenticationConfig& a, boost::asio::any_io_executor ex, rt::Clock* clock) {
  if (const auto* jwt = std::get_if<config::jwt::Config>(&a)) {
    auto layers = build_jwt_server_layer(*jwt, std::move(ex), clock);
    if (!layers) return std::unexpected(ConfigError::from(auth::internal_error(layers.error())));
    return *std::move(layers);
  }
  const auto* oidc = std::get_if<config::oidc::Config>(&a);
  // Basic and ServerAuthNone settings both end here as an error, so a caller has to handle those
  // two kinds itself before calling.
  if (oidc == nullptr)
    return std::unexpected(ConfigError::from(
        auth::config_error(config::ConfigAuthError::Kind::IdentityVerifierNotConfigured)));
  auto verifier = auth::build_oidc_verifier(*oidc, auth::OidcVerifierOptions{clock, nullptr});
  if (!verifier) return std::unexpected(ConfigError::from(verifier.error()));
  auto policy = auth::compile_policy(oidc->policy);
  if (!policy) return std::unexpected(ConfigError::from(auth::internal_error(policy.error())));
  return TokenAuthLayers{auth::make_claims_verifier(*std::move(verifier)), {}, *std::move(policy)};
}

std::unique_ptr<const net::grpc::Handler> wrap_with_token_auth(
    TokenAuthLayers layers, std::unique_ptr<const net::grpc::Handler> next) {
  return auth::with_auth_layers(std::move(layers.verifier), std::move(layers.policy),
                                std::move(next));
}

}  // namespace parlanx::fabric::transport
