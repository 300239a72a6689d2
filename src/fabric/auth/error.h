#pragma once
// AuthError: every failure of the fabric's authentication machinery (JWT signing and keys,
// static tokens, OIDC discovery and token endpoints, key sets, shared-secret keys, credential
// file watching, policy compilation, the MLS identity). Each case has one fixed display text;
// the cases that wrap a lower-level error expose it through cause_chain().
//
// The configuration-side error, ConfigAuthError, lives with the configuration model; its
// AuthInternalError case carries an AuthError's chain (internal_error below).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "crypto/jose/algorithm.h"
#include "crypto/jose/error.h"
#include "fabric/config/errors.h"

namespace parlanx::fabric::auth {

/// WatchError: a failure of the file-change watcher (creating it, or adding a path to it).
/// Displays "watch error"; the operating system's message is its cause.
struct WatchError {
  std::string context;             // what failed: "error adding file to the watcher", ...
  std::vector<std::string> paths;  // the paths involved, as given
  std::string message;             // the operating system's message
  std::string text() const { return "watch error"; }
  std::vector<std::string> cause_chain() const;
  bool operator==(const WatchError&) const = default;
};

struct AuthError {
  // Cases without payload compare equal to each other; those with one compare their fields.
  struct JwtUnsupportedKeyAlgorithm {
    crypto::jose::KeyAlgorithm alg;
    bool operator==(const JwtUnsupportedKeyAlgorithm&) const = default;
  };
  struct JwtMissingKeyAlgorithm {
    bool operator==(const JwtMissingKeyAlgorithm&) const = default;
  };
  struct JwtMissingPrivateKey {
    bool operator==(const JwtMissingPrivateKey&) const = default;
  };
  struct JwtMissingDecodingKeyOrKeyResolver {
    bool operator==(const JwtMissingDecodingKeyOrKeyResolver&) const = default;
  };
  struct JwtMissingIssuer {
    bool operator==(const JwtMissingIssuer&) const = default;
  };
  struct JwtNoKeyResolver {
    bool operator==(const JwtNoKeyResolver&) const = default;
  };
  struct JwtNoStaticTokenConfigured {
    bool operator==(const JwtNoStaticTokenConfigured&) const = default;
  };
  struct JwtJwkFormatNotSupportedForEncoding {
    bool operator==(const JwtJwkFormatNotSupportedForEncoding&) const = default;
  };
  /// The HTTP status of a failed key-set download; displayed with its reason phrase.
  struct JwtFetchJwksFailed {
    std::uint16_t status;
    bool operator==(const JwtFetchJwksFailed&) const = default;
  };
  struct JwtStaticUnsupportedCustomClaims {
    bool operator==(const JwtStaticUnsupportedCustomClaims&) const = default;
  };
  struct OidcDiscoveryMissingTokenEndpoint {
    bool operator==(const OidcDiscoveryMissingTokenEndpoint&) const = default;
  };
  struct OidcDiscoveryMissingIssuer {
    bool operator==(const OidcDiscoveryMissingIssuer&) const = default;
  };
  struct OidcDiscoveryIssuerMismatch {
    std::string expected;
    std::string got;
    bool operator==(const OidcDiscoveryIssuerMismatch&) const = default;
  };
  struct OidcDiscoveryUrlOriginMismatch {
    std::string field;  // the discovery member, e.g. "token_endpoint"
    std::string url;
    bool operator==(const OidcDiscoveryUrlOriginMismatch&) const = default;
  };
  struct OidcInsecureIssuerUrl {
    std::string issuer;  // as configured
    bool operator==(const OidcInsecureIssuerUrl&) const = default;
  };
  struct OidcKeyNotFound {
    std::string kid;
    bool operator==(const OidcKeyNotFound&) const = default;
  };
  struct OidcMissingKidWithMultipleKeys {
    bool operator==(const OidcMissingKidWithMultipleKeys&) const = default;
  };
  struct OidcUnsupportedCustomClaims {
    bool operator==(const OidcUnsupportedCustomClaims&) const = default;
  };
  /// A failed OAuth2 token request; `message` is the request error's text (interpolated, not a
  /// cause).
  struct OAuth2Request {
    std::string message;
    bool operator==(const OAuth2Request&) const = default;
  };
  struct TokenEndpointError {
    std::uint16_t status;
    std::string body;
    bool operator==(const TokenEndpointError&) const = default;
  };
  struct InvalidClientCredentials {
    bool operator==(const InvalidClientCredentials&) const = default;
  };
  struct RefreshTokenRevoked {
    bool operator==(const RefreshTokenRevoked&) const = default;
  };
  struct HmacKeyTooShort {
    bool operator==(const HmacKeyTooShort&) const = default;
  };
  struct HmacKeyMissing {
    bool operator==(const HmacKeyMissing&) const = default;
  };
  // The wrapping cases below keep the lower error's text as their cause.
  struct TimeError {
    std::string cause;
    bool operator==(const TimeError&) const = default;
  };
  struct UrlParseError {
    std::string cause;
    bool operator==(const UrlParseError&) const = default;
  };
  struct HeaderNameError {
    std::string cause;
    bool operator==(const HeaderNameError&) const = default;
  };
  struct HeaderValueError {
    std::string cause;
    bool operator==(const HeaderValueError&) const = default;
  };
  struct FileWatcherError {
    WatchError cause;
    bool operator==(const FileWatcherError&) const = default;
  };
  struct GetTokenError {
    bool operator==(const GetTokenError&) const = default;
  };
  struct TokenInvalid {
    bool operator==(const TokenInvalid&) const = default;
  };
  struct TokenMalformed {
    bool operator==(const TokenMalformed&) const = default;
  };
  struct TokenInvalidMissingSub {
    bool operator==(const TokenInvalidMissingSub&) const = default;
  };
  struct TokenInvalidReplay {
    bool operator==(const TokenInvalidReplay&) const = default;
  };
  struct JwtTokenInvalid {
    crypto::jose::JoseError cause;
    bool operator==(const JwtTokenInvalid& o) const {
      return cause.kind == o.cause.kind && cause.detail == o.cause.detail;
    }
  };
  struct TokenInvalidMissingExp {
    bool operator==(const TokenInvalidMissingExp&) const = default;
  };
  struct HttpError {
    std::string cause;
    bool operator==(const HttpError&) const = default;
  };
  struct JwksParse {
    std::string source;  // the JSON reader's message: shown in the text and as the cause
    bool operator==(const JwksParse&) const = default;
  };
  struct JwksNoSuitableKey {
    bool operator==(const JwksNoSuitableKey&) const = default;
  };
  struct JwksCacheMiss {
    std::string issuer;
    bool operator==(const JwksCacheMiss&) const = default;
  };
  struct OidcDiscoveryMissingJwksUri {
    bool operator==(const OidcDiscoveryMissingJwksUri&) const = default;
  };
  struct JwksCacheExpired {
    std::string issuer;
    bool operator==(const JwksCacheExpired&) const = default;
  };
  struct SpireUnsupportedOnWindows {
    bool operator==(const SpireUnsupportedOnWindows&) const = default;
  };
  struct JsonError {
    std::string cause;
    bool operator==(const JsonError&) const = default;
  };
  struct Base64DecodeError {
    std::string cause;
    bool operator==(const Base64DecodeError&) const = default;
  };
  struct PolicyCompile {
    std::string message;
    bool operator==(const PolicyCompile&) const = default;
  };
  struct WouldBlockOn {
    bool operator==(const WouldBlockOn&) const = default;
  };
  struct MlsNotSupported {
    bool operator==(const MlsNotSupported&) const = default;
  };
  struct MlsKeyGenerationFailed {
    bool operator==(const MlsKeyGenerationFailed&) const = default;
  };
  struct PublicKeyNotFound {
    bool operator==(const PublicKeyNotFound&) const = default;
  };
  struct SubjectNotFound {
    bool operator==(const SubjectNotFound&) const = default;
  };

  // New cases go at the end, with their text in error.cc's table.
  using Kind = std::variant<
      JwtUnsupportedKeyAlgorithm, JwtMissingKeyAlgorithm, JwtMissingPrivateKey,
      JwtMissingDecodingKeyOrKeyResolver, JwtMissingIssuer, JwtNoKeyResolver,
      JwtNoStaticTokenConfigured, JwtJwkFormatNotSupportedForEncoding, JwtFetchJwksFailed,
      JwtStaticUnsupportedCustomClaims, OidcDiscoveryMissingTokenEndpoint,
      OidcDiscoveryMissingIssuer, OidcDiscoveryIssuerMismatch, OidcDiscoveryUrlOriginMismatch,
      OidcInsecureIssuerUrl, OidcKeyNotFound, OidcMissingKidWithMultipleKeys,
      OidcUnsupportedCustomClaims, OAuth2Request, TokenEndpointError, InvalidClientCredentials,
      RefreshTokenRevoked, HmacKeyTooShort, HmacKeyMissing, TimeError, UrlParseError,
      HeaderNameError, HeaderValueError, FileWatcherError, GetTokenError, TokenInvalid,
      TokenMalformed, TokenInvalidMissingSub, TokenInvalidReplay, JwtTokenInvalid,
      TokenInvalidMissingExp, HttpError, JwksParse, JwksNoSuitableKey, JwksCacheMiss,
      OidcDiscoveryMissingJwksUri, JwksCacheExpired, SpireUnsupportedOnWindows, JsonError,
      Base64DecodeError, PolicyCompile, WouldBlockOn, MlsNotSupported, MlsKeyGenerationFailed,
      PublicKeyNotFound, SubjectNotFound>;

  Kind kind;

  template <class T>
  AuthError(T k)  // NOLINT: every case converts, so `return std::unexpected(AuthError::X{})`
      requires std::is_constructible_v<Kind, T> : kind(std::move(k)) {}
  // Copies, moves and destruction are compiled once, in the .cc file: inline, every file that
  // handles a AuthError would instantiate them across all of its cases.
  AuthError(const AuthError&);
  AuthError(AuthError&&) noexcept;
  AuthError& operator=(const AuthError&);
  AuthError& operator=(AuthError&&) noexcept;
  ~AuthError();

  /// text is the display text of the case, its fields interpolated.
  std::string text() const;
  /// causes is the wrapped error's chain for the wrapping cases, empty for every other.
  std::vector<std::string> cause_chain() const;
  /// debug_text is the diagnostic form: `Name`, `Name(value)` or `Name { field: value, ... }`.
  std::string debug_text() const;
  /// name is the case's name ("GetTokenError").
  std::string_view name() const;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }
  bool operator==(const AuthError&) const = default;
};

template <class T>
using AuthResult = std::expected<T, AuthError>;

/// status_with_reason renders an HTTP status as the code, a blank and its registered reason
/// phrase ("404 Not Found"), or "<unknown status code>" in place of the phrase.
std::string status_with_reason(std::uint16_t status);

/// internal_error wraps an AuthError as the configuration error AuthInternalError, keeping its
/// text and causes as the chain.
config::ConfigAuthError internal_error(const AuthError& e);

/// config_error is a ConfigAuthError without payload.
inline config::ConfigAuthError config_error(config::ConfigAuthError::Kind kind) {
  return config::ConfigAuthError{kind, {}};
}

}  // namespace parlanx::fabric::auth
