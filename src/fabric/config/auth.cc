/*
 * Reads, writes and prints the authentication settings, and builds the header value for basic
 * authentication. The json_spec tables describe how JSON maps onto each struct, the to_value
 * functions produce JSON again from the structs, and the debug_text functions render them with
 * passwords, client secrets and refresh tokens masked. These three descriptions of the same fields
 * are kept by hand, so a field added to a struct has to be added to its table, its writer and its
 * debug text alike. AuthenticationConfig is a variant, and its writer and debug text pick the
 * branch by the alternative it holds.
 */
#include "fabric/config/auth.h"

#include "crypto/encoding/base64.h"

namespace parlanx::fabric::config {

namespace basic {
// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid; the language makes that first initialisation thread-safe. The other json_spec
// functions work the same way.
const json::RecordSpec<Config>& json_spec(json::Tag<Config>) {
  static const auto spec = json::RecordSpec<Config>("struct Config")
                               .required("username", &Config::username)
                               .required("password", &Config::password);
  return spec;
}
const json::TaggedSpec<AuthenticationConfig>& json_spec(json::Tag<AuthenticationConfig>) {
  // The name given to each alternative is the text that to_value writes under "type", so the two
  // must change together or a written configuration would no longer read back.
  static const auto spec = json::TaggedSpec<AuthenticationConfig>("AuthenticationConfig")
                               .variant<Config>("basic")
                               .variant<static_jwt::Config>("static_jwt")
                               .variant<jwt::Config>("jwt")
                               .variant<oidc::Config>("oidc")
                               .unit("none", AuthNone{});
  return spec;
}
}  // namespace basic

namespace static_jwt {
const json::RecordSpec<JwtSource>& json_spec(json::Tag<JwtSource>) {
  static const auto spec =
      json::RecordSpec<JwtSource>("struct JwtSource").required("file", &JwtSource::file);
  return spec;
}
const json::RecordSpec<Config>& json_spec(json::Tag<Config>) {
  // flatten puts the members of source beside duration, so "file" sits at the same level as
  // "duration"; to_value writes it there too.
  static const auto spec = json::RecordSpec<Config>("struct Config")
                               .flatten(&Config::source)
                               .defaulted("duration", &Config::duration, read_duration_string);
  return spec;
}
}  // namespace static_jwt

namespace jwt {
const json::RecordSpec<Claims>& json_spec(json::Tag<Claims>) {
  // An alias belongs to the field declared just before it, so the order of these calls matters.
  // Aliases serve reading only: an audience read from "aud" is written back under "audience".
  static const auto spec = json::RecordSpec<Claims>("struct Claims")
                               .optional("audience", &Claims::audience)
                               .alias("aud")
                               .alias("audiences")
                               .optional("issuer", &Claims::issuer)
                               .alias("iss")
                               .optional("subject", &Claims::subject)
                               .alias("sub")
                               .optional("custom_claims", &Claims::custom_claims);
  return spec;
}
const json::RecordSpec<Config>& json_spec(json::Tag<Config>) {
  static const auto spec = json::RecordSpec<Config>("struct Config")
                               .defaulted("claims", &Config::claims)
                               .defaulted("duration", &Config::duration, read_duration_string)
                               .required("key", &Config::key)
                               .optional("policy", &Config::policy);
  return spec;
}
}  // namespace jwt

namespace oidc {
const json::RecordSpec<Config>& json_spec(json::Tag<Config>) {
  // Only issuer_url is required. Which of the optional credentials and files must go together is
  // not expressed in this table.
  static const auto spec =
      json::RecordSpec<Config>("struct Config")
          .required("issuer_url", &Config::issuer_url)
          .optional("client_id", &Config::client_id)
          .optional("client_secret", &Config::client_secret)
          .optional("audience", &Config::audience)
          .optional("refresh_token", &Config::refresh_token)
          .optional("refresh_token_file", &Config::refresh_token_file)
          .optional("access_token_file", &Config::access_token_file)
          .optional("scope", &Config::scope)
          .optional_defaulted("timeout", &Config::timeout, read_duration_string)
          .optional_defaulted("jwks_ttl", &Config::jwks_ttl, read_duration_string)
          .optional("claim_cache_ttl", &Config::claim_cache_ttl, read_duration_string)
          .optional("policy", &Config::policy);
  return spec;
}
}  // namespace oidc

// The four members are written even when their fields are absent, whereas the oidc writer leaves
// absent fields out. An audience that is present but empty becomes an empty list, distinct from an
// absent one.
json::Value to_value(const jwt::Claims& c) {
  json::Value audience;
  if (c.audience) {
    json::Value::Array list;
    for (const auto& a : *c.audience) list.emplace_back(a);
    audience = json::Value(std::move(list));
  }
  return json::Value(json::Value::Object{
      {"audience", std::move(audience)},
      {"issuer", text_or_null(c.issuer)},
      {"subject", text_or_null(c.subject)},
      {"custom_claims", c.custom_claims ? to_value(*c.custom_claims) : json::Value()},
  });
}

// Fails only when the policy cannot be written, and then returns that error instead of a partly
// filled object. The result holds client_secret and refresh_token in clear; debug_text is the form
// that masks them.
WriteResult<json::Value> to_value(const oidc::Config& c) {
  json::Value::Object out;
  out.push_back({"issuer_url", json::Value(c.issuer_url)});
  // An absent field adds no member, but an empty string does, so the two stay distinct in the
  // output.
  auto text = [&](std::string_view key, const std::optional<std::string>& v) {
    if (v) out.push_back({std::string(key), json::Value(*v)});
  };
  auto duration = [&](std::string_view key, const std::optional<Duration>& v) {
    if (v) out.push_back({std::string(key), duration_string_value(*v)});
  };
  text("client_id", c.client_id);
  text("client_secret", c.client_secret);
  text("audience", c.audience);
  text("refresh_token", c.refresh_token);
  text("refresh_token_file", c.refresh_token_file);
  text("access_token_file", c.access_token_file);
  text("scope", c.scope);
  duration("timeout", c.timeout);
  duration("jwks_ttl", c.jwks_ttl);
  duration("claim_cache_ttl", c.claim_cache_ttl);
  if (c.policy) {
    auto p = to_value(*c.policy);
    if (!p) return std::unexpected(std::move(p.error()));
    out.push_back({"policy", std::move(*p)});
  }
  return json::Value(std::move(out));
}

// Each branch puts "type" first and then the fields of the alternative held. Only the jwt and oidc
// branches can fail, both through their policy. A basic password is written in clear.
WriteResult<json::Value> to_value(const AuthenticationConfig& a) {
  json::Value::Object out;
  if (const auto* b = std::get_if<basic::Config>(&a)) {
    out.push_back({"type", json::Value("basic")});
    out.push_back({"username", json::Value(b->username)});
    out.push_back({"password", json::Value(b->password)});
  } else if (const auto* s = std::get_if<static_jwt::Config>(&a)) {
    out.push_back({"type", json::Value("static_jwt")});
    out.push_back({"file", json::Value(s->source.file)});
    out.push_back({"duration", duration_string_value(s->duration)});
  } else if (const auto* j = std::get_if<jwt::Config>(&a)) {
    out.push_back({"type", json::Value("jwt")});
    out.push_back({"claims", to_value(j->claims)});
    out.push_back({"duration", duration_string_value(j->duration)});
    out.push_back({"key", to_value(j->key)});
    if (j->policy) {
      auto p = to_value(*j->policy);
      if (!p) return std::unexpected(std::move(p.error()));
      out.push_back({"policy", std::move(*p)});
    }
  } else if (const auto* o = std::get_if<oidc::Config>(&a)) {
    auto v = to_value(*o);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back({"type", json::Value("oidc")});
    // The oidc writer knows nothing of "type", so its members are appended here in their own
    // order. They can be moved because v is a local that is not used again.
    for (auto& m : v->as_object()) out.push_back(std::move(m));
  } else {
    // Reached for AuthNone. An alternative added to the variant without a branch above would also
    // end up here and be written as "none".
    out.push_back({"type", json::Value("none")});
  }
  return json::Value(std::move(out));
}

// Both parts must be non-empty. The user name is checked first, so when both are empty the error
// is AuthBasicEmptyUsername.
std::expected<std::string, ConfigAuthError> basic_authorization(const basic::Config& c) {
  if (c.username.empty())
    return std::unexpected(ConfigAuthError{ConfigAuthError::Kind::AuthBasicEmptyUsername, {}});
  if (c.password.empty())
    return std::unexpected(ConfigAuthError{ConfigAuthError::Kind::AuthBasicEmptyPassword, {}});
  // For "user" and "pass" the joined text "user:pass" encodes to dXNlcjpwYXNz. Base64 is
  // reversible, so the result must be kept as secret as the password itself.
  return "Basic " + crypto::encoding::base64::encode(c.username + ":" + c.password);
}

std::string debug_text(const basic::Config& c) {
  return debug::record(
      "Config", {{"username", debug::quoted(c.username)}, {"password", debug::masked(c.password)}});
}

// client_secret and refresh_token pass through optional_masked, while the token file entries are
// paths and stay readable. A new field that holds a secret needs the masked form here, or its
// value would appear wherever this text is printed.
std::string debug_text(const oidc::Config& c) {
  return debug::record("Config",
                       {{"issuer_url", debug::quoted(c.issuer_url)},
                        {"client_id", debug::optional_text(c.client_id)},
                        {"client_secret", debug::optional_masked(c.client_secret)},
                        {"audience", debug::optional_text(c.audience)},
                        {"refresh_token", debug::optional_masked(c.refresh_token)},
                        {"refresh_token_file", debug::optional_text(c.refresh_token_file)},
                        {"access_token_file", debug::optional_text(c.access_token_file)},
                        {"scope", debug::optional_text(c.scope)},
                        {"timeout", debug_text(c.timeout)},
                        {"jwks_ttl", debug_text(c.jwks_ttl)},
                        {"claim_cache_ttl", debug_text(c.claim_cache_ttl)},
                        {"policy", c.policy ? "Some(" + debug_text(*c.policy) + ")" : "None"}});
}

namespace {
std::string claims_debug(const jwt::Claims& c) {
  std::string audience = "None";
  if (c.audience) {
    audience = "Some([";
    // The separator goes before every entry but the first: entries a and b give Some(["a", "b"]),
    // and an empty list gives Some([]), which differs from the None of an absent audience.
    for (std::size_t i = 0; i < c.audience->size(); ++i) {
      if (i) audience += ", ";
      audience += debug::quoted((*c.audience)[i]);
    }
    audience += "])";
  }
  return debug::record(
      "Claims",
      {{"audience", audience},
       {"issuer", debug::optional_text(c.issuer)},
       {"subject", debug::optional_text(c.subject)},
       {"custom_claims", c.custom_claims ? "Some(" + debug_text(*c.custom_claims) + ")" : "None"}});
}
}  // namespace

// Tests the alternatives in turn and wraps the text of the one held in its name. The basic and
// oidc branches reuse the functions above, so their masking holds here as well; the jwt key is
// left to its own debug_text.
std::string debug_text(const AuthenticationConfig& a) {
  if (const auto* b = std::get_if<basic::Config>(&a)) return debug::wrap("Basic", debug_text(*b));
  if (const auto* s = std::get_if<static_jwt::Config>(&a)) {
    return debug::wrap(
        "StaticJwt",
        debug::record(
            "Config",
            {{"source", debug::record("JwtSource", {{"file", debug::quoted(s->source.file)}})},
             {"duration", format_duration_string(s->duration)}}));
  }
  if (const auto* j = std::get_if<jwt::Config>(&a)) {
    return debug::wrap(
        "Jwt",
        debug::record("Config",
                      {{"claims", claims_debug(j->claims)},
                       {"duration", format_duration_string(j->duration)},
                       {"key", debug_text(j->key)},
                       {"policy", j->policy ? "Some(" + debug_text(*j->policy) + ")" : "None"}}));
  }
  if (const auto* o = std::get_if<oidc::Config>(&a)) return debug::wrap("Oidc", debug_text(*o));
  // AuthNone has no fields, so its name stands alone without a record. As in to_value, an
  // alternative without a branch of its own would fall through to this line.
  return "None";
}

}  // namespace parlanx::fabric::config
