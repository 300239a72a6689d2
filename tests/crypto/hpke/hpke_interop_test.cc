// HPKE against @hpke/core (and @hpke/hybridkem-x-wing for X-Wing), both directions, for the two
// suites of the MLS cipher suites.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "crypto/hpke/hpke.h"
#include "support/hex.h"
#include "support/node_peer.h"

namespace parlanx::crypto::hpke {
namespace {

using crypto::testing::Bytes;
using crypto::testing::hex;
using crypto::testing::node_peer_script;
using crypto::testing::random_bytes;
using crypto::testing::run_node_peer;
using crypto::testing::unhex;

// Set once during static initialization, before any test runs, and shared by the tests below.
const std::string kScript = node_peer_script("crypto_pq", "hpke_peer.mjs");

// peer_name selects the suite on the peer's side and suite selects it here, so the two must
// describe the same algorithms. The name also becomes the test suffix, which limits it to
// characters googletest accepts there.
struct SuiteCase {
  const char* peer_name;
  Suite suite;
};

// Googletest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const SuiteCase& c, std::ostream* os) {
  *os << c.peer_name;
}

class HpkeInterop : public ::testing::TestWithParam<SuiteCase> {
 protected:
  // These inputs must be identical on both sides: the peer receives them as hex, while the calls
  // here take the raw bytes. A difference in info_ or aad_ would make opening fail.
  const Bytes info_ = Bytes{'i', 'n', 'f', 'o'};
  const Bytes aad_ = Bytes{'a', 'a', 'd'};
  const Bytes exporter_context_ = Bytes{'e', 'x', 'p'};
  static constexpr std::size_t kExportLen = 32;
};

// Gives one random ikm to both implementations and compares the resulting key pairs, which works
// because derivation is deterministic.
TEST_P(HpkeInterop, DeriveKeyPairAgrees) {
  const Bytes ikm = random_bytes(32);
  auto ours = PrivateKey::derive(GetParam().suite.kem, ikm);
  ASSERT_TRUE(ours.has_value()) << ours.error().text();
  const auto theirs = run_node_peer(
      kScript, {{"op", "derive"}, {"suite", GetParam().peer_name}, {"ikm", hex(ikm)}});
  ASSERT_FALSE(theirs.contains("error")) << theirs["error"];
  EXPECT_EQ(hex(ours->public_key()), theirs["pk"].get<std::string>());
  // equals() yields a bool, so a mismatch does not print the private key bytes.
  EXPECT_TRUE(ours->serialize().equals(unhex(theirs["sk"])));
}

// The private key stays here; the peer gets the public key and returns enc, two ciphertexts and an
// exported secret.
TEST_P(HpkeInterop, PeerSealsToUs) {
  auto sk = PrivateKey::generate(GetParam().suite.kem);
  ASSERT_TRUE(sk.has_value());
  const Bytes pt1(1024, 0x42), pt2 = {1, 2, 3};
  const auto theirs = run_node_peer(kScript, {{"op", "seal"},
                                              {"suite", GetParam().peer_name},
                                              {"pk", hex(sk->public_key())},
                                              {"info", hex(info_)},
                                              {"aad", hex(aad_)},
                                              {"pts", {hex(pt1), hex(pt2)}},
                                              {"exporter_context", hex(exporter_context_)},
                                              {"L", kExportLen}});
  ASSERT_FALSE(theirs.contains("error")) << theirs["error"];
  auto ctx = setup_recipient(GetParam().suite, unhex(theirs["enc"]), *sk, info_);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().text();
  // The order matters: each successful open advances the sequence number, so cts[0] is opened at 0
  // and cts[1] at 1.
  auto got1 = ctx->open(aad_, unhex(theirs["cts"][0]));
  auto got2 = ctx->open(aad_, unhex(theirs["cts"][1]));
  ASSERT_TRUE(got1.has_value()) << got1.error().text();
  ASSERT_TRUE(got2.has_value()) << got2.error().text();
  EXPECT_EQ(*got1, pt1);
  EXPECT_EQ(*got2, pt2);
  auto exported = ctx->export_secret(exporter_context_, kExportLen);
  ASSERT_TRUE(exported.has_value());
  EXPECT_TRUE(exported->equals(unhex(theirs["exported"])));
}

// Runs the peer twice. The first run derives a key pair and hands over pk; the second gets the
// same ikm, from which it can derive the matching private key, so that key never has to be passed
// back.
TEST_P(HpkeInterop, WeSealToPeer) {
  const Bytes ikm = random_bytes(32);
  const auto keys = run_node_peer(
      kScript, {{"op", "derive"}, {"suite", GetParam().peer_name}, {"ikm", hex(ikm)}});
  ASSERT_FALSE(keys.contains("error")) << keys["error"];
  auto sender = setup_sender(GetParam().suite, unhex(keys["pk"]), info_);
  ASSERT_TRUE(sender.has_value()) << sender.error().text();
  // The empty second message checks that a ciphertext holding nothing but the authentication tag
  // still opens at the peer.
  const Bytes pt1(1024, 0x17), pt2 = {};
  auto ct1 = sender->context.seal(aad_, pt1);
  auto ct2 = sender->context.seal(aad_, pt2);
  // Both results are dereferenced in the request below, so a failed seal has to stop the test
  // here.
  ASSERT_TRUE(ct1 && ct2);
  auto exported = sender->context.export_secret(exporter_context_, kExportLen);
  ASSERT_TRUE(exported.has_value());

  const auto theirs = run_node_peer(kScript, {{"op", "open"},
                                              {"suite", GetParam().peer_name},
                                              {"ikm", hex(ikm)},
                                              {"enc", hex(sender->enc)},
                                              {"info", hex(info_)},
                                              {"aad", hex(aad_)},
                                              {"cts", {hex(*ct1), hex(*ct2)}},
                                              {"exporter_context", hex(exporter_context_)},
                                              {"L", kExportLen}});
  ASSERT_FALSE(theirs.contains("error")) << theirs["error"];
  EXPECT_EQ(theirs["pts"][0], hex(pt1));
  // The peer answers in hex, so the empty plaintext is expected as an empty string.
  EXPECT_EQ(theirs["pts"][1], hex(pt2));
  EXPECT_TRUE(exported->equals(unhex(theirs["exported"])));
}

INSTANTIATE_TEST_SUITE_P(MlsSuites, HpkeInterop,
                         ::testing::Values(SuiteCase{"p256", kMlsSuite2},
                                           SuiteCase{"xwing", kMlsSuiteXWing}),
                         [](const auto& info) { return std::string(info.param.peer_name); });

}  // namespace
}  // namespace parlanx::crypto::hpke
