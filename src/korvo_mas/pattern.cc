/*
 * Translates between coordination patterns and text. The two name functions go from pattern to
 * word, while parsing goes through one alias table that `parse_coordination_pattern` wraps to turn
 * a miss into an error.
 */
#include "korvo_mas/pattern.h"

#include <array>
#include <string>
#include <utility>

#include "common/text.h"

namespace parlanx::korvo_mas {

std::string_view pattern_name(CoordinationPattern pattern) {
  switch (pattern) {
    case CoordinationPattern::Preference:
      return "preference";
    case CoordinationPattern::Cascade:
      return "cascade";
    case CoordinationPattern::Resource:
      return "resource";
    case CoordinationPattern::Development:
      return "development";
    case CoordinationPattern::Unmapped:
      return "unmapped";
  }
  // Reached only by a value outside the enumerators. Leaving out a `default` lets compilers warn
  // when a new pattern has no case.
  return "";
}

std::string_view pattern_display_name(CoordinationPattern pattern) {
  switch (pattern) {
    case CoordinationPattern::Preference:
      return "Preference";
    case CoordinationPattern::Cascade:
      return "Cascade";
    case CoordinationPattern::Resource:
      return "Resource";
    case CoordinationPattern::Development:
      return "Development";
    case CoordinationPattern::Unmapped:
      return "Unmapped";
  }
  return "";
}

std::optional<CoordinationPattern> parse_pattern_word(std::string_view text) {
  using P = CoordinationPattern;
  // Keep the size equal to the number of rows: a spare row would be zero-filled to an empty name
  // with `Preference`, and blank input would then match it.
  static constexpr std::array<std::pair<std::string_view, P>, 15> kWords{{
      {"preference", P::Preference},
      {"jacobi", P::Preference},
      {"preference-aggregation", P::Preference},
      {"cascade", P::Cascade},
      {"beer", P::Cascade},
      {"supply-chain", P::Cascade},
      {"supply_chain", P::Cascade},
      {"resource", P::Resource},
      {"fishbanks", P::Resource},
      {"allocation", P::Resource},
      {"development", P::Development},
      {"dev", P::Development},
      {"unmapped", P::Unmapped},
      {"unknown", P::Unmapped},
      {"other", P::Unmapped},
  }};
  // " Supply_Chain " becomes "supply_chain" and selects `Cascade`. Only whole words match, so
  // "pref" finds nothing.
  std::string word = common::text::to_ascii_lower(common::text::trim(text));
  for (const auto& [name, pattern] : kWords)
    if (word == name) return pattern;
  return std::nullopt;
}

std::expected<CoordinationPattern, common::MessageError> parse_coordination_pattern(
    std::string_view text) {
  // The words "unknown" and "other" succeed here as `Unmapped`; only text missing from the table
  // is an error.
  if (auto pattern = parse_pattern_word(text)) return *pattern;
  return std::unexpected(
      common::MessageError{"unknown pattern " + std::string(text) +
                           " (development|preference|cascade|resource|unmapped)"});
}

}  // namespace parlanx::korvo_mas
