#pragma once
// Rego values: null, booleans, numbers, strings, arrays, objects and sets. Composite values are
// immutable and shared, so copying a value is cheap. Objects and sets keep their members in the
// total order of Rego values (null < booleans < numbers < strings < arrays < objects < sets),
// which is also the order a policy iterates them in.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "policy/rego/number.h"

namespace parlanx::policy::rego {

class Value;

/// compare orders two values totally; 0 when they are equal (numbers by value).
int compare(const Value& a, const Value& b);

struct ValueLess {
  bool operator()(const Value& a, const Value& b) const;
};

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object, Set };
  using Array = std::vector<Value>;
  using Object = std::map<Value, Value, ValueLess>;
  using Set = std::set<Value, ValueLess>;

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(Number n) : data_(std::move(n)) {}
  Value(std::int64_t i) : data_(Number(i)) {}
  Value(int i) : data_(Number(i)) {}
  Value(std::string s) : data_(std::make_shared<const std::string>(std::move(s))) {}
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s) : Value(std::string(s)) {}

  static Value array(Array a);
  static Value object(Object o);
  static Value set(Set s);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_set() const { return kind() == Kind::Set; }

  bool as_bool() const { return std::get<bool>(data_); }
  const Number& as_number() const { return std::get<Number>(data_); }
  const std::string& as_string() const { return *std::get<StringPtr>(data_); }
  const Array& as_array() const;
  const Object& as_object() const;
  const Set& as_set() const;

  /// depth is how deeply the value nests: 0 for a scalar, 1 + the deepest member (keys
  /// included) for an array, object or set; known without walking the value.
  std::uint32_t depth() const;

  /// find gives the member of an object under `key`, or nullptr.
  const Value* find(const Value& key) const;
  const Value* find(std::string_view key) const;
  const Value* find(const std::string& key) const { return find(std::string_view(key)); }
  const Value* find(const char* key) const { return find(std::string_view(key)); }

  bool operator==(const Value& o) const { return compare(*this, o) == 0; }
  bool operator!=(const Value& o) const { return compare(*this, o) != 0; }

  /// type_name is the Rego name of the kind: "null", "boolean", "number", "string", "array",
  /// "object", "set".
  std::string_view type_name() const;

  /// to_json writes the value as compact JSON. Sets become arrays in their order; an object key
  /// that is not a string becomes the JSON text of the key.
  std::string to_json() const;
  /// to_rego writes the value as a Rego term: like JSON, with ", " and ": " separators, sets
  /// as {1, 2} and the empty set as set().
  std::string to_rego() const;

 private:
  // A composite keeps its depth beside its members. Freeing one hands its composite members
  // to a queue that the outermost free empties, so that freeing a deeply nested value does
  // not nest a destructor call for each level.
  template <class C>
  struct Nested {
    Nested(C m, std::uint32_t d) : members(std::move(m)), depth(d) {}
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;
    ~Nested();
    C members;
    std::uint32_t depth = 1;
  };
  using StringPtr = std::shared_ptr<const std::string>;
  using ArrayPtr = std::shared_ptr<const Nested<Array>>;
  using ObjectPtr = std::shared_ptr<const Nested<Object>>;
  using SetPtr = std::shared_ptr<const Nested<Set>>;
  std::variant<std::monostate, bool, Number, StringPtr, ArrayPtr, ObjectPtr, SetPtr> data_;
};

template <>
Value::Nested<Value::Array>::~Nested();
template <>
Value::Nested<Value::Object>::~Nested();
template <>
Value::Nested<Value::Set>::~Nested();

/// kind_order is the position of a kind in the order of values.
int kind_order(Value::Kind k);

}  // namespace parlanx::policy::rego
