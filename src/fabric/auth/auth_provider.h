#pragma once
// AuthProvider and AuthVerifier: the identity of a fabric component and the checker of the
// identities of its peers, whatever the token kind behind them.
//
// A provider makes the tokens that outgoing messages carry and holds the MLS signature key pair
// (a JWT signer, a static token read from a file, or a shared secret). A verifier checks the
// tokens of incoming messages and gives their claims as one JSON object (a JWT verifier or a
// shared secret); identity_from_claims (jwt.h) turns the claims into subject and public key.
// Every check comes twice: try_ forms never perform I/O (WouldBlockOn when only I/O could
// decide), the asynchronous forms may download key sets. Callers try the synchronous form first.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "fabric/auth/error.h"
#include "fabric/auth/jwt.h"
#include "fabric/auth/shared_secret.h"
#include "fabric/auth/signing_keys.h"
#include "fabric/config/auth.h"

namespace parlanx::fabric::auth {

class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  /// initialize readies the provider; every kind is ready at once.
  boost::asio::awaitable<AuthResult<void>> initialize() const;
  /// get_id is the identity the component presents.
  virtual AuthResult<std::string> get_id() const = 0;
  /// get_token is the token the component presents now.
  virtual AuthResult<std::string> get_token() const = 0;
  /// has_signing_keys: whether the provider holds an MLS signature key pair.
  virtual bool has_signing_keys() const = 0;
  /// signing_keys is a copy of the pair (MlsNotSupported for a static token).
  virtual AuthResult<SigningKeyPair> signing_keys() const = 0;
  /// install_signing_keys replaces the pair (MlsNotSupported for a static token).
  virtual AuthResult<void> install_signing_keys(SigningKeyPair keys) = 0;
  /// export_identity is the identity in storable form (none for a static token).
  virtual std::optional<ExportedIdentity> export_identity() const = 0;
  /// with_exported_identity is a provider carrying a stored identity: a JWT signer takes its
  /// key pair, a static token stays as it is, a shared secret is rebuilt from it.
  virtual AuthResult<std::shared_ptr<AuthProvider>> with_exported_identity(
      const ExportedIdentity& identity) const = 0;
};

/// AuthVerifier: `verify(token) -> claims`, synchronously or asynchronously.
class AuthVerifier {
 public:
  virtual ~AuthVerifier() = default;
  /// initialize readies the verifier; every kind is ready at once.
  boost::asio::awaitable<AuthResult<void>> initialize() const;
  virtual AuthResult<void> try_verify(std::string_view token) const = 0;
  virtual boost::asio::awaitable<AuthResult<void>> verify(std::string token) const = 0;
  virtual AuthResult<nlohmann::json> try_get_claims(std::string_view token) const = 0;
  virtual boost::asio::awaitable<AuthResult<nlohmann::json>> get_claims(
      std::string token) const = 0;
};

/// The settings providers and verifiers are made from.
namespace identity {
struct StaticJwt {
  std::string path;  // a file holding a JWT
};
struct SharedSecret {
  std::string id;
  std::string secret;
};
struct None {};
}  // namespace identity
using IdentityProviderConfig =
    std::variant<identity::StaticJwt, config::jwt::Config, identity::SharedSecret, identity::None>;
using IdentityVerifierConfig =
    std::variant<identity::SharedSecret, config::jwt::Config, identity::None>;

/// make_jwt_auth_provider wraps a signer (identity: the template's subject, or
/// TokenInvalidMissingSub; token: a newly signed one) or a static-token source (identity: the
/// held token's "sub", read without checking the signature; token: the held token).
std::shared_ptr<AuthProvider> make_jwt_auth_provider(Jwt jwt);
/// make_shared_secret_provider and make_shared_secret_verifier share one SharedSecret.
std::shared_ptr<AuthProvider> make_shared_secret_provider(std::shared_ptr<SharedSecret> secret);
std::shared_ptr<const AuthVerifier> make_shared_secret_verifier(
    std::shared_ptr<SharedSecret> secret);
/// make_jwt_auth_verifier checks tokens with a Jwt verifier; copies share its caches.
std::shared_ptr<const AuthVerifier> make_jwt_auth_verifier(Jwt jwt);

/// build_jwt_signer: the key must be an encoding key (JwtMissingPrivateKey otherwise, before
/// anything else); then the claims, custom claims and key go to the JWT builder. Tokens live
/// for the configured duration (3600 s by default). The key file, if any, is watched on `ex`.
AuthResult<Jwt> build_jwt_signer(boost::asio::any_io_executor ex, const config::jwt::Config& c,
                                 rt::Clock* clock = nullptr);

/// build_jwt_verifier: a decoding key verifies with that key (a key set: through a resolver
/// holding it), Autoresolve finds keys through the token issuer's discovery, and an encoding
/// key gives JwtMissingDecodingKeyOrKeyResolver. The configured audience and issuer become
/// the validation rules. The key file, if any, is watched on `ex`.
AuthResult<Jwt> build_jwt_verifier(boost::asio::any_io_executor ex, const config::jwt::Config& c,
                                   rt::Clock* clock = nullptr, KeyResolverOptions resolver = {});

/// static_jwt_provider_from_file: the token file is read (trimmed) and watched on `ex`.
AuthResult<Jwt> static_jwt_provider_from_file(boost::asio::any_io_executor ex,
                                              const std::string& path);

/// auth_provider_from_config: the fabric service's constructor. None gives
/// IdentityProviderNotConfigured; a failed construction gives AuthInternalError with its chain.
std::expected<std::shared_ptr<AuthProvider>, config::ConfigAuthError> auth_provider_from_config(
    boost::asio::any_io_executor ex, const IdentityProviderConfig& c);

/// The failure of the bindings' constructors, which the bindings layer turns into its own
/// error: an invalid argument ("Cannot create AuthProvider from None variant", "Cannot create
/// AuthVerifier from None variant") or an AuthError, carried as its display text.
struct BindingsProviderError {
  enum class Kind { InvalidArgument, AuthError };
  Kind kind;
  std::string message;
  std::string text() const { return message; }
};

/// bindings_auth_provider and bindings_auth_verifier: the bindings' constructors.
std::expected<std::shared_ptr<AuthProvider>, BindingsProviderError> bindings_auth_provider(
    boost::asio::any_io_executor ex, const IdentityProviderConfig& c);
std::expected<std::shared_ptr<const AuthVerifier>, BindingsProviderError> bindings_auth_verifier(
    boost::asio::any_io_executor ex, const IdentityVerifierConfig& c);

/// AppAuth: what an application is created with.
struct AppAuth {
  std::shared_ptr<AuthProvider> provider;
  std::shared_ptr<const AuthVerifier> verifier;
};

/// prepare_app_auth builds provider and verifier, initialises both and asks the provider for
/// one token, proving that it can make them (a signer without a key fails here); the
/// application is then created with the pair.
boost::asio::awaitable<std::expected<AppAuth, BindingsProviderError>> prepare_app_auth(
    boost::asio::any_io_executor ex, IdentityProviderConfig provider,
    IdentityVerifierConfig verifier);

}  // namespace parlanx::fabric::auth
