/*
 * Turns a client configuration into a connected channel in three stages: checks and loading that
 * hold for the whole connect, attempts repeated by connect_with_retry(), and for gRPC the
 * credential, set up once a channel is open. Each gRPC attempt stacks connectors from the inside
 * out: TCP, then a proxy tunnel if one applies, then TLS. The attempt closures and the coroutines
 * borrow the configuration by reference, so the caller must keep it alive until the awaited
 * connect ends. After that, GrpcClientChannel works from shared state and rewrites the metadata of
 * each call, while WebSocketChannel just hands over its socket.
 */
#include "fabric/transport/client.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "fabric/transport/proxy.h"
#include "log/log.h"

namespace parlanx::fabric::transport {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kGrpcClientTarget = kGrpcClientLogTarget;

// The comparison is exact, so it relies on metadata names being lower-case, as HTTP/2 requires. It
// looks at the finished metadata, so an authorization header the call brought itself counts too.
bool has_authorization(const net::grpc::Metadata& md) {
  return std::any_of(md.begin(), md.end(),
                     [](const auto& h) { return h.first == "authorization"; });
}

// The credential travels on the endpoint hop: in clear text unless TLS is actually put on it,
// which needs a TLS configuration and an https endpoint.
bool endpoint_hop_is_plain(const std::optional<ClientTlsConfig>& tls, const TargetUri& uri) {
  return !tls || uri.scheme != "https";
}

}  // namespace

GrpcClientChannel::GrpcClientChannel(net::grpc::Channel channel, auth::ClientAuth auth)
    : state_(std::make_shared<State>(std::move(channel), std::move(auth))) {}

// Works on its own copy of the metadata, but the warned flag it changes lies in the shared state,
// so all copies of the channel warn as one. A default-constructed channel has no state_ and must
// not get here.
net::grpc::Metadata GrpcClientChannel::metadata_for(net::grpc::Metadata metadata) const {
  const auth::ClientAuth& a = state_->auth;
  a.apply(metadata);
  // With Kind::None no credential is expected, so its absence is not worth a warning and the flag
  // stays as it is.
  if (a.kind() != auth::ClientAuth::Kind::None) {
    if (!has_authorization(metadata)) {
      // exchange() returns the earlier value, so of several concurrent calls without a credential
      // one logs and the rest see true. Three such calls in a row log once; after a call that has
      // the header, the next one without it logs again.
      if (!state_->warned.exchange(true))
        log::warn(kGrpcClientTarget, "no credential available; requests go without authorization");
    } else {
      state_->warned.store(false);
    }
  }
  return metadata;
}

// The body first runs when awaited and reaches state_ through this, so the channel object must
// outlive the await. The layers are applied here, per call, so each call sends what apply() gives
// at that moment.
asio::awaitable<std::expected<net::grpc::ClientCall, net::grpc::Status>> GrpcClientChannel::start(
    std::string path, net::grpc::CallOptions options) {
  options.metadata = metadata_for(std::move(options.metadata));
  co_return co_await state_->channel.start(std::move(path), std::move(options));
}

asio::awaitable<std::expected<net::grpc::UnaryResult, net::grpc::Status>> GrpcClientChannel::unary(
    std::string path, std::string request, net::grpc::CallOptions options) {
  options.metadata = metadata_for(std::move(options.metadata));
  co_return co_await state_->channel.unary(std::move(path), std::move(request), std::move(options));
}

WebSocketChannel::WebSocketChannel(std::unique_ptr<net::ws::WebSocket> socket,
                                   std::optional<std::string> local,
                                   std::optional<std::string> remote)
    : socket_(std::move(socket)), local_(std::move(local)), remote_(std::move(remote)) {}

// The lock makes concurrent takers safe to order: the first gets the socket, and the moved-from
// pointer is null for the next.
std::unique_ptr<net::ws::WebSocket> WebSocketChannel::take() {
  std::lock_guard lock(mu_);
  return std::move(socket_);
}

std::shared_ptr<net::Connector> build_tcp_connector(asio::any_io_executor ex,
                                                    const config::ClientConfig& config,
                                                    rt::Clock* clock) {
  net::TcpConnectorOptions o;
  // TCP_NODELAY: with Nagle's algorithm, a request, its acknowledgement and its reply, each a
  // small write of its own, wait for the peer's delayed ACK (about 40 ms per exchange).
  o.nodelay = true;
  // A shorter timeout, zero included, leaves the connector's default in place: 999'999 ns is
  // ignored, 1'000'000 ns is used. configure_endpoint() has no such floor and passes on any
  // non-zero value.
  if (config.connect_timeout.total_nanos() >= 1'000'000)
    o.connect_timeout = to_rt(config.connect_timeout);
  // Clamped to 1..1048576 seconds, so 0 becomes 1 and 30 stays 30. The upper bound is applied
  // while the value is still unsigned, before it becomes a signed seconds count.
  if (config.keepalive)
    o.keepalive = std::chrono::seconds(std::max<std::uint64_t>(
        1, std::min<std::uint64_t>(config.keepalive->tcp_keepalive.secs, 1u << 20)));
  o.clock = clock;
  return net::make_tcp_connector(std::move(ex), o);
}

asio::awaitable<std::expected<net::grpc::Channel, ConfigError>> build_grpc_channel(
    const ChannelEndpoint& endpoint, const std::optional<ClientTlsConfig>& tls,
    std::shared_ptr<net::Connector> connector, const config::ClientConfig& config) {
  if (tls) {
    // The connector passed in may already be a proxy tunnel. Wrapping it here puts TLS outside the
    // tunnel layer, so the handshake is with the endpoint and not with the proxy.
    auto wrapped = build_https_connector(std::move(connector), *tls, config.server_name, true);
    if (!wrapped) co_return std::unexpected(wrapped.error());
    connector = *std::move(wrapped);
  }
  std::string target = endpoint.uri.scheme + "://" + endpoint.uri.authority;
  auto ch = co_await net::grpc::Channel::connect(std::move(connector), std::move(target),
                                                 endpoint.options);
  if (!ch) co_return std::unexpected(ConfigError::transport(ch.error()));
  co_return *std::move(ch);
}

asio::awaitable<std::expected<net::grpc::Channel, ConfigError>> channel_attempt(
    const ChannelEndpoint& endpoint, const std::optional<ClientTlsConfig>& tls,
    std::shared_ptr<net::Connector> tcp, const config::ClientConfig& config) {
  const std::string uri = endpoint.uri.text();
  log::debug(kGrpcClientTarget, "Attempting to create gRPC channel", {{"uri", uri}});
  std::shared_ptr<net::Connector> connector = std::move(tcp);
  // Asked on each attempt with the full URI. Without a choice the plain TCP connector goes on
  // unchanged; with one, the tunnel is built over it and takes its place.
  if (auto choice = proxy_for(config.proxy, uri)) {
    auto tunnel = create_proxy_tunnel(*choice, config, connector, true);
    if (!tunnel) co_return std::unexpected(tunnel.error());
    connector = *std::move(tunnel);
  }
  co_return co_await build_grpc_channel(endpoint, tls, std::move(connector), config);
}

asio::awaitable<std::expected<GrpcClientChannel, ConfigError>> connect_grpc(
    const config::ClientConfig& config, ConnectOptions options) {
  using Kind = ConfigError::Kind;
  auto fail = [](ConfigError e) { return std::unexpected(std::move(e)); };
  // An empty endpoint has no "://" and so passes this test, to be reported as MissingEndpoint by
  // the next one.
  if (is_websocket_endpoint(config.endpoint))
    co_return fail(ConfigError::with(Kind::GrpcChannelUnsupportedTransport));
  if (config.endpoint.empty()) co_return fail(ConfigError::with(Kind::MissingEndpoint));
  // The resulting list is dropped: this step makes a bad name or value fail before anything is
  // opened.
  if (auto headers = build_header_map(config.headers); !headers) co_return fail(headers.error());
  auto uri = parse_endpoint_uri(config.endpoint);
  if (!uri) co_return fail(uri.error());
  if (uri->scheme == "unix") co_return fail(ConfigError::with(Kind::UnixSocketUnsupported));
  // This also catches endpoints without a scheme: "host:50051" parses, but with an empty scheme,
  // and ends here.
  if (uri->scheme != "http" && uri->scheme != "https")
    co_return fail(ConfigError::with(Kind::InvalidEndpointScheme));
  auto ex = co_await asio::this_coro::executor;
  auto tcp = build_tcp_connector(ex, config, options.clock);
  auto endpoint = configure_endpoint(config, *uri);
  if (!endpoint) co_return fail(endpoint.error());
  endpoint->options.clock = options.clock;
  endpoint->options.max_receive_message = options.max_message_size;
  // Loaded once, ahead of the retry loop, so a configuration that cannot be loaded fails at once
  // and is not retried under the backoff.
  auto tls = load_client_tls_config(config.tls_setting);
  if (!tls) co_return fail(tls.error());

  const ChannelEndpoint& ep = *endpoint;
  const std::optional<ClientTlsConfig>& tls_config = *tls;
  // Captures by reference what lives in this coroutine's frame or with the caller; both last until
  // connect_with_retry() returns. The lambda is not itself a coroutine, so the awaitable it
  // returns refers to those objects and not to the lambda. The shared TCP connector is copied for
  // each attempt.
  Attempt<net::grpc::Channel> attempt = [&ep, &tls_config, tcp, &config] {
    return channel_attempt(ep, tls_config, tcp, config);
  };
  const RetryOptions retry{options.clock, options.deadline};
  auto channel = co_await connect_with_retry<net::grpc::Channel>(
      config::BackoffSequence(config.backoff, options.random), std::move(attempt), retry);
  if (!channel) co_return fail(channel.error());

  // The credential's set-up warns about clear text by the hop that carries it: the endpoint's.
  config::ClientConfig for_auth = config;
  // Changed in a copy, because the caller's configuration is const and its flag may say otherwise:
  // with insecure false and an http endpoint, the credential set-up still sees true.
  // configure_endpoint() received a copy of uri, so it is still intact here.
  for_auth.tls_setting.insecure = endpoint_hop_is_plain(tls_config, *uri);
  rt::Clock& clock = options.clock ? *options.clock : rt::system_clock();
  auto auth = co_await auth::setup_client_auth(for_auth, clock);
  if (!auth) {
    // The channel is already connected at this point, so it is closed before the error is
    // returned.
    channel->close();
    if (const auto* c = std::get_if<config::ConfigAuthError>(&auth.error().cause))
      co_return fail(ConfigError::from(*c));
    // Takes any cause that is not a ConfigAuthError to be an AuthError; std::get would throw for
    // another alternative.
    co_return fail(ConfigError::from(std::get<auth::AuthError>(auth.error().cause)));
  }
  co_return GrpcClientChannel(*std::move(channel), *std::move(auth));
}

asio::awaitable<std::expected<std::shared_ptr<WebSocketChannel>, ConfigError>> connect_websocket(
    const config::ClientConfig& config, ConnectOptions options) {
  if (!is_websocket_endpoint(config.endpoint) || !options.websocket_attempt)
    co_return std::unexpected(
        ConfigError::with(ConfigError::Kind::WebSocketClientUnsupportedTransport));
  auto ws = parse_websocket_endpoint(config.endpoint);
  if (!ws) co_return std::unexpected(ws.error());
  const WebSocketEndpoint& endpoint = *ws;
  WebSocketAttempt run = options.websocket_attempt;
  // run, config and endpoint are borrowed, as in connect_grpc(); endpoint refers into ws, which
  // must therefore stay in this frame while attempts run.
  Attempt<std::shared_ptr<WebSocketChannel>> attempt = [&run, &config, &endpoint] {
    return run(config, endpoint);
  };
  const RetryOptions retry{options.clock, options.deadline, kWebSocketClientLogTarget};
  co_return co_await connect_with_retry<std::shared_ptr<WebSocketChannel>>(
      config::BackoffSequence(config.backoff, options.random), std::move(attempt), retry);
}

asio::awaitable<std::expected<ClientChannel, ConfigError>> connect(
    const config::ClientConfig& config, ConnectOptions options) {
  // Before anything is opened or loaded.
  if (auto valid = validate(config); !valid) co_return std::unexpected(valid.error());
  if (is_websocket_endpoint(config.endpoint)) {
    auto r = co_await connect_websocket(config, std::move(options));
    if (!r) co_return std::unexpected(r.error());
    co_return ClientChannel(*std::move(r));
  }
  auto r = co_await connect_grpc(config, std::move(options));
  if (!r) co_return std::unexpected(r.error());
  co_return ClientChannel(*std::move(r));
}

asio::awaitable<ConnectOrDrain> select_connect_or_cancel(const config::ClientConfig& config,
                                                         rt::DrainSignal drain,
                                                         ConnectOptions options) {
  // drain is a by-value parameter, so it stays in this frame through the wait and can still give
  // its hold afterwards.
  auto ev = co_await rt::select(connect(config, std::move(options)), drain.started());
  if (std::holds_alternative<rt::Draining>(ev)) co_return Drained{drain.hold()};
  // Connected means that the connect finished first, not that it succeeded: a failed connect
  // arrives here with its error inside result.
  co_return Connected{std::move(std::get<std::expected<ClientChannel, ConfigError>>(ev))};
}

}  // namespace parlanx::fabric::transport
