/*
 * Checks the UUID generators in two ways: v4_from and v7_from get fixed input and must give exact
 * text, while new_v4 and new_v7 are judged by their version and variant bits, their uniqueness
 * and, for version 7, a timestamp between two clock readings.
 */
#include "crypto/uuid/uuid.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <set>

namespace parlanx::crypto::uuid {
namespace {

TEST(UuidGen, V4TextFormAndBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto u = new_v4();
    EXPECT_EQ(u.version(), 4u);
    auto text = u.to_string();
    ASSERT_EQ(text.size(), kUuidTextLen);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(text[i], '-') << text;
      } else {
        EXPECT_TRUE(std::isdigit(text[i]) || (text[i] >= 'a' && text[i] <= 'f')) << text;
      }
    }
    EXPECT_EQ(text[14], '4') << text;
    // Character 19 is the top digit of byte 8, whose two highest bits are the variant 10, which
    // leaves 8, 9, a or b.
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(UuidGen, V7LayoutFromTimeAndRandom) {
  // RFC 9562's example: 0x017F22E279B0 ms with rand_a 0xCC3 and rand_b 0x18C4DC0C0C07398F.
  const std::array<std::uint8_t, 10> random = {0xfc, 0xc3, 0xd8, 0xc4, 0xdc,
                                               0x0c, 0x0c, 0x07, 0x39, 0x8f};
  // The version replaces the high digit of the first random byte, 0xfc to 0x7c, and the variant
  // overwrites the top two bits of the third, 0xd8 to 0x98.
  auto u = v7_from(0x017F22E279B0ull, random);
  EXPECT_EQ(u.to_string(), "017f22e2-79b0-7cc3-98c4-dc0c0c07398f");
  EXPECT_EQ(u.version(), 7u);
}

TEST(UuidGen, V4FromRandomBytesSetsOnlyVersionAndVariant) {
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xff);
  EXPECT_EQ(v4_from(ones).to_string(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  const std::array<std::uint8_t, 16> zeros{};
  EXPECT_EQ(v4_from(zeros).to_string(), "00000000-0000-4000-8000-000000000000");
}

TEST(UuidGen, V7CarriesTheCurrentTime) {
  using namespace std::chrono;
  auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  auto u = new_v7();
  auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  std::uint64_t ms = 0;
  // The first six bytes hold the milliseconds big-endian, so each step shifts in a lower byte.
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | u.bytes[i];
  EXPECT_GE(ms, static_cast<std::uint64_t>(before));
  EXPECT_LE(ms, static_cast<std::uint64_t>(after));
  EXPECT_EQ(u.version(), 7u);
  EXPECT_EQ(u.bytes[8] & 0xc0, 0x80);
  EXPECT_NE(new_v7(), new_v7());
}

}  // namespace
}  // namespace parlanx::crypto::uuid
