/*
 * Turns YAML text into a Value tree. yaml-cpp first parses the text into nodes, then a Converter
 * walks them depth first and builds the values. An unquoted scalar is tried as null, boolean,
 * integer and float in that order and otherwise stays a string. The first error ends the walk and
 * is returned, and exceptions are turned into errors at the entry point, so callers handle only a
 * Result.
 */
#include "common/json/yaml.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace parlanx::common::json {

namespace {

// Bounds that keep a hostile document (deep nesting, aliases that expand exponentially) from
// exhausting the stack or memory.
constexpr int kMaxDepth = 128;
constexpr std::size_t kMaxNodes = 200'000;

// yaml-cpp counts lines and columns from 0, while positions here count from 1. A null mark has no
// place, so the error then carries no position.
JsonError at_mark(std::string message, const YAML::Mark& mark) {
  JsonError e{std::move(message), std::nullopt};
  if (!mark.is_null())
    e.position = Position{static_cast<std::uint64_t>(mark.line) + 1,
                          static_cast<std::uint64_t>(mark.column) + 1};
  return e;
}

// An empty range fails, so a lone "-" or "+" is not taken for a number.
bool all_of(std::string_view s, std::size_t from, bool (*pred)(char)) {
  if (from >= s.size()) return false;
  for (std::size_t i = from; i < s.size(); ++i)
    if (!pred(s[i])) return false;
  return true;
}

bool is_dec(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_oct(char c) {
  return c >= '0' && c <= '7';
}

std::optional<Value> resolve_integer(std::string_view s) {
  bool negative = !s.empty() && s[0] == '-';
  std::size_t start = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  int base = 10;
  // A base prefix is recognised only without a sign: 0x1F is 31 and 0o17 is 15, but -0x10 fails
  // the decimal check below and ends up a string. A leading zero alone does not change the base,
  // so 010 is 10.
  if (start == 0 && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    start = 2;
    if (!all_of(s, start, base == 16 ? is_hex : is_oct)) return std::nullopt;
  } else if (!all_of(s, start, is_dec)) {
    return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  // The sign was skipped above, because from_chars accepts none for an unsigned type.
  auto r = std::from_chars(s.data() + start, s.data() + s.size(), magnitude, base);
  if (r.ec != std::errc()) return std::nullopt;  // too large: read as a float below
  if (!negative) return Value(Number::from_unsigned(magnitude));
  // The Signed kind is kept for numbers below zero, so -0 becomes unsigned 0.
  if (magnitude == 0) return Value(Number::from_unsigned(0));
  // The signed range reaches one further below zero than above. For -9223372036854775808 the
  // magnitude is 2^63, and the unsigned subtraction wraps to the bit pattern of the smallest
  // int64. One lower returns nothing here and is read as a float.
  if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
    return Value(Number::from_signed(static_cast<std::int64_t>(0 - magnitude)));
  return std::nullopt;
}

std::optional<Value> resolve_float(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF")
    return Value(Number::from_float(std::numeric_limits<double>::infinity()));
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF")
    return Value(Number::from_float(-std::numeric_limits<double>::infinity()));
  if (s == ".nan" || s == ".NaN" || s == ".NAN")
    return Value(Number::from_float(std::numeric_limits<double>::quiet_NaN()));
  // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_dec(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_dec(s[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and "-." do not.
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_dec(s[i])) ++i, ++exp_digits;
    // An exponent mark needs digits after it, so "1e" stays a string.
    if (exp_digits == 0) return std::nullopt;
  }
  // The whole text must match, which keeps something like 1.2.3 a string.
  if (i != s.size()) return std::nullopt;
  // from_chars rejects a leading plus. Reading s[0] is fine because a digit was found above, so
  // the text is not empty.
  std::string_view body = s[0] == '+' ? s.substr(1) : s;
  double d = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    d = std::isinf(d) ? d : (body[0] == '-' ? -0.0 : 0.0);
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  return Value(Number::from_float(d));
}

Value resolve_typed(const std::string& s) {
  // The order matters: the float pattern also matches plain integers, so trying it first would
  // turn 42 into 42.0.
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  if (auto i = resolve_integer(s)) return *i;
  if (auto f = resolve_float(s)) return *f;
  return Value(s);
}

// A plain scalar resolved to a boolean or a number keeps its text for a text member to read.
Value resolve_plain(const std::string& s) {
  // Null keeps no plain text, so a text member given `~` reports a wrong type instead of reading
  // "~".
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  Value v = resolve_typed(s);
  if (v.kind() != Value::Kind::String) v.set_plain_text(s);
  return v;
}

// Holds the node count for one document, so each parse needs a fresh instance.
class Converter {
 public:
  Result<Value> convert(const YAML::Node& node, int depth) {
    // The root has depth 0, so a node at depth 128 is still accepted and one at 129 is refused.
    if (depth > kMaxDepth) return std::unexpected(at_mark("recursion limit exceeded", node.Mark()));
    // Every visit counts, so a node reached through several aliases is counted, and copied, once
    // for each. Mapping keys are not counted.
    if (++nodes_ > kMaxNodes) return std::unexpected(at_mark("document too large", node.Mark()));
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return Value();
      case YAML::NodeType::Scalar: {
        const std::string& tag = node.Tag();
        // yaml-cpp gives quoted scalars the tag "!", so "42" in quotes stays a string while a bare
        // 42 is resolved to a number.
        if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value(node.Scalar());
        return resolve_plain(node.Scalar());
      }
      case YAML::NodeType::Sequence: {
        Value::Array items;
        for (const auto& child : node) {
          auto v = convert(child, depth + 1);
          if (!v) return v;
          items.push_back(std::move(*v));
        }
        return Value(std::move(items));
      }
      case YAML::NodeType::Map: {
        Value::Object members;
        for (const auto& pair : node) {
          if (!pair.first.IsScalar())
            return std::unexpected(at_mark("mapping keys must be strings", pair.first.Mark()));
          // Keys are taken as written and never resolved: true: x has the key "true".
          std::string key = pair.first.Scalar();
          // Only the text is compared, so 1 and "1" in one mapping are duplicates. The check comes
          // before the value is converted, so a repeated key is reported ahead of errors inside
          // its value.
          for (const auto& m : members)
            if (m.key == key)
              return std::unexpected(at_mark("duplicate field `" + key + "`", pair.first.Mark()));
          auto v = convert(pair.second, depth + 1);
          if (!v) return v;
          members.push_back(Member{std::move(key), std::move(*v)});
        }
        return Value(std::move(members));
      }
    }
    return Value();
  }

 private:
  std::size_t nodes_ = 0;
};

}  // namespace

Result<Value> parse_yaml(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    return Converter().convert(root, 0);
  } catch (const YAML::Exception& e) {
    // This handler must stand before the general one, since YAML::Exception derives from
    // std::exception. It uses msg because what() already has the place worked into its text, and
    // the mark supplies that separately.
    return std::unexpected(at_mark(e.msg, e.mark));
  } catch (const std::exception& e) {
    return std::unexpected(JsonError{e.what(), std::nullopt});
  }
}

}  // namespace parlanx::common::json
