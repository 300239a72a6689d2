#pragma once
// CEL values: the results of evaluation and the values bound to variables.
//
// A Value is small (scalars inline, texts and aggregates behind shared immutable storage), so
// copying one costs at most a reference-count increment. Errors are values too: an evaluation
// step that fails yields an error value, which the logical operators and some macros may absorb.
#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace parlanx::policy::cel {

/// Timestamp: a point in time as seconds since the Unix epoch and nanoseconds (0..999999999),
/// within years 0001 to 9999.
struct Timestamp {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  auto operator<=>(const Timestamp&) const = default;
};

/// Duration: a signed span of time in nanoseconds (about +-292 years).
struct Duration {
  std::int64_t nanos = 0;
  auto operator<=>(const Duration&) const = default;
};

class Value;
class MapValue;
using ListValue = std::vector<Value>;

class Value {
 public:
  enum class Kind : std::uint8_t {
    Null,
    Bool,
    Int,
    Uint,
    Double,
    String,
    Bytes,
    List,
    Map,
    Type,
    Timestamp,
    Duration,
    Error,
  };

  Value() = default;  // null
  static Value null() { return Value(); }
  static Value boolean(bool b) { return Value(Rep(std::in_place_index<1>, b)); }
  static Value int64(std::int64_t i) { return Value(Rep(std::in_place_index<2>, i)); }
  static Value uint64(std::uint64_t u) { return Value(Rep(std::in_place_index<3>, u)); }
  static Value dbl(double d) { return Value(Rep(std::in_place_index<4>, d)); }
  static Value string(std::string s);
  static Value bytes(std::string b);
  static Value list(ListValue elements);
  static Value map(std::shared_ptr<const MapValue> m);
  /// type: a type value; `name` must outlive every value made from it (the type names of
  /// type_name() and the well-known names are static).
  static Value type(std::string_view name) {
    return Value(Rep(std::in_place_index<9>, TypeName{name}));
  }
  static Value timestamp(Timestamp t) { return Value(Rep(std::in_place_index<10>, t)); }
  static Value duration(Duration d) { return Value(Rep(std::in_place_index<11>, d)); }
  static Value error(std::string message);

  Kind kind() const { return static_cast<Kind>(rep_.index()); }
  bool is_error() const { return kind() == Kind::Error; }
  bool is_bool() const { return kind() == Kind::Bool; }

  bool as_bool() const { return std::get<1>(rep_); }
  std::int64_t as_int() const { return std::get<2>(rep_); }
  std::uint64_t as_uint() const { return std::get<3>(rep_); }
  double as_double() const { return std::get<4>(rep_); }
  std::string_view as_string() const { return *std::get<5>(rep_).text; }
  std::string_view as_bytes() const { return *std::get<6>(rep_).text; }
  const ListValue& as_list() const { return *std::get<7>(rep_); }
  const MapValue& as_map() const { return *std::get<8>(rep_); }
  std::string_view as_type() const { return std::get<9>(rep_).name; }
  Timestamp as_timestamp() const { return std::get<10>(rep_); }
  Duration as_duration() const { return std::get<11>(rep_); }
  const std::string& error_message() const { return *std::get<12>(rep_).text; }

  /// type_name is the name of the value's CEL type (kind_name of its kind).
  std::string_view type_name() const;

  /// debug_string renders the value much as a CEL literal would be written, for messages and
  /// tests: 1, 2u, 3.5, "text", b"\x00", [1, 2], {"k": true}, int, timestamp("...").
  std::string debug_string() const;

 private:
  struct Text {
    std::shared_ptr<const std::string> text;
  };
  struct Bytes {
    std::shared_ptr<const std::string> text;
  };
  struct Err {
    std::shared_ptr<const std::string> text;
  };
  struct TypeName {
    std::string_view name;
  };
  using Rep = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, Text, Bytes,
                           std::shared_ptr<const ListValue>, std::shared_ptr<const MapValue>,
                           TypeName, Timestamp, Duration, Err>;
  explicit Value(Rep rep) : rep_(std::move(rep)) {}
  Rep rep_;
};

/// kind_name is the name of the CEL type of values of kind `k`: "int", "string", "map",
/// "google.protobuf.Timestamp", ...; "error" for errors. The texts are static.
std::string_view kind_name(Value::Kind k);

/// MapValue: the entries of a CEL map in the order they were given, with lookups that treat
/// int, uint and double keys on one number line (so {1: x}[1u] and {1: x}[1.0] find x).
class MapValue {
 public:
  using Entry = std::pair<Value, Value>;

  /// make builds a map; it fails with a message when a key is not an int, uint, bool or string
  /// ("unsupported key type") or when two keys are equal ("repeated key").
  static std::expected<std::shared_ptr<const MapValue>, std::string> make(
      std::vector<Entry> entries);

  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  /// find gives the value under `key`, or nullptr when there is none (also for keys of a kind
  /// no map can hold).
  const Value* find(const Value& key) const;
  const Value* find(std::string_view string_key) const;

 private:
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> sorted_;  // entry indexes ordered by key, for larger maps
};

/// equals is CEL's runtime equality: numbers compare across int, uint and double; values of
/// different kinds are unequal; NaN equals nothing. Neither side may be an error.
bool equals(const Value& a, const Value& b);

/// compare_numbers orders two numbers (int, uint or double, in any mix) on one number line;
/// a double operand makes the comparison one of doubles. Unordered when a NaN is involved.
std::partial_ordering compare_numbers(const Value& a, const Value& b);

/// from_json converts a JSON value: null, booleans, texts, arrays and objects map to their CEL
/// counterparts; integers (numbers read without a fraction or an exponent) become int, or uint
/// above the int range, and other numbers double (CEL compares the two kinds as numbers, so
/// `claims.exp > 1600000000` holds either way). It fails on nesting deeper than kMaxJsonDepth
/// and on binary or discarded values.
inline constexpr int kMaxJsonDepth = 100;
std::expected<Value, std::string> from_json(const nlohmann::json& json);

}  // namespace parlanx::policy::cel
