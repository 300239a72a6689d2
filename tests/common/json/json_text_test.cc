// The tokenizer: syntax errors with their places, strings, numbers and nesting.
#include <gtest/gtest.h>

#include <string>

#include "common/json/read.h"

namespace parlanx::common::json {
namespace {

// Feeds short inputs to the parser and checks the tree it builds, or the exact message and place
// when it refuses. The error helper writes an accepted value back out, so a row that should have
// failed shows what was read. Later tests cover string decoding, the kind a number is stored as,
// the nesting limit, and the writer, whose output is parsed again and must give an equal tree. The
// last test covers the wording used for values in type errors.
std::string error_of(std::string_view text) {
  auto r = parse(text);
  return r ? std::string("ok: ") + write_compact(*r) : r.error().text();
}

TEST(JsonText, SyntaxErrorsCarryTheirPlace) {
  const struct {
    std::string_view in;
    std::string_view out;
  } kCases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":x}", "expected value at line 1 column 6"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"\\ude00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud83dx\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud83d\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 6"},
      {"\"\\u1", "EOF while parsing a string at line 1 column 4"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\n  x", "trailing characters at line 3 column 3"},
      {"[\n1,\n\"a\nb\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at "
       "line 4 column 0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(error_of(c.in), c.out);
  }
}

TEST(JsonText, StringsDecodeEscapesAndSurrogatePairs) {
  // An escaped surrogate pair becomes one code point: d83d and de00 give 10000 + (3d << 10) + 200
  // = 1f600 in hex, written as four UTF-8 bytes.
  const struct {
    std::string_view in;
    // A view with an explicit length is needed for the row holding a zero byte; built from a plain
    // literal, it would end before that byte.
    std::string_view out;
  } kCases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\u0000")", std::string_view("\0", 1)},
      {"\"\xE2\x82\xAC raw\"", "\xE2\x82\xAC raw"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto v = parse(c.in);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(v->as_string(), c.out);
  }
}

TEST(JsonText, NumbersKeepTheirKind) {
  // Whole numbers stay integers up to 2^64 - 1 and down to INT64_MIN; one step beyond either end
  // they become floats. So do -0, since an integer cannot keep its sign, and 1E2, because of its
  // exponent. A value too small for a double reads as zero, while 1e400 is an error above.
  const struct {
    std::string_view in;
    Number out;
  } kCases[] = {
      {"0", Number::from_unsigned(0)},
      {"18446744073709551615", Number::from_unsigned(18446744073709551615ull)},
      {"18446744073709551616", Number::from_float(18446744073709551616.0)},
      {"-1", Number::from_signed(-1)},
      {"-9223372036854775808", Number::from_signed(INT64_MIN)},
      {"-9223372036854775809", Number::from_float(-9223372036854775809.0)},
      {"-0", Number::from_float(-0.0)},
      {"2.5", Number::from_float(2.5)},
      {"1E2", Number::from_float(100.0)},
      {"1e-400", Number::from_float(0.0)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto v = parse(c.in);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(v->as_number(), c.out);
  }
}

TEST(JsonText, NestingIsLimitedTo128Levels) {
  std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse(ok));
  std::string deep = std::string(129, '[') + std::string(129, ']');
  // Fails on the bracket that opens level 129, before any closing bracket is read.
  EXPECT_EQ(error_of(deep), "recursion limit exceeded at line 1 column 129");
}

TEST(JsonText, ValuesKeepDocumentOrderAndRepeatedKeys) {
  auto v = parse(R"({"b":1,"a":[true,null,"x"],"b":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write_compact(*v), R"({"b":1,"a":[true,null,"x"],"b":2})");
  // Both b members stay in the tree, and a lookup gives the later one: 2, not 1.
  EXPECT_EQ(v->find("b")->as_number(), Number::from_unsigned(2));
}

TEST(JsonText, WritesCompactText) {
  Value v(Value::Object{
      {"s", Value("tab\t esc\x1b quote\" slash/ \xC3\xA9 del\x7f")},
      {"n", Value(Value::Array{Value(Number::from_float(1.0)), Value(Number::from_signed(-2)),
                               Value(nullptr), Value(false)})}});
  // Control characters are escaped, with the short form where there is one; the slash, the byte 7f
  // and non-ASCII text go out as they are.
  EXPECT_EQ(write_compact(v),
            "{\"s\":\"tab\\t esc\\u001b quote\\\" slash/ \xC3\xA9 del\x7f\","
            "\"n\":[1.0,-2,null,false]}");
  auto back = parse(write_compact(v));
  ASSERT_TRUE(back);
  // Equality relies on 1.0 being written with its fraction; written as 1 it would read back as an
  // integer.
  EXPECT_EQ(*back, v);
}

TEST(JsonText, DescribesFoundValues) {
  // A whole value keeps a .0 so that it still looks like a float. The exponent form starts at
  // 1e16, while 1e15 is written out in full; on the small side 0.001 is plain and 1.5e-7 is not.
  const struct {
    double in;
    std::string_view out;
  } kFloats[] = {{1.0, "1.0"},
                 {2.5, "2.5"},
                 {-0.0, "-0.0"},
                 {1e300, "1e300"},
                 {1.5e-7, "1.5e-7"},
                 {0.001, "0.001"},
                 {1e15, "1000000000000000.0"},
                 {1e16, "1e16"},
                 {123456.789, "123456.789"}};
  for (const auto& c : kFloats) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(format_float(c.in), c.out);
  }
  EXPECT_EQ(describe(Value("a\"b\n\x1b")), "string \"a\\\"b\\n\\u{1b}\"");
  EXPECT_EQ(describe(Value(Number::from_signed(-5))), "integer `-5`");
  // Containers are described by kind alone, without their contents.
  EXPECT_EQ(describe(Value(Value::Array{})), "sequence");
  EXPECT_EQ(describe(Value(Value::Object{})), "map");
}

}  // namespace
}  // namespace parlanx::common::json
