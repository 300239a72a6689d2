#pragma once
// Rego numbers: exact decimals. Policies compare and add the numbers of JSON documents, whose
// literals may be larger than 64 bits or carry more digits than a double keeps, so a number is
// kept as written: an integer that fits 64 bits inline, anything else as a decimal mantissa and
// a power of ten. Every value has one form, so two numbers are equal exactly when they denote the
// same number (3.50 == 3.5 == 35e-1).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace parlanx::policy::rego {

/// kMaxNumberDigits bounds the digits an exact result may hold. An operation whose result would
/// need more (1e100000 + 1) fails instead of building an enormous mantissa.
inline constexpr std::size_t kMaxNumberDigits = 1000;

class Number {
 public:
  Number() = default;
  Number(std::int64_t v) : small_(v) {}  // NOLINT: integers convert implicitly
  Number(int v) : small_(v) {}           // NOLINT

  /// parse reads a JSON or Rego number literal: an optional minus, digits with an optional
  /// fraction (".5" too), an optional exponent. nullopt on any other text or an exponent beyond
  /// a billion.
  static std::optional<Number> parse(std::string_view text);
  /// from_double gives the shortest decimal that reads back as `d`; nullopt for NaN and
  /// infinities.
  static std::optional<Number> from_double(double d);

  bool is_integer() const;
  bool is_zero() const { return !big_ && small_ == 0; }
  int sign() const;
  std::optional<std::int64_t> as_int64() const;
  double to_double() const;
  /// to_string writes the number plainly ("12", "-0.25", "18446744073709551617") unless it is
  /// very large or very small, then in exponent form ("2e308", "1.5e-40").
  std::string to_string() const;
  /// to_string_base writes the integer part (fraction cut off towards zero) in base 2 to 36,
  /// lower-case digits, with a leading "-" when negative; nullopt when it would have more than
  /// kMaxNumberDigits decimal digits.
  std::optional<std::string> to_string_base(int base) const;

  int compare(const Number& o) const;
  bool operator==(const Number& o) const;

  /// The arithmetic is exact; nullopt when the result would exceed kMaxNumberDigits.
  static std::optional<Number> add(const Number& a, const Number& b);
  static std::optional<Number> sub(const Number& a, const Number& b);
  static std::optional<Number> mul(const Number& a, const Number& b);
  /// div gives the exact quotient when it has at most 40 significant digits, otherwise the
  /// quotient rounded as a double would be. `b` must not be zero.
  static std::optional<Number> div(const Number& a, const Number& b);
  /// rem is the remainder of truncating division, with the sign of `a`. Both must be integers
  /// and `b` not zero.
  static std::optional<Number> rem(const Number& a, const Number& b);

  Number negate() const;
  Number abs() const;
  Number floor() const;
  Number ceil() const;
  /// round rounds half away from zero.
  Number round() const;

  /// The form of numbers outside the int64 fast path; defined where the arithmetic is.
  struct Big;

 private:
  std::int64_t small_ = 0;
  std::shared_ptr<const Big> big_;

  friend struct NumberAccess;
};

}  // namespace parlanx::policy::rego
