#pragma once
// Token making for the verifier tests: HMAC and P-256 keys, their JWKs, and tokens signed with
// them over any payload.
#include <optional>
#include <string>

#include "common/json/document.h"
#include "crypto/encoding/base64.h"
#include "crypto/jose/jwk.h"
#include "crypto/jose/jws.h"
#include "crypto/jose/keys.h"
#include "fabric/config/jwt_key.h"

namespace parlanx::fabric::auth::testing {

namespace jose = crypto::jose;

/// mint signs `payload` with `key` under `alg`, with `kid` in the header when given.
inline std::string mint(const nlohmann::json& payload, const jose::EncodingKey& key,
                        jose::Algorithm alg = jose::Algorithm::HS256,
                        std::optional<std::string> kid = std::nullopt) {
  auto header = jose::Header::for_algorithm(alg);
  header.kid = std::move(kid);
  auto token = jose::sign_compact(header, payload.dump(), key);
  EXPECT_TRUE(token.has_value());
  return token ? *token : std::string();
}

inline jose::EncodingKey hmac_key(std::string_view secret) {
  return *jose::EncodingKey::from_secret(secret);
}

/// hmac_jwk is the oct JWK of `secret`, with "kid" and "alg" when given.
inline nlohmann::json hmac_jwk(std::string_view secret, std::optional<std::string> kid,
                               std::optional<std::string> alg = "HS256") {
  nlohmann::json j = {{"kty", "oct"}, {"k", crypto::encoding::base64url::encode(secret)}};
  if (kid) j["kid"] = *kid;
  if (alg) j["alg"] = *alg;
  return j;
}

/// public_jwk is the public JWK of an EC or RSA signing key, with "kid" and "alg" when given.
inline nlohmann::json public_jwk(const jose::EncodingKey& key, std::optional<std::string> kid,
                                 std::optional<std::string> alg) {
  auto jwk = key.public_jwk();
  EXPECT_TRUE(jwk.has_value());
  auto j = nlohmann::json::parse(jose::to_json(*jwk));
  if (kid) j["kid"] = *kid;
  if (alg) j["alg"] = *alg;
  return j;
}

inline std::string key_set(std::initializer_list<nlohmann::json> keys) {
  return nlohmann::json{{"keys", nlohmann::json::array_t(keys)}}.dump();
}

inline config::Key inline_key(config::Algorithm alg, config::KeyFormat format, std::string text) {
  return config::Key{alg, format, {config::KeyData::Kind::Data, std::move(text)}};
}

}  // namespace parlanx::fabric::auth::testing
