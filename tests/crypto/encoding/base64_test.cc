#include "crypto/encoding/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace parlanx::crypto::encoding {
namespace {

std::string as_text(const std::vector<std::uint8_t>& v) {
  return {v.begin(), v.end()};
}

TEST(Base64Codec, Rfc4648VectorsBothWays) {
  const struct {
    std::string_view plain, std, url;
  } kCases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},  // the two alphabets differ only here
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.std);
    EXPECT_EQ(base64::encode(c.plain), c.std);
    EXPECT_EQ(base64url::encode(c.plain), c.url);
    // append writes the same text after what the string already holds.
    std::string appended = "prefix:";
    base64url::append(appended,
                      {reinterpret_cast<const std::uint8_t*>(c.plain.data()), c.plain.size()});
    EXPECT_EQ(appended, "prefix:" + std::string(c.url));
    auto s = base64::decode(c.std);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ(as_text(*s), c.plain);
    auto u = base64url::decode(c.url);
    ASSERT_TRUE(u.has_value()) << u.error().text();
    EXPECT_EQ(as_text(*u), c.plain);
  }
}

TEST(Base64Codec, RandomRoundTrip) {
  std::mt19937 rng(64);
  for (int n = 0; n < 300; ++n) {
    std::vector<std::uint8_t> bytes(rng() % 70);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    auto u = base64url::decode(base64url::encode(bytes));
    ASSERT_TRUE(u.has_value());
    ASSERT_EQ(*u, bytes);
    auto s = base64::decode(base64::encode(bytes));
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ(*s, bytes);
  }
}

TEST(Base64UrlCodec, StrictDecodingErrors) {
  const struct {
    std::string_view in, text;
  } kCases[] = {
      // Padding is never allowed, however well placed.
      {"Zg==", "Invalid padding"},
      {"Zm8=", "Invalid padding"},
      // The standard alphabet's symbols are outside this one.
      {"+/+/", "Invalid symbol 43, offset 0."},
      {"ab/d", "Invalid symbol 47, offset 2."},
      {"abcd ", "Invalid symbol 32, offset 4."},
      // A trailing stray byte on a 4n+1 length is named before an earlier bad symbol.
      {"a.cd\n", "Invalid symbol 10, offset 4."},
      {"a.cde", "Invalid symbol 46, offset 1."},
      // "=" inside the text, or after fewer than two symbols of a group, is a bad symbol.
      {"ab=d", "Invalid symbol 61, offset 2."},
      {"Zg==Zg", "Invalid symbol 61, offset 2."},
      {"a===", "Invalid symbol 61, offset 1."},
      {"abcd=", "Invalid symbol 61, offset 4."},
      {"\xc3\xa9", "Invalid symbol 195, offset 0."},
      // One symbol cannot hold a byte.
      {"a", "Invalid input length: 1"},
      {"abcde", "Invalid input length: 5"},
      // Unused low bits of the last symbol must be zero.
      {"Zh", "Invalid last symbol 104, offset 1."},
      {"Zm9", "Invalid last symbol 57, offset 2."},
      {"Zm9vYmF", "Invalid last symbol 70, offset 6."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = base64url::decode(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(Base64StdCodec, RequiresCanonicalPadding) {
  const struct {
    std::string_view in, text;
  } kCases[] = {
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9v-_", "Invalid symbol 45, offset 4."},
      {"Zg===", "Invalid symbol 61, offset 2."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = base64::decode(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.text);
  }
}

}  // namespace
}  // namespace parlanx::crypto::encoding
