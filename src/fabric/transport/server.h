#pragma once
// Fabric gRPC servers from settings: ServerConfig (built by code), the route table, the server
// parameters, the authentication layer, and setup_grpc_server, which binds, loads TLS, builds
// the layer and starts the server's main loop. The loop ends on the component's drain, on the
// server's token, or when serving ends by itself; whichever it is, the token is cancelled and
// the end is reported to the owner (ServerHandle::ended), so a table of running servers never
// keeps a dead one.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "fabric/config/auth.h"
#include "fabric/config/duration.h"
#include "fabric/config/metadata.h"
#include "fabric/config/tls.h"
#include "fabric/transport/error.h"
#include "net/grpc/server.h"
#include "rt/cancellation.h"
#include "rt/clock.h"
#include "rt/drain.h"
#include "rt/join_set.h"
#include "rt/owner.h"

namespace parlanx::fabric::transport {

struct KeepaliveServerParameters {
  config::Duration max_connection_idle = config::Duration::seconds(3600);
  config::Duration max_connection_age = config::Duration::seconds(7200);
  config::Duration max_connection_age_grace = config::Duration::seconds(300);
  config::Duration time = config::Duration::seconds(120);
  config::Duration timeout = config::Duration::seconds(20);
  bool operator==(const KeepaliveServerParameters&) const = default;
};

struct ServerAuthNone {
  bool operator==(const ServerAuthNone&) const = default;
};
/// The authentication of a server's requests: Basic, Jwt, Oidc or None.
using ServerAuthenticationConfig =
    std::variant<config::basic::Config, config::jwt::Config, config::oidc::Config, ServerAuthNone>;

struct ServerConfig {
  std::string endpoint;
  config::TlsServerConfig tls_setting;
  bool http2_only = true;
  std::optional<std::uint32_t> max_frame_size;  // MiB
  std::optional<std::uint32_t> max_concurrent_streams;
  std::optional<std::uint32_t> max_header_list_size;
  std::optional<std::uint64_t> read_buffer_size;
  std::optional<std::uint64_t> write_buffer_size;
  KeepaliveServerParameters keepalive;
  ServerAuthenticationConfig auth = ServerAuthNone{};
  std::optional<config::MetadataMap> metadata;
  bool require_header_mac = true;
  std::uint64_t negotiation_timeout_secs = 5;
  std::uint64_t link_hmac_poll_interval_ms = 1000;
  bool operator==(const ServerConfig&) const = default;
};

/// The printed form "ServerConfig { endpoint: ..., ... }"; secrets are masked (one "*" per
/// byte), metadata entries named like secrets or holding client settings are masked too.
std::string display_text(const ServerConfig& c);
std::string debug_text(const KeepaliveServerParameters& k);
std::string debug_text(const ServerAuthenticationConfig& a);

/// websocket_scheme: the endpoint's text before "://" is exactly "ws" or "wss".
bool websocket_scheme(const ServerConfig& c);

/// One mounted service: every call under "/{name}/" goes to `handler`.
struct GrpcService {
  std::string name;  // the full protobuf service name
  net::grpc::MethodHandler handler;
};
/// build_grpc_routes mounts the services in order; other paths get status 12 with no message.
std::shared_ptr<const net::grpc::Router> build_grpc_routes(std::vector<GrpcService> services);

/// build_grpc_server_settings: the per-connection request limit, the frame size (max_frame_size
/// MiB, which must be 1 to 15: InvalidMaxFrameSize otherwise, checked before it is multiplied),
/// the header-list limit, and the keep-alive interval, ack timeout and maximum age.
std::expected<net::grpc::ServerOptions, ConfigError> build_grpc_server_settings(
    const ServerConfig& c);

/// How a listener carries Basic credentials, for the Basic check's refusal of clear text.
struct ListenerSecurity {
  bool tls = false;
  bool loopback = false;  // every address it listens on is a loopback address
};

/// BasicAuthCheck: the one Basic check of the fabric's servers (gRPC, WebSocket, data plane).
/// The expected "Basic base64(user:password)" is formed once; a request's first Authorization
/// value must equal it byte for byte, compared in constant time.
class BasicAuthCheck {
 public:
  /// make refuses an empty user name or password (AuthConfigError), and a listener that would
  /// carry the credentials in clear text off loopback (BasicAuthWithoutTls).
  static std::expected<BasicAuthCheck, ConfigError> make(const config::basic::Config& c,
                                                         ListenerSecurity listener);
  bool allows(std::optional<std::string_view> authorization) const;

 private:
  explicit BasicAuthCheck(std::string digest) : expected_digest_(std::move(digest)) {}
  std::string expected_digest_;  // SHA-256 of the expected value
};

/// basic_auth_layer: 401 with www-authenticate "Basic" for a request the check refuses.
std::unique_ptr<const net::grpc::Handler> basic_auth_layer(
    BasicAuthCheck check, std::unique_ptr<const net::grpc::Handler> next);

/// build_server_auth_layer puts the layer of `auth` in front of `routes` (None: the routes
/// alone; Basic: basic_auth_layer; Jwt and Oidc: the JWT validation, then the policy check,
/// 401 and 403 answers with empty bodies). Its failures are AuthConfigError. `clock` (null:
/// the system clock) dates the tokens.
std::expected<std::shared_ptr<const net::grpc::Handler>, ConfigError> build_server_auth_layer(
    const ServerAuthenticationConfig& auth, ListenerSecurity listener,
    std::shared_ptr<const net::grpc::Handler> routes, boost::asio::any_io_executor ex,
    rt::Clock* clock = nullptr);

/// How a server's main loop ended.
struct ServerEnd {
  enum class How { Drained, Cancelled, Shutdown, Failed };
  How how = How::Shutdown;
  std::optional<std::string> error;  // Failed: the error with its causes
};

/// What the set-up gives its caller: the server's token (cancelling any copy stops it), the
/// address it listens on, and its end.
class ServerHandle {
 public:
  struct State;
  /// An empty handle; real ones come from setup_grpc_server().
  ServerHandle() = default;
  explicit ServerHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  const rt::CancellationToken& token() const;
  /// local_address is the bound address ("127.0.0.1:40123"), the port the system chose included.
  const std::string& local_address() const;
  /// ended waits for the main loop's end (the listener closed, the connections stopped).
  boost::asio::awaitable<ServerEnd> ended() const;
  /// end is the report once the loop has ended.
  std::optional<ServerEnd> end() const;

 private:
  std::shared_ptr<State> state_;
};

struct ServerSetupOptions {
  rt::Clock* clock = nullptr;  // null: rt::system_clock()
  /// How long connections may finish their calls once the server stops.
  rt::Duration shutdown_grace = std::chrono::seconds(5);
  /// A connection that sends nothing this long after its accept is closed. Until its first
  /// byte it holds no place in set-up, and it is the first to go when descriptors run short.
  rt::Duration first_byte_timeout = std::chrono::seconds(5);
  /// At most this many connections in set-up at once (a TLS handshake, each within
  /// handshake_timeout, or no stream opened yet); the next one to speak waits for a place (see
  /// net::AcceptOptions::max_in_setup).
  std::size_t max_in_setup = 64;
  rt::Duration handshake_timeout = std::chrono::seconds(10);
  /// A connection that opens no stream within this time is closed.
  rt::Duration first_stream_timeout = std::chrono::seconds(10);
  /// A connection that no call vouched for is closed once it has had no open stream this long
  /// (net::grpc::ServerOptions::unvouched_idle); unset: never.
  std::optional<rt::Duration> unvouched_idle;
  /// Streams one connection may have open at once (announced to clients; more are refused).
  std::uint32_t max_concurrent_streams = 100;
  /// The largest request message a call accepts.
  std::size_t max_message_size = 4 * 1024 * 1024;
  /// Called once, from the main loop, when the server has ended (whatever ended it).
  std::function<void(const ServerEnd&)> on_end;
};

/// setup_grpc_server: DEBUG "server configured: setting it up" with `self`; then
/// GrpcServerUnsupportedTransport, MissingEndpoint, UnixSocketUnsupported, EndpointParse, the
/// frame size, TLS (TlsConfig), Bind, the authentication layer (AuthConfigError, the port
/// released again); then the main loop starts on the caller's executor as a task of `owner`
/// (the object that runs the server), which joins it. A loop its owner stops before its end
/// ends the server as Cancelled.
boost::asio::awaitable<std::expected<ServerHandle, ConfigError>> setup_grpc_server(
    const ServerConfig& config, std::shared_ptr<const net::grpc::Handler> routes,
    rt::DrainSignal drain, rt::Owner owner, ServerSetupOptions options);

}  // namespace parlanx::fabric::transport
