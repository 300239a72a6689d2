#pragma once
// Fakes of what group security takes from the application's authentication: a token provider
// that signs HS256 JWTs naming its MLS key pair, and a verifier that checks them with the keys
// of the issuers it knows (a token of another issuer would need a key download: WouldBlockOn).
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json/document.h"
#include "crypto/encoding/base64.h"
#include "crypto/jose/jws.h"
#include "crypto/mls/cipher_suite.h"
#include "fabric/mls/credentials.h"
#include "fabric/mls/mls.h"
#include "rt/spawn.h"

namespace parlanx::fabric::mls::testing {

inline constexpr std::string_view kIssuer = "https://issuer.test";
inline constexpr std::string_view kIssuerSecret = "issuer-secret-for-mls-tests-0123456789";

/// sign_token signs `claims` with HS256 under `secret`.
inline std::string sign_token(const nlohmann::json& claims,
                              std::string_view secret = kIssuerSecret) {
  auto key = crypto::jose::EncodingKey::from_secret(secret);
  auto header = crypto::jose::Header::for_algorithm(crypto::jose::Algorithm::HS256);
  return *crypto::jose::sign_compact(header, claims.dump(), *key);
}

/// member_claims: the claims a member's token carries.
inline nlohmann::json member_claims(std::string_view subject, std::span<const std::uint8_t> key,
                                    std::string_view issuer = kIssuer) {
  return nlohmann::json{{"iss", issuer},
                        {"sub", subject},
                        {"exp", crypto::jose::now_unix() + 3600},
                        {"pubkey", crypto::encoding::base64::encode(key)}};
}

class FakeVerifier final : public ClaimsVerifier {
 public:
  FakeVerifier() { issuers_.emplace(kIssuer, kIssuerSecret); }
  void add_issuer(std::string issuer, std::string secret) {
    issuers_.emplace(std::move(issuer), std::move(secret));
  }
  /// forget_issuer: the tokens of `issuer` no longer verify (as once they have expired).
  void forget_issuer(std::string_view issuer) { issuers_.erase(std::string(issuer)); }
  auth::AuthResult<nlohmann::json> try_get_claims(std::string_view token) const override {
    ++calls;
    auto unverified = crypto::jose::decode_unverified(token);
    if (!unverified) return std::unexpected(auth::AuthError::JwtTokenInvalid{unverified.error()});
    auto claims = nlohmann::json::parse(unverified->payload, nullptr, false);
    if (!claims.is_object()) return std::unexpected(auth::AuthError::TokenMalformed{});
    auto iss = claims.find("iss");
    if (iss == claims.end() || !iss->is_string() || !issuers_.contains(iss->get<std::string>())) {
      return std::unexpected(auth::AuthError::WouldBlockOn{});
    }
    auto key = crypto::jose::DecodingKey::from_secret(issuers_.at(iss->get<std::string>()));
    auto v = crypto::jose::Validation::for_algorithm(crypto::jose::Algorithm::HS256);
    v.validate_aud = false;
    auto decoded = crypto::jose::decode(token, *key, v);
    if (!decoded) return std::unexpected(auth::AuthError::JwtTokenInvalid{decoded.error()});
    return claims;
  }
  mutable int calls = 0;

 private:
  std::map<std::string, std::string, std::less<>> issuers_;
};

/// FakeProvider: a JWT-like provider (`static_token` false) whose tokens name its installed
/// pair, or a static-token one that holds no pair and takes none.
class FakeProvider final : public MlsCredentialSource {
 public:
  explicit FakeProvider(std::string subject, bool static_token = false)
      : subject_(std::move(subject)), static_(static_token) {}

  auth::AuthResult<std::string> get_id() const override {
    if (subject_.empty()) return std::unexpected(auth::AuthError::TokenInvalidMissingSub{});
    return subject_;
  }
  auth::AuthResult<std::string> get_token() const override {
    if (token_override) return *token_override;
    const Bytes key = pair_ ? pair_->public_key : Bytes{};
    return sign_token(member_claims(subject_, key));
  }
  bool has_mls_key_pair() const override { return !static_ && pair_.has_value(); }
  auth::AuthResult<MlsKeyPair> mls_key_pair() const override {
    if (static_) return std::unexpected(auth::AuthError::MlsNotSupported{});
    if (!pair_) return MlsKeyPair{};
    return *pair_;
  }
  boost::asio::awaitable<auth::AuthResult<void>> install_mls_key_pair(MlsKeyPair pair) override {
    if (static_) co_return std::unexpected(auth::AuthError::MlsNotSupported{});
    ++installs;
    pair_ = std::move(pair);
    co_return auth::AuthResult<void>{};
  }

  /// hold makes the provider hold a fresh pair of `scheme` (as a restored identity would).
  void hold(crypto::mls::SignatureScheme scheme) {
    auto key = crypto::mls::SignaturePrivateKey::generate(scheme);
    pair_ = MlsKeyPair{key->private_bytes(), key->public_key()};
  }
  const std::optional<MlsKeyPair>& pair() const { return pair_; }
  const std::string& subject() const { return subject_; }

  int installs = 0;
  std::optional<std::string> token_override;

 private:
  std::string subject_;
  bool static_;
  std::optional<MlsKeyPair> pair_;
};

/// run drives a coroutine to its end on a context of its own.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return rt::block_on(io, std::move(task));
}

/// Member: a provider, the shared verifier and an initialised client.
struct Member {
  std::shared_ptr<FakeProvider> provider;
  std::unique_ptr<MlsClient> client;
};

inline Member make_member(std::string subject, std::shared_ptr<const ClaimsVerifier> verifier,
                          bool suite_flag = false,
                          std::optional<MlsGroupStore> storage = std::nullopt) {
  Member m{std::make_shared<FakeProvider>(std::move(subject)), nullptr};
  m.client = std::make_unique<MlsClient>(m.provider, std::move(verifier), std::move(storage));
  m.client->set_mls_suite_flag(suite_flag);
  auto ok = run(m.client->initialize());
  if (!ok) throw std::runtime_error(ok.error().text());
  return m;
}

inline std::string text_of(const Bytes& b) {
  return std::string(b.begin(), b.end());
}
inline Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

}  // namespace parlanx::fabric::mls::testing
