/*
 * Signs compact JWS tokens with HMAC, ECDSA, RSA and Ed25519 keys, decodes them again, and checks
 * how unfit tokens and keys are refused. signing_key and verifying_key supply matching halves,
 * from one shared secret or from the PEM pairs of test_keys.h; claims builds the payload, and
 * raw_token assembles tokens that sign_compact was not asked to sign. Each decode call gets an
 * explicit time, so expiry does not depend on the clock. Published vectors pin exact bytes, and
 * the PEM tests settle which encodings each key reader accepts.
 */
#include "crypto/jose/jws.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "common/json/document.h"
#include "crypto/ed25519/ed25519.h"
#include "crypto/ed25519/pkcs8.h"
#include "crypto/encoding/base64.h"
#include "test_keys.h"

namespace parlanx::crypto::jose {
namespace {

using Kind = JoseError::Kind;
using testing::pem_pair_for;

constexpr std::string_view kSecret = "a shared secret that is long enough for HS512 use";
constexpr std::uint64_t kTokenNow = 1'700'000'000;

// The HMAC algorithms share kSecret and need no PEM; for the others this reads the private half of
// the pair whose public half verifying_key reads. EXPECT is used because ASSERT works only in
// functions returning void.
EncodingKey signing_key(Algorithm alg) {
  if (algorithm_family(alg) == AlgorithmFamily::Hmac) return *EncodingKey::from_secret(kSecret);
  auto key = EncodingKey::from_pem(alg, pem_pair_for(alg).private_pem);
  EXPECT_TRUE(key.has_value()) << key.error().text();
  return *key;
}

DecodingKey verifying_key(Algorithm alg) {
  if (algorithm_family(alg) == AlgorithmFamily::Hmac) return *DecodingKey::from_secret(kSecret);
  auto key = DecodingKey::from_pem(alg, pem_pair_for(alg).public_pem);
  EXPECT_TRUE(key.has_value()) << key.error().text();
  return *key;
}

// Callers compare decoded payloads with this text byte for byte, so member order and spacing
// count: claims(5) is {"sub":"alice","exp":5}.
std::string claims(std::uint64_t exp) {
  return R"({"sub":"alice","exp":)" + std::to_string(exp) + "}";
}

std::string b64(std::string_view s) {
  return encoding::base64url::encode(s);
}

// A token with the given raw header and payload and an arbitrary signature segment.
std::string raw_token(std::string_view header, std::string_view payload,
                      std::string_view sig = "c2ln") {
  // sig goes in as it is, not encoded, so a case can pass an empty or malformed segment. Nothing
  // is signed here, so the decode cases built this way expect an error other than
  // InvalidSignature.
  return b64(header) + "." + b64(payload) + "." + std::string(sig);
}

// One HMAC key serves the three HMAC algorithms, each with its own digest, in any order of
// first use (RFC 4231, test case 2).
TEST(JoseJws, HmacKeyServesEveryDigest) {
  const struct {
    Algorithm alg;
    std::string_view mac_hex;
  } kCases[] = {
      {Algorithm::HS512,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
       "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {Algorithm::HS256, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Algorithm::HS384,
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e"
       "8e2240ca5e69e2c78b3239ecfab21649"},
  };
  const auto key = *EncodingKey::from_secret("Jefe");
  const auto check = *DecodingKey::from_secret("Jefe");
  const std::string_view data = "what do ya want for nothing?";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  // The same two key objects serve all rows. A key that settled on the digest of its first use,
  // HS512, would fail in the next row, and the second round catches state left behind by the other
  // digests.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(algorithm_name(c.alg)) + " round " + std::to_string(round));
      auto mac = key.sign(c.alg, bytes);
      ASSERT_TRUE(mac.has_value()) << mac.error().text();
      std::string hex;
      for (auto b : *mac) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
      EXPECT_EQ(hex, c.mac_hex);
      EXPECT_TRUE(check.verify(c.alg, bytes, *mac).has_value());
      (*mac)[0] ^= 1;
      // The unchanged MAC was accepted just above, so the one bit turned in its first byte is the
      // only reason to refuse.
      EXPECT_EQ(check.verify(c.alg, bytes, *mac).error().kind, JoseError::Kind::InvalidSignature);
    }
  }
}

TEST(JoseJws, RoundTripEveryAlgorithm) {
  // The lengths follow from the algorithms: the digest size for HMAC, two fixed-width numbers for
  // ECDSA (32 + 32 for ES256, 48 + 48 for ES384), the 2048 bit modulus for RSA whatever the
  // digest, and 64 for Ed25519. A DER encoded ECDSA signature would vary in size and fail this
  // check.
  const struct {
    Algorithm alg;
    std::size_t sig_len;
  } kCases[] = {
      {Algorithm::HS256, 32},  {Algorithm::HS384, 48},  {Algorithm::HS512, 64},
      {Algorithm::ES256, 64},  {Algorithm::ES384, 96},  {Algorithm::RS256, 256},
      {Algorithm::RS384, 256}, {Algorithm::RS512, 256}, {Algorithm::PS256, 256},
      {Algorithm::PS384, 256}, {Algorithm::PS512, 256}, {Algorithm::EdDSA, 64},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(algorithm_name(c.alg)));
    auto header = Header::for_algorithm(c.alg);
    header.kid = "alice";
    auto token = sign_compact(header, claims(kTokenNow + 100), signing_key(c.alg));
    ASSERT_TRUE(token.has_value()) << token.error().text();
    auto sig = encoding::base64url::decode(token->substr(token->rfind('.') + 1));
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(sig->size(), c.sig_len);

    auto decoded =
        decode(*token, verifying_key(c.alg), Validation::for_algorithm(c.alg), kTokenNow);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    EXPECT_EQ(decoded->payload, claims(kTokenNow + 100));
    EXPECT_EQ(decoded->header.alg, c.alg);
    EXPECT_EQ(decoded->header.typ, "JWT");
    EXPECT_EQ(decoded->header.kid, "alice");

    // One changed payload byte, or one flipped signature bit, and the token is refused.
    auto dot = token->find('.');
    // Header and signature are kept and only exp moves, from kTokenNow + 100 to kTokenNow + 101.
    // The new claims would still be valid, which leaves the signature as the only ground for
    // refusal. The last piece starts at the final dot and so brings its own separator.
    std::string tampered =
        token->substr(0, dot + 1) + b64(claims(kTokenNow + 101)) + token->substr(token->rfind('.'));
    auto r = decode(tampered, verifying_key(c.alg), Validation::for_algorithm(c.alg), kTokenNow);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::InvalidSignature);
    auto flipped = *sig;
    // The bit is turned in the decoded bytes because the last base64url character can hold unused
    // bits: 32 bytes take 43 characters, which is 258 bits for 256. The length stays the same, so
    // the refusal comes from the value. For ES256, byte 32 is the first of the second number.
    flipped[flipped.size() / 2] ^= 0x10;
    std::string bad_sig =
        token->substr(0, token->rfind('.') + 1) + encoding::base64url::encode(flipped);
    r = decode(bad_sig, verifying_key(c.alg), Validation::for_algorithm(c.alg), kTokenNow);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::InvalidSignature);
  }
}

TEST(JoseJws, HeaderJsonMemberOrder) {
  auto h = Header::for_algorithm(Algorithm::EdDSA);
  // The header text is part of what is signed, so this order shows up in the token itself. It is
  // not alphabetical, unlike the JWK writer's, and kid is left out while unset.
  EXPECT_EQ(header_json(h), R"({"typ":"JWT","alg":"EdDSA"})");
  h.kid = "did:key:z6Mk";
  EXPECT_EQ(header_json(h), R"({"typ":"JWT","alg":"EdDSA","kid":"did:key:z6Mk"})");
}

TEST(JoseJws, PublishedExamples) {
  // RFC 7515 appendix A.1: HS256 over a header and payload with CR LF inside.
  const std::string hs256 =
      "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
      "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVl"
      "fQ."
      "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  auto jwk = parse_jwk(
      R"({"kty":"oct","k":"AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow"})");
  ASSERT_TRUE(jwk.has_value());
  auto key = DecodingKey::from_jwk(*jwk);
  ASSERT_TRUE(key.has_value()) << key.error().text();
  auto v = Validation::for_algorithm(Algorithm::HS256);
  EXPECT_TRUE(decode(hs256, *key, v, 1300819380).has_value());
  auto late = decode(hs256, *key, v, 1300819380 + 61);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, Kind::ExpiredSignature);

  // RFC 8037 appendix A.4: Ed25519 signing is deterministic, so the whole JWS is fixed.
  auto ed = parse_jwk(R"({"kty":"OKP","crv":"Ed25519",)"
                      R"("d":"nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A",)"
                      R"("x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})");
  ASSERT_TRUE(ed.has_value());
  auto ed_key = EncodingKey::from_jwk(*ed);
  ASSERT_TRUE(ed_key.has_value()) << ed_key.error().text();
  // A plain Header leaves typ unset. for_algorithm would set it to "JWT", which changes the first
  // segment and with it the signature, and the published text would no longer match.
  Header h;
  h.alg = Algorithm::EdDSA;
  auto jws = sign_compact(h, "Example of Ed25519 signing", *ed_key);
  ASSERT_TRUE(jws.has_value());
  EXPECT_EQ(
      *jws,
      "eyJhbGciOiJFZERTQSJ9.RXhhbXBsZSBvZiBFZDI1NTE5IHNpZ25pbmc."
      "hgyY0il_MGCjP0JzlnLWG1PPOt7-09PGcvMg3AIbQR6dWbhijcNR4ki4iylGjg5BhVsPt9g7sVvpAr_MuM0KAg");
}

TEST(JoseJws, DecodeRefusals) {
  const auto hs = Validation::for_algorithm(Algorithm::HS256);
  const auto rs = Validation::for_algorithm(Algorithm::RS256);
  const auto hmac = *DecodingKey::from_secret(kSecret);
  const auto rsa = verifying_key(Algorithm::RS256);
  const auto good = *sign_compact(Header::for_algorithm(Algorithm::HS256), claims(kTokenNow + 10),
                                  *EncodingKey::from_secret(kSecret));
  // The classic confusion: the RSA public key's PEM text used as an HMAC secret.
  const auto confused =
      *sign_compact(Header::for_algorithm(Algorithm::HS256), claims(kTokenNow + 10),
                    *EncodingKey::from_secret(pem_pair_for(Algorithm::RS256).public_pem));
  // Accepting both algorithms lets the confused token past the list of accepted ones, so the
  // refusal must come from the key: an RSA key may not check an HS256 token, even one whose MAC
  // was made from that key's own public PEM.
  auto hs_and_rs = rs;
  hs_and_rs.algorithms.push_back(Algorithm::HS256);
  // Signed with the right secret, so the signature holds and the refusal comes from reading the
  // payload.
  const auto not_json_payload = *sign_compact(Header::for_algorithm(Algorithm::HS256), "not json",
                                              *EncodingKey::from_secret(kSecret));
  Validation no_algorithms = hs;
  no_algorithms.algorithms.clear();

  // The expected kind shows what stopped the token. Algorithm names are matched exactly, so
  // "hs256" is refused like "none"; crit is refused even though it lists a familiar claim name;
  // "a+b" is a Base64 error because '+' is outside the base64url alphabet. The pointers refer to
  // the locals above, which outlive the table.
  const struct {
    std::string name, token;
    const DecodingKey* key;
    const Validation* v;
    Kind kind;
  } kCases[] = {
      {"two segments", "a.b", &hmac, &hs, Kind::InvalidToken},
      {"four segments", good + ".x", &hmac, &hs, Kind::InvalidToken},
      {"alg none", raw_token(R"({"alg":"none"})", claims(kTokenNow + 10), ""), &hmac, &hs,
       Kind::InvalidAlgorithmName},
      {"alg in lower case", raw_token(R"({"alg":"hs256"})", claims(kTokenNow + 10)), &hmac, &hs,
       Kind::InvalidAlgorithmName},
      {"no alg", raw_token(R"({"typ":"JWT"})", claims(kTokenNow + 10)), &hmac, &hs, Kind::Json},
      {"header not JSON", raw_token("{alg", claims(kTokenNow + 10)), &hmac, &hs, Kind::Json},
      {"header padded", b64(R"({"alg":"HS256"})") + "=." + b64("{}") + ".c2ln", &hmac, &hs,
       Kind::Base64},
      {"critical extension", raw_token(R"({"alg":"HS256","crit":["exp"]})", claims(kTokenNow + 10)),
       &hmac, &hs, Kind::UnsupportedCritical},
      {"algorithm not accepted", good, &rsa, &rs, Kind::InvalidAlgorithm},
      {"HMAC token, RSA key", confused, &rsa, &hs_and_rs, Kind::InvalidAlgorithm},
      {"signature not base64url", good.substr(0, good.rfind('.') + 1) + "a+b", &hmac, &hs,
       Kind::Base64},
      {"payload not JSON", not_json_payload, &hmac, &hs, Kind::Json},
      {"no algorithms", good, &hmac, &no_algorithms, Kind::MissingAlgorithm},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = decode(c.token, *c.key, *c.v, kTokenNow);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text();
  }
  EXPECT_EQ(decode_header(raw_token(R"({"alg":"none"})", "{}")).error().text(),
            "invalid algorithm name: none");
}

TEST(JoseJws, UnverifiedDecodingChecksShapeOnly) {
  // Expired and signed with another key: still readable without verification.
  auto token = *sign_compact(Header::for_algorithm(Algorithm::HS512), claims(5),
                             *EncodingKey::from_secret(std::string_view("some other key")));
  // No key, validation or time goes in, so a successful result says nothing about who signed the
  // token.
  auto decoded = decode_unverified(token);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(decoded->header.alg, Algorithm::HS512);
  EXPECT_EQ(decoded->payload, claims(5));
  EXPECT_EQ(decode_unverified("a.b").error().kind, Kind::InvalidToken);
  // A single base64url character holds 6 bits, less than a byte, so neither "a" nor "x" decodes.
  EXPECT_EQ(decode_unverified(b64(R"({"alg":"HS256"})") + ".a.x").error().kind, Kind::Base64);
  EXPECT_EQ(decode_unverified(raw_token(R"({"alg":"none"})", "{}")).error().kind,
            Kind::InvalidAlgorithmName);
}

TEST(JoseJws, KeyMustFitTheAlgorithm) {
  const auto p256 = signing_key(Algorithm::ES256);
  const auto p384 = signing_key(Algorithm::ES384);
  const auto ed = signing_key(Algorithm::EdDSA);
  const struct {
    std::string name;
    const EncodingKey* key;
    Algorithm alg;
  } kCases[] = {
      {"P-256 key for ES384", &p256, Algorithm::ES384},
      {"P-384 key for ES256", &p384, Algorithm::ES256},
      {"Ed25519 key for RS256", &ed, Algorithm::RS256},
      {"EC key for HS256", &p256, Algorithm::HS256},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The key must fit the algorithm named in the header. The first two rows show that the curve
    // counts too: being an ECDSA key is not enough.
    auto r = sign_compact(Header::for_algorithm(c.alg), "{}", *c.key);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::InvalidAlgorithm);
  }
  // Verification refuses the same mismatch, and an ECDSA signature of the wrong width.
  auto es256 = *sign_compact(Header::for_algorithm(Algorithm::ES256), claims(kTokenNow + 9), p256);
  auto v = Validation::for_algorithm(Algorithm::ES256);
  // v accepts the token's ES256, so the P-384 key is what fails, and that is reported as
  // InvalidAlgorithm and not as a bad signature.
  auto r = decode(es256, verifying_key(Algorithm::ES384), v, kTokenNow);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::InvalidAlgorithm);
  auto raw_sig = *encoding::base64url::decode(es256.substr(es256.rfind('.') + 1));
  // 64 bytes become 63. They are encoded again properly, so the segment still decodes and the
  // wrong width is reported as InvalidSignature, not Base64.
  raw_sig.pop_back();
  auto short_sig = es256.substr(0, es256.rfind('.') + 1) + encoding::base64url::encode(raw_sig);
  r = decode(short_sig, verifying_key(Algorithm::ES256), v, kTokenNow);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::InvalidSignature);
}

TEST(JoseKeys, EmptyHmacSecretIsRefused) {
  EXPECT_EQ(EncodingKey::from_secret(std::string_view()).error().kind, Kind::EmptyHmacKey);
  EXPECT_EQ(DecodingKey::from_secret(std::string_view()).error().kind, Kind::EmptyHmacKey);
  // For an HMAC algorithm from_pem takes the text itself as the secret, so empty text meets the
  // same refusal as in from_secret.
  EXPECT_EQ(EncodingKey::from_pem(Algorithm::HS384, "").error().kind, Kind::EmptyHmacKey);
  EXPECT_EQ(DecodingKey::from_pem(Algorithm::HS512, "").error().text(), "HMAC key is empty");
  // Any non-empty text is a secret, PEM-looking or not.
  EXPECT_TRUE(EncodingKey::from_pem(Algorithm::HS256, "-----BEGIN nothing").has_value());
}

TEST(JoseKeys, PemReadingErrors) {
  const auto& ec = pem_pair_for(Algorithm::ES256);
  const auto& rsa = pem_pair_for(Algorithm::RS256);
  const auto& ed = pem_pair_for(Algorithm::EdDSA);
  // Each reader takes one key type and one half of the pair. A key of another type, a public PEM
  // given to EncodingKey, a private PEM given to DecodingKey and text that is no PEM at all give
  // the same kind.
  EXPECT_EQ(EncodingKey::from_rsa_pem(ec.private_pem).error().kind, Kind::InvalidKeyFormat);
  EXPECT_EQ(EncodingKey::from_ec_pem(rsa.private_pem).error().kind, Kind::InvalidKeyFormat);
  EXPECT_EQ(EncodingKey::from_ec_pem(ec.public_pem).error().kind, Kind::InvalidKeyFormat);
  EXPECT_EQ(DecodingKey::from_ec_pem(ec.private_pem).error().kind, Kind::InvalidKeyFormat);
  EXPECT_EQ(DecodingKey::from_ed_pem(rsa.public_pem).error().kind, Kind::InvalidKeyFormat);
  EXPECT_EQ(EncodingKey::from_ed_pem(ec.private_pem).error().kind, Kind::InvalidKeyFormat);
  EXPECT_EQ(DecodingKey::from_rsa_pem("not a key").error().kind, Kind::InvalidKeyFormat);
  std::string broken = rsa.public_pem;
  // Choosing 'B' when the character is already 'A' makes sure the text changes, and '!' is not a
  // base64 character.
  broken[40] = broken[40] == 'A' ? 'B' : 'A';
  broken.insert(60, "!!");
  EXPECT_EQ(DecodingKey::from_rsa_pem(broken).error().kind, Kind::InvalidKeyFormat);
  EXPECT_TRUE(EncodingKey::from_ed_pem(ed.private_pem).has_value());
  // A parameters block before the key, as some tools write it, is skipped.
  EXPECT_TRUE(EncodingKey::from_ec_pem("-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n"
                                       "-----END EC PARAMETERS-----\n" +
                                       ec.private_pem)
                  .has_value());
  EXPECT_TRUE(DecodingKey::from_ed_pem(ed.public_pem).has_value());

  // PKCS#1 forms of RSA keys.
  EVP_PKEY* pkey = nullptr;
  BIO* in = BIO_new_mem_buf(rsa.private_pem.data(), static_cast<int>(rsa.private_pem.size()));
  pkey = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  ASSERT_NE(pkey, nullptr);
  BIO* out = BIO_new(BIO_s_mem());
  // This writer produces the older PKCS#1 form. The assertion on the BEGIN line below confirms
  // that, since a PKCS#8 result would leave the PKCS#1 reader untested.
  PEM_write_bio_PrivateKey_traditional(out, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(out, &data);
  // data points into memory owned by out, so the text is copied before BIO_free releases it.
  std::string pkcs1(data, static_cast<std::size_t>(len));
  BIO_free(out);
  EVP_PKEY_free(pkey);
  ASSERT_NE(pkcs1.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  auto key = EncodingKey::from_rsa_pem(pkcs1);
  ASSERT_TRUE(key.has_value()) << key.error().text();
  auto token = sign_compact(Header::for_algorithm(Algorithm::RS256), claims(kTokenNow + 5), *key);
  ASSERT_TRUE(token.has_value());
  EXPECT_TRUE(decode(*token, verifying_key(Algorithm::RS256),
                     Validation::for_algorithm(Algorithm::RS256), kTokenNow));

  // The verification key in its other PEM forms: PKCS#1 and a certificate.
  for (const char* pem : {testing::kRsaPkcs1PublicPem, testing::kRsaCertificatePem}) {
    // The token signed above with the PKCS#1 private key is used again: it verifies only if this
    // form yields the matching public key.
    auto alt = DecodingKey::from_rsa_pem(pem);
    ASSERT_TRUE(alt.has_value()) << alt.error().text();
    EXPECT_TRUE(decode(*token, *alt, Validation::for_algorithm(Algorithm::RS256), kTokenNow));
  }
  // A certificate is judged by the key inside it, so the EC reader refuses one that holds an RSA
  // key.
  EXPECT_EQ(DecodingKey::from_ec_pem(testing::kRsaCertificatePem).error().kind,
            Kind::InvalidKeyFormat);

  std::ostringstream os;
  // Streaming a key prints a fixed marker, which keeps key material out of logs and test failure
  // messages.
  os << *key;
  EXPECT_EQ(os.str(), "<redacted>");
}

}  // namespace
}  // namespace parlanx::crypto::jose

namespace parlanx::crypto::jose {
namespace {

// An agent signs with its Ed25519 key as version 2 PKCS#8 PEM; its peers verify with a JWK set
// listing its public key.
TEST(JoseJws, AgentKeyPemAndMemberJwks) {
  auto agent = ed25519::SigningKey::from_seed(std::vector<std::uint8_t>(32, 0x42));
  ASSERT_TRUE(agent.has_value());
  auto pem = ed25519::to_pkcs8_pem(*agent);
  auto signer = EncodingKey::from_pem(Algorithm::EdDSA, pem.view());
  ASSERT_TRUE(signer.has_value()) << signer.error().text();
  auto header = Header::for_algorithm(Algorithm::EdDSA);
  // The same kid goes into the token header and the member's JWK, but nothing in this test selects
  // by it: the key is simply the first in the set.
  header.kid = "did:key:z6Mkagent";
  auto token = sign_compact(header, claims(kTokenNow + 300), *signer);
  ASSERT_TRUE(token.has_value());

  Jwk member;
  member.kty = "OKP";
  member.crv = "Ed25519";
  member.x = encoding::base64url::encode(agent->public_key().bytes);
  member.kid = "did:key:z6Mkagent";
  member.alg = "EdDSA";
  member.use = "sig";
  // Writing the set out and parsing it again puts the verifier in a peer's place, with nothing but
  // JSON text that carries the public x and no private part.
  auto set = parse_jwk_set(to_json(JwkSet{{member}}));
  ASSERT_TRUE(set.has_value());
  auto key = DecodingKey::from_jwk(set->keys.at(0));
  ASSERT_TRUE(key.has_value());
  auto decoded = decode(*token, *key, Validation::for_algorithm(Algorithm::EdDSA), kTokenNow);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(decoded->header.kid, "did:key:z6Mkagent");
}

}  // namespace
}  // namespace parlanx::crypto::jose
