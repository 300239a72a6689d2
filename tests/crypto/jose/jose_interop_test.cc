// JWS both ways against the `jose` package from npm, on every algorithm: tokens it signs verify
// here (keys imported as JWK and as PEM), and tokens signed here verify there (with its JWK and
// with the JWK exported here).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/json/document.h"
#include "crypto/jose/jws.h"
#include "support/node_peer.h"

namespace parlanx::crypto::jose {
namespace {

using nlohmann::json;

const std::string kScript = crypto::testing::node_peer_script("crypto_classic", "jose.mjs");
using Kind = JoseError::Kind;

constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::uint64_t kExp = kNow + 600;

TEST(JoseInterop, EveryAlgorithmBothWays) {
  json setup = json::array();
  for (Algorithm alg : kAllAlgorithms) {
    setup.push_back({{"op", "keys_and_token"},
                     {"alg", algorithm_name(alg)},
                     {"claims", {{"sub", "alice"}, {"iss", "node"}, {"exp", kExp}}}});
  }
  setup.push_back({{"op", "unsecured"}, {"claims", {{"sub", "mallory"}, {"exp", kExp}}}});
  json peer = crypto::testing::run_node_peer(kScript, setup);
  ASSERT_EQ(peer.size(), setup.size());

  json checks = json::array();
  struct Expect {
    std::string what;
    bool ok;
  };
  std::vector<Expect> expected;
  for (std::size_t i = 0; i < std::size(kAllAlgorithms); ++i) {
    const Algorithm alg = kAllAlgorithms[i];
    const std::string name(algorithm_name(alg));
    SCOPED_TRACE(name);
    const json& p = peer[i];
    const bool hmac = algorithm_family(alg) == AlgorithmFamily::Hmac;
    auto v = Validation::for_algorithm(alg);
    v.issuers = std::set<std::string>{"node"};

    // Their token, verified here with their key as JWK and as PEM.
    auto public_jwk = parse_jwk(p["public_jwk"].dump());
    ASSERT_TRUE(public_jwk.has_value()) << public_jwk.error().text();
    std::vector<DecodingKey> verifiers;
    auto from_jwk = DecodingKey::from_jwk(*public_jwk);
    ASSERT_TRUE(from_jwk.has_value()) << from_jwk.error().text();
    verifiers.push_back(*from_jwk);
    if (!hmac) {
      auto from_pem = DecodingKey::from_pem(alg, p["spki"].get<std::string>());
      ASSERT_TRUE(from_pem.has_value()) << from_pem.error().text();
      verifiers.push_back(*from_pem);
    }
    for (const auto& key : verifiers) {
      auto decoded = decode(p["token"].get<std::string>(), key, v, kNow);
      ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
      EXPECT_EQ(json::parse(decoded->payload)["sub"], "alice");
      EXPECT_EQ(decoded->header.kid, "k1");
    }
    // Their token is expired here past the leeway, as it would be there.
    EXPECT_EQ(decode(p["token"].get<std::string>(), verifiers[0], v, kExp + 61).error().kind,
              Kind::ExpiredSignature);

    // Our tokens, signed with their private key as JWK and as PEM.
    auto private_jwk = parse_jwk(p["private_jwk"].dump());
    ASSERT_TRUE(private_jwk.has_value());
    std::vector<EncodingKey> signers;
    auto signer_jwk = EncodingKey::from_jwk(*private_jwk);
    ASSERT_TRUE(signer_jwk.has_value()) << signer_jwk.error().text();
    signers.push_back(*signer_jwk);
    if (algorithm_family(alg) == AlgorithmFamily::Rsa) {
      // An RSA JWK may carry the private exponent alone, without the CRT members.
      json bare = p["private_jwk"];
      for (const char* m : {"p", "q", "dp", "dq", "qi"}) bare.erase(m);
      auto signer_bare = EncodingKey::from_jwk(*parse_jwk(bare.dump()));
      ASSERT_TRUE(signer_bare.has_value()) << signer_bare.error().text();
      signers.push_back(*signer_bare);
    }
    if (!hmac) {
      auto signer_pem = EncodingKey::from_pem(alg, p["pkcs8"].get<std::string>());
      ASSERT_TRUE(signer_pem.has_value()) << signer_pem.error().text();
      signers.push_back(*signer_pem);
    }
    for (std::size_t s = 0; s < signers.size(); ++s) {
      auto header = Header::for_algorithm(alg);
      header.kid = "ours";
      const std::string claims = R"({"sub":"bob","exp":)" + std::to_string(kExp) + "}";
      auto token = sign_compact(header, claims, signers[s]);
      ASSERT_TRUE(token.has_value()) << token.error().text();
      checks.push_back({{"op", "verify"},
                        {"alg", name},
                        {"jwk", p[hmac ? "private_jwk" : "public_jwk"]},
                        {"token", *token},
                        {"now", kNow}});
      expected.push_back({name + " signer " + std::to_string(s), true});
      if (!hmac) {
        // Verified with the public JWK exported here.
        auto exported = signers[s].public_jwk();
        ASSERT_TRUE(exported.has_value());
        checks.push_back({{"op", "verify"},
                          {"alg", name},
                          {"jwk", json::parse(to_json(*exported))},
                          {"token", *token},
                          {"now", kNow}});
        expected.push_back({name + " exported JWK " + std::to_string(s), true});
      }
      // One changed payload character: refused there too.
      std::string tampered = *token;
      tampered[tampered.find('.') + 3] ^= 0x01;
      checks.push_back({{"op", "verify"},
                        {"alg", name},
                        {"jwk", p[hmac ? "private_jwk" : "public_jwk"]},
                        {"token", tampered},
                        {"now", kNow}});
      expected.push_back({name + " tampered " + std::to_string(s), false});
    }
  }

  // An unsecured ("alg": "none") token is refused here.
  auto none = decode(peer.back()["token"].get<std::string>(),
                     *DecodingKey::from_secret(std::string_view("k")),
                     Validation::for_algorithm(Algorithm::HS256), kNow);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, Kind::InvalidAlgorithmName);

  json verdicts = crypto::testing::run_node_peer(kScript, checks);
  ASSERT_EQ(verdicts.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].what);
    EXPECT_EQ(verdicts[i]["ok"].get<bool>(), expected[i].ok) << verdicts[i].dump();
    if (expected[i].ok) {
      EXPECT_EQ(verdicts[i]["payload"]["sub"], "bob");
      EXPECT_EQ(verdicts[i]["header"]["kid"], "ours");
    }
  }
}

}  // namespace
}  // namespace parlanx::crypto::jose
