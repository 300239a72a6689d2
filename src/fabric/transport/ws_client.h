#pragma once
// One WebSocket connect attempt of a fabric client: the opening-handshake request written by
// hand (its headers and their order fixed), the connector of the attempt (TCP, a proxy tunnel,
// TLS to the server), the client credential, and the exchange under the connect timeout with
// the check of the answer (status 101 and Sec-WebSocket-Accept, nothing else).
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "fabric/config/client.h"
#include "fabric/transport/client.h"
#include "fabric/transport/endpoint.h"
#include "fabric/transport/error.h"
#include "net/ws/handshake.h"

namespace parlanx::fabric::transport {

/// The User-Agent of the opening handshake unless the configuration sets one.
inline constexpr std::string_view kWebSocketUserAgent = "kova-websocket/0.16.1";

/// handshake_target is the request target: the endpoint's path, and "?" with its query when
/// it has one.
std::string handshake_target(const WebSocketEndpoint& endpoint);

/// build_handshake_request: Host (the authority after its last "@"), Upgrade, Connection,
/// Sec-WebSocket-Key (fresh), Sec-WebSocket-Version, User-Agent; then `origin`
/// (HeaderValueParse); then the configured headers in name order (HeaderNameParse,
/// HeaderValueParse), a reserved handshake name skipped with the warning "ignoring reserved
/// websocket handshake header supplied via config.headers".
std::expected<net::ws::ClientRequest, ConfigError> build_handshake_request(
    const config::ClientConfig& config, const WebSocketEndpoint& endpoint);

/// host_without_brackets is the host of the URI `text` with one pair of enclosing brackets
/// removed; nothing for a text that is no URI or has no host.
std::optional<std::string> host_without_brackets(std::string_view text);

/// websocket_handshake_attempt runs one attempt: the request; the connector (the proxy decided
/// afresh; WebSocketServerTlsMissing for wss without a TLS configuration; the tunnel's and the
/// TLS set-up's errors unchanged); the credential (AuthConfigError, AuthError); then, under
/// `connect_timeout` (none when zero: WebSocketHandshakeTimeout), the connection and the
/// exchange (WebSocketClientSend), the status (WebSocketHandshakeStatus) and the accept value
/// (WebSocketMissingAcceptHeader, WebSocketAcceptMismatch). Fits ConnectOptions::websocket_attempt.
boost::asio::awaitable<std::expected<std::shared_ptr<WebSocketChannel>, ConfigError>>
websocket_handshake_attempt(const config::ClientConfig& config, const WebSocketEndpoint& endpoint);

/// websocket_handshake_attempt_with is the attempt whose WebSocket accepts messages of at most
/// `max_message_size` bytes from the server (the attempt above: the default limit).
boost::asio::awaitable<std::expected<std::shared_ptr<WebSocketChannel>, ConfigError>>
websocket_handshake_attempt_with(const config::ClientConfig& config,
                                 const WebSocketEndpoint& endpoint, std::size_t max_message_size);
/// websocket_attempt_with: that attempt for ConnectOptions::websocket_attempt.
WebSocketAttempt websocket_attempt_with(std::size_t max_message_size);

}  // namespace parlanx::fabric::transport
