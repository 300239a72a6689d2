/*
 * Holds the functions that Rego calls as built-ins, plus the name-sorted table through which
 * find_builtin hands them out. Each handler reads its operands through typed accessors such as
 * str, num and set_arg, which throw BuiltinFailure on a wrong kind, and then returns a new Value.
 * Handlers index their operands with no check on the count, so a caller must pass as many as the
 * table entry states. Failures leave by exception through type_error or builtin_error; an empty
 * optional is a different outcome, given by max and min for an empty collection. Operations on
 * text work on UTF-8 characters, found by runes, wherever a position or a length is involved.
 */
#include "policy/rego/builtins.h"

#include <re2/re2.h>

#include <locale.h>
#include <algorithm>
#include <array>
#include <clocale>
#include <cwctype>
#include <string>
#include <vector>

#include "common/text.h"
#include "policy/rego/sprintf.h"

namespace parlanx::policy::rego {
namespace {

// Results that could exhaust memory (a string repeated or a range asked for by the input) stop
// with an error beyond these sizes.
constexpr std::size_t kMaxBuiltString = std::size_t{1} << 26;
// 2^20 = 1048576. b_range compares it with the distance between the ends, which is one less than
// the element count, so the largest array it builds has exactly this many elements.
constexpr std::int64_t kMaxRange = std::int64_t{1} << 20;

using Args = std::span<const Value>;

// Used when an operand has the wrong kind or shape. It does not return, so callers need no return
// statement after it.
[[noreturn]] void type_error(std::string msg) {
  throw BuiltinFailure{RegoError::Code::EvalTypeError, std::move(msg)};
}
// Used when the operands have acceptable kinds but the operation cannot be done with these values,
// for example a division by zero or a result beyond a limit.
[[noreturn]] void builtin_error(std::string msg) {
  throw BuiltinFailure{RegoError::Code::BuiltinError, std::move(msg)};
}

// Operand indexes count from 0 in the code and from 1 in messages: index 0 gives "operand 1".
std::string operand(std::size_t i) {
  return "operand " + std::to_string(i + 1);
}

[[noreturn]] void wrong_type(std::size_t i, std::string_view want, const Value& got) {
  type_error(operand(i) + " must be " + std::string(want) + " but got " +
             std::string(got.type_name()));
}

// Gives a reference into the operand instead of a copy, so what is built on it, such as the views
// from runes, must not outlive the operands. The accessors below follow the same pattern.
const std::string& str(Args a, std::size_t i) {
  if (!a[i].is_string()) wrong_type(i, "string", a[i]);
  return a[i].as_string();
}

const Number& num(Args a, std::size_t i) {
  if (!a[i].is_number()) wrong_type(i, "number", a[i]);
  return a[i].as_number();
}

// Two separate failures: a number with a fraction is a type error, while an integer that does not
// fit in 64 bits is a built-in error. The first test has to pass before the conversion is tried.
std::int64_t integer(Args a, std::size_t i) {
  const Number& n = num(a, i);
  if (!n.is_integer())
    type_error(operand(i) + " must be integer number but got floating-point number");
  // Number can hold integers wider than 64 bits, hence the optional result.
  auto v = n.as_int64();
  if (!v) builtin_error(operand(i) + " is out of range");
  return *v;
}

const Value::Array& arr(Args a, std::size_t i) {
  if (!a[i].is_array()) wrong_type(i, "array", a[i]);
  return a[i].as_array();
}

const Value::Object& obj(Args a, std::size_t i) {
  if (!a[i].is_object()) wrong_type(i, "object", a[i]);
  return a[i].as_object();
}

const Value::Set& set_arg(Args a, std::size_t i) {
  if (!a[i].is_set()) wrong_type(i, "set", a[i]);
  return a[i].as_set();
}

// Number arithmetic reports a result it cannot represent as an empty optional; this turns that
// into an error so that the handlers can pass results straight through.
Value number_value(std::optional<Number> n) {
  if (!n) builtin_error("number too large");
  return Value(std::move(*n));
}

// Characters of a UTF-8 text; a byte that starts no well-formed sequence counts as one.
std::vector<std::string_view> runes(std::string_view s) {
  // The pieces are views into s, in order and without gaps, so joining them gives s back byte for
  // byte. Callers rely on this when they add up piece sizes to find byte offsets.
  std::vector<std::string_view> out;
  while (!s.empty()) {
    std::size_t n = common::text::decode_utf8_char(s).length;
    // A malformed byte decodes with length 0. Taking one byte anyway keeps the loop moving;
    // otherwise it would not end.
    if (n == 0) n = 1;
    out.push_back(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

std::size_t rune_count(std::string_view s) {
  return runes(s).size();
}

// ---- comparison and arithmetic

std::optional<Value> b_equal(Args a) {
  // The comparison built-ins check no operand kinds: values of different kinds are compared too,
  // by the value type's own equality and by compare.
  return Value(a[0] == a[1]);
}
std::optional<Value> b_neq(Args a) {
  return Value(a[0] != a[1]);
}
std::optional<Value> b_lt(Args a) {
  return Value(compare(a[0], a[1]) < 0);
}
std::optional<Value> b_lte(Args a) {
  return Value(compare(a[0], a[1]) <= 0);
}
std::optional<Value> b_gt(Args a) {
  return Value(compare(a[0], a[1]) > 0);
}
std::optional<Value> b_gte(Args a) {
  return Value(compare(a[0], a[1]) >= 0);
}

// For plus and mul, num rejects operands that are not numbers; number_value rejects results that
// are too large.
std::optional<Value> b_plus(Args a) {
  return number_value(Number::add(num(a, 0), num(a, 1)));
}
std::optional<Value> b_mul(Args a) {
  return number_value(Number::mul(num(a, 0), num(a, 1)));
}

// Minus has two meanings, chosen by the operands: {1, 2, 3} - {2} is the set difference {1, 3},
// and two numbers are subtracted.
std::optional<Value> b_minus(Args a) {
  if (a[0].is_set() && a[1].is_set()) {
    Value::Set out;
    for (const auto& e : a[0].as_set())
      if (!a[1].as_set().count(e)) out.insert(e);
    return Value::set(std::move(out));
  }
  // Reached only when the operands are not both sets, so with a set on the left the right one is
  // at fault. A number on the left with a set on the right is caught by num below.
  if (a[0].is_set()) wrong_type(1, "set", a[1]);
  if (!a[0].is_number()) wrong_type(0, "one of {number, set}", a[0]);
  return number_value(Number::sub(num(a, 0), num(a, 1)));
}

std::optional<Value> b_div(Args a) {
  const Number& x = num(a, 0);
  const Number& y = num(a, 1);
  // The divisor is tested first, so Number::div is not called with zero.
  if (y.is_zero()) builtin_error("divide by zero");
  return number_value(Number::div(x, y));
}

std::optional<Value> b_rem(Args a) {
  const Number& x = num(a, 0);
  const Number& y = num(a, 1);
  // The integer test comes before the zero test, so 1.5 with a divisor of 0 reports the
  // floating-point error.
  if (!x.is_integer() || !y.is_integer()) builtin_error("modulo on floating-point number");
  if (y.is_zero()) builtin_error("modulo by zero");
  return number_value(Number::rem(x, y));
}

// Set intersection: walks the first set and keeps the members that the second also holds.
std::optional<Value> b_and(Args a) {
  const auto& x = set_arg(a, 0);
  const auto& y = set_arg(a, 1);
  Value::Set out;
  for (const auto& e : x)
    if (y.count(e)) out.insert(e);
  return Value::set(std::move(out));
}

std::optional<Value> b_or(Args a) {
  // Copies the first set, since operands are read-only, then adds the second; insert ignores
  // members already there.
  Value::Set out = set_arg(a, 0);
  const auto& y = set_arg(a, 1);
  out.insert(y.begin(), y.end());
  return Value::set(std::move(out));
}

std::optional<Value> b_abs(Args a) {
  return Value(num(a, 0).abs());
}
std::optional<Value> b_round(Args a) {
  return Value(num(a, 0).round());
}
std::optional<Value> b_ceil(Args a) {
  return Value(num(a, 0).ceil());
}
std::optional<Value> b_floor(Args a) {
  return Value(num(a, 0).floor());
}

// Both ends are included and the direction follows their order: from 5 to 2 gives len 3 and the
// array [5, 4, 3, 2]. Equal ends give one element.
std::optional<Value> b_range(Args a) {
  std::int64_t from = integer(a, 0), to = integer(a, 1);
  std::int64_t len = from <= to ? to - from : from - to;
  if (len < 0 || len >= kMaxRange) builtin_error("range too large");
  Value::Array out;
  out.reserve(static_cast<std::size_t>(len) + 1);
  for (std::int64_t i = 0; i <= len; ++i) out.emplace_back(from <= to ? from + i : from - i);
  return Value::array(std::move(out));
}

// ---- membership

std::optional<Value> b_member2(Args a) {
  // Tests whether x occurs in c. For an object the values are searched, not the keys, so 1 is in
  // {"a": 1} but "a" is not. A c that is not a collection gives false instead of an error.
  const Value& x = a[0];
  const Value& c = a[1];
  if (c.is_array())
    return Value(std::find(c.as_array().begin(), c.as_array().end(), x) != c.as_array().end());
  if (c.is_set()) return Value(c.as_set().count(x) > 0);
  if (c.is_object()) {
    for (const auto& [_, v] : c.as_object())
      if (v == x) return Value(true);
  }
  return Value(false);
}

std::optional<Value> b_member3(Args a) {
  // Tests for a key and value pair together: k is an index for an array, a key for an object, and
  // for a set the member itself.
  const Value& k = a[0];
  const Value& v = a[1];
  const Value& c = a[2];
  if (c.is_array()) {
    if (!k.is_number()) return Value(false);
    auto i = k.as_number().as_int64();
    // An index that is fractional, negative, too wide for 64 bits or past the end means "no such
    // entry", hence false and not an error. The sign test must precede the cast to an unsigned
    // size.
    if (!i || !k.as_number().is_integer() || *i < 0 ||
        static_cast<std::size_t>(*i) >= c.as_array().size())
      return Value(false);
    return Value(c.as_array()[static_cast<std::size_t>(*i)] == v);
  }
  if (c.is_object()) {
    const Value* found = c.find(k);
    return Value(found && *found == v);
  }
  // A member of a set acts as its own key, so the pair can match only when k equals v.
  if (c.is_set()) return Value(k == v && c.as_set().count(k) > 0);
  return Value(false);
}

// ---- aggregates

std::optional<Value> b_count(Args a) {
  // Strings are counted in characters and not in bytes, so "é" counts as 1. The default branch
  // throws, which is why nothing is returned after the switch.
  switch (a[0].kind()) {
    case Value::Kind::Array:
      return Value(static_cast<std::int64_t>(a[0].as_array().size()));
    case Value::Kind::Object:
      return Value(static_cast<std::int64_t>(a[0].as_object().size()));
    case Value::Kind::Set:
      return Value(static_cast<std::int64_t>(a[0].as_set().size()));
    case Value::Kind::String:
      return Value(static_cast<std::int64_t>(rune_count(a[0].as_string())));
    default:
      wrong_type(0, "one of {array, object, set, string}", a[0]);
  }
}

// The members of an array or a set, in order.
std::vector<Value> collection(Args a, std::size_t i) {
  // Returns a copy, which lets b_sort reorder the result in place without touching the operand.
  // Sets come out in their own iteration order.
  if (a[i].is_array()) return a[i].as_array();
  if (a[i].is_set()) return {a[i].as_set().begin(), a[i].as_set().end()};
  wrong_type(i, "one of {array, set}", a[i]);
}

// Runs op over the members from left to right, beginning with start, which is also the result for
// an empty collection: sum gives 0 and product gives 1.
std::optional<Value> fold(Args a, Number start,
                          std::optional<Number> (*op)(const Number&, const Number&)) {
  Number acc = std::move(start);
  for (const auto& e : collection(a, 0)) {
    if (!e.is_number())
      type_error(operand(0) + " must be one of {array, set} containing numbers but got " +
                 std::string(e.type_name()));
    auto r = op(acc, e.as_number());
    // Tested at each step, so a partial result that is too large fails even if later members would
    // bring it back into range.
    if (!r) builtin_error("number too large");
    acc = std::move(*r);
  }
  return Value(std::move(acc));
}

std::optional<Value> b_sum(Args a) {
  return fold(a, Number(0), &Number::add);
}
std::optional<Value> b_product(Args a) {
  return fold(a, Number(1), &Number::mul);
}

// An empty collection has no largest member, so the result is an empty optional and not an error.
// Members may be of mixed kinds, since ValueLess orders them; b_min works the same way.
std::optional<Value> b_max(Args a) {
  auto items = collection(a, 0);
  if (items.empty()) return std::nullopt;
  return *std::max_element(items.begin(), items.end(), ValueLess{});
}

std::optional<Value> b_min(Args a) {
  auto items = collection(a, 0);
  if (items.empty()) return std::nullopt;
  return *std::min_element(items.begin(), items.end(), ValueLess{});
}

std::optional<Value> b_sort(Args a) {
  auto items = collection(a, 0);
  // Stable, so members that ValueLess holds equal keep their order from the input.
  std::stable_sort(items.begin(), items.end(), ValueLess{});
  return Value::array(std::move(items));
}

// ---- arrays and sets

std::optional<Value> b_array_concat(Args a) {
  Value::Array out = arr(a, 0);
  const auto& y = arr(a, 1);
  out.insert(out.end(), y.begin(), y.end());
  return Value::array(std::move(out));
}

std::optional<Value> b_array_slice(Args a) {
  const auto& x = arr(a, 0);
  std::int64_t n = static_cast<std::int64_t>(x.size());
  // Both bounds are clamped to 0..n instead of being refused: on [1, 2, 3], bounds -1 and 9 give
  // the whole array. The end is exclusive.
  std::int64_t from = std::clamp<std::int64_t>(integer(a, 1), 0, n);
  std::int64_t to = std::clamp<std::int64_t>(integer(a, 2), 0, n);
  // Reversed bounds give an empty array; without this line the iterator pair below would be
  // invalid.
  if (to < from) to = from;
  return Value::array(Value::Array(x.begin() + from, x.begin() + to));
}

std::optional<Value> b_array_reverse(Args a) {
  Value::Array out = arr(a, 0);
  std::reverse(out.begin(), out.end());
  return Value::array(std::move(out));
}

// Removes one level of nesting only: [1, [2, [3]]] becomes [1, 2, [3]].
std::optional<Value> b_array_flatten(Args a) {
  Value::Array out;
  for (const auto& e : arr(a, 0)) {
    if (e.is_array()) {
      out.insert(out.end(), e.as_array().begin(), e.as_array().end());
    } else {
      out.push_back(e);
    }
  }
  return Value::array(std::move(out));
}

std::optional<Value> b_intersection(Args a) {
  const auto& sets = set_arg(a, 0);
  Value::Set out;
  // The first set has to be copied rather than intersected, because out starts empty and
  // intersecting with it would leave nothing. With no sets at all the result is the empty set.
  bool first = true;
  for (const auto& s : sets) {
    if (!s.is_set())
      type_error(operand(0) + " must be set of sets but got set containing " +
                 std::string(s.type_name()));
    if (first) {
      out = s.as_set();
      first = false;
      continue;
    }
    Value::Set next;
    for (const auto& e : out)
      if (s.as_set().count(e)) next.insert(e);
    out = std::move(next);
  }
  return Value::set(std::move(out));
}

std::optional<Value> b_union(Args a) {
  Value::Set out;
  for (const auto& s : set_arg(a, 0)) {
    if (!s.is_set())
      type_error(operand(0) + " must be set of sets but got set containing " +
                 std::string(s.type_name()));
    out.insert(s.as_set().begin(), s.as_set().end());
  }
  return Value::set(std::move(out));
}

// ---- objects

std::optional<Value> b_object_get(Args a) {
  const Value& o = a[0];
  if (!o.is_object()) wrong_type(0, "object", o);
  // The second operand is tried as a plain key first, so an object that has this very array as a
  // key answers with that entry before the array is read as a path.
  if (const Value* v = o.find(a[1])) return *v;
  if (a[1].is_array()) {
    // A path of keys into nested objects and arrays.
    const Value* cur = &o;
    // Owns the value when the path passes through a set, whose members are looked up by the path
    // element itself. It is declared outside the loop because cur may point to it in later rounds
    // and at the final return.
    Value holder;
    for (const auto& k : a[1].as_array()) {
      if (cur->is_object()) {
        cur = cur->find(k);
      } else if (cur->is_array() && k.is_number() && k.as_number().is_integer()) {
        auto i = k.as_number().as_int64();
        cur = i && *i >= 0 && static_cast<std::size_t>(*i) < cur->as_array().size()
                  ? &cur->as_array()[static_cast<std::size_t>(*i)]
                  : nullptr;
      } else if (cur->is_set() && cur->as_set().count(k)) {
        holder = k;
        cur = &holder;
      } else {
        cur = nullptr;
      }
      // Any step that leads nowhere gives the default. An empty path takes no step and returns the
      // object itself.
      if (!cur) return a[2];
    }
    return *cur;
  }
  return a[2];
}

std::optional<Value> b_object_keys(Args a) {
  Value::Set out;
  for (const auto& [k, _] : obj(a, 0)) out.insert(k);
  return Value::set(std::move(out));
}

// The keys to remove may come from an array, a set, or the keys of an object, whose values are
// ignored. Keys that are not present are skipped, as erase does nothing for them.
std::optional<Value> b_object_remove(Args a) {
  Value::Object out = obj(a, 0);
  const Value& keys = a[1];
  if (keys.is_array()) {
    for (const auto& k : keys.as_array()) out.erase(k);
  } else if (keys.is_set()) {
    for (const auto& k : keys.as_set()) out.erase(k);
  } else if (keys.is_object()) {
    for (const auto& [k, _] : keys.as_object()) out.erase(k);
  } else {
    wrong_type(1, "one of {array, object, set}", keys);
  }
  return Value::object(std::move(out));
}

// Merges recursively, with y winning unless both sides are objects. For example {"a": {"b": 1}}
// and {"a": {"c": 2}} give {"a": {"b": 1, "c": 2}}, while {"a": 1} and {"a": 2} give {"a": 2}.
Value merge_objects(const Value& x, const Value& y) {
  if (!x.is_object() || !y.is_object()) return y;
  Value::Object out = x.as_object();
  for (const auto& [k, v] : y.as_object()) {
    auto it = out.find(k);
    if (it == out.end()) {
      out.emplace(k, v);
    } else {
      it->second = merge_objects(it->second, v);
    }
  }
  return Value::object(std::move(out));
}

std::optional<Value> b_object_union(Args a) {
  // These two calls only check kinds. Without them merge_objects would return the second operand
  // as it is when either side is not an object.
  obj(a, 0);
  obj(a, 1);
  return merge_objects(a[0], a[1]);
}

// ---- strings

std::optional<Value> b_concat(Args a) {
  const std::string& sep = str(a, 0);
  std::vector<Value> items;
  if (a[1].is_array()) {
    items = a[1].as_array();
  } else if (a[1].is_set()) {
    items.assign(a[1].as_set().begin(), a[1].as_set().end());
  } else {
    wrong_type(1, "one of {array, set}", a[1]);
  }
  std::string out;
  bool first = true;
  for (const auto& e : items) {
    if (!e.is_string())
      type_error(operand(1) + " must be array of strings but got array containing " +
                 std::string(e.type_name()));
    // The separator goes before each item but the first, so one item yields no separator and an
    // empty collection yields "".
    if (!first) out += sep;
    first = false;
    out += e.as_string();
  }
  return Value(std::move(out));
}

std::optional<Value> b_contains(Args a) {
  return Value(str(a, 0).find(str(a, 1)) != std::string::npos);
}
std::optional<Value> b_startswith(Args a) {
  return Value(str(a, 0).starts_with(str(a, 1)));
}
std::optional<Value> b_endswith(Args a) {
  return Value(str(a, 0).ends_with(str(a, 1)));
}

locale_t utf8_locale() {
  // Created once, on first use, and kept for the life of the process. Passing it to the _l
  // functions leaves the global locale alone. It is null if the system lacks this locale, and
  // map_case then changes ASCII letters only.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Maps character by character, one to one. The byte length can still change, so the reserved size
// is just a starting point.
std::string map_case(const std::string& s, bool upper) {
  locale_t loc = utf8_locale();
  std::string out;
  out.reserve(s.size());
  for (auto r : runes(s)) {
    auto d = common::text::decode_utf8_char(r);
    // Malformed bytes are copied through unchanged, since they have no code point to map.
    if (d.length == 0) {
      out += r;
      continue;
    }
    wint_t c = static_cast<wint_t>(d.code_point);
    wint_t m = loc ? (upper ? towupper_l(c, loc) : towlower_l(c, loc))
                   : (c < 0x80 ? static_cast<wint_t>(upper ? std::toupper(static_cast<int>(c))
                                                           : std::tolower(static_cast<int>(c)))
                               : c);
    common::text::append_utf8(out, static_cast<char32_t>(m));
  }
  return out;
}

std::optional<Value> b_lower(Args a) {
  return Value(map_case(str(a, 0), false));
}
std::optional<Value> b_upper(Args a) {
  return Value(map_case(str(a, 0), true));
}

// An empty separator splits into characters. Otherwise there is one more piece than there are
// separators, empty pieces included: "a,b," on "," gives "a", "b" and "". An empty text gives one
// empty piece.
std::vector<std::string> split_all(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (auto r : runes(s)) out.emplace_back(r);
    return out;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    if (at == std::string::npos) break;
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  out.push_back(s.substr(start));
  return out;
}

Value string_array(const std::vector<std::string>& parts) {
  Value::Array out;
  out.reserve(parts.size());
  for (const auto& p : parts) out.emplace_back(p);
  return Value::array(std::move(out));
}

std::optional<Value> b_split(Args a) {
  return string_array(split_all(str(a, 0), str(a, 1)));
}

// Follows the sign of n: zero gives no pieces, a negative n the last -n pieces, and a positive n
// at most n pieces. With "a,b,c" and ",", -2 gives ["b", "c"] and 2 gives ["a", "b,c"].
std::optional<Value> b_split_n(Args a) {
  const std::string& s = str(a, 0);
  const std::string& sep = str(a, 1);
  std::int64_t n = integer(a, 2);
  std::vector<std::string> all = split_all(s, sep);
  if (n == 0) return Value::array({});
  if (n < 0) {
    std::size_t keep =
        static_cast<std::size_t>(std::min<std::int64_t>(-n, static_cast<std::int64_t>(all.size())));
    return string_array(
        std::vector<std::string>(all.end() - static_cast<std::ptrdiff_t>(keep), all.end()));
  }
  if (static_cast<std::size_t>(n) >= all.size()) return string_array(all);
  // The first n-1 pieces, then the rest of the text unsplit.
  std::vector<std::string> out(all.begin(), all.begin() + (n - 1));
  // Byte offset of the unsplit rest: each piece taken is followed by one separator. For "a,b,c"
  // with n = 2 that is 1 + 1 = 2, leaving "b,c".
  std::size_t used = 0;
  for (const auto& p : out) used += p.size() + sep.size();
  out.push_back(s.substr(used));
  return string_array(out);
}

std::string replace_all(const std::string& s, const std::string& from, const std::string& to) {
  std::string out;
  // An empty pattern matches before each character and at the end, so "ab" with "-" becomes
  // "-a-b-". It needs its own branch because find would return the same position forever.
  if (from.empty()) {
    out += to;
    for (auto r : runes(s)) {
      out += r;
      out += to;
      if (out.size() > kMaxBuiltString) builtin_error("result too large");
    }
    return out;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(from, start);
    if (at == std::string::npos) break;
    out.append(s, start, at - start);
    out += to;
    // Checked inside the loop so that a long replacement stops early instead of first building the
    // whole text.
    if (out.size() > kMaxBuiltString) builtin_error("result too large");
    // The search goes on after the match in the source text, so replacements are not themselves
    // searched.
    start = at + from.size();
  }
  out.append(s, start);
  return out;
}

std::optional<Value> b_replace(Args a) {
  return Value(replace_all(str(a, 0), str(a, 1), str(a, 2)));
}

// Replaces several patterns in a single pass. Inserted text is not scanned again, so {"a": "b",
// "b": "a"} turns "ab" into "ba", which successive replacements would not do.
std::optional<Value> b_replace_n(Args a) {
  const auto& patterns = obj(a, 0);
  const std::string& s = str(a, 1);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [k, v] : patterns) {
    if (!k.is_string() || !v.is_string())
      type_error(operand(0) + " must be object[string: string]");
    pairs.emplace_back(k.as_string(), v.as_string());
  }
  // At each position the first pattern in key order that matches is replaced.
  std::string out;
  std::size_t i = 0;
  // The bound includes s.size() so that an empty pattern can also match after the last character.
  // It also keeps i a valid start for compare, which throws past the end.
  while (i <= s.size()) {
    bool matched = false;
    for (const auto& [from, to] : pairs) {
      if (s.compare(i, from.size(), from) != 0 || i + from.size() > s.size()) continue;
      out += to;
      // An empty pattern uses up no text, so one whole character is copied along with it;
      // otherwise the same position would match again without end.
      if (from.empty()) {
        if (i < s.size()) {
          std::size_t n = std::max<std::size_t>(
              1, common::text::decode_utf8_char(std::string_view(s).substr(i)).length);
          out.append(s, i, n);
          i += n;
        } else {
          // Steps past the end, which finishes the loop after the last empty match.
          ++i;
        }
      } else {
        i += from.size();
      }
      matched = true;
      break;
    }
    if (out.size() > kMaxBuiltString) builtin_error("result too large");
    if (matched) continue;
    // Copies one byte at a time; a multi-byte character with no match is put together again over
    // several rounds.
    if (i < s.size()) out.push_back(s[i]);
    ++i;
  }
  return Value(std::move(out));
}

bool in_cutset(std::string_view r, const std::vector<std::string_view>& cut) {
  return std::find(cut.begin(), cut.end(), r) != cut.end();
}

// Works on whole characters, so a multi-byte character in the cutset cannot strip part of another
// one that shares some of its bytes. The cutset is a collection of characters, not a prefix or
// suffix.
std::string trim_runes(const std::string& s, const std::string& cutset, bool left, bool right) {
  auto rs = runes(s);
  auto cut = runes(cutset);
  std::size_t b = 0, e = rs.size();
  if (left)
    while (b < e && in_cutset(rs[b], cut)) ++b;
  // Runs after the left side and stops at b, so a text made up wholly of cutset characters gives
  // "" and e does not pass b.
  if (right)
    while (e > b && in_cutset(rs[e - 1], cut)) --e;
  std::string out;
  for (std::size_t i = b; i < e; ++i) out += rs[i];
  return out;
}

std::optional<Value> b_trim(Args a) {
  return Value(trim_runes(str(a, 0), str(a, 1), true, true));
}
std::optional<Value> b_trim_left(Args a) {
  return Value(trim_runes(str(a, 0), str(a, 1), true, false));
}
std::optional<Value> b_trim_right(Args a) {
  return Value(trim_runes(str(a, 0), str(a, 1), false, true));
}

// Removes the prefix at most once: "aab" without "a" is "ab". A text that lacks the prefix is
// returned unchanged, and b_trim_suffix does the same at the end.
std::optional<Value> b_trim_prefix(Args a) {
  const std::string& s = str(a, 0);
  const std::string& p = str(a, 1);
  return Value(s.starts_with(p) ? s.substr(p.size()) : s);
}

std::optional<Value> b_trim_suffix(Args a) {
  const std::string& s = str(a, 0);
  const std::string& p = str(a, 1);
  return Value(s.ends_with(p) ? s.substr(0, s.size() - p.size()) : s);
}

std::optional<Value> b_trim_space(Args a) {
  return Value(std::string(common::text::trim(str(a, 0))));
}

// Offset and length count characters: "héllo" from 1 with length 3 is "éll". A negative length
// means up to the end, and an offset at or past the end gives "".
std::optional<Value> b_substring(Args a) {
  const std::string& s = str(a, 0);
  std::int64_t start = integer(a, 1);
  std::int64_t length = integer(a, 2);
  if (start < 0) builtin_error("negative offset");
  auto rs = runes(s);
  std::int64_t n = static_cast<std::int64_t>(rs.size());
  if (start >= n) return Value("");
  std::int64_t end = length < 0 ? n : std::min(n, start + length);
  std::string out;
  for (std::int64_t i = start; i < end; ++i) out += rs[static_cast<std::size_t>(i)];
  return Value(std::move(out));
}

// Positions, counted in characters, where `needle` starts in `hay`.
std::vector<std::int64_t> rune_positions(const std::string& hay, const std::string& needle,
                                         bool all) {
  // Walks the text by character while tracking the byte offset too: the comparison needs bytes,
  // the answer needs characters. Each position is tried, so overlapping matches count: "aa" in
  // "aaa" is found at 0 and 1.
  std::vector<std::int64_t> out;
  std::size_t byte = 0;
  std::int64_t index = 0;
  for (auto r : runes(hay)) {
    if (std::string_view(hay).substr(byte).starts_with(needle)) {
      out.push_back(index);
      if (!all) return out;
    }
    byte += r.size();
    ++index;
  }
  return out;
}

std::optional<Value> b_indexof(Args a) {
  const std::string& s = str(a, 0);
  const std::string& sub = str(a, 1);
  if (sub.empty()) builtin_error("empty search character");
  auto pos = rune_positions(s, sub, false);
  // Not finding the text is an ordinary result, -1, whereas an empty search text is an error.
  return Value(pos.empty() ? std::int64_t{-1} : pos[0]);
}

std::optional<Value> b_indexof_n(Args a) {
  const std::string& s = str(a, 0);
  const std::string& sub = str(a, 1);
  if (sub.empty()) builtin_error("empty search character");
  Value::Array out;
  for (auto p : rune_positions(s, sub, true)) out.emplace_back(p);
  return Value::array(std::move(out));
}

std::optional<Value> b_strings_count(Args a) {
  const std::string& s = str(a, 0);
  const std::string& sub = str(a, 1);
  // An empty text is found before each character and at the end, so "abc" gives 4. The branch also
  // keeps the loop below from standing still.
  if (sub.empty()) return Value(static_cast<std::int64_t>(rune_count(s) + 1));
  std::int64_t n = 0;
  // Resumes after each match, so matches do not overlap: "aa" occurs once in "aaa", unlike in
  // b_indexof_n.
  for (std::size_t at = s.find(sub); at != std::string::npos; at = s.find(sub, at + sub.size()))
    ++n;
  return Value(n);
}

std::optional<Value> b_strings_repeat(Args a) {
  const std::string& s = str(a, 0);
  std::int64_t n = integer(a, 1);
  if (n < 0) builtin_error("count must be a non-negative integer");
  // Dividing the limit avoids a product that could overflow: a text of 3 bytes may be repeated
  // 67108864 / 3 = 22369621 times. The test for an empty text prevents a division by zero.
  if (!s.empty() && static_cast<std::uint64_t>(n) > kMaxBuiltString / s.size())
    builtin_error("result too large");
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) out += s;
  return Value(std::move(out));
}

// Reverses whole characters, which keeps multi-byte sequences intact.
std::optional<Value> b_strings_reverse(Args a) {
  auto rs = runes(str(a, 0));
  std::string out;
  for (auto it = rs.rbegin(); it != rs.rend(); ++it) out += *it;
  return Value(std::move(out));
}

// The strings of operand i: a string, or an array or set of strings.
std::vector<std::string> string_list(Args a, std::size_t i) {
  const Value& v = a[i];
  if (v.is_string()) return {v.as_string()};
  std::vector<Value> items;
  if (v.is_array()) {
    items = v.as_array();
  } else if (v.is_set()) {
    items.assign(v.as_set().begin(), v.as_set().end());
  } else {
    type_error(operand(i) + " must be one of {string, set, array} but got " +
               std::string(v.type_name()));
  }
  std::vector<std::string> out;
  for (const auto& e : items) {
    if (!e.is_string())
      type_error(operand(i) + " must be " + std::string(v.is_array() ? "array" : "set") +
                 " of strings but got " + std::string(v.type_name()) + " containing " +
                 std::string(e.type_name()));
    out.push_back(e.as_string());
  }
  return out;
}

// True as soon as any string has any of the affixes, so an empty list on either side gives false.
std::optional<Value> any_match(Args a, bool prefix) {
  auto strings = string_list(a, 0);
  auto affixes = string_list(a, 1);
  for (const auto& s : strings)
    for (const auto& p : affixes)
      if (prefix ? s.starts_with(p) : s.ends_with(p)) return Value(true);
  return Value(false);
}

std::optional<Value> b_any_prefix_match(Args a) {
  return any_match(a, true);
}
std::optional<Value> b_any_suffix_match(Args a) {
  return any_match(a, false);
}

// Only these four bases are accepted, and another base is reported as a type error. The conversion
// itself can fail for large numbers, hence the second check.
std::optional<Value> b_format_int(Args a) {
  const Number& n = num(a, 0);
  const Number& base = num(a, 1);
  auto b = base.as_int64();
  if (!b || (*b != 2 && *b != 8 && *b != 10 && *b != 16))
    type_error(operand(1) + " must be one of {2, 8, 10, 16}");
  auto text = n.to_string_base(static_cast<int>(*b));
  if (!text) builtin_error("number too large");
  return Value(std::move(*text));
}

std::optional<Value> b_sprintf(Args a) {
  const std::string& format = str(a, 0);
  if (!a[1].is_array()) wrong_type(1, "array", a[1]);
  auto out = go_sprintf(format, a[1].as_array());
  if (out.size() > kMaxBuiltString) builtin_error("result too large");
  return Value(std::move(out));
}

// ---- regular expressions

std::optional<Value> b_regex_match(Args a) {
  const std::string& pattern = str(a, 0);
  const std::string& value = str(a, 1);
  RE2::Options opts;
  // Errors in the pattern reach the caller through builtin_error, so RE2's own logging is switched
  // off.
  opts.set_log_errors(false);
  RE2 re(pattern, opts);
  if (!re.ok()) builtin_error("error parsing regexp: " + re.error());
  // PartialMatch finds the pattern anywhere in the value; a policy must write ^ and $ to match the
  // whole text.
  return Value(RE2::PartialMatch(value, re));
}

std::optional<Value> b_regex_is_valid(Args a) {
  // A value that is not a string is simply not a valid pattern, so this gives false where
  // b_regex_match would fail.
  if (!a[0].is_string()) return Value(false);
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(a[0].as_string(), opts);
  return Value(re.ok());
}

// ---- types and conversions

std::optional<Value> b_is_number(Args a) {
  // The is_ tests accept a value of any kind and answer with a boolean, so they raise no type
  // error.
  return Value(a[0].is_number());
}
std::optional<Value> b_is_string(Args a) {
  return Value(a[0].is_string());
}
std::optional<Value> b_is_boolean(Args a) {
  return Value(a[0].is_bool());
}
std::optional<Value> b_is_array(Args a) {
  return Value(a[0].is_array());
}
std::optional<Value> b_is_set(Args a) {
  return Value(a[0].is_set());
}
std::optional<Value> b_is_object(Args a) {
  return Value(a[0].is_object());
}
std::optional<Value> b_is_null(Args a) {
  return Value(a[0].is_null());
}
std::optional<Value> b_type_name(Args a) {
  return Value(std::string(a[0].type_name()));
}

// Null counts as 0, booleans as 0 or 1, and a number is returned as it is. Text must parse as a
// number; arrays, objects and sets are type errors.
std::optional<Value> b_to_number(Args a) {
  const Value& v = a[0];
  switch (v.kind()) {
    case Value::Kind::Null:
      return Value(0);
    case Value::Kind::Bool:
      return Value(v.as_bool() ? 1 : 0);
    case Value::Kind::Number:
      return v;
    case Value::Kind::String: {
      auto n = Number::parse(v.as_string());
      if (!n) builtin_error("invalid syntax");
      return Value(std::move(*n));
    }
    default:
      wrong_type(0, "one of {boolean, null, number, string}", v);
  }
}

// ---- encodings

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::optional<Value> b_base64_encode(Args a) {
  const std::string& s = str(a, 0);
  std::string out;
  std::size_t i = 0;
  // Each group of 3 bytes becomes 24 bits, read as four 6-bit indexes from the top: "Man" is
  // 0x4D616E, giving 19, 22, 5 and 46, or "TWFu". The test i + 2 < size avoids the underflow that
  // size - 2 would have on short texts.
  for (; i + 2 < s.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(s[i]) << 16) |
                 (static_cast<unsigned char>(s[i + 1]) << 8) | static_cast<unsigned char>(s[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kBase64[(v >> k) & 63]);
  }
  // One or two bytes remain. They fill the top of the 24 bits and "=" pads the output to four
  // characters: "M" gives "TQ==" and "Ma" gives "TWE=".
  if (i < s.size()) {
    unsigned v = static_cast<unsigned char>(s[i]) << 16;
    if (i + 1 < s.size()) v |= static_cast<unsigned char>(s[i + 1]) << 8;
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(i + 1 < s.size() ? kBase64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return Value(std::move(out));
}

std::optional<Value> b_base64_decode(Args a) {
  const std::string& s = str(a, 0);
  // Unpadded input is refused: the length must be a multiple of 4. The empty text passes and
  // decodes to "".
  if (s.size() % 4 != 0) builtin_error("illegal base64 data");
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '=') {
      // Padding may stand only in the last two places, and the pad test below rejects data after
      // it, as in "AB=C".
      if (i + 2 < s.size()) builtin_error("illegal base64 data");
      ++pad;
      continue;
    }
    if (pad) builtin_error("illegal base64 data");
    auto p = kBase64.find(c);
    if (p == std::string_view::npos) builtin_error("illegal base64 data");
    // Old bits shift out at the top, which is harmless: acc is unsigned, and only the lowest bits
    // + 8 of it are read. For "TQ==", 19 and 16 give 1232 with 12 bits, and 1232 >> 4 is 77, "M".
    acc = (acc << 6) | static_cast<unsigned>(p);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return Value(std::move(out));
}

// Sorted by name for the lookup.
constexpr Builtin kBuiltins[] = {
    {"abs", 1, b_abs},
    {"and", 2, b_and},
    {"array.concat", 2, b_array_concat},
    {"array.flatten", 1, b_array_flatten},
    {"array.reverse", 1, b_array_reverse},
    {"array.slice", 3, b_array_slice},
    {"base64.decode", 1, b_base64_decode},
    {"base64.encode", 1, b_base64_encode},
    {"ceil", 1, b_ceil},
    {"concat", 2, b_concat},
    {"contains", 2, b_contains},
    {"count", 1, b_count},
    {"div", 2, b_div},
    {"endswith", 2, b_endswith},
    {"equal", 2, b_equal},
    {"floor", 1, b_floor},
    {"format_int", 2, b_format_int},
    {"gt", 2, b_gt},
    {"gte", 2, b_gte},
    {"indexof", 2, b_indexof},
    {"indexof_n", 2, b_indexof_n},
    {"internal.member_2", 2, b_member2},
    {"internal.member_3", 3, b_member3},
    {"intersection", 1, b_intersection},
    {"is_array", 1, b_is_array},
    {"is_boolean", 1, b_is_boolean},
    {"is_null", 1, b_is_null},
    {"is_number", 1, b_is_number},
    {"is_object", 1, b_is_object},
    {"is_set", 1, b_is_set},
    {"is_string", 1, b_is_string},
    {"lower", 1, b_lower},
    {"lt", 2, b_lt},
    {"lte", 2, b_lte},
    {"max", 1, b_max},
    {"min", 1, b_min},
    {"minus", 2, b_minus},
    {"mul", 2, b_mul},
    {"neq", 2, b_neq},
    {"numbers.range", 2, b_range},
    {"object.get", 3, b_object_get},
    {"object.keys", 1, b_object_keys},
    {"object.remove", 2, b_object_remove},
    {"object.union", 2, b_object_union},
    {"or", 2, b_or},
    {"plus", 2, b_plus},
    {"product", 1, b_product},
    {"regex.is_valid", 1, b_regex_is_valid},
    {"regex.match", 2, b_regex_match},
    {"rem", 2, b_rem},
    {"replace", 3, b_replace},
    {"round", 1, b_round},
    {"sort", 1, b_sort},
    {"split", 2, b_split},
    {"sprintf", 2, b_sprintf},
    {"startswith", 2, b_startswith},
    {"strings.any_prefix_match", 2, b_any_prefix_match},
    {"strings.any_suffix_match", 2, b_any_suffix_match},
    {"strings.count", 2, b_strings_count},
    {"strings.repeat", 2, b_strings_repeat},
    {"strings.replace_n", 2, b_replace_n},
    {"strings.reverse", 1, b_strings_reverse},
    {"strings.split_n", 3, b_split_n},
    {"substring", 3, b_substring},
    {"sum", 1, b_sum},
    {"to_number", 1, b_to_number},
    {"trim", 2, b_trim},
    {"trim_left", 2, b_trim_left},
    {"trim_prefix", 2, b_trim_prefix},
    {"trim_right", 2, b_trim_right},
    {"trim_space", 1, b_trim_space},
    {"trim_suffix", 2, b_trim_suffix},
    {"type_name", 1, b_type_name},
    {"union", 1, b_union},
    {"upper", 1, b_upper},
};

// The comparison is strict, so two entries with the same name fail as well as entries out of
// order.
constexpr bool sorted_by_name() {
  for (std::size_t i = 1; i < std::size(kBuiltins); ++i)
    if (!(kBuiltins[i - 1].name < kBuiltins[i].name)) return false;
  return true;
}
// Checked while compiling, because find_builtin's binary search could miss names in an unsorted
// table. A new entry must go in its alphabetical place.
static_assert(sorted_by_name(), "kBuiltins must be sorted by name");

}  // namespace

// Binary search by exact, case-sensitive name. The result points into the static table, so it
// stays valid and must not be freed; an unknown name gives nullptr.
const Builtin* find_builtin(std::string_view name) {
  auto it = std::lower_bound(std::begin(kBuiltins), std::end(kBuiltins), name,
                             [](const Builtin& b, std::string_view n) { return b.name < n; });
  // lower_bound gives the first name not less than the one sought, which may be a different name
  // or the end, so both are tested, the end first.
  if (it == std::end(kBuiltins) || it->name != name) return nullptr;
  return &*it;
}

}  // namespace parlanx::policy::rego
