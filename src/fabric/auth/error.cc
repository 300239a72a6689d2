/*
 * Turns authentication errors into strings: a stable name, a readable message, a chain of causes
 * and a structured debug form. One table, indexed by the position of the alternative held in
 * AuthError::kind, supplies names and message templates, while visitors add the values each
 * alternative carries. internal_error joins message and causes into the single chain that a
 * ConfigAuthError takes. WatchError gets its own cause text here, which AuthError reuses when it
 * wraps one.
 */
#include "fabric/auth/error.h"

#include <array>
#include <initializer_list>
#include <string_view>

#include "fabric/config/write.h"

namespace parlanx::fabric::auth {

AuthError::AuthError(const AuthError&) = default;
// Being noexcept lets a growing std::vector move these errors instead of copying their strings.
AuthError::AuthError(AuthError&&) noexcept = default;
AuthError& AuthError::operator=(const AuthError&) = default;
AuthError& AuthError::operator=(AuthError&&) noexcept = default;
AuthError::~AuthError() = default;

namespace {

namespace dbg = config::debug;

// One row for each alternative: the identifier used by name and debug_text, and the message
// template, where each "{}" stands for a value that text supplies.
struct Entry {
  std::string_view name;
  std::string_view text;
};

// In the order of AuthError::Kind's alternatives.
constexpr Entry kEntries[] = {
    {"JwtUnsupportedKeyAlgorithm", "unsupported key algorithm: {}"},
    {"JwtMissingKeyAlgorithm", "JWK does not contain the key algorithm (alg) field"},
    {"JwtMissingPrivateKey", "no private key available for signing"},
    {"JwtMissingDecodingKeyOrKeyResolver", "missing decoding key or autoresolve is disabled"},
    {"JwtMissingIssuer", "missing 'iss' in JWT claims"},
    {"JwtNoKeyResolver", "no key resolver available"},
    {"JwtNoStaticTokenConfigured", "no static JWT token configured"},
    {"JwtJwkFormatNotSupportedForEncoding", "JWK format not supported for encoding (signing) keys"},
    {"JwtFetchJwksFailed", "failed to fetch JWKS for issuer - status_code: {}"},
    {"JwtStaticUnsupportedCustomClaims", "StaticTokenProvider does not support custom claims"},
    {"OidcDiscoveryMissingTokenEndpoint", "token_endpoint not found in discovery document"},
    {"OidcDiscoveryMissingIssuer", "OIDC discovery document missing 'issuer' field"},
    {"OidcDiscoveryIssuerMismatch", "OIDC discovery 'issuer' mismatch: expected '{}', got '{}'"},
    {"OidcDiscoveryUrlOriginMismatch",
     "OIDC discovery field '{}' URL '{}' does not share origin with issuer"},
    {"OidcInsecureIssuerUrl", "OIDC issuer URL must use https (got: {})"},
    {"OidcKeyNotFound", "key not found: {}"},
    {"OidcMissingKidWithMultipleKeys", "kid is missing and multiple keys are available"},
    {"OidcUnsupportedCustomClaims", "OIDC Token Provider does not support custom claims"},
    {"OAuth2Request", "OAuth2 request error: {}"},
    {"TokenEndpointError", "Token endpoint error: status {}, body: {}"},
    {"InvalidClientCredentials", "Invalid client credentials"},
    {"RefreshTokenRevoked", "refresh token revoked or expired"},
    {"HmacKeyTooShort", "hmac key is too short"},
    {"HmacKeyMissing", "hmac key is missing"},
    {"TimeError", "time error"},
    {"UrlParseError", "URL parse error"},
    {"HeaderNameError", "invalid header name"},
    {"HeaderValueError", "invalid header value"},
    {"FileWatcherError", "file watcher error"},
    {"GetTokenError", "no token available"},
    {"TokenInvalid", "token invalid"},
    {"TokenMalformed", "token malformed"},
    {"TokenInvalidMissingSub", "token invalid: missing subject claim"},
    {"TokenInvalidReplay", "token invalid: replay"},
    {"JwtTokenInvalid", "token invalid"},
    {"TokenInvalidMissingExp", "token invalid - missing or invalid exp claim"},
    {"HttpError", "HTTP request error"},
    {"JwksParse", "failed to parse JWKS: {}"},
    {"JwksNoSuitableKey", "no suitable key found in JWKS for token header"},
    {"JwksCacheMiss", "no cached JWKS for issuer: {}"},
    {"OidcDiscoveryMissingJwksUri", "openid discovery document missing jwks_uri field"},
    {"JwksCacheExpired", "cached JWKS expired for issuer: {}"},
    {"SpireUnsupportedOnWindows", "spire integration is not supported on Windows"},
    {"JsonError", "JSON serialization error"},
    {"Base64DecodeError", "base64 decode error"},
    {"PolicyCompile", "rego policy compilation failed: {}"},
    {"WouldBlockOn", "operation would block on async I/O; call async variant"},
    {"MlsNotSupported", "MLS is not supported by this provider"},
    {"MlsKeyGenerationFailed", "MLS signature key generation failed"},
    {"PublicKeyNotFound", "public key not found in identity claims"},
    {"SubjectNotFound", "subject not found in identity claims"},
};
// Catches a missing or extra row, but not a wrong order. A new alternative needs its row at the
// same position, or every error from there on takes its neighbour's name and message.
static_assert(std::size(kEntries) == std::variant_size_v<AuthError::Kind>);

// fill puts each value, in order, in place of one "{}" of the template.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> values) {
  std::string out;
  // The values are views and are read only during this call; the result owns its characters.
  auto it = values.begin();
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    // Once the values run out, further "{}" pairs are copied literally, and surplus values are
    // ignored. Only the template is scanned, so a "{}" inside a value, such as a response body, is
    // never expanded. With "expected '{}', got '{}'" and the values a and b the result is
    // "expected 'a', got 'b'".
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && it != values.end()) {
      out += *it++;
      // Steps over the closing brace; the loop's own increment steps over the opening one.
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

// The HTTP status codes with a registered reason phrase.
struct Reason {
  std::uint16_t code;
  std::string_view phrase;
};
// Searched from the front by status_with_reason, so the order does not affect the result. Numbers
// absent here, such as 306, get the unknown-code wording.
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

std::string watch_error_debug(const WatchError& w) {
  // Paths are quoted one by one and listed in brackets; no paths give "[]". The list is then
  // passed on unquoted, so that it reads as a list and not as a string.
  std::string paths = "[";
  for (std::size_t i = 0; i < w.paths.size(); ++i) {
    if (i) paths += ", ";
    paths += dbg::quoted(w.paths[i]);
  }
  paths += "]";
  return dbg::record(
      "WatchError",
      {{"context", dbg::quoted(w.context)}, {"paths", paths}, {"message", dbg::quoted(w.message)}});
}

}  // namespace

std::vector<std::string> WatchError::cause_chain() const {
  // Builds one line from the parts present. Context "add", message "denied" and paths a and b give
  // "add: denied (a, b)"; without context and paths only "denied" remains.
  std::string cause = context.empty() ? message : context + ": " + message;
  if (!paths.empty()) {
    cause += " (";
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (i) cause += ", ";
      cause += paths[i];
    }
    cause += ")";
  }
  // The chain has exactly one entry even when all the fields are empty, so callers may take
  // front() without checking, as the certificate reload does.
  return {cause};
}

std::string_view AuthError::name() const {
  // The index of the held alternative is the row number, which is why the table must follow the
  // variant's order. The name also separates errors whose messages are equal: TokenInvalid and
  // JwtTokenInvalid both read "token invalid".
  return kEntries[kind.index()].name;
}

// Picks the template by index and the values by type. The values in each branch must be given in
// the order of the placeholders in that row, since fill matches them by position alone.
std::string AuthError::text() const {
  const std::string_view tmpl = kEntries[kind.index()].text;
  return std::visit(
      [&](const auto& k) -> std::string {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, JwtUnsupportedKeyAlgorithm>) {
          return fill(tmpl, {crypto::jose::key_algorithm_name(k.alg)});
        } else if constexpr (std::is_same_v<T, JwtFetchJwksFailed>) {
          // The temporary string lives until the end of the return expression, so the view passed
          // to fill stays valid while the result is built. A status of 503 ends the message with
          // "503 Service Unavailable".
          return fill(tmpl, {status_with_reason(k.status)});
        } else if constexpr (std::is_same_v<T, OidcDiscoveryIssuerMismatch>) {
          return fill(tmpl, {k.expected, k.got});
        } else if constexpr (std::is_same_v<T, OidcDiscoveryUrlOriginMismatch>) {
          return fill(tmpl, {k.field, k.url});
        } else if constexpr (std::is_same_v<T, OidcInsecureIssuerUrl>) {
          return fill(tmpl, {k.issuer});
        } else if constexpr (std::is_same_v<T, OidcKeyNotFound>) {
          return fill(tmpl, {k.kid});
        } else if constexpr (std::is_same_v<T, OAuth2Request> || std::is_same_v<T, PolicyCompile>) {
          return fill(tmpl, {k.message});
        } else if constexpr (std::is_same_v<T, TokenEndpointError>) {
          // Unlike a failed JWKS fetch, this shows the bare number, followed by the body as
          // received.
          return fill(tmpl, {std::to_string(k.status), k.body});
        } else if constexpr (std::is_same_v<T, JwksParse>) {
          return fill(tmpl, {k.source});
        } else if constexpr (std::is_same_v<T, JwksCacheMiss> ||
                             std::is_same_v<T, JwksCacheExpired>) {
          return fill(tmpl, {k.issuer});
        } else {
          // For messages without placeholders. An alternative whose template has a "{}" needs a
          // branch above, or the braces appear in the message.
          return std::string(tmpl);
        }
      },
      kind);
}

// Lists the causes beneath this error, outermost first, without its own text. An empty chain means
// that the message from text says everything.
std::vector<std::string> AuthError::cause_chain() const {
  return std::visit(
      [](const auto& k) -> std::vector<std::string> {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, TimeError> || std::is_same_v<T, UrlParseError> ||
                      std::is_same_v<T, HeaderNameError> || std::is_same_v<T, HeaderValueError> ||
                      std::is_same_v<T, HttpError> || std::is_same_v<T, JsonError> ||
                      std::is_same_v<T, Base64DecodeError>) {
          // These alternatives carry their cause as ready text, which becomes the only entry.
          return {k.cause};
        } else if constexpr (std::is_same_v<T, FileWatcherError>) {
          // The watcher's error is an error with causes of its own, so its text comes first and
          // its chain follows.
          std::vector<std::string> chain{k.cause.text()};
          for (auto& c : k.cause.cause_chain()) chain.push_back(std::move(c));
          return chain;
        } else if constexpr (std::is_same_v<T, JwtTokenInvalid>) {
          return {k.cause.text()};
        } else if constexpr (std::is_same_v<T, JwksParse>) {
          // The source already appears in the message, so a caller that prints message and chain
          // together shows it twice.
          return {k.source};
        } else {
          return {};
        }
      },
      kind);
}

// Writes the name with its payload: wrap for a single unnamed value, record where the fields are
// named, and the bare name where there is nothing to show. Strings pass through quoted, while
// numbers and the algorithm name go in as they are.
std::string AuthError::debug_text() const {
  const std::string_view n = name();
  return std::visit(
      [&](const auto& k) -> std::string {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, JwtUnsupportedKeyAlgorithm>) {
          return dbg::wrap(n, crypto::jose::key_algorithm_name(k.alg));
        } else if constexpr (std::is_same_v<T, JwtFetchJwksFailed>) {
          // The debug form keeps the plain number; the reason phrase belongs to text only.
          return dbg::wrap(n, std::to_string(k.status));
        } else if constexpr (std::is_same_v<T, OidcDiscoveryIssuerMismatch>) {
          return dbg::record(n,
                             {{"expected", dbg::quoted(k.expected)}, {"got", dbg::quoted(k.got)}});
        } else if constexpr (std::is_same_v<T, OidcDiscoveryUrlOriginMismatch>) {
          return dbg::record(n, {{"field", dbg::quoted(k.field)}, {"url", dbg::quoted(k.url)}});
        } else if constexpr (std::is_same_v<T, OidcInsecureIssuerUrl>) {
          return dbg::wrap(n, dbg::quoted(k.issuer));
        } else if constexpr (std::is_same_v<T, OidcKeyNotFound>) {
          return dbg::wrap(n, dbg::quoted(k.kid));
        } else if constexpr (std::is_same_v<T, OAuth2Request> || std::is_same_v<T, PolicyCompile>) {
          return dbg::wrap(n, dbg::quoted(k.message));
        } else if constexpr (std::is_same_v<T, TokenEndpointError>) {
          return dbg::record(n,
                             {{"status", std::to_string(k.status)}, {"body", dbg::quoted(k.body)}});
        } else if constexpr (std::is_same_v<T, JwksParse>) {
          return dbg::record(n, {{"source", dbg::quoted(k.source)}});
        } else if constexpr (std::is_same_v<T, JwksCacheMiss> ||
                             std::is_same_v<T, JwksCacheExpired>) {
          return dbg::record(n, {{"issuer", dbg::quoted(k.issuer)}});
        } else if constexpr (std::is_same_v<T, FileWatcherError>) {
          // The watcher's error is already rendered as a record, so quoting it again would turn
          // the structure into a string.
          return dbg::wrap(n, watch_error_debug(k.cause));
        } else if constexpr (std::is_same_v<T, JwtTokenInvalid>) {
          return dbg::wrap(n, dbg::quoted(k.cause.text()));
        } else if constexpr (requires { k.cause; }) {
          // Takes the remaining alternatives that have a cause member, found by that member and
          // not by type. FileWatcherError and JwtTokenInvalid have one too, but theirs is an
          // object that must first be turned into text, so their branches have to come before this
          // one.
          return dbg::wrap(n, dbg::quoted(k.cause));
        } else {
          // Alternatives whose payload has no branch above also end here and show only their name.
          return std::string(n);
        }
      },
      kind);
}

// For example, 404 gives "404 Not Found" and 599 gives "599 <unknown status code>". The number is
// kept in both cases, so an unlisted code can still be identified.
std::string status_with_reason(std::uint16_t status) {
  for (const auto& r : kReasons) {
    if (r.code == status) return std::to_string(status) + " " + std::string(r.phrase);
  }
  return std::to_string(status) + " <unknown status code>";
}

config::ConfigAuthError internal_error(const AuthError& e) {
  // The error's own message leads and its causes follow, so nothing is lost when the type is. A
  // FileWatcherError gives three entries: "file watcher error", the watcher's text and the
  // watcher's cause line.
  std::vector<std::string> chain{e.text()};
  for (auto& c : e.cause_chain()) chain.push_back(std::move(c));
  return config::ConfigAuthError::internal_error(std::move(chain));
}

}  // namespace parlanx::fabric::auth
