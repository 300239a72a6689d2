/*
 * Wraps an application's auth objects in small adapters, so that the session layer can work
 * through its own interfaces. The two factory functions at the end hand out the adapters, which
 * share ownership of the wrapped object and hold nothing else. A call goes straight to that
 * object, and identities and key pairs are rebuilt field by field between the auth and the session
 * types on the way.
 */
#include "fabric/service/app_identity.h"

#include <utility>

#include "common/json/document.h"

namespace parlanx::fabric::service {

namespace {

session::ExportedIdentity to_session_identity(auth::ExportedIdentity id) {
  return session::ExportedIdentity{std::move(id.id), std::move(id.credential),
                                   std::move(id.signature_secret_key),
                                   std::move(id.signature_public_key)};
}

// Copies, because with_exported_identity borrows the identity and its caller may use it again;
// to_session_identity owns its argument and can move from it.
auth::ExportedIdentity to_auth_identity(const session::ExportedIdentity& id) {
  return auth::ExportedIdentity{id.id, id.credential, id.signature_secret_key,
                                id.signature_public_key};
}

class ProviderAdapter final : public session::TokenProvider {
 public:
  explicit ProviderAdapter(std::shared_ptr<auth::AuthProvider> p) : provider_(std::move(p)) {}

  auth::AuthResult<std::string> get_id() const override { return provider_->get_id(); }
  auth::AuthResult<std::string> get_token() const override { return provider_->get_token(); }
  bool has_mls_key_pair() const override { return provider_->has_signing_keys(); }
  auth::AuthResult<mls::MlsKeyPair> mls_key_pair() const override {
    // `keys` is this call's own result, so moving both keys out of it below takes nothing from the
    // provider.
    auto keys = provider_->signing_keys();
    if (!keys) return std::unexpected(std::move(keys.error()));
    return mls::MlsKeyPair{std::move(keys->secret_key), std::move(keys->public_key)};
  }
  // An asio awaitable does nothing until it is awaited; the provider's install then runs without
  // suspending. The adapter must still be alive at that point, as the coroutine reaches provider_
  // through `this`.
  boost::asio::awaitable<auth::AuthResult<void>> install_mls_key_pair(
      mls::MlsKeyPair pair) override {
    co_return provider_->install_signing_keys(
        auth::SigningKeyPair{std::move(pair.secret_key), std::move(pair.public_key)});
  }
  std::optional<session::ExportedIdentity> export_identity() const override {
    auto id = provider_->export_identity();
    if (!id) return std::nullopt;
    return to_session_identity(std::move(*id));
  }
  auth::AuthResult<std::shared_ptr<session::TokenProvider>> with_exported_identity(
      const session::ExportedIdentity& identity) const override {
    // Restoring yields another provider, which gets an adapter of its own; this adapter keeps the
    // provider it had.
    auto restored = provider_->with_exported_identity(to_auth_identity(identity));
    if (!restored) return std::unexpected(std::move(restored.error()));
    return std::shared_ptr<session::TokenProvider>(
        std::make_shared<ProviderAdapter>(std::move(*restored)));
  }

 private:
  std::shared_ptr<auth::AuthProvider> provider_;
};

class VerifierAdapter final : public session::TokenVerifier {
 public:
  explicit VerifierAdapter(std::shared_ptr<const auth::AuthVerifier> v) : verifier_(std::move(v)) {}

  auth::AuthResult<nlohmann::json> try_get_claims(std::string_view token) const override {
    return verifier_->try_get_claims(token);
  }
  auth::AuthResult<void> try_verify(std::string_view token) const override {
    return verifier_->try_verify(token);
  }
  // The token comes by value so that the coroutine's frame owns it until it is moved into the
  // verifier's call; a view could dangle before the first resume.
  boost::asio::awaitable<auth::AuthResult<void>> verify(std::string token) const override {
    auto verifying = verifier_->verify(std::move(token));
    co_return co_await std::move(verifying);
  }
  boost::asio::awaitable<auth::AuthResult<nlohmann::json>> get_claims(
      std::string token) const override {
    auto getting = verifier_->get_claims(std::move(token));
    co_return co_await std::move(getting);
  }

 private:
  std::shared_ptr<const auth::AuthVerifier> verifier_;
};

}  // namespace

std::shared_ptr<session::TokenProvider> make_token_provider(
    std::shared_ptr<auth::AuthProvider> provider) {
  return std::make_shared<ProviderAdapter>(std::move(provider));
}

std::shared_ptr<const session::TokenVerifier> make_token_verifier(
    std::shared_ptr<const auth::AuthVerifier> verifier) {
  return std::make_shared<const VerifierAdapter>(std::move(verifier));
}

}  // namespace parlanx::fabric::service
