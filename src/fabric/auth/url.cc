/*
 * Reduces an absolute URL to scheme, host and port, and judges issuer URLs and shared origins on
 * those parts. Normalising happens in parse_url_origin: schemes and names become lower case and
 * addresses their standard text, so that validate_issuer_url and same_origin can compare plain
 * strings. same_origin therefore expects origins in the form the parser gives.
 */
#include "fabric/auth/url.h"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace parlanx::fabric::auth {

namespace {

std::string lower_ascii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace

AuthResult<UrlOrigin> parse_url_origin(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::unexpected(AuthError::UrlParseError{parsed.error().message()});
  const boost::urls::url_view& u = *parsed;
  UrlOrigin o;
  o.scheme = lower_ascii(std::string(u.scheme()));
  o.has_host = u.has_authority();
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      o.host = u.host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      o.host = u.host_ipv6_address().to_string();
      break;
    default:
      o.host = lower_ascii(std::string(u.host()));
      break;
  }
  if (u.has_port() && !u.port().empty()) {  // "host:" names no port
    std::uint32_t port = 0;
    for (char c : u.port()) {
      // Checking after each digit means the value never exceeds 655359 before it is rejected, so
      // 32 bits cannot overflow however long the port is.
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return std::unexpected(AuthError::UrlParseError{"invalid port number"});
    }
    o.port = static_cast<std::uint16_t>(port);
  }
  return o;
}

AuthResult<UrlOrigin> validate_issuer_url(std::string_view text) {
  auto o = parse_url_origin(text);
  if (!o) return o;
  const bool loopback = o->host == "localhost" || o->host == "127.0.0.1" || o->host == "::1";
  if (o->scheme != "https" && !loopback) {
    return std::unexpected(AuthError::OidcInsecureIssuerUrl{std::string(text)});
  }
  return o;
}

bool same_origin(const UrlOrigin& a, const UrlOrigin& b) {
  if (a.scheme != b.scheme) return false;
  if (a.has_host != b.has_host || a.host != b.host) return false;
  // With https, an absent port equals a written 443. For a scheme without a default, two absent
  // ports are equal, but an absent one differs from any written one.
  auto pa = a.port ? a.port : default_port(a.scheme);
  auto pb = b.port ? b.port : default_port(b.scheme);
  return pa == pb;
}

std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace parlanx::fabric::auth
