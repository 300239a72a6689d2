/*
 * Puts JWTs and shared secrets behind one provider interface and one verifier interface, and
 * builds either from configuration. A configuration goes through a constructor function that
 * refuses None, then through build or build_verifier, which pick the token kind, and ends as a
 * shared pointer to an adapter class. The JWT provider guards its replaceable Jwt with a mutex,
 * while the shared-secret adapters forward to an object they may share with others. Errors stay
 * AuthErrors inside and are converted at the outer constructors to the type that each caller
 * expects.
 */
#include "fabric/auth/auth_provider.h"

#include <mutex>

#include "common/json/document.h"

namespace parlanx::fabric::auth {

namespace asio = boost::asio;

namespace {

// Holds one Jwt that is either a static token or a signer, and the methods branch on that kind.
// Readers work on a copy taken through current(), so a concurrent key installation cannot change
// the Jwt halfway through a call.
class JwtAuthProvider final : public AuthProvider {
 public:
  explicit JwtAuthProvider(Jwt jwt) : jwt_(std::move(jwt)) {}

  AuthResult<std::string> get_id() const override {
    const Jwt jwt = current();
    if (jwt.kind() == Jwt::Kind::StaticToken) {
      auto token = jwt.static_token();
      // The cause of the failure is replaced by GetTokenError here, whereas get_token() passes it
      // on unchanged.
      if (!token) return std::unexpected(AuthError::GetTokenError{});
      return unverified_subject(*token);
    }
    if (!jwt.claims_template().sub) return std::unexpected(AuthError::TokenInvalidMissingSub{});
    return *jwt.claims_template().sub;
  }

  AuthResult<std::string> get_token() const override {
    const Jwt jwt = current();
    if (jwt.kind() == Jwt::Kind::StaticToken) return jwt.static_token();
    return jwt.get_token();
  }

  // A signer may exist without an MLS pair, which shows as an empty secret key. signing_keys()
  // does not make that test and returns the pair as it stands, so ask here first when the
  // difference matters.
  bool has_signing_keys() const override {
    const Jwt jwt = current();
    return !is_static(jwt) && !jwt.signature_secret_key().empty();
  }

  AuthResult<SigningKeyPair> signing_keys() const override {
    const Jwt jwt = current();
    if (is_static(jwt)) return std::unexpected(AuthError::MlsNotSupported{});
    return SigningKeyPair{jwt.signature_secret_key(), jwt.signature_public_key()};
  }

  AuthResult<void> install_signing_keys(SigningKeyPair keys) override {
    // The lock covers both the kind check and the replacement, so two concurrent installations run
    // one after the other. The code reads jwt_ directly because current() takes the same
    // non-recursive mutex and would deadlock.
    std::lock_guard lock(mutex_);
    if (is_static(jwt_)) return std::unexpected(AuthError::MlsNotSupported{});
    jwt_ = jwt_.with_signing_keys(std::move(keys));
    return {};
  }

  std::optional<ExportedIdentity> export_identity() const override {
    const Jwt jwt = current();
    if (is_static(jwt)) return std::nullopt;
    return jwt.export_identity();
  }

  // Leaves this provider unchanged and returns a separate one with its own mutex, so keys
  // installed later in one do not replace those of the other. Only the two keys of the stored
  // identity are used; the subject remains the one in the signer's template.
  AuthResult<std::shared_ptr<AuthProvider>> with_exported_identity(
      const ExportedIdentity& identity) const override {
    const Jwt jwt = current();
    if (is_static(jwt)) return std::make_shared<JwtAuthProvider>(jwt);
    return std::make_shared<JwtAuthProvider>(jwt.with_signing_keys(
        SigningKeyPair{identity.signature_secret_key, identity.signature_public_key}));
  }

 private:
  static bool is_static(const Jwt& jwt) { return jwt.kind() == Jwt::Kind::StaticToken; }
  // Copies under the lock and releases it before the caller signs or reads, which keeps slow work
  // out of the critical section. It must not be called with mutex_ already held.
  Jwt current() const {
    std::lock_guard lock(mutex_);
    return jwt_;
  }

  mutable std::mutex mutex_;  // install_signing_keys replaces jwt_
  Jwt jwt_;
};

// Forwards to a SharedSecret that other providers or verifiers may hold as well, so
// install_signing_keys acts on the common object and not on a private copy. The class adds no
// locking of its own.
class SharedSecretProvider final : public AuthProvider {
 public:
  explicit SharedSecretProvider(std::shared_ptr<SharedSecret> s) : secret_(std::move(s)) {}

  AuthResult<std::string> get_id() const override { return secret_->get_id(); }
  AuthResult<std::string> get_token() const override { return secret_->get_token(); }
  bool has_signing_keys() const override { return secret_->has_signing_keys(); }
  AuthResult<SigningKeyPair> signing_keys() const override { return secret_->signing_keys(); }
  AuthResult<void> install_signing_keys(SigningKeyPair keys) override {
    secret_->install_signing_keys(std::move(keys));
    return {};
  }
  std::optional<ExportedIdentity> export_identity() const override {
    return secret_->export_identity();
  }
  AuthResult<std::shared_ptr<AuthProvider>> with_exported_identity(
      const ExportedIdentity& identity) const override {
    // The current secret and the stored identity together produce a new object; the returned
    // provider wraps that one, and this provider keeps its own.
    auto restored = SharedSecret::from_exported_identity(*secret_, identity);
    if (!restored) return std::unexpected(restored.error());
    return std::make_shared<SharedSecretProvider>(*std::move(restored));
  }

 private:
  std::shared_ptr<SharedSecret> secret_;
};

// Checks tokens with a Jwt that is not replaced after construction, which is why there is no mutex
// here, unlike in the provider.
class JwtAuthVerifier final : public AuthVerifier {
 public:
  explicit JwtAuthVerifier(Jwt jwt) : jwt_(std::move(jwt)) {}

  AuthResult<void> try_verify(std::string_view token) const override {
    return jwt_.try_verify(token);
  }
  asio::awaitable<AuthResult<void>> verify(std::string token) const override {
    // The copy lives in the coroutine frame, so the verifier may be destroyed while a key download
    // is pending. The verifier must still exist when the coroutine first runs, because an
    // awaitable does not start until it is awaited.
    Jwt jwt = jwt_;
    auto claims = co_await jwt.get_claims<StandardClaims>(std::move(token));
    if (!claims) co_return std::unexpected(claims.error());
    co_return AuthResult<void>{};
  }
  AuthResult<nlohmann::json> try_get_claims(std::string_view token) const override {
    return jwt_.try_get_claims<nlohmann::json>(token);
  }
  asio::awaitable<AuthResult<nlohmann::json>> get_claims(std::string token) const override {
    Jwt jwt = jwt_;
    co_return co_await jwt.get_claims<nlohmann::json>(std::move(token));
  }

 private:
  Jwt jwt_;
};

// A shared secret needs no download, so the asynchronous forms run the synchronous check and
// finish without suspending.
class SharedSecretVerifier final : public AuthVerifier {
 public:
  explicit SharedSecretVerifier(std::shared_ptr<SharedSecret> s) : secret_(std::move(s)) {}

  AuthResult<void> try_verify(std::string_view token) const override {
    return secret_->try_verify(token);
  }
  asio::awaitable<AuthResult<void>> verify(std::string token) const override {
    co_return secret_->try_verify(token);
  }
  AuthResult<nlohmann::json> try_get_claims(std::string_view token) const override {
    return secret_->try_get_claims(token);
  }
  asio::awaitable<AuthResult<nlohmann::json>> get_claims(std::string token) const override {
    co_return secret_->try_get_claims(token);
  }

 private:
  std::shared_ptr<SharedSecret> secret_;
};

// build constructs the provider of a configuration that is not None.
AuthResult<std::shared_ptr<AuthProvider>> build(asio::any_io_executor ex,
                                                const IdentityProviderConfig& c) {
  if (const auto* s = std::get_if<identity::StaticJwt>(&c)) {
    auto jwt = static_jwt_provider_from_file(ex, s->path);
    if (!jwt) return std::unexpected(jwt.error());
    return make_jwt_auth_provider(*std::move(jwt));
  }
  if (const auto* s = std::get_if<identity::SharedSecret>(&c)) {
    auto secret = SharedSecret::make(s->id, s->secret);
    if (!secret) return std::unexpected(secret.error());
    return make_shared_secret_provider(*std::move(secret));
  }
  // std::get throws when the variant holds another alternative, so None must be ruled out before
  // build is called; both callers do this.
  auto jwt = build_jwt_signer(ex, std::get<config::jwt::Config>(c));
  if (!jwt) return std::unexpected(jwt.error());
  return make_jwt_auth_provider(*std::move(jwt));
}

// Follows the same scheme as build, with the same precondition that the configuration is not None.
// A static token has no branch because the verifier variant does not offer it.
AuthResult<std::shared_ptr<const AuthVerifier>> build_verifier(asio::any_io_executor ex,
                                                               const IdentityVerifierConfig& c) {
  if (const auto* s = std::get_if<identity::SharedSecret>(&c)) {
    auto secret = SharedSecret::make(s->id, s->secret);
    if (!secret) return std::unexpected(secret.error());
    return make_shared_secret_verifier(*std::move(secret));
  }
  auto jwt = build_jwt_verifier(ex, std::get<config::jwt::Config>(c));
  if (!jwt) return std::unexpected(jwt.error());
  return make_jwt_auth_verifier(*std::move(jwt));
}

BindingsProviderError bindings_error(const AuthError& e) {
  return BindingsProviderError{BindingsProviderError::Kind::AuthError, e.text()};
}

}  // namespace

asio::awaitable<AuthResult<void>> AuthProvider::initialize() const {
  co_return AuthResult<void>{};
}
asio::awaitable<AuthResult<void>> AuthVerifier::initialize() const {
  co_return AuthResult<void>{};
}

std::shared_ptr<AuthProvider> make_jwt_auth_provider(Jwt jwt) {
  return std::make_shared<JwtAuthProvider>(std::move(jwt));
}

std::shared_ptr<AuthProvider> make_shared_secret_provider(std::shared_ptr<SharedSecret> secret) {
  return std::make_shared<SharedSecretProvider>(std::move(secret));
}

std::shared_ptr<const AuthVerifier> make_shared_secret_verifier(
    std::shared_ptr<SharedSecret> secret) {
  return std::make_shared<SharedSecretVerifier>(std::move(secret));
}

std::shared_ptr<const AuthVerifier> make_jwt_auth_verifier(Jwt jwt) {
  return std::make_shared<JwtAuthVerifier>(std::move(jwt));
}

namespace {
// Signer and verifier share this step, so one configuration serves both sides: an audience that
// the signer writes into its tokens is the one the verifier demands. Unset fields leave the
// builder untouched, while custom claims are passed even when empty.
void apply_claims(JwtBuilder& b, const config::jwt::Config& c) {
  if (c.claims.issuer) b.issuer(*c.claims.issuer);
  if (c.claims.audience) b.audience(*c.claims.audience);
  if (c.claims.subject) b.subject(*c.claims.subject);
  b.custom_claims(c.claims.custom_claims.value_or(config::MetadataMap{}));
}
}  // namespace

AuthResult<Jwt> build_jwt_signer(asio::any_io_executor ex, const config::jwt::Config& c,
                                 rt::Clock* clock) {
  const auto* key = std::get_if<config::jwt_key::Encoding>(&c.key);
  if (!key) return std::unexpected(AuthError::JwtMissingPrivateKey{});
  JwtBuilder b;
  apply_claims(b, c);
  b.private_key(*key);
  // The lifetime is taken in whole seconds, so the default of 3600 gives tokens that live one
  // hour.
  b.token_lifetime(std::chrono::seconds(static_cast<std::int64_t>(c.duration.secs)));
  // A null clock leaves the builder's own choice in place.
  if (clock) b.clock(*clock);
  return std::move(b).build(std::move(ex));
}

AuthResult<Jwt> build_jwt_verifier(asio::any_io_executor ex, const config::jwt::Config& c,
                                   rt::Clock* clock, KeyResolverOptions resolver) {
  JwtBuilder b;
  apply_claims(b, c);
  if (const auto* key = std::get_if<config::jwt_key::Decoding>(&c.key)) {
    b.public_key(*key);
  } else if (std::holds_alternative<config::jwt_key::Autoresolve>(c.key)) {
    b.auto_resolve_keys(true);
  } else {
    return std::unexpected(AuthError::JwtMissingDecodingKeyOrKeyResolver{});
  }
  if (clock) b.clock(*clock);
  b.require_iss_sub_kid(c.require_iss_sub_kid);
  // The options are passed whatever the key kind, since a configured key set also works through a
  // resolver and not just Autoresolve.
  b.resolver_options(resolver);
  return std::move(b).build(std::move(ex));
}

AuthResult<Jwt> static_jwt_provider_from_file(asio::any_io_executor ex, const std::string& path) {
  JwtBuilder b;
  b.token_file(path);
  return std::move(b).build(std::move(ex));
}

std::expected<std::shared_ptr<AuthProvider>, config::ConfigAuthError> auth_provider_from_config(
    asio::any_io_executor ex, const IdentityProviderConfig& c) {
  // None has to be refused before build, which would otherwise reach std::get with the wrong
  // alternative and throw.
  if (std::holds_alternative<identity::None>(c)) {
    return std::unexpected(
        config_error(config::ConfigAuthError::Kind::IdentityProviderNotConfigured));
  }
  auto p = build(std::move(ex), c);
  if (!p) return std::unexpected(internal_error(p.error()));
  return *std::move(p);
}

// Builds the same providers as auth_provider_from_config and differs in how it reports failure:
// None is an invalid argument, and a failed construction carries the AuthError's text instead of a
// configuration error.
std::expected<std::shared_ptr<AuthProvider>, BindingsProviderError> bindings_auth_provider(
    asio::any_io_executor ex, const IdentityProviderConfig& c) {
  if (std::holds_alternative<identity::None>(c)) {
    return std::unexpected(BindingsProviderError{BindingsProviderError::Kind::InvalidArgument,
                                                 "Cannot create AuthProvider from None variant"});
  }
  auto p = build(std::move(ex), c);
  if (!p) return std::unexpected(bindings_error(p.error()));
  return *std::move(p);
}

std::expected<std::shared_ptr<const AuthVerifier>, BindingsProviderError> bindings_auth_verifier(
    asio::any_io_executor ex, const IdentityVerifierConfig& c) {
  if (std::holds_alternative<identity::None>(c)) {
    return std::unexpected(BindingsProviderError{BindingsProviderError::Kind::InvalidArgument,
                                                 "Cannot create AuthVerifier from None variant"});
  }
  auto v = build_verifier(std::move(ex), c);
  if (!v) return std::unexpected(bindings_error(v.error()));
  return *std::move(v);
}

// The configurations are taken by value because a coroutine can outlive its caller's arguments.
// Both objects are built before either is initialised, and the first failure ends the sequence; if
// the verifier's configuration is bad, the provider already built is released with the local
// pointer.
asio::awaitable<std::expected<AppAuth, BindingsProviderError>> prepare_app_auth(
    asio::any_io_executor ex, IdentityProviderConfig provider, IdentityVerifierConfig verifier) {
  auto p = bindings_auth_provider(ex, provider);
  if (!p) co_return std::unexpected(p.error());
  auto v = bindings_auth_verifier(ex, verifier);
  if (!v) co_return std::unexpected(v.error());
  if (auto ok = co_await (*p)->initialize(); !ok)
    co_return std::unexpected(bindings_error(ok.error()));
  if (auto ok = co_await (*v)->initialize(); !ok)
    co_return std::unexpected(bindings_error(ok.error()));
  // The token itself is discarded; just the success counts. For a static token this confirms that
  // one can be read, for a signer that signing works.
  if (auto token = (*p)->get_token(); !token)
    co_return std::unexpected(bindings_error(token.error()));
  co_return AppAuth{*std::move(p), *std::move(v)};
}

}  // namespace parlanx::fabric::auth
