#pragma once
// The gRPC server: HTTP/2 only (prior knowledge on clear text, ALPN "h2" under TLS), serving
// connections that an acceptor hands it. Requests pass one layer (which may answer a raw HTTP
// status with an empty body, such as 401 or 403) and then a router of handlers by path, with a
// fallback that answers status 12.
//
// Handlers work on raw message bytes; the codec is theirs.
#include <any>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "net/acceptor.h"
#include "net/grpc/status.h"
#include "net/stream.h"
#include "rt/clock.h"

namespace parlanx::net::grpc {

namespace detail {
struct CallState;
class ServerConnection;
}  // namespace detail

/// What a request carries before its body.
struct RequestHead {
  std::string method;  // ":method", "POST" for gRPC
  std::string path;    // ":path", "/package.Service/Method"
  std::string authority;
  std::string scheme;
  Metadata metadata;  // every other header, in order
  std::string peer;   // the remote address, "ip:port"
  /// Left for layers to pass values (such as verified claims) on to handlers.
  std::any context;
};

/// A raw HTTP answer with an empty body, given by a layer instead of calling the router.
struct HttpReply {
  int status = 401;
  Metadata headers;  // for example {"www-authenticate", "Basic"}
};

/// One call as its handler sees it. Used on the connection's strand (where handlers run).
class ServerCall {
 public:
  explicit ServerCall(std::shared_ptr<detail::CallState> state,
                      std::shared_ptr<detail::ServerConnection> conn, RequestHead head);
  ~ServerCall();
  ServerCall(const ServerCall&) = delete;
  ServerCall& operator=(const ServerCall&) = delete;

  const RequestHead& head() const { return head_; }
  RequestHead& head() { return head_; }
  /// deadline from the request's grpc-timeout, if it had one.
  std::optional<rt::TimePoint> deadline() const { return deadline_; }

  /// read yields the next request message, nullopt at the end of the request stream or when the
  /// call was cancelled, or the status that ends the call (a message over the size limit,
  /// a compressed message, a body cut inside a message).
  boost::asio::awaitable<std::expected<std::optional<std::string>, Status>> read();

  /// add_initial_metadata adds a response header; effective until the first write.
  void add_initial_metadata(std::string name, std::string value);
  /// add_trailing_metadata adds a trailer sent with the status (after the status's own).
  void add_trailing_metadata(std::string name, std::string value);
  /// write sends one response message (the response head first). Waits while too much is queued.
  /// false when the call is over (cancelled by the client, deadline passed, connection gone).
  boost::asio::awaitable<bool> write(std::string_view message);

  /// cancelled tells whether the client reset the call, or its deadline or connection ended it.
  bool cancelled() const;
  /// until_cancelled waits until cancelled() holds.
  boost::asio::awaitable<void> until_cancelled();

  /// finish sends the status; called by the server when the handler returns.
  void finish(const Status& status);
  void set_deadline(rt::TimePoint d) { deadline_ = d; }

 private:
  void send_head();
  std::shared_ptr<detail::CallState> state_;
  std::shared_ptr<detail::ServerConnection> conn_;
  RequestHead head_;
  Metadata initial_;
  Metadata trailing_;
  std::optional<rt::TimePoint> deadline_;
};

using Handler = std::function<boost::asio::awaitable<Status>(ServerCall&)>;
/// A layer before the router: nullopt lets the request through (it may edit the head).
using Layer = std::function<boost::asio::awaitable<std::optional<HttpReply>>(RequestHead&)>;

/// unary_handler adapts a function of one request message to a Handler. The function returns
/// the response message or the status that ends the call; it may add response metadata.
using UnaryFn = std::function<boost::asio::awaitable<std::expected<std::string, Status>>(
    std::string request, ServerCall& call)>;
Handler unary_handler(UnaryFn fn);

/// Routes by path: exact paths first, then the longest matching prefix, then the fallback
/// (which answers status 12, Unimplemented, with an empty body unless replaced).
class Router {
 public:
  Router();
  void add(std::string path, Handler handler);
  void add_prefix(std::string prefix, Handler handler);
  void set_fallback(Handler handler);
  const Handler& find(std::string_view path) const;

 private:
  std::map<std::string, Handler, std::less<>> exact_;
  std::map<std::string, Handler, std::less<>> prefixes_;
  Handler fallback_;
};

struct ServerOptions {
  /// Requests of one connection being served at once; more wait for a free slot.
  std::optional<std::uint32_t> max_concurrent_requests;
  /// HTTP/2 SETTINGS_MAX_FRAME_SIZE (kept within 16 KiB .. 16 MiB - 1).
  std::optional<std::uint32_t> max_frame_size;
  /// HTTP/2 SETTINGS_MAX_HEADER_LIST_SIZE; larger request heads are refused.
  std::optional<std::uint32_t> max_header_list_size;
  /// Keep-alive pings; a ping not acknowledged within the timeout ends the connection.
  std::optional<rt::Duration> keepalive_interval;
  rt::Duration keepalive_timeout = std::chrono::seconds(20);
  /// After this age a connection is sent a graceful GOAWAY.
  std::optional<rt::Duration> max_connection_age;
  std::size_t max_receive_message = 4 * 1024 * 1024;
  rt::Clock* clock = nullptr;  // null: rt::system_clock()
};

class Server {
 public:
  Server(std::shared_ptr<const Router> router, ServerOptions options, Layer layer = {});
  ~Server();

  /// serve_connection runs one connection to its end. It spawns the connection's own work on a
  /// strand of the stream's executor and waits for it.
  boost::asio::awaitable<void> serve_connection(std::unique_ptr<ByteStream> stream);

  /// serve accepts on `listener` (TLS per `accept`) and serves every connection, until the
  /// listener is closed or the operation is cancelled; connections still open keep running until
  /// shutdown() or their end.
  boost::asio::awaitable<std::error_code> serve(boost::asio::ip::tcp::acceptor& listener,
                                                AcceptOptions accept);

  /// shutdown sends a graceful GOAWAY on every open connection: calls in progress finish, new
  /// ones are refused, and each connection closes once idle.
  void shutdown();

  /// num_connections is the number of connections being served.
  std::size_t num_connections() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace parlanx::net::grpc
