#include "fabric/transport/server_auth.h"

#include "fabric/auth/error.h"

namespace parlanx::fabric::transport {

struct TokenAuthLayers {};

namespace {
ConfigError internal(const auth::AuthError& e) {
  return ConfigError::from(auth::internal_error(e));
}
}  // namespace

std::expected<std::shared_ptr<const TokenAuthLayers>, ConfigError> build_token_auth_layers(
    const ServerAuthenticationConfig& a, boost::asio::any_io_executor) {
  using CK = config::ConfigAuthError::Kind;
  if (const auto* jwt = std::get_if<config::jwt::Config>(&a)) {
    if (std::holds_alternative<config::jwt_key::Encoding>(jwt->key))
      return std::unexpected(internal(auth::AuthError::JwtMissingDecodingKeyOrKeyResolver{}));
    if (std::holds_alternative<config::jwt_key::Autoresolve>(jwt->key) && !jwt->claims.issuer)
      return std::unexpected(internal(auth::AuthError::JwtMissingIssuer{}));
  } else if (const auto* oidc = std::get_if<config::oidc::Config>(&a)) {
    if (!oidc->audience)
      return std::unexpected(ConfigError::from(auth::config_error(CK::AuthJwtAudienceRequired)));
  }
  return std::unexpected(ConfigError::from(auth::config_error(CK::IdentityVerifierNotConfigured)));
}

std::shared_ptr<const net::grpc::Handler> wrap_with_token_auth(
    std::shared_ptr<const TokenAuthLayers>, std::unique_ptr<const net::grpc::Handler> next) {
  return std::shared_ptr<const net::grpc::Handler>(std::move(next));
}

}  // namespace parlanx::fabric::transport
