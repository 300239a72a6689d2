/*
 * Checks ML-KEM-768 against JSON test vectors, then with fresh keys and damaged inputs. The vector
 * tests share one path: for_each_vector loads a file, keeps the groups of this parameter set, runs
 * a callback on each test and returns how many ran. The other tests fix the line between refusal
 * and implicit rejection: a malformed key or a ciphertext of the wrong length is an error, while
 * an altered ciphertext of the right length still gives a secret, only a different one.
 */
#include "crypto/mlkem/mlkem768.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/json/document.h"
#include "crypto/mlkem/internal.h"
#include "support/hex.h"

namespace parlanx::crypto::mlkem {
namespace {

using crypto::testing::Bytes;
using crypto::testing::unhex;

// Copies any byte range into Bytes, so that keys, ciphertexts and secrets can be compared with the
// decoded hex of a vector.
template <class Span>
Bytes to_bytes(const Span& s) {
  return Bytes(s.begin(), s.end());
}

// ASSERT cannot be used in a function that returns a value, so a missing file is recorded by
// EXPECT and the parse of the unreadable stream then throws, which ends the test.
nlohmann::json load(const std::string& name) {
  std::ifstream in(std::string(PARLANX_SOURCE_DIR) + "/tests/data/mlkem/" + name);
  EXPECT_TRUE(in.good()) << name;
  return nlohmann::json::parse(in);
}

// Calls `fn` for every test of every ML-KEM-768 group of the file, under a trace with its id.
template <class Fn>
int for_each_vector(const std::string& file, Fn fn) {
  int count = 0;
  const nlohmann::json doc = load(file);
  for (const auto& group : doc["testGroups"]) {
    if (group["parameterSet"] != "ML-KEM-768") continue;
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE(file + " tcId " + std::to_string(t["tcId"].get<int>()));
      // A failed ASSERT inside the callback returns from that call only, so the remaining vectors
      // still run and the count still rises.
      fn(t);
      ++count;
    }
  }
  return count;
}

TEST(MlKem768, KeyGenerationVectors) {
  const int n = for_each_vector("mlkem_768_keygen_seed_test.json", [](const nlohmann::json& t) {
    auto dk = DecapsulationKey::from_seed(unhex(t["seed"]));
    ASSERT_TRUE(dk.has_value()) << dk.error().text();
    EXPECT_EQ(to_bytes(dk->encapsulation_key().bytes()), unhex(t["ek"]));
    EXPECT_EQ(to_bytes(dk->bytes()), unhex(t["dk"]));
  });
  // With no matching group the callback never runs and nothing could fail; the count catches that.
  EXPECT_GT(n, 0);
}

TEST(MlKem768, EncapsulationVectors) {
  const int n = for_each_vector("mlkem_768_encaps_test.json", [](const nlohmann::json& t) {
    auto ek = EncapsulationKey::parse(unhex(t["ek"]));
    // These vectors are invalid through the key itself, so parsing must already refuse it and no
    // encapsulation follows.
    if (t["result"] == "invalid") {
      EXPECT_FALSE(ek.has_value());
      return;
    }
    ASSERT_TRUE(ek.has_value()) << ek.error().text();
    const Bytes m = unhex(t["m"]);
    // Passing the vector's m in place of fresh randomness makes the ciphertext and secret
    // reproducible.
    auto r = ek->encapsulate_derand(std::span<const std::uint8_t, 32>(m.data(), 32));
    EXPECT_EQ(to_bytes(r.ciphertext), unhex(t["c"]));
    EXPECT_EQ(to_bytes(r.shared_secret.bytes()), unhex(t["K"]));
  });
  EXPECT_GT(n, 0);
}

// Seed and ciphertext in, shared secret out: valid, implicitly rejected and malformed inputs.
TEST(MlKem768, DecapsulationFromSeedVectors) {
  const int n = for_each_vector("mlkem_768_test.json", [](const nlohmann::json& t) {
    auto dk = DecapsulationKey::from_seed(unhex(t["seed"]));
    // Starts as an error, so that a refused seed leaves k without a value and both checks below
    // can read it.
    std::expected<SharedSecret, MlKemError> k = std::unexpected(MlKemError{});
    if (dk) {
      if (t.contains("ek")) {
        EXPECT_EQ(to_bytes(dk->encapsulation_key().bytes()), unhex(t["ek"]));
      }
      k = dk->decapsulate(unhex(t["c"]));
    }
    if (t["result"] == "invalid") {
      // Either step may be the one that refuses: a bad seed stops at the key, a bad ciphertext at
      // decapsulation.
      EXPECT_FALSE(dk.has_value() && k.has_value());
      return;
    }
    ASSERT_TRUE(k.has_value()) << k.error().text();
    EXPECT_EQ(to_bytes(k->bytes()), unhex(t["K"]));
  });
  EXPECT_GT(n, 0);
}

TEST(MlKem768, DecapsulationFromExpandedKeyVectors) {
  const int n =
      for_each_vector("mlkem_768_semi_expanded_decaps_test.json", [](const nlohmann::json& t) {
        auto dk = DecapsulationKey::parse(unhex(t["dk"]));
        std::expected<SharedSecret, MlKemError> k = std::unexpected(MlKemError{});
        if (dk) k = dk->decapsulate(unhex(t["c"]));
        // Handled before the assertion on dk, because a key that does not parse is a correct
        // outcome for an invalid vector.
        if (t["result"] == "invalid") {
          EXPECT_FALSE(dk.has_value() && k.has_value());
          return;
        }
        ASSERT_TRUE(dk.has_value()) << dk.error().text();
        EXPECT_EQ(to_bytes(dk->encapsulation_key().bytes()), unhex(t["ek"]));
        ASSERT_TRUE(k.has_value()) << k.error().text();
        EXPECT_EQ(to_bytes(k->bytes()), unhex(t["K"]));
      });
  EXPECT_GT(n, 0);
}

TEST(MlKem768, RoundTripAndImplicitRejection) {
  auto dk = DecapsulationKey::generate();
  ASSERT_TRUE(dk.has_value());
  auto enc = dk->encapsulation_key().encapsulate();
  ASSERT_TRUE(enc.has_value());
  auto k = dk->decapsulate(enc->ciphertext);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(*k, enc->shared_secret);

  // A flipped bit anywhere gives a different secret, never an error.
  for (std::size_t pos : {std::size_t{0}, std::size_t{959}, std::size_t{960}, kCiphertextLen - 1}) {
    // The ciphertext has a 960-byte part followed by a 128-byte part; the positions are the first
    // and last byte of each.
    SCOPED_TRACE(pos);
    Ciphertext c = enc->ciphertext;
    c[pos] ^= 1;
    auto bad = dk->decapsulate(c);
    ASSERT_TRUE(bad.has_value());
    EXPECT_FALSE(*bad == enc->shared_secret);
  }
  // A ciphertext made for another key decapsulates to an unrelated secret.
  auto other = DecapsulationKey::generate();
  ASSERT_TRUE(other.has_value());
  auto k_other = other->decapsulate(enc->ciphertext);
  ASSERT_TRUE(k_other.has_value());
  EXPECT_FALSE(*k_other == enc->shared_secret);
}

TEST(MlKem768, RefusesMalformedInputs) {
  auto dk = DecapsulationKey::generate();
  ASSERT_TRUE(dk.has_value());
  const Bytes ek = to_bytes(dk->encapsulation_key().bytes());
  const Bytes dkb = to_bytes(dk->bytes());

  Bytes ek_short(ek.begin(), ek.end() - 1), ek_long = ek;
  ek_long.push_back(0);
  EXPECT_FALSE(EncapsulationKey::parse(ek_short).has_value());
  EXPECT_FALSE(EncapsulationKey::parse(ek_long).has_value());
  // Coefficient 0 set to 3329 = q: not reduced.
  Bytes ek_unreduced = ek;
  // Coefficients are packed as 12 bits, low byte first: 0x01 with low nibble 0xd above it reads
  // 0xd01 = 3329. The high nibble of byte 1 belongs to coefficient 1 and is kept, so only the
  // range check can refuse this key.
  ek_unreduced[0] = 0x01;
  ek_unreduced[1] = static_cast<std::uint8_t>((ek_unreduced[1] & 0xf0) | 0x0d);
  auto r = EncapsulationKey::parse(ek_unreduced);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "ML-KEM-768 encapsulation key is not reduced modulo q");

  Bytes dk_bad_hash = dkb;
  // The expanded key holds 1152 bytes of secret vector, the 1184-byte encapsulation key, then its
  // 32-byte hash from offset 2336. Byte 2340 is inside that hash, which no longer matches the key.
  dk_bad_hash[2340] ^= 0x80;
  EXPECT_FALSE(DecapsulationKey::parse(dk_bad_hash).has_value());
  EXPECT_FALSE(DecapsulationKey::parse(Bytes(dkb.begin(), dkb.end() - 1)).has_value());
  // The unaltered bytes parse, so the two refusals above come from the changes made to them.
  EXPECT_TRUE(DecapsulationKey::parse(dkb).has_value());

  auto k = dk->decapsulate(Bytes(kCiphertextLen + 1));
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().text(), "ML-KEM-768 ciphertext has 1089 bytes, expected 1088");
  EXPECT_FALSE(DecapsulationKey::from_seed(Bytes(63)).has_value());
}

TEST(MlKem768, KeyMaterialPrintsRedacted) {
  auto dk = DecapsulationKey::from_seed(Bytes(kSeedLen, 7));
  ASSERT_TRUE(dk.has_value());
  // No encapsulation made this ciphertext, but its length is right, so decapsulation still returns
  // a secret to print.
  auto k = dk->decapsulate(Bytes(kCiphertextLen, 1));
  ASSERT_TRUE(k.has_value());
  std::ostringstream os;
  os << *dk << " " << *k;
  EXPECT_EQ(os.str(), "<redacted> <redacted>");
}

// The branch-free compressions agree with the exact rounding on every input.
TEST(MlKem768, CompressionMatchesExactRounding) {
  for (std::uint32_t x = 0; x < 3329; ++x) {
    // Adding 1664 before dividing rounds to the nearest value, and the mask wraps the top of the
    // range to 0. For d = 1, x = 832 gives 3328 / 3329 = 0, x = 833 gives 3330 / 3329 = 1, and x =
    // 3328 gives 8320 / 3329 = 2, masked to 0.
    const auto exact = [&](int d) { return (((x << d) + 3329 / 2) / 3329) & ((1u << d) - 1); };
    ASSERT_EQ(internal::compress10(static_cast<std::uint16_t>(x)), exact(10)) << x;
    ASSERT_EQ(internal::compress4(static_cast<std::uint16_t>(x)), exact(4)) << x;
    ASSERT_EQ(internal::compress1(static_cast<std::uint16_t>(x)), exact(1)) << x;
  }
}

}  // namespace
}  // namespace parlanx::crypto::mlkem
