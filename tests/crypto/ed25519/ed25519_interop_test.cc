// Ed25519 against an independent implementation from npm, both ways, on random keys and on the
// small-order points that strict verification refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "crypto/ed25519/ed25519.h"
#include "support/hex.h"
#include "support/node_peer.h"

namespace parlanx::crypto::ed25519 {
namespace {

using crypto::testing::hex;
using crypto::testing::unhex;
using nlohmann::json;

const std::string kScript = crypto::testing::node_peer_script("crypto_classic", "ed25519.mjs");

PublicKey pk_of(const std::string& h) {
  PublicKey pk;
  auto b = unhex(h);
  std::copy(b.begin(), b.end(), pk.bytes.begin());
  return pk;
}

TEST(Ed25519Interop, RandomKeysBothWays) {
  std::mt19937_64 rng(25519);
  struct Case {
    std::vector<std::uint8_t> seed, msg;
  };
  std::vector<Case> cases;
  json requests = json::array();
  for (int i = 0; i < 24; ++i) {
    Case c{std::vector<std::uint8_t>(32), std::vector<std::uint8_t>(rng() % 200)};
    for (auto& b : c.seed) b = static_cast<std::uint8_t>(rng());
    for (auto& b : c.msg) b = static_cast<std::uint8_t>(rng());
    requests.push_back({{"op", "public_key"}, {"seed", hex(c.seed)}});
    requests.push_back({{"op", "sign"}, {"seed", hex(c.seed)}, {"msg", hex(c.msg)}});
    cases.push_back(std::move(c));
  }
  // Ask the peer to verify our signatures in the same run.
  for (const auto& c : cases) {
    auto key = *SigningKey::from_seed(c.seed);
    requests.push_back({{"op", "verify"},
                        {"pk", hex(key.public_key().bytes)},
                        {"msg", hex(c.msg)},
                        {"sig", hex(*key.sign(c.msg))}});
  }
  json answers = crypto::testing::run_node_peer(kScript, requests);
  ASSERT_EQ(answers.size(), requests.size());

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    auto key = *SigningKey::from_seed(c.seed);
    EXPECT_EQ(hex(key.public_key().bytes), answers[2 * i]["pk"].get<std::string>());
    const std::string their_sig = answers[2 * i + 1]["sig"];
    EXPECT_EQ(hex(*key.sign(c.msg)), their_sig);  // deterministic: the same bytes
    EXPECT_TRUE(verify_strict(key.public_key(), c.msg, unhex(their_sig)).has_value());
    const auto& theirs = answers[2 * cases.size() + i];
    EXPECT_TRUE(theirs["strict"].get<bool>());
  }
}

TEST(Ed25519Interop, SmallOrderPointsRefusedByStrictVerification) {
  const std::string honest_seed(64, '5');
  json answers = crypto::testing::run_node_peer(
      kScript,
      json::array({{{"op", "small_order_key_signatures"}},
                   {{"op", "identity_r_signature"}, {"seed", honest_seed}, {"msg", "6869"}}}));
  ASSERT_EQ(answers.size(), 2u);

  // Every point of small order the peer knows: a curve point of small order here too, and its
  // R = identity, S = 0 signature satisfies the cofactorless equation, so the ordinary
  // verification accepts it; strict verification refuses it, as the peer's strict mode does.
  ASSERT_EQ(answers[0].size(), 8u);
  for (const auto& c : answers[0]) {
    const std::string point = c["pk"];
    SCOPED_TRACE(point);
    auto pk = PublicKey::from_bytes(unhex(point));
    ASSERT_TRUE(pk.has_value());
    EXPECT_TRUE(is_small_order(*pk));
    auto msg = unhex(c["msg"].get<std::string>());
    auto sig = unhex(c["sig"].get<std::string>());
    EXPECT_TRUE(verify(*pk, msg, sig).has_value());
    auto strict = verify_strict(*pk, msg, sig);
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error().text(), "small-order point in signature or public key");
    EXPECT_FALSE(c["strict"].get<bool>());
    EXPECT_TRUE(c["zip215"].get<bool>());
  }

  // An honest key whose signature has R = identity: valid by the equation, so the ordinary
  // verification and the peer accept it; strict verification refuses the small-order R.
  const json& honest = answers[1];
  EXPECT_EQ(hex(SigningKey::from_seed(unhex(honest_seed))->public_key().bytes),
            honest["pk"].get<std::string>());
  auto pk = pk_of(honest["pk"]);
  auto sig = unhex(honest["sig"].get<std::string>());
  auto msg = unhex("6869");
  EXPECT_TRUE(honest["strict"].get<bool>());
  EXPECT_TRUE(verify(pk, msg, sig).has_value());
  EXPECT_EQ(verify_strict(pk, msg, sig).error().text(),
            "small-order point in signature or public key");
}

}  // namespace
}  // namespace parlanx::crypto::ed25519
