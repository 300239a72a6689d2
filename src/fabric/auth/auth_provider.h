#pragma once
// AuthProvider: the identity and token source of a fabric component (sessions, the MLS
// identity, the RPC layer, the control channel, bindings applications). Both operations are
// synchronous and do no I/O: a token is signed locally or copied from memory.
//
// The kinds built here are the JWT signer and the static token file; the shared-secret kind
// joins them with the shared-secret tokens, through the same interface.
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "fabric/auth/error.h"
#include "fabric/auth/jwt.h"
#include "fabric/config/auth.h"

namespace parlanx::fabric::auth {

class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  /// get_id is the identity the component presents.
  virtual AuthResult<std::string> get_id() const = 0;
  /// get_token is the token the component presents now.
  virtual AuthResult<std::string> get_token() const = 0;
};

/// IdentityProviderConfig: the settings an AuthProvider is made from.
namespace identity {
struct StaticJwt {
  std::string path;  // a file holding a JWT
};
struct None {};
}  // namespace identity
using IdentityProviderConfig =
    std::variant<identity::StaticJwt, config::jwt::Config, identity::None>;

/// make_jwt_auth_provider wraps a signer (identity: the template's subject, or
/// TokenInvalidMissingSub; token: a newly signed one) or a static-token source (identity: the
/// held token's "sub", read without checking the signature; token: the held token).
std::shared_ptr<AuthProvider> make_jwt_auth_provider(Jwt jwt);

/// build_jwt_signer: the key must be an encoding key (JwtMissingPrivateKey otherwise, before
/// anything else); then the claims, custom claims and key go to the JWT builder. Tokens live
/// for the configured duration (3600 s by default). The key file, if any, is watched on `ex`.
AuthResult<Jwt> build_jwt_signer(boost::asio::any_io_executor ex, const config::jwt::Config& c,
                                 rt::Clock* clock = nullptr);

/// static_jwt_provider_from_file: the token file is read (trimmed) and watched on `ex`.
AuthResult<Jwt> static_jwt_provider_from_file(boost::asio::any_io_executor ex,
                                              const std::string& path);

/// auth_provider_from_config: the fabric service's constructor. None gives
/// IdentityProviderNotConfigured; a failed construction gives AuthInternalError with its chain.
std::expected<std::shared_ptr<AuthProvider>, config::ConfigAuthError> auth_provider_from_config(
    boost::asio::any_io_executor ex, const IdentityProviderConfig& c);

/// The failure of bindings_auth_provider, which the bindings layer turns into its own error:
/// an invalid argument ("Cannot create AuthProvider from None variant") or an AuthError,
/// carried as its display text.
struct BindingsProviderError {
  enum class Kind { InvalidArgument, AuthError };
  Kind kind;
  std::string message;
  std::string text() const { return message; }
};

/// bindings_auth_provider: the bindings' constructor; same kinds as auth_provider_from_config.
std::expected<std::shared_ptr<AuthProvider>, BindingsProviderError> bindings_auth_provider(
    boost::asio::any_io_executor ex, const IdentityProviderConfig& c);

}  // namespace parlanx::fabric::auth
