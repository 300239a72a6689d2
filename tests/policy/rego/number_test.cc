/*
 * Checks the decimal number type: text is parsed into a value, and its printed form, order,
 * arithmetic, rounding and conversions are compared with exact expected results. Many cases sit at
 * the edges of 64-bit integers or beyond the range and precision of a double, where a machine type
 * would overflow or round. Operations that can fail give an empty result, and the tests check that
 * too.
 */
#include "policy/rego/number.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace parlanx::policy::rego {
namespace {

// Records a failure for text that doesn't parse and goes on with 0, so one bad literal doesn't end
// the test.
Number n(std::string_view text) {
  auto v = Number::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Number(0));
}

TEST(RegoNumber, ParseWritesOneFormPerValue) {
  const struct {
    std::string_view in;
    std::string_view out;
  } kCases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"3.50", "3.5"},
      {"35e-1", "3.5"},
      {".5", "0.5"},
      {"1E+2", "100"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "9223372036854775808"},
      {"18446744073709551617", "18446744073709551617"},
      {"0.000000000000001", "0.000000000000001"},
      {"2e308", "2e308"},
      {"1.5e-40", "1.5e-40"},
  };
  // Equal values must print alike: 3.50 and 35e-1 both give 3.5, and -0 loses its sign.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(n(c.in).to_string(), c.out);
  }
  // A leading dot is accepted above, but a trailing dot, a plus sign, hex and trailing space are
  // not. The last exponent is refused for its size, as its syntax is valid.
  for (std::string_view bad : {"", "-", "1.", "1e", "+1", "0x10", "1e1000000001", "1 "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Number::parse(bad).has_value());
  }
}

TEST(RegoNumber, ComparesExactly) {
  const struct {
    std::string_view a, b;
    int want;
  } kCases[] = {
      {"3.5", "3.50", 0},
      {"0.1", "0.10000000000001", -1},
      {"0.1234567890123456789", "0.1234567890123456788", 1},
      {"1234567890123456789012", "1234567890123456789013", -1},
      {"1e400", "1e399", 1},
      {"1e-400", "0", 1},
      {"-2.5", "-2.25", -1},
      {"-1e299", "1e-299", -1},
      {"9223372036854775807", "9223372036854775808", -1},
  };
  // As doubles, 1e400 and 1e399 would both be infinite and 1e-400 would be 0. Swapping the
  // operands must flip the sign, and == must agree with compare.
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(n(c.a).compare(n(c.b)), c.want);
    EXPECT_EQ(n(c.b).compare(n(c.a)), -c.want);
    EXPECT_EQ(n(c.a) == n(c.b), c.want == 0);
  }
}

TEST(RegoNumber, ArithmeticIsExactAndBounded) {
  EXPECT_EQ(Number::add(n("0.1"), n("0.2"))->to_string(), "0.3");
  EXPECT_EQ(Number::add(n("18446744073709551617"), n("1"))->to_string(), "18446744073709551618");
  EXPECT_EQ(Number::add(n("9223372036854775807"), n("1"))->to_string(), "9223372036854775808");
  EXPECT_EQ(Number::sub(n("-9223372036854775808"), n("1"))->to_string(), "-9223372036854775809");
  EXPECT_EQ(Number::mul(n("18446744073709551617"), n("2"))->to_string(), "36893488147419103234");
  EXPECT_EQ(Number::mul(n("1.5"), n("2"))->to_string(), "3");
  EXPECT_EQ(Number::div(n("10"), n("4"))->to_string(), "2.5");
  EXPECT_EQ(Number::div(n("36893488147419103234"), n("2"))->to_string(), "18446744073709551617");
  // 1/3 has no finite decimal form, so the quotient is rounded to 16 digits.
  EXPECT_EQ(Number::div(n("1"), n("3"))->to_string(), "0.3333333333333333");
  // This quotient is 2^63, one more than a signed 64-bit integer holds.
  EXPECT_EQ(Number::div(n("-9223372036854775808"), n("-1"))->to_string(), "9223372036854775808");
  EXPECT_FALSE(Number::div(n("1"), n("0")).has_value());
  // The remainder takes the sign of the dividend: -7 = 3 * -2 - 1.
  EXPECT_EQ(Number::rem(n("-7"), n("3"))->to_string(), "-1");
  EXPECT_EQ(Number::rem(n("18446744073709551617"), n("10"))->to_string(), "7");
  EXPECT_FALSE(Number::rem(n("7.5"), n("2")).has_value());
  // Exact results that would need an enormous mantissa are refused, not built.
  EXPECT_FALSE(Number::add(n("1e100000"), n("1")).has_value());
  EXPECT_FALSE(Number::mul(n(std::string(600, '9')), n(std::string(600, '9'))).has_value());
  // Comparing still works at a size where adding is refused.
  EXPECT_TRUE(n("1e100000").compare(n("1")) > 0);
}

TEST(RegoNumber, RoundingAndConversions) {
  const struct {
    std::string_view in, floor, ceil, round;
  } kCases[] = {
      {"2.5", "2", "3", "3"},      {"-2.5", "-3", "-2", "-3"}, {"-2.4", "-3", "-2", "-2"},
      {"0.000001", "0", "1", "0"}, {"7", "7", "7", "7"},
  };
  // Halves round away from zero: 2.5 to 3 and -2.5 to -3.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(n(c.in).floor().to_string(), c.floor);
    EXPECT_EQ(n(c.in).ceil().to_string(), c.ceil);
    EXPECT_EQ(n(c.in).round().to_string(), c.round);
  }
  EXPECT_EQ(n("-18446744073709551617").to_string_base(16), "-10000000000000001");
  // The fraction is dropped first, so 15.9 prints as 15.
  EXPECT_EQ(n("15.9").to_string_base(2), "1111");
  EXPECT_FALSE(n("1e5000").to_string_base(10).has_value());
  EXPECT_EQ(n("-9223372036854775808").negate().to_string(), "9223372036854775808");
  EXPECT_EQ(Number::from_double(0.1)->to_string(), "0.1");
  EXPECT_FALSE(Number::from_double(std::numeric_limits<double>::infinity()).has_value());
  EXPECT_EQ(n("1e400").to_double(), std::numeric_limits<double>::infinity());
  // Too small for a double, the value becomes zero.
  EXPECT_EQ(n("-1e-400").to_double(), 0.0);
}

}  // namespace
}  // namespace parlanx::policy::rego
