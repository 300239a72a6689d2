#pragma once
// The URL rules of every OIDC discovery: which issuer URLs are acceptable, and when two URLs
// share an origin.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fabric/auth/error.h"

namespace parlanx::fabric::auth {

/// The parts of an absolute URL that make its origin. `host` is lower-case for a name and the
/// canonical text for an IP address (IPv6 without brackets); `port` is the written one.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  bool has_host = false;
  std::optional<std::uint16_t> port;
  bool operator==(const UrlOrigin&) const = default;
};

/// parse_url_origin reads an absolute URL; a text that is not one gives UrlParseError.
AuthResult<UrlOrigin> parse_url_origin(std::string_view text);

/// validate_issuer_url accepts a URL with scheme https, or any scheme on a loopback host
/// ("localhost", 127.0.0.1, [::1]) and any port; otherwise OidcInsecureIssuerUrl carrying the
/// text as given. A text that is no URL gives UrlParseError.
AuthResult<UrlOrigin> validate_issuer_url(std::string_view text);

/// same_origin: equal schemes, equal hosts (names as text, addresses by value, both absent),
/// and equal ports, an absent port counting as the scheme's default (80 http/ws, 443
/// https/wss, 21 ftp).
bool same_origin(const UrlOrigin& a, const UrlOrigin& b);

/// without_trailing_slashes is `s` without the slashes that end it.
std::string_view without_trailing_slashes(std::string_view s);

}  // namespace parlanx::fabric::auth
