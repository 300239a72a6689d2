#pragma once
// The error of the strict JSON record reader, and the builders of its fixed message texts.
//
// A reader error is one message; an error met while reading JSON text also carries the place
// where reading stopped and displays as "{message} at line {line} column {column}". Errors met
// while reading an already parsed value carry no place.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace parlanx::common::json {

/// A place in a JSON text: the line counted from 1 and the column, which is the number of bytes
/// between the start of that line and the place (so the byte just read is at that column).
struct Position {
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  bool operator==(const Position&) const = default;
};

struct JsonError {
  std::string message;
  std::optional<Position> position;

  /// text is the message, followed by " at line L column C" when the error has a place.
  std::string text() const;
};

template <class T>
using Result = std::expected<T, JsonError>;

/// The fixed message texts. `found` texts come from describe_* (value.h) or are words such as
/// "unit variant"; `expected` texts name what the reader accepts ("a string", "struct X").
JsonError invalid_type(std::string_view found, std::string_view expected);
JsonError invalid_value(std::string_view found, std::string_view expected);
JsonError invalid_length(std::uint64_t length, std::string_view expected);
JsonError unknown_variant(std::string_view name, std::span<const std::string_view> expected);
JsonError unknown_field(std::string_view name, std::span<const std::string_view> expected);
JsonError duplicate_field(std::string_view name);
JsonError missing_field(std::string_view name);
JsonError custom_error(std::string_view message);

/// one_of renders a list of names for the unknown-variant and unknown-field texts: "`a`",
/// "`a` or `b`", or "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

/// elements_in_sequence renders "1 element in sequence" / "{n} elements in sequence".
std::string elements_in_sequence(std::uint64_t n);

}  // namespace parlanx::common::json
