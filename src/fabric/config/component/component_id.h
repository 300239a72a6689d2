#pragma once
// Component identifiers: a validated kind ("kova" for fabric services) and an optional name.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace parlanx::fabric::config::component {

struct ComponentIdError {
  enum class Kind : std::uint8_t { Empty, InvalidCharacter, NameTooLong };
  Kind kind = Kind::Empty;
  /// The rejected text (InvalidCharacter, NameTooLong).
  std::string value;

  /// "id cannot be empty", "kind contains invalid character(s): {}", "name part is too long: {}".
  std::string text() const;
  /// Empty, InvalidCharacter("x"), NameTooLong("x").
  std::string debug_text() const;
  bool operator==(const ComponentIdError&) const = default;
};

/// ComponentKind: 1 to 63 characters, an ASCII letter first, then letters, digits or '_'.
class ComponentKind {
 public:
  static std::expected<ComponentKind, ComponentIdError> create(std::string_view text);
  const std::string& text() const { return text_; }
  bool operator==(const ComponentKind&) const = default;

 private:
  explicit ComponentKind(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

/// ComponentId: a kind and a name of at most 1024 bytes of [a-z0-9-], or no name (empty).
class ComponentId {
 public:
  static std::expected<ComponentId, ComponentIdError> new_with_name(ComponentKind kind,
                                                                    std::string_view name);
  const ComponentKind& kind() const { return kind_; }
  const std::string& name() const { return name_; }
  bool operator==(const ComponentId&) const = default;

 private:
  ComponentId(ComponentKind kind, std::string name)
      : kind_(std::move(kind)), name_(std::move(name)) {}
  ComponentKind kind_;
  std::string name_;
};

inline constexpr std::size_t kMaxNameLength = 1024;

}  // namespace parlanx::fabric::config::component
