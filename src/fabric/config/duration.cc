/*
 * Converts durations between the Duration record and its two JSON forms, a string of counted units
 * and an object of seconds and nanoseconds. parse_duration_string does the grammar and the
 * arithmetic, and read_duration_string wraps it for JSON members. format_duration_string goes the
 * other way with a single unit, so "1h30m" is read but "90m" is written. Both readers carry
 * surplus nanoseconds into the seconds and report overflow instead of wrapping.
 */
#include "fabric/config/duration.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <vector>

#include "common/text.h"

namespace parlanx::fabric::config {

namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// is_numeric_char searches this table by halves, so the ranges must be sorted by first and must
// not overlap. Both ends of a range are inclusive.
constexpr Range kNumeric[] = {
#include "fabric/config/numeric_ranges.inc"
};

constexpr std::uint64_t kNanosPerSec = 1'000'000'000;

constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kPosOverflow = "number too large to fit in target type";
constexpr std::string_view kFormat =
    "missing time duration format, must be multiples of `[0-9]+(ns|us|ms|[smhdwy])`";
constexpr std::string_view kTooLarge = "number is too large to fit in target type";

}  // namespace

bool is_numeric_char(char32_t cp) {
  // upper_bound finds the first range that starts after cp, so only the range just before it can
  // contain cp. When there is none before it, cp lies below the whole table.
  auto it = std::upper_bound(std::begin(kNumeric), std::end(kNumeric), cp,
                             [](char32_t c, const Range& r) { return c < r.first; });
  if (it == std::begin(kNumeric)) return false;
  --it;
  return cp <= it->last;
}

std::expected<Duration, std::string> parse_duration_string(std::string_view text) {
  // Decode, dropping white space; bytes that are not UTF-8 stand for themselves and are not
  // numeric, so they end up in a unit and fail there.
  std::vector<char32_t> chars;
  for (std::size_t i = 0; i < text.size();) {
    auto d = ::parlanx::common::text::decode_utf8_char(text.substr(i));
    if (d.length == 0) {
      chars.push_back(0xFFFD);
      ++i;
      continue;
    }
    // White space is gone before the text is split into groups, so it does not separate counts: "1
    // 0 s" reads as 10 seconds.
    if (!::parlanx::common::text::is_white_space(d.code_point)) chars.push_back(d.code_point);
    i += d.length;
  }

  std::uint64_t secs = 0;
  std::uint64_t nanos = 0;
  std::size_t i = 0;
  // The body runs at least once, so empty or blank text reaches the count check and fails there
  // instead of passing as zero. Each pass takes one count and one unit: "1h30m" adds 3600, then
  // 1800, for 5400 seconds.
  do {
    // The count: a run of numeric characters.
    std::size_t count_start = i;
    while (i < chars.size() && is_numeric_char(chars[i])) ++i;
    std::size_t count_end = i;
    // The unit: a run of other characters.
    std::u32string unit;
    while (i < chars.size() && !is_numeric_char(chars[i])) unit.push_back(chars[i++]);

    // Only the first group can lack a count, as in "h5" or empty text. A later group starts where
    // the unit loop stopped, which is at a numeric character.
    if (count_start == count_end) return std::unexpected(std::string(kEmpty));
    std::uint64_t count = 0;
    for (std::size_t k = count_start; k < count_end; ++k) {
      char32_t c = chars[k];
      // Numeric characters beyond ASCII, such as Arabic-Indic digits, belong to the count run but
      // are refused here, so they give a digit error and not a unit error.
      if (c < U'0' || c > U'9') return std::unexpected(std::string(kInvalidDigit));
      std::uint64_t digit = c - U'0';
      // The test comes before the multiplication so that count * 10 + digit cannot wrap. With a
      // maximum of 18446744073709551615, a count of 1844674407370955161 can still take a 5 but not
      // a 6.
      if (count > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
        return std::unexpected(std::string(kPosOverflow));
      count = count * 10 + digit;
    }

    std::uint64_t add_secs = 0;
    std::uint64_t add_nanos = 0;
    auto multiply = [&](std::uint64_t factor) -> bool {
      if (count > std::numeric_limits<std::uint64_t>::max() / factor) return false;
      add_secs = count * factor;
      return true;
    };
    // Units below a second are split by division, which cannot overflow: 1500ms gives 1 second and
    // 500000000 nanoseconds. The remainder stays below one second, and the single carry further
    // down relies on that.
    if (unit == U"ns") {
      add_secs = count / kNanosPerSec;
      add_nanos = count % kNanosPerSec;
    } else if (unit == U"us") {
      add_secs = count / 1'000'000;
      add_nanos = (count % 1'000'000) * 1000;
    } else if (unit == U"ms") {
      add_secs = count / 1000;
      add_nanos = (count % 1000) * 1'000'000;
    } else if (unit == U"s") {
      add_secs = count;
    } else if (unit == U"m" || unit == U"h" || unit == U"d" || unit == U"w" || unit == U"y") {
      // A "y" is 31556926 seconds, which is more than 365d (31536000). These factors must match
      // those in format_duration_string, or written text would read back as another span.
      std::uint64_t factor = unit == U"m"   ? 60
                             : unit == U"h" ? 3600
                             : unit == U"d" ? 86400
                             : unit == U"w" ? 604800
                                            : 31556926;
      if (!multiply(factor)) return std::unexpected(std::string(kTooLarge));
    } else {
      // A bare number such as "15" also ends here, with an empty unit: there is no default unit,
      // not even for "0".
      return std::unexpected(std::string(kFormat));
    }

    if (secs > std::numeric_limits<std::uint64_t>::max() - add_secs)
      return std::unexpected(std::string(kTooLarge));
    secs += add_secs;
    nanos += add_nanos;
    // Both addends are below one second, so the sum is below two and one subtraction is enough.
    // The carry needs its own overflow check because secs may already be at the maximum.
    if (nanos >= kNanosPerSec) {
      nanos -= kNanosPerSec;
      if (secs == std::numeric_limits<std::uint64_t>::max())
        return std::unexpected(std::string(kTooLarge));
      ++secs;
    }
  } while (i < chars.size());
  return Duration{secs, static_cast<std::uint32_t>(nanos)};
}

std::string format_duration_string(Duration d) {
  // The total needs 128 bits: secs can use all 64, and it is multiplied by a billion.
  unsigned __int128 total = d.total_nanos();
  if (total == 0) return "0y";
  static constexpr std::pair<std::string_view, std::uint64_t> kUnits[] = {
      {"y", 31556926 * kNanosPerSec},
      {"w", 604800 * kNanosPerSec},
      {"d", 86400 * kNanosPerSec},
      {"h", 3600 * kNanosPerSec},
      {"m", 60 * kNanosPerSec},
      {"s", kNanosPerSec},
      {"ms", 1'000'000},
      {"us", 1000},
      {"ns", 1},
  };
  // The units run from largest to smallest and the first exact divisor wins, so their order
  // decides the text. 5400 seconds is no whole number of y, w, d or h and becomes "90m"; 1.5
  // seconds becomes "1500ms".
  for (const auto& [name, size] : kUnits) {
    if (total % size != 0) continue;
    unsigned __int128 count = total / size;
    std::string digits;
    // std::to_string has no 128-bit overload, so the digits are taken lowest first and then
    // reversed. The total is not zero here, so there is at least one digit.
    while (count > 0) {
      digits.push_back(static_cast<char>('0' + static_cast<int>(count % 10)));
      count /= 10;
    }
    std::reverse(digits.begin(), digits.end());
    return digits + std::string(name);
  }
  return "0y";  // not reached: every span is a whole number of nanoseconds
}

json::Result<Duration> read_duration_string(json::Source& s) {
  auto text = s.read_string("string");
  if (!text) return std::unexpected(std::move(text.error()));
  auto d = parse_duration_string(*text);
  // The string quoted in this message is the parser's error, not the text that was read.
  if (!d) return std::unexpected(json::invalid_value(json::describe_string(d.error()), "string"));
  return *d;
}

namespace {
// Holds the pair as read, before the carry, when nanos may still be a second or more.
struct SecsNanos {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
};
const json::RecordSpec<SecsNanos>& secs_nanos_spec() {
  static const auto spec = json::RecordSpec<SecsNanos>("struct Duration")
                               .required("secs", &SecsNanos::secs)
                               .required("nanos", &SecsNanos::nanos)
                               .deny_unknown_fields()
                               .length_expectation("struct Duration");
  return spec;
}
}  // namespace

json::Result<Duration> read_structured_duration(json::Source& s) {
  SecsNanos raw;
  if (auto r = secs_nanos_spec().read(s, raw); !r) return std::unexpected(std::move(r.error()));
  // nanos has 32 bits, so the carry is at most 4. For example, secs 1 with nanos 2500000000 gives
  // 3 seconds and 500000000 nanoseconds.
  std::uint64_t carry = raw.nanos / kNanosPerSec;
  if (raw.secs > std::numeric_limits<std::uint64_t>::max() - carry)
    return std::unexpected(json::custom_error("overflow deserializing Duration"));
  return Duration{raw.secs + carry, static_cast<std::uint32_t>(raw.nanos % kNanosPerSec)};
}

std::string debug_text(const std::optional<Duration>& d) {
  return d ? "Some(" + format_duration_string(*d) + ")" : "None";
}

json::Value duration_string_value(Duration d) {
  return json::Value(format_duration_string(d));
}

json::Value structured_duration_value(Duration d) {
  return json::Value(json::Value::Object{
      {"secs", json::Value(json::Number::from_unsigned(d.secs))},
      {"nanos", json::Value(json::Number::from_unsigned(d.nanos))},
  });
}

}  // namespace parlanx::fabric::config
