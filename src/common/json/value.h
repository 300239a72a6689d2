#pragma once
// A small JSON value tree of our own. It keeps object members in the order they were given,
// repeated keys included, so a record read from it can still tell document order and refuse a
// key given twice. Numbers keep whether they were read as unsigned, negative or floating point.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace parlanx::common::json {

/// A JSON number: an unsigned 64-bit integer (every non-negative integer that fits), a signed
/// 64-bit integer (a negative one that fits), or a double (a fraction or exponent, or an integer
/// outside both ranges).
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  static Number from_unsigned(std::uint64_t v) { return {Kind::Unsigned, v, 0, 0}; }
  static Number from_signed(std::int64_t v) { return {Kind::Signed, 0, v, 0}; }
  static Number from_float(double v) { return {Kind::Float, 0, 0, v}; }
  bool operator==(const Number& o) const;
};

struct Member;

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  // The constructors are defined below Member: each one may destroy data_, which needs the
  // destructor of std::vector<Member>, and that is well-formed only once Member is complete.
  Value() = default;
  Value(std::nullptr_t);
  Value(bool b);
  Value(Number n);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool as_bool() const { return std::get<bool>(data_); }
  const Number& as_number() const { return std::get<Number>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  /// find gives the value of the last member named `key` of an object, or null when there is
  /// none or this is not an object.
  const Value* find(std::string_view key) const;

  /// A YAML plain scalar resolved to a boolean or a number keeps the text it was written as:
  /// a text member reads that text (`client_id: 42` is "42"), other places the resolved value.
  /// Equality ignores it.
  const std::string* plain_text() const { return plain_text_.get(); }
  void set_plain_text(std::string text) {
    plain_text_ = std::make_shared<const std::string>(std::move(text));
  }

  bool operator==(const Value& o) const;

 private:
  // Default-constructed, it holds its first alternative: null.
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> data_;
  std::shared_ptr<const std::string> plain_text_;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : data_(b) {}
inline Value::Value(Number n) : data_(n) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}

/// The texts that describe a value found where another was expected: "null",
/// "boolean `true`", "integer `5`", "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);
std::string describe_number(const Number& n);
std::string describe_string(std::string_view s);

/// format_float writes a double in its shortest form that reads back to the same double,
/// always with a fraction or an exponent: 1.0, 2.5, 1e300, 1.5e-7, 0.001.
std::string format_float(double d);

/// write_compact writes a value as compact JSON: no blanks, members in their stored order,
/// strings with only the quote, the backslash and control characters escaped (\b \t \n \f \r,
/// others as \u00xx), floats in format_float's form. A value read from text keeps document
/// order and repeated keys; write normalized(v) (value_source.h) for a parsed document's form.
std::string write_compact(const Value& v);

/// append_string appends `s` as a JSON string literal, escaped as write_compact escapes strings.
void append_string(std::string& out, std::string_view s);

}  // namespace parlanx::common::json
