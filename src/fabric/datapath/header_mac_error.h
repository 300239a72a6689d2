#pragma once
// HeaderMacError: why a link key could not be agreed, or why a routing header's MAC could not
// be made or did not check.
#include <cstddef>
#include <string>
#include <variant>

namespace parlanx::fabric::datapath {

/// The shortest link MAC key accepted.
inline constexpr std::size_t kMinLinkMacKeyLen = 32;

struct HeaderMacError {
  struct KeyTooShort {};
  struct EmptyLinkId {};
  struct MissingTag {};
  struct InvalidTagLength {};
  struct VerificationFailed {};
  struct KeyAgreement {};
  /// `step` names the key-generation step that failed; it is not part of the display text.
  struct KeyGenerationFailed {
    std::string step;
  };

  using Kind = std::variant<KeyTooShort, EmptyLinkId, MissingTag, InvalidTagLength,
                            VerificationFailed, KeyAgreement, KeyGenerationFailed>;
  Kind kind;

  /// text is the display text ("KOVA header integrity verification failed").
  std::string text() const;
  /// debug_text is the variant's name, with the step for KeyGenerationFailed.
  std::string debug_text() const;

  template <class K>
  bool is() const {
    return std::holds_alternative<K>(kind);
  }
  bool operator==(const HeaderMacError& o) const { return debug_text() == o.debug_text(); }
};

}  // namespace parlanx::fabric::datapath
