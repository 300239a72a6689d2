#pragma once
// The fabric's WebSocket server from settings: the accept loop admits connections under two
// caps (connections in set-up, and live WebSockets), and each admitted connection runs its own
// set-up task: TLS within a time limit, then the HTTP upgrade within another, through the
// authentication of the settings (Basic; or the query-token layer, JWT validation and the
// policy), the path check and the upgrade checks; an upgraded WebSocket goes to the accept
// handler. A connection is in set-up until its client's first message is in, and that message
// is held to a small size.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "fabric/transport/error.h"
#include "fabric/transport/server.h"
#include "net/ws/websocket.h"
#include "rt/cancellation.h"
#include "rt/clock.h"
#include "rt/drain.h"
#include "rt/join_set.h"
#include "rt/owner.h"

namespace parlanx::fabric::transport {

/// A WebSocket the server accepted, with the client's and the server's addresses ("ip:port").
/// `live_slot` is the connection's place under the cap on live WebSockets: whoever runs the
/// connection keeps it until the connection is over.
struct AcceptedWebSocket {
  net::ws::WebSocket socket;
  std::string remote_address;
  std::optional<std::string> local_address;
  std::shared_ptr<void> live_slot;
};

/// The accept handler: it takes the WebSocket over. The connection's place under the set-up cap
/// goes with the WebSocket until its client's first message has been read whole (or the
/// WebSocket is gone), so that connections that have not said who they are stay within the cap.
using WebSocketAcceptHandler = std::function<boost::asio::awaitable<void>(AcceptedWebSocket)>;

struct WebSocketServerOptions {
  rt::Clock* clock = nullptr;  // null: rt::system_clock()
  rt::Duration tls_handshake_timeout = std::chrono::seconds(10);
  rt::Duration http_upgrade_timeout = std::chrono::seconds(10);
  /// The largest message accepted from a client.
  std::size_t max_message_size = net::ws::kDefaultMaxMessageSize;
  /// The largest first message accepted from a client (0: as any other): a link opens with a
  /// short negotiation, and until then nothing is known of the client that sends it.
  std::size_t max_first_message_size = 64 * 1024;
  /// WebSockets handed over and not yet closed; a client beyond them is closed at accept.
  std::size_t max_live_connections = 16384;
};

/// websocket_connection_cap is the cap on connections in set-up: max_concurrent_streams when
/// set (0 counts as 1), else 1024.
std::size_t websocket_connection_cap(const ServerConfig& config);

/// A running WebSocket server: its token (cancelling it stops the accept loop), its bound
/// address, and the end of its accept loop.
class WebSocketServerHandle {
 public:
  struct State;
  /// An empty handle; real ones come from start_websocket_server().
  WebSocketServerHandle() = default;
  explicit WebSocketServerHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  const rt::CancellationToken& token() const;
  const std::string& local_address() const;
  /// stopped completes once the accept loop has stopped, closed the listener and ended the
  /// connections it started.
  boost::asio::awaitable<void> stopped() const;

 private:
  std::shared_ptr<State> state_;
};

/// start_websocket_server: the endpoint (a ws or wss URL: WebSocketServerUnsupportedTransport
/// otherwise; UriParse, EndpointParse for a host that is no IP address), TLS for wss
/// (WebSocketServerTlsMissing without a certificate, WebSocketServerTlsUnexpected with one on
/// ws), Bind, the authentication (AuthConfigError); then the accept loop starts on the
/// caller's executor as a task of `owner` (the object that runs the server), which joins it;
/// a loop its owner stops before its end has stopped too. It stops on `drain` or on the
/// handle's token. On a drain, connections in
/// set-up get the time their set-up may take (the TLS and upgrade time limits) before they are
/// stopped; on the token they are stopped at once. Once stopped() completes, none of them runs.
boost::asio::awaitable<std::expected<WebSocketServerHandle, ConfigError>> start_websocket_server(
    const ServerConfig& config, WebSocketAcceptHandler handler, rt::DrainSignal drain,
    rt::Owner owner, WebSocketServerOptions options = {});

}  // namespace parlanx::fabric::transport
