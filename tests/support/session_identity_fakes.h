#pragma once
// An application identity for session tests: a provider whose tokens are "valid:<subject>|<key>"
// (the key in standard base64) and sign headers with its Ed25519 pair, and a verifier that takes
// such tokens, answers their claims, and can be made to wait (a key download that never ends).
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/json/document.h"
#include "crypto/encoding/base64.h"
#include "crypto/mls/cipher_suite.h"
#include "fabric/session/identity.h"
#include "rt/clock.h"

namespace parlanx::fabric::session::testing {

class TestProvider final : public TokenProvider {
 public:
  /// with_key: false gives a provider that holds no key pair (its control messages cannot be
  /// signed).
  explicit TestProvider(std::string subject, bool with_key = true) : subject_(std::move(subject)) {
    if (!with_key) return;
    auto key = crypto::mls::SignaturePrivateKey::generate(crypto::mls::SignatureScheme::Ed25519);
    pair_ = mls::MlsKeyPair{key->private_bytes(), key->public_key()};
  }
  auth::AuthResult<std::string> get_id() const override { return subject_; }
  auth::AuthResult<std::string> get_token() const override {
    return "valid:" + subject_ + "|" + crypto::encoding::base64::encode(pair_.public_key);
  }
  bool has_mls_key_pair() const override { return !pair_.public_key.empty(); }
  auth::AuthResult<mls::MlsKeyPair> mls_key_pair() const override { return pair_; }
  boost::asio::awaitable<auth::AuthResult<void>> install_mls_key_pair(
      mls::MlsKeyPair pair) override {
    pair_ = std::move(pair);
    co_return auth::AuthResult<void>{};
  }
  std::optional<ExportedIdentity> export_identity() const override { return std::nullopt; }
  auth::AuthResult<std::shared_ptr<TokenProvider>> with_exported_identity(
      const ExportedIdentity&) const override {
    return std::unexpected(auth::AuthError::MlsNotSupported{});
  }

 private:
  std::string subject_;
  mls::MlsKeyPair pair_;
};

/// ForwardingProvider: a TestProvider's identity, for the providers of tests that change one part
/// of it.
class ForwardingProvider : public TokenProvider {
 public:
  explicit ForwardingProvider(std::string subject) : inner_(std::move(subject)) {}
  auth::AuthResult<std::string> get_id() const override { return inner_.get_id(); }
  auth::AuthResult<std::string> get_token() const override { return inner_.get_token(); }
  bool has_mls_key_pair() const override { return inner_.has_mls_key_pair(); }
  auth::AuthResult<mls::MlsKeyPair> mls_key_pair() const override { return inner_.mls_key_pair(); }
  boost::asio::awaitable<auth::AuthResult<void>> install_mls_key_pair(
      mls::MlsKeyPair pair) override {
    auto installing = inner_.install_mls_key_pair(std::move(pair));
    co_return co_await std::move(installing);
  }
  std::optional<ExportedIdentity> export_identity() const override {
    return inner_.export_identity();
  }
  auth::AuthResult<std::shared_ptr<TokenProvider>> with_exported_identity(
      const ExportedIdentity& identity) const override {
    return inner_.with_exported_identity(identity);
  }

 protected:
  TestProvider inner_;
};

/// ClaimsOnlyVerifier: a verifier whose every check is try_get_claims, which never waits.
class ClaimsOnlyVerifier : public TokenVerifier {
 public:
  auth::AuthResult<void> try_verify(std::string_view token) const override {
    auto c = try_get_claims(token);
    if (!c) return std::unexpected(c.error());
    return {};
  }
  boost::asio::awaitable<auth::AuthResult<void>> verify(std::string token) const override {
    co_return try_verify(token);
  }
  boost::asio::awaitable<auth::AuthResult<nlohmann::json>> get_claims(
      std::string token) const override {
    co_return try_get_claims(token);
  }
};

class TestVerifier final : public TokenVerifier {
 public:
  /// stall_on: when set, verify() waits on this clock for an hour before it answers, the way a
  /// verifier waiting for a key download would.
  explicit TestVerifier(rt::Clock* stall_on = nullptr) : stall_on_(stall_on) {}

  auth::AuthResult<nlohmann::json> try_get_claims(std::string_view token) const override {
    if (!token.starts_with("valid:")) return std::unexpected(auth::AuthError::TokenInvalid{});
    const std::string_view rest = token.substr(6);
    const auto bar = rest.rfind('|');
    if (bar == std::string_view::npos) return std::unexpected(auth::AuthError::TokenMalformed{});
    return nlohmann::json{{"sub", std::string(rest.substr(0, bar))},
                          {"pubkey", std::string(rest.substr(bar + 1))}};
  }
  auth::AuthResult<void> try_verify(std::string_view token) const override {
    if (stall_on_) return std::unexpected(auth::AuthError::WouldBlockOn{});
    auto c = try_get_claims(token);
    if (!c) return std::unexpected(c.error());
    return {};
  }
  boost::asio::awaitable<auth::AuthResult<void>> verify(std::string token) const override {
    if (stall_on_) {
      auto wait = stall_on_->sleep_for(std::chrono::hours(1));
      co_await std::move(wait);
    }
    auto c = try_get_claims(token);
    if (!c) co_return std::unexpected(c.error());
    co_return auth::AuthResult<void>{};
  }
  boost::asio::awaitable<auth::AuthResult<nlohmann::json>> get_claims(
      std::string token) const override {
    co_return try_get_claims(token);
  }

 private:
  rt::Clock* stall_on_;
};

}  // namespace parlanx::fabric::session::testing
