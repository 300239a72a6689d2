#pragma once
// Durations of the configuration records and their two text forms: the duration string
// ("1h30m", "250ms") and the structured object {"secs":…,"nanos":…}.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/read.h"
#include "fabric/config/write.h"

namespace parlanx::fabric::config {

/// A non-negative span of time: whole seconds and the nanoseconds below one second.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  static constexpr Duration seconds(std::uint64_t s) { return {s, 0}; }
  static constexpr Duration millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
  }
  bool is_zero() const { return secs == 0 && nanos == 0; }
  /// total_nanos is the whole span in nanoseconds.
  unsigned __int128 total_nanos() const {
    return static_cast<unsigned __int128>(secs) * 1'000'000'000u + nanos;
  }
  auto operator<=>(const Duration&) const = default;
};

/// is_numeric_char tells whether `cp` is numeric in Unicode (general category Nd, Nl or No).
bool is_numeric_char(char32_t cp);

/// parse_duration_string reads a duration string: white space anywhere is dropped, then groups
/// of a count and a unit (ns, us, ms, s, m, h, d, w, y) are summed. The error is the parser's
/// own text ("cannot parse integer from empty string", ...).
std::expected<Duration, std::string> parse_duration_string(std::string_view text);

/// format_duration_string writes the span as one count in the largest unit that divides it
/// exactly ("90m", "250ms"); zero is "0y".
std::string format_duration_string(Duration d);

/// read_duration_string is the field reader of a duration-string member: a JSON string
/// ("invalid type: ..., expected string" otherwise) whose parse errors read
/// "invalid value: string \"{error}\", expected string".
json::Result<Duration> read_duration_string(json::Source& s);

/// read_structured_duration is the field reader of a seconds-and-nanoseconds member: an object
/// of exactly `secs` and `nanos` (or an array of the two); nanoseconds of a second or more
/// carry into the seconds ("overflow deserializing Duration" when that overflows).
json::Result<Duration> read_structured_duration(json::Source& s);

/// debug_text of an optional duration: Some(90m) or None.
std::string debug_text(const std::optional<Duration>& d);

/// The JSON values of both forms.
json::Value duration_string_value(Duration d);
json::Value structured_duration_value(Duration d);

}  // namespace parlanx::fabric::config
