#include "net/acceptor.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.h"
#include "net/detail/timeout.h"
#include "net/tls/tls_stream.h"
#include "rt/join_set.h"
#include "rt/semaphore.h"

namespace parlanx::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "parlanx::net::acceptor";

asio::awaitable<void> handshake_then_hand_over(std::unique_ptr<ByteStream> raw,
                                               AcceptOptions options,
                                               std::shared_ptr<ConnectionHandler> on_connection,
                                               std::optional<rt::SemaphorePermit> permit) {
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
  // However the loop ends, even cancelled, its handshakes in progress are stopped and joined.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto handler = std::make_shared<ConnectionHandler>(std::move(on_connection));
  rt::Semaphore handshake_slots(options.max_handshakes);  // outlives the handshakes below
  rt::JoinSet handshakes(acceptor.get_executor());
  std::error_code result;
  for (;;) {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      result = to_std(asio::error::operation_aborted);
      break;
    }
    boost::system::error_code ec;
    tcp::socket socket =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A connection reset by its peer before it was accepted does not end serving.
      if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) continue;
      result = to_std(ec);
      break;
    }
    socket.set_option(tcp::no_delay(options.nodelay), ec);
    auto stream = make_tcp_stream(std::move(socket));
    if (!options.tls) {
      (*handler)(std::move(stream));
      continue;
    }
    std::optional<rt::SemaphorePermit> permit;
    if (options.max_handshakes > 0) {
      try {
        permit.emplace(co_await handshake_slots.acquire());
      } catch (const boost::system::system_error&) {
        result = to_std(asio::error::operation_aborted);
        break;
      }
    }
    handshakes.spawn(
        handshake_then_hand_over(std::move(stream), options, handler, std::move(permit)),
        "tls handshake");
  }
  handshakes.abort_all();
  co_await handshakes.join();
  co_return result;
}

}  // namespace parlanx::net
