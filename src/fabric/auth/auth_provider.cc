#include "fabric/auth/auth_provider.h"

namespace parlanx::fabric::auth {

namespace {

class JwtAuthProvider final : public AuthProvider {
 public:
  explicit JwtAuthProvider(Jwt jwt) : jwt_(std::move(jwt)) {}

  AuthResult<std::string> get_id() const override {
    if (jwt_.kind() == Jwt::Kind::StaticToken) {
      auto token = jwt_.static_token();
      if (!token) return std::unexpected(AuthError::GetTokenError{});
      return unverified_subject(*token);
    }
    if (!jwt_.claims_template().sub) return std::unexpected(AuthError::TokenInvalidMissingSub{});
    return *jwt_.claims_template().sub;
  }

  AuthResult<std::string> get_token() const override {
    if (jwt_.kind() == Jwt::Kind::StaticToken) return jwt_.static_token();
    return jwt_.get_token();
  }

 private:
  Jwt jwt_;
};

// build constructs the provider of a configuration that is not None.
AuthResult<std::shared_ptr<AuthProvider>> build(boost::asio::any_io_executor ex,
                                                const IdentityProviderConfig& c) {
  if (const auto* s = std::get_if<identity::StaticJwt>(&c)) {
    auto jwt = static_jwt_provider_from_file(ex, s->path);
    if (!jwt) return std::unexpected(jwt.error());
    return make_jwt_auth_provider(*std::move(jwt));
  }
  auto jwt = build_jwt_signer(ex, std::get<config::jwt::Config>(c));
  if (!jwt) return std::unexpected(jwt.error());
  return make_jwt_auth_provider(*std::move(jwt));
}

}  // namespace

std::shared_ptr<AuthProvider> make_jwt_auth_provider(Jwt jwt) {
  return std::make_shared<JwtAuthProvider>(std::move(jwt));
}

AuthResult<Jwt> build_jwt_signer(boost::asio::any_io_executor ex, const config::jwt::Config& c,
                                 rt::Clock* clock) {
  const auto* key = std::get_if<config::jwt_key::Encoding>(&c.key);
  if (!key) return std::unexpected(AuthError::JwtMissingPrivateKey{});
  JwtBuilder b;
  if (c.claims.issuer) b.issuer(*c.claims.issuer);
  if (c.claims.audience) b.audience(*c.claims.audience);
  if (c.claims.subject) b.subject(*c.claims.subject);
  b.private_key(*key);
  b.custom_claims(c.claims.custom_claims.value_or(config::MetadataMap{}));
  b.token_lifetime(std::chrono::seconds(static_cast<std::int64_t>(c.duration.secs)));
  if (clock) b.clock(*clock);
  return std::move(b).build(std::move(ex));
}

AuthResult<Jwt> static_jwt_provider_from_file(boost::asio::any_io_executor ex,
                                              const std::string& path) {
  JwtBuilder b;
  b.token_file(path);
  return std::move(b).build(std::move(ex));
}

std::expected<std::shared_ptr<AuthProvider>, config::ConfigAuthError> auth_provider_from_config(
    boost::asio::any_io_executor ex, const IdentityProviderConfig& c) {
  if (std::holds_alternative<identity::None>(c)) {
    return std::unexpected(
        config_error(config::ConfigAuthError::Kind::IdentityProviderNotConfigured));
  }
  auto p = build(std::move(ex), c);
  if (!p) return std::unexpected(internal_error(p.error()));
  return *std::move(p);
}

std::expected<std::shared_ptr<AuthProvider>, BindingsProviderError> bindings_auth_provider(
    boost::asio::any_io_executor ex, const IdentityProviderConfig& c) {
  if (std::holds_alternative<identity::None>(c)) {
    return std::unexpected(BindingsProviderError{BindingsProviderError::Kind::InvalidArgument,
                                                 "Cannot create AuthProvider from None variant"});
  }
  auto p = build(std::move(ex), c);
  if (!p) {
    return std::unexpected(
        BindingsProviderError{BindingsProviderError::Kind::AuthError, p.error().text()});
  }
  return *std::move(p);
}

}  // namespace parlanx::fabric::auth
