// The X25519MLKEM768 exchange: the share layout and secret order against the ML-KEM-768 and
// X25519 halves computed apart (X25519 from the published vectors of RFC 7748, section 6.1), the
// round trip with fresh keys, and the refusal of malformed shares.
#include "crypto/tls_hybrid/x25519_mlkem768.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "support/hex.h"

namespace parlanx::crypto::tls_hybrid {
namespace {

using testing::unhex;

// The fixed-extent span takes kX25519Len bytes from the pointer without looking at the vector's
// size, so the hex must decode to at least that many bytes.
X25519Private x25519_key(const std::string& hex) {
  auto bytes = unhex(hex);
  return X25519Private(std::span<const std::uint8_t, kX25519Len>(bytes.data(), kX25519Len));
}

// Copies n bytes starting at from into a vector, so that a slice of a share can be compared with
// decoded hex. Nothing checks the range: from + n must not exceed s.size().
std::vector<std::uint8_t> part(std::span<const std::uint8_t> s, std::size_t from, std::size_t n) {
  return {s.begin() + from, s.begin() + from + n};
}

// RFC 7748, section 6.1: Alice (here the client) and Bob (here the server).
const std::string kAlicePrivate =
    "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
const std::string kAlicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
const std::string kBobPrivate = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
const std::string kBobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
const std::string kX25519Shared =
    "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

// Fixed seeds and fixed encapsulation entropy make both computations repeatable, so each half of a
// combined share can be compared byte for byte with the same half computed alone.
TEST(X25519MlKem768, SharesAndSecretFollowTheDraftLayout) {
  std::array<std::uint8_t, mlkem::kSeedLen> seed;
  std::iota(seed.begin(), seed.end(), 0);
  std::array<std::uint8_t, mlkem::kEncapsulationEntropyLen> m;
  std::iota(m.begin(), m.end(), 100);
  // The ML-KEM-768 half on its own.
  auto dk = mlkem::DecapsulationKey::from_seed(seed);
  ASSERT_TRUE(dk.has_value());
  const auto kem = dk->encapsulation_key().encapsulate_derand(m);

  auto client = ClientKey::from_seeds(seed, x25519_key(kAlicePrivate));
  ASSERT_TRUE(client.has_value()) << client.error().text();
  const ClientShare& share = client->share();
  // The client share is the 1184-byte encapsulation key followed by the 32-byte X25519 public key,
  // 1216 bytes in all.
  EXPECT_EQ(part(share, 0, 1184), part(dk->encapsulation_key().bytes(), 0, 1184));
  EXPECT_EQ(part(share, 1184, 32), unhex(kAlicePublic));

  auto peer = PeerClientShare::parse(share);
  ASSERT_TRUE(peer.has_value()) << peer.error().text();
  // The same m as in the separate encapsulation above is needed here: a different value would give
  // another ciphertext and another ML-KEM secret, and the comparisons below would fail.
  auto server = peer->encapsulate_derand(m, x25519_key(kBobPrivate));
  ASSERT_TRUE(server.has_value()) << server.error().text();
  EXPECT_EQ(part(server->share, 0, 1088), part(kem.ciphertext, 0, 1088));
  EXPECT_EQ(part(server->share, 1088, 32), unhex(kBobPublic));
  // ML-KEM's secret first, then X25519's.
  const auto secret = server->secret.bytes();
  EXPECT_EQ(part(secret, 0, 32), part(kem.shared_secret.bytes(), 0, 32));
  EXPECT_EQ(part(secret, 32, 32), unhex(kX25519Shared));

  auto decapsulated = client->decapsulate(server->share);
  ASSERT_TRUE(decapsulated.has_value()) << decapsulated.error().text();
  EXPECT_TRUE(*decapsulated == server->secret);
}

TEST(X25519MlKem768, FreshKeysRoundTrip) {
  auto client = ClientKey::generate();
  ASSERT_TRUE(client.has_value()) << client.error().text();
  auto peer = PeerClientShare::parse(client->share());
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->bytes(), client->share());
  // One encapsulation goes through the share parsed from bytes, the other through the client's own
  // public_share(); the client must recover the secret of both, which shows that the two routes
  // hold the same key.
  auto first = peer->encapsulate();
  auto second = client->public_share().encapsulate();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->share, second->share) << "each encapsulation draws fresh randomness";
  for (const auto* e : {&*first, &*second}) {
    auto secret = client->decapsulate(e->share);
    ASSERT_TRUE(secret.has_value()) << secret.error().text();
    EXPECT_TRUE(*secret == e->secret);
  }
  auto other = ClientKey::generate();
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->share(), client->share());
  // Another key's share of the right length decapsulates (ML-KEM's implicit rejection) to a
  // different secret: the handshake fails later, on the Finished message.
  auto wrong = other->decapsulate(first->share);
  ASSERT_TRUE(wrong.has_value());
  EXPECT_FALSE(*wrong == first->secret);
}

TEST(X25519MlKem768, MalformedSharesAreRefused) {
  auto client = ClientKey::generate();
  ASSERT_TRUE(client.has_value());
  const ClientShare good = client->share();
  auto answer = client->public_share().encapsulate();
  ASSERT_TRUE(answer.has_value());

  // Takes the share by value, so good and answer->share stay intact. Everything from offset on
  // becomes zero except the first byte; X25519 reads its value little-endian, so first_byte 1
  // gives u = 1 and 0 gives u = 0.
  auto with_x25519 = [](auto share, std::uint8_t first_byte, std::size_t offset) {
    std::fill(share.begin() + offset, share.end(), 0);
    share[offset] = first_byte;
    return std::vector<std::uint8_t>(share.begin(), share.end());
  };
  std::vector<std::uint8_t> unreduced(good.begin(), good.end());
  unreduced[0] = 0xff;  // the first 12-bit coefficient becomes 0x?ff | 0xf00 >= q = 3329
  // The low four bits of byte 1 are the top of the first coefficient, which is now 0xfff = 4095;
  // the OR leaves the high four bits, part of the second coefficient, as they were.
  unreduced[1] |= 0x0f;
  std::vector<std::uint8_t> good_bytes(good.begin(), good.end());

  // Each text is looked up as a substring of the error, so a row may give only its telling part.
  const struct {
    const char* name;
    std::vector<std::uint8_t> share;
    std::string text;
  } kClientShares[] = {
      {"empty", {}, "X25519MLKEM768 client share has 0 bytes, expected 1216"},
      {"one byte short", {good.begin(), good.end() - 1}, "has 1215 bytes, expected 1216"},
      {"one byte long",
       [&] {
         auto s = good_bytes;
         s.push_back(0);
         return s;
       }(),
       "has 1217 bytes, expected 1216"},
      {"ML-KEM key fails the modulus check", unreduced,
       "ML-KEM-768 encapsulation key is not reduced modulo q"},
  };
  for (const auto& c : kClientShares) {
    SCOPED_TRACE(c.name);
    auto r = PeerClientShare::parse(c.share);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find(c.text), std::string::npos) << r.error().text();
  }

  // X25519 values of small order (0 and 1) give the all-zero secret: the server refuses such a
  // client share when it answers, the client such a server share.
  for (std::uint8_t u : {0, 1}) {
    SCOPED_TRACE(u);
    // Parsing succeeds because the length is right and the ML-KEM half is untouched; the all-zero
    // secret shows up only when encapsulate() runs X25519.
    auto peer = PeerClientShare::parse(with_x25519(good, u, mlkem::kEncapsulationKeyLen));
    ASSERT_TRUE(peer.has_value()) << "the share itself is well formed";
    auto enc = peer->encapsulate();
    ASSERT_FALSE(enc.has_value());
    EXPECT_EQ(enc.error().text(), "X25519 share gives an all-zero shared secret");
    auto dec = client->decapsulate(with_x25519(answer->share, u, mlkem::kCiphertextLen));
    ASSERT_FALSE(dec.has_value());
    EXPECT_EQ(dec.error().text(), "X25519 share gives an all-zero shared secret");
  }

  // With kServerShareLen = 1120 the lengths are 0, 1119 and 1121; the filler byte 7 does not
  // matter, as the length alone is reported.
  for (std::size_t len : {std::size_t{0}, kServerShareLen - 1, kServerShareLen + 1}) {
    SCOPED_TRACE(len);
    std::vector<std::uint8_t> share(len, 7);
    auto dec = client->decapsulate(share);
    ASSERT_FALSE(dec.has_value());
    EXPECT_EQ(dec.error().text(),
              "X25519MLKEM768 server share has " + std::to_string(len) + " bytes, expected 1120");
  }
}

}  // namespace
}  // namespace parlanx::crypto::tls_hybrid
