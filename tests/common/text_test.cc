/*
 * Checks the text helpers by tables of input and expected output: trimming, splitting, UTF-8
 * repair, escaping, hex and percent encoding. Inputs are written as raw bytes where the encoding
 * matters, and the tests share no state. SCOPED_TRACE names the row in a failure, since the EXPECT
 * lines are the same for all rows of a table.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace parlanx::common::text {
namespace {

// White space is recognized by code point, not by byte, so the two- and three-byte forms have to
// be decoded from either end. In the last row the trailing space goes and trimming stops at the
// invalid byte.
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
  // The no-break space and the plain space after it form one separator, so no empty piece appears
  // between "b" and "c".
  EXPECT_EQ(split_whitespace("  a\tb\xC2\xA0 c  "), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(split_whitespace(" \n ").empty());
  // A final newline ends the last line and does not start another, while the blank line in the
  // middle is kept.
  EXPECT_EQ(split_lines("a\r\nb\n\nc\n"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  // A carriage return counts only as part of "\r\n"; alone it is ordinary text.
  EXPECT_EQ(split_lines("a\rb"), (std::vector<std::string_view>{"a\rb"}));
  EXPECT_TRUE(split_lines("").empty());
  // One newline ends one empty line, whereas the empty string above has no lines at all.
  EXPECT_EQ(split_lines("\n"), (std::vector<std::string_view>{""}));
}

// A cut-off but so far valid sequence gives one replacement character. Where the second byte
// already rules the sequence out, each byte is replaced by itself: after ED only 80 to 9F may
// follow, so ED A0 80 yields three, and after F4 only 80 to 8F, so F4 90 80 80 yields four.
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
    // Decoding changes the input exactly when it is invalid, so the same table also serves
    // is_valid_utf8.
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

  // The literal is split because a hex escape takes as many hex digits as follow, and "b" is one.
  const std::string s =
      "a\xE2\x82\xAC"
      "b";  // a, euro sign (3 bytes), b
  // The string has 5 bytes, with the euro sign at 1 to 3. A limit of 3 would cut it, so the result
  // backs up to 1; a limit of 4 falls just after it, and 100 is past the end and returns
  // everything.
  EXPECT_EQ(truncate_to_boundary(s, 0), "");
  EXPECT_EQ(truncate_to_boundary(s, 1), "a");
  EXPECT_EQ(truncate_to_boundary(s, 3), "a");
  EXPECT_EQ(truncate_to_boundary(s, 4), "a\xE2\x82\xAC");
  EXPECT_EQ(truncate_to_boundary(s, 100), s);
}

TEST(Text, Hex) {
  // The explicit length is needed because the first byte is NUL. Encoding writes lower case, while
  // decoding accepts both cases.
  EXPECT_EQ(hex_encode(std::string_view("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(hex_decode("00FFa0"), (std::vector<std::uint8_t>{0x00, 0xff, 0xa0}));
  // Empty input succeeds with no bytes, unlike an odd number of digits or a non-hex digit, which
  // give no value.
  EXPECT_EQ(hex_decode(""), std::vector<std::uint8_t>{});
  EXPECT_FALSE(hex_decode("abc").has_value());
  EXPECT_FALSE(hex_decode("zz").has_value());
}

// The display forms the system's texts use. Each is one style of append_escaped; the expected
// texts are those each form has always produced.
TEST(Text, EscapedStyles) {
  const EscapeStyle config{.quote = '"', .short_forms = kTabLineReturn, .del_is_control = false};
  const EscapeStyle wire{};
  // Decoding changes two things: U+0085 is seen as a control and escaped, and an invalid byte
  // becomes U+FFFD. Without it both pass through as bytes.
  const EscapeStyle json{.decode_utf8 = true};
  // A NUL quote means no surrounding quotes, and then quotes and backslashes in the text are not
  // escaped either.
  const EscapeStyle log_plain{
      .quote = '\0', .control = EscapeStyle::Control::Hex2, .short_forms = kTabLineReturn};
  const EscapeStyle log_quoted{.control = EscapeStyle::Control::Hex2,
                               .short_forms = kTabLineReturn};
  // Literals such as "esc\x1b" "del" are split so that the "d" is not read as another hex digit.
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
    // Cast so that the trace shows a number; a NUL or an escape character would print as nothing
    // useful.
    SCOPED_TRACE(static_cast<int>(c.in));
    // A view of exactly one char, which needs no terminator and so works for NUL too.
    EXPECT_EQ(escaped(std::string_view(&c.in, 1), character), c.out);
  }
}

// The literal forms: a JSON string, CEL's string and bytes, and the quoted texts of error
// messages that escape the quote and the backslash and keep the rest as they are.
TEST(Text, EscapedLiteralStyles) {
  using C = EscapeStyle::Control;
  const EscapeStyle json{
      .control = C::Unicode4, .short_forms = kJsonShortForms, .del_is_control = false};
  const EscapeStyle cel{.control = C::Hex2, .short_forms = kTabLineReturn};
  // Differs from `cel` only in bytes from 0x80 up: é becomes \xc3\xa9 instead of being copied.
  const EscapeStyle cel_bytes{
      .control = C::Hex2, .short_forms = kTabLineReturn, .high_bytes_are_control = true};
  // Raw leaves controls as they are, but the short forms still apply, so a tab becomes \t while a
  // NUL is copied.
  const EscapeStyle message{.control = C::Raw, .short_forms = kTabLineReturn};
  // With no short forms either, only the quote and the backslash are escaped.
  const EscapeStyle bare{.control = C::Raw, .short_forms = {}};
  const struct {
    std::string in;
    std::string json, cel, cel_bytes, message, bare;
  } kCases[] = {
      {std::string("a\0b", 3), "\"a\\u0000b\"", "\"a\\x00b\"", "\"a\\x00b\"",
       std::string("\"a\0b\"", 5), std::string("\"a\0b\"", 5)},
      {"t\tn\nr\r", "\"t\\tn\\nr\\r\"", "\"t\\tn\\nr\\r\"", "\"t\\tn\\nr\\r\"", "\"t\\tn\\nr\\r\"",
       "\"t\tn\nr\r\""},
      {"b\bf\f", "\"b\\bf\\f\"", "\"b\\x08f\\x0c\"", "\"b\\x08f\\x0c\"", "\"b\bf\f\"",
       "\"b\bf\f\""},
      {"q\"b\\", "\"q\\\"b\\\\\"", "\"q\\\"b\\\\\"", "\"q\\\"b\\\\\"", "\"q\\\"b\\\\\"",
       "\"q\\\"b\\\\\""},
      {"e\x1b"
       "d\x7f",
       "\"e\\u001bd\x7f\"", "\"e\\x1bd\\x7f\"", "\"e\\x1bd\\x7f\"",
       "\"e\x1b"
       "d\x7f\"",
       "\"e\x1b"
       "d\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\"", "\"caf\xC3\xA9\"", "\"caf\\xc3\\xa9\"", "\"caf\xC3\xA9\"",
       "\"caf\xC3\xA9\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escaped(c.in, json), c.json);
    EXPECT_EQ(escaped(c.in, cel), c.cel);
    EXPECT_EQ(escaped(c.in, cel_bytes), c.cel_bytes);
    EXPECT_EQ(escaped(c.in, message), c.message);
    EXPECT_EQ(escaped(c.in, bare), c.bare);
  }
}

TEST(Text, PercentEncoding) {
  // Printable encodes '%' and bytes outside printable ASCII, so spaces and '/' stay. Unreserved
  // also encodes those, but keeps '~'. Form writes a space as '+' and therefore has to write '+'
  // as %2B; it keeps '*' and encodes '~'.
  const struct {
    std::string in;
    std::string printable, unreserved, form;
  } kCases[] = {
      {"a-z_0.9~*", "a-z_0.9~*", "a-z_0.9~%2A", "a-z_0.9%7E*"},
      {"a b+c", "a b+c", "a%20b%2Bc", "a+b%2Bc"},
      {"100%/?", "100%25/?", "100%25%2F%3F", "100%25%2F%3F"},
      {"\n\x7f\xC3\xA9", "%0A%7F%C3%A9", "%0A%7F%C3%A9", "%0A%7F%C3%A9"},
      {"", "", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_encoded(c.in, PercentKeep::Printable), c.printable);
    EXPECT_EQ(percent_encoded(c.in, PercentKeep::Unreserved), c.unreserved);
    EXPECT_EQ(percent_encoded(c.in, PercentKeep::Form), c.form);
    // The round trip works without the plus option because this form never contains a bare '+'.
    EXPECT_EQ(percent_decoded(c.unreserved), c.in);
  }
  // A '%' without two hex digits stays as written; '+' is a space only where asked.
  const struct {
    std::string_view in;
    std::string plain, plus_is_space;
  } kDecoded[] = {
      {"%4a%4A", "JJ", "JJ"},     {"%", "%", "%"},       {"%4", "%4", "%4"},
      {"%zz1", "%zz1", "%zz1"},   {"a+b", "a+b", "a b"}, {"%2B+", "++", "+ "},
      {"50%%41", "50%A", "50%A"},
  };
  for (const auto& c : kDecoded) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_decoded(c.in), c.plain);
    EXPECT_EQ(percent_decoded(c.in, true), c.plus_is_space);
  }
}

}  // namespace
}  // namespace parlanx::common::text
