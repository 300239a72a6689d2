#include "crypto/ct/ct.h"

#include <gtest/gtest.h>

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
