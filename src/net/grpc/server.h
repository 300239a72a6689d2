#pragma once
// The gRPC server: HTTP/2 only (prior knowledge on clear text, ALPN "h2" under TLS), serving
// connections that an acceptor hands it.
//
// Each call passes a chain of handlers built once, at start: layers (authentication, policy, ...)
// that may answer the call alone or hand it on with typed data attached to its context, and at
// the end the service, usually a Router of method handlers by path. The last layer wrapped sees
// a call first.
//
// Every connection, call and timer the server starts lives in its join sets. shutdown drains
// (accepting stops, every connection is sent GOAWAY and closes once its calls are done), waits
// up to a grace period, cancels what is left (connections closed, handlers cancelled) and joins,
// so nothing the server started outlives it.
//
// Handlers work on raw message bytes; the codec is theirs.
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/acceptor.h"
#include "net/grpc/connection_vouch.h"
#include "net/grpc/framing.h"
#include "net/grpc/status.h"
#include "net/request_context.h"
#include "net/stream.h"
#include "rt/clock.h"

namespace parlanx::net::grpc {

namespace detail {
struct CallState;
class ServerConnection;
}  // namespace detail

/// What a request carries before its body, as every handler of the chain sees it.
struct RequestHead {
  std::string method;              // ":method", "POST" for gRPC
  std::string path;                // ":path", "/package.Service/Method"
  std::string authority;           // ":authority"
  std::string scheme;              // ":scheme"
  Metadata metadata;               // every other header, in order
  std::string remote_address;      // "ip:port" ("[ip]:port" for IPv6)
  std::optional<TlsPeerInfo> tls;  // the connection's TLS session; nullopt on clear text
};

/// A raw HTTP answer with an empty body, such as 401 with www-authenticate or 403, given by a
/// layer before anything else was sent for the call.
struct HttpReply {
  int status = 401;
  Metadata headers;  // for example {"www-authenticate", "Basic"}
};

/// How a handler ends a call: a gRPC status (with trailers; trailers-only when nothing was sent
/// before it), or a raw HTTP answer.
using Reply = std::variant<Status, HttpReply>;

/// One call as the chain sees it. Used on the connection's strand (where handlers run).
class ServerCall {
 public:
  ServerCall(std::shared_ptr<detail::CallState> state,
             std::shared_ptr<detail::ServerConnection> conn, RequestHead head);
  ~ServerCall();
  ServerCall(const ServerCall&) = delete;
  ServerCall& operator=(const ServerCall&) = delete;

  const RequestHead& head() const { return head_; }
  /// context holds what layers attached to this call, each value under its own type.
  RequestContext& context() { return context_; }
  const RequestContext& context() const { return context_; }
  /// deadline from the request's grpc-timeout, if it had one.
  std::optional<rt::TimePoint> deadline() const { return deadline_; }
  /// connection_vouch: the handle by which the service vouches for the call's connection (see
  /// ServerOptions::unvouched_idle); it may outlive the call.
  ConnectionVouch connection_vouch() const;
  /// connection_progress: what tells, from any thread and after the call too, how many bytes the
  /// peer's TCP has acknowledged of the call's connection (ByteStream::bytes_acknowledged);
  /// nullopt once the connection is gone, or when its stream cannot tell.
  std::function<std::optional<std::uint64_t>()> connection_progress() const;
  /// connection_reset: what resets the call's connection (ByteStream::reset), from any thread
  /// and after the call too; every call on it ends.
  std::function<void()> connection_reset() const;

  /// read yields the next request message, nullopt at the end of the request stream or when the
  /// call was cancelled, or the status that ends the call (a message over the size limit,
  /// a compressed message, a body cut inside a message).
  boost::asio::awaitable<std::expected<std::optional<std::string>, Status>> read();
  /// try_read is read without waiting: the next request message when one is received and
  /// waiting; nullopt otherwise (read then tells what comes).
  std::optional<std::string> try_read();
  /// try_read_into is try_read into `out`: true with the message there, the storage `out` had
  /// kept by the call for a later message; false, `out` untouched, when none is waiting.
  bool try_read_into(std::string& out);

  /// add_initial_metadata adds a response header; effective until the first write.
  void add_initial_metadata(std::string name, std::string value);
  /// add_trailing_metadata adds a trailer sent with the status (after the status's own).
  void add_trailing_metadata(std::string name, std::string value);
  /// write sends one response message (the response head first). Waits while too much is queued.
  /// false when the call is over (cancelled by the client, deadline passed, connection gone).
  boost::asio::awaitable<bool> write(std::string_view message) {
    return write_framed(message, nullptr);
  }
  /// write sends `body` as one response message, written straight into the send buffer;
  /// `body` must outlive the await.
  boost::asio::awaitable<bool> write(const MessageBody& body);
  /// try_write is write without waiting: true once `body` is queued. False when write would
  /// wait or the call is over (write then tells which).
  bool try_write(const MessageBody& body);

  /// cancelled tells whether the client reset the call, or its deadline or connection ended it.
  bool cancelled() const;
  /// until_cancelled waits until cancelled() holds.
  boost::asio::awaitable<void> until_cancelled();

  /// finish ends the call with `reply`; the server calls it with what the chain returned.
  void finish(const Reply& reply);
  void set_deadline(rt::TimePoint d) { deadline_ = d; }

 private:
  // The one writer of both forms: `body` when given, else `message`.
  boost::asio::awaitable<bool> write_framed(std::string_view message, const MessageBody* body);
  std::shared_ptr<detail::CallState> state_;
  std::shared_ptr<detail::ServerConnection> conn_;
  RequestHead head_;
  RequestContext context_;
  Metadata initial_;
  Metadata trailing_;
  std::optional<rt::TimePoint> deadline_;
};

/// One link of the request chain: a layer or the service at its end. Built once and shared by
/// every call, so handle() runs for many calls at once: what it keeps is read-only, or guarded.
class Handler {
 public:
  virtual ~Handler() = default;
  /// handle serves `call` and says how it ends. A layer either answers alone (a Status or an
  /// HttpReply, without calling the next handler) or attaches what it found to call.context()
  /// and returns what the next handler returns.
  virtual boost::asio::awaitable<Reply> handle(ServerCall& call) const = 0;
};

/// A layer owns the next handler of the chain; pass() hands a call on to it.
class Layer : public Handler {
 public:
  explicit Layer(std::unique_ptr<const Handler> next) : next_(std::move(next)) {}

 protected:
  boost::asio::awaitable<Reply> pass(ServerCall& call) const { return next_->handle(call); }

 private:
  std::unique_ptr<const Handler> next_;
};

/// A method's handler, run by the Router for the calls on its path.
using MethodHandler = std::function<boost::asio::awaitable<Status>(ServerCall&)>;

/// unary_handler adapts a function of one request message to a MethodHandler. The function
/// returns the response message or the status that ends the call; it may add response metadata.
using UnaryFn = std::function<boost::asio::awaitable<std::expected<std::string, Status>>(
    std::string request, ServerCall& call)>;
MethodHandler unary_handler(UnaryFn fn);

/// The usual end of the chain. It routes by path: exact paths first, then the longest matching
/// prefix, then the fallback (which answers status 12, Unimplemented, with an empty body unless
/// replaced). A call to an exact path with compressed content is refused before its handler
/// runs (status 12, with grpc-accept-encoding "identity"); a call to any other path goes to
/// its prefix handler or the fallback whatever its compression.
class Router final : public Handler {
 public:
  Router();
  void add(std::string path, MethodHandler handler);
  void add_prefix(std::string prefix, MethodHandler handler);
  void set_fallback(MethodHandler handler);
  const MethodHandler& find(std::string_view path) const;

  boost::asio::awaitable<Reply> handle(ServerCall& call) const override;

 private:
  std::map<std::string, MethodHandler, std::less<>> exact_;
  std::map<std::string, MethodHandler, std::less<>> prefixes_;
  MethodHandler fallback_;
};

struct ServerOptions {
  /// Requests of one connection being served at once; more wait for a free slot.
  std::optional<std::uint32_t> max_concurrent_requests;
  /// HTTP/2 SETTINGS_MAX_CONCURRENT_STREAMS, announced to every client: streams a connection
  /// may have open at once. A stream past it is refused (REFUSED_STREAM; a client that goes on
  /// regardless loses the connection), with a warning at most once a second.
  std::uint32_t max_concurrent_streams = 100;
  /// A connection that has opened no stream this long after the server took it over is closed.
  std::optional<rt::Duration> first_stream_timeout;
  /// A connection that no call has vouched for (ServerCall::connection_vouch) is closed once it
  /// has had no open stream this long, counted from the end of its last one. Unset: never. Set
  /// for a service whose calls vouch: until one has, a connection that opened a stream is still
  /// one the acceptor may close to make room when descriptors run short (SetupSlot::await_vouch).
  std::optional<rt::Duration> unvouched_idle;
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
  /// With unvouched_idle set: the first message of a call opened while no call has vouched for
  /// its connection may be at most this long (a longer one ends the call, OUT_OF_RANGE, before
  /// it is stored); the call's later messages, and calls opened once one has vouched, have
  /// max_receive_message alone.
  std::size_t max_unvouched_first_message = 64 * 1024;
  rt::Clock* clock = nullptr;  // null: rt::system_clock()
};

class Server {
 public:
  /// A server of `service` (the chain's outermost handler). Its own tasks that belong to no
  /// connection run on `executor`.
  Server(std::shared_ptr<const Handler> service, ServerOptions options,
         boost::asio::any_io_executor executor);
  /// Cancels whatever still runs and does not wait: shutdown() first to know it has ended.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// serve_connection serves one connection and waits for its end. The connection runs on a
  /// strand of the stream's executor, as one of the server's tasks.
  boost::asio::awaitable<void> serve_connection(std::unique_ptr<ByteStream> stream);

  /// serve accepts on `listener` (TLS per `accept`) and serves every connection, until the
  /// listener is closed, the operation is cancelled or shutdown() begins; connections still open
  /// keep running until shutdown() or their end. A connection stays in set-up (see
  /// AcceptOptions::max_in_setup) until it opens its first stream, and with unvouched_idle set
  /// it stays unproven until a call vouches for it. Returns the error that ended accepting.
  boost::asio::awaitable<std::error_code> serve(boost::asio::ip::tcp::acceptor& listener,
                                                AcceptOptions accept);

  /// shutdown drains: serve() stops accepting and every connection is sent a graceful GOAWAY, so
  /// calls in progress finish and new ones are refused. Once every connection and call has
  /// ended, or `grace` has passed on the server's clock, whatever is left is cancelled:
  /// connections close at once and handlers are cancelled. Completes when every task of the
  /// server has ended; connections handed in later are closed at once.
  boost::asio::awaitable<void> shutdown(rt::Duration grace);

  /// num_connections is the number of connections being served.
  std::size_t num_connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace parlanx::net::grpc
