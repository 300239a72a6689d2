#pragma once
// ClientConfig::connect: one client configuration to one connected client channel, gRPC or
// WebSocket by the endpoint's scheme. The gRPC branch checks and prepares everything once
// (headers, target URI, TCP connector, channel settings, TLS), runs the attempts under the
// configured backoff (each deciding its proxy afresh), and puts the configured headers and the
// credential of `auth` on every call of the connected channel.
//
// What the datapath's dialer calls: connect() (or select_connect_or_cancel() to race it with the
// drain), then GrpcClientChannel::start("/dataplane.proto.v1.DataPlaneService/OpenChannel") on a
// Grpc result, or WebSocketChannel::take() on a WebSocket one.
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "fabric/auth/client_auth.h"
#include "fabric/config/client.h"
#include "fabric/transport/endpoint.h"
#include "fabric/transport/error.h"
#include "fabric/transport/retry.h"
#include "fabric/transport/tls_config.h"
#include "net/connector.h"
#include "net/grpc/client.h"
#include "net/ws/websocket.h"
#include "rt/clock.h"
#include "rt/drain.h"

namespace parlanx::fabric::transport {

/// A connected gRPC channel with its request layers: every call carries the configured headers
/// and the credential of `auth` (replacing headers of the same names the call brings). When a
/// credential should go out and none can be had, the call goes without it and a warning is
/// logged once, until a credential is attached again. Copies share the channel.
class GrpcClientChannel {
 public:
  /// An unconnected channel; real ones come from connect().
  GrpcClientChannel() = default;
  GrpcClientChannel(net::grpc::Channel channel, auth::ClientAuth auth);

  boost::asio::awaitable<std::expected<net::grpc::ClientCall, net::grpc::Status>> start(
      std::string path, net::grpc::CallOptions options);
  boost::asio::awaitable<std::expected<net::grpc::UnaryResult, net::grpc::Status>> unary(
      std::string path, std::string request, net::grpc::CallOptions options);

  /// metadata_for is what a call with `metadata` sends: the layers applied.
  net::grpc::Metadata metadata_for(net::grpc::Metadata metadata) const;

  net::grpc::Channel& channel() { return state_->channel; }
  const auth::ClientAuth& auth() const { return state_->auth; }
  bool ready() const { return state_->channel.ready(); }
  void close() { state_->channel.close(); }
  boost::asio::awaitable<void> shutdown() { return state_->channel.shutdown(); }

 private:
  struct State {
    net::grpc::Channel channel;
    auth::ClientAuth auth;
    mutable std::atomic<bool> warned{false};
  };
  std::shared_ptr<State> state_;
};

/// The upgraded WebSocket of a WebSocket connect, taken out once by its consumer.
class WebSocketChannel {
 public:
  WebSocketChannel(std::unique_ptr<net::ws::WebSocket> socket, std::optional<std::string> local,
                   std::optional<std::string> remote);
  /// take moves the socket out; null when it was taken already.
  std::unique_ptr<net::ws::WebSocket> take();
  const std::optional<std::string>& local_address() const { return local_; }
  const std::optional<std::string>& remote_address() const { return remote_; }

 private:
  std::mutex mu_;
  std::unique_ptr<net::ws::WebSocket> socket_;
  std::optional<std::string> local_;
  std::optional<std::string> remote_;
};

using ClientChannel = std::variant<GrpcClientChannel, std::shared_ptr<WebSocketChannel>>;

/// One WebSocket connect attempt (the WebSocket transport's): the upgraded connection, or the
/// ConfigError that ended it.
using WebSocketAttempt = std::function<
    boost::asio::awaitable<std::expected<std::shared_ptr<WebSocketChannel>, ConfigError>>(
        const config::ClientConfig&, const WebSocketEndpoint&)>;

struct ConnectOptions {
  rt::Clock* clock = nullptr;  // null: rt::system_clock()
  /// The connect as a whole ends by this time (see RetryOptions).
  std::optional<rt::TimePoint> deadline;
  /// A number in [0, 1) for the backoff's jitter; unset: a secure per-thread generator.
  std::function<double()> random;
  /// The WebSocket branch's attempt; without one a WebSocket endpoint fails with
  /// WebSocketClientUnsupportedTransport.
  WebSocketAttempt websocket_attempt;
  /// The largest message a gRPC channel accepts from the server (a WebSocket attempt has its
  /// own: see websocket_attempt_with).
  std::size_t max_message_size = 4 * 1024 * 1024;
};

/// connect runs validate() first, then dispatches on the endpoint: "ws"/"wss" to
/// connect_websocket, anything else to connect_grpc.
boost::asio::awaitable<std::expected<ClientChannel, ConfigError>> connect(
    const config::ClientConfig& config, ConnectOptions options);

/// connect_grpc: GrpcChannelUnsupportedTransport, MissingEndpoint, the header map, the URI,
/// the scheme (http and https; unix: UnixSocketUnsupported; others: InvalidEndpointScheme),
/// the channel settings, the TLS configuration (for http and https alike), then the attempts,
/// then the credential (AuthConfigError / AuthError).
boost::asio::awaitable<std::expected<GrpcClientChannel, ConfigError>> connect_grpc(
    const config::ClientConfig& config, ConnectOptions options);

/// connect_websocket: WebSocketClientUnsupportedTransport for another endpoint, the WebSocket
/// endpoint, then the attempts under the same retry rule.
boost::asio::awaitable<std::expected<std::shared_ptr<WebSocketChannel>, ConfigError>>
connect_websocket(const config::ClientConfig& config, ConnectOptions options);

/// build_tcp_connector: the plain TCP connector of a configuration (its connect timeout when at
/// least 1 ms, its TCP keep-alive; TCP_NODELAY, so small messages are not held back).
std::shared_ptr<net::Connector> build_tcp_connector(boost::asio::any_io_executor ex,
                                                    const config::ClientConfig& config,
                                                    rt::Clock* clock);

/// build_grpc_channel: one attempt over `connector` (TLS put on it for https targets when a
/// configuration is given, `server_name` in place of the host); every failure is a
/// TransportError carrying the cause.
boost::asio::awaitable<std::expected<net::grpc::Channel, ConfigError>> build_grpc_channel(
    const ChannelEndpoint& endpoint, const std::optional<ClientTlsConfig>& tls,
    std::shared_ptr<net::Connector> connector, const config::ClientConfig& config);

/// channel_attempt: one gRPC attempt: DEBUG "Attempting to create gRPC channel" with `uri`, the
/// proxy decision, the tunnel when a proxy applies, then build_grpc_channel.
boost::asio::awaitable<std::expected<net::grpc::Channel, ConfigError>> channel_attempt(
    const ChannelEndpoint& endpoint, const std::optional<ClientTlsConfig>& tls,
    std::shared_ptr<net::Connector> tcp, const config::ClientConfig& config);

/// What select_connect_or_cancel gives: the connect's result, or the drain's hold when the
/// drain began first (the connect is then abandoned).
struct Connected {
  std::expected<ClientChannel, ConfigError> result;
};
struct Drained {
  rt::DrainSignal::Holder hold;
};
using ConnectOrDrain = std::variant<Connected, Drained>;

boost::asio::awaitable<ConnectOrDrain> select_connect_or_cancel(const config::ClientConfig& config,
                                                                rt::DrainSignal drain,
                                                                ConnectOptions options);

}  // namespace parlanx::fabric::transport
