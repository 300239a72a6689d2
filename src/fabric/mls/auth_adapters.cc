/*
 * Puts the MLS credential and claims interfaces over a shared token provider and a shared token
 * verifier, each held by a file-local class that the two factories create and that keeps its
 * target alive for as long as it lives itself.
 */
#include "fabric/mls/auth_adapters.h"

#include <utility>

#include "common/json/document.h"

namespace parlanx::fabric::mls {

namespace {

class ProviderCredentialSource final : public MlsCredentialSource {
 public:
  explicit ProviderCredentialSource(std::shared_ptr<auth::AuthProvider> provider)
      : provider_(std::move(provider)) {}

  auth::AuthResult<std::string> get_id() const override { return provider_->get_id(); }
  auth::AuthResult<std::string> get_token() const override { return provider_->get_token(); }
  bool has_mls_key_pair() const override { return provider_->has_signing_keys(); }
  auth::AuthResult<MlsKeyPair> mls_key_pair() const override {
    // On failure just the error goes on; on success both byte fields are moved out of this local
    // result instead of being copied again.
    auto keys = provider_->signing_keys();
    if (!keys) return std::unexpected(keys.error());
    return MlsKeyPair{std::move(keys->secret_key), std::move(keys->public_key)};
  }
  // An asio awaitable starts when it is awaited, so a call without co_await installs nothing, and
  // the adapter must still exist then because the body reads provider_.
  boost::asio::awaitable<auth::AuthResult<void>> install_mls_key_pair(MlsKeyPair pair) override {
    co_return provider_->install_signing_keys(
        auth::SigningKeyPair{std::move(pair.secret_key), std::move(pair.public_key)});
  }

 private:
  std::shared_ptr<auth::AuthProvider> provider_;
};

class VerifierClaims final : public ClaimsVerifier {
 public:
  explicit VerifierClaims(std::shared_ptr<const auth::AuthVerifier> verifier)
      : verifier_(std::move(verifier)) {}

  auth::AuthResult<nlohmann::json> try_get_claims(std::string_view token) const override {
    return verifier_->try_get_claims(token);
  }

 private:
  std::shared_ptr<const auth::AuthVerifier> verifier_;
};

}  // namespace

std::shared_ptr<MlsCredentialSource> make_credential_source(
    std::shared_ptr<auth::AuthProvider> provider) {
  return std::make_shared<ProviderCredentialSource>(std::move(provider));
}

std::shared_ptr<const ClaimsVerifier> make_claims_verifier(
    std::shared_ptr<const auth::AuthVerifier> verifier) {
  return std::make_shared<const VerifierClaims>(std::move(verifier));
}

}  // namespace parlanx::fabric::mls
