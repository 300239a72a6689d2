/*
 * Expands a format string with percent directives in the style of Go's fmt package, taking its
 * operands from an array of policy values. go_sprintf copies plain characters and, at a directive,
 * lets a Cursor read the flags, width and precision, then classifies the next argument and formats
 * it by its kind and verb. A star takes its number from the same argument sequence as the verbs,
 * so the reading order decides which value each verb receives. A missing argument, an unsuited
 * verb or leftover arguments do not stop the formatting: they appear in the result as "%!" text.
 */
#include "policy/rego/sprintf.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <variant>
#include <vector>

#include "common/json/value.h"
#include "common/text.h"

namespace parlanx::policy::rego {
namespace {

// An operand as the formatter sees it: an integer that fits 64 bits, a larger integer (its
// decimal digits), a floating-point number, or text (strings, and other values as Rego text).
struct Int {
  std::int64_t v;
};
// The sign is kept apart from the digits because digits_in_base divides a string of decimal digits
// and has no handling for '-'.
struct BigInt {
  bool negative;
  std::string digits;
};
struct Float {
  double v;
};
struct Text {
  std::string v;
};
using Operand = std::variant<Int, BigInt, Float, Text>;

// The order of the tests matters: an integer that fits 64 bits is taken as Int before the
// digit-string form is tried, and conversion to double comes last because it may lose digits. A
// number whose double is not finite becomes Text with its own digits, so format_float never
// receives an infinity or NaN from here.
Operand classify(const Value& v) {
  if (v.is_string()) return Text{v.as_string()};
  if (!v.is_number()) return Text{v.to_rego()};
  const Number& n = v.as_number();
  if (auto i = n.as_int64()) return Int{*i};
  if (n.is_integer()) {
    std::string s = n.to_string();
    // Only plain integer text; an integer written with an exponent is handled as a float.
    bool plain = s.find('e') == std::string::npos;
    if (plain) {
      bool neg = s[0] == '-';
      return BigInt{neg, neg ? s.substr(1) : s};
    }
  }
  double d = n.to_double();
  if (std::isfinite(d)) return Float{d};
  return Text{n.to_string()};
}

// A negative width or precision means that none was given. The default verb matters too:
// extra_arguments and the float64 mismatch text format with an untouched Directive, which is a
// plain %v.
struct Directive {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int precision = -1;
  char verb = 'v';
};

// Counts decoded characters rather than bytes, so that pad measures "é" as one column. A decoded
// length of 0 is stepped over as one byte, otherwise the loop would not end.
std::size_t rune_len(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    std::size_t k = common::text::decode_utf8_char(s).length;
    s.remove_prefix(k == 0 ? 1 : k);
    ++n;
  }
  return n;
}

// Pads to the width with blanks (or zeros after the sign, when asked and allowed).
std::string pad(std::string body, const Directive& s, bool zero_ok) {
  if (s.width < 0) return body;
  std::size_t len = rune_len(body);
  if (len >= static_cast<std::size_t>(s.width)) return body;
  // The early return above guarantees that len is below the width, so this unsigned subtraction
  // cannot wrap.
  std::size_t fill = static_cast<std::size_t>(s.width) - len;
  // The minus flag is tested before the zero flag and so wins when both are set: zeros on the
  // right would change the number read.
  if (s.minus) return body + std::string(fill, ' ');
  if (s.zero && zero_ok) {
    // Zeros go between the sign and the digits: "%05d" of -42 has a body of three characters and a
    // fill of 2, giving "-0042".
    std::size_t sign =
        (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    return body.substr(0, sign) + std::string(fill, '0') + body.substr(sign);
  }
  return std::string(fill, ' ') + body;
}

// Works on digit strings so that integers beyond 64 bits need no wide arithmetic. Each pass
// divides the whole number by `base` and yields the lowest remaining digit. For "26" in base 16
// the first pass leaves quotient "1" and remainder 10, 'a'; the second leaves an empty quotient
// and remainder 1; reversing "a1" gives "1a".
std::string digits_in_base(std::string decimal, int base) {
  // Repeated division of the decimal digit string.
  std::string out;
  while (!decimal.empty() && decimal != "0") {
    std::string q;
    int rem = 0;
    for (char c : decimal) {
      int cur = rem * 10 + (c - '0');
      // Leading zeros of the quotient are dropped, so it ends up empty once the number is below
      // `base`, which ends the outer loop. Since rem is less than base, cur / base is at most 9
      // and fits one decimal digit.
      if (!q.empty() || cur / base) q.push_back(static_cast<char>('0' + cur / base));
      rem = cur % base;
    }
    out.push_back("0123456789abcdef"[rem]);
    decimal = std::move(q);
  }
  if (out.empty()) out = "0";
  std::reverse(out.begin(), out.end());
  return out;
}

std::string format_integer(bool negative, const std::string& magnitude, const Directive& s) {
  int base = 10;
  switch (s.verb) {
    case 'x':
    case 'X':
      base = 16;
      break;
    case 'o':
      base = 8;
      break;
    case 'b':
      base = 2;
      break;
    default:
      break;
  }
  std::string digits = base == 10 ? magnitude : digits_in_base(magnitude, base);
  if (s.verb == 'X')
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Precision is a minimum count of digits, without the sign: "%.3d" of -5 gives "-005".
  if (s.precision >= 0 && digits.size() < static_cast<std::size_t>(s.precision))
    digits.insert(0, static_cast<std::size_t>(s.precision) - digits.size(), '0');
  if (s.sharp) {
    if (base == 16) digits.insert(0, s.verb == 'X' ? "0X" : "0x");
    // This runs after the precision zeros are in place, so a leading zero they supplied serves as
    // the octal mark: "%#.3o" of 8 turns "10" into "010" and adds nothing more.
    if (base == 8 && digits[0] != '0') digits.insert(0, "0");
    if (base == 2) digits.insert(0, "0b");
  }
  std::string sign = negative ? "-" : (s.plus ? "+" : (s.space ? " " : ""));
  // An explicit precision turns zero padding off, so "%08.3d" of -5 is filled with blanks before
  // "-005".
  return pad(sign + digits, s, s.precision < 0);
}

std::string magnitude_of(std::int64_t v) {
  // The negation is done on the unsigned value because the lowest int64 has no positive
  // counterpart, and negating it as signed would overflow.
  std::uint64_t m = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  return std::to_string(m);
}

// The shortest %g (and %v) of a Go-style formatter: the shortest digits that read back as `d`,
// in exponent form when the exponent is below -4 or at least `eprec`.
std::string shortest_g(double d, int eprec, bool upper) {
  char buf[64];
  // to_chars without a precision gives the shortest digits that read back as the same double; 64
  // bytes are ample for that form. The code below only moves the point or rewrites the exponent,
  // so no digit is rounded again.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // sci: [-]d[.ddd]e[+-]xx
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  std::string out;
  // The layout follows the decimal exponent. With `eprec` 6, 1234567 has exponent 6 and becomes
  // "1.234567e+06"; 0.00012 has exponent -4 and becomes "0." with three zeros and "12"; 100000 is
  // the digit "1" with five zeros; 1234.5 is "12345" split after four digits.
  if (exp < -4 || exp >= eprec) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += upper ? 'E' : 'e';
    out += exp < 0 ? '-' : '+';
    int ae = std::abs(exp);
    // The exponent has at least two digits, as in "1e+06".
    if (ae < 10) out += '0';
    out += std::to_string(ae);
  } else if (exp < 0) {
    out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(exp) + 1) + "." +
          digits.substr(static_cast<std::size_t>(exp) + 1);
  }
  return (neg ? "-" : "") + out;
}

std::string format_float(double d, const Directive& s) {
  std::string body;
  char verb = s.verb;
  if (verb == 'v' || ((verb == 'g' || verb == 'G') && s.precision < 0)) {
    body = shortest_g(d, 6, verb == 'G');
  } else {
    // The precision is passed through '*', so the format stays a few characters long whatever its
    // size. Verb 'F' is written as 'f'.
    char fmt[8] = {'%', '.', '*', verb == 'F' ? 'f' : verb, '\0'};
    int prec = s.precision < 0 ? 6 : s.precision;
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, fmt, prec, d);
    body = n > 0 && static_cast<std::size_t>(n) < sizeof buf
               ? std::string(buf, static_cast<std::size_t>(n))
               : std::string();
    // snprintf returns the full length even when it had to cut the text, so a result too long for
    // the stack buffer is printed again into one of exactly that size plus the terminating null. A
    // large value or precision under %f gets here.
    if (n >= static_cast<int>(sizeof buf)) {
      std::vector<char> big(static_cast<std::size_t>(n) + 1);
      std::snprintf(big.data(), big.size(), fmt, prec, d);
      body.assign(big.data(), static_cast<std::size_t>(n));
    }
  }
  // A negative number already carries its sign; for others plus takes precedence over space. This
  // must come before pad, which looks for the sign to put zeros behind it.
  if (!body.empty() && body[0] != '-') {
    if (s.plus)
      body.insert(0, "+");
    else if (s.space)
      body.insert(0, " ");
  }
  return pad(body, s, true);
}

std::string format_text(const std::string& v, const Directive& s) {
  switch (s.verb) {
    case 'v':
    case 's': {
      std::string body = v;
      // For %s and %v the precision is a maximum count of characters, cut at character boundaries:
      // "%.2s" of "héllo" gives "hé".
      if (s.precision >= 0) {
        std::string_view rest = v;
        std::string cut;
        for (int i = 0; i < s.precision && !rest.empty(); ++i) {
          std::size_t k = common::text::decode_utf8_char(rest).length;
          if (k == 0) k = 1;
          cut.append(rest.substr(0, k));
          rest.remove_prefix(k);
        }
        body = cut;
      }
      return pad(body, s, false);
    }
    case 'q': {
      std::string quoted;
      common::json::append_string(quoted, v);
      return pad(quoted, s, false);
    }
    case 'x':
    case 'X': {
      std::string body;
      std::size_t n = v.size();
      // In hexadecimal the precision counts bytes of the input, not characters or output digits:
      // "%.1x" of "Az" gives "41".
      if (s.precision >= 0 && static_cast<std::size_t>(s.precision) < n)
        n = static_cast<std::size_t>(s.precision);
      const char* hex = s.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(v[i]);
        body.push_back(hex[c >> 4]);
        body.push_back(hex[c & 15]);
      }
      return pad(body, s, false);
    }
    default:
      return "%!" + std::string(1, s.verb) + "(string=" + v + ")";
  }
}

std::string format_operand(const Operand& op, const Directive& s) {
  if (const Int* i = std::get_if<Int>(&op)) {
    switch (s.verb) {
      case 'd':
      case 'v':
      case 'x':
      case 'X':
      case 'o':
      case 'b':
        return format_integer(i->v < 0, magnitude_of(i->v), s);
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
        return format_float(static_cast<double>(i->v), s);
      case 'c': {
        std::string out;
        if (i->v >= 0 && i->v <= 0x10FFFF)
          common::text::append_utf8(out, static_cast<char32_t>(i->v));
        return pad(out, s, false);
      }
      case 'q': {
        std::string out = "'";
        if (i->v >= 0 && i->v <= 0x10FFFF)
          common::text::append_utf8(out, static_cast<char32_t>(i->v));
        return pad(out + "'", s, false);
      }
      default:
        return "%!" + std::string(1, s.verb) + "(int=" + std::to_string(i->v) + ")";
    }
  }
  if (const BigInt* b = std::get_if<BigInt>(&op)) {
    switch (s.verb) {
      // A big integer accepts %s, while an Int under %s falls to the mismatch text, as in
      // "%!s(int=5)". The exponent and fixed-point verbs are refused here, although Int converts
      // to double for them.
      case 'd':
      case 'v':
      case 's':
      case 'x':
      case 'X':
      case 'o':
      case 'b':
        return format_integer(b->negative, b->digits, s);
      default:
        return "%!" + std::string(1, s.verb) + "(big.Int=" + (b->negative ? "-" : "") + b->digits +
               ")";
    }
  }
  if (const Float* f = std::get_if<Float>(&op)) {
    switch (s.verb) {
      case 'v':
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
        return format_float(f->v, s);
      default: {
        return "%!" + std::string(1, s.verb) + "(float64=" + format_float(f->v, Directive{}) + ")";
      }
    }
  }
  const std::string& t = std::get<Text>(op).v;
  // Booleans arrive as Text, so %t is handled here and writes the text as it stands; format_text
  // has no case for it.
  if (s.verb == 't') return pad(t, s, false);
  return format_text(t, s);
}

// A cursor over a format and its arguments.
struct Cursor {
  const std::string& format;
  const Value::Array& args;
  std::size_t i = 0;     // in the format
  std::size_t next = 0;  // the next argument

  // A width or precision: digits, or '*' taking it from the next argument.
  void read_number(int& target) {
    if (i < format.size() && format[i] == '*') {
      ++i;
      // An argument that is not a 64-bit integer leaves `target` as it was but is still consumed
      // below. With "%*d" and the arguments 5 and 42, the width takes 5 and the verb then takes
      // 42, giving "   42".
      if (next < args.size() && args[next].is_number() && args[next].as_number().as_int64()) {
        target = static_cast<int>(
            std::clamp<std::int64_t>(*args[next].as_number().as_int64(), -1000, 1000));
      }
      ++next;
      return;
    }
    int v = 0;
    bool any = false;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      // The cap is applied at each digit, so a long run of digits can neither overflow int nor ask
      // for unbounded padding.
      v = std::min(v * 10 + (format[i] - '0'), 100000);
      ++i;
      any = true;
    }
    if (any) target = v;
  }

  // The flags, the width and the precision of a directive.
  void read_directive(Directive& s) {
    // Zeros are taken as flags before the width is read, so in "%05d" the '0' sets zero and the
    // width is 5.
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-')
        s.minus = true;
      else if (f == '+')
        s.plus = true;
      else if (f == '#')
        s.sharp = true;
      else if (f == ' ')
        s.space = true;
      else if (f == '0')
        s.zero = true;
      else
        break;
    }
    read_number(s.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A point with no digits after it means precision 0, not an absent one, so "%.s" gives empty
      // text.
      s.precision = 0;
      read_number(s.precision);
    }
  }
};

// "%!(EXTRA type=value, ...)" for the arguments from `next` on that no directive took.
std::string extra_arguments(const Value::Array& args, std::size_t next) {
  // Each value is written as %v after its type name: format "a" with the arguments 1 and "b" gives
  // "a%!(EXTRA int=1, string=b)".
  std::string out = "%!(EXTRA ";
  for (std::size_t k = next; k < args.size(); ++k) {
    if (k > next) out += ", ";
    Operand op = classify(args[k]);
    Directive v;
    if (std::holds_alternative<Int>(op))
      out += "int=";
    else if (std::holds_alternative<BigInt>(op))
      out += "*big.Int=";
    else if (std::holds_alternative<Float>(op))
      out += "float64=";
    else
      out += "string=";
    out += format_operand(op, v);
  }
  return out + ")";
}

}  // namespace

std::string go_sprintf(const std::string& format, const Value::Array& args) {
  std::string out;
  Cursor at{format, args};
  while (at.i < format.size()) {
    char c = format[at.i];
    if (c != '%') {
      out.push_back(c);
      ++at.i;
      continue;
    }
    ++at.i;
    if (at.i < format.size() && format[at.i] == '%') {
      out.push_back('%');
      ++at.i;
      continue;
    }
    Directive s;
    at.read_directive(s);
    if (at.i >= format.size()) {
      // The format ended inside a directive. Leaving the loop still reaches the check for leftover
      // arguments below.
      out += "%!(NOVERB)";
      break;
    }
    s.verb = format[at.i++];
    // Tested after read_directive, since a star may have used up the last argument or moved `next`
    // past the end. Scanning goes on, so "%d %d" with the single argument 1 gives "1
    // %!d(MISSING)".
    if (at.next >= args.size()) {
      out += "%!" + std::string(1, s.verb) + "(MISSING)";
      continue;
    }
    out += format_operand(classify(args[at.next++]), s);
  }
  if (at.next < args.size()) out += extra_arguments(args, at.next);
  return out;
}

}  // namespace parlanx::policy::rego
