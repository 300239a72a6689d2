#pragma once
// What the gRPC and HTTP servers share around their connections: the set of connection tasks,
// the drain that stops accepting and tells connections to close, the count of those being
// served, the accept loop that feeds them, and the wait for one handed-in connection's end.
// Each server keeps its own connection task and its own shutdown steps.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/acceptor.h"
#include "net/stream.h"
#include "rt/drain.h"
#include "rt/join_set.h"
#include "rt/oneshot.h"

namespace parlanx::net {

/// Dropped when the connection it was given with has ended.
using ConnectionEnded = rt::OneshotSender<bool>;

/// Starts serving one connection as a task of the shell's set; drops `ended` when it has ended.
using StartConnection =
    std::function<void(std::unique_ptr<ByteStream>, SetupSlot, ConnectionEnded ended)>;

class ServerShell {
 public:
  explicit ServerShell(boost::asio::any_io_executor ex) : connections_(std::move(ex)) {}

  rt::JoinSet& connections() { return connections_; }
  const rt::DrainSignal& drain() const { return drain_; }
  std::atomic<std::size_t>& num_connections() { return num_connections_; }

  /// serve_connection starts `stream` and waits for its end.
  static boost::asio::awaitable<void> serve_connection(StartConnection start,
                                                       std::unique_ptr<ByteStream> stream);

  /// serve accepts on `listener` and starts every connection, until accepting ends (the
  /// listener closed, the operation cancelled: the error that ended it) or the drain begins
  /// (operation_canceled).
  boost::asio::awaitable<std::error_code> serve(boost::asio::ip::tcp::acceptor& listener,
                                                AcceptOptions accept, StartConnection start);

 private:
  rt::JoinSet connections_;
  rt::DrainSignal drain_;
  std::atomic<std::size_t> num_connections_{0};
};

}  // namespace parlanx::net
