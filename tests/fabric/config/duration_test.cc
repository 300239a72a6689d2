// Duration strings, structured durations and the numeric-character table behind the parser.
#include "fabric/config/duration.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "test_util.h"

namespace parlanx::fabric::config {
namespace {

using testing::ErrorCase;

TEST(DurationString, Parses) {
  // Parts are added up, so 1h30m is 3600 + 1800 = 5400 seconds and a unit may repeat. White space
  // may stand around a part or between a number and its unit. Nanoseconds carry: 999,999,999 + 1
  // turns one second into two. A year is 31,556,926 seconds, not 365 whole days.
  const struct {
    std::string_view in;
    Duration out;
  } kCases[] = {
      {"1h30m", Duration::seconds(5400)},
      {"1h 30m", Duration::seconds(5400)},
      {"1 h30 m", Duration::seconds(5400)},
      {" 90m\t", Duration::seconds(5400)},
      {"90m\u3000", Duration::seconds(5400)},  // ideographic space is white space too
      {"250ms", Duration{0, 250'000'000}},
      {"1500ms", Duration{1, 500'000'000}},
      {"1y", Duration::seconds(31556926)},
      {"1m1m", Duration::seconds(120)},
      {"1s999999999ns1ns", Duration::seconds(2)},
      {"3us", Duration{0, 3000}},
      {"2w1d", Duration::seconds(2 * 604800 + 86400)},
      {"600000000y", Duration::seconds(600000000ull * 31556926ull)},
      {"18446744073709551615s", Duration::seconds(UINT64_MAX)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto d = parse_duration_string(c.in);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(*d, c.out);
  }
}

TEST(DurationString, Errors) {
  constexpr std::string_view kEmpty = "cannot parse integer from empty string";
  constexpr std::string_view kFormat =
      "missing time duration format, must be multiples of `[0-9]+(ns|us|ms|[smhdwy])`";
  constexpr std::string_view kTooLarge = "number is too large to fit in target type";
  // A number must come first, so a sign or a bare unit is reported as an empty integer, while
  // digits without a known unit give the format message. Two overflow texts differ by a word: one
  // is for a number that does not fit 64 bits by itself, the other for a product or sum that does
  // not, such as 600,000,000,000 years or a nanosecond carry on top of the largest second count.
  const ErrorCase kCases[] = {
      {"", kEmpty},
      {"   ", kEmpty},
      {"h", kEmpty},
      {"h1", kEmpty},
      {"+10s", kEmpty},
      {"-10s", kEmpty},
      {"10", kFormat},
      {"1.5h", kFormat},
      {"1H", kFormat},
      {"10s-", kFormat},
      {"5sec", kFormat},
      {"1\u00B2s", "invalid digit found in string"},  // superscript two groups as numeric
      {"1\u0663s", "invalid digit found in string"},  // Arabic-Indic three
      {"18446744073709551616s", "number too large to fit in target type"},
      {"600000000000y", kTooLarge},
      {"18446744073709551615s1s", kTooLarge},
      {"18446744073709551615s999999999ns1ns", kTooLarge},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto d = parse_duration_string(c.in);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), c.out);
  }
}

TEST(DurationString, WritesLargestExactUnitAndReadsBack) {
  // The writer picks the largest unit that divides the span exactly: 5400 s is not a whole number
  // of hours, so it becomes 90m, and 90 s stays in seconds. Zero is divisible by every unit and
  // therefore takes the largest, giving "0y".
  const struct {
    Duration in;
    std::string_view out;
  } kCases[] = {
      {Duration::seconds(5400), "90m"},     {Duration{0, 250'000'000}, "250ms"},
      {Duration::seconds(86400), "1d"},     {Duration{}, "0y"},
      {Duration::seconds(60), "1m"},        {Duration::seconds(90), "90s"},
      {Duration::seconds(3600), "1h"},      {Duration::seconds(7 * 86400), "1w"},
      {Duration{1, 500'000'000}, "1500ms"}, {Duration{0, 1}, "1ns"},
      {Duration::seconds(31556926), "1y"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(format_duration_string(c.in), c.out);
    // Reading the text back must restore the exact value, so the writer may not round.
    EXPECT_EQ(parse_duration_string(c.out), c.in);
  }
  // The longest spans are written in nanoseconds, a count past what a reader takes back.
  EXPECT_EQ(format_duration_string(Duration{UINT64_MAX, 999'999'999}),
            "18446744073709551615999999999ns");
}

// A record with one member of each duration form, to see the readers' errors in place.
struct Timed {
  // Takes the string form, such as "1h30m"; it may be left out of the input.
  Duration every;
  // Takes the structured form with secs and nanos; both null and a missing key leave it empty.
  std::optional<Duration> reload;
};
const json::RecordSpec<Timed>& json_spec(json::Tag<Timed>) {
  // Built once, on the first call, and kept for the whole run, because the function hands out a
  // reference to it.
  static const auto spec =
      json::RecordSpec<Timed>("struct Timed")
          .defaulted("every", &Timed::every, read_duration_string)
          .optional_defaulted("reload", &Timed::reload, read_structured_duration);
  return spec;
}

TEST(DurationJson, ReadersAndErrors) {
  // Nanoseconds above one second are carried: 1 s plus 1,500,000,000 ns becomes 2 s and
  // 500,000,000 ns.
  auto t = testing::read_ok<Timed>(R"({"every":"1h30m","reload":{"secs":1,"nanos":1500000000}})");
  EXPECT_EQ(t.every, Duration::seconds(5400));
  EXPECT_EQ(t.reload, (Duration{2, 500'000'000}));
  // The structured form may also be an array of seconds and nanoseconds: 1 s + 2.5 s = 3.5 s.
  EXPECT_EQ(testing::read_ok<Timed>(R"({"reload":[1,2500000000]})").reload,
            (Duration{3, 500'000'000}));
  EXPECT_FALSE(testing::read_ok<Timed>(R"({"reload":null})").reload.has_value());

  // A string that fails to parse has the parser's message placed inside the JSON error. The
  // structured form refuses unknown keys and needs both members, and a carry past the largest
  // second count is an error, not a wrap to zero.
  const ErrorCase kCases[] = {
      {R"({"every":5})", "invalid type: integer `5`, expected string at line 1 column 10"},
      {R"({"every":"1.5h"})",
       "invalid value: string \"missing time duration format, must be multiples of "
       "`[0-9]+(ns|us|ms|[smhdwy])`\", expected string at line 1 column 15"},
      {R"({"every":""})",
       "invalid value: string \"cannot parse integer from empty string\", expected string at "
       "line 1 column 11"},
      {R"({"reload":{"secs":5,"nanos":0,"x":1}})",
       "unknown field `x`, expected `secs` or `nanos` at line 1 column 33"},
      {R"({"reload":{"secs":1}})", "missing field `nanos` at line 1 column 20"},
      {R"({"reload":"5s"})",
       "invalid type: string \"5s\", expected struct Duration at line 1 column 14"},
      {R"({"reload":{"secs":18446744073709551615,"nanos":1000000000}})",
       "overflow deserializing Duration at line 1 column 58"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(testing::error_of<Timed>(c.in), c.out);
  }
}

// The numeric table is generated from the Unicode database; check it against the installed
// copy, code point by code point.
TEST(NumericTable, MatchesUnicodeData) {
  std::ifstream in("/usr/share/unicode/UnicodeData.txt");
  // The data file belongs to the system and may be absent; the test is then skipped, not failed.
  if (!in) GTEST_SKIP() << "UnicodeData.txt not installed";
  // One flag for each code point up to U+10FFFF. Code points the file does not list stay false, so
  // the table must call them non-numeric too.
  std::vector<bool> numeric(0x110000, false);
  std::string line;
  long range_first = -1;
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string cp_text, name, category;
    // Fields are separated by semicolons; the first three are the code point in hex, the name and
    // the general category.
    std::getline(ss, cp_text, ';');
    std::getline(ss, name, ';');
    std::getline(ss, category, ';');
    long cp = std::stol(cp_text, nullptr, 16);
    bool is_num = category == "Nd" || category == "Nl" || category == "No";
    // Large blocks are listed as a pair of lines, First and Last, instead of one line per
    // character. The first line just records where the block starts; the second fills the whole
    // span.
    if (name.ends_with(", First>")) {
      range_first = cp;
      continue;
    }
    // An ordinary line is a range of one, so the loop below serves both cases.
    long first = name.ends_with(", Last>") ? range_first : cp;
    for (long c = first; c <= cp; ++c) numeric[c] = is_num;
  }
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (is_numeric_char(c) != numeric[c]) {
      ADD_FAILURE() << "code point " << std::hex << static_cast<std::uint32_t>(c);
      // Stops at the first mismatch, since a table that is off by one entry could otherwise report
      // a flood of failures.
      break;
    }
  }
}

}  // namespace
}  // namespace parlanx::fabric::config
