#pragma once
// The proxy of a client connection: which proxy (if any) a destination goes through, and the
// connector that tunnels through it with HTTP CONNECT, over TCP or TLS to the proxy, with
// Basic proxy credentials and configured headers.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fabric/config/client.h"
#include "fabric/transport/endpoint.h"
#include "fabric/transport/error.h"
#include "fabric/transport/tls_config.h"
#include "net/connector.h"

namespace parlanx::fabric::transport {

/// The proxy chosen for a destination.
struct ProxyChoice {
  std::string scheme;  // "http", "https", or a SOCKS scheme
  std::string host;    // without brackets
  std::uint16_t port = 0;
  /// The proxy URL carried user information; it is never sent.
  bool url_had_credentials = false;
  /// uri: scheme "://" host ":" port "/", never with user information.
  std::string uri() const;
};

/// proxy_for decides the proxy of `destination` (an absolute URI text): with `url` set, that
/// proxy for http and https destinations alike; otherwise the environment (ALL_PROXY,
/// HTTP_PROXY, HTTPS_PROXY, NO_PROXY, upper case first; none at all when REQUEST_METHOD is set),
/// read on every call. A proxy text that does not parse, has no host or an unknown scheme gives
/// no proxy; one without a scheme is an http proxy.
std::optional<ProxyChoice> proxy_for(const config::ProxyConfig& proxy,
                                     std::string_view destination);

/// no_proxy_matches: whether `host` is exempted by the comma-separated list `no_proxy`: an IP
/// address host by an address or CIDR range entry alone; a name by "*", a name equal to it (any
/// case), or a domain it is in (".example.com" or "example.com" both cover "a.example.com").
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

/// basic_auth_header_value: "Basic " and the standard Base64 of "user:password".
std::expected<std::string, ConfigError> basic_auth_header_value(std::string_view username,
                                                                std::string_view password);

/// warn_about_plaintext_credentials writes WARN "Auth is enabled without TLS. This is not
/// recommended." under the client configuration's target.
void warn_about_plaintext_credentials();

/// build_https_connector wraps `inner` in TLS for "https" targets, leaving "http" targets in
/// clear text. `server_name`, when set, is the name sent and verified in place of the target's
/// host; a name that is neither a DNS name nor an IP address fails each connection. With
/// `http2`, ALPN offers "h2" alone.
std::expected<std::shared_ptr<net::Connector>, ConfigError> build_https_connector(
    std::shared_ptr<net::Connector> inner, const ClientTlsConfig& tls,
    std::optional<std::string> server_name, bool http2);

/// create_proxy_tunnel makes the tunnel connector of one attempt. Logs INFO "Creating proxy
/// tunnel" with `proxy_uri`. An https proxy is reached over TLS made from the proxy's own
/// `tls` settings (their error unchanged; ProxyTlsMissing when they ask for none); every CONNECT
/// carries the Basic value of `username` and `password` (both set) and the configured headers
/// (HeaderNameParse / HeaderValueParse), a configured proxy-authorization winning. A SOCKS
/// proxy is refused (UnsupportedProxyScheme); user information in the proxy URL is never used
/// and is warned about. Credentials sent to a proxy reached in clear text are warned about.
/// The destination port, when the endpoint names none, follows its scheme (80 or 443).
std::expected<std::shared_ptr<net::Connector>, ConfigError> create_proxy_tunnel(
    const ProxyChoice& choice, const config::ClientConfig& config,
    std::shared_ptr<net::Connector> tcp, bool http2);

}  // namespace parlanx::fabric::transport
