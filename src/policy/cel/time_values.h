#pragma once
// Timestamps and durations: their text forms, calendar fields and time zones.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "policy/cel/value.h"

namespace parlanx::policy::cel {

/// The range of timestamps: 0001-01-01T00:00:00Z to 9999-12-31T23:59:59.999999999Z.
inline constexpr std::int64_t kMinTimestampSeconds = -62135596800;
inline constexpr std::int64_t kMaxTimestampSeconds = 253402300799;

bool in_range(Timestamp t);

/// parse_timestamp reads RFC 3339 text ("2009-02-13T23:31:30Z", "...30.5+01:00"); nullopt
/// when the text is malformed or outside the timestamp range.
std::optional<Timestamp> parse_timestamp(std::string_view text);

/// format_timestamp writes RFC 3339 in UTC, with 0, 3, 6 or 9 fraction digits.
std::string format_timestamp(Timestamp t);

/// parse_duration reads a sequence of decimal numbers with units h, m, s, ms, us (or µs), ns,
/// with an optional sign in front ("1h30m", "-1.5h", "0"); nullopt when malformed or when it
/// does not fit in a duration.
std::optional<Duration> parse_duration(std::string_view text);

/// format_duration writes seconds with 0, 3, 6 or 9 fraction digits and "s" ("-1.500s").
std::string format_duration(Duration d);

/// Calendar fields of a timestamp seen in a time zone.
struct CivilTime {
  std::int64_t year = 1970;
  int month = 1;        // 1..12
  int day = 1;          // 1..31
  int day_of_week = 4;  // 0 = Sunday
  int day_of_year = 0;  // 0-based
  int hour = 0, minute = 0, second = 0;
  int millisecond = 0;
};

/// civil_time gives the calendar fields of `t` in the zone `tz`: "UTC", a fixed offset
/// ("+05:30", "-02:00", "02:00") or a zone name of the system's time zone database
/// ("Australia/Sydney"); nullopt for an unknown zone.
std::optional<CivilTime> civil_time(Timestamp t, std::string_view tz);

}  // namespace parlanx::policy::cel
