/*
 * Validates the two parts of a component identifier and words the errors for rejected input. The
 * constructors are private, so text becomes a kind only through ComponentKind::create, and an id
 * is put together from such a kind by ComponentId::new_with_name. Failures come back as
 * ComponentIdError values, which the caller can render with text() or debug_text().
 */
#include "fabric/config/component/component_id.h"

#include "common/text.h"

namespace parlanx::fabric::config::component {

namespace {
// Plain range tests keep the answer independent of the locale, and bytes of non-ASCII characters
// are simply not letters.
bool ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// ^[a-zA-Z][0-9a-zA-Z_]{0,62}$
bool valid_kind(std::string_view s) {
  // The emptiness test must stay ahead of the read of s[0]. The limit of 63 is the first letter
  // plus up to 62 further characters.
  if (s.empty() || s.size() > 63 || !ascii_letter(s[0])) return false;
  for (char c : s.substr(1))
    if (!ascii_letter(c) && !ascii_digit(c) && c != '_') return false;
  return true;
}

// ^[a-z0-9-]+$
bool valid_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(c >= 'a' && c <= 'z') && !ascii_digit(c) && c != '-') return false;
  return true;
}

std::string debug_quoted(std::string_view s) {
  namespace text = parlanx::common::text;
  static constexpr text::EscapeStyle kStyle{.control = text::EscapeStyle::Control::Raw,
                                            .short_forms = "\n"};
  return text::escaped(s, kStyle);
}
}  // namespace

std::string ComponentIdError::text() const {
  // There is no default case, so a compiler can warn when a new enumerator lacks its message; the
  // return after the switch covers values outside the enumerators.
  switch (kind) {
    case Kind::Empty:
      return "id cannot be empty";
    case Kind::InvalidCharacter:
      return "kind contains invalid character(s): " + value;
    case Kind::NameTooLong:
      return "name part is too long: " + value;
  }
  return {};
}

std::string ComponentIdError::debug_text() const {
  switch (kind) {
    case Kind::Empty:
      return "Empty";
    case Kind::InvalidCharacter:
      return "InvalidCharacter(" + debug_quoted(value) + ")";
    case Kind::NameTooLong:
      return "NameTooLong(" + debug_quoted(value) + ")";
  }
  return {};
}

std::expected<ComponentKind, ComponentIdError> ComponentKind::create(std::string_view text) {
  // Empty text is caught first to get its own error kind; valid_kind would reject it too, but as
  // InvalidCharacter.
  if (text.empty()) return std::unexpected(ComponentIdError{ComponentIdError::Kind::Empty, {}});
  if (!valid_kind(text))
    return std::unexpected(
        ComponentIdError{ComponentIdError::Kind::InvalidCharacter, std::string(text)});
  return ComponentKind(std::string(text));
}

std::expected<ComponentId, ComponentIdError> ComponentId::new_with_name(ComponentKind kind,
                                                                        std::string_view name) {
  // An empty name means an id without a name. This must come before valid_name, which rejects
  // empty text.
  if (name.empty()) return ComponentId(std::move(kind), std::string());
  // Length is tested before characters, so a name of 1025 bytes that also has a capital letter
  // reports NameTooLong.
  if (name.size() > kMaxNameLength)
    return std::unexpected(
        ComponentIdError{ComponentIdError::Kind::NameTooLong, std::string(name)});
  if (!valid_name(name))
    return std::unexpected(
        ComponentIdError{ComponentIdError::Kind::InvalidCharacter, std::string(name)});
  return ComponentId(std::move(kind), std::string(name));
}

}  // namespace parlanx::fabric::config::component
