/*
 * Turns timestamps and durations into text and back, and breaks a timestamp into calendar fields
 * for a zone. Dates go through a day count since 1970, so parsing, formatting and the zone rules
 * share one pair of calendar conversions. A named zone is read from a TZif file into a table of
 * transitions, with an optional POSIX rule for times past the last one, and then stays in a
 * mutex-guarded cache. Malformed text, out-of-range values and unknown zones come back as nullopt.
 */
#include "policy/cel/time_values.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/env.h"

namespace parlanx::policy::cel {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at its end. For 1970-01-01 this gives y = 1969, era 4, yoe 369, doy 306 and doe
  // 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Undoes the steps of days_from_civil: shift the count, split off the 400-year era of 146097 days,
// then find year, month and day. Day 0 gives doe 135080, yoe 369, doy 306 and mp 10, which is
// January 1, with the year raised to 1970.
void civil_from_days(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Leap days are taken out before dividing by 365, so the last day of a leap year does not spill
  // into the next: doe 1460 becomes 1459 and gives year 3, not 4.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

bool is_leap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Rounds toward negative infinity, where plain division rounds toward zero. One second before the
// epoch, floor_div(-1, 86400) is -1, so the time lands on the previous day with 86399 seconds left
// over.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Reads exactly `n` decimal digits at `pos`.
bool digits(std::string_view s, std::size_t& pos, int n, int& out) {
  if (pos + static_cast<std::size_t>(n) > s.size()) return false;
  out = 0;
  for (int i = 0; i < n; ++i) {
    const char c = s[pos + static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += static_cast<std::size_t>(n);
  return true;
}

// nanos must be 0..999999999. Padding to nine digits first keeps leading zeros: 5000000 becomes
// 005000000 and is cut to .005.
std::string fraction_digits(std::int64_t nanos) {
  if (nanos == 0) return "";
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%09lld", static_cast<long long>(nanos));
  std::string f(buf);
  if (nanos % 1'000'000 == 0)
    f.resize(3);
  else if (nanos % 1'000 == 0)
    f.resize(6);
  return "." + f;
}

// ---- Time zones --------------------------------------------------------------------------

// A POSIX TZ rule ("AEST-10AEDT,M10.1.0,M4.1.0/3"), the footer of a TZif file, used past the
// file's last transition.
struct PosixRule {
  std::int32_t std_offset = 0;  // seconds east of UTC
  bool has_dst = false;
  std::int32_t dst_offset = 0;
  struct Date {
    char kind = 'M';  // 'J' (1..365, no leap day), 'D' (0..365), 'M' (month.week.day)
    // For 'M' these are month, week (5 meaning the last) and weekday with 0 as Sunday; the other
    // kinds use only a.
    int a = 0, b = 0, c = 0;
    std::int32_t time = 7200;  // seconds after local midnight
  } start, end;
};

// Steps over a zone abbreviation without keeping it, since only offsets are needed. The bracketed
// form may hold digits and signs, as in <+03>-3.
bool parse_posix_name(std::string_view s, std::size_t& pos) {
  if (pos < s.size() && s[pos] == '<') {
    const auto close = s.find('>', pos);
    if (close == std::string_view::npos) return false;
    pos = close + 1;
    return true;
  }
  const std::size_t begin = pos;
  while (pos < s.size() && ((s[pos] >= 'A' && s[pos] <= 'Z') || (s[pos] >= 'a' && s[pos] <= 'z')))
    ++pos;
  return pos - begin >= 3;
}

// [+-]hh[:mm[:ss]] as seconds.
bool parse_posix_time(std::string_view s, std::size_t& pos, std::int32_t& out) {
  int sign = 1;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) sign = s[pos++] == '-' ? -1 : 1;
  int part = 0, parts[3] = {0, 0, 0};
  for (; part < 3; ++part) {
    const std::size_t begin = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - begin < 3)
      parts[part] = parts[part] * 10 + (s[pos++] - '0');
    if (pos == begin) return false;
    if (part == 2 || pos >= s.size() || s[pos] != ':') break;
    ++pos;
  }
  out = sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
  return true;
}

bool parse_posix_number(std::string_view s, std::size_t& pos, int& out) {
  const std::size_t begin = pos;
  out = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - begin < 4)
    out = out * 10 + (s[pos++] - '0');
  return pos > begin;
}

bool parse_posix_date(std::string_view s, std::size_t& pos, PosixRule::Date& d) {
  if (pos >= s.size()) return false;
  if (s[pos] == 'M') {
    ++pos;
    d.kind = 'M';
    if (!parse_posix_number(s, pos, d.a) || pos >= s.size() || s[pos++] != '.') return false;
    if (!parse_posix_number(s, pos, d.b) || pos >= s.size() || s[pos++] != '.') return false;
    if (!parse_posix_number(s, pos, d.c)) return false;
    if (d.a < 1 || d.a > 12 || d.b < 1 || d.b > 5 || d.c > 6) return false;
  } else if (s[pos] == 'J') {
    ++pos;
    d.kind = 'J';
    if (!parse_posix_number(s, pos, d.a) || d.a < 1 || d.a > 365) return false;
  } else {
    d.kind = 'D';
    if (!parse_posix_number(s, pos, d.a) || d.a > 365) return false;
  }
  if (pos < s.size() && s[pos] == '/') {
    ++pos;
    if (!parse_posix_time(s, pos, d.time)) return false;
  }
  return true;
}

std::optional<PosixRule> parse_posix_rule(std::string_view s) {
  PosixRule r;
  std::size_t pos = 0;
  std::int32_t off = 0;
  if (!parse_posix_name(s, pos) || !parse_posix_time(s, pos, off)) return std::nullopt;
  // POSIX counts offsets west of UTC as positive, so the sign is turned: AEST-10 parses to -36000
  // and is stored as 36000.
  r.std_offset = -off;
  if (pos == s.size()) return r;
  if (!parse_posix_name(s, pos)) return std::nullopt;
  r.has_dst = true;
  r.dst_offset = r.std_offset + 3600;
  if (pos < s.size() && s[pos] != ',') {
    if (!parse_posix_time(s, pos, off)) return std::nullopt;
    r.dst_offset = -off;
  }
  if (pos == s.size()) {  // no rule given: the historical US rule
    r.start = {'M', 3, 2, 0, 7200};
    r.end = {'M', 11, 1, 0, 7200};
    return r;
  }
  if (s[pos++] != ',' || !parse_posix_date(s, pos, r.start)) return std::nullopt;
  if (pos >= s.size() || s[pos++] != ',' || !parse_posix_date(s, pos, r.end)) return std::nullopt;
  if (pos != s.size()) return std::nullopt;
  return r;
}

// Day number (days since the epoch) on which a rule date falls in `year`.
std::int64_t rule_day(const PosixRule::Date& d, std::int64_t year) {
  const std::int64_t jan1 = days_from_civil(year, 1, 1);
  switch (d.kind) {
    case 'J':
      // J days skip February 29, so from J60, March 1, a leap year needs one day more; D days
      // count it.
      return jan1 + d.a - 1 + ((is_leap(year) && d.a >= 60) ? 1 : 0);
    case 'D':
      return jan1 + d.a;
    default: {
      const std::int64_t first = days_from_civil(year, d.a, 1);
      // Adding 11 rather than 4 keeps the sum positive for days before 1970, where % gives results
      // down to -6.
      const int first_wday = static_cast<int>(((first % 7) + 11) % 7);  // 1970-01-01 was a Thursday
      // Moves to the first wanted weekday, then on by whole weeks. For M10.1.0 in 2024, October 1
      // is a Tuesday, so (0 - 2 + 7) % 7 = 5 gives Sunday October 6. Week 5 can pass the end of
      // the month, and the loop then steps back to the last such weekday.
      std::int64_t day = first + ((d.c - first_wday + 7) % 7) + 7 * (d.b - 1);
      while (day >= first + days_in_month(year, d.a)) day -= 7;
      return day;
    }
  }
}

std::int32_t rule_offset(const PosixRule& r, std::int64_t utc) {
  if (!r.has_dst) return r.std_offset;
  std::int64_t y;
  int m, d;
  civil_from_days(floor_div(utc + r.std_offset, 86400), y, m, d);
  // Start is given in standard local time, end in daylight local time.
  const std::int64_t start = rule_day(r.start, y) * 86400 + r.start.time - r.std_offset;
  // For EST5EDT, an end at 02:00 daylight time is 7200 + 14400 = 21600, or 06:00 UTC.
  const std::int64_t end = rule_day(r.end, y) * 86400 + r.end.time - r.dst_offset;
  // South of the equator daylight time spans the new year, so start comes after end and the test
  // is turned round: daylight time holds except from end up to start.
  const bool dst = start < end ? (utc >= start && utc < end) : !(utc >= end && utc < start);
  return dst ? r.dst_offset : r.std_offset;
}

// One parsed zone. transitions is ascending and runs parallel to kinds, whose entries index both
// offsets and is_dst; parse_tzif refuses data that breaks this, and offset_at relies on it without
// checks.
struct Zone {
  std::vector<std::int64_t> transitions;
  std::vector<std::uint8_t> kinds;  // index into offsets, one per transition
  std::vector<std::int32_t> offsets;
  std::vector<bool> is_dst;
  std::optional<PosixRule> footer;

  std::int32_t offset_at(std::int64_t utc) const {
    if (transitions.empty() || utc < transitions.front()) {
      if (transitions.empty() && footer) return rule_offset(*footer, utc);
      for (std::size_t i = 0; i < offsets.size(); ++i) {
        if (!is_dst[i]) return offsets[i];
      }
      return offsets.empty() ? 0 : offsets[0];
    }
    // Without a footer the lookup below ends at the last transition, whose offset then holds for
    // all later times.
    if (utc >= transitions.back() && footer) return rule_offset(*footer, utc);
    // upper_bound finds the first transition after utc, so the one before it is in force, and a
    // time equal to a transition already has the new offset. Times before the first transition
    // have returned above, so the index cannot fall below 0.
    const auto it = std::upper_bound(transitions.begin(), transitions.end(), utc);
    return offsets[kinds[static_cast<std::size_t>(it - transitions.begin()) - 1]];
  }
};

// The caller must have checked that len bytes exist at pos. Four-byte values pass through int32 so
// that offsets west of UTC keep their sign: FF FF B9 B0 reads as -18000.
std::int64_t read_be(const std::string& data, std::size_t pos, int len) {
  std::uint64_t v = 0;
  for (int i = 0; i < len; ++i)
    v = (v << 8) | static_cast<unsigned char>(data[pos + static_cast<std::size_t>(i)]);
  if (len == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return static_cast<std::int64_t>(v);
}

// Parses TZif data (RFC 8536), preferring the 64-bit block of version 2 and later.
std::optional<Zone> parse_tzif(const std::string& data) {
  auto header = [&](std::size_t at, std::int64_t(&counts)[6]) {
    if (data.size() < at + 44 || data.compare(at, 4, "TZif") != 0) return false;
    for (int i = 0; i < 6; ++i)
      counts[i] = read_be(data, at + 20 + 4 * static_cast<std::size_t>(i), 4);
    // Refusing negative and very large counts bounds the size arithmetic in block_len.
    for (auto c : counts) {
      if (c < 0 || c > 100000) return false;
    }
    return true;
  };
  std::int64_t c[6];
  if (!header(0, c)) return std::nullopt;
  const char version = data[4];
  std::size_t pos = 44;
  int time_len = 4;
  // Captures c by reference, so it measures the block whose header was read last; tl is the width
  // of a time, 4 or 8 bytes.
  auto block_len = [&](int tl) {
    return static_cast<std::size_t>(c[3] * tl + c[3] + c[4] * 6 + c[5] + c[2] * (tl + 4) + c[1] +
                                    c[0]);
  };
  if (version >= '2') {
    pos += block_len(4);
    if (!header(pos, c)) return std::nullopt;
    pos += 44;
    time_len = 8;
  }
  // This one check covers the reads of transitions, kinds and types below, which do none of their
  // own.
  if (data.size() < pos + block_len(time_len)) return std::nullopt;
  const std::int64_t timecnt = c[3], typecnt = c[4];
  if (typecnt == 0) return std::nullopt;
  Zone z;
  for (std::int64_t i = 0; i < timecnt; ++i)
    z.transitions.push_back(read_be(data, pos + static_cast<std::size_t>(i * time_len), time_len));
  pos += static_cast<std::size_t>(timecnt * time_len);
  for (std::int64_t i = 0; i < timecnt; ++i) {
    const auto k = static_cast<std::uint8_t>(data[pos + static_cast<std::size_t>(i)]);
    if (k >= typecnt) return std::nullopt;
    z.kinds.push_back(k);
  }
  pos += static_cast<std::size_t>(timecnt);
  for (std::int64_t i = 0; i < typecnt; ++i) {
    z.offsets.push_back(
        static_cast<std::int32_t>(read_be(data, pos + static_cast<std::size_t>(i * 6), 4)));
    z.is_dst.push_back(data[pos + static_cast<std::size_t>(i * 6) + 4] != 0);
  }
  if (!std::is_sorted(z.transitions.begin(), z.transitions.end())) return std::nullopt;
  if (time_len == 8) {
    // pos is past the times and kinds, 9 bytes for each transition, so the rest of the block leads
    // to the footer.
    pos += block_len(8) - static_cast<std::size_t>(timecnt * 9);
    if (pos < data.size() && data[pos] == '\n') {
      const auto close = data.find('\n', pos + 1);
      if (close != std::string::npos && close > pos + 1)
        z.footer = parse_posix_rule(std::string_view(data).substr(pos + 1, close - pos - 1));
    }
  }
  return z;
}

// A zone name is path-like ("America/St_Johns"): letters, digits, '_', '+' and '-' in parts
// separated by '/', none of them "." or "..", so it can only name a file under the zone
// directory.
bool valid_zone_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '/' || name.back() == '/') return false;
  std::size_t part_len = 0;
  for (const char ch : name) {
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                    (ch >= '0' && ch <= '9') || ch == '_' || ch == '+' || ch == '-' || ch == '/';
    if (!ok) return false;
    if (ch == '/') {
      if (part_len == 0) return false;
      part_len = 0;
    } else {
      ++part_len;
    }
  }
  return name.find("..") == std::string_view::npos;
}

// Returns a shared immutable zone, or null when the name is malformed or the file is absent or
// does not parse. Failures are not cached, so a missing file is looked for again at the next call,
// while a cached zone stays as first read even if the file or TZDIR changes.
std::shared_ptr<const Zone> load_zone(std::string_view name) {
  if (!valid_zone_name(name)) return nullptr;
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const Zone>, std::less<>> cache;
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(name); it != cache.end()) return it->second;
  }
  auto dir = platform::get_env("TZDIR");
  std::ifstream in(
      (dir && !dir->empty() ? *dir : std::string("/usr/share/zoneinfo")) + "/" + std::string(name),
      std::ios::binary);
  if (!in) return nullptr;
  std::ostringstream buf;
  buf << in.rdbuf();
  auto zone = parse_tzif(buf.str());
  if (!zone) return nullptr;
  auto shared = std::make_shared<const Zone>(*std::move(zone));
  // The lock is not held during the file read, so two threads may load one zone at once; emplace
  // keeps the first entry, and the later thread returns its own copy.
  std::lock_guard lock(mu);
  cache.emplace(std::string(name), shared);  // only real zones are kept, so the cache stays small
  return shared;
}

// "+05:30", "-02:00" or "02:00" as seconds east of UTC.
std::optional<std::int32_t> fixed_offset(std::string_view tz) {
  int sign = 1;
  std::size_t pos = 0;
  if (!tz.empty() && (tz[0] == '+' || tz[0] == '-')) {
    sign = tz[0] == '-' ? -1 : 1;
    pos = 1;
  }
  int h = 0, m = 0;
  if (!digits(tz, pos, 2, h) || pos >= tz.size() || tz[pos++] != ':' || !digits(tz, pos, 2, m) ||
      pos != tz.size())
    return std::nullopt;
  if (h > 23 || m > 59) return std::nullopt;
  return sign * (h * 3600 + m * 60);
}

}  // namespace

bool in_range(Timestamp t) {
  return t.seconds >= kMinTimestampSeconds && t.seconds <= kMaxTimestampSeconds && t.nanos >= 0 &&
         t.nanos < kNanosPerSecond;
}

std::optional<Timestamp> parse_timestamp(std::string_view s) {
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!digits(s, pos, 4, year) || pos >= s.size() || s[pos++] != '-') return std::nullopt;
  if (!digits(s, pos, 2, month) || pos >= s.size() || s[pos++] != '-') return std::nullopt;
  if (!digits(s, pos, 2, day) || pos >= s.size() || (s[pos] != 'T' && s[pos] != 't'))
    return std::nullopt;
  ++pos;
  if (!digits(s, pos, 2, hour) || pos >= s.size() || s[pos++] != ':') return std::nullopt;
  if (!digits(s, pos, 2, minute) || pos >= s.size() || s[pos++] != ':') return std::nullopt;
  if (!digits(s, pos, 2, second)) return std::nullopt;
  // The month is tested before days_in_month uses it as an index. A leap second, 60, is refused.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) ||
      hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n == 9) return std::nullopt;
      nanos = nanos * 10 + (s[pos++] - '0');
      ++n;
    }
    if (n == 0) return std::nullopt;
    // A fraction of .5 has been read as 5 with n = 1, and eight more steps scale it to 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else {
    auto off = fixed_offset(s.substr(pos));
    // fixed_offset also takes a bare 02:00, which is not allowed here.
    if (!off || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
    offset = *off;
    pos = s.size();
  }
  if (pos != s.size()) return std::nullopt;
  Timestamp t{
      days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset,
      static_cast<std::int32_t>(nanos)};
  // The offset can carry a valid date out of range: 0001-01-01T00:00:00+01:00 is an hour before
  // the minimum.
  if (!in_range(t)) return std::nullopt;
  return t;
}

std::string format_timestamp(Timestamp t) {
  std::int64_t y;
  int m, d;
  const std::int64_t days = floor_div(t.seconds, 86400);
  const std::int64_t secs = t.seconds - days * 86400;
  civil_from_days(days, y, m, d);
  char buf[48];
  std::snprintf(buf, sizeof(buf), "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(y), m,
                d, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60));
  return std::string(buf) + fraction_digits(t.nanos) + "Z";
}

// Adds up pairs of number and unit as nanoseconds in 128 bits, and applies the sign to the sum:
// 1h30m gives 5400000000000.
std::optional<Duration> parse_duration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{0};
  if (s.empty()) return std::nullopt;
  __int128 total = 0;
  // One more than INT64_MAX, so that the most negative duration can be read; the last check
  // refuses that size without a minus sign.
  const __int128 kLimit = static_cast<__int128>(INT64_MAX) + 1;
  while (!s.empty()) {
    __int128 whole = 0, frac = 0, scale = 1;
    std::size_t i = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i++] - '0');
      any = true;
      if (whole > kLimit) return std::nullopt;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (scale < static_cast<__int128>(1'000'000'000'000'000'000LL)) {
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
        ++i;
        any = true;
      }
    }
    if (!any) return std::nullopt;
    s.remove_prefix(i);
    static constexpr struct {
      std::string_view name;
      std::int64_t nanos;
    } kUnits[] = {{"ns", 1},
                  {"us", 1000},
                  {"\xc2\xb5s", 1000},
                  {"\xce\xbcs", 1000},
                  {"ms", 1'000'000},
                  {"s", kNanosPerSecond},
                  {"m", 60 * kNanosPerSecond},
                  {"h", 3600 * kNanosPerSecond}};
    std::int64_t unit = 0;
    // The first match wins, so ms must come before m: 5ms would otherwise match m and leave a
    // stray s.
    for (const auto& u : kUnits) {
      if (s.starts_with(u.name)) {
        unit = u.nanos;
        s.remove_prefix(u.name.size());
        break;
      }
    }
    if (unit == 0) return std::nullopt;
    // The fraction is cut to whole nanoseconds in each part: 1.5h adds 5 * 3600000000000 / 10 to
    // one hour, and 1.5ns counts as 1ns.
    total += whole * unit + frac * unit / scale;
    if (total > kLimit) return std::nullopt;
  }
  if (negative) total = -total;
  if (total > INT64_MAX || total < INT64_MIN) return std::nullopt;
  return Duration{static_cast<std::int64_t>(total)};
}

std::string format_duration(Duration d) {
  const bool negative = d.nanos < 0;
  // Negating INT64_MIN would overflow, so one is added before the negation and again after it as
  // unsigned.
  const auto magnitude = negative ? static_cast<std::uint64_t>(-(d.nanos + 1)) + 1
                                  : static_cast<std::uint64_t>(d.nanos);
  std::string out = negative ? "-" : "";
  out += std::to_string(magnitude / kNanosPerSecond);
  out += fraction_digits(static_cast<std::int64_t>(magnitude % kNanosPerSecond));
  return out + "s";
}

// Shifts the instant by the zone's offset and splits the local seconds into a day number and a
// time of day. An empty name means UTC, and a fixed offset is tried before the zone files, so
// 02:00 is not looked up as a name.
std::optional<CivilTime> civil_time(Timestamp t, std::string_view tz) {
  std::int64_t offset = 0;
  if (tz.empty() || tz == "UTC" || tz == "Z") {
    offset = 0;
  } else if (auto fixed = fixed_offset(tz)) {
    offset = *fixed;
  } else if (auto zone = load_zone(tz)) {
    offset = zone->offset_at(t.seconds);
  } else {
    return std::nullopt;
  }
  const std::int64_t local = t.seconds + offset;
  const std::int64_t days = floor_div(local, 86400);
  const std::int64_t secs = local - days * 86400;
  CivilTime c;
  int m, d;
  civil_from_days(days, c.year, m, d);
  c.month = m;
  c.day = d;
  c.day_of_week = static_cast<int>(((days % 7) + 11) % 7);
  c.day_of_year = static_cast<int>(days - days_from_civil(c.year, 1, 1));
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.millisecond = t.nanos / 1'000'000;
  return c;
}

}  // namespace parlanx::policy::cel
