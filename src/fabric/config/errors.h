#pragma once
// ConfigAuthError: invalid authentication settings, found when they are turned into token
// providers, verifiers and authentication layers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace parlanx::fabric::config {

struct ConfigAuthError {
  enum class Kind : std::uint8_t {
    AuthBasicEmptyUsername,
    AuthBasicEmptyPassword,
    AuthOidcEmptyClientId,
    AuthOidcEmptyClientSecret,
    AuthSecretEmpty,
    AuthSpireSocketPathMissing,
    AuthInternalError,
    AuthJwtAudienceRequired,
    IdentityProviderNotConfigured,
    IdentityVerifierNotConfigured,
  };
  Kind kind = Kind::IdentityProviderNotConfigured;
  /// For AuthInternalError: the chain of the authentication error it wraps, outermost first.
  std::vector<std::string> internal;

  static ConfigAuthError internal_error(std::vector<std::string> cause_chain) {
    return {Kind::AuthInternalError, std::move(cause_chain)};
  }

  /// The fixed text; an internal error's own text is not repeated here.
  std::string text() const;
  std::vector<std::string> cause_chain() const { return internal; }
  /// The variant's name, as debug output shows it ("AuthBasicEmptyUsername").
  std::string debug_name() const;
  bool operator==(const ConfigAuthError&) const = default;
};

}  // namespace parlanx::fabric::config
