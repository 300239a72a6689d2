/*
 * Implements exact decimal arithmetic with a fast path for values that fit int64. Other values
 * live in a shared Big holding a sign, a digit string and a power of ten. An operation first tries
 * machine integers with overflow checks, then turns its operands into Dec, works on the digit
 * strings by hand, and passes the result to from_dec. That function is the gate back to Number: it
 * normalises, enforces the limits and picks the small or the big form. Equality, sign and the
 * integer test read the stored form directly, so they depend on that normalisation. A result that
 * cannot be represented comes back as nullopt.
 */
#include "policy/rego/number.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace parlanx::policy::rego {

// A number outside the int64 fast path: (-1)^negative * digits * 10^exponent, where `digits`
// has no leading and no trailing zeros. Together with "every integer that fits int64 is small"
// this makes the form of each value unique.
struct Number::Big {
  bool negative = false;
  std::string digits;
  // Negative for fractions: 12.5 is digits "125" with exponent -1.
  std::int64_t exponent = 0;
};

namespace {

// The largest power-of-ten exponent a number may carry; beyond it literals are refused and
// results fail, which keeps exponent arithmetic far from int64 overflow.
constexpr std::int64_t kMaxExponent = 1'000'000'000'000LL;

// The working form of every operation: the same triple as Big, digits not yet normalised.
struct Dec {
  bool negative = false;
  std::string digits;  // magnitude, most significant first; may be empty (zero)
  std::int64_t exponent = 0;
};

std::string magnitude_digits(std::int64_t v) {
  // Through unsigned arithmetic so that INT64_MIN has a magnitude too.
  std::uint64_t m = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  return std::to_string(m);
}

// Zero becomes the empty string, which the helpers below use as their zero.
void strip_leading_zeros(std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == '0') ++i;
  s.erase(0, i);
}

int compare_magnitude_strings(const std::string& a, const std::string& b) {
  // Both without leading zeros.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  // With equal lengths, character order is numeric order.
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string add_magnitudes(const std::string& a, const std::string& b) {
  std::string out;
  out.reserve(std::max(a.size(), b.size()) + 1);
  int carry = 0;
  auto ia = a.rbegin(), ib = b.rbegin();
  // The loop also runs for a last carry, so 95 + 7 gives "102".
  while (ia != a.rend() || ib != b.rend() || carry) {
    int s = carry;
    if (ia != a.rend()) s += *ia++ - '0';
    if (ib != b.rend()) s += *ib++ - '0';
    out.push_back(static_cast<char>('0' + s % 10));
    carry = s / 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// a - b for magnitudes with a >= b.
std::string sub_magnitudes(const std::string& a, const std::string& b) {
  std::string out;
  out.reserve(a.size());
  int borrow = 0;
  auto ia = a.rbegin(), ib = b.rbegin();
  while (ia != a.rend()) {
    int d = (*ia++ - '0') - borrow;
    if (ib != b.rend()) d -= *ib++ - '0';
    borrow = d < 0 ? 1 : 0;
    if (d < 0) d += 10;
    out.push_back(static_cast<char>('0' + d));
  }
  std::reverse(out.begin(), out.end());
  strip_leading_zeros(out);
  return out;
}

// Digit a[i] times b[j] belongs in cell i + j + 1, with cell 0 left for the top carry. For 12 *
// 34, the row for 2 leaves 0,0,6,8; the row for 1 adds 3 and 4, and carrying gives 0,4,0,8, so the
// result is "408".
std::string mul_magnitudes(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return {};
  std::vector<int> acc(a.size() + b.size(), 0);
  for (std::size_t i = a.size(); i-- > 0;) {
    int da = a[i] - '0';
    if (da == 0) continue;
    for (std::size_t j = b.size(); j-- > 0;) acc[i + j + 1] += da * (b[j] - '0');
    // Keep the partial sums small enough for int.
    for (std::size_t k = acc.size(); k-- > 1;) {
      acc[k - 1] += acc[k] / 10;
      acc[k] %= 10;
    }
  }
  std::string out;
  out.reserve(acc.size());
  for (int d : acc) out.push_back(static_cast<char>('0' + d));
  strip_leading_zeros(out);
  return out;
}

// Schoolbook long division of magnitudes; `den` is not empty.
std::pair<std::string, std::string> divmod_magnitudes(const std::string& num,
                                                      const std::string& den) {
  std::string quotient;
  std::string rest;
  for (char c : num) {
    rest.push_back(c);
    strip_leading_zeros(rest);
    int q = 0;
    while (compare_magnitude_strings(rest, den) >= 0) {
      rest = sub_magnitudes(rest, den);
      ++q;
    }
    quotient.push_back(static_cast<char>('0' + q));
  }
  strip_leading_zeros(quotient);
  return {quotient, rest};
}

// Declared ahead because NumberAccess calls it, while from_dec in turn needs
// NumberAccess::make_big.
Dec to_dec(std::int64_t small, const Number::Big* big);

std::optional<Number> from_dec(Dec d);

}  // namespace

// Lets the free helpers reach small_ and big_. make_big stores the triple as given, so its caller
// must have normalised it and ruled out values that fit int64; from_dec does both.
struct NumberAccess {
  static Dec dec(const Number& n) { return to_dec(n.small_, n.big_.get()); }
  static Number make_big(Dec&& d) {
    Number n;
    auto b = std::make_shared<Number::Big>();
    b->negative = d.negative;
    b->digits = std::move(d.digits);
    b->exponent = d.exponent;
    n.big_ = std::move(b);
    return n;
  }
};

namespace {

Dec to_dec(std::int64_t small, const Number::Big* big) {
  if (big) return Dec{big->negative, big->digits, big->exponent};
  Dec d{small < 0, magnitude_digits(small), 0};
  // to_string writes zero as "0", but working values represent it by empty digits.
  if (small == 0) d.digits.clear();
  return d;
}

// Normalises a working value into its unique form; nullopt when it is out of range.
std::optional<Number> from_dec(Dec d) {
  strip_leading_zeros(d.digits);
  // Drops the sign and exponent of a zero, so "-0" and "0e5" both become plain 0.
  if (d.digits.empty()) return Number(0);
  std::size_t trailing = 0;
  while (trailing < d.digits.size() && d.digits[d.digits.size() - 1 - trailing] == '0') ++trailing;
  d.digits.resize(d.digits.size() - trailing);
  // Each zero removed raises the exponent by one: "1500" with exponent -2 becomes "15" with
  // exponent 0.
  d.exponent += static_cast<std::int64_t>(trailing);
  if (d.digits.size() > kMaxNumberDigits) return std::nullopt;
  if (d.exponent > kMaxExponent || d.exponent < -kMaxExponent) return std::nullopt;
  // Nineteen decimal digits always fit uint64, so from_chars cannot overflow. A negative exponent
  // here means a real fraction, since the trailing zeros are gone.
  if (d.exponent >= 0 && d.digits.size() + static_cast<std::size_t>(d.exponent) <= 19) {
    std::string whole = d.digits + std::string(static_cast<std::size_t>(d.exponent), '0');
    std::uint64_t m = 0;
    std::from_chars(whole.data(), whole.data() + whole.size(), m);
    constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
    if (!d.negative && m <= kMaxPositive) return Number(static_cast<std::int64_t>(m));
    // The magnitude of INT64_MIN is one more than INT64_MAX, so it is accepted for negative values
    // only. Negating in unsigned arithmetic avoids signed overflow.
    if (d.negative && m <= kMaxPositive + 1) return Number(static_cast<std::int64_t>(0 - m));
  }
  return NumberAccess::make_big(std::move(d));
}

// Aligns two values on the smaller exponent; false when that needs too many digits.
bool align(Dec& a, Dec& b) {
  std::int64_t e = std::min(a.exponent, b.exponent);
  auto pad = [&](Dec& d) {
    if (d.digits.empty()) {
      d.exponent = e;
      return true;
    }
    std::int64_t extra = d.exponent - e;
    if (extra < 0 || static_cast<std::uint64_t>(extra) + d.digits.size() > kMaxNumberDigits + 1)
      return false;
    d.digits.append(static_cast<std::size_t>(extra), '0');
    d.exponent = e;
    return true;
  };
  return pad(a) && pad(b);
}

std::optional<Number> add_dec(Dec a, Dec b) {
  // Zero has exponent 0, so aligning with it would write out all the zeros of a large operand such
  // as 1e100000. Returning the other operand avoids that.
  if (a.digits.empty()) return from_dec(std::move(b));
  if (b.digits.empty()) return from_dec(std::move(a));
  if (!align(a, b)) return std::nullopt;
  Dec out;
  out.exponent = a.exponent;
  if (a.negative == b.negative) {
    out.negative = a.negative;
    out.digits = add_magnitudes(a.digits, b.digits);
  } else {
    // With opposite signs the smaller magnitude is subtracted from the larger, whose sign the
    // result takes. Both the comparison and sub_magnitudes rely on stripped digits.
    strip_leading_zeros(a.digits);
    strip_leading_zeros(b.digits);
    int c = compare_magnitude_strings(a.digits, b.digits);
    if (c == 0) return Number(0);
    if (c > 0) {
      out.negative = a.negative;
      out.digits = sub_magnitudes(a.digits, b.digits);
    } else {
      out.negative = b.negative;
      out.digits = sub_magnitudes(b.digits, a.digits);
    }
  }
  return from_dec(std::move(out));
}

// The integer part of a value (cut towards zero) and whether a fraction was cut off.
std::pair<Dec, bool> truncate(const Dec& d) {
  if (d.exponent >= 0 || d.digits.empty()) {
    Dec whole = d;
    return {whole, false};
  }
  // Number of digits before the decimal point. For 12.34 it is 4 - 2 = 2, which keeps "12"; for
  // 0.05 it is -1, so nothing is kept and the whole part is zero.
  std::int64_t keep = static_cast<std::int64_t>(d.digits.size()) + d.exponent;
  Dec whole{d.negative,
            keep > 0 ? d.digits.substr(0, static_cast<std::size_t>(keep)) : std::string(), 0};
  bool cut = false;
  for (std::size_t i = keep > 0 ? static_cast<std::size_t>(keep) : 0; i < d.digits.size(); ++i)
    if (d.digits[i] != '0') cut = true;
  return {whole, cut};
}

// Callers bound the digit count plus the exponent first, because the string grows by the exponent.
// The exponent must not be negative: it is reset to 0 without cutting digits.
Dec integer_digits(const Dec& whole) {
  // Writes out the zeros of a non-negative exponent.
  Dec out = whole;
  if (!out.digits.empty() && out.exponent > 0)
    out.digits.append(static_cast<std::size_t>(out.exponent), '0');
  out.exponent = 0;
  return out;
}

// Accepts an optional minus, digits with an optional fraction, and an optional exponent. ".5" and
// "007" pass, while "+1", "1." and "1e" are refused. Each fraction digit lowers the exponent by
// one, so "1.25e3" collects "125" with exponent -2 + 3 = 1, which from_dec turns into 1250.
std::optional<Number> parse_number(std::string_view s) {
  std::size_t i = 0;
  Dec d;
  if (i < s.size() && s[i] == '-') {
    d.negative = true;
    ++i;
  }
  std::size_t int_start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') d.digits.push_back(s[i++]);
  bool have_int = i > int_start;
  bool have_frac = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t frac_start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      d.digits.push_back(s[i++]);
      --d.exponent;
    }
    have_frac = i > frac_start;
    if (!have_frac) return std::nullopt;
  }
  if (!have_int && !have_frac) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg_exp = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg_exp = s[i++] == '-';
    std::size_t exp_start = i;
    std::int64_t e = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before the multiplication, so e cannot overflow however many exponent digits
      // follow.
      if (e > 1'000'000'000) return std::nullopt;
      e = e * 10 + (s[i++] - '0');
    }
    if (i == exp_start || e > 1'000'000'000) return std::nullopt;
    d.exponent += neg_exp ? -e : e;
  }
  if (i != s.size()) return std::nullopt;
  // Leading zeros of a long literal such as 0.000000000000001 do not count against the limit.
  strip_leading_zeros(d.digits);
  // Trailing zeros still count here, as from_dec strips them only afterwards.
  if (d.digits.size() > kMaxNumberDigits) return std::nullopt;
  return from_dec(std::move(d));
}

}  // namespace

std::optional<Number> Number::parse(std::string_view text) {
  return parse_number(text);
}

std::optional<Number> Number::from_double(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  if (d == 0) return Number(0);
  // Whole values below 9.0e18 are inside the int64 range, so the cast is exact. Anything else goes
  // through the shortest text that reads back as the same double, so 0.1 becomes exactly one tenth
  // rather than its long binary expansion.
  if (d == std::trunc(d) && std::fabs(d) < 9.0e18) return Number(static_cast<std::int64_t>(d));
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return parse_number(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

bool Number::is_integer() const {
  // A Big has no trailing zeros, so a negative exponent means a non-zero fraction.
  return !big_ || big_->exponent >= 0;
}

int Number::sign() const {
  // Zero is never big, so two outcomes are enough.
  if (big_) return big_->negative ? -1 : 1;
  return small_ < 0 ? -1 : (small_ > 0 ? 1 : 0);
}

std::optional<std::int64_t> Number::as_int64() const {
  // A Big is never an integer within int64, so this refuses nothing that would fit.
  if (big_) return std::nullopt;
  return small_;
}

double Number::to_double() const {
  if (!big_) return static_cast<double>(small_);
  // Going through text lets from_chars round once from the full decimal value.
  std::string text =
      (big_->negative ? "-" : "") + big_->digits + "e" + std::to_string(big_->exponent);
  double d = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves `d` alone on range errors: the magnitude decides between 0 and infinity.
    bool huge = big_->exponent + static_cast<std::int64_t>(big_->digits.size()) > 0;
    d = huge ? std::numeric_limits<double>::infinity() : 0.0;
    if (big_->negative) d = -d;
  }
  return d;
}

std::string Number::to_string() const {
  if (!big_) return std::to_string(small_);
  const Big& b = *big_;
  std::string out = b.negative ? "-" : "";
  auto n = static_cast<std::int64_t>(b.digits.size());
  std::int64_t adjusted = n + b.exponent;  // digits before the decimal point
  // Plain digits up to 40 places, so 1e39 is written out and 1e40 keeps its exponent.
  if (b.exponent >= 0 && adjusted <= 40) {
    out += b.digits;
    out.append(static_cast<std::size_t>(b.exponent), '0');
  } else if (b.exponent < 0 && adjusted > 0) {
    out += b.digits.substr(0, static_cast<std::size_t>(adjusted));
    out += '.';
    out += b.digits.substr(static_cast<std::size_t>(adjusted));
  } else if (b.exponent < 0 && adjusted > -20) {
    out += "0.";
    out.append(static_cast<std::size_t>(-adjusted), '0');
    out += b.digits;
  } else {
    // Scientific form with one digit before the point. Digits "125" with exponent 48 have adjusted
    // 51 and print as "1.25e50".
    out += b.digits[0];
    if (n > 1) {
      out += '.';
      out += b.digits.substr(1);
    }
    out += 'e';
    out += std::to_string(adjusted - 1);
  }
  return out;
}

// Drops any fraction, then divides repeatedly by the base. The base must lie between 2 and 36: the
// digit table has 36 entries, and base 1 would never shrink the number. For 255 in base 16, the
// first pass gives "15" with remainder 15, the second gives nothing with remainder 15, so the
// result is "ff".
std::optional<std::string> Number::to_string_base(int base) const {
  Dec whole = truncate(NumberAccess::dec(*this)).first;
  if (whole.exponent > 0 &&
      whole.digits.size() + static_cast<std::size_t>(whole.exponent) > kMaxNumberDigits)
    return std::nullopt;
  Dec d = integer_digits(whole);
  std::string mag = d.digits;
  strip_leading_zeros(mag);
  // Returned before the sign is added, so -0.5 gives "0".
  if (mag.empty()) return std::string("0");
  std::string out;
  while (!mag.empty()) {
    // Divides the decimal digit string by `base`, collecting the remainder as the next digit.
    std::string q;
    int rem = 0;
    for (char c : mag) {
      int cur = rem * 10 + (c - '0');
      // A single digit, because rem is below base and cur is therefore below 10 * base.
      q.push_back(static_cast<char>('0' + cur / base));
      rem = cur % base;
    }
    strip_leading_zeros(q);
    out.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[rem]);
    mag = std::move(q);
  }
  // The digits were collected lowest first, so the sign goes last and the reversal puts it in
  // front.
  if (d.negative) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

int Number::compare(const Number& o) const {
  if (!big_ && !o.big_) return small_ < o.small_ ? -1 : (small_ > o.small_ ? 1 : 0);
  int sa = sign(), sb = o.sign();
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  Dec a = NumberAccess::dec(*this), b = NumberAccess::dec(o);
  // Magnitudes first by the position of their leading digit, then digit by digit.
  auto lead_a = static_cast<std::int64_t>(a.digits.size()) + a.exponent;
  auto lead_b = static_cast<std::int64_t>(b.digits.size()) + b.exponent;
  int mag = 0;
  if (lead_a != lead_b) {
    mag = lead_a < lead_b ? -1 : 1;
  } else {
    std::size_t n = std::max(a.digits.size(), b.digits.size());
    for (std::size_t i = 0; i < n && mag == 0; ++i) {
      char ca = i < a.digits.size() ? a.digits[i] : '0';
      char cb = i < b.digits.size() ? b.digits[i] : '0';
      if (ca != cb) mag = ca < cb ? -1 : 1;
    }
  }
  return sa < 0 ? -mag : mag;
}

bool Number::operator==(const Number& o) const {
  // One small and one big value are never equal, because each value has a single form.
  if (!big_ || !o.big_) return !big_ && !o.big_ && small_ == o.small_;
  return big_->negative == o.big_->negative && big_->exponent == o.big_->exponent &&
         big_->digits == o.big_->digits;
}

std::optional<Number> Number::add(const Number& a, const Number& b) {
  if (!a.big_ && !b.big_) {
    std::int64_t r = 0;
    // On overflow the sum is redone in decimal and comes back as a Big.
    if (!__builtin_add_overflow(a.small_, b.small_, &r)) return Number(r);
  }
  return add_dec(NumberAccess::dec(a), NumberAccess::dec(b));
}

std::optional<Number> Number::sub(const Number& a, const Number& b) {
  if (!a.big_ && !b.big_) {
    std::int64_t r = 0;
    if (!__builtin_sub_overflow(a.small_, b.small_, &r)) return Number(r);
  }
  return add_dec(NumberAccess::dec(a), NumberAccess::dec(b.negate()));
}

std::optional<Number> Number::mul(const Number& a, const Number& b) {
  if (!a.big_ && !b.big_) {
    std::int64_t r = 0;
    if (!__builtin_mul_overflow(a.small_, b.small_, &r)) return Number(r);
  }
  Dec da = NumberAccess::dec(a), db = NumberAccess::dec(b);
  // The product has as many digits as both factors together, or one fewer, hence the extra one
  // allowed.
  if (da.digits.size() + db.digits.size() > kMaxNumberDigits + 1) return std::nullopt;
  Dec out{da.negative != db.negative, mul_magnitudes(da.digits, db.digits),
          da.exponent + db.exponent};
  return from_dec(std::move(out));
}

// Gives the exact quotient when the long division ends without a remainder, and otherwise one
// rounded to double precision. For 1 / 4 the numerator is padded with 40 zeros, the quotient is 25
// followed by 38 zeros with exponent -40, and from_dec reduces it to 0.25.
std::optional<Number> Number::div(const Number& a, const Number& b) {
  if (b.is_zero()) return std::nullopt;
  if (a.is_zero()) return Number(0);
  // INT64_MIN divided by -1 overflows int64, so a divisor of -1 takes the decimal path.
  if (!a.big_ && !b.big_ && b.small_ != -1 && a.small_ % b.small_ == 0)
    return Number(a.small_ / b.small_);
  constexpr std::size_t kPrecision = 40;
  Dec da = NumberAccess::dec(a), db = NumberAccess::dec(b);
  std::size_t extra = 0;
  if (da.digits.size() < kPrecision + db.digits.size())
    extra = kPrecision + db.digits.size() - da.digits.size();
  std::string num = da.digits + std::string(extra, '0');
  auto [q, r] = divmod_magnitudes(num, db.digits);
  bool negative = da.negative != db.negative;
  if (r.empty()) {
    return from_dec(Dec{negative, q, da.exponent - db.exponent - static_cast<std::int64_t>(extra)});
  }
  double d = a.to_double() / b.to_double();
  if (std::isfinite(d) && d != 0) return from_double(d);
  // Beyond the range of a double: keep seventeen significant digits of the long division.
  std::int64_t exponent = da.exponent - db.exponent - static_cast<std::int64_t>(extra);
  if (q.size() > 17) {
    // Each dropped digit is made up for in the exponent; the rest is cut, not rounded.
    exponent += static_cast<std::int64_t>(q.size() - 17);
    q.resize(17);
  }
  return from_dec(Dec{negative, q, exponent});
}

// Defined for integers only. The result takes the sign of the dividend on both paths, so -7 and 3
// give -1.
std::optional<Number> Number::rem(const Number& a, const Number& b) {
  if (b.is_zero() || !a.is_integer() || !b.is_integer()) return std::nullopt;
  if (!a.big_ && !b.big_) {
    // Any integer leaves 0 here, and INT64_MIN % -1 must not reach the machine operation.
    if (b.small_ == -1) return Number(0);
    return Number(a.small_ % b.small_);
  }
  Dec da = NumberAccess::dec(a), db = NumberAccess::dec(b);
  auto too_long = [](const Dec& d) {
    return d.digits.size() + static_cast<std::size_t>(d.exponent) > kMaxNumberDigits;
  };
  if (too_long(da) || too_long(db)) return std::nullopt;
  da = integer_digits(da);
  db = integer_digits(db);
  auto [q, r] = divmod_magnitudes(da.digits, db.digits);
  return from_dec(Dec{da.negative, r, 0});
}

Number Number::negate() const {
  if (!big_) {
    if (small_ != std::numeric_limits<std::int64_t>::min()) return Number(-small_);
    // The negation of INT64_MIN does not fit int64, so it becomes a Big.
    Dec d = NumberAccess::dec(*this);
    d.negative = false;
    return *from_dec(std::move(d));
  }
  Dec d = NumberAccess::dec(*this);
  d.negative = !d.negative;
  // Rebuilt through from_dec because negating 9223372036854775808 has to return to the small form.
  // Digits and exponent stay within limits, so there is a value to dereference.
  return *from_dec(std::move(d));
}

Number Number::abs() const {
  return sign() < 0 ? negate() : *this;
}

Number Number::floor() const {
  if (is_integer()) return *this;
  auto [whole, cut] = truncate(NumberAccess::dec(*this));
  Number w = *from_dec(whole);
  // Cutting goes towards zero, so a negative value with a fraction needs one step down: -1.5 is
  // cut to -1 and becomes -2. The whole part has fewer digits than the original, so the
  // subtraction cannot hit the digit limit.
  return cut && sign() < 0 ? *sub(w, Number(1)) : w;
}

Number Number::ceil() const {
  if (is_integer()) return *this;
  auto [whole, cut] = truncate(NumberAccess::dec(*this));
  Number w = *from_dec(whole);
  // The mirror case: 1.5 is cut to 1 and becomes 2, while -1.5 stays at -1.
  return cut && sign() > 0 ? *add(w, Number(1)) : w;
}

Number Number::round() const {
  if (is_integer()) return *this;
  Dec d = NumberAccess::dec(*this);
  auto [whole, cut] = truncate(d);
  Number w = *from_dec(whole);
  // The first digit after the point decides: 5 or more rounds away from zero.
  std::int64_t keep = static_cast<std::int64_t>(d.digits.size()) + d.exponent;
  // A negative keep means a zero follows the point, as in 0.05. For -2.5, keep is 1 and the digit
  // is 5, so the result is -3.
  char first = keep >= 0 ? d.digits[static_cast<std::size_t>(keep)] : '0';
  if (first < '5') return w;
  return sign() < 0 ? *sub(w, Number(1)) : *add(w, Number(1));
}

}  // namespace parlanx::policy::rego
