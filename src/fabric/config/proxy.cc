/*
 * Maps HTTP proxy settings to and from JSON, builds the Basic credentials for the proxy and prints
 * the settings for diagnostics. The JSON output carries the password and header values in full,
 * whereas the debug output hides both.
 */
#include "fabric/config/proxy.h"

#include "crypto/encoding/base64.h"

namespace parlanx::fabric::config {

const json::RecordSpec<ProxyConfig>& json_spec(json::Tag<ProxyConfig>) {
  // The member tls_setting is read from the key "tls"; to_value uses the same key, while
  // debug_text shows the member name.
  static const auto spec = json::RecordSpec<ProxyConfig>("struct ProxyConfig")
                               .optional("url", &ProxyConfig::url)
                               .defaulted("tls", &ProxyConfig::tls_setting)
                               .optional("username", &ProxyConfig::username)
                               .optional("password", &ProxyConfig::password)
                               .defaulted("headers", &ProxyConfig::headers);
  return spec;
}

json::Value to_value(const HeaderMap& headers) {
  json::Value::Object out;
  for (const auto& [k, v] : headers) out.push_back({k, json::Value(v)});
  return json::Value(std::move(out));
}

json::Value to_value(const ProxyConfig& p) {
  return json::Value(json::Value::Object{
      {"url", text_or_null(p.url)},
      {"tls", to_value(p.tls_setting)},
      {"username", text_or_null(p.username)},
      {"password", text_or_null(p.password)},
      {"headers", to_value(p.headers)},
  });
}

std::optional<std::string> proxy_authorization(const ProxyConfig& p) {
  // Tests presence, not content: a username without a password gives no credentials, but an empty
  // password counts as given.
  if (!p.username || !p.password) return std::nullopt;
  // Username "user" and password "pass" are joined to "user:pass" and give "Basic dXNlcjpwYXNz".
  // The receiver splits at the first colon, so a password may contain colons but a username must
  // not.
  return "Basic " + crypto::encoding::base64::encode(*p.username + ":" + *p.password);
}

std::string debug_text(const HeaderMap& headers) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : headers) {
    if (!first) out += ", ";
    first = false;
    // The name stays readable and the same marker replaces each value, so not even its length
    // shows.
    out += debug::quoted(k) + ": " + std::string(debug::kRedacted);
  }
  return out + "}";
}

std::string debug_text(const ProxyConfig& p) {
  return debug::record("ProxyConfig", {{"url", debug::optional_text(p.url)},
                                       {"tls_setting", debug_text(p.tls_setting)},
                                       {"username", debug::optional_text(p.username)},
                                       {"password", debug::optional_masked(p.password)},
                                       {"headers", debug_text(p.headers)}});
}

}  // namespace parlanx::fabric::config
