#pragma once
// The gRPC client: a channel holds at most one HTTP/2 connection at a time, opened through a
// caller-supplied connector, and runs unary, server-streaming and bidirectional calls on it.
// The first connection is made by connect(); when it ends (the server went away, closed it or
// sent GOAWAY), the next call opens a new one, and fails with that attempt's error if it fails.
// Messages are raw bytes; the codec is the caller's.
//
// Calls may be made from any executor; a caller on the current connection's own (executor())
// avoids a hop per operation.
//
// The coroutine functions here take no defaulted class-type arguments: g++ 12 mishandles such
// temporaries when they live across a co_await, so the short forms are separate overloads.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/connector.h"
#include "net/error.h"
#include "net/grpc/framing.h"
#include "net/grpc/status.h"
#include "rt/clock.h"

namespace parlanx::net::grpc {

namespace detail {
class ClientConnection;
struct CallState;
struct ChannelCore;
}  // namespace detail

struct ChannelOptions {
  /// Bounds the connector's call plus the HTTP/2 set-up.
  std::optional<rt::Duration> connect_timeout;
  /// Bounds the wait for each response head (a response that has begun is not cut off).
  std::optional<rt::Duration> request_timeout;
  /// At most `count` calls start per `period`; further calls wait for the next period.
  std::optional<std::pair<std::uint64_t, std::chrono::seconds>> rate_limit;
  /// Requests are addressed to this "scheme://authority" instead of the target's.
  std::optional<std::string> origin;
  /// HTTP/2 keep-alive pings.
  std::optional<rt::Duration> keepalive_interval;
  rt::Duration keepalive_timeout = std::chrono::seconds(20);
  bool keepalive_while_idle = false;
  std::size_t max_receive_message = 4 * 1024 * 1024;
  /// The request queue: calls waiting for the rate limit or a connection. A call past it waits
  /// for a place (at least 1).
  std::size_t buffer_size = 1024;
  std::string user_agent = "parlanx-grpc/0.1";
  rt::Clock* clock = nullptr;  // null: rt::system_clock()
};

struct CallOptions {
  Metadata metadata;
  /// The call's deadline, sent as grpc-timeout; when it passes the call ends with
  /// DeadlineExceeded.
  std::optional<rt::Duration> timeout;
};

/// A call in progress. Reads and writes may run concurrently (one reader, one writer).
class ClientCall {
 public:
  /// An empty call object; real ones come from Channel::start().
  ClientCall() = default;
  ClientCall(std::shared_ptr<detail::CallState> state,
             std::shared_ptr<detail::ClientConnection> conn);
  ~ClientCall();
  ClientCall(ClientCall&&) noexcept;
  ClientCall& operator=(ClientCall&&) noexcept;

  /// write sends one request message; false when the call is over (read its status with
  /// finish()). Waits while too much is queued.
  boost::asio::awaitable<bool> write(std::string_view message);
  /// write sends `body` as one request message, written straight into the send buffer when on
  /// the connection's strand; `body` must outlive the await.
  boost::asio::awaitable<bool> write(const MessageBody& body);
  /// try_write is write without waiting, on the connection's strand only: true once `body` is
  /// queued. False when write would wait or hop to the strand, or the call is over (write
  /// then tells which).
  bool try_write(const MessageBody& body);
  /// writes_done ends the request stream.
  boost::asio::awaitable<void> writes_done();
  /// headers waits for the response head and yields its metadata (empty for a trailers-only
  /// answer).
  boost::asio::awaitable<Metadata> headers();
  /// read yields the next response message, or nullopt when there are no more (finish() then
  /// gives the status).
  boost::asio::awaitable<std::optional<std::string>> read();
  /// try_read is read without waiting, on the connection's strand only: the next response
  /// message when one is received and waiting; nullopt otherwise (read then tells what comes).
  std::optional<std::string> try_read();
  /// try_read_into is try_read into `out`: true with the message there, the storage `out` had
  /// kept by the call for a later message; false, `out` untouched, when none is waiting.
  bool try_read_into(std::string& out);
  /// finish waits for the call's end and yields its status with the trailing metadata.
  boost::asio::awaitable<Status> finish();
  /// cancel resets the call; its status becomes Cancelled.
  boost::asio::awaitable<void> cancel();
  /// executor is the strand of the call's connection: a task running there reads and writes
  /// the call without a hop to another strand.
  boost::asio::any_io_executor executor() const;

 private:
  void abandon();
  std::shared_ptr<detail::CallState> state_;
  std::shared_ptr<detail::ClientConnection> conn_;
};

struct UnaryResult {
  std::string message;
  Metadata headers;
  Metadata trailers;
};

class Channel {
 public:
  /// An unconnected channel (ready() is false); a real one comes from connect().
  Channel() = default;

  /// connect opens the connection to `target_uri` ("http://host:port" or "https://host:port")
  /// through `connector`, and waits until HTTP/2 is set up (the server's settings came). A
  /// connector's error is kept as it is; a peer that does not speak HTTP/2 is an Http2 error;
  /// a connect_timeout that passes is a Timeout error. Later connections are made the same way.
  static boost::asio::awaitable<std::expected<Channel, NetError>> connect(
      std::shared_ptr<Connector> connector, std::string target_uri, ChannelOptions options);

  /// executor is the strand of the current connection: calls made from it avoid a hop.
  boost::asio::any_io_executor executor() const;
  /// ready tells whether the current connection takes calls; false once it has ended (the next
  /// call then opens another) and after close().
  bool ready() const;
  /// failure is why the current connection ended, when it ended with an error.
  std::optional<NetError> failure() const;

  /// start opens a call on `path` ("/package.Service/Method"), on a new connection when the
  /// current one has ended. Fails with Unavailable after close(), or when that connection
  /// cannot be made (with its error).
  boost::asio::awaitable<std::expected<ClientCall, Status>> start(std::string path,
                                                                  CallOptions options);
  boost::asio::awaitable<std::expected<ClientCall, Status>> start(std::string path);

  /// unary sends one message and yields the one response, or the status that ended the call.
  boost::asio::awaitable<std::expected<UnaryResult, Status>> unary(std::string path,
                                                                   std::string request,
                                                                   CallOptions options);
  boost::asio::awaitable<std::expected<UnaryResult, Status>> unary(std::string path,
                                                                   std::string request);

  /// close ends the channel: its connection closes at once, calls in progress end with
  /// Unavailable and later calls fail so. The connection's tasks (its loops, keep-alive, the
  /// calls' timers) end soon after.
  void close();
  /// abort is close() that resets the channel's connections (ByteStream::reset): the server
  /// learns of the end at once, not after what this side still had queued for it.
  void abort();
  /// bytes_acknowledged: what the server's TCP has acknowledged of the channel's connections so
  /// far, together (ByteStream::bytes_acknowledged): a number that moves while the server reads.
  /// Nullopt when no connection can tell. Any thread.
  std::optional<std::uint64_t> bytes_acknowledged() const;
  /// shutdown closes the channel and waits until every task of its connections has ended.
  boost::asio::awaitable<void> shutdown();

 private:
  explicit Channel(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ChannelCore> core_;
};

}  // namespace parlanx::net::grpc
