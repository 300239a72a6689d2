#pragma once
// Source: what a record reader pulls values from. Two implementations exist: TextSource reads
// JSON text with positions (text_source.h), ValueSource walks a Value tree (value_source.h).
// Readers of custom types use only this interface, so one reader serves both.
//
// Container reads take callbacks: the source calls them with an accessor for the members or
// elements and settles the container's end itself (surplus elements, closing bracket, and the
// place an error is reported at).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/json/error.h"
#include "common/json/value.h"

namespace parlanx::common::json {

/// FunctionRef: a non-owning reference to a callable, valid while the call that took it runs.
template <class Sig>
class FunctionRef;

template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
      FunctionRef(F&& f)  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

/// What comes next in a source. `End` is the end of the text; `Other` a character that starts
/// no JSON value.
enum class Peek { Null, Bool, Number, String, Array, Object, End, Other };

class Source;

/// The members of an object, in the source's order (document order for text and buffered
/// content, ascending key order for parsed values).
class MapAccess {
 public:
  /// next_key gives the next member's key, or nullopt after the last member.
  virtual Result<std::optional<std::string>> next_key() = 0;
  /// value gives the source of the value of the key just returned. Call it exactly once per
  /// key, then read or skip() the value.
  virtual Result<Source*> value() = 0;

 protected:
  ~MapAccess() = default;
};

/// The elements of an array.
class SeqAccess {
 public:
  /// next_element gives the source of the next element, or nullptr after the last one.
  virtual Result<Source*> next_element() = 0;

 protected:
  ~SeqAccess() = default;
};

/// An enumeration's variant as written: a bare name (a string), or an object with one member
/// whose key is the name and whose value is the variant's data.
class EnumAccess {
 public:
  virtual const std::string& name() const = 0;
  /// has_value: the object form, whose value() must then be read.
  virtual bool has_value() const = 0;
  virtual Result<Source*> value() = 0;

 protected:
  ~EnumAccess() = default;
};

using MapFn = FunctionRef<Result<void>(MapAccess&)>;
using SeqFn = FunctionRef<Result<void>(SeqAccess&)>;
using EnumFn = FunctionRef<Result<void>(EnumAccess&)>;

class Source {
 public:
  virtual ~Source() = default;

  /// buffered: the values come from content buffered by an enclosing read (an internally tagged
  /// or untagged enumeration, a flattened record); such content keeps document order and
  /// repeated keys, and accepts a variant index where a tag name is expected.
  virtual bool buffered() const = 0;

  virtual Peek peek() = 0;

  /// The scalar reads fail with the invalid-type text naming `expected` when the value is of
  /// another kind.
  virtual Result<std::string> read_string(std::string_view expected) = 0;
  virtual Result<bool> read_bool(std::string_view expected) = 0;
  virtual Result<Number> read_number(std::string_view expected) = 0;
  /// read_unit accepts null only.
  virtual Result<void> read_unit(std::string_view expected) = 0;
  /// take_null consumes a null and answers true, or answers false and consumes nothing.
  virtual Result<bool> take_null() = 0;

  /// read_value buffers the whole next value (objects keep document order and repeats).
  virtual Result<Value> read_value() = 0;
  /// skip passes over the next value; in text it must still be well-formed.
  virtual Result<void> skip() = 0;

  /// read_struct reads an object through `map` or an array through `seq`; any other value
  /// fails with the invalid-type text naming `expected`.
  virtual Result<void> read_struct(std::string_view expected, MapFn map, SeqFn seq) = 0;
  virtual Result<void> read_seq(std::string_view expected, SeqFn seq) = 0;
  virtual Result<void> read_map(std::string_view expected, MapFn map) = 0;
  virtual Result<void> read_enum(EnumFn fn) = 0;

  /// invalid_type describes the next value (consuming it when it is a scalar) in the
  /// invalid-type text naming `expected`.
  virtual JsonError invalid_type(std::string_view expected) = 0;

  /// fix gives an error without a place the place where reading stands now (text only).
  virtual JsonError fix(JsonError e) = 0;
};

}  // namespace parlanx::common::json
