// Structural text forms over the field tables of schema.h: "Type { field: value, ... }",
// optionals as None / Some(...), oneofs as Some(Kind(...)), enumerations by value name when the
// stored number is known, texts quoted and escaped, bytes as decimal lists.
#include <cstdio>
#include <string>

#include "common/text.h"
#include "fabric/proto/codec.h"
#include "fabric/proto/schema.h"

namespace parlanx::fabric::proto {
namespace detail {
namespace {

// Appends the string through the shared escaper with a default EscapeStyle. Both string values and
// map keys go through here, so they are escaped alike.
void quote(std::string_view s, std::string& out) {
  common::text::append_escaped(out, s, common::text::EscapeStyle{});
}

// One overload per enum type lets text_value call the same name for each of them. An empty result
// means the number has no name, so an enum newly used in a record needs an overload that keeps
// this convention.
std::string_view enum_name(ConnectionType v) {
  return display_name(v);
}
std::string_view enum_name(SessionType v) {
  return display_name(v);
}
std::string_view enum_name(SessionMessageType v) {
  return display_name(v);
}
std::string_view enum_name(GroupUpdateOp v) {
  return display_name(v);
}
std::string_view enum_name(ParticipantStatus v) {
  return display_name(v);
}
std::string_view enum_name(control::RouteDirection v) {
  return control::display_name(v);
}
std::string_view enum_name(control::NullValue v) {
  return v == control::NullValue::NullValue ? "NullValue" : "";
}

// Declared ahead because text_value and text_body call each other: a record's field may itself
// hold a record, to any depth.
template <Record T>
void text_body(const T& m, std::string& out);

template <class E>
void text_value(const E& v, std::string& out) {
  if constexpr (Record<E>) {
    text_body(v, out);
  } else if constexpr (std::is_same_v<E, std::string>) {
    quote(v, out);
  } else if constexpr (std::is_same_v<E, Bytes> || std::is_same_v<E, MacTag>) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      out += std::to_string(v[i]);
    }
    out += ']';
  } else if constexpr (std::is_same_v<E, bool>) {
    // bool has its own branch because std::to_string would print it as 1 or 0.
    out += v ? "true" : "false";
  } else if constexpr (std::is_enum_v<E>) {
    std::string_view name = enum_name(v);
    // A number this build has no name for still shows up: a NullValue storing 3 prints as 3.
    if (name.empty()) {
      out += std::to_string(static_cast<std::int32_t>(v));
    } else {
      out += name;
    }
  } else if constexpr (std::is_same_v<E, double>) {
    char buf[32];
    // Seventeen significant digits let a double be read back exactly, at the price of 0.1 printing
    // as 0.10000000000000001. The longest result, with sign, point and exponent, fits in the
    // buffer.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    out += buf;
  } else {
    out += std::to_string(v);
  }
}

// Redaction acts on strings alone. An empty string still prints as an empty quoted text, so a
// reader can tell it from a hidden value. Other types print as usual, and a nested record follows
// the flags of its own fields.
template <class E>
void text_redactable(const E& v, bool redact, std::string& out) {
  if constexpr (std::is_same_v<E, std::string>) {
    if (redact && !v.empty()) {
      out += "<redacted>";
      return;
    }
  }
  text_value(v, out);
}

template <auto M, std::uint32_t N, class T>
void text_field(const T& m, const Field<M, N>& f, std::string& out) {
  using V = MemberTypeT<M>;
  const V& v = m.*M;
  if constexpr (IsOptional<V>::value) {
    if (!v) {
      out += "None";
    } else {
      out += "Some(";
      text_redactable(*v, f.redact, out);
      out += ')';
    }
  } else if constexpr (IsList<V>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      text_redactable(e, f.redact, out);
    }
    out += ']';
  } else if constexpr (IsMap<V>::value) {
    out += '{';
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out += ", ";
      first = false;
      // The redact flag covers the map's values; keys are printed whatever it says.
      quote(k, out);
      out += ": ";
      text_redactable(val, f.redact, out);
    }
    out += '}';
  } else {
    text_redactable(v, f.redact, out);
  }
}

// member_text prints a set oneof member as Kind(value), or "None".
template <auto M, std::uint32_t... Ns, class T>
void member_text(const T& m, const Oneof<M, Ns...>& f, std::string& out) {
  const auto& v = m.*M;
  if (v.index() == 0) {
    out += "None";
    return;
  }
  // std::get needs a constant index, so the fold tests each alternative in turn and at most one
  // matches. Alternative 0 is the unset state, which shifts the names by one: index 2 prints
  // kinds[1] with std::get<2>. The trailing 0 gives both arms of the conditional the same type.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((v.index() == I + 1
          ? (out += f.kinds[I], out += '(', text_value(std::get<I + 1>(v), out), out += ')', 0)
          : 0),
     ...);
  }
  (std::make_index_sequence<sizeof...(Ns)>{});
}

template <auto M, std::uint32_t... Ns, class T>
void text_field(const T& m, const Oneof<M, Ns...>& f, std::string& out) {
  // Tested here as well as in member_text, otherwise an unset oneof would print as Some(None).
  if ((m.*M).index() == 0) {
    out += "None";
    return;
  }
  out += "Some(";
  member_text(m, f, out);
  out += ')';
}

// A schema that declares text_fields prints those in place of its fields, so the text form can
// differ from the field table.
template <Record T>
constexpr const auto& printed_fields() {
  if constexpr (requires { Schema<T>::text_fields; }) {
    return Schema<T>::text_fields;
  } else {
    return Schema<T>::fields;
  }
}

template <Record T>
void text_body(const T& m, std::string& out) {
  out += Schema<T>::kName;
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(printed_fields<T>())>>;
  // A record with no printed fields is just its name, without braces.
  if constexpr (n > 0) {
    out += " { ";
    bool first = true;
    // The comma fold runs left to right, so fields appear in table order. Each entry's type, Field
    // or Oneof, picks the text_field overload.
    std::apply(
        [&](const auto&... f) {
          ((out += first ? "" : ", ", first = false, out += f.name, out += ": ",
            text_field(m, f, out)),
           ...);
        },
        printed_fields<T>());
    out += " }";
  }
}

}  // namespace
}  // namespace detail

template <class T>
std::string to_text(const T& message) {
  std::string out;
  detail::text_body(message, out);
  return out;
}

// The template body lives in this source file, so other files can link to to_text only for the
// types listed in the include. A new record has to be added there.
#define PARLANX_PROTO_INSTANTIATE(T) template std::string to_text<T>(const T&);
#include "fabric/proto/record_list.inc"
#undef PARLANX_PROTO_INSTANTIATE

std::string CommandPayload::member_text() const {
  std::string out;
  // Relies on the oneof being the first entry in CommandPayload's field table. The result has no
  // Some(...) around it, unlike the same member inside to_text.
  detail::member_text(*this, std::get<0>(detail::Schema<CommandPayload>::fields), out);
  return out;
}

std::string_view CommandPayload::kind_name() const {
  // Index 0 is the unset payload and has no entry in the name table, hence the minus one below.
  std::size_t i = command_payload_type.index();
  return i == 0 ? std::string_view("None") : detail::kCommandKindNames[i - 1];
}

}  // namespace parlanx::fabric::proto
