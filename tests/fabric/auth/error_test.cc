/*
 * Pins the exact texts that auth errors produce: the display text, the chain of causes below it
 * and the diagnostic rendering. The cases are tables of an error and its expected output, checked
 * row by row. The first table also records which variant alternatives it has met, so an AuthError
 * case without a row fails the test. Configuration errors and HTTP status texts are checked in the
 * same manner, including how an AuthError becomes the chain of the configuration error that wraps
 * it.
 */
#include "fabric/auth/error.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace parlanx::fabric::auth {
namespace {

using E = AuthError;
using crypto::jose::JoseError;
using crypto::jose::KeyAlgorithm;

// Every case of AuthError, in order, with its display text and its cause chain.
TEST(AuthError, EveryTextAndCause) {
  // Holds a message, the paths concerned and the underlying reason. Its row expects two causes:
  // the fixed "watch error", then all three joined as message, reason and path in brackets.
  const WatchError watch{
      "error adding file to the watcher", {"/k/key.pem"}, "No such file or directory"};
  // Each row is the error, its display text and its causes. Details that the display already
  // contains are mostly not repeated as a cause; JwksParse is an exception and gives its detail in
  // both places. Empty details keep their place, so an empty body ends the text with "body: " and
  // an empty issuer prints as ''. A status code without a registered reason, such as 599, gets a
  // placeholder where 404 gets "Not Found".
  const struct {
    AuthError error;
    std::string_view text;
    // Listed from the outermost cause inwards, in the order in which error_chain() prints them.
    std::vector<std::string> causes;
  } kCases[] = {
      {E::JwtUnsupportedKeyAlgorithm{KeyAlgorithm::RSA_OAEP_256},
       "unsupported key algorithm: RSA_OAEP_256",
       {}},
      {E::JwtMissingKeyAlgorithm{}, "JWK does not contain the key algorithm (alg) field", {}},
      {E::JwtMissingPrivateKey{}, "no private key available for signing", {}},
      {E::JwtMissingDecodingKeyOrKeyResolver{},
       "missing decoding key or autoresolve is disabled",
       {}},
      {E::JwtMissingIssuer{}, "missing 'iss' in JWT claims", {}},
      {E::JwtNoKeyResolver{}, "no key resolver available", {}},
      {E::JwtNoStaticTokenConfigured{}, "no static JWT token configured", {}},
      {E::JwtJwkFormatNotSupportedForEncoding{},
       "JWK format not supported for encoding (signing) keys",
       {}},
      {E::JwtFetchJwksFailed{404},
       "failed to fetch JWKS for issuer - status_code: 404 Not Found",
       {}},
      {E::JwtFetchJwksFailed{599},
       "failed to fetch JWKS for issuer - status_code: 599 <unknown status code>",
       {}},
      {E::JwtStaticUnsupportedCustomClaims{},
       "StaticTokenProvider does not support custom claims",
       {}},
      {E::OidcDiscoveryMissingTokenEndpoint{},
       "token_endpoint not found in discovery document",
       {}},
      {E::OidcDiscoveryMissingIssuer{}, "OIDC discovery document missing 'issuer' field", {}},
      {E::OidcDiscoveryIssuerMismatch{"https://a", ""},
       "OIDC discovery 'issuer' mismatch: expected 'https://a', got ''",
       {}},
      {E::OidcDiscoveryUrlOriginMismatch{"jwks_uri", "https://b/keys"},
       "OIDC discovery field 'jwks_uri' URL 'https://b/keys' does not share origin with issuer",
       {}},
      {E::OidcInsecureIssuerUrl{"http://10.0.0.1"},
       "OIDC issuer URL must use https (got: http://10.0.0.1)",
       {}},
      {E::OidcKeyNotFound{"k1"}, "key not found: k1", {}},
      {E::OidcMissingKidWithMultipleKeys{}, "kid is missing and multiple keys are available", {}},
      {E::OidcUnsupportedCustomClaims{}, "OIDC Token Provider does not support custom claims", {}},
      // The request error's text is part of the display, and no cause.
      {E::OAuth2Request{"Request failed"}, "OAuth2 request error: Request failed", {}},
      {E::TokenEndpointError{400, "{\"error\":\"x\"}"},
       "Token endpoint error: status 400, body: {\"error\":\"x\"}",
       {}},
      {E::TokenEndpointError{400, ""}, "Token endpoint error: status 400, body: ", {}},
      {E::InvalidClientCredentials{}, "Invalid client credentials", {}},
      {E::RefreshTokenRevoked{}, "refresh token revoked or expired", {}},
      {E::HmacKeyTooShort{}, "hmac key is too short", {}},
      {E::HmacKeyMissing{}, "hmac key is missing", {}},
      {E::TimeError{"clock before 1970"}, "time error", {"clock before 1970"}},
      {E::UrlParseError{"relative URL without a base"},
       "URL parse error",
       {"relative URL without a base"}},
      {E::HeaderNameError{"bad name"}, "invalid header name", {"bad name"}},
      {E::HeaderValueError{"bad value"}, "invalid header value", {"bad value"}},
      {E::FileWatcherError{watch},
       "file watcher error",
       {"watch error", "error adding file to the watcher: No such file or directory (/k/key.pem)"}},
      {E::GetTokenError{}, "no token available", {}},
      {E::TokenInvalid{}, "token invalid", {}},
      {E::TokenMalformed{}, "token malformed", {}},
      {E::TokenInvalidMissingSub{}, "token invalid: missing subject claim", {}},
      {E::TokenInvalidReplay{}, "token invalid: replay", {}},
      // Same text as TokenInvalid; only this one has a cause.
      {E::JwtTokenInvalid{JoseError{JoseError::Kind::InvalidSignature, ""}},
       "token invalid",
       {JoseError{JoseError::Kind::InvalidSignature, ""}.text()}},
      {E::TokenInvalidMissingExp{}, "token invalid - missing or invalid exp claim", {}},
      {E::HttpError{"connection refused"}, "HTTP request error", {"connection refused"}},
      {E::JwksParse{"expected value at line 1 column 1"},
       "failed to parse JWKS: expected value at line 1 column 1",
       {"expected value at line 1 column 1"}},
      {E::JwksNoSuitableKey{}, "no suitable key found in JWKS for token header", {}},
      {E::JwksCacheMiss{"https://idp"}, "no cached JWKS for issuer: https://idp", {}},
      {E::OidcDiscoveryMissingJwksUri{}, "openid discovery document missing jwks_uri field", {}},
      {E::JwksCacheExpired{"https://idp"}, "cached JWKS expired for issuer: https://idp", {}},
      {E::SpireUnsupportedOnWindows{}, "spire integration is not supported on Windows", {}},
      {E::JsonError{"EOF while parsing"}, "JSON serialization error", {"EOF while parsing"}},
      {E::Base64DecodeError{"invalid symbol"}, "base64 decode error", {"invalid symbol"}},
      {E::PolicyCompile{"rego_parse_error"},
       "rego policy compilation failed: rego_parse_error",
       {}},
      {E::WouldBlockOn{}, "operation would block on async I/O; call async variant", {}},
      {E::MlsNotSupported{}, "MLS is not supported by this provider", {}},
      {E::MlsKeyGenerationFailed{}, "MLS signature key generation failed", {}},
      {E::PublicKeyNotFound{}, "public key not found in identity claims", {}},
      {E::SubjectNotFound{}, "subject not found in identity claims", {}},
  };
  // One flag for each alternative of the variant; its size follows the type, so it grows by itself
  // when a case is added.
  std::vector<bool> seen(std::variant_size_v<AuthError::Kind>, false);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error.name());
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.cause_chain(), c.causes);
    // error_chain() starts a new line for each cause, so a line break inside a display text would
    // make the two hard to tell apart.
    EXPECT_EQ(c.text.find('\n'), std::string_view::npos);
    // Marked by the alternative's position in the variant, so two rows of one case, such as 404
    // and 599, set the same flag. The checks above are EXPECTs, so a row with a wrong text still
    // counts as present.
    seen[c.error.kind.index()] = true;
  }
  // A new alternative without a row leaves its flag false, which makes the count 1.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0) << "a case has no row";
}

TEST(AuthError, ChainRendersCausesBelowTheText) {
  // A cause adds the "Caused by:" line and an arrow line of its own. An error without causes
  // prints its text alone, with no empty heading.
  EXPECT_EQ(common::error_chain(AuthError(E::HttpError{"connection refused"})),
            "HTTP request error\nCaused by:\n  -> connection refused");
  EXPECT_EQ(common::error_chain(AuthError(E::GetTokenError{})), "no token available");
}

TEST(AuthError, DiagnosticRendering) {
  // The form follows the payload: a bare name without one, round brackets for a single value,
  // braces with field names for several. Texts are quoted; status codes and algorithm names are
  // not.
  const struct {
    AuthError error;
    std::string_view debug;
  } kCases[] = {
      {E::GetTokenError{}, "GetTokenError"},
      {E::JwtFetchJwksFailed{404}, "JwtFetchJwksFailed(404)"},
      {E::JwtUnsupportedKeyAlgorithm{KeyAlgorithm::RSA_OAEP},
       "JwtUnsupportedKeyAlgorithm(RSA_OAEP)"},
      {E::OidcInsecureIssuerUrl{"http://x"}, "OidcInsecureIssuerUrl(\"http://x\")"},
      {E::TokenEndpointError{503, "down"}, "TokenEndpointError { status: 503, body: \"down\" }"},
      {E::OidcDiscoveryIssuerMismatch{"a", "b"},
       "OidcDiscoveryIssuerMismatch { expected: \"a\", got: \"b\" }"},
      {E::HttpError{"refused"}, "HttpError(\"refused\")"},
  };
  for (const auto& c : kCases) {
    // The expected rendering serves as the row's label, since it is different in every row.
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.debug_text(), c.debug);
  }
}

TEST(ConfigAuthError, EveryTextAndTheInternalChain) {
  using K = config::ConfigAuthError::Kind;
  // Unlike the AuthError table, this one keeps no record of the kinds it has met, so a new kind
  // has to be added here by hand.
  const struct {
    K kind;
    std::string_view text;
  } kCases[] = {
      {K::AuthBasicEmptyUsername, "username cannot be empty"},
      {K::AuthBasicEmptyPassword, "password cannot be empty"},
      {K::AuthOidcEmptyClientId, "client id cannot be empty"},
      {K::AuthOidcEmptyClientSecret, "client secret cannot be empty"},
      {K::AuthSecretEmpty, "auth.secret cannot be empty for shared_secret"},
      {K::AuthSpireSocketPathMissing, "auth.socket_path must be set for spire"},
      {K::AuthInternalError, "internal auth error"},
      {K::AuthJwtAudienceRequired, "audience required"},
      {K::IdentityProviderNotConfigured, "no identity provider configured"},
      {K::IdentityVerifierNotConfigured, "no identity verifier configured"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // config_error() gets only the kind. AuthInternalError therefore appears here with nothing
    // wrapped in it, and its text is the same as with a wrapped error below.
    EXPECT_EQ(config_error(c.kind).text(), c.text);
  }
  // The internal error's display stays fixed; the wrapped error is its chain.
  auto wrapped = internal_error(E::UrlParseError{"empty host"});
  EXPECT_EQ(wrapped.text(), "internal auth error");
  // The display text of the wrapped error comes first and its causes follow. Printed by
  // error_chain(), this gives "internal auth error", then "URL parse error", then "empty host".
  EXPECT_EQ(wrapped.cause_chain(), (std::vector<std::string>{"URL parse error", "empty host"}));
}

TEST(StatusWithReason, RegisteredAndUnknownCodes) {
  EXPECT_EQ(status_with_reason(200), "200 OK");
  EXPECT_EQ(status_with_reason(503), "503 Service Unavailable");
  // 499 lies in the client error range but has no registered reason, so being in a known range is
  // not enough to get one.
  EXPECT_EQ(status_with_reason(499), "499 <unknown status code>");
}

}  // namespace
}  // namespace parlanx::fabric::auth
