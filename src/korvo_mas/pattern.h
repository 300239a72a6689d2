#pragma once
// The coordination patterns (CONVERGE classes) of a `coordinate` run, their names and the words
// that select them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace parlanx::korvo_mas {

/// Codes in declaration order: the scalar engines use 0 to 2, the development engine 3.
enum class CoordinationPattern : std::uint8_t {
  Preference = 0,
  Cascade = 1,
  Resource = 2,
  Development = 3,
  Unmapped = 4,
};

/// pattern_name is the lower-case name printed on the console and in the run report
/// ("preference", ..., "unmapped").
std::string_view pattern_name(CoordinationPattern pattern);

/// pattern_display_name is the capitalised name shown in a live task's text ("Development").
std::string_view pattern_display_name(CoordinationPattern pattern);

/// parse_pattern_word trims Unicode white space, folds ASCII letters to lower case and looks the
/// whole word up among the pattern names and their aliases; anything else is no pattern.
std::optional<CoordinationPattern> parse_pattern_word(std::string_view text);

/// parse_coordination_pattern is the value conversion of `--pattern`: parse_pattern_word, or the
/// error "unknown pattern {} (development|preference|cascade|resource|unmapped)" quoting the text
/// as given.
std::expected<CoordinationPattern, common::MessageError> parse_coordination_pattern(
    std::string_view text);

}  // namespace parlanx::korvo_mas
