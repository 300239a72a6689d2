/*
 * Builds the reader's errors as finished sentences. Each builder leaves the position empty,
 * because it knows only what went wrong and not where; code holding the source can add the place
 * later, and text() then appends it. Names taken from input or from a record description are put
 * in backquotes, while found and expected texts are inserted as given.
 */
#include "common/json/error.h"

namespace parlanx::common::json {

namespace {
std::string quoted(std::string_view name) {
  return "`" + std::string(name) + "`";
}
}  // namespace

std::string JsonError::text() const {
  if (!position) return message;
  return message + " at line " + std::to_string(position->line) + " column " +
         std::to_string(position->column);
}

JsonError invalid_type(std::string_view found, std::string_view expected) {
  return {"invalid type: " + std::string(found) + ", expected " + std::string(expected),
          std::nullopt};
}

JsonError invalid_value(std::string_view found, std::string_view expected) {
  return {"invalid value: " + std::string(found) + ", expected " + std::string(expected),
          std::nullopt};
}

JsonError invalid_length(std::uint64_t length, std::string_view expected) {
  return {"invalid length " + std::to_string(length) + ", expected " + std::string(expected),
          std::nullopt};
}

std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  // One and two names have their own wording, so the "one of" list below is for three or more. An
  // empty list would fall through to a bare "one of ", so callers must test for it first.
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

JsonError unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  // Handled apart because one_of has no wording for an empty list.
  if (expected.empty())
    return {"unknown variant " + quoted(name) + ", there are no variants", std::nullopt};
  return {"unknown variant " + quoted(name) + ", expected " + one_of(expected), std::nullopt};
}

JsonError unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty())
    return {"unknown field " + quoted(name) + ", there are no fields", std::nullopt};
  return {"unknown field " + quoted(name) + ", expected " + one_of(expected), std::nullopt};
}

JsonError duplicate_field(std::string_view name) {
  return {"duplicate field " + quoted(name), std::nullopt};
}

JsonError missing_field(std::string_view name) {
  return {"missing field " + quoted(name), std::nullopt};
}

JsonError custom_error(std::string_view message) {
  return {std::string(message), std::nullopt};
}

std::string elements_in_sequence(std::uint64_t n) {
  // Only 1 takes the singular, so zero gives "0 elements in sequence".
  return n == 1 ? std::string("1 element in sequence")
                : std::to_string(n) + " elements in sequence";
}

}  // namespace parlanx::common::json
