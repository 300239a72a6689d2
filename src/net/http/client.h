#pragma once
// The HTTP/1.1 client: one request per connection, opened through a caller-supplied connector
// (which decides on TLS, tunnels and so on), with whole or streamed response bodies. Used for
// JSON-RPC and HTTP+JSON calls, OIDC discovery, key sets and tokens, and long-lived watches.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/connector.h"
#include "net/error.h"
#include "net/http/message.h"
#include "rt/clock.h"

namespace parlanx::net::http {

struct ClientOptions {
  /// Bounds a whole request (connect, send, answer). For a streamed answer it bounds the time
  /// until the response head; the body may then run as long as it lasts.
  std::optional<rt::Duration> timeout;
  /// The largest whole body read; larger answers fail with an Http error.
  std::size_t max_body = 16 * 1024 * 1024;
  std::string user_agent = "parlanx/0.1";
  rt::Clock* clock = nullptr;  // null: rt::system_clock()
};

/// A response whose body is read as it arrives (chunked or not).
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  virtual int status() const = 0;
  virtual const Headers& headers() const = 0;
  /// next yields the next part of the body, nullopt at its end, or the error that cut it.
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, NetError>> next() = 0;
  /// close drops the connection (to end a watch early).
  virtual void close() = 0;
};

class Client {
 public:
  explicit Client(std::shared_ptr<Connector> connector, ClientOptions options = {});

  /// request sends `req` to `url` ("http://host[:port]/path?query" or https). The request
  /// target comes from the URL; Host, User-Agent and Content-Length are filled in when absent.
  /// Any HTTP status is a response; only transport and protocol failures are errors.
  boost::asio::awaitable<std::expected<Response, NetError>> request(std::string url, Request req);

  /// open is request with a streamed body.
  boost::asio::awaitable<std::expected<std::unique_ptr<ResponseStream>, NetError>> open(
      std::string url, Request req);

 private:
  std::shared_ptr<Connector> connector_;
  ClientOptions options_;
};

}  // namespace parlanx::net::http
