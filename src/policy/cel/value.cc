/*
 * Builds CEL values, prints them, compares them and makes them from JSON. Text, lists and maps sit
 * behind shared pointers to const data. MapValue::make reduces each key to a Key and refuses
 * repeats; find reduces the wanted key in the same manner, so 1 and 1u name one entry. equals
 * leans on that lookup for maps and on compare_numbers for numbers, and from_json passes its
 * objects through make.
 */
#include "policy/cel/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <compare>
#include <optional>

#include "common/json/document.h"
#include "common/text.h"
#include "policy/cel/time_values.h"

namespace parlanx::policy::cel {

// The alternative is chosen by position, and the numbers used here and below match the places of
// the same kinds in kNames.
Value Value::string(std::string s) {
  return Value(
      Rep(std::in_place_index<5>, Text{std::make_shared<const std::string>(std::move(s))}));
}

Value Value::bytes(std::string b) {
  return Value(
      Rep(std::in_place_index<6>, Bytes{std::make_shared<const std::string>(std::move(b))}));
}

Value Value::list(ListValue elements) {
  return Value(Rep(std::in_place_index<7>, std::make_shared<const ListValue>(std::move(elements))));
}

Value Value::map(std::shared_ptr<const MapValue> m) {
  return Value(Rep(std::in_place_index<8>, std::move(m)));
}

Value Value::error(std::string message) {
  return Value(
      Rep(std::in_place_index<12>, Err{std::make_shared<const std::string>(std::move(message))}));
}

std::string_view kind_name(Value::Kind k) {
  // Indexed by the number of the Kind, so a kind added or moved in the enum needs the same change
  // here.
  static constexpr std::string_view kNames[] = {
      "null_type",
      "bool",
      "int",
      "uint",
      "double",
      "string",
      "bytes",
      "list",
      "map",
      "type",
      "google.protobuf.Timestamp",
      "google.protobuf.Duration",
      "error",
  };
  return kNames[static_cast<std::size_t>(k)];
}

std::string_view Value::type_name() const {
  return kind_name(kind());
}

namespace {

// A string or bytes literal as CEL writes it: the other controls (and, in bytes, every byte of
// 0x80 or more) as "\x1b".
void append_quoted(std::string& out, std::string_view s, bool bytes) {
  if (bytes) out += 'b';
  common::text::append_escaped(out, s,
                               {.control = common::text::EscapeStyle::Control::Hex2,
                                .short_forms = common::text::kTabLineReturn,
                                .high_bytes_are_control = bytes});
}

void append_double(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), d);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out += text;
  // A whole number prints without a point, so 3 is given as 3.0 and cannot be taken for an int;
  // 1e+100 already shows its kind.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void append_debug(std::string& out, const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::Null:
      out += "null";
      break;
    case K::Bool:
      out += v.as_bool() ? "true" : "false";
      break;
    case K::Int:
      out += std::to_string(v.as_int());
      break;
    case K::Uint:
      out += std::to_string(v.as_uint()) + "u";
      break;
    case K::Double:
      append_double(out, v.as_double());
      break;
    case K::String:
      append_quoted(out, v.as_string(), false);
      break;
    case K::Bytes:
      append_quoted(out, v.as_bytes(), true);
      break;
    case K::List: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_list()) {
        if (!first) out += ", ";
        first = false;
        append_debug(out, e);
      }
      out += ']';
      break;
    }
    case K::Map: {
      out += '{';
      bool first = true;
      // Entries print in the order they were given to make, since the index of a larger map is
      // held apart in sorted_.
      for (const auto& [k, val] : v.as_map().entries()) {
        if (!first) out += ", ";
        first = false;
        append_debug(out, k);
        out += ": ";
        append_debug(out, val);
      }
      out += '}';
      break;
    }
    case K::Type:
      out += v.as_type();
      break;
    case K::Timestamp:
      out += "timestamp(\"" + format_timestamp(v.as_timestamp()) + "\")";
      break;
    case K::Duration:
      out += "duration(\"" + format_duration(v.as_duration()) + "\")";
      break;
    case K::Error:
      out += "error(\"" + v.error_message() + "\")";
      break;
  }
}

// A map key brought to one form: numbers that fit in int are ints whatever their kind, so
// that keys equal on the number line are one key.
struct Key {
  // The class is compared first, so keys of different classes are never equal: true and 1 stay
  // apart. Bool and Int use i, BigUint uses u for values above INT64_MAX, and String uses s, which
  // borrows its text and must not outlive it.
  enum Class : std::uint8_t { Bool, Int, BigUint, String } cls;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  std::string_view s;

  std::strong_ordering operator<=>(const Key& o) const {
    if (cls != o.cls) return cls <=> o.cls;
    switch (cls) {
      case Bool:
      case Int:
        return i <=> o.i;
      case BigUint:
        return u <=> o.u;
      case String:
        return s.compare(o.s) <=> 0;
    }
    return std::strong_ordering::equal;
  }
  bool operator==(const Key& o) const { return (*this <=> o) == 0; }
};

// Gives nullopt for kinds that cannot be map keys, doubles among them; lookup_key_of accepts
// doubles, but for searches only. 1u becomes Int 1, the same key as 1.
std::optional<Key> key_of(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::Bool:
      return Key{Key::Bool, v.as_bool() ? 1 : 0};
    case K::Int:
      return Key{Key::Int, v.as_int()};
    case K::Uint:
      if (v.as_uint() <= static_cast<std::uint64_t>(INT64_MAX))
        return Key{Key::Int, static_cast<std::int64_t>(v.as_uint())};
      return Key{Key::BigUint, 0, v.as_uint()};
    case K::String:
      return Key{Key::String, 0, 0, v.as_string()};
    default:
      return std::nullopt;
  }
}

// The key a lookup means: a double with an integral value finds the equal int or uint key.
std::optional<Key> lookup_key_of(const Value& v) {
  if (v.kind() != Value::Kind::Double) return key_of(v);
  const double d = v.as_double();
  // NaN, infinities and fractions can equal no key, so the lookup finds nothing.
  if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
  // The upper bounds are exclusive because 2^63 and 2^64 do not fit their integer types, and
  // casting a double that does not fit is undefined. 9223372036854775808.0 goes on to BigUint.
  if (d >= -9223372036854775808.0 && d < 9223372036854775808.0)
    return Key{Key::Int, static_cast<std::int64_t>(d)};
  if (d >= 0 && d < 18446744073709551616.0)
    return Key{Key::BigUint, 0, static_cast<std::uint64_t>(d)};
  return std::nullopt;
}

// make and find_key must use the same limit: up to 8 entries sorted_ stays empty, and a search of
// it would find nothing.
constexpr std::size_t kLinearMapSize = 8;

bool is_number(Value::Kind k) {
  return k == Value::Kind::Int || k == Value::Kind::Uint || k == Value::Kind::Double;
}

}  // namespace

std::string Value::debug_string() const {
  std::string out;
  append_debug(out, *this);
  return out;
}

// Keeps the entries in the given order and checks every key before the map is handed out, so later
// code may count on supported, distinct keys. An empty list gives an empty map.
std::expected<std::shared_ptr<const MapValue>, std::string> MapValue::make(
    std::vector<Entry> entries) {
  auto m = std::make_shared<MapValue>();
  m->entries_ = std::move(entries);
  std::vector<Key> keys;
  keys.reserve(m->entries_.size());
  for (const auto& [k, v] : m->entries_) {
    auto key = key_of(k);
    if (!key) return std::unexpected("unsupported key type: " + std::string(k.type_name()));
    keys.push_back(*key);
  }
  if (keys.size() <= kLinearMapSize) {  // small maps are searched in order and need no index
    for (std::size_t i = 1; i < keys.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (keys[i] == keys[j])
          return std::unexpected("repeated key: " + m->entries_[i].first.debug_string());
      }
    }
    return m;
  }
  m->sorted_.resize(keys.size());
  for (std::uint32_t i = 0; i < keys.size(); ++i) m->sorted_[i] = i;
  // Only the positions are sorted; the entries stay put. Equal keys end up side by side, so
  // comparing neighbours finds every repeat.
  std::sort(m->sorted_.begin(), m->sorted_.end(),
            [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (keys[m->sorted_[i - 1]] == keys[m->sorted_[i]])
      return std::unexpected("repeated key: " + m->entries_[m->sorted_[i]].first.debug_string());
  }
  return m;
}

namespace {

// The entry under `k`: a scan of a small map, a binary search of a larger one's index.
const Value* find_key(const std::vector<MapValue::Entry>& entries,
                      const std::vector<std::uint32_t>& sorted, const Key& k) {
  if (entries.size() <= kLinearMapSize) {
    for (const auto& e : entries) {
      auto ek = key_of(e.first);
      if (ek && *ek == k) return &e.second;
    }
    return nullptr;
  }
  // The dereference of key_of is valid because make refuses entries whose key has no Key form.
  auto it = std::lower_bound(
      sorted.begin(), sorted.end(), k,
      [&](std::uint32_t i, const Key& want) { return *key_of(entries[i].first) < want; });
  if (it == sorted.end() || !(*key_of(entries[*it].first) == k)) return nullptr;
  return &entries[*it].second;
}

}  // namespace

// A key of an unsupported kind is a miss and not an error. The pointer refers into this map's
// entries and is valid only as long as the map.
const Value* MapValue::find(const Value& key) const {
  auto k = lookup_key_of(key);
  return k ? find_key(entries_, sorted_, *k) : nullptr;
}

const Value* MapValue::find(std::string_view string_key) const {
  return find_key(entries_, sorted_, Key{Key::String, 0, 0, string_key});
}

// Both values must be numbers. NaN on either side gives unordered, which equals turns into false.
std::partial_ordering compare_numbers(const Value& a, const Value& b) {
  using K = Value::Kind;
  const K ka = a.kind(), kb = b.kind();
  if (ka == K::Double || kb == K::Double) {
    auto as_double = [](const Value& v) {
      switch (v.kind()) {
        case K::Int:
          return static_cast<double>(v.as_int());
        case K::Uint:
          return static_cast<double>(v.as_uint());
        default:
          return v.as_double();
      }
    };
    return as_double(a) <=> as_double(b);
  }
  if (ka == K::Int && kb == K::Int) return a.as_int() <=> b.as_int();
  if (ka == K::Uint && kb == K::Uint) return a.as_uint() <=> b.as_uint();
  if (ka == K::Int) {
    // A negative int is settled before the cast, which would turn -1 into 18446744073709551615 and
    // make it equal to that uint.
    if (a.as_int() < 0) return std::partial_ordering::less;
    return static_cast<std::uint64_t>(a.as_int()) <=> b.as_uint();
  }
  if (b.as_int() < 0) return std::partial_ordering::greater;
  return a.as_uint() <=> static_cast<std::uint64_t>(b.as_int());
}

// Numbers compare across kinds, so 1, 1u and 1.0 are equal; other values must share a kind. List
// elements and map values are compared by the same rules.
bool equals(const Value& a, const Value& b) {
  using K = Value::Kind;
  const K ka = a.kind(), kb = b.kind();
  if (is_number(ka) && is_number(kb)) return compare_numbers(a, b) == 0;
  if (ka != kb) return false;
  switch (ka) {
    case K::Null:
      return true;
    case K::Bool:
      return a.as_bool() == b.as_bool();
    case K::String:
      return a.as_string() == b.as_string();
    case K::Bytes:
      return a.as_bytes() == b.as_bytes();
    case K::List: {
      const auto& la = a.as_list();
      const auto& lb = b.as_list();
      if (la.size() != lb.size()) return false;
      for (std::size_t i = 0; i < la.size(); ++i) {
        if (!equals(la[i], lb[i])) return false;
      }
      return true;
    }
    case K::Map: {
      const auto& ma = a.as_map();
      const auto& mb = b.as_map();
      if (ma.size() != mb.size()) return false;
      // Keys are distinct within each map, so equal sizes and every key of a found in b prove the
      // key sets equal, whatever the order.
      for (const auto& [k, v] : ma.entries()) {
        const Value* other = mb.find(k);
        if (other == nullptr || !equals(v, *other)) return false;
      }
      return true;
    }
    case K::Type:
      return a.as_type() == b.as_type();
    case K::Timestamp:
      return a.as_timestamp() == b.as_timestamp();
    case K::Duration:
      return a.as_duration() == b.as_duration();
    // Errors reach this and are equal to nothing, themselves included.
    default:
      return false;
  }
}

namespace {

std::expected<Value, std::string> convert_json(const nlohmann::json& j, int depth) {
  using T = nlohmann::json::value_t;
  // The outermost value has depth 0, so kMaxJsonDepth levels of nesting below it are accepted. The
  // limit bounds the recursion here.
  if (depth > kMaxJsonDepth)
    return std::unexpected("JSON nesting deeper than " + std::to_string(kMaxJsonDepth));
  switch (j.type()) {
    case T::null:
      return Value::null();
    case T::boolean:
      return Value::boolean(j.get<bool>());
    case T::number_integer:
      return Value::int64(j.get<std::int64_t>());
    // The JSON library stores the non-negative integers it parses as unsigned, so 5 comes this way
    // and becomes an int; only values above INT64_MAX, from 9223372036854775808 on, become uints.
    case T::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX))
        return Value::int64(static_cast<std::int64_t>(u));
      return Value::uint64(u);
    }
    case T::number_float:
      return Value::dbl(j.get<double>());
    case T::string:
      return Value::string(j.get<std::string>());
    case T::array: {
      ListValue elements;
      elements.reserve(j.size());
      for (const auto& e : j) {
        auto v = convert_json(e, depth + 1);
        // The first failure ends the whole conversion and is passed up unchanged.
        if (!v) return v;
        elements.push_back(*std::move(v));
      }
      return Value::list(std::move(elements));
    }
    case T::object: {
      std::vector<MapValue::Entry> entries;
      entries.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) {
        auto v = convert_json(it.value(), depth + 1);
        if (!v) return v;
        entries.emplace_back(Value::string(it.key()), *std::move(v));
      }
      auto m = MapValue::make(std::move(entries));
      if (!m) return std::unexpected(m.error());
      return Value::map(*std::move(m));
    }
    default:
      return std::unexpected("JSON value of type " + std::string(j.type_name()) +
                             " has no CEL form");
  }
}

}  // namespace

std::expected<Value, std::string> from_json(const nlohmann::json& json) {
  return convert_json(json, 0);
}

}  // namespace parlanx::policy::cel
