#pragma once
// The strict JSON record reader.
//
// A record type declares its fields once, in declaration order, and is then read from JSON text
// (with " at line L column C" on every error) or from an already parsed value (no position):
//
//   struct EnvFlag { std::string flag; std::string env; };
//   // in the header, beside the type (found by argument-dependent lookup):
//   const json::RecordSpec<EnvFlag>& json_spec(json::Tag<EnvFlag>);
//   // in the .cc:
//   const json::RecordSpec<EnvFlag>& json_spec(json::Tag<EnvFlag>) {
//     static const auto spec = json::RecordSpec<EnvFlag>("struct EnvFlag")
//                                  .required("flag", &EnvFlag::flag)
//                                  .required("env", &EnvFlag::env);
//     return spec;
//   }
//   auto flag = json::from_text<EnvFlag>(text);   // Result<EnvFlag>
//
// Reading an object: members in any order; a key that names no field is skipped with its value
// (or refused with "unknown field `{}`, expected ..." after deny_unknown_fields()); a field
// given twice fails with "duplicate field `{}`"; when the object closes, the first absent
// `required` field in declaration order fails with "missing field `{}`", an absent `optional`
// field (a std::optional) stays empty, and an absent `defaulted` field keeps the value the
// type's default constructor gave it.
// Reading an array: the record's values in declaration order; `defaulted` fields may be left
// off the end; any other shortfall fails with "invalid length {i}, expected struct X with N
// elements", i being the position of the first missing field. Surplus elements fail with
// "trailing characters" in text and with an invalid-length text in a value.
//
// Value types with built-in readers: std::string ("a string"), bool ("a boolean"), the integer
// types (range-checked, "u32", "i64", ...), double/float, std::optional<T> (null is absent),
// std::vector<T> ("a sequence"), std::map<std::string, T> ("a map"; a repeated key keeps the
// later value), Value (any JSON value), and every type with a json_spec: RecordSpec,
// EnumSpec (names and single-key objects), TaggedSpec (internally tagged by a key such as
// "type") and UntaggedSpec (alternatives tried in order). A field may also name its own
// reader, a callable Result<M>(Source&); its error is placed right after the value it read.
//
// Declare json_spec right after the type it describes: whether a type is readable is decided
// where it is first asked, and a declaration that comes later is not seen there.
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/json/source.h"
#include "common/json/text_source.h"
#include "common/json/value_source.h"

namespace parlanx::common::json {

template <class T>
struct Tag {};

/// Reader<T>::read(Source&, T&) reads one T; specialised below.
template <class T>
struct Reader;

template <class T>
concept HasJsonSpec = requires(Source& s, T& out) {
  { json_spec(Tag<T>{}).read(s, out) } -> std::same_as<Result<void>>;
};

template <class T>
concept Readable = requires(Source& s, T& out) {
  { Reader<T>::read(s, out) } -> std::same_as<Result<void>>;
};

// ---- scalar readers (defined in read.cc) ----

template <>
struct Reader<std::string> {
  static Result<void> read(Source& s, std::string& out);
};
template <>
struct Reader<bool> {
  static Result<void> read(Source& s, bool& out);
};
template <>
struct Reader<Value> {
  static Result<void> read(Source& s, Value& out);
};

namespace detail {
Result<std::uint64_t> read_unsigned(Source& s, std::uint64_t max, std::string_view expected);
Result<std::int64_t> read_signed(Source& s, std::int64_t min, std::int64_t max,
                                 std::string_view expected);
Result<double> read_float(Source& s, std::string_view expected);

template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}
}  // namespace detail

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
         !std::is_same_v<T, char>) struct Reader<T> {
  static Result<void> read(Source& s, T& out) {
    if constexpr (std::is_signed_v<T>) {
      auto r = detail::read_signed(s, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                   detail::integer_name<T>());
      if (!r) return std::unexpected(std::move(r.error()));
      out = static_cast<T>(*r);
    } else {
      auto r = detail::read_unsigned(s, std::numeric_limits<T>::max(), detail::integer_name<T>());
      if (!r) return std::unexpected(std::move(r.error()));
      out = static_cast<T>(*r);
    }
    return {};
  }
};

template <class T>
requires std::is_floating_point_v<T>
struct Reader<T> {
  static Result<void> read(Source& s, T& out) {
    auto r = detail::read_float(s, sizeof(T) == 4 ? "f32" : "f64");
    if (!r) return std::unexpected(std::move(r.error()));
    out = static_cast<T>(*r);
    return {};
  }
};

template <Readable T>
struct Reader<std::optional<T>> {
  static Result<void> read(Source& s, std::optional<T>& out) {
    auto is_null = s.take_null();
    if (!is_null) return std::unexpected(std::move(is_null.error()));
    if (*is_null) {
      out.reset();
      return {};
    }
    T v{};
    if (auto r = Reader<T>::read(s, v); !r) return r;
    out = std::move(v);
    return {};
  }
};

template <Readable T>
struct Reader<std::vector<T>> {
  static Result<void> read(Source& s, std::vector<T>& out) {
    out.clear();
    return s.read_seq("a sequence", [&](SeqAccess& seq) -> Result<void> {
      for (;;) {
        auto e = seq.next_element();
        if (!e) return std::unexpected(std::move(e.error()));
        if (!*e) return {};
        T v{};
        if (auto r = Reader<T>::read(**e, v); !r) return r;
        out.push_back(std::move(v));
      }
    });
  }
};

namespace detail {
// Reads an object into a string-keyed map; a repeated key keeps the later value.
template <class MapT>
Result<void> read_string_map(Source& s, MapT& out) {
  out.clear();
  return s.read_map("a map", [&](MapAccess& map) -> Result<void> {
    for (;;) {
      auto k = map.next_key();
      if (!k) return std::unexpected(std::move(k.error()));
      if (!*k) return {};
      auto src = map.value();
      if (!src) return std::unexpected(std::move(src.error()));
      typename MapT::mapped_type v{};
      if (auto r = Reader<typename MapT::mapped_type>::read(**src, v); !r) return r;
      out.insert_or_assign(std::move(**k), std::move(v));
    }
  });
}
}  // namespace detail

template <Readable T>
struct Reader<std::map<std::string, T>> {
  static Result<void> read(Source& s, std::map<std::string, T>& out) {
    return detail::read_string_map(s, out);
  }
};

template <Readable T>
struct Reader<std::unordered_map<std::string, T>> {
  static Result<void> read(Source& s, std::unordered_map<std::string, T>& out) {
    return detail::read_string_map(s, out);
  }
};

template <HasJsonSpec T>
struct Reader<T> {
  static Result<void> read(Source& s, T& out) { return json_spec(Tag<T>{}).read(s, out); }
};

/// integer_as gives a field reader for an integer type that names itself `name` in its errors
/// ("usize" where the platform's size type is meant), for RecordSpec's custom-reader forms.
template <class T>
requires std::is_integral_v<T>
auto integer_as(std::string_view name) {
  return [name](Source& s) -> Result<T> {
    if constexpr (std::is_signed_v<T>) {
      auto r = detail::read_signed(s, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                   name);
      if (!r) return std::unexpected(std::move(r.error()));
      return static_cast<T>(*r);
    } else {
      auto r = detail::read_unsigned(s, std::numeric_limits<T>::max(), name);
      if (!r) return std::unexpected(std::move(r.error()));
      return static_cast<T>(*r);
    }
  };
}

// ---- records ----

enum class Presence : std::uint8_t {
  Required,   // absent: "missing field"; also required in the array shape
  Optional,   // absent: stays empty; required in the array shape (may be null there)
  Defaulted,  // absent: keeps the default, in both shapes
};

using ErasedRead = std::function<Result<void>(Source&, void*)>;

namespace detail {

struct FieldCore {
  std::string name;
  std::vector<std::string> aliases;
  Presence presence = Presence::Required;
  bool flatten = false;
  ErasedRead read;
  // For a flattened record: whether a key belongs to it.
  std::function<bool(std::string_view)> accepts;
};

struct RecordCore {
  std::string name;
  std::optional<std::string> length_expectation;
  std::vector<FieldCore> fields;
  bool deny_unknown = false;
  std::function<Result<void>(void*)> finish;

  Result<void> read(Source& s, void* obj) const;
  bool accepts(std::string_view key) const;
};

struct VariantCore {
  std::string name;
  bool unit = false;
  // Reads the variant's content (nullptr for a unit variant) into the object.
  std::function<Result<void>(Source*, void*)> read;
};

struct TaggedCore {
  std::string expecting;
  std::string tag;
  std::vector<VariantCore> variants;
  Result<void> read(Source& s, void* obj) const;
};

struct EnumCore {
  std::vector<VariantCore> variants;
  bool accept_index = false;
  Result<void> read(Source& s, void* obj) const;
};

struct UntaggedCore {
  std::string name;
  std::vector<ErasedRead> alternatives;
  Result<void> read(Source& s, void* obj) const;
};

// Wraps a field reader callable Result<M>(Source&): its error gets the place where reading
// stands right after the value.
template <class M, class F>
ErasedRead custom_reader(F fn, std::function<void(void*, M&&)> store) {
  return [fn = std::move(fn), store = std::move(store)](Source& s, void* obj) -> Result<void> {
    Result<M> r = fn(s);
    if (!r) return std::unexpected(s.fix(std::move(r.error())));
    store(obj, std::move(*r));
    return {};
  };
}

}  // namespace detail

template <class T>
class RecordSpec {
 public:
  /// `name` is the record's name in error texts, such as "struct CliProfile".
  explicit RecordSpec(std::string name) { core_.name = std::move(name); }

  template <Readable M>
  RecordSpec& required(std::string name, M T::*member) {
    return add(std::move(name), Presence::Required, member_reader(member));
  }
  template <class M, class F>
  RecordSpec& required(std::string name, M T::*member, F read) {
    return add(std::move(name), Presence::Required, custom(member, std::move(read)));
  }

  /// An optional field is a std::optional<M>: null or absent leaves it empty.
  template <Readable M>
  RecordSpec& optional(std::string name, std::optional<M> T::*member) {
    return add(std::move(name), Presence::Optional, member_reader(member));
  }
  template <class M, class F>
  RecordSpec& optional(std::string name, std::optional<M> T::*member, F read) {
    return add(std::move(name), Presence::Optional, optional_custom(member, std::move(read)));
  }

  /// A defaulted field keeps the value of `T{}` when absent.
  template <Readable M>
  RecordSpec& defaulted(std::string name, M T::*member) {
    return add(std::move(name), Presence::Defaulted, member_reader(member));
  }
  template <class M, class F>
  RecordSpec& defaulted(std::string name, M T::*member, F read) {
    return add(std::move(name), Presence::Defaulted, custom(member, std::move(read)));
  }
  /// An optional field that may also be left off the end of the array shape.
  template <class M>
  RecordSpec& optional_defaulted(std::string name, std::optional<M> T::*member) {
    return add(std::move(name), Presence::Defaulted, member_reader(member));
  }
  template <class M, class F>
  RecordSpec& optional_defaulted(std::string name, std::optional<M> T::*member, F read) {
    return add(std::move(name), Presence::Defaulted, optional_custom(member, std::move(read)));
  }

  /// alias adds another key for the field declared last (a duplicate under any of its keys
  /// is reported with the field's own name).
  RecordSpec& alias(std::string key) {
    core_.fields.back().aliases.push_back(std::move(key));
    return *this;
  }

  /// flatten reads a nested record from the members of this same object: its keys are read
  /// after this record's own, in document order. A record with a flattened part is read from
  /// an object only.
  template <HasJsonSpec M>
  RecordSpec& flatten(M T::*member) {
    detail::FieldCore f;
    f.name = "<flatten>";
    f.flatten = true;
    f.read = member_reader(member);
    f.accepts = [](std::string_view key) { return json_spec(Tag<M>{}).accepts(key); };
    core_.fields.push_back(std::move(f));
    return *this;
  }

  RecordSpec& deny_unknown_fields() {
    core_.deny_unknown = true;
    return *this;
  }

  /// length_expectation replaces "struct X with N elements" in the short-array text.
  RecordSpec& length_expectation(std::string text) {
    core_.length_expectation = std::move(text);
    return *this;
  }

  /// finish checks or completes the record after all its fields were read.
  RecordSpec& finish(std::function<Result<void>(T&)> fn) {
    core_.finish = [fn = std::move(fn)](void* obj) { return fn(*static_cast<T*>(obj)); };
    return *this;
  }

  Result<void> read(Source& s, T& out) const { return core_.read(s, &out); }
  bool accepts(std::string_view key) const { return core_.accepts(key); }

 private:
  RecordSpec& add(std::string name, Presence presence, ErasedRead read) {
    detail::FieldCore f;
    f.name = std::move(name);
    f.presence = presence;
    f.read = std::move(read);
    core_.fields.push_back(std::move(f));
    return *this;
  }
  template <class M>
  static ErasedRead member_reader(M T::*member) {
    return [member](Source& s, void* obj) {
      return Reader<M>::read(s, static_cast<T*>(obj)->*member);
    };
  }
  template <class M, class F>
  static ErasedRead custom(M T::*member, F read) {
    return detail::custom_reader<M>(std::move(read), [member](void* obj, M&& v) {
      static_cast<T*>(obj)->*member = std::move(v);
    });
  }
  template <class M, class F>
  static ErasedRead optional_custom(std::optional<M> T::*member, F read) {
    auto inner = detail::custom_reader<M>(std::move(read), [member](void* obj, M&& v) {
      static_cast<T*>(obj)->*member = std::move(v);
    });
    return [member, inner = std::move(inner)](Source& s, void* obj) -> Result<void> {
      auto is_null = s.take_null();
      if (!is_null) return std::unexpected(std::move(is_null.error()));
      if (*is_null) {
        (static_cast<T*>(obj)->*member).reset();
        return {};
      }
      return inner(s, obj);
    };
  }

  detail::RecordCore core_;
};

/// TaggedSpec: an internally tagged enumeration. The value is an object whose `tag` member
/// (anywhere among the members) names the variant and whose other members are the variant's
/// record; or an array whose first element is the tag and whose others are the record's
/// values. Errors: "missing field `type`", "duplicate field `type`", "unknown variant `{}`,
/// expected ...", and "invalid type: {}, expected internally tagged enum {Name}".
template <class T>
class TaggedSpec {
 public:
  explicit TaggedSpec(std::string enum_name, std::string tag = "type") {
    core_.expecting = "internally tagged enum " + enum_name;
    core_.tag = std::move(tag);
  }
  /// variant<V>: the content is read as V (with V's own reader) and stored as T(V).
  template <Readable V>
  TaggedSpec& variant(std::string name) {
    core_.variants.push_back({std::move(name), false, [](Source* s, void* obj) -> Result<void> {
                                V v{};
                                if (auto r = Reader<V>::read(*s, v); !r) return r;
                                *static_cast<T*>(obj) = T(std::move(v));
                                return {};
                              }});
    return *this;
  }
  /// unit: a variant without content; other members are ignored.
  TaggedSpec& unit(std::string name, T value) {
    core_.variants.push_back({std::move(name), true, [value](Source*, void* obj) -> Result<void> {
                                *static_cast<T*>(obj) = value;
                                return {};
                              }});
    return *this;
  }
  Result<void> read(Source& s, T& out) const { return core_.read(s, &out); }

 private:
  detail::TaggedCore core_;
};

/// EnumSpec: an enumeration written as its variant's name (a string), or, for a variant with
/// data, as an object with one member whose key is the name. Unknown names fail with
/// "unknown variant `{}`, expected ...".
template <class T>
class EnumSpec {
 public:
  EnumSpec() = default;
  /// unit: a variant written as its name (or as an object {name: null}).
  EnumSpec& unit(std::string name, T value) {
    core_.variants.push_back({std::move(name), true, [value](Source*, void* obj) -> Result<void> {
                                *static_cast<T*>(obj) = value;
                                return {};
                              }});
    return *this;
  }
  /// newtype<V>: a variant whose data is a V, stored as T(V).
  template <Readable V>
  EnumSpec& newtype(std::string name) {
    core_.variants.push_back({std::move(name), false, [](Source* s, void* obj) -> Result<void> {
                                V v{};
                                if (auto r = Reader<V>::read(*s, v); !r) return r;
                                *static_cast<T*>(obj) = T(std::move(v));
                                return {};
                              }});
    return *this;
  }
  /// newtype_with: a variant whose data is read by `fn`, a callable Result<T>(Source&).
  template <class F>
  EnumSpec& newtype_with(std::string name, F fn) {
    core_.variants.push_back(
        {std::move(name), false, [fn = std::move(fn)](Source* s, void* obj) -> Result<void> {
           Result<T> r = fn(*s);
           if (!r) return std::unexpected(s->fix(std::move(r.error())));
           *static_cast<T*>(obj) = std::move(*r);
           return {};
         }});
    return *this;
  }
  /// accept_index: in buffered content, an unsigned integer selects a variant by position
  /// ("invalid value: integer `{}`, expected variant index 0 <= i < N" past the end).
  EnumSpec& accept_index() {
    core_.accept_index = true;
    return *this;
  }
  Result<void> read(Source& s, T& out) const { return core_.read(s, &out); }

 private:
  detail::EnumCore core_;
};

/// UntaggedSpec: the value is buffered and each alternative is tried in order; when none reads
/// it, "data did not match any variant of untagged enum {Name}".
template <class T>
class UntaggedSpec {
 public:
  explicit UntaggedSpec(std::string enum_name) { core_.name = std::move(enum_name); }
  template <Readable V>
  UntaggedSpec& alternative() {
    core_.alternatives.push_back([](Source& s, void* obj) -> Result<void> {
      V v{};
      if (auto r = Reader<V>::read(s, v); !r) return r;
      *static_cast<T*>(obj) = T(std::move(v));
      return {};
    });
    return *this;
  }
  /// alternative_with: `fn` is a callable Result<T>(Source&).
  template <class F>
  UntaggedSpec& alternative_with(F fn) {
    core_.alternatives.push_back([fn = std::move(fn)](Source& s, void* obj) -> Result<void> {
      Result<T> r = fn(s);
      if (!r) return std::unexpected(std::move(r.error()));
      *static_cast<T*>(obj) = std::move(*r);
      return {};
    });
    return *this;
  }
  Result<void> read(Source& s, T& out) const { return core_.read(s, &out); }

 private:
  detail::UntaggedCore core_;
};

// ---- entry points ----

/// from_text reads exactly one T from the whole text: white space may surround it, anything
/// else after it fails with "trailing characters". Every error carries its place.
template <Readable T>
Result<T> from_text(std::string_view text) {
  TextSource src(text);
  T out{};
  if (auto r = Reader<T>::read(src, out); !r) return std::unexpected(src.fix(std::move(r.error())));
  if (auto r = src.end(); !r) return std::unexpected(std::move(r.error()));
  return out;
}

/// from_value reads a T from a value tree; errors carry no place. Flavor::Parsed treats the
/// tree as a parsed document (see value_source.h).
template <Readable T>
Result<T> from_value(const Value& value, Flavor flavor = Flavor::Parsed) {
  ValueSource src(value, flavor);
  T out{};
  if (auto r = Reader<T>::read(src, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

/// parse reads any one JSON value from the whole text, keeping document order and repeated
/// keys.
Result<Value> parse(std::string_view text);

}  // namespace parlanx::common::json
