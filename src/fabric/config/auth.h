#pragma once
// Authentication settings of a connection: none, HTTP Basic, a static token file, locally
// signed JWTs, or tokens from an OIDC provider.
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fabric/config/duration.h"
#include "fabric/config/enums.h"
#include "fabric/config/errors.h"
#include "fabric/config/jwt_key.h"
#include "fabric/config/metadata.h"
#include "fabric/config/write.h"

namespace parlanx::fabric::config {

namespace basic {
/// HTTP Basic credentials; the password prints as one "*" per byte.
struct Config {
  std::string username;
  std::string password;
  bool operator==(const Config&) const = default;
};
const json::RecordSpec<Config>& json_spec(json::Tag<Config>);
}  // namespace basic

/// The lifetime of tokens when a record names none.
inline constexpr Duration kDefaultTokenDuration = Duration::seconds(3600);

namespace static_jwt {
/// Where a static token comes from: the file holding it.
struct JwtSource {
  std::string file;
  bool operator==(const JwtSource&) const = default;
};
const json::RecordSpec<JwtSource>& json_spec(json::Tag<JwtSource>);

/// A ready-made token read from a file; `file` stands directly in the record's object.
struct Config {
  JwtSource source;
  Duration duration = kDefaultTokenDuration;
  bool operator==(const Config&) const = default;
};
const json::RecordSpec<Config>& json_spec(json::Tag<Config>);
}  // namespace static_jwt

namespace jwt {
/// Claims set into signed tokens, or expected of verified ones. Read also under the aliases
/// aud/audiences, iss and sub; written under the primary names.
struct Claims {
  std::optional<std::vector<std::string>> audience;
  std::optional<std::string> issuer;
  std::optional<std::string> subject;
  std::optional<MetadataMap> custom_claims;
  bool operator==(const Claims&) const = default;
};
const json::RecordSpec<Claims>& json_spec(json::Tag<Claims>);

struct Config {
  Claims claims;
  Duration duration = kDefaultTokenDuration;
  JwtKey key = jwt_key::Autoresolve{};
  std::optional<PolicySource> policy;
  /// A verifier over a key set: a token's "iss" and "sub" must both be the "kid" of the key
  /// that verified it, so that a member cannot speak for another. Set by code only; no
  /// configuration file carries it.
  bool require_iss_sub_kid = false;
  bool operator==(const Config&) const = default;
};
const json::RecordSpec<Config>& json_spec(json::Tag<Config>);
}  // namespace jwt

namespace oidc {
/// An OpenID Connect provider. `timeout` and `jwks_ttl` default to 30 s and 3600 s when their
/// keys are missing; an explicit null leaves them absent.
struct Config {
  std::string issuer_url;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> audience;
  std::optional<std::string> refresh_token;
  std::optional<std::string> refresh_token_file;
  std::optional<std::string> access_token_file;
  std::optional<std::string> scope;
  std::optional<Duration> timeout = Duration::seconds(30);
  std::optional<Duration> jwks_ttl = Duration::seconds(3600);
  std::optional<Duration> claim_cache_ttl;
  std::optional<PolicySource> policy;
  bool operator==(const Config&) const = default;
};
const json::RecordSpec<Config>& json_spec(json::Tag<Config>);
}  // namespace oidc

struct AuthNone {
  bool operator==(const AuthNone&) const = default;
};

/// AuthenticationConfig: tagged by "type": "basic", "static_jwt", "jwt", "oidc", "none".
using AuthenticationConfig =
    std::variant<basic::Config, static_jwt::Config, jwt::Config, oidc::Config, AuthNone>;
namespace basic {
const json::TaggedSpec<AuthenticationConfig>& json_spec(json::Tag<AuthenticationConfig>);
}

/// The JSON forms. Secrets are written in clear here: this is the configuration text itself.
json::Value to_value(const jwt::Claims& c);
WriteResult<json::Value> to_value(const oidc::Config& c);
WriteResult<json::Value> to_value(const AuthenticationConfig& a);

/// basic_authorization gives the header value "Basic " + base64(username ":" password), or
/// AuthBasicEmptyUsername / AuthBasicEmptyPassword (checked in that order).
std::expected<std::string, ConfigAuthError> basic_authorization(const basic::Config& c);

/// Diagnostic texts: password, client secret and refresh token show as one "*" per byte.
std::string debug_text(const basic::Config& c);
std::string debug_text(const oidc::Config& c);
std::string debug_text(const AuthenticationConfig& a);

}  // namespace parlanx::fabric::config
