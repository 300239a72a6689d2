#include "fabric/datapath/websocket_link.h"

#include <boost/asio/strand.hpp>

#include "fabric/proto/codec.h"
#include "log/log.h"
#include "rt/join_set.h"
#include "rt/select.h"
#include "rt/spawn.h"

namespace parlanx::fabric::datapath {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kWebSocketTarget = "kova_datapath::websocket";

// What both tasks share. The tasks end on the link's token, or when the link's queues go; the
// WebSocket goes (and with it the connection) when the last of the two tasks lets go of it.
struct Bridge {
  std::unique_ptr<net::ws::WebSocket> socket;
  rt::CancellationToken connection;   // the link's: watched, never cancelled here
  rt::CancellationToken adapter;      // cancelled by whichever task ends first
  rt::CancellationToken reader_done;  // the reader has stopped reading
  std::shared_ptr<void> keep;
};

// Names of select branches: the adapter's token (beside the link's), and ends that yield nothing.
struct AdapterStopped {};
struct ReadToEnd {};
struct Finished {};

InboundItem status_item(net::grpc::Code code, std::string message) {
  return std::unexpected(
      LinkStatus{net::grpc::Status::with(code, std::move(message)), std::nullopt});
}

asio::awaitable<void> websocket_read_loop(std::shared_ptr<Bridge> b, InboundWriter inbound) {
  proto::NameMemo names;  // the stream's names, decoded once
  for (;;) {
    auto cancelled = b->connection.cancelled();
    auto stopped = rt::named<AdapterStopped>(b->adapter.cancelled());
    auto reading = b->socket->read();
    auto ev = co_await rt::select(std::move(cancelled), std::move(stopped), std::move(reading));
    if (!std::holds_alternative<net::ws::WsResult<net::ws::Message>>(ev)) break;
    auto& got = std::get<net::ws::WsResult<net::ws::Message>>(ev);
    if (!got) {
      const net::ws::WsError& e = got.error();
      if (e.is<net::ws::WsError::PeerClosed>()) break;  // the WebSocket has answered it
      if (e.is_closed()) {
        log::debug(kWebSocketTarget, "websocket read loop closed by peer");
        break;
      }
      auto sending = inbound.send(
          status_item(net::grpc::Code::Unavailable, "websocket read error: " + e.text()), 0);
      (void)co_await std::move(sending);
      break;
    }
    if (got->type == net::ws::MessageType::Text) {
      log::warn(kWebSocketTarget,
                "received text websocket frame; closing connection with status 1003 (binary "
                "frames only)");
      auto sending =
          inbound.send(status_item(net::grpc::Code::InvalidArgument,
                                   "unexpected text websocket frame; binary frames only"),
                       0);
      (void)co_await std::move(sending);
      auto closing = b->socket->close(net::ws::close_code::kUnsupportedData,
                                      "unsupported data: text frames not accepted");
      (void)co_await std::move(closing);
      break;
    }
    const std::string& data = got->data;
    proto::Message decoded;
    auto merged = proto::merge(decoded,
                               std::span<const std::uint8_t>(
                                   reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
                               names);
    if (!merged) {
      auto sending = inbound.send(
          status_item(net::grpc::Code::InvalidArgument,
                      "invalid protobuf payload in websocket frame: " + merged.error().text()),
          0);
      (void)co_await std::move(sending);
      continue;
    }
    auto delivering = inbound.send(InboundItem(std::move(decoded)), data.size());
    if (!co_await std::move(delivering)) break;  // the receive loop is gone
  }
  b->adapter.cancel();
  b->reader_done.cancel();
}

// Reads and drops what the peer still sends until its close arrives or the stream ends.
asio::awaitable<void> read_to_end(net::ws::WebSocket& socket) {
  for (;;) {
    auto reading = socket.read();
    auto got = co_await std::move(reading);
    if (!got) co_return;
  }
}

asio::awaitable<void> websocket_write_loop(std::shared_ptr<Bridge> b,
                                           rt::Receiver<proto::Message> outbound) {
  bool close = false;
  proto::NameEncodings names;  // the stream's names, written from their kept bytes
  for (;;) {
    // The tokens win over queued messages.
    if (b->connection.is_cancelled() || b->adapter.is_cancelled()) {
      close = true;
      break;
    }
    std::optional<proto::Message> msg;
    if (auto queued = outbound.try_recv()) {
      msg = std::move(*queued);
    } else if (queued.error() == rt::TryRecvError::Closed) {
      break;  // every sender gone: no close frame
    } else {
      auto cancelled = b->connection.cancelled();
      auto stopped = rt::named<AdapterStopped>(b->adapter.cancelled());
      auto receiving = outbound.recv();
      auto ev = co_await rt::select(std::move(cancelled), std::move(stopped), std::move(receiving));
      if (!std::holds_alternative<rt::Received<proto::Message>>(ev)) {
        close = true;
        break;
      }
      msg = std::move(std::get<rt::Received<proto::Message>>(ev).value);
      if (!msg) break;
    }
    std::string bytes;
    {
      const proto::SizedEncoding<proto::Message> encoding(*msg, names);
      bytes.resize(encoding.size());
      (void)encoding.write_to(
          std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
    }
    auto sending = b->socket->send_binary(std::move(bytes));
    auto sent = co_await std::move(sending);
    if (!sent) {
      log::warn(kWebSocketTarget, "websocket write error", {{"error", sent.error().text()}});
      break;
    }
  }
  b->adapter.cancel();
  outbound.close();  // what is still queued is dropped; later sends fail
  if (!close) co_return;
  auto closing = b->socket->close(net::ws::close_code::kNormal, "");
  (void)co_await std::move(closing);  // refused when a close is already on its way
  // The closing handshake: once the reader has stopped, read until the peer's close or the
  // stream's end; the WebSocket bounds the wait by its close timeout.
  auto reader_stopped = b->reader_done.cancelled();
  co_await std::move(reader_stopped);
  auto draining = rt::named<ReadToEnd>(read_to_end(*b->socket));
  auto finishing = rt::named<Finished>(b->socket->finished());
  co_await rt::select(std::move(draining), std::move(finishing));
  auto finished = b->socket->finished();
  co_await std::move(finished);
}

}  // namespace

LinkEnds bridge_websocket_stream(asio::any_io_executor ex, rt::Owner owner,
                                 std::unique_ptr<net::ws::WebSocket> socket,
                                 rt::CancellationToken connection_token, const LinkLimits& limits,
                                 std::shared_ptr<void> keep) {
  auto b = std::make_shared<Bridge>();
  b->socket = std::move(socket);
  b->connection = std::move(connection_token);
  b->keep = std::move(keep);
  // An abort resets the WebSocket's connection: both loops end, the inbound stream with them,
  // and the peer learns of it at once.
  const std::weak_ptr<Bridge> weak(b);
  LinkControl control{[weak] {
                        if (auto bridge = weak.lock()) {
                          bridge->adapter.cancel();
                          bridge->socket->reset();
                        }
                      },
                      [weak]() -> std::optional<std::uint64_t> {
                        if (auto bridge = weak.lock()) return bridge->socket->bytes_acknowledged();
                        return std::nullopt;
                      }};
  auto [writer, inbound] = make_inbound_queue(kWebSocketQueueCapacity, limits);
  auto [tx, rx] = make_outbound_channel<proto::Message>(kWebSocketQueueCapacity, limits);
  // Both loops end on the link's token (the processor cancels it when the link ends) or with
  // the link's queues; their owner joins them. Each runs on a strand of the stream's executor.
  owner.spawn(rt::run_on(asio::make_strand(ex), websocket_read_loop(b, std::move(writer))),
              "websocket read loop");
  owner.spawn(rt::run_on(asio::make_strand(ex), websocket_write_loop(std::move(b), std::move(rx))),
              "websocket write loop");
  return LinkEnds{std::move(inbound), ClientChannel{std::move(tx)},
                  std::nullopt,       std::nullopt,
                  std::nullopt,       std::move(control)};
}

}  // namespace parlanx::fabric::datapath
