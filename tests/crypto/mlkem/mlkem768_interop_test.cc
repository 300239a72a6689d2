// ML-KEM-768 against an independent implementation (@noble/post-quantum), both directions.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "crypto/mlkem/mlkem768.h"
#include "support/hex.h"
#include "support/node_peer.h"

namespace parlanx::crypto::mlkem {
namespace {

using crypto::testing::Bytes;
using crypto::testing::hex;
using crypto::testing::node_peer_script;
using crypto::testing::random_bytes;
using crypto::testing::run_node_peer;
using crypto::testing::unhex;

const std::string kScript = node_peer_script("crypto_pq", "mlkem_peer.mjs");

// Key generation from a seed is deterministic, so both implementations must give the same bytes
// for the encapsulation key and for the expanded decapsulation key.
TEST(MlKem768Interop, SameKeysFromTheSameSeed) {
  const Bytes seed = random_bytes(kSeedLen);
  auto ours = DecapsulationKey::from_seed(seed);
  ASSERT_TRUE(ours.has_value());
  const auto theirs = run_node_peer(kScript, {{"op", "keygen"}, {"seed", hex(seed)}});
  // This check has to come before the answer's fields are read: a failed run gives an object with
  // "error" and perhaps no "ek" or "dk", and indexing a const JSON object needs the key to exist.
  ASSERT_FALSE(theirs.contains("error")) << theirs["error"];
  EXPECT_EQ(hex(ours->encapsulation_key().bytes()), theirs["ek"].get<std::string>());
  EXPECT_EQ(hex(ours->bytes()), theirs["dk"].get<std::string>());
}

// The peer gets only the public half of a fresh key; the secret it reports must come out of its
// ciphertext on our side.
TEST(MlKem768Interop, PeerEncapsulatesToOurKey) {
  auto dk = DecapsulationKey::generate();
  ASSERT_TRUE(dk.has_value());
  const auto theirs =
      run_node_peer(kScript, {{"op", "encaps"}, {"ek", hex(dk->encapsulation_key().bytes())}});
  ASSERT_FALSE(theirs.contains("error")) << theirs["error"];
  auto ss = dk->decapsulate(unhex(theirs["ct"]));
  ASSERT_TRUE(ss.has_value()) << ss.error().text();
  EXPECT_EQ(hex(ss->bytes()), theirs["ss"].get<std::string>());
}

TEST(MlKem768Interop, WeEncapsulateToPeerKey) {
  const Bytes seed = random_bytes(kSeedLen);
  const auto keys = run_node_peer(kScript, {{"op", "keygen"}, {"seed", hex(seed)}});
  ASSERT_FALSE(keys.contains("error")) << keys["error"];
  auto ek = EncapsulationKey::parse(unhex(keys["ek"]));
  ASSERT_TRUE(ek.has_value()) << ek.error().text();
  auto enc = ek->encapsulate();
  ASSERT_TRUE(enc.has_value());
  // The request carries the seed and no expanded key, so the peer has to derive the same key pair
  // again to decapsulate.
  const auto theirs =
      run_node_peer(kScript, {{"op", "decaps"}, {"seed", hex(seed)}, {"ct", hex(enc->ciphertext)}});
  ASSERT_FALSE(theirs.contains("error")) << theirs["error"];
  EXPECT_EQ(theirs["ss"], hex(enc->shared_secret.bytes()));

  // A tampered ciphertext is implicitly rejected the same way on both sides.
  Ciphertext bad = enc->ciphertext;
  // One bit changes and the length stays right, so decapsulation gives a substitute secret and not
  // an error.
  bad[100] ^= 0x40;
  const auto rejected =
      run_node_peer(kScript, {{"op", "decaps"}, {"seed", hex(seed)}, {"ct", hex(bad)}});
  ASSERT_FALSE(rejected.contains("error")) << rejected["error"];
  // The substitute secret depends on the ciphertext and on a secret value taken from the seed, so
  // our key must come from the peer's seed for the two results to match.
  auto dk = DecapsulationKey::from_seed(seed);
  ASSERT_TRUE(dk.has_value());
  auto ours = dk->decapsulate(bad);
  ASSERT_TRUE(ours.has_value());
  EXPECT_EQ(rejected["ss"], hex(ours->bytes()));
  // Without this, two sides that both overlooked the change would pass.
  EXPECT_NE(rejected["ss"], hex(enc->shared_secret.bytes()));
}

}  // namespace
}  // namespace parlanx::crypto::mlkem
