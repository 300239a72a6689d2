// The standard functions and operators, and the well-known messages.
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/text.h"
#include "policy/cel/plan.h"
#include "policy/cel/time_values.h"

namespace parlanx::policy::cel::plan {

namespace {

using K = Value::Kind;
using P = Param;

// The factor between the two time forms: a Timestamp splits into seconds and nanos, a Duration is
// a single count of nanoseconds.
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Shared by the signed and the unsigned operators: unsigned arithmetic reports overflow too,
// instead of wrapping.
Value overflow() {
  return Value::error("integer overflow");
}

// A value as error texts quote it: at most 64 bytes of its rendering, so that a long text in the
// input cannot blow up an error (or the log line that carries it).
std::string quoted(const Value& v) {
  constexpr std::size_t kMaxQuoted = 64;
  std::string s = v.debug_string();
  if (s.size() <= kMaxQuoted) return s;
  // The dots are added after the cut, so they mark a shortened rendering and the result can be
  // slightly longer than kMaxQuoted.
  return std::string(common::text::truncate_to_boundary(s, kMaxQuoted)) + "...";
}
Value range_error(std::string_view what) {
  return Value::error("range error: " + std::string(what));
}

// ---- Arithmetic --------------------------------------------------------------------------

Value add_int(const Value* a, const Node&) {
  // The builtin reports a sum that does not fit without the undefined behaviour of signed
  // overflow, so INT64_MAX + 1 becomes an error value. As in the other implementations, a[0] and
  // a[1] are read unchecked because Evaluator::call has already matched their kinds.
  std::int64_t r;
  if (__builtin_add_overflow(a[0].as_int(), a[1].as_int(), &r)) return overflow();
  return Value::int64(r);
}
Value sub_int(const Value* a, const Node&) {
  std::int64_t r;
  if (__builtin_sub_overflow(a[0].as_int(), a[1].as_int(), &r)) return overflow();
  return Value::int64(r);
}
Value mul_int(const Value* a, const Node&) {
  std::int64_t r;
  if (__builtin_mul_overflow(a[0].as_int(), a[1].as_int(), &r)) return overflow();
  return Value::int64(r);
}
// The quotient is cut toward zero, so -7 / 2 gives -3.
Value div_int(const Value* a, const Node&) {
  const std::int64_t x = a[0].as_int(), y = a[1].as_int();
  if (y == 0) return Value::error("division by zero");
  // The true quotient is 2^63, one more than INT64_MAX. C++ leaves that division undefined and on
  // some processors it traps, so it has to be caught beforehand.
  if (x == INT64_MIN && y == -1) return overflow();
  return Value::int64(x / y);
}
// The remainder takes the sign of the dividend: -7 % 2 gives -1.
Value mod_int(const Value* a, const Node&) {
  const std::int64_t x = a[0].as_int(), y = a[1].as_int();
  if (y == 0) return Value::error("modulus by zero");
  // Mathematically the remainder is 0, but C++ leaves it undefined whenever the matching quotient
  // does not fit.
  if (x == INT64_MIN && y == -1) return overflow();
  return Value::int64(x % y);
}
Value neg_int(const Value* a, const Node&) {
  // INT64_MIN is the one value whose negation has no int64 form.
  if (a[0].as_int() == INT64_MIN) return overflow();
  return Value::int64(-a[0].as_int());
}
Value add_uint(const Value* a, const Node&) {
  std::uint64_t r;
  if (__builtin_add_overflow(a[0].as_uint(), a[1].as_uint(), &r)) return overflow();
  return Value::uint64(r);
}
// A result below zero is an overflow: 2u - 3u is an error, not a number near 2^64.
Value sub_uint(const Value* a, const Node&) {
  std::uint64_t r;
  if (__builtin_sub_overflow(a[0].as_uint(), a[1].as_uint(), &r)) return overflow();
  return Value::uint64(r);
}
Value mul_uint(const Value* a, const Node&) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a[0].as_uint(), a[1].as_uint(), &r)) return overflow();
  return Value::uint64(r);
}
// Zero is the only case to guard against, since an unsigned quotient can't exceed its dividend.
Value div_uint(const Value* a, const Node&) {
  if (a[1].as_uint() == 0) return Value::error("division by zero");
  return Value::uint64(a[0].as_uint() / a[1].as_uint());
}
Value mod_uint(const Value* a, const Node&) {
  if (a[1].as_uint() == 0) return Value::error("modulus by zero");
  return Value::uint64(a[0].as_uint() % a[1].as_uint());
}
Value add_double(const Value* a, const Node&) {
  return Value::dbl(a[0].as_double() + a[1].as_double());
}
Value sub_double(const Value* a, const Node&) {
  return Value::dbl(a[0].as_double() - a[1].as_double());
}
Value mul_double(const Value* a, const Node&) {
  return Value::dbl(a[0].as_double() * a[1].as_double());
}
Value div_double(const Value* a, const Node&) {
  return Value::dbl(a[0].as_double() / a[1].as_double());
}
// Unary minus also turns 0.0 into -0.0, which subtracting from zero would not do.
Value neg_double(const Value* a, const Node&) {
  return Value::dbl(-a[0].as_double());
}

// Reserving the joint size first means the two appends need no further allocation.
Value add_string(const Value* a, const Node&) {
  std::string s;
  s.reserve(a[0].as_string().size() + a[1].as_string().size());
  s += a[0].as_string();
  s += a[1].as_string();
  return Value::string(std::move(s));
}
Value add_bytes(const Value* a, const Node&) {
  std::string s(a[0].as_bytes());
  s += a[1].as_bytes();
  return Value::bytes(std::move(s));
}
Value add_list(const Value* a, const Node&) {
  const auto& x = a[0].as_list();
  const auto& y = a[1].as_list();
  // With one side empty the other operand is the result as it stands, so no new list is assembled.
  // If both are empty, the left one is returned.
  if (y.empty()) return a[0];
  if (x.empty()) return a[1];
  ListValue out;
  out.reserve(x.size() + y.size());
  out.insert(out.end(), x.begin(), x.end());
  out.insert(out.end(), y.begin(), y.end());
  return Value::list(std::move(out));
}

Value timestamp_plus(Timestamp t, std::int64_t nanos) {
  // The sum is formed in 128 bits because seconds times 10^9 leaves the int64 range beyond about
  // 9.2 thousand million seconds.
  __int128 total = static_cast<__int128>(t.seconds) * kNanosPerSecond + t.nanos + nanos;
  __int128 secs = total / kNanosPerSecond;
  __int128 rem = total % kNanosPerSecond;
  // C++ division cuts toward zero, but nanos must lie between 0 and 999999999. A total of -1 first
  // gives secs 0 and rem -1, and this step turns that into secs -1 and rem 999999999.
  if (rem < 0) {
    rem += kNanosPerSecond;
    --secs;
  }
  // Checked while secs is still 128 bits wide, so the cast below can't lose anything.
  if (secs < kMinTimestampSeconds || secs > kMaxTimestampSeconds)
    return range_error("timestamp out of range");
  return Value::timestamp(
      Timestamp{static_cast<std::int64_t>(secs), static_cast<std::int32_t>(rem)});
}
Value add_ts_dur(const Value* a, const Node&) {
  return timestamp_plus(a[0].as_timestamp(), a[1].as_duration().nanos);
}
// The operands arrive the other way round, with the timestamp second, so they are swapped for
// timestamp_plus.
Value add_dur_ts(const Value* a, const Node&) {
  return timestamp_plus(a[1].as_timestamp(), a[0].as_duration().nanos);
}
Value sub_ts_dur(const Value* a, const Node&) {
  const std::int64_t d = a[1].as_duration().nanos;
  // -d would overflow for this one value, so it is refused before the negation.
  if (d == INT64_MIN) return range_error("duration out of range");
  return timestamp_plus(a[0].as_timestamp(), -d);
}
// A duration is a single int64 count, so the overflow test is also its range test.
Value add_dur(const Value* a, const Node&) {
  std::int64_t r;
  if (__builtin_add_overflow(a[0].as_duration().nanos, a[1].as_duration().nanos, &r))
    return range_error("duration out of range");
  return Value::duration(Duration{r});
}
Value sub_dur(const Value* a, const Node&) {
  std::int64_t r;
  if (__builtin_sub_overflow(a[0].as_duration().nanos, a[1].as_duration().nanos, &r))
    return range_error("duration out of range");
  return Value::duration(Duration{r});
}
// Takes the full difference in 128 bits and narrows it afterwards, as two timestamps can lie
// further apart than a duration's roughly 292 years. For example {5 s, 100 ns} minus {3 s, 200 ns}
// is 2000000000 - 100 = 1999999900 ns.
Value sub_ts(const Value* a, const Node&) {
  const Timestamp x = a[0].as_timestamp(), y = a[1].as_timestamp();
  const __int128 d =
      (static_cast<__int128>(x.seconds) - y.seconds) * kNanosPerSecond + (x.nanos - y.nanos);
  if (d > INT64_MAX || d < INT64_MIN) return range_error("duration out of range");
  return Value::duration(Duration{static_cast<std::int64_t>(d)});
}

// ---- Comparison --------------------------------------------------------------------------

std::partial_ordering order(const Value& a, const Value& b) {
  // Looking at the kind of a alone is enough because the overloads in ordering pair equal kinds,
  // except for numbers, where any two numeric kinds may meet and compare_numbers takes both.
  switch (a.kind()) {
    case K::Int:
    case K::Uint:
    case K::Double:
      return compare_numbers(a, b);
    case K::String:
      // The comparison goes byte by byte with bytes taken as unsigned, which for UTF-8 text is the
      // order of the code points and not a language's alphabetical order.
      return a.as_string().compare(b.as_string()) <=> 0;
    case K::Bytes:
      return a.as_bytes().compare(b.as_bytes()) <=> 0;
    case K::Bool:
      return a.as_bool() <=> b.as_bool();
    case K::Timestamp:
      return a.as_timestamp() <=> b.as_timestamp();
    case K::Duration:
      return a.as_duration() <=> b.as_duration();
    default:
      // An unordered result makes lt, le, gt and ge all false.
      return std::partial_ordering::unordered;
  }
}
Value lt(const Value* a, const Node&) {
  return Value::boolean(order(a[0], a[1]) < 0);
}
// Asks for <= directly; written as the negation of gt it would turn true for unordered operands.
// The same holds for ge.
Value le(const Value* a, const Node&) {
  return Value::boolean(order(a[0], a[1]) <= 0);
}
Value gt(const Value* a, const Node&) {
  return Value::boolean(order(a[0], a[1]) > 0);
}
Value ge(const Value* a, const Node&) {
  return Value::boolean(order(a[0], a[1]) >= 0);
}
Value eq(const Value* a, const Node&) {
  return Value::boolean(equals(a[0], a[1]));
}
// Defined through the same equals as eq, so for any two values exactly one of == and != is true.
Value ne(const Value* a, const Node&) {
  return Value::boolean(!equals(a[0], a[1]));
}
Value logical_not(const Value* a, const Node&) {
  return Value::boolean(!a[0].as_bool());
}

// A linear scan that uses the same equality as the == operator and stops at the first match. An
// empty list gives false.
Value in_list(const Value* a, const Node&) {
  for (const auto& e : a[1].as_list()) {
    if (equals(a[0], e)) return Value::boolean(true);
  }
  return Value::boolean(false);
}
// Tests the keys of the map, not its values.
Value in_map(const Value* a, const Node&) {
  return Value::boolean(a[1].as_map().find(a[0]) != nullptr);
}

// ---- Indexing and size -------------------------------------------------------------------

Value index_list(const Value* a, const Node&) {
  const auto& list = a[0].as_list();
  const Value& i = a[1];
  std::int64_t at = -1;
  switch (i.kind()) {
    case K::Int:
      at = i.as_int();
      break;
    // A uint above INT64_MAX has no int64 form, so it is marked as out of range instead of being
    // cast.
    case K::Uint:
      at = i.as_uint() > static_cast<std::uint64_t>(INT64_MAX)
               ? -1
               : static_cast<std::int64_t>(i.as_uint());
      break;
    // Only a double gets here, since kIndex admits numbers alone.
    default: {
      const double d = i.as_double();
      // 2.0 passes and 1.5 does not. NaN is unequal to itself and so fails as well, while infinity
      // equals its own truncation and is left to the next line.
      if (!(std::trunc(d) == d)) return Value::error("invalid list index: " + quoted(i));
      // The upper bound is 2^63, the first double too large for int64; casting that or anything
      // beyond it would be undefined.
      at = (d >= 0 && d < 9223372036854775808.0) ? static_cast<std::int64_t>(d) : -1;
    }
  }
  if (at < 0 || static_cast<std::uint64_t>(at) >= list.size())
    return Value::error("index out of range: " + quoted(i));
  return list[static_cast<std::size_t>(at)];
}
// Takes a key of any kind, where select_field looks up by field name only. A missing key is an
// error, not null.
Value index_map(const Value* a, const Node&) {
  if (const Value* v = a[0].as_map().find(a[1])) return *v;
  return Value::error("no such key: " + quoted(a[1]));
}

// Counts the bytes that don't have the form 10xxxxxx, which in UTF-8 are those that start a
// character: é is C3 A9 and counts once. The result is right only for valid UTF-8.
std::int64_t code_points(std::string_view s) {
  std::int64_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}
Value size_string(const Value* a, const Node&) {
  return Value::int64(code_points(a[0].as_string()));
}
// Counts bytes, so é has size 2 here and size 1 as a string.
Value size_bytes(const Value* a, const Node&) {
  return Value::int64(static_cast<std::int64_t>(a[0].as_bytes().size()));
}
Value size_list(const Value* a, const Node&) {
  return Value::int64(static_cast<std::int64_t>(a[0].as_list().size()));
}
// Counts entries, with a key and its value as one.
Value size_map(const Value* a, const Node&) {
  return Value::int64(static_cast<std::int64_t>(a[0].as_map().size()));
}

// ---- Strings -----------------------------------------------------------------------------

Value contains(const Value* a, const Node&) {
  return Value::boolean(a[0].as_string().find(a[1].as_string()) != std::string_view::npos);
}
Value starts_with(const Value* a, const Node&) {
  return Value::boolean(a[0].as_string().starts_with(a[1].as_string()));
}
Value ends_with(const Value* a, const Node&) {
  return Value::boolean(a[0].as_string().ends_with(a[1].as_string()));
}
// Looks for the pattern anywhere in the text, so a pattern that must cover all of it needs ^ and
// $.
Value matches(const Value* a, const Node& call) {
  const std::string_view text = a[0].as_string();
  // A regex already attached to the node is used as it is; otherwise the pattern is compiled anew
  // at each call.
  if (call.regex) return Value::boolean(RE2::PartialMatch(text, *call.regex));
  RE2::Options options;
  // A bad pattern is reported through the error value below, so RE2 need not log it as well.
  options.set_log_errors(false);
  RE2 re(a[1].as_string(), options);
  if (!re.ok()) return Value::error("invalid regular expression: " + re.error());
  return Value::boolean(RE2::PartialMatch(text, re));
}

// ---- Conversions -------------------------------------------------------------------------

Value identity(const Value* a, const Node&) {
  return a[0];
}
Value type_of(const Value* a, const Node&) {
  return Value::type(a[0].type_name());
}

// The test comes before the cast, which would turn values above INT64_MAX negative.
Value int_from_uint(const Value* a, const Node&) {
  if (a[0].as_uint() > static_cast<std::uint64_t>(INT64_MAX))
    return range_error("uint out of int range");
  return Value::int64(static_cast<std::int64_t>(a[0].as_uint()));
}
// Drops the fraction toward zero, so -1.9 gives -1. The range test is phrased as a negated
// "inside" so that NaN, which fails every comparison, is refused too.
Value int_from_double(const Value* a, const Node&) {
  const double d = a[0].as_double();
  // Both ends are excluded: whether they round-trip depends on the platform.
  if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0))
    return range_error("double out of int range");
  return Value::int64(static_cast<std::int64_t>(d));
}
// The whole text has to be a decimal number: the end check refuses "12abc". from_chars skips no
// blanks and takes no plus sign, so " 5" and "+5" are errors, as is empty text.
Value int_from_string(const Value* a, const Node&) {
  std::string_view s = a[0].as_string();
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size())
    return Value::error("cannot convert " + quoted(a[0]) + " to int");
  return Value::int64(v);
}
// Leaves out the nanos. As they count upward from the second, this rounds toward the past: half a
// second before the epoch is {-1, 500000000} and gives -1.
Value int_from_timestamp(const Value* a, const Node&) {
  return Value::int64(a[0].as_timestamp().seconds);
}
// Only the sign needs a test, since every non-negative int64 fits a uint64.
Value uint_from_int(const Value* a, const Node&) {
  if (a[0].as_int() < 0) return range_error("int out of uint range");
  return Value::uint64(static_cast<std::uint64_t>(a[0].as_int()));
}
Value uint_from_double(const Value* a, const Node&) {
  const double d = a[0].as_double();
  // The upper bound is 2^64 and is itself excluded. NaN fails the first comparison, and so does
  // -0.5, although truncation would bring it to zero.
  if (!(d >= 0 && d < 18446744073709551616.0)) return range_error("double out of uint range");
  return Value::uint64(static_cast<std::uint64_t>(d));
}
// Reading into an unsigned variable makes from_chars refuse a minus sign, so "-1" is an error and
// does not wrap.
Value uint_from_string(const Value* a, const Node&) {
  std::string_view s = a[0].as_string();
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size())
    return Value::error("cannot convert " + quoted(a[0]) + " to uint");
  return Value::uint64(v);
}
// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
Value double_from_int(const Value* a, const Node&) {
  return Value::dbl(static_cast<double>(a[0].as_int()));
}
Value double_from_uint(const Value* a, const Node&) {
  return Value::dbl(static_cast<double>(a[0].as_uint()));
}
Value double_from_string(const Value* a, const Node&) {
  std::string_view s = a[0].as_string();
  // from_chars doesn't accept a leading plus, so one is removed. It stays in "+-1", which would
  // otherwise be read as -1, and a lone "+" is left to fail as well.
  if (s.starts_with('+') && s.size() > 1 && s[1] != '-') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars leaves v untouched when the number is too large or too small for a double. strtod
  // gives a usable result instead, such as infinity for "1e999"; it needs a terminated string,
  // hence the copy.
  if (ec == std::errc::result_out_of_range) {
    v = std::strtod(std::string(s).c_str(), nullptr);
  } else if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    return Value::error("cannot convert " + quoted(a[0]) + " to double");
  }
  return Value::dbl(v);
}

// Shortest text that reads back as the same double, in the style of printf's %g with the
// exponent threshold 21: 123.456, -0.0045, 1e+21, 1e-05.
std::string format_double(double d) {
  // Handled first because the steps below expect digits and an exponent, which NaN and the
  // infinities don't have.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[40];
  // Without a precision, to_chars gives the fewest digits that read back to the same double. The
  // longest such text, with sign and a three-digit exponent, is 24 characters, so buf is large
  // enough.
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const auto e_at = sci.find('e');
  std::string digits;
  bool negative = false;
  // Collects the digits without the point and notes the sign apart: 123.456 arrives as 1.23456e+02
  // and leaves digits "123456" and, below, exp 2.
  for (char c : sci.substr(0, e_at)) {
    if (c == '-')
      negative = true;
    else if (c != '.')
      digits += c;
  }
  int exp = 0;
  // from_chars reads a minus sign but not a plus, so the plus of the exponent is stepped over.
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp);
  std::string out = negative ? "-" : "";
  // exp is the power of ten of the first digit. 0.0001 has exp -4 and is written out, while
  // 0.00001 has -5 and becomes 1e-05.
  if (exp < -4 || exp >= 21) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char e[16];
    std::snprintf(e, sizeof(e), "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return out + e;
  }
  // For -0.0045 the digits are "45" and exp is -3, so two zeros follow the point.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    return out + digits;
  }
  // Number of digits before the point. 123.456 has exp 2 and so three of them, giving "123", the
  // point and "456".
  const auto int_len = static_cast<std::size_t>(exp) + 1;
  // A whole number is filled up with zeros and gets no point: 1500.0 has digits "15" and exp 3, so
  // two zeros are added and the text is "1500", the same as for the int.
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    return out;
  }
  return out + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

Value string_from_bool(const Value* a, const Node&) {
  return Value::string(a[0].as_bool() ? "true" : "false");
}
Value string_from_int(const Value* a, const Node&) {
  return Value::string(std::to_string(a[0].as_int()));
}
Value string_from_uint(const Value* a, const Node&) {
  return Value::string(std::to_string(a[0].as_uint()));
}
Value string_from_double(const Value* a, const Node&) {
  return Value::string(format_double(a[0].as_double()));
}
Value string_from_bytes(const Value* a, const Node&) {
  // Invalid bytes are refused, not replaced, so a string made here is well-formed for code_points
  // and the other text functions.
  if (!common::text::is_valid_utf8(a[0].as_bytes()))
    return Value::error("invalid UTF-8 in bytes converted to string");
  return Value::string(std::string(a[0].as_bytes()));
}
Value string_from_timestamp(const Value* a, const Node&) {
  return Value::string(format_timestamp(a[0].as_timestamp()));
}
Value string_from_duration(const Value* a, const Node&) {
  return Value::string(format_duration(a[0].as_duration()));
}
// Copies the bytes of the text as they are, with no check or re-encoding.
Value bytes_from_string(const Value* a, const Node&) {
  return Value::bytes(std::string(a[0].as_string()));
}
// Exactly these spellings are taken, with no trimming or case folding, so "T", "yes" and " true"
// are errors.
Value bool_from_string(const Value* a, const Node&) {
  static constexpr std::string_view kTrue[] = {"1", "t", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "false", "FALSE", "False"};
  const std::string_view s = a[0].as_string();
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue))
    return Value::boolean(true);
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse))
    return Value::boolean(false);
  return Value::error("cannot convert " + quoted(a[0]) + " to bool");
}
Value duration_from_string(const Value* a, const Node&) {
  auto d = parse_duration(a[0].as_string());
  // Bad syntax and a duration out of range both end here, which is why the message names the two.
  if (!d) return Value::error("invalid duration (or out of range): " + quoted(a[0]));
  return Value::duration(*d);
}
Value timestamp_from_string(const Value* a, const Node&) {
  auto t = parse_timestamp(a[0].as_string());
  if (!t) return Value::error("invalid timestamp (or out of range): " + quoted(a[0]));
  return Value::timestamp(*t);
}
// The int counts whole seconds since the epoch, the reverse of int_from_timestamp, and nanos start
// at zero.
Value timestamp_from_int(const Value* a, const Node&) {
  const Timestamp t{a[0].as_int(), 0};
  if (!in_range(t)) return range_error("timestamp out of range");
  return Value::timestamp(t);
}

// ---- Time fields -------------------------------------------------------------------------

template <int CivilTime::*Field, int Offset>
Value civil_field_impl(const Value* a, bool with_zone) {
  // a[1] is a time zone only in the two-argument form; the form without one reads the timestamp in
  // UTC.
  auto c = civil_time(a[0].as_timestamp(), with_zone ? a[1].as_string() : "UTC");
  if (!c) return Value::error("unknown time zone: " + quoted(a[1]));
  // Offset shifts the stored field: March is month 3 and, with -1, comes out as 2.
  return Value::int64((*c).*Field + Offset);
}
// The overload table calls every implementation with just the arguments and the node, so the
// choice between UTC and a given zone is fixed in two thin wrappers, this one and civil_tz.
template <int CivilTime::*Field, int Offset>
Value civil_utc(const Value* a, const Node&) {
  return civil_field_impl<Field, Offset>(a, false);
}
template <int CivilTime::*Field, int Offset>
Value civil_tz(const Value* a, const Node&) {
  return civil_field_impl<Field, Offset>(a, true);
}

// The same steps as civil_field_impl, for the year, which is given without an offset.
Value full_year(const Value* a, bool with_zone) {
  auto c = civil_time(a[0].as_timestamp(), with_zone ? a[1].as_string() : "UTC");
  if (!c) return Value::error("unknown time zone: " + quoted(a[1]));
  return Value::int64(c->year);
}
Value full_year_utc(const Value* a, const Node&) {
  return full_year(a, false);
}
Value full_year_tz(const Value* a, const Node&) {
  return full_year(a, true);
}

// The length of the whole duration in full hours, cut toward zero: 90 minutes give 1 and -90
// minutes give -1.
Value duration_hours(const Value* a, const Node&) {
  return Value::int64(a[0].as_duration().nanos / (3600 * kNanosPerSecond));
}
// This too is the total and not the part left after the hours: 90 minutes give 90, not 30.
Value duration_minutes(const Value* a, const Node&) {
  return Value::int64(a[0].as_duration().nanos / (60 * kNanosPerSecond));
}
Value duration_seconds(const Value* a, const Node&) {
  return Value::int64(a[0].as_duration().nanos / kNanosPerSecond);
}
// Unlike the three above, this gives only the part within the second: 3.25 s gives 250 and not
// 3250. The sign follows the duration, so -3.25 s gives -250.
Value duration_millis(const Value* a, const Node&) {
  return Value::int64(a[0].as_duration().nanos % kNanosPerSecond / 1'000'000);
}

// ---- The table ---------------------------------------------------------------------------

constexpr Overload o1(P a, P r, Impl f) {
  // The unused places are filled with Any. They have no effect because call compares no more
  // parameters than the arity says.
  return {1, {a, P::Any, P::Any}, r, f};
}
constexpr Overload o2(P a, P b, P r, Impl f) {
  return {2, {a, b, P::Any}, r, f};
}

// Each row gives the operand kinds, the result kind and the implementation. Numeric kinds don't
// mix, so 1 + 1.0 finds no overload. No two rows accept the same operands, so their order makes no
// difference.
constexpr Overload kAdd[] = {
    o2(P::Int, P::Int, P::Int, add_int),
    o2(P::Uint, P::Uint, P::Uint, add_uint),
    o2(P::Double, P::Double, P::Double, add_double),
    o2(P::String, P::String, P::String, add_string),
    o2(P::Bytes, P::Bytes, P::Bytes, add_bytes),
    o2(P::List, P::List, P::List, add_list),
    o2(P::Timestamp, P::Duration, P::Timestamp, add_ts_dur),
    o2(P::Duration, P::Timestamp, P::Timestamp, add_dur_ts),
    o2(P::Duration, P::Duration, P::Duration, add_dur),
};
// The right operand decides what a timestamp minus something is: another timestamp gives a
// duration, a duration gives a timestamp. Duration minus timestamp has no row.
constexpr Overload kSub[] = {
    o2(P::Int, P::Int, P::Int, sub_int),
    o2(P::Uint, P::Uint, P::Uint, sub_uint),
    o2(P::Double, P::Double, P::Double, sub_double),
    o2(P::Timestamp, P::Timestamp, P::Duration, sub_ts),
    o2(P::Timestamp, P::Duration, P::Timestamp, sub_ts_dur),
    o2(P::Duration, P::Duration, P::Duration, sub_dur),
};
constexpr Overload kMul[] = {
    o2(P::Int, P::Int, P::Int, mul_int),
    o2(P::Uint, P::Uint, P::Uint, mul_uint),
    o2(P::Double, P::Double, P::Double, mul_double),
};
constexpr Overload kDiv[] = {
    o2(P::Int, P::Int, P::Int, div_int),
    o2(P::Uint, P::Uint, P::Uint, div_uint),
    o2(P::Double, P::Double, P::Double, div_double),
};
// Doubles have no remainder operator.
constexpr Overload kMod[] = {
    o2(P::Int, P::Int, P::Int, mod_int),
    o2(P::Uint, P::Uint, P::Uint, mod_uint),
};
// There is no uint row, so negating a uint is a missing overload, not an overflow.
constexpr Overload kNeg[] = {o1(P::Int, P::Int, neg_int), o1(P::Double, P::Double, neg_double)};
constexpr Overload kNot[] = {o1(P::Bool, P::Bool, logical_not)};
// Any pair of kinds is accepted, so comparing unlike values gives a boolean and not a missing
// overload. The same goes for kNe.
constexpr Overload kEq[] = {o2(P::Any, P::Any, P::Bool, eq)};
constexpr Overload kNe[] = {o2(P::Any, P::Any, P::Bool, ne)};

// Builds the same six rows for each of the four comparisons. Number lets numeric kinds mix, so 1 <
// 1.5 works although 1 + 1.5 does not. Lists, maps and null have no order.
constexpr std::array<Overload, 6> ordering(Impl impl) {
  return {
      o2(P::Number, P::Number, P::Bool, impl),       o2(P::String, P::String, P::Bool, impl),
      o2(P::Bytes, P::Bytes, P::Bool, impl),         o2(P::Bool, P::Bool, P::Bool, impl),
      o2(P::Timestamp, P::Timestamp, P::Bool, impl), o2(P::Duration, P::Duration, P::Bool, impl)};
}
constexpr auto kLt = ordering(lt);
constexpr auto kLe = ordering(le);
constexpr auto kGt = ordering(gt);
constexpr auto kGe = ordering(ge);

// The right operand selects the row; the left one may be of any kind.
constexpr Overload kIn[] = {o2(P::Any, P::List, P::Bool, in_list),
                            o2(P::Any, P::Map, P::Bool, in_map)};
// The list row takes Number, so uint and double indexes reach index_list, which sorts out the
// unusable ones. The result is Any because elements and map values can be of any kind.
constexpr Overload kIndex[] = {o2(P::List, P::Number, P::Any, index_list),
                               o2(P::Map, P::Any, P::Any, index_map)};
constexpr Overload kSize[] = {
    o1(P::String, P::Int, size_string),
    o1(P::Bytes, P::Int, size_bytes),
    o1(P::List, P::Int, size_list),
    o1(P::Map, P::Int, size_map),
};
constexpr Overload kContains[] = {o2(P::String, P::String, P::Bool, contains)};
constexpr Overload kStartsWith[] = {o2(P::String, P::String, P::Bool, starts_with)};
constexpr Overload kEndsWith[] = {o2(P::String, P::String, P::Bool, ends_with)};
constexpr Overload kMatches[] = {o2(P::String, P::String, P::Bool, matches)};

// Bool and duration have no row, so converting them to int is a missing overload.
constexpr Overload kInt[] = {
    o1(P::Int, P::Int, identity),
    o1(P::Uint, P::Int, int_from_uint),
    o1(P::Double, P::Int, int_from_double),
    o1(P::String, P::Int, int_from_string),
    o1(P::Timestamp, P::Int, int_from_timestamp),
};
constexpr Overload kUint[] = {
    o1(P::Uint, P::Uint, identity),
    o1(P::Int, P::Uint, uint_from_int),
    o1(P::Double, P::Uint, uint_from_double),
    o1(P::String, P::Uint, uint_from_string),
};
constexpr Overload kDouble[] = {
    o1(P::Double, P::Double, identity),
    o1(P::Int, P::Double, double_from_int),
    o1(P::Uint, P::Double, double_from_uint),
    o1(P::String, P::Double, double_from_string),
};
// Null, lists, maps and types have no text form here.
constexpr Overload kString[] = {
    o1(P::String, P::String, identity),
    o1(P::Bool, P::String, string_from_bool),
    o1(P::Int, P::String, string_from_int),
    o1(P::Uint, P::String, string_from_uint),
    o1(P::Double, P::String, string_from_double),
    o1(P::Bytes, P::String, string_from_bytes),
    o1(P::Timestamp, P::String, string_from_timestamp),
    o1(P::Duration, P::String, string_from_duration),
};
constexpr Overload kBytes[] = {o1(P::Bytes, P::Bytes, identity),
                               o1(P::String, P::Bytes, bytes_from_string)};
constexpr Overload kBool[] = {o1(P::Bool, P::Bool, identity),
                              o1(P::String, P::Bool, bool_from_string)};
// The value passes through unchanged; the declared result kind is what becomes Any.
constexpr Overload kDyn[] = {o1(P::Any, P::Any, identity)};
constexpr Overload kType[] = {o1(P::Any, P::Type, type_of)};
constexpr Overload kDuration[] = {o1(P::Duration, P::Duration, identity),
                                  o1(P::String, P::Duration, duration_from_string)};
// A string is parsed as a date and time, and an int is taken as seconds.
constexpr Overload kTimestamp[] = {
    o1(P::Timestamp, P::Timestamp, identity),
    o1(P::String, P::Timestamp, timestamp_from_string),
    o1(P::Int, P::Timestamp, timestamp_from_int),
};

// A calendar field of a timestamp, in UTC or in a given zone; `Offset` turns 1-based fields
// into the 0-based ones some functions give.
template <int CivilTime::*Field, int Offset>
constexpr std::array<Overload, 2> civil() {
  return {o1(P::Timestamp, P::Int, civil_utc<Field, Offset>),
          o2(P::Timestamp, P::String, P::Int, civil_tz<Field, Offset>)};
}
// For functions that also accept a duration, where they can mean something else: getHours of a
// timestamp is the hour of the day, but of a duration the total number of hours.
template <int CivilTime::*Field>
constexpr std::array<Overload, 3> civil_or_duration(Impl of_duration) {
  return {o1(P::Timestamp, P::Int, civil_utc<Field, 0>),
          o2(P::Timestamp, P::String, P::Int, civil_tz<Field, 0>),
          o1(P::Duration, P::Int, of_duration)};
}
constexpr Overload kGetFullYear[] = {o1(P::Timestamp, P::Int, full_year_utc),
                                     o2(P::Timestamp, P::String, P::Int, full_year_tz)};
// Months count from zero for callers, so January gives 0.
constexpr auto kGetMonth = civil<&CivilTime::month, -1>();
// getDate and getDayOfMonth read the same field and differ by one: on the first of a month getDate
// gives 1 and getDayOfMonth gives 0.
constexpr auto kGetDate = civil<&CivilTime::day, 0>();
constexpr auto kGetDayOfMonth = civil<&CivilTime::day, -1>();
constexpr auto kGetDayOfWeek = civil<&CivilTime::day_of_week, 0>();
constexpr auto kGetDayOfYear = civil<&CivilTime::day_of_year, 0>();
constexpr auto kGetHours = civil_or_duration<&CivilTime::hour>(duration_hours);
constexpr auto kGetMinutes = civil_or_duration<&CivilTime::minute>(duration_minutes);
constexpr auto kGetSeconds = civil_or_duration<&CivilTime::second>(duration_seconds);
constexpr auto kGetMilliseconds = civil_or_duration<&CivilTime::millisecond>(duration_millis);

// The two flags separate the ways of writing a call, name(args) and target.name(args): int has
// just the first, contains just the second, size and matches both. The logical operators and the
// conditional are absent because the Evaluator handles them as operations of their own, which may
// leave an operand unevaluated. Names must be unique, as find_function returns the first match.
constexpr Function kFunctions[] = {
    {"_+_", true, false, kAdd},
    {"_-_", true, false, kSub},
    {"_*_", true, false, kMul},
    {"_/_", true, false, kDiv},
    {"_%_", true, false, kMod},
    {"-_", true, false, kNeg},
    {"!_", true, false, kNot},
    {"_==_", true, false, kEq},
    {"_!=_", true, false, kNe},
    {"_<_", true, false, kLt},
    {"_<=_", true, false, kLe},
    {"_>_", true, false, kGt},
    {"_>=_", true, false, kGe},
    {"@in", true, false, kIn},
    {"_[_]", true, false, kIndex},
    {"size", true, true, kSize},
    {"contains", false, true, kContains},
    {"startsWith", false, true, kStartsWith},
    {"endsWith", false, true, kEndsWith},
    {"matches", true, true, kMatches},
    {"int", true, false, kInt},
    {"uint", true, false, kUint},
    {"double", true, false, kDouble},
    {"string", true, false, kString},
    {"bytes", true, false, kBytes},
    {"bool", true, false, kBool},
    {"dyn", true, false, kDyn},
    {"type", true, false, kType},
    {"duration", true, false, kDuration},
    {"timestamp", true, false, kTimestamp},
    {"getFullYear", false, true, kGetFullYear},
    {"getMonth", false, true, kGetMonth},
    {"getDate", false, true, kGetDate},
    {"getDayOfMonth", false, true, kGetDayOfMonth},
    {"getDayOfWeek", false, true, kGetDayOfWeek},
    {"getDayOfYear", false, true, kGetDayOfYear},
    {"getHours", false, true, kGetHours},
    {"getMinutes", false, true, kGetMinutes},
    {"getSeconds", false, true, kGetSeconds},
    {"getMilliseconds", false, true, kGetMilliseconds},
};

// ---- Well-known messages -----------------------------------------------------------------

struct WellKnownInfo {
  std::string_view name;
  WellKnown type;
  // The kind of value the message turns into. For the wrapper types, well_known_field also uses it
  // as the kind of their value field.
  Param result;
};
// Searched by name and by type, so both must be unique. The 32-bit wrappers share the kinds of the
// 64-bit ones, and FloatValue that of DoubleValue; build_well_known applies the narrower range or
// precision.
constexpr WellKnownInfo kWellKnown[] = {
    {"google.protobuf.BoolValue", WellKnown::BoolValue, P::Bool},
    {"google.protobuf.BytesValue", WellKnown::BytesValue, P::Bytes},
    {"google.protobuf.DoubleValue", WellKnown::DoubleValue, P::Double},
    {"google.protobuf.FloatValue", WellKnown::FloatValue, P::Double},
    {"google.protobuf.Int32Value", WellKnown::Int32Value, P::Int},
    {"google.protobuf.Int64Value", WellKnown::Int64Value, P::Int},
    {"google.protobuf.StringValue", WellKnown::StringValue, P::String},
    {"google.protobuf.UInt32Value", WellKnown::UInt32Value, P::Uint},
    {"google.protobuf.UInt64Value", WellKnown::UInt64Value, P::Uint},
    {"google.protobuf.Value", WellKnown::Value, P::Any},
    {"google.protobuf.Struct", WellKnown::Struct, P::Map},
    {"google.protobuf.ListValue", WellKnown::ListValue, P::List},
    {"google.protobuf.Duration", WellKnown::Duration, P::Duration},
    {"google.protobuf.Timestamp", WellKnown::Timestamp, P::Timestamp},
    {"google.protobuf.Any", WellKnown::Any, P::Any},
};

// The JSON value a google.protobuf.Value field or Struct entry may hold.
bool is_json_value(const Value& v) {
  // Int and Uint are not in the list, so numbers must be doubles: [1.0] passes and [1] does not.
  switch (v.kind()) {
    case K::Null:
    case K::Bool:
    case K::Double:
    case K::String:
      return true;
    // Checks every level of nesting. An empty list or map passes.
    case K::List:
      return std::all_of(v.as_list().begin(), v.as_list().end(), is_json_value);
    case K::Map:
      return std::all_of(v.as_map().entries().begin(), v.as_map().entries().end(),
                         [](const MapValue::Entry& e) {
                           // JSON object keys are strings, so a single key of another kind rules
                           // out the whole map.
                           return e.first.kind() == K::String && is_json_value(e.second);
                         });
    default:
      return false;
  }
}

}  // namespace

bool param_accepts(Param p, Value::Kind k) {
  if (p == P::Any) return true;
  if (p == P::Number) return k == K::Int || k == K::Uint || k == K::Double;
  // Depends on Param and Value::Kind giving equal numbers to matching kinds, so a change in the
  // order of one enum must be repeated in the other. Any and Number stand for several kinds and
  // are dealt with above.
  return static_cast<std::uint8_t>(p) == static_cast<std::uint8_t>(k);
}

// The result points into a constant table and stays valid for the whole run, so a plan can keep
// it. An unknown name gives null.
const Function* find_function(std::string_view name) {
  for (const auto& f : kFunctions) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Names the kinds of all n arguments, as in "no matching overload for '_+_' applied to '(int,
// string)'".
Value no_overload(std::string_view name, const Value* args, std::size_t n) {
  std::string kinds;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) kinds += ", ";
    kinds += args[i].type_name();
  }
  return Value::error("no matching overload for '" + std::string(name) + "' applied to '(" + kinds +
                      ")'");
}

// Needs the full name, package included; there is no search by the last part alone.
std::optional<WellKnown> find_well_known(std::string_view full_name) {
  for (const auto& w : kWellKnown) {
    if (w.name == full_name) return w.type;
  }
  return std::nullopt;
}

Param well_known_result(WellKnown type) {
  for (const auto& w : kWellKnown) {
    if (w.type == type) return w.result;
  }
  return P::Any;
}

// Tells which kind a field takes, or nothing if the message has no such field. build_well_known
// uses it to check fields before it reads them.
std::optional<Param> well_known_field(WellKnown type, std::string_view field) {
  switch (type) {
    case WellKnown::Value:
      // Any value is accepted for this field, and build_well_known makes null of it whatever it
      // was.
      if (field == "null_value") return P::Any;
      if (field == "number_value") return P::Double;
      if (field == "string_value") return P::String;
      if (field == "bool_value") return P::Bool;
      if (field == "struct_value") return P::Map;
      if (field == "list_value") return P::List;
      return std::nullopt;
    case WellKnown::Struct:
      if (field == "fields") return P::Map;
      return std::nullopt;
    case WellKnown::ListValue:
      if (field == "values") return P::List;
      return std::nullopt;
    case WellKnown::Duration:
    case WellKnown::Timestamp:
      if (field == "seconds" || field == "nanos") return P::Int;
      return std::nullopt;
    case WellKnown::Any:
      if (field == "type_url") return P::String;
      if (field == "value") return P::Bytes;
      return std::nullopt;
    // The remaining types are wrappers around a single field called value.
    default:
      if (field == "value") return well_known_result(type);
      return std::nullopt;
  }
}

// Gives the plain value a message stands for, not a message object: an Int64Value holding 5
// becomes the int 5. Names and kinds of all fields are checked first, so the cases below can use
// as_int and its like directly. A message without fields gives its type's default, except for Any,
// which is always an error.
Value build_well_known(WellKnown type, const std::vector<std::string>& fields,
                       const Value* values) {
  const std::string_view type_name = [&] {
    for (const auto& w : kWellKnown) {
      if (w.type == type) return w.name;
    }
    return std::string_view();
  }();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto want = well_known_field(type, fields[i]);
    if (!want)
      return Value::error("no such field '" + fields[i] + "' in " + std::string(type_name));
    if (!param_accepts(*want, values[i].kind()))
      return Value::error("field '" + fields[i] + "' of " + std::string(type_name) +
                          " cannot hold a " + std::string(values[i].type_name()));
  }
  // The last field given, or null if there are none. The types that use v have one field, or, for
  // Value, are limited to one below.
  const Value* v = fields.empty() ? nullptr : &values[fields.size() - 1];
  switch (type) {
    case WellKnown::BoolValue:
      return v ? *v : Value::boolean(false);
    case WellKnown::BytesValue:
      return v ? *v : Value::bytes("");
    case WellKnown::DoubleValue:
      return v ? *v : Value::dbl(0);
    case WellKnown::FloatValue:
      // The detour through float rounds to single precision, so 0.1 comes out as about
      // 0.10000000149.
      return Value::dbl(v ? static_cast<double>(static_cast<float>(v->as_double())) : 0.0);
    case WellKnown::Int32Value:
      // CEL ints have 64 bits, so the narrower range has to be enforced here.
      if (v && (v->as_int() < INT32_MIN || v->as_int() > INT32_MAX))
        return range_error("int32 out of range");
      return v ? *v : Value::int64(0);
    case WellKnown::Int64Value:
      return v ? *v : Value::int64(0);
    case WellKnown::StringValue:
      return v ? *v : Value::string("");
    case WellKnown::UInt32Value:
      if (v && v->as_uint() > UINT32_MAX) return range_error("uint32 out of range");
      return v ? *v : Value::uint64(0);
    case WellKnown::UInt64Value:
      return v ? *v : Value::uint64(0);
    case WellKnown::Value:
      if (fields.size() > 1)
        return Value::error("google.protobuf.Value holds one kind of value at a time");
      // No field at all also means null. Reading fields[0] is fine because v is non-null only when
      // there is a field.
      if (!v || fields[0] == "null_value") return Value::null();
      // The scalar kinds have passed the field check, so this matters for the contents of
      // struct_value and list_value.
      if (!is_json_value(*v))
        return Value::error("google.protobuf.Value cannot hold " + quoted(*v));
      return *v;
    case WellKnown::Struct:
      if (v && !is_json_value(*v))
        return Value::error("google.protobuf.Struct holds only JSON values");
      // A Struct without fields is an empty map, just as a ListValue without values is an empty
      // list.
      return v ? *v : Value::map(*MapValue::make({}));
    case WellKnown::ListValue:
      if (v && !is_json_value(*v))
        return Value::error("google.protobuf.ListValue holds only JSON values");
      return v ? *v : Value::list({});
    case WellKnown::Duration:
    case WellKnown::Timestamp: {
      std::int64_t seconds = 0, nanos = 0;
      // The conditional picks the variable to assign to. A field that is not given stays 0.
      for (std::size_t i = 0; i < fields.size(); ++i)
        (fields[i] == "seconds" ? seconds : nanos) = values[i].as_int();
      if (type == WellKnown::Timestamp) {
        // Nanos may be negative or exceed a second and are carried into the seconds, as in
        // timestamp_plus: 1 s and -1 ns total 999999999 and become {0, 999999999}.
        __int128 total = static_cast<__int128>(seconds) * kNanosPerSecond + nanos;
        __int128 secs = total / kNanosPerSecond, rem = total % kNanosPerSecond;
        if (rem < 0) {
          rem += kNanosPerSecond;
          --secs;
        }
        // Nanos carried over can push secs just past int64. Clamping keeps the cast exact, and the
        // comparison below notices that the value was changed.
        const Timestamp t{
            static_cast<std::int64_t>(std::clamp<__int128>(secs, INT64_MIN, INT64_MAX)),
            static_cast<std::int32_t>(rem)};
        if (secs != t.seconds || !in_range(t)) return range_error("timestamp out of range");
        return Value::timestamp(t);
      }
      const __int128 total = static_cast<__int128>(seconds) * kNanosPerSecond + nanos;
      // A duration needs no carry, only a total that fits: 10^10 seconds are 10^19 ns, above the
      // int64 limit of about 9.2 * 10^18, and are refused.
      if (total > INT64_MAX || total < INT64_MIN) return range_error("duration out of range");
      return Value::duration(Duration{static_cast<std::int64_t>(total)});
    }
    // Every path here ends in an error, since the content can't be decoded without its message
    // type. The type URL only decides which message is given.
    case WellKnown::Any: {
      std::string url;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i] == "type_url") url = values[i].as_string();
      }
      if (url.empty())
        return Value::error("conversion error: google.protobuf.Any without a type URL");
      return Value::error("conversion error: cannot unpack google.protobuf.Any of type '" + url +
                          "' without its message type");
    }
  }
  return Value::error("unsupported message type");
}

}  // namespace parlanx::policy::cel::plan
