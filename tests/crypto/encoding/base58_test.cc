/*
 * Checks the base58 codec against fixed hex and text pairs, random byte strings and refused
 * inputs. The accepted cases go through encode and decode in both directions, so a mistake that
 * the two functions share still shows up against the fixed text. The refused cases compare the
 * whole error message, including the byte offset.
 */
#include "crypto/encoding/base58.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace parlanx::crypto::encoding {
namespace {

// Reads two digits per step. Testing i + 1 < size rather than i < size - 1 keeps an empty string
// from wrapping the unsigned size, so "" gives no bytes.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Base58Codec, KnownVectorsBothWays) {
  const struct {
    std::string_view hex, text;
  } kCases[] = {
      {"", ""},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"516b6fcd0f", "ABnLTmg"},
      {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
      {"572e4794", "3EFU7m"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"10c8511e", "Rt5zm"},
      {"00000000000000000000", "1111111111"},  // each zero byte is one '1'
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto bytes = from_hex(c.hex);
    EXPECT_EQ(base58::encode(bytes), c.text);
    auto back = base58::decode(c.text);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, bytes);
  }
}

TEST(Base58Codec, RandomRoundTrip) {
  // The fixed seed makes mt19937 repeat the same sequence, so a failing round repeats on the next
  // run.
  std::mt19937 rng(58);
  for (int n = 0; n < 200; ++n) {
    std::vector<std::uint8_t> bytes(rng() % 48);
    // About a quarter of the bytes are forced to zero, so leading zeros, which base58 writes
    // separately as '1' characters, turn up often.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0 : rng());
    auto back = base58::decode(base58::encode(bytes));
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(*back, bytes);
  }
}

TEST(Base58Codec, RefusesCharactersOutsideTheAlphabet) {
  // Offsets count bytes from zero: in "6MkO" the 'O' is at 3. The "\xff" literal is split from "0"
  // because a hex escape would otherwise swallow the digit.
  const struct {
    std::string_view in, text;
  } kCases[] = {
      {"0", "provided string contained invalid character '0' at byte 0"},
      {"6MkO", "provided string contained invalid character 'O' at byte 3"},
      {"abcI1", "provided string contained invalid character 'I' at byte 3"},
      {"l", "provided string contained invalid character 'l' at byte 0"},
      {"ab+l", "provided string contained invalid character '+' at byte 2"},  // first one wins
      {"ab\r", "provided string contained invalid character '\\r' at byte 2"},
      {"x\n", "provided string contained invalid character '\\n' at byte 1"},
      {"'", "provided string contained invalid character '\\'' at byte 0"},
      {std::string_view("a\x7f", 2),
       "provided string contained invalid character '\\u{7f}' at byte 1"},
      {"ab\xc3\xa9", "provided string contained non-ascii character starting at byte 2"},
      {"\xff"
       "0",
       "provided string contained non-ascii character starting at byte 0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = base58::decode(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.text);
  }
}

}  // namespace
}  // namespace parlanx::crypto::encoding
