/*
 * Pins how words map to coordination patterns and back. The lenient lookup gives an empty optional
 * for a word it does not know, the strict parse turns the same case into an error, and the last
 * table ties a pattern's numeric code, lower-case name and display name together.
 */
#include "korvo_mas/pattern.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace parlanx::korvo_mas {
namespace {

using P = CoordinationPattern;

TEST(CoordinationPattern, Words) {
  // Case and outer white space do not count, but the rest must match as a whole: `Supply-Chain` is
  // found, while `supply chain` with its inner space and `developmentx` are not.
  const struct {
    std::string_view in;
    std::optional<P> out;
  } kCases[] = {
      {"preference", P::Preference},
      {" Jacobi ", P::Preference},
      {"PREFERENCE-AGGREGATION", P::Preference},
      {"cascade", P::Cascade},
      {"beer", P::Cascade},
      {"Supply-Chain", P::Cascade},
      {"supply_chain", P::Cascade},
      {"resource", P::Resource},
      {"fishbanks", P::Resource},
      {"\tallocation\n", P::Resource},
      {"development", P::Development},
      {"DEV", P::Development},
      {"unmapped", P::Unmapped},
      {"unknown", P::Unmapped},
      {"other", P::Unmapped},
      {"\u00a0dev\u2029", P::Development},  // Unicode white space
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"supply chain", std::nullopt},
      {"developmentx", std::nullopt},
      {"d\u00e9v", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_pattern_word(c.in), c.out);
  }
}

TEST(CoordinationPattern, ParseRefusesUnknownWithTheTextAsGiven) {
  EXPECT_EQ(parse_coordination_pattern(" Beer ").value(), P::Cascade);
  for (std::string_view word : {"", " nope ", "dev-ops"}) {
    SCOPED_TRACE(word);
    auto got = parse_coordination_pattern(word);
    ASSERT_FALSE(got.has_value());
    // The message quotes the word untrimmed, so ` nope ` keeps both of its spaces.
    EXPECT_EQ(got.error().text(), "unknown pattern " + std::string(word) +
                                      " (development|preference|cascade|resource|unmapped)");
  }
}

TEST(CoordinationPattern, NamesAndCodes) {
  const struct {
    P p;
    int code;
    std::string_view lower, capital;
  } kCases[] = {
      {P::Preference, 0, "preference", "Preference"},
      {P::Cascade, 1, "cascade", "Cascade"},
      {P::Resource, 2, "resource", "Resource"},
      {P::Development, 3, "development", "Development"},
      {P::Unmapped, 4, "unmapped", "Unmapped"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.lower);
    // The numbers are pinned as well, so reordering the enumerators fails here.
    EXPECT_EQ(static_cast<int>(c.p), c.code);
    EXPECT_EQ(pattern_name(c.p), c.lower);
    EXPECT_EQ(pattern_display_name(c.p), c.capital);
    // A lower-case name reads back as its own pattern.
    EXPECT_EQ(parse_pattern_word(c.lower), c.p);
  }
}

}  // namespace
}  // namespace parlanx::korvo_mas
