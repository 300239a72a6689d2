#include "korvo_mas/engines/classification.h"

#include <gtest/gtest.h>

namespace parlanx::korvo_mas::engines {
namespace {

using P = CoordinationPattern;

TEST(InferPatternClass, ClassLinesAndKeywords) {
  const struct {
    std::string_view text;
    std::optional<P> want;
  } kCases[] = {
      {"CLASS=cascade", P::Cascade},
      {"CLASS cascade", P::Cascade},
      {"class Beer", P::Cascade},
      {"  CLASS jacobi  \r\nrest", P::Preference},
      {"intro text\nCLASS=fishbanks, because", P::Resource},
      {"CLASS foo", P::Unmapped},
      {"CLASS ,; resource", P::Resource},
      {"CLASS ;\nCLASS preference", P::Preference},
      {"CLASS \u3000\tdev", P::Development},  // Unicode white space separates too
      // Not class lines: wrong case, too short, prefix without separator.
      {"Class cascade", P::Cascade},                // keyword "cascade" decides
      {"Class cascade\nstock quota", P::Resource},  // keywords: 1 cascade vs 2 resource
      {"CLASS\nretailer", P::Cascade},
      {"CLASSIC stock", P::Resource},
      // A class line beats any keyword count.
      {"stock quota renewable\nclass other", P::Unmapped},
      // Keyword counting.
      {"stock and pipeline", std::nullopt},  // tie
      {"", std::nullopt},
      {"nothing relevant here", std::nullopt},
      {"Supply Chain retailer", P::Cascade},
      {"stocks stocks stocks pipeline retailer", P::Cascade},  // a phrase counts once
      {"Shared Score with NEIGHBOR", P::Preference},
      {"lambda quota preference", P::Resource},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(infer_pattern_class(c.text), c.want);
  }
}

TEST(InferPatternClass, KeywordHitsCountEachPhraseOnce) {
  constexpr std::string_view kPhrases[] = {"stock", "quota"};
  EXPECT_EQ(count_keyword_hits("stock stock stocks", kPhrases), 1u);
  EXPECT_EQ(count_keyword_hits("quota-stock", kPhrases), 2u);
  EXPECT_EQ(count_keyword_hits("", kPhrases), 0u);
}

}  // namespace
}  // namespace parlanx::korvo_mas::engines
