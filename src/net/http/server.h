#pragma once
// The HTTP server: serves connections that an acceptor hands it (clear text or TLS), HTTP/1.1
// with keep-alive between requests and, when asked for, HTTP/2 (under TLS when ALPN agreed on
// "h2", in clear text when the client opens with the HTTP/2 preface); whole responses or
// server-sent event streams.
//
// Every connection lives in the server's join set. shutdown drains (accepting stops, idle
// connections close, a connection closes after the response in progress), waits up to a grace
// period, cancels what is left and joins, so nothing the server started outlives it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/acceptor.h"
#include "net/http/message.h"
#include "net/stream.h"
#include "rt/clock.h"

namespace parlanx::net::http {

struct ServerOptions {
  /// The largest request body; a larger one is answered 413.
  std::size_t max_body = 16 * 1024 * 1024;
  /// Serve HTTP/2 as well as HTTP/1.1.
  bool http2 = false;
  /// How long a connection may take to send a request head (or, on HTTP/2, its preface) once
  /// the server waits for one, idle keep-alive time included; past it the connection is closed.
  std::optional<rt::Duration> header_timeout;
  /// Connections served at once; one accepted past it is closed at once.
  std::optional<std::size_t> max_connections;
  /// Times shutdown's grace and the request-head limit; null: rt::system_clock().
  rt::Clock* clock = nullptr;
};

/// The answer side of one request, given to the handler. Either respond() once, or
/// start_events(), then send_event() any number of times and end_events().
class Responder {
 public:
  virtual ~Responder() = default;
  /// respond writes a whole response. false when the connection failed.
  virtual boost::asio::awaitable<bool> respond(Response response) = 0;
  /// start_events writes a 200 head for a text/event-stream body (chunked, not cached).
  virtual boost::asio::awaitable<bool> start_events(Headers extra) = 0;
  boost::asio::awaitable<bool> start_events();
  /// send_event writes one event; false once the client has gone.
  virtual boost::asio::awaitable<bool> send_event(const SseEvent& event) = 0;
  /// end_events ends the stream; the connection closes after it.
  virtual boost::asio::awaitable<void> end_events() = 0;
  /// peer is the client's address.
  virtual const std::string& peer() const = 0;
};

/// A handler answers one request. One that returns without answering gets a 500.
using Handler = std::function<boost::asio::awaitable<void>(Request& request, Responder& responder)>;

class Server {
 public:
  /// A server answering with `handler`; its own tasks that belong to no connection run on
  /// `executor`.
  Server(Handler handler, ServerOptions options, boost::asio::any_io_executor executor);
  /// Cancels whatever still runs and does not wait: shutdown() first to know it has ended.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// serve_connection serves requests on `stream` until the client closes it or asks to, as one
  /// of the server's tasks, and waits for that end.
  boost::asio::awaitable<void> serve_connection(std::unique_ptr<ByteStream> stream);

  /// serve accepts on `listener` (TLS per `accept`) and serves each connection on its own, until
  /// the listener is closed, the operation is cancelled or shutdown() begins.
  boost::asio::awaitable<std::error_code> serve(boost::asio::ip::tcp::acceptor& listener,
                                                AcceptOptions accept);

  /// shutdown drains: accepting stops, connections waiting for a request close, and the others
  /// close after the response in progress. Once every connection has ended, or `grace` has
  /// passed, whatever is left is cancelled; completes when every task of the server has ended.
  boost::asio::awaitable<void> shutdown(rt::Duration grace);

  std::size_t num_connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace parlanx::net::http
