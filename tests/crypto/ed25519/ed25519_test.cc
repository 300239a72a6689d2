/*
 * Checks Ed25519 key derivation, signing, point decompression and both verification modes against
 * fixed vectors and hand-built bad inputs. Keys, points and signatures are written as hex and
 * decoded just before use. Refusals are matched on their exact error text, so an input turned away
 * for the wrong reason still fails the test. The ordinary and the strict verification are run on
 * the same inputs to pin where they agree and where only the strict one refuses. The tests share
 * constants and helpers but no changing state, so their order does not matter.
 */
#include "crypto/ed25519/ed25519.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "crypto/ed25519/point.h"
#include "support/hex.h"

namespace parlanx::crypto::ed25519 {
namespace {

using crypto::testing::hex;
using crypto::testing::unhex;

// The eight points of order dividing 8, canonically encoded.
constexpr std::string_view kTorsion[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
};

// Fills the key directly instead of going through PublicKey::from_bytes, which would refuse a
// point off the curve. That lets verify itself be handed such a key. The hex must decode to no
// more than 32 bytes, since the copy has no bound of its own.
PublicKey pk_of(std::string_view h) {
  PublicKey pk;
  auto b = unhex(h);
  std::copy(b.begin(), b.end(), pk.bytes.begin());
  return pk;
}

// Returns a view, not a copy: the characters behind `s` must outlive the call that reads the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Signatures can be compared byte for byte because Ed25519 signing draws no randomness: the seed
// and the message fix every bit. The messages are zero, one and two bytes long.
TEST(Ed25519, Rfc8032Vectors) {
  const struct {
    std::string_view seed, pk, msg, sig;
  } kCases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf"
       "9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f"
       "11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984"
       "dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pk);
    auto key = SigningKey::from_seed(unhex(c.seed));
    ASSERT_TRUE(key.has_value()) << key.error().text();
    EXPECT_EQ(hex(key->public_key().bytes), c.pk);
    auto msg = unhex(c.msg);
    auto sig = key->sign(msg);
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(hex(*sig), c.sig);
    EXPECT_TRUE(verify(key->public_key(), msg, *sig).has_value());
    EXPECT_TRUE(verify_strict(key->public_key(), msg, *sig).has_value());
  }
}

TEST(Ed25519, VerificationRefusesTamperingAndBadShapes) {
  // 64 digits of '7' decode to 32 bytes of 0x77, so this key and its signature are the same on
  // every run; only the other key is random.
  auto key = SigningKey::from_seed(unhex(std::string(64, '7')));
  ASSERT_TRUE(key.has_value());
  auto other = SigningKey::generate();
  ASSERT_TRUE(other.has_value());
  auto sig = *key->sign(bytes_of("hello"));

  auto flip = [](Signature s, std::size_t i) {
    s[i] ^= 0x01;
    return s;
  };
  // S + L: the same point equation, but a second encoding of S.
  auto plus_order = [](Signature s) {
    // Lowest byte first, the same order as S in bytes 32 to 63 of the signature, so the two can be
    // added index by index.
    static const auto kOrder =
        unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
      // Schoolbook addition: 0xff + 0xed gives 0x1ec, which stores 0xec and carries 1 into the
      // next byte. S is below the order, itself under 2^253, so the sum fits in 32 bytes and no
      // carry is lost at the end.
      carry += s[32 + i] + kOrder[i];
      s[32 + i] = static_cast<std::uint8_t>(carry);
      carry >>= 8;
    }
    return s;
  };
  const struct {
    std::string name;
    PublicKey pk;
    std::string msg;
    // A vector rather than a Signature, so that the 63-byte case can be expressed.
    std::vector<std::uint8_t> sig;
    std::string error;
  } kCases[] = {
      {"message changed",
       key->public_key(),
       "hellp",
       {sig.begin(), sig.end()},
       "signature does not verify"},
      {"R changed", key->public_key(), "hello",
       [&] {
         // Bytes 0 to 31 hold R, so index 3 alters R and leaves S as signed.
         auto s = flip(sig, 3);
         return std::vector<std::uint8_t>(s.begin(), s.end());
       }(),
       "signature does not verify"},
      {"S changed", key->public_key(), "hello",
       [&] {
         // Index 40 is byte 8 of S. The flip moves S by 2^64, tiny beside the order, so S stays in
         // range and the failure comes from the equation, not the range check.
         auto s = flip(sig, 40);
         return std::vector<std::uint8_t>(s.begin(), s.end());
       }(),
       "signature does not verify"},
      {"other key",
       other->public_key(),
       "hello",
       {sig.begin(), sig.end()},
       "signature does not verify"},
      {"S not reduced", key->public_key(), "hello",
       [&] {
         auto s = plus_order(sig);
         return std::vector<std::uint8_t>(s.begin(), s.end());
       }(),
       "signature scalar is not below the group order"},
      {"short",
       key->public_key(),
       "hello",
       {sig.begin(), sig.end() - 1},
       "signature must be 64 bytes, got 63"},
      {"key off the curve",
       pk_of("0200000000000000000000000000000000000000000000000000000000000000"),
       "hello",
       {sig.begin(), sig.end()},
       "Cannot decompress Edwards point"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = verify(c.pk, bytes_of(c.msg), c.sig);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
    // Strict verification must report the same text here: its extra small-order check may not mask
    // or replace these errors.
    auto s = verify_strict(c.pk, bytes_of(c.msg), c.sig);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), c.error);
  }
}

// The last byte's top bit is the sign of x and the rest is y, lowest byte first. The encodings of
// p and p + 1 must be refused rather than reduced, because 0 and 1 are both y values of real
// points. The all-ff entry has y = 2^255 - 1, which is p + 18, so it is out of range too.
TEST(Ed25519, PointDecompression) {
  const struct {
    std::string_view enc;
    bool ok;
  } kCases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true},
      {"0100000000000000000000000000000000000000000000000000000000000000", true},   // identity
      {"0200000000000000000000000000000000000000000000000000000000000000", false},  // y=2: no x
      // y = p (non-canonical encoding of y = 0) and y = p + 1 (of the identity).
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      // y = 1 gives x = 0, which cannot carry a sign bit.
      {"0100000000000000000000000000000000000000000000000000000000000080", false},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.enc);
    auto pk = PublicKey::from_bytes(unhex(c.enc));
    EXPECT_EQ(pk.has_value(), c.ok);
    if (!pk) {
      EXPECT_EQ(pk.error().text(), "Cannot decompress Edwards point");
    }
  }
  // A wrong length has its own message, so it is kept out of the table, where every refusal shares
  // one text.
  EXPECT_EQ(PublicKey::from_bytes(unhex("0100")).error().text(),
            "public key must be 32 bytes, got 2");
}

TEST(Ed25519, SmallOrderPoints) {
  for (auto t : kTorsion) {
    SCOPED_TRACE(t);
    auto pk = PublicKey::from_bytes(unhex(t));
    ASSERT_TRUE(pk.has_value());  // a curve point: accepted as a key, refused by strict checks
    EXPECT_TRUE(is_small_order(*pk));
  }
  auto key = SigningKey::generate();
  ASSERT_TRUE(key.has_value());
  // Holds for any generated key: a clamped scalar is a multiple of 8 below 2^255, while 8 times
  // the group order is just above 2^255, so the public point is never the identity or another
  // small-order point.
  EXPECT_FALSE(is_small_order(key->public_key()));

  // With A and R both the identity and S = 0 the cofactorless equation holds for any message:
  // the ordinary verification accepts it, the strict one must not.
  std::vector<std::uint8_t> sig(64, 0);
  // R becomes the encoding of y = 1, the identity, and S stays 0. Multiplying the identity key by
  // the message hash gives the identity again, which is why the message is irrelevant.
  sig[0] = 1;
  auto identity = pk_of(kTorsion[0]);
  EXPECT_TRUE(verify(identity, bytes_of("any message"), sig).has_value());
  auto strict = verify_strict(identity, bytes_of("any message"), sig);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().text(), "small-order point in signature or public key");

  // A real key with a small-order R: strict refuses it before looking at the equation.
  auto honest = *key->sign(bytes_of("m"));
  // Replaces R only and keeps the honest S. This signature would fail the equation as well, so the
  // error text is what shows that the small-order check came first.
  std::copy_n(unhex(kTorsion[1]).begin(), 32, honest.begin());
  EXPECT_EQ(verify_strict(key->public_key(), bytes_of("m"), honest).error().text(),
            "small-order point in signature or public key");
}

TEST(Ed25519, SigningKeyIsRedacted) {
  auto key = SigningKey::generate();
  ASSERT_TRUE(key.has_value());
  std::ostringstream os;
  os << *key;
  EXPECT_EQ(os.str(), "<redacted>");
  EXPECT_EQ(SigningKey::from_seed(unhex("00")).error().text(), "seed must be 32 bytes, got 1");
}

}  // namespace
}  // namespace parlanx::crypto::ed25519
