#pragma once
// The two opening handshakes over a byte stream, written by hand over the readers of
// handshake.h: the client writes its request exactly as built and checks only what RFC 6455
// makes it check (status 101, Sec-WebSocket-Accept); the server reads requests, lets its caller
// decide on each one, and answers 101 or the caller's refusal.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/http/message.h"
#include "net/stream.h"
#include "net/ws/error.h"
#include "net/ws/handshake.h"
#include "net/ws/websocket.h"
#include "rt/clock.h"

namespace parlanx::net::ws {

/// The default limit of an HTTP head in either handshake.
inline constexpr std::size_t kDefaultMaxHeaderBytes = 64 * 1024;

/// exchange_upgrade writes `request` to `stream` and reads the response head, whatever its
/// status. Bytes read past the head (the first frames after a 101) are appended to
/// `buffered`. Failures: InvalidArgument (a request that cannot be written), Io, EndOfStream
/// (the stream ended before the head), BadHttp.
boost::asio::awaitable<WsResult<ResponseHead>> exchange_upgrade(ByteStream& stream,
                                                                const ClientRequest& request,
                                                                std::size_t max_header_bytes,
                                                                std::string& buffered);

struct ClientOptions {
  std::size_t max_header_bytes = kDefaultMaxHeaderBytes;
  Settings websocket;
};

struct ClientUpgrade {
  WebSocket socket;
  ResponseHead response;
};

/// client_upgrade runs the client's opening handshake on `stream`: exchange_upgrade, then
/// status 101 (else HandshakeStatus), then verify_accept against `request.key`; it yields the
/// client-role WebSocket and the answer's head. The answer's Upgrade, Connection, protocol and
/// extension headers are not examined. It sets no time limit: bound it from outside (with the
/// connect) when one is wanted.
boost::asio::awaitable<WsResult<ClientUpgrade>> client_upgrade(std::unique_ptr<ByteStream> stream,
                                                               const ClientRequest& request,
                                                               ClientOptions options = {});

/// A refusal: an answer with `status`, `headers` and an empty body instead of 101.
struct Refusal {
  int status = 400;
  http::Headers headers;
};

/// The caller's decision on one request, before the upgrade checks: nullopt lets it go on,
/// a Refusal answers it. The hook may change the request (a layer moving a token into a
/// header); the request that was upgraded is handed back with the socket.
using UpgradeHook = std::function<boost::asio::awaitable<std::optional<Refusal>>(UpgradeRequest&)>;

struct ServerOptions {
  std::size_t max_header_bytes = kDefaultMaxHeaderBytes;
  /// Bodies of requests that are answered without an upgrade are read and dropped up to this.
  std::size_t max_body_bytes = 64 * 1024;
  /// The whole HTTP phase (every request, the hook, the answers) must end within this.
  std::optional<rt::Duration> time_limit;
  rt::Clock* clock = nullptr;  // null: rt::system_clock()
  Settings websocket;
};

struct ServerUpgrade {
  WebSocket socket;
  UpgradeRequest request;
};

/// server_upgrade serves the HTTP/1.1 requests of `stream` until one is upgraded. For each
/// request: `hook` decides first (its refusal is answered); then check_upgrade_request (a
/// rejection is answered 400, and one with a reason is logged as the warning "websocket upgrade
/// rejected" with the field `error`); then the 101 answer is written and the server-role
/// WebSocket is yielded. After a refusal the connection stays open for the next request unless
/// the client asked to close it (Refused). Other failures: EndOfStream (the client went away
/// between requests), BadHttp (answered 400, 413 or 431 before the connection ends), Io, and
/// Timeout "websocket HTTP upgrade" when `time_limit` passes (nothing more is written). On any
/// failure the stream is closed.
boost::asio::awaitable<WsResult<ServerUpgrade>> server_upgrade(std::unique_ptr<ByteStream> stream,
                                                               UpgradeHook hook,
                                                               ServerOptions options = {});

}  // namespace parlanx::net::ws
