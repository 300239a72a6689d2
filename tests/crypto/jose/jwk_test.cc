/*
 * Covers reading JWKs, turning them into keys and writing them back as JSON. The work has two
 * stages that fail differently: parse_jwk and parse_jwk_set judge the shape of the JSON and report
 * Kind::Json, while DecodingKey::from_jwk and EncodingKey::from_jwk decode the members and judge
 * whether they make a usable key. The later tests go the other way, from a PEM or raw Ed25519 key
 * to a JWK and its text.
 */
#include "crypto/jose/jwk.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/ed25519/ed25519.h"
#include "crypto/encoding/base64.h"
#include "crypto/jose/jws.h"
#include "crypto/jose/keys.h"
#include "test_keys.h"

namespace parlanx::crypto::jose {
namespace {

using Kind = JoseError::Kind;
using testing::pem_pair_for;

TEST(JoseJwk, ParseRefusesMalformedJson) {
  const struct {
    std::string json, detail;
  } kCases[] = {
      {"[]", "a JWK must be a JSON object"},
      {"{", "not valid JSON"},
      {R"({"x":"a"})", "JWK lacks \"kty\""},
      {R"({"kty":7})", "JWK member \"kty\" must be a string"},
      {R"({"kty":"XYZ"})", "unknown JWK key type \"XYZ\""},
      {R"({"kty":"EC","crv":"P-256","x":"AA"})", "EC JWK lacks \"y\""},
      {R"({"kty":"RSA","n":"AA"})", "RSA JWK lacks \"e\""},
      {R"({"kty":"OKP","x":"AA"})", "OKP JWK lacks \"crv\""},
      {R"({"kty":"oct"})", "oct JWK lacks \"k\""},
      {R"({"kty":"oct","k":"AA","kid":5})", "JWK member \"kid\" must be a string"},
      {R"({"kty":"oct","k":1})", "JWK member \"k\" must be a string"},
      {R"({"kty":"oct","k":"AA","key_ops":["sign",1]})",
       "JWK member \"key_ops\" must be an array of strings"},
  };
  // All these cases share one kind, so the detail text is what tells which member was at fault.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    auto r = parse_jwk(c.json);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::Json);
    EXPECT_EQ(r.error().detail, c.detail);
  }
  // A set fails as a whole when one member does not read.
  auto set = parse_jwk_set(R"({"keys":[{"kty":"oct","k":"AA"},{"kty":"EC"}]})");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().kind, Kind::Json);
  EXPECT_EQ(parse_jwk_set(R"({"keys":{}})").error().detail, "JWK set lacks a \"keys\" array");
  // Unknown members are ignored; algorithm names are classified.
  auto ok = parse_jwk_set(
      R"({"keys":[{"kty":"RSA","n":"AQAB","e":"AQAB","alg":"RSA-OAEP-256","x5c":["..."]},)"
      R"({"kty":"oct","k":"AA","alg":"HS384"},{"kty":"oct","k":"AA","alg":"ES999"},{"kty":"oct","k":"AA"}]})");
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  // An alg that cannot sign does not drop its key from the set. ES999 is kept as
  // UNKNOWN_ALGORITHM, while a key without alg gives nullopt, so an unknown name can be told from
  // a missing one. RSA-OAEP-256 is recognised but is for encryption, so it maps to no signature
  // algorithm.
  ASSERT_EQ(ok->keys.size(), 4u);
  EXPECT_EQ(ok->keys[0].key_algorithm(), KeyAlgorithm::RSA_OAEP_256);
  EXPECT_EQ(key_algorithm_name(*ok->keys[0].key_algorithm()), "RSA_OAEP_256");
  EXPECT_EQ(signature_algorithm(*ok->keys[0].key_algorithm()), std::nullopt);
  EXPECT_EQ(signature_algorithm(*ok->keys[1].key_algorithm()), Algorithm::HS384);
  EXPECT_EQ(key_algorithm_name(*ok->keys[2].key_algorithm()), "UNKNOWN_ALGORITHM");
  EXPECT_EQ(ok->keys[3].key_algorithm(), std::nullopt);
}

TEST(JoseJwk, KeysThatCannotServe) {
  // A valid P-256 point, 43 base64url characters for each 32 byte coordinate. The P-256 cases
  // below spoil one thing at a time; repeating x as y gives two full-width numbers that are not a
  // point on the curve.
  const std::string p256_x = "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU";
  const std::string p256_y = "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0";
  const struct {
    std::string name, json;
    Kind kind;
  } kCases[] = {
      {"P-521", R"({"kty":"EC","crv":"P-521","x":"AA","y":"AA"})", Kind::UnsupportedKeyType},
      {"secp256k1", R"({"kty":"EC","crv":"secp256k1","x":"AA","y":"AA"})",
       Kind::UnsupportedKeyType},
      {"EC x padded",
       R"({"kty":"EC","crv":"P-256","x":")" + p256_x + R"(=","y":")" + p256_y + R"("})",
       Kind::Base64},
      {"EC x short", R"({"kty":"EC","crv":"P-256","x":"AAAA","y":")" + p256_y + R"("})",
       Kind::InvalidEcdsaKey},
      {"EC point off the curve",
       R"({"kty":"EC","crv":"P-256","x":")" + p256_x + R"(","y":")" + p256_x + R"("})",
       Kind::InvalidEcdsaKey},
      {"X25519", R"({"kty":"OKP","crv":"X25519","x":"AA"})", Kind::UnsupportedKeyType},
      {"Ed25519 not a point",
       R"({"kty":"OKP","crv":"Ed25519","x":"AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})",
       Kind::InvalidEddsaKey},
      {"Ed25519 short", R"({"kty":"OKP","crv":"Ed25519","x":"AQAB"})", Kind::InvalidEddsaKey},
      {"RSA exponent not base64url", R"({"kty":"RSA","n":"AQAB","e":"A+AB"})", Kind::Base64},
      {"empty oct", R"({"kty":"oct","k":""})", Kind::EmptyHmacKey},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto jwk = parse_jwk(c.json);
    // Parsing must succeed first, because only key construction looks inside the strings. An x of
    // "AAAA", for example, is good base64url but decodes to 3 bytes where P-256 needs 32, so the
    // result is InvalidEcdsaKey and not Base64.
    ASSERT_TRUE(jwk.has_value()) << jwk.error().text();
    auto key = DecodingKey::from_jwk(*jwk);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().kind, c.kind) << key.error().text();
  }
  // The matching valid key (RFC 7517 appendix A.1) is accepted; signing needs "d".
  auto ec =
      parse_jwk(R"({"kty":"EC","crv":"P-256","x":")" + p256_x + R"(","y":")" + p256_y + R"("})");
  ASSERT_TRUE(ec.has_value());
  EXPECT_TRUE(DecodingKey::from_jwk(*ec).has_value());
  EXPECT_EQ(EncodingKey::from_jwk(*ec).error().kind, Kind::MissingPrivateKey);
}

TEST(JoseJwk, ExportAndImportEveryKeyKind) {
  for (Algorithm alg : {Algorithm::ES256, Algorithm::ES384, Algorithm::RS256, Algorithm::EdDSA}) {
    SCOPED_TRACE(std::string(algorithm_name(alg)));
    auto signer = EncodingKey::from_pem(alg, pem_pair_for(alg).private_pem);
    ASSERT_TRUE(signer.has_value()) << signer.error().text();
    auto verifier = DecodingKey::from_pem(alg, pem_pair_for(alg).public_pem);
    ASSERT_TRUE(verifier.has_value());
    auto from_private = signer->public_jwk();
    auto from_public = verifier->to_jwk();
    ASSERT_TRUE(from_private.has_value() && from_public.has_value());
    // Equal text shows that the private key's export holds nothing beyond what the public key's
    // does, so the private part is not in it.
    EXPECT_EQ(to_json(*from_private), to_json(*from_public));

    // The exported JWK verifies what the PEM key signed.
    auto reread = parse_jwk(to_json(*from_public));
    ASSERT_TRUE(reread.has_value());
    auto key = DecodingKey::from_jwk(*reread);
    ASSERT_TRUE(key.has_value()) << key.error().text();
    auto token = sign_compact(Header::for_algorithm(alg), R"({"exp":9999999999})", *signer);
    ASSERT_TRUE(token.has_value());
    // No time is passed to this decode, so the exp of 9999999999, in the year 2286, keeps expiry
    // from deciding the result.
    EXPECT_TRUE(decode(*token, *key, Validation::for_algorithm(alg)).has_value());
  }
  // An HMAC secret has no public half to export, so to_jwk refuses instead of writing the secret.
  auto hmac = DecodingKey::from_secret(std::string_view("s"));
  EXPECT_EQ(hmac->to_jwk().error().kind, Kind::UnsupportedKeyType);
}

TEST(JoseJwk, WritesCompactSortedPublicMembers) {
  auto key = ed25519::SigningKey::from_seed(std::vector<std::uint8_t>(32, 7));
  ASSERT_TRUE(key.has_value());
  Jwk jwk;
  jwk.kty = "OKP";
  jwk.crv = "Ed25519";
  jwk.x = encoding::base64url::encode(key->public_key().bytes);
  jwk.kid = "did:key:z6Mkexample";
  jwk.use = "sig";
  jwk.alg = "EdDSA";
  jwk.d = ct::SecretBytes(std::string_view("c2VjcmV0"));  // never written
  JwkSet set{{jwk}};
  // Members come out in alphabetical order without spaces, and unset ones such as y are left out.
  EXPECT_EQ(to_json(set), R"({"keys":[{"alg":"EdDSA","crv":"Ed25519","kid":"did:key:z6Mkexample",)"
                          R"("kty":"OKP","use":"sig","x":")" +
                              *jwk.x + R"("}]})");
  // 32 bytes are ten groups of 3, giving 40 characters, and 2 more bytes, giving 3; padding would
  // have made it 44.
  EXPECT_EQ(jwk.x->size(), 43u);
}

}  // namespace
}  // namespace parlanx::crypto::jose
