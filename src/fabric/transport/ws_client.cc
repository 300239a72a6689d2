/*
 * Runs one WebSocket connect attempt, from the configuration to an open channel. The request is
 * built first, so a bad header fails before any connection is tried. The connector is then stacked
 * in layers: TCP, a proxy tunnel over it when one applies, and TLS outermost for a secure
 * endpoint. The credential goes into the request last, and exchange connects, upgrades and maps
 * failures to ConfigError kinds. TLS settings, proxy choice and credential are asked for anew on
 * each attempt. The coroutines take configuration and endpoint by reference, so the caller must
 * keep both alive until the attempt ends.
 */
#include "fabric/transport/ws_client.h"

#include <array>

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "common/text.h"
#include "fabric/auth/client_auth.h"
#include "fabric/transport/proxy.h"
#include "fabric/transport/tls_config.h"
#include "log/log.h"
#include "net/connector.h"
#include "net/ws/upgrade.h"
#include "rt/select.h"

namespace parlanx::fabric::transport {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kWsClientTarget = kWebSocketClientLogTarget;

// Entries must stay in lower case: build_handshake_request compares them with the lowered
// configured name, so "Upgrade" and "UPGRADE" both match "upgrade".
constexpr std::array<std::string_view, 8> kReserved = {"host",
                                                       "upgrade",
                                                       "connection",
                                                       "sec-websocket-key",
                                                       "sec-websocket-accept",
                                                       "sec-websocket-version",
                                                       "sec-websocket-protocol",
                                                       "sec-websocket-extensions"};

using Upgraded = std::expected<std::unique_ptr<net::ws::WebSocket>, ConfigError>;

ConfigError send_error(std::string text) {
  return ConfigError::carrying(ConfigError::Kind::WebSocketClientSend, {std::move(text)});
}

// The part of the attempt under the connect timeout: the connection (TCP, the proxy's
// CONNECT, the TLS handshakes), the request and the answer.
asio::awaitable<Upgraded> exchange(std::shared_ptr<net::Connector> connector, net::Target target,
                                   net::ws::ClientRequest request, net::ws::ClientOptions options) {
  // connector, target, request and options are by-value parameters, so the coroutine frame owns
  // them for as long as the attempt runs, also inside the select of the caller.
  auto connecting = connector->connect(target);
  auto stream = co_await std::move(connecting);
  if (!stream)
    co_return std::unexpected(
        ConfigError::carrying_net(ConfigError::Kind::WebSocketClientSend, stream.error()));
  auto upgrading = net::ws::client_upgrade(std::move(*stream), request, std::move(options));
  auto up = co_await std::move(upgrading);
  // The specific kinds are picked out first. An answer with status 403, for example, becomes
  // handshake_status(403), while a failure that is none of the three below is reported by its text
  // as WebSocketClientSend.
  if (!up) {
    const auto& e = up.error();
    if (auto* st = std::get_if<net::ws::WsError::HandshakeStatus>(&e.kind))
      co_return std::unexpected(
          ConfigError::handshake_status(static_cast<std::uint16_t>(st->status)));
    if (e.is<net::ws::WsError::MissingAcceptHeader>())
      co_return std::unexpected(ConfigError::with(ConfigError::Kind::WebSocketMissingAcceptHeader));
    if (e.is<net::ws::WsError::AcceptMismatch>())
      co_return std::unexpected(ConfigError::with(ConfigError::Kind::WebSocketAcceptMismatch));
    co_return std::unexpected(send_error(e.text()));
  }
  co_return std::make_unique<net::ws::WebSocket>(std::move(up->socket));
}

}  // namespace

// The path comes from endpoint.path and only the query from the URI: with the path "/rpc" and a
// path_and_query of "/rpc?a=1" the target is "/rpc?a=1".
std::string handshake_target(const WebSocketEndpoint& endpoint) {
  const std::string& pq = endpoint.uri.path_and_query;
  auto q = pq.find('?');
  return q == std::string::npos ? endpoint.path : endpoint.path + pq.substr(q);
}

std::optional<std::string> host_without_brackets(std::string_view text) {
  auto u = boost::urls::parse_uri_reference(text);
  if (!u || !u->has_authority()) return std::nullopt;
  std::string host(u->encoded_host_address());
  if (host.empty()) return std::nullopt;
  if (host.size() > 1 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return host;
}

std::expected<net::ws::ClientRequest, ConfigError> build_handshake_request(
    const config::ClientConfig& config, const WebSocketEndpoint& endpoint) {
  using Kind = ConfigError::Kind;
  std::string_view host = endpoint.authority;
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  auto request = net::ws::new_client_request(handshake_target(endpoint), host, kWebSocketUserAgent);
  // Serializing here tests the target and the host, the parts taken from the endpoint. Headers
  // added below are checked one by one instead.
  if (!net::ws::serialize_request(request))
    return std::unexpected(ConfigError::carrying(Kind::WebSocketRequest, {"invalid request"}));
  if (config.origin) {
    if (!is_header_value(*config.origin))
      return std::unexpected(ConfigError::with(Kind::HeaderValueParse));
    net::ws::set_header(request.headers, "origin", *config.origin);
  }
  for (const auto& [name, value] : config.headers) {  // a std::map: in name order
    // The name is checked before the reserved list, so a malformed name fails the attempt, while a
    // reserved one is skipped without a look at its value.
    if (!is_header_name(name)) return std::unexpected(ConfigError::with(Kind::HeaderNameParse));
    const std::string low = common::text::to_ascii_lower(name);
    if (std::find(kReserved.begin(), kReserved.end(), low) != kReserved.end()) {
      log::warn(kWsClientTarget,
                "ignoring reserved websocket handshake header supplied via config.headers",
                {{"header", name}});
      continue;
    }
    if (!is_header_value(value)) return std::unexpected(ConfigError::with(Kind::HeaderValueParse));
    // Applied after origin, so a configured header of that name is set over the value of
    // config.origin.
    net::ws::set_header(request.headers, low, value);
  }
  return request;
}

asio::awaitable<std::expected<std::shared_ptr<WebSocketChannel>, ConfigError>>
websocket_handshake_attempt(const config::ClientConfig& config, const WebSocketEndpoint& endpoint) {
  auto attempt =
      websocket_handshake_attempt_with(config, endpoint, net::ws::kDefaultMaxMessageSize);
  co_return co_await std::move(attempt);
}

WebSocketAttempt websocket_attempt_with(std::size_t max_message_size) {
  // The limit is captured by value and passed on by value, so the awaitable does not depend on the
  // lambda staying alive; it still depends on the two references.
  return [max_message_size](const config::ClientConfig& config, const WebSocketEndpoint& endpoint) {
    return websocket_handshake_attempt_with(config, endpoint, max_message_size);
  };
}

asio::awaitable<std::expected<std::shared_ptr<WebSocketChannel>, ConfigError>>
websocket_handshake_attempt_with(const config::ClientConfig& config,
                                 const WebSocketEndpoint& endpoint, std::size_t max_message_size) {
  using Kind = ConfigError::Kind;
  auto fail = [](ConfigError e) { return std::unexpected(std::move(e)); };
  auto request = build_handshake_request(config, endpoint);
  if (!request) co_return fail(request.error());
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<net::Connector> connector = build_tcp_connector(ex, config, nullptr);

  std::optional<ClientTlsConfig> tls;
  if (endpoint.secure) {
    auto loaded = load_client_tls_config(config.tls_setting);
    if (!loaded) co_return fail(loaded.error());
    // The loader gives no configuration when the settings are insecure and name no CA. A secure
    // endpoint must not fall back to plain text, so that is an error here.
    if (!*loaded) co_return fail(ConfigError::with(Kind::WebSocketServerTlsMissing));
    tls = std::move(**loaded);
  }
  const std::string scheme = tls ? "https" : "http";
  const std::string url = scheme + "://" + endpoint.authority + endpoint.path;
  if (auto choice = proxy_for(config.proxy, url)) {
    auto tunnel = create_proxy_tunnel(*choice, config, connector, false);
    if (!tunnel) co_return fail(tunnel.error());
    connector = *std::move(tunnel);
  }
  // TLS is wrapped around the tunnel, not the other way round, so the handshake is with the server
  // and the proxy only carries its bytes.
  if (tls) {
    std::optional<std::string> server_name = config.server_name;
    if (!server_name && config.origin) server_name = host_without_brackets(*config.origin);
    if (!server_name) server_name = endpoint.host;
    auto secured = build_https_connector(connector, *tls, server_name, false);
    if (!secured) co_return fail(secured.error());
    connector = *std::move(secured);
  }

  // Awaited before the select below, so time spent on the credential does not count against
  // connect_timeout.
  auto auth = co_await auth::setup_client_auth(config);
  if (!auth) {
    if (const auto* c = std::get_if<config::ConfigAuthError>(&auth.error().cause))
      co_return fail(ConfigError::from(*c));
    co_return fail(ConfigError::from(std::get<auth::AuthError>(auth.error().cause)));
  }
  // Set after the configured headers, so the credential has the last word on authorization.
  if (auto value = auth->authorization())
    net::ws::set_header(request->headers, "authorization", *value);

  const net::Target target{scheme, endpoint.host, endpoint.port, true};
  net::ws::ClientOptions options;
  options.websocket.max_message_size = max_message_size;
  auto exchanging = exchange(std::move(connector), target, *std::move(request), std::move(options));
  Upgraded upgraded;
  const rt::Duration limit = to_rt(config.connect_timeout);
  // Zero means no limit rather than an immediate timeout, so the exchange is awaited without a
  // timer.
  if (limit == rt::Duration::zero()) {
    upgraded = co_await std::move(exchanging);
  } else {
    auto expiring = rt::system_clock().sleep(limit);
    auto ev = co_await rt::select(std::move(exchanging), std::move(expiring));
    if (std::holds_alternative<rt::Elapsed>(ev))
      co_return fail(ConfigError::with(Kind::WebSocketHandshakeTimeout));
    upgraded = std::move(std::get<Upgraded>(ev));
  }
  if (!upgraded) co_return fail(upgraded.error());
  std::optional<std::string> remote;
  // An empty peer address is passed on as no address, so the channel does not carry an empty text
  // as if it were one.
  if (!(*upgraded)->peer_address().empty()) remote = (*upgraded)->peer_address();
  co_return std::make_shared<WebSocketChannel>(*std::move(upgraded), std::nullopt,
                                               std::move(remote));
}

}  // namespace parlanx::fabric::transport
