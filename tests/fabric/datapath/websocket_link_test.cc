// The WebSocket stream adapter over a loopback TCP pair: the adapter's end in the server role,
// a plain WebSocket in the client role playing the peer.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fabric/datapath/websocket_link.h"
#include "fabric/proto/codec.h"
#include "mesh_fakes.h"
#include "net/tcp.h"
#include "net_test_util.h"
#include "rt/select.h"

namespace parlanx::fabric::datapath::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using net::ws::WebSocket;

std::string encoded(const proto::Message& m) {
  auto bytes = proto::encode_to_bytes(m);
  return std::string(bytes.begin(), bytes.end());
}

// What the link's receive loop saw, item by item: "msg:<payload>", "msg:" for an empty
// message, "status <code>: <text>", and "end".
std::string describe(const std::optional<InboundItem>& item) {
  if (!item) return "end";
  if (*item) {
    const bool untyped = (*item)->message_type.index() == 0;  // the accessors refuse these
    return "msg:" + (!untyped && (*item)->is_publish() ? payload_of(**item) : std::string());
  }
  return "status " + std::to_string(static_cast<int>((*item).error().status.code)) + ": " +
         (*item).error().status.message;
}

class WebSocketLinkTest : public ::testing::Test {
 protected:
  // Connects a loopback pair; bridges its server end under `token_` with `limits`.
  void start(LinkLimits limits = {}) {
    io_.run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
      tcp::socket client(ex);
      auto connecting = client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
      co_await std::move(connecting);
      auto accepting = acceptor.async_accept(asio::use_awaitable);
      tcp::socket server = co_await std::move(accepting);
      net::ws::Settings settings;
      settings.max_message_size = limits.max_message_size;
      ends_ = bridge_websocket_stream(
          ex, loops_,
          std::make_unique<WebSocket>(net::make_tcp_stream(std::move(server)),
                                      net::ws::Role::Server, settings),
          token_, limits);
      peer_ = std::make_unique<WebSocket>(net::make_tcp_stream(std::move(client)),
                                          net::ws::Role::Client);
    }());
  }
  void TearDown() override {
    io_.run([&]() -> asio::awaitable<void> {
      token_.cancel();
      if (peer_) peer_->abort();
      peer_.reset();
      ends_.reset();
      co_return;
    }());
  }

  std::string next() {
    return io_.run([&]() -> asio::awaitable<std::string> {
      auto receiving = ends_->inbound->next();
      auto sleeping = rt::system_clock().sleep(std::chrono::seconds(5));
      auto ev = co_await rt::select(std::move(receiving), std::move(sleeping));
      if (std::holds_alternative<rt::Elapsed>(ev)) co_return "timeout";
      co_return describe(std::get<rt::Received<InboundItem>>(ev).value);
    }());
  }
  void peer_send(net::ws::MessageType type, std::string data) {
    io_.run([&]() -> asio::awaitable<void> {
      auto sending = peer_->send(type, std::move(data));
      auto sent = co_await std::move(sending);
      EXPECT_TRUE(sent.has_value());
    }());
  }
  // What the peer reads next: "binary:<payload of the decoded Message>", "text:...", or the
  // error that ended its reading ("closed <code> <reason>" for the adapter's close frame).
  std::string peer_read() {
    return io_.run([&]() -> asio::awaitable<std::string> {
      auto reading = peer_->read();
      auto got = co_await std::move(reading);
      if (!got) {
        if (auto* c = std::get_if<net::ws::WsError::PeerClosed>(&got.error().kind))
          co_return "closed " + std::to_string(c->code.value_or(0)) + " " + c->reason;
        co_return got.error().text();
      }
      if (got->type == net::ws::MessageType::Text) co_return "text:" + got->data;
      auto m = proto::decode_message(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(got->data.data()), got->data.size()));
      co_return m ? "binary:" + payload_of(*m) : "undecodable";
    }());
  }

  net::testing::IoThread io_;
  rt::JoinSet loops_{io_.executor()};  // the adapter's tasks
  rt::CancellationToken token_;
  std::optional<LinkEnds> ends_;
  std::unique_ptr<WebSocket> peer_;
};

// Binary messages are Messages (an empty one too); one that does not decode is a status and
// reading goes on; the adapter's outbound Messages reach the peer as binary messages.
TEST_F(WebSocketLinkTest, CarriesOneMessagePerBinaryMessage) {
  start();
  peer_send(net::ws::MessageType::Binary, encoded(publish("alice", "one")));
  peer_send(net::ws::MessageType::Binary, "\xff\xff\xff");
  peer_send(net::ws::MessageType::Binary, "");
  peer_send(net::ws::MessageType::Binary, encoded(publish("alice", "two")));
  EXPECT_EQ(next(), "msg:one");
  const std::string status = next();
  EXPECT_EQ(status.rfind("status 3: invalid protobuf payload in websocket frame: ", 0), 0u)
      << status;
  EXPECT_EQ(next(), "msg:");
  EXPECT_EQ(next(), "msg:two");

  io_.run([&]() -> asio::awaitable<void> {
    auto& tx = std::get<ClientChannel>(ends_->outbound).sender;
    auto sending = tx.send(publish("bob", "back"));
    EXPECT_TRUE(co_await std::move(sending));
  }());
  EXPECT_EQ(peer_read(), "binary:back");
}

// The ways a link ends, as the receive loop and the peer see them.
TEST_F(WebSocketLinkTest, EndsOnTextCloseCancellationAndOversizedMessages) {
  enum class How { Text, PeerClose, Cancel, TooBig };
  const struct {
    How how;
    std::vector<std::string> items;  // what the receive loop sees; "" for a status checked below
    std::string status_prefix;
    std::string peer_sees;
  } kCases[] = {
      {How::Text,
       {"status 3: unexpected text websocket frame; binary frames only", "end"},
       "",
       "closed 1003 unsupported data: text frames not accepted"},
      {How::PeerClose, {"end"}, "", "closed 1001 bye"},
      {How::Cancel, {"end"}, "", "closed 1000 "},
      {How::TooBig, {"", "end"}, "status 14: websocket read error: ", "closed 1009 "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.how));
    LinkLimits limits;
    limits.max_message_size = 1024;
    start(limits);
    switch (c.how) {
      case How::Text:
        peer_send(net::ws::MessageType::Text, "hello");
        break;
      case How::PeerClose:
        io_.run([&]() -> asio::awaitable<void> {
          auto closing = peer_->close(1001, "bye");
          co_await std::move(closing);
        }());
        break;
      case How::Cancel:
        token_.cancel();
        break;
      case How::TooBig:
        peer_send(net::ws::MessageType::Binary, encoded(publish("a", std::string(2000, 'x'))));
        break;
    }
    for (const auto& want : c.items) {
      const std::string got = next();
      if (want.empty())
        EXPECT_EQ(got.rfind(c.status_prefix, 0), 0u) << got;
      else
        EXPECT_EQ(got, want);
    }
    EXPECT_EQ(peer_read(), c.peer_sees);
    // Sends on the link fail once the adapter has ended.
    const bool sent = io_.run([&]() -> asio::awaitable<bool> {
      auto& tx = std::get<ClientChannel>(ends_->outbound).sender;
      for (int i = 0; i < 50; ++i) {
        if (tx.is_closed()) co_return false;
        auto sleeping = rt::system_clock().sleep(std::chrono::milliseconds(10));
        co_await std::move(sleeping);
      }
      co_return true;
    }());
    EXPECT_FALSE(sent);
    // Both loops have ended with the link: their owner's join returns.
    io_.run(loops_.join());
    EXPECT_EQ(loops_.size(), 0u);
    TearDown();
    token_ = rt::CancellationToken();
  }
}

}  // namespace
}  // namespace parlanx::fabric::datapath::testing
