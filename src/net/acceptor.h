#pragma once
// The accept side: a listening socket's connections handed out as ByteStreams, after a TLS
// handshake when the server uses TLS. Handshakes run concurrently, each within a time limit; a
// connection whose handshake fails or runs too long is dropped and never handed out.
#include <functional>
#include <memory>
#include <optional>

#include "net/tcp.h"
#include "net/tls/context.h"
#include "rt/clock.h"

namespace parlanx::net {

struct AcceptOptions {
  std::optional<tls::TlsContext> tls;
  rt::Duration handshake_timeout = std::chrono::seconds(10);
  /// At most this many TLS handshakes run at once (0: no limit); while they all run, accepting
  /// waits and new connections queue in the listen backlog.
  std::size_t max_handshakes = 0;
  rt::Clock* clock = nullptr;  // null: rt::system_clock()
  bool nodelay = true;
};

using ConnectionHandler = std::function<void(std::unique_ptr<ByteStream>)>;

/// accept_loop accepts until the listener is closed or the loop is cancelled, handing each ready
/// connection to `on_connection` (from the acceptor's executor). Handshakes run as the loop's own
/// tasks: when it ends, those still in progress are stopped and joined before it returns. Returns
/// the error that ended it (operation_aborted after a close or a cancellation).
boost::asio::awaitable<std::error_code> accept_loop(boost::asio::ip::tcp::acceptor& acceptor,
                                                    AcceptOptions options,
                                                    ConnectionHandler on_connection);

}  // namespace parlanx::net
