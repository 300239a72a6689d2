#pragma once
// The checks and preparations of a client endpoint, done once per connect before any network
// activity: the transport choice, the target URI, the configured request headers, the channel
// settings (timeouts, keep-alive, rate limit, origin) and the WebSocket endpoint.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fabric/config/client.h"
#include "fabric/transport/error.h"
#include "net/grpc/client.h"
#include "rt/clock.h"

namespace parlanx::fabric::transport {

/// to_rt converts a settings duration, saturating at the longest rt::Duration.
rt::Duration to_rt(const config::Duration& d);

/// is_websocket_endpoint: the text before the first "://" is exactly "ws" or "wss".
bool is_websocket_endpoint(std::string_view endpoint);

/// A parsed target URI.
struct TargetUri {
  std::string scheme;
  std::string host;  // without brackets
  std::optional<std::uint16_t> port;
  std::string authority;       // as written (user information removed)
  std::string path_and_query;  // "/" when empty
  /// text: scheme "://" authority path-and-query.
  std::string text() const;
};

/// parse_endpoint_uri: "unix://" alone is UnixSocketMissingPath; "unix://path" becomes
/// unix://localhost/path (UnixSocketInvalidPath when that is no URI); any other endpoint is
/// parsed as a URI (UriParse; a URI with a scheme needs an authority). An endpoint with no
/// scheme gives a URI without one.
std::expected<TargetUri, ConfigError> parse_endpoint_uri(std::string_view endpoint);

/// Request headers, lower-case names, in the configuration map's order.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

bool is_header_name(std::string_view name);
bool is_header_value(std::string_view value);

/// build_header_map converts configured headers: HeaderNameParse / HeaderValueParse at the first
/// bad entry.
std::expected<HeaderList, ConfigError> build_header_map(const config::HeaderMap& headers);

/// parse_rate_limit reads "count/seconds" (each an unsigned 64-bit decimal, "+" allowed):
/// Unknown unless exactly two parts, RateLimitParse for a bad part (the count first) and for a
/// count or period of 0, which no limiter can enforce.
std::expected<std::pair<std::uint64_t, std::uint64_t>, ConfigError> parse_rate_limit(
    std::string_view text);

/// The channel's settings for one target: what each attempt connects with.
struct ChannelEndpoint {
  TargetUri uri;
  net::grpc::ChannelOptions options;
};

/// configure_endpoint applies the request buffer size (InvalidBufferSize for 0), keep-alive, the
/// connect and request timeouts (when not zero), the rate limit and the origin (UriParse), in
/// that order.
std::expected<ChannelEndpoint, ConfigError> configure_endpoint(const config::ClientConfig& c,
                                                               TargetUri uri);

/// The parsed endpoint of the WebSocket branch.
struct WebSocketEndpoint {
  std::string host;
  std::string authority;
  std::string path;  // without the query; "/" when empty
  TargetUri uri;     // the whole URI, query included
  std::uint16_t port = 0;
  bool secure = false;
};

/// parse_websocket_endpoint: UriParse for no URI, InvalidWebSocketEndpointScheme for a scheme
/// other than exactly ws or wss, or no authority.
std::expected<WebSocketEndpoint, ConfigError> parse_websocket_endpoint(std::string_view endpoint);

/// check_endpoint_scheme: without "://" passes; otherwise the scheme must be exactly ws, wss,
/// http, https or unix (InvalidEndpointScheme).
std::expected<void, ConfigError> check_endpoint_scheme(std::string_view endpoint);

/// validate: MissingEndpoint, then enforce_pqc without "tls1.3" (TlsConfig), then the scheme.
std::expected<void, ConfigError> validate(const config::ClientConfig& c);

}  // namespace parlanx::fabric::transport
