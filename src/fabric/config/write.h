#pragma once
// What the record writers and the diagnostic text forms share: the write error, and the parts
// the debug texts are made of (quoting, secret masking, "Name { field: value, ... }").
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json/read.h"
#include "common/json/value.h"

namespace parlanx::fabric::config {

/// The JSON reader and value types, under a name that a nested `common` cannot hide.
namespace json = ::parlanx::common::json;

/// The error of writing a record as JSON: a policy path that is not UTF-8, a `Local`
/// connection kind.
struct WriteError {
  std::string message;
  std::string text() const { return message; }
};

template <class T>
using WriteResult = std::expected<T, WriteError>;

/// text_or_null is the JSON value of an optional text: the string, or null.
inline json::Value text_or_null(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value();
}

/// to_text writes a value tree as compact JSON.
inline std::string to_text(const json::Value& v) {
  return json::write_compact(v);
}

namespace debug {

/// quoted gives the text in double quotes, with quotes, backslashes and control characters
/// escaped.
std::string quoted(std::string_view s);
/// masked gives one "*" per byte of a secret, in double quotes.
std::string masked(std::string_view secret);
/// redacted is the stand-in for a secret whose masking no rule fixes.
inline constexpr std::string_view kRedacted = "<redacted>";

std::string optional_text(const std::optional<std::string>& s);
inline std::string flag(bool b) {
  return b ? "true" : "false";
}
std::string optional_masked(const std::optional<std::string>& s);

/// record gives "Name { a: x, b: y }" ("Name" alone without fields).
std::string record(std::string_view name,
                   std::initializer_list<std::pair<std::string_view, std::string>> fields);
/// wrap gives "Name(inner)".
std::string wrap(std::string_view name, std::string_view inner);

}  // namespace debug
}  // namespace parlanx::fabric::config
