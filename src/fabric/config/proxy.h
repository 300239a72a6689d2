#pragma once
// HTTP proxy settings of a client connection.
#include <map>
#include <optional>
#include <string>

#include "fabric/config/tls.h"
#include "fabric/config/write.h"

namespace parlanx::fabric::config {

/// Header maps: names to values, unique names.
using HeaderMap = std::map<std::string, std::string>;

struct ProxyConfig {
  std::optional<std::string> url;
  /// Written under the key "tls".
  TlsClientConfig tls_setting;
  std::optional<std::string> username;
  std::optional<std::string> password;
  HeaderMap headers;
  bool operator==(const ProxyConfig&) const = default;
};
const json::RecordSpec<ProxyConfig>& json_spec(json::Tag<ProxyConfig>);

json::Value to_value(const ProxyConfig& p);
/// proxy_authorization gives "Basic " + base64(username ":" password) when both are present
/// (either may be empty), nothing otherwise.
std::optional<std::string> proxy_authorization(const ProxyConfig& p);
/// The password shows as one "*" per byte.
std::string debug_text(const ProxyConfig& p);

/// debug_text of a header map: header values may carry credentials, so they are redacted.
std::string debug_text(const HeaderMap& headers);
json::Value to_value(const HeaderMap& headers);

}  // namespace parlanx::fabric::config
