/*
 * Implements the value tree's equality, key lookup, descriptions for error messages and compact
 * JSON writer. The writer recurses through arrays and objects and appends everything to one output
 * string. Messages and written JSON share format_float, so a finite float looks the same in both,
 * while NaN and the infinities are described by name but written as null.
 */
#include "common/json/value.h"

#include <charconv>
#include <cmath>

#include "common/text.h"

namespace parlanx::common::json {

// Numbers of different kinds are never equal, so unsigned 1 and floating point 1.0 differ.
bool Number::operator==(const Number& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::Unsigned:
      return u == o.u;
    case Kind::Signed:
      return i == o.i;
    case Kind::Float:
      // NaN equals NaN here, unlike in a plain comparison of doubles, so a value that holds one
      // still equals its copy.
      return f == o.f || (std::isnan(f) && std::isnan(o.f));
  }
  return false;
}

const Value* Value::find(std::string_view key) const {
  if (kind() != Kind::Object) return nullptr;
  const Value* found = nullptr;
  // The loop runs on after a match so that the last of repeated keys wins: for {"a":1,"a":2} it
  // ends on 2. The pointer refers into this object's own storage, so changing the members can
  // invalidate it.
  for (const auto& m : as_object())
    if (m.key == key) found = &m.value;
  return found;
}

// Objects are vectors of members, so order and repeats count: the same members in another order
// compare unequal.
bool Value::operator==(const Value& o) const {
  return data_ == o.data_;
}

std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back to the same double. That
  // takes at most 17 digits plus sign, point and exponent, which fits the buffer.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr);
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out = "-";
    sci.remove_prefix(1);
  }
  // sci is d[.ddd]e[+-]x: gather the digits and the decimal exponent of the first digit.
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = 0;
  std::string_view ex = sci.substr(e + 1);
  // from_chars accepts a minus sign but not a plus sign.
  if (!ex.empty() && ex[0] == '+') ex.remove_prefix(1);
  std::from_chars(ex.data(), ex.data() + ex.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;   // the value lies in [10^(kk-1), 10^kk)
  const int k = kk - length;  // the value is digits * 10^k
  // Whole numbers: 1500 has digits "15", kk 4 and k 2, so two zeros and ".0" follow. 1e15 (kk 16)
  // is still written in full, 1e16 (kk 17) takes an exponent.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 2.5 has digits "25" and kk 1, so the split comes after
    // the 2.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small fractions: 0.001 has digits "1" and kk -2, so two zeros go between the point and the
    // digit.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    // A single digit needs no point: 1e300 has kk 301 and is written with exponent kk - 1.
    out += digits;
    out += "e" + std::to_string(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += "e" + std::to_string(kk - 1);
  }
  return out;
}

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::Signed:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::Float:
      return "floating point `" + format_float(n.f) + "`";
  }
  return {};
}

std::string describe_string(std::string_view s) {
  // The string is shown quoted, with quotes, backslashes and control characters escaped.
  return "string " + text::escaped(s, text::EscapeStyle{.decode_utf8 = true});
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Number:
      return describe_number(v.as_number());
    case Value::Kind::String:
      return describe_string(v.as_string());
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  return {};
}

void append_string(std::string& out, std::string_view s) {
  static constexpr text::EscapeStyle kJson{.control = text::EscapeStyle::Control::Unicode4,
                                           .short_forms = text::kJsonShortForms,
                                           .del_is_control = false};
  text::append_escaped(out, s, kJson);
}

namespace {

void write_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "null";
      break;
    case Value::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      break;
    case Value::Kind::Number: {
      const auto& n = v.as_number();
      // JSON has no notation for NaN or the infinities, so they fall through to null and do not
      // survive a round trip.
      if (n.kind == Number::Kind::Unsigned)
        out += std::to_string(n.u);
      else if (n.kind == Number::Kind::Signed)
        out += std::to_string(n.i);
      else if (std::isfinite(n.f))
        out += format_float(n.f);
      else
        out += "null";
      break;
    }
    case Value::Kind::String:
      append_string(out, v.as_string());
      break;
    case Value::Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        write_value(out, e);
      }
      out += ']';
      break;
    }
    case Value::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& m : v.as_object()) {
        if (!first) out += ',';
        first = false;
        append_string(out, m.key);
        out += ':';
        write_value(out, m.value);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string write_compact(const Value& v) {
  std::string out;
  write_value(out, v);
  return out;
}

}  // namespace parlanx::common::json
