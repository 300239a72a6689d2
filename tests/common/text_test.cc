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

// The display forms the system's texts use. Each is one style of append_escaped; the expected
// texts are those each form has always produced.
TEST(Text, EscapedStyles) {
  const EscapeStyle config{.quote = '"', .nul_short = false, .del_is_control = false};
  const EscapeStyle wire{};
  const EscapeStyle json{.decode_utf8 = true};
  const EscapeStyle log_plain{
      .quote = '\0', .control = EscapeStyle::Control::Hex2, .nul_short = false};
  const EscapeStyle log_quoted{.control = EscapeStyle::Control::Hex2, .nul_short = false};
  const struct {
    std::string in;
    std::string config, wire, json, log_plain, log_quoted;
  } kCases[] = {
      {std::string("a\0b", 3), "\"a\\u{0}b\"", "\"a\\0b\"", "\"a\\0b\"", "a\\x00b", "\"a\\x00b\""},
      {"tab\there\nnl\rcr", "\"tab\\there\\nnl\\rcr\"", "\"tab\\there\\nnl\\rcr\"",
       "\"tab\\there\\nnl\\rcr\"", "tab\\there\\nnl\\rcr", "\"tab\\there\\nnl\\rcr\""},
      {"q\"uo'te\\bs", "\"q\\\"uo'te\\\\bs\"", "\"q\\\"uo'te\\\\bs\"", "\"q\\\"uo'te\\\\bs\"",
       "q\"uo'te\\bs", "\"q\\\"uo'te\\\\bs\""},
      {"esc\x1b"
       "del\x7f",
       "\"esc\\u{1b}del\x7f\"", "\"esc\\u{1b}del\\u{7f}\"", "\"esc\\u{1b}del\\u{7f}\"",
       "esc\\x1bdel\\x7f", "\"esc\\x1bdel\\x7f\""},
      {"caf\xC3\xA9 \xC2\x85 c1", "\"caf\xC3\xA9 \xC2\x85 c1\"", "\"caf\xC3\xA9 \xC2\x85 c1\"",
       "\"caf\xC3\xA9 \\u{85} c1\"", "caf\xC3\xA9 \xC2\x85 c1", "\"caf\xC3\xA9 \xC2\x85 c1\""},
      {"bad\xff"
       "byte",
       "\"bad\xff"
       "byte\"",
       "\"bad\xff"
       "byte\"",
       "\"bad\xEF\xBF\xBD"
       "byte\"",
       "bad\xff"
       "byte",
       "\"bad\xff"
       "byte\""},
      {"", "\"\"", "\"\"", "\"\"", "", "\"\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escaped(c.in, config), c.config);
    EXPECT_EQ(escaped(c.in, wire), c.wire);
    EXPECT_EQ(escaped(c.in, json), c.json);
    EXPECT_EQ(escaped(c.in, log_plain), c.log_plain);
    EXPECT_EQ(escaped(c.in, log_quoted), c.log_quoted);
  }
  // One character in single quotes: the single quote is escaped, the double quote is not.
  const EscapeStyle character{.quote = '\''};
  const struct {
    char in;
    std::string_view out;
  } kChars[] = {{'\0', "'\\0'"},       {'\t', "'\\t'"},  {'\'', "'\\''"},
                {'"', "'\"'"},         {'\\', "'\\\\'"}, {'\x1b', "'\\u{1b}'"},
                {'\x7f', "'\\u{7f}'"}, {'a', "'a'"},     {'\xe9', "'\xe9'"}};
  for (const auto& c : kChars) {
    SCOPED_TRACE(static_cast<int>(c.in));
    EXPECT_EQ(escaped(std::string_view(&c.in, 1), character), c.out);
  }
}

}  // namespace
}  // namespace parlanx::common::text
