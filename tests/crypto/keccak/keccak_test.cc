/*
 * Checks SHA-3 and SHAKE against fixed digests, and the incremental Shake128 and Shake256 sponges
 * against the one-shot calls. Each sponge is used in one order: absorb the pieces, then squeeze,
 * with a reset before it absorbs again. The one-shot functions hash their list of parts as one
 * message, which makes them the reference for every way of splitting the same bytes.
 */
#include "crypto/keccak/keccak.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/hex.h"

namespace parlanx::crypto::keccak {
namespace {

using crypto::testing::hex;

// Byte i is (i * 7 + 3) mod 256, so byte 36 is 255 and byte 37 wraps to 6. As 7 is odd, the values
// repeat only after 256 bytes, and a piece absorbed at a wrong offset changes the input.
std::vector<std::uint8_t> pattern(std::size_t len) {
  std::vector<std::uint8_t> v(len);
  for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return v;
}

TEST(Keccak, KnownAnswers) {
  const std::vector<std::uint8_t> empty;
  EXPECT_EQ(hex(sha3_256({empty})),
            "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  const std::string abc = "abc";
  const std::span<const std::uint8_t> abc_bytes(reinterpret_cast<const std::uint8_t*>(abc.data()),
                                                abc.size());
  EXPECT_EQ(hex(sha3_512({abc_bytes})),
            "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec5"
            "7647e3934057340b4cf408d5a56592f8274eec53f0");
  // Our sponge, not OpenSSL, on the empty input.
  Shake128 s128;
  std::vector<std::uint8_t> out(32);
  // Nothing was absorbed, so this first squeeze has to finish the empty message itself.
  s128.squeeze(out);
  EXPECT_EQ(hex(out), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  Shake256 s256;
  s256.squeeze(out);
  EXPECT_EQ(hex(out), "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f");
}

// The sponge must agree with OpenSSL's one-shot SHAKE whatever the input length (around the
// block and lane edges) and however the absorb and squeeze calls are split.
TEST(Keccak, SpongeMatchesOneShotAcrossSplits) {
  const std::size_t kInputLens[] = {0, 1, 7, 8, 9, 34, 135, 136, 137, 167, 168, 169, 400};
  const std::size_t kSplits[] = {1, 5, 8, 13, 168};
  for (std::size_t len : kInputLens) {
    const auto in = pattern(len);
    // 600 bytes need more than three SHAKE128 blocks of 168 and more than four SHAKE256 blocks of
    // 136, so squeezing has to permute the state several times.
    std::vector<std::uint8_t> want128(600), want256(600);
    shake128({in}, want128);
    shake256({in}, want256);
    for (std::size_t split : kSplits) {
      SCOPED_TRACE("len " + std::to_string(len) + " split " + std::to_string(split));
      Shake128 a;
      Shake256 b;
      for (std::size_t off = 0; off < len; off += split) {
        // The last piece is cut to what is left: length 9 with split 8 gives pieces of 8 and 1.
        // Length 0 absorbs nothing at all.
        const auto piece = std::span(in).subspan(off, std::min(split, len - off));
        a.absorb(piece);
        b.absorb(piece);
      }
      std::vector<std::uint8_t> got128(600), got256(600);
      for (std::size_t off = 0; off < got128.size(); off += split) {
        const std::size_t n = std::min(split, got128.size() - off);
        a.squeeze(std::span(got128).subspan(off, n));
        b.squeeze(std::span(got256).subspan(off, n));
      }
      EXPECT_EQ(got128, want128);
      EXPECT_EQ(got256, want256);
    }
  }
}

TEST(Keccak, BlockSqueezeContinuesTheStream) {
  const auto in = pattern(34);
  std::vector<std::uint8_t> want(3 * kShake128Rate + 10);
  shake128({in}, want);
  Shake128 s;
  s.absorb(in);
  std::vector<std::uint8_t> got(want.size());
  // Whole blocks first, in two calls, then 10 bytes through squeeze: both methods must advance the
  // same stream position for the joined output to match.
  s.squeeze_blocks(std::span(got).first(2 * kShake128Rate));
  s.squeeze_blocks(std::span(got).subspan(2 * kShake128Rate, kShake128Rate));
  s.squeeze(std::span(got).subspan(3 * kShake128Rate));
  EXPECT_EQ(got, want);
  // reset starts a fresh stream.
  s.reset();
  s.absorb(in);
  std::vector<std::uint8_t> again(10);
  s.squeeze(again);
  EXPECT_EQ(again, std::vector<std::uint8_t>(want.begin(), want.begin() + 10));
}

TEST(Keccak, OneShotConcatenatesParts) {
  const auto in = pattern(300);
  const auto whole = sha3_256({in});
  // The cut at 100 falls inside the first 136-byte block, so the second part must continue a
  // partly filled block.
  EXPECT_EQ(sha3_256({std::span(in).first(100), std::span(in).subspan(100)}), whole);
  std::vector<std::uint8_t> a(64), b(64);
  shake256({in}, a);
  shake256({std::span(in).first(1), std::span(in).subspan(1)}, b);
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace parlanx::crypto::keccak
