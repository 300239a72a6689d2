#include "net/acceptor.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.h"
#include "net/detail/timeout.h"
#include "net/tls/tls_stream.h"

namespace parlanx::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "parlanx::net::acceptor";

asio::awaitable<void> handshake_then_hand_over(std::unique_ptr<ByteStream> raw,
                                               AcceptOptions options,
                                               std::shared_ptr<ConnectionHandler> on_connection) {
  rt::Clock& clock = options.clock ? *options.clock : rt::system_clock();
  std::string peer = raw->peer_address();
  auto r = co_await detail::with_timeout(clock, options.handshake_timeout,
                                         tls::tls_accept(std::move(raw), *options.tls));
  if (!r) {
    log::debug(kTarget, "tls handshake timed out", {{"peer", peer}});
    co_return;
  }
  if (!*r) {
    log::debug(kTarget, "tls handshake failed", {{"peer", peer}, {"error", r->error().text()}});
    co_return;
  }
  log::debug(kTarget, "tls handshake complete",
             {{"peer", peer}, {"group", (**r)->negotiated_group()}});
  (*on_connection)(std::move(**r));
}

}  // namespace

asio::awaitable<std::error_code> accept_loop(tcp::acceptor& acceptor, AcceptOptions options,
                                             ConnectionHandler on_connection) {
  auto handler = std::make_shared<ConnectionHandler>(std::move(on_connection));
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A connection reset by its peer before it was accepted does not end serving.
      if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) continue;
      co_return to_std(ec);
    }
    socket.set_option(tcp::no_delay(options.nodelay), ec);
    auto stream = make_tcp_stream(std::move(socket));
    if (!options.tls) {
      (*handler)(std::move(stream));
      continue;
    }
    asio::co_spawn(acceptor.get_executor(),
                   handshake_then_hand_over(std::move(stream), options, handler), asio::detached);
  }
}

}  // namespace parlanx::net
