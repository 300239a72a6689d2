/*
 * Starts connections through a StartConnection callback, which gets a one-shot sender and drops it
 * once the connection has ended. serve_connection waits on the matching receiver, while serve lets
 * each connection run unwatched and races the accept loop against the drain signal.
 */
#include "net/server_shell.h"

#include "rt/select.h"

namespace parlanx::net {

namespace asio = boost::asio;

asio::awaitable<void> ServerShell::serve_connection(StartConnection start,
                                                    std::unique_ptr<ByteStream> stream) {
  auto [ended_tx, ended] = rt::oneshot<bool>();
  start(std::move(stream), SetupSlot(), std::move(ended_tx));
  co_await ended.recv();
}

asio::awaitable<std::error_code> ServerShell::serve(asio::ip::tcp::acceptor& listener,
                                                    AcceptOptions accept, StartConnection start) {
  ConnectionHandler on_connection = [start = std::move(start)](std::unique_ptr<ByteStream> s,
                                                               SetupSlot slot) {
    // Nobody waits for this connection's end, so the receiver dies with this scope; start still
    // needs a sender to drop.
    auto [ended, unused] = rt::oneshot<bool>();
    start(std::move(s), std::move(slot), std::move(ended));
  };
  // Operands are named: g++ 12 mishandles class-type temporaries that live across a suspension.
  auto accepting = accept_loop(listener, std::move(accept), std::move(on_connection));
  auto draining = drain_.started();
  auto ev = co_await rt::select(std::move(accepting), std::move(draining));
  // An error from the accept loop is passed on unchanged; otherwise the drain began first.
  if (auto* ended = std::get_if<std::error_code>(&ev)) co_return *ended;
  co_return std::make_error_code(std::errc::operation_canceled);
}

}  // namespace parlanx::net
