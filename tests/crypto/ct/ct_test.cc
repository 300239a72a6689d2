#include "crypto/ct/ct.h"

#include <gtest/gtest.h>

#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace parlanx::crypto::ct {
namespace {

TEST(CtEqual, ComparesContentAndLength) {
  const struct {
    std::string a, b;
    bool equal;
  } kCases[] = {
      {"", "", true},
      {"mac-tag", "mac-tag", true},
      {"mac-tag", "mac-taG", false},  // last byte differs
      {"Xac-tag", "mac-tag", false},  // first byte differs
      {"mac", "mac-tag", false},      // a prefix is not equal
      {"", "x", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},  // embedded NUL is compared
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(ct_equal(std::string_view(c.a), std::string_view(c.b)), c.equal);
    std::vector<std::uint8_t> a(c.a.begin(), c.a.end()), b(c.b.begin(), c.b.end());
    EXPECT_EQ(ct_equal(a, b), c.equal);
  }
}

TEST(CtEqual, FindsOneDifferingBitAtEveryPosition) {
  // Lengths around the eight-byte words the compare reads, at an odd offset so no word is
  // aligned: one flipped bit anywhere, in the top or the bottom bit of its byte, is a difference.
  for (std::size_t len : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 64u, 71u}) {
    std::vector<std::uint8_t> a(len + 1), b(len + 1);
    for (std::size_t i = 0; i <= len; ++i) a[i] = b[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const std::span<const std::uint8_t> sa(a.data() + 1, len), sb(b.data() + 1, len);
    EXPECT_TRUE(ct_equal(sa, sb)) << len;
    for (std::size_t i = 1; i <= len; ++i) {
      for (std::uint8_t bit : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
        b[i] ^= bit;
        EXPECT_FALSE(ct_equal(sa, sb)) << "length " << len << " byte " << i - 1;
        b[i] ^= bit;
      }
    }
    b[0] ^= 0xff;  // a byte outside the compared span does not count
    EXPECT_TRUE(ct_equal(sa, sb)) << len;
  }
}

TEST(SecureWipe, ZeroesExactlyTheGivenBytes) {
  // Lengths around the word and vector widths, at an odd offset into the buffer.
  for (std::size_t len : {1u, 7u, 8u, 15u, 16u, 31u, 32u, 33u, 112u, 413u}) {
    SCOPED_TRACE(len);
    std::vector<std::uint8_t> buf(len + 2, 0xa5);
    secure_wipe(buf.data() + 1, len);
    EXPECT_EQ(buf.front(), 0xa5);
    EXPECT_EQ(buf.back(), 0xa5);
    for (std::size_t i = 1; i <= len; ++i) ASSERT_EQ(buf[i], 0) << "byte " << i;
  }
  secure_wipe(nullptr, 0);  // nothing to wipe is not a fault
}

TEST(SecretBytes, PrintsRedactedAndComparesByValue) {
  SecretBytes key(std::string_view("hunter2-super-secret"));
  std::ostringstream os;
  os << key;
  EXPECT_EQ(os.str(), "<redacted>");
  EXPECT_EQ(key.view(), "hunter2-super-secret");

  SecretBytes copy = key;
  EXPECT_EQ(copy, key);
  SecretBytes moved = std::move(copy);
  EXPECT_EQ(moved, key);
  EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from secret holds nothing
  EXPECT_NE(moved, SecretBytes(std::string_view("hunter2-super-secreT")));

  moved = SecretBytes(std::string_view("other"));
  EXPECT_EQ(moved.view(), "other");

  // A buffer of a given length starts zeroed and is filled in place.
  SecretBytes filled(std::size_t{4});
  EXPECT_TRUE(filled.equals(std::vector<std::uint8_t>{0, 0, 0, 0}));
  filled.mutable_bytes()[3] = 7;
  EXPECT_TRUE(filled.equals(std::vector<std::uint8_t>{0, 0, 0, 7}));
  EXPECT_FALSE(filled.equals(std::vector<std::uint8_t>{0, 0, 7}));
}

}  // namespace
}  // namespace parlanx::crypto::ct
