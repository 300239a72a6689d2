#include "common/text.h"

#include <gtest/gtest.h>

namespace parlanx::common::text {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpace) {
  const struct {
    std::string_view in;
    std::string_view out;
  } kCases[] = {
      {"  a b \t\r\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},              // U+00A0, U+3000
      {"\xC2\x85\xE2\x80\xA8y\xE2\x80\x89", "y"},  // U+0085, U+2028, U+2009
      {"\xE2\x80\x8Bz", "\xE2\x80\x8Bz"},          // U+200B is not white space
      {"\x0B\x0C", ""},
      {"", ""},
      {"\xFF ", "\xFF"},  // a stray byte is kept
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim(c.in), c.out);
  }
  EXPECT_EQ(trim_start(" a "), "a ");
  EXPECT_EQ(trim_end(" a "), " a");
}

TEST(Text, SplitWhitespaceAndLines) {
  EXPECT_EQ(split_whitespace("  a\tb\xC2\xA0 c  "), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(split_whitespace(" \n ").empty());
  EXPECT_EQ(split_lines("a\r\nb\n\nc\n"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(split_lines("a\rb"), (std::vector<std::string_view>{"a\rb"}));
  EXPECT_TRUE(split_lines("").empty());
  EXPECT_EQ(split_lines("\n"), (std::vector<std::string_view>{""}));
}

TEST(Text, LossyDecodingReplacesMaximalSubparts) {
  const struct {
    std::string_view in;
    std::string_view out;
  } kCases[] = {
      {"ok \xC3\xA9", "ok \xC3\xA9"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                          // truncated: one replacement
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: each byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {"a\xFF", "a\xEF\xBF\xBD"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(from_utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Text, EscapeControlsShowsThemVisibly) {
  const struct {
    std::string_view in;
    std::string_view out;
  } kCases[] = {
      {"plain did:key:z6Mk \u00e9 \\n kept", "plain did:key:z6Mk \u00e9 \\n kept"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {std::string_view("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"c1 \u009b31m \u0085", "c1 \\u{9b}31m \\u{85}"},
      {"bad \xff\xc3", "bad \\xff\\xc3"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escape_controls(c.in), c.out);
  }
}

TEST(Text, CaseAndBoundaries) {
  EXPECT_TRUE(eq_ignore_ascii_case("Claude-Code", "claude-CODE"));
  EXPECT_FALSE(eq_ignore_ascii_case("\xC3\xA9", "\xC3\x89"));  // only ASCII folds
  EXPECT_FALSE(eq_ignore_ascii_case("a", "ab"));
  EXPECT_EQ(to_ascii_lower("AbC\xC3\x89"), "abc\xC3\x89");
  EXPECT_EQ(to_ascii_upper("abc"), "ABC");

  const std::string s =
      "a\xE2\x82\xAC"
      "b";  // a, euro sign (3 bytes), b
  EXPECT_EQ(truncate_to_boundary(s, 0), "");
  EXPECT_EQ(truncate_to_boundary(s, 1), "a");
  EXPECT_EQ(truncate_to_boundary(s, 3), "a");
  EXPECT_EQ(truncate_to_boundary(s, 4), "a\xE2\x82\xAC");
  EXPECT_EQ(truncate_to_boundary(s, 100), s);
}

TEST(Text, Hex) {
  EXPECT_EQ(hex_encode(std::string_view("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(hex_decode("00FFa0"), (std::vector<std::uint8_t>{0x00, 0xff, 0xa0}));
  EXPECT_EQ(hex_decode(""), std::vector<std::uint8_t>{});
  EXPECT_FALSE(hex_decode("abc").has_value());
  EXPECT_FALSE(hex_decode("zz").has_value());
}

}  // namespace
}  // namespace parlanx::common::text
