// WebSocket connections over loopback TCP: both handshakes between our client and server and
// against a raw peer written here byte by byte, messages, pings, the closing handshake, and a
// peer that breaks the protocol.
#include <gtest/gtest.h>

#include <poll.h>

#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "log/capture.h"
#include "net/connector.h"
#include "net/tcp.h"
#include "net/ws/upgrade.h"
#include "net_test_util.h"
#include "rt/select.h"

namespace parlanx::net::ws {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A blocking socket on the test thread: the peer written by hand. Reads give up after 10 s
// without data.
class RawPeer {
 public:
  // Connects with blocking calls, so io_ never has to be run. The constructor returns once the TCP
  // connection stands and throws if it cannot be made.
  explicit RawPeer(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }
  // Takes the next connection from a listener the test owns and blocks until a client has
  // connected, which makes this peer the server side.
  explicit RawPeer(tcp::acceptor& acceptor) : socket_(io_) { acceptor.accept(socket_); }

  void send(std::string_view bytes) {
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()));
  }

  // recv_until reads until `end` has arrived and returns everything up to and including it.
  std::string recv_until(std::string_view end) {
    // The buffer is searched before the socket is read, so bytes left by an earlier call are used
    // first. What follows `end` stays in buf_: a frame that arrived together with an HTTP head is
    // still there for recv_frame.
    for (;;) {
      if (auto at = buf_.find(end); at != std::string::npos) {
        std::string out = buf_.substr(0, at + end.size());
        buf_.erase(0, at + end.size());
        return out;
      }
      // On a timeout or a closed connection the caller gets whatever had arrived, without `end`,
      // and buf_ is left empty.
      if (!fill()) return std::exchange(buf_, {});
    }
  }
  // A result shorter than n means that the stream ended or went quiet; the erase uses the length
  // really taken for that case.
  std::string recv_exact(std::size_t n) {
    while (buf_.size() < n)
      if (!fill()) break;
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }
  // recv_to_eof reads until the peer closes; true when it did (rather than the time running
  // out).
  bool recv_to_eof(std::string* got = nullptr) {
    // Gathers everything in buf_ until fill fails. Only eof_ tells whether that was the end of the
    // stream or the timeout.
    while (fill()) {
    }
    // This includes bytes that an earlier call read but did not hand out, so the test compares all
    // that was left of the stream.
    if (got) *got = std::exchange(buf_, {});
    return eof_;
  }
  // recv_frame reads one unmasked frame with a short payload.
  std::pair<int, std::string> recv_frame() {
    // Two header bytes give opcode and length: 0x8A 0x06 is opcode 0xA with 6 payload bytes. FIN
    // and the reserved bits are dropped without a check. Opcode -1 means that no whole header
    // came.
    std::string h = recv_exact(2);
    if (h.size() < 2) return {-1, ""};
    // Right for payloads up to 125 bytes. The values 126 and 127 announce a longer length field,
    // which is not read here.
    const std::size_t len = static_cast<std::uint8_t>(h[1]) & 0x7F;
    return {static_cast<std::uint8_t>(h[0]) & 0x0F, recv_exact(len)};
  }

 private:
  // Appends the bytes of one read to buf_. False stands for a timeout, a failed poll or a read
  // error; only a read error touches eof_, so it stays false when the 10 s run out.
  bool fill() {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    char chunk[4096];
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
    if (ec) {
      // A reset counts as the end as well, since TCP may report a peer's close that way when data
      // was still unread.
      eof_ = ec == asio::error::eof || ec == asio::error::connection_reset;
      return false;
    }
    buf_.append(chunk, n);
    return true;
  }

  // Declared before socket_, which is built on it and has to be destroyed first.
  asio::io_context io_;
  tcp::socket socket_;
  std::string buf_;
  bool eof_ = false;
};

// Builds the wire bytes of one frame. A client's frames must be masked and a server's must not, so
// `masked` says which side the raw peer plays. With `fin` false the message goes on in a
// Continuation frame.
std::string peer_frame(Opcode op, std::string_view payload, bool masked, bool fin = true) {
  std::string out;
  append_frame(out, op, payload, masked ? std::optional<MaskKey>(random_mask_key()) : std::nullopt,
               fin);
  return out;
}

// `extra` has to be whole header lines, each ending in CRLF, because the blank line that ends the
// head is added right after it. The key is fixed, so the server's accept value is known
// beforehand.
std::string upgrade_request(std::string_view extra = "") {
  return "GET /ws?x=1 HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\n"
         "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n" +
         std::string(extra) + "\r\n";
}

// The accept value that belongs to the fixed key in upgrade_request. For a client that made a key
// of its own it serves as a wrong answer.
const std::string kRfcAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Futures need a default-constructible value, and a result holding a WebSocket is not one.
template <class T>
asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> op) {
  // The optional starts out empty, which gives the future its default value, and is filled once
  // the operation has finished.
  co_return std::optional<T>(co_await std::move(op));
}

// Waits for a boxed result of the I/O thread (at most 20 s).
template <class T>
T get(std::future<std::optional<T>>& f) {
  // There is no T to return when the operation hangs, so the whole test program stops here instead
  // of going on to the next test.
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "operation did not finish";
    std::abort();
  }
  // Moves the value out of the future, so this can be called once for each future.
  return std::move(*f.get());
}

// Runs the library's coroutines on io_ while the test thread blocks in run or get, or drives a
// RawPeer. Tests build on three helpers: serve starts a server handshake in the background, pair
// joins our own two ends, and raw_upgraded puts a raw client before our server.
class WsSocketTest : public ::testing::Test {
 protected:
  // The listener binds port 0 and the system picks a free one, so the number has to be read back
  // from the socket.
  std::uint16_t port() const { return listener_.local_endpoint().port(); }

  asio::awaitable<std::unique_ptr<ByteStream>> accept() {
    tcp::socket s = co_await listener_.async_accept(asio::use_awaitable);
    co_return make_tcp_stream(std::move(s));
  }

  // server_upgrade on the next connection, running while the test drives the client.
  std::future<std::optional<WsResult<ServerUpgrade>>> serve(UpgradeHook hook = {},
                                                            ServerOptions options = {}) {
    // The coroutine outlives this call: everything it uses is a parameter.
    auto op = [](WsSocketTest* self, UpgradeHook hook,
                 ServerOptions options) -> asio::awaitable<WsResult<ServerUpgrade>> {
      // A client may connect before this runs: the listener is already open and the connection
      // waits in its backlog.
      auto stream = co_await self->accept();
      co_return co_await server_upgrade(std::move(stream), std::move(hook), options);
    };
    // The lambda object is gone when serve returns while the coroutine lives on. That is why the
    // lambda captures nothing and its arguments are moved into the coroutine's own parameters.
    return asio::co_spawn(io_.io(), boxed(op(this, std::move(hook), options)), asio::use_future);
  }

  WsResult<ClientUpgrade> connect_client(ClientOptions options = {}) {
    // Captures are fine here, unlike in serve: run blocks until the coroutine is done, so the
    // lambda outlives it.
    auto op = [this, options]() -> asio::awaitable<WsResult<ClientUpgrade>> {
      auto connector = make_tcp_connector(io_.executor());
      const Target target{"http", "127.0.0.1", port(), true};  // g++ 12: no temporaries in co_await
      auto stream = co_await connector->connect(target);
      // A failed connect is turned into a WsError, so that callers see one error type for
      // connecting and for the handshake.
      if (!stream) co_return std::unexpected(WsError::io(stream.error()));
      ClientRequest request = new_client_request("/ws", "127.0.0.1", "test-agent/1");
      co_return co_await client_upgrade(std::move(*stream), request, options);
    };
    return std::move(*io_.run(boxed(op())));
  }

  // A client and a server connected to each other.
  std::pair<WebSocket, WebSocket> pair(Settings server = {}, Settings client = {}) {
    ServerOptions so;
    so.websocket = server;
    // The server has to be started first. connect_client blocks until the handshake is over, and
    // the answer it waits for comes from this coroutine.
    auto served = serve({}, so);
    ClientOptions co;
    co.websocket = client;
    auto c = connect_client(co);
    EXPECT_TRUE(c.has_value()) << c.error().text();
    auto s = get(served);
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return {std::move(c->socket), std::move(s->socket)};
  }

  // A raw client upgraded by our server: the peer, and the server's side.
  std::pair<std::unique_ptr<RawPeer>, WsResult<ServerUpgrade>> raw_upgraded(ServerOptions so) {
    auto served = serve({}, so);
    auto raw = std::make_unique<RawPeer>(port());
    raw->send(upgrade_request());
    // Takes the 101 answer out of the peer's buffer, so that the next recv_frame starts on a frame
    // and not inside the HTTP head.
    raw->recv_until("\r\n\r\n");
    return {std::move(raw), get(served)};
  }

  // Blocks the test thread until the operation has finished on io_ and hands back its result.
  template <class T>
  T run(asio::awaitable<T> op) {
    return io_.run(std::move(op));
  }

  // Declared before listener_, which uses its executor and so has to be destroyed before it.
  testing::IoThread io_;
  tcp::acceptor listener_ = *bind_listener(io_.executor(), "127.0.0.1:0");
};

TEST_F(WsSocketTest, MessagesBothWays) {
  auto [client, server] = pair();
  // 3,145,745 bytes: too long for the 16-bit length field, so the frame needs the 64-bit one.
  const std::string big(3 * 1024 * 1024 + 17, 'b');
  // Covers both types, empty payloads, a character outside ASCII and zero bytes; the binary text
  // is given its length of 3 because a plain literal would stop at the first zero.
  const std::vector<Message> kMessages = {
      {MessageType::Text, "héllo"}, {MessageType::Binary, std::string("\0\1\2", 3)},
      {MessageType::Binary, ""},    {MessageType::Text, ""},
      {MessageType::Binary, big},
  };
  // Each message goes out through the client, is checked at the server and is sent back from what
  // the server received, so both the masked and the unmasked direction carry the same data.
  for (const auto& m : kMessages) {
    SCOPED_TRACE(m.data.size());
    ASSERT_TRUE(run(client.send(m.type, m.data)).has_value());
    auto got = run(server.read());
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->type, m.type);
    EXPECT_EQ(got->data, m.data);
    // And back, unmasked.
    ASSERT_TRUE(run(server.send(got->type, got->data)).has_value());
    auto back = run(client.read());
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(back->data, m.data);
  }
  // Pings are answered by the reading side and never reach the caller.
  ASSERT_TRUE(run(client.ping("are you there")).has_value());
  // The ping was sent first, so a read that returned it to the caller would fail the comparison
  // below.
  ASSERT_TRUE(run(client.send_text("after the ping")).has_value());
  auto after = run(server.read());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->data, "after the ping");
}

TEST_F(WsSocketTest, StreamedMessagesKeepTheirOrder) {
  // Many messages queued at once are written together; each must still arrive whole, in order.
  auto [client, server] = pair();
  auto payload = [](int i) {
    // Message 100 is 3700 % 3000 = 700 bytes of 'd'. As 37 and 3000 share no factor, the 3000
    // messages take every length from 0 to 2999 once, and a lost or swapped message shows up as a
    // wrong length or fill byte.
    return std::string(static_cast<std::size_t>(i * 37 % 3000), static_cast<char>(i));
  };
  constexpr int kCount = 3000;
  // The sender runs on the I/O thread while the test thread reads, so sending and receiving about
  // 4.5 MB overlap. It uses client and payload by reference, and sending.get() below waits for it
  // before they go.
  auto sending = asio::co_spawn(
      io_.io(),
      [&]() -> asio::awaitable<bool> {
        for (int i = 0; i < kCount; ++i)
          if (!co_await client.send_binary(payload(i))) co_return false;
        co_return true;
      },
      asio::use_future);
  for (int i = 0; i < kCount; ++i) {
    auto m = run(server.read());
    ASSERT_TRUE(m.has_value()) << m.error().text();
    ASSERT_EQ(m->data, payload(i)) << i;
  }
  EXPECT_TRUE(sending.get());
}

TEST_F(WsSocketTest, ACancelledReadLosesNothing) {
  rt::VirtualClock clock;
  auto [client, server] = pair();
  // A read raced against a timer that wins: the connection carries on.
  auto raced = asio::co_spawn(
      io_.io(),
      [&]() -> asio::awaitable<bool> {
        // No message has been sent, so the read cannot finish and the sleep has to win. The losing
        // read is then cancelled in the middle of its wait.
        auto ev = co_await rt::select(server.read(), clock.sleep(1s));
        co_return std::holds_alternative<rt::Elapsed>(ev);
      },
      asio::use_future);
  // The clock may move only once the coroutine sleeps on it; a sleep begun after the advance would
  // wait for a second that never comes. The loop gives it about 2 s of real time.
  for (int i = 0; i < 2000 && clock.num_sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
  clock.advance(1s);
  EXPECT_TRUE(raced.get()) << "the timer won";
  // If the cancelled read had damaged the stream or kept hold of it, this message would not reach
  // the next read.
  ASSERT_TRUE(run(client.send_text("after the race")).has_value());
  auto m = run(server.read());
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->data, "after the race");
}

TEST_F(WsSocketTest, ClosingHandshake) {
  // Both roles are tried, since the two sides differ in masking and either may begin the close.
  for (bool client_first : {true, false}) {
    SCOPED_TRACE(client_first ? "client closes" : "server closes");
    auto [client, server] = pair();
    WebSocket& first = client_first ? client : server;
    WebSocket& second = client_first ? server : client;
    // The text goes out before the close frame, and the other side must still read it before it
    // learns of the close.
    ASSERT_TRUE(run(first.send_text("last words")).has_value());
    ASSERT_TRUE(run(first.close(4000, "done here")).has_value());
    // Nothing more goes out after a close.
    auto late = run(first.send_text("too late"));
    // The send fails with Closed on the local side, although the peer has not answered the close
    // yet.
    ASSERT_FALSE(late.has_value());
    EXPECT_TRUE(late.error().is<WsError::Closed>());

    auto words = run(second.read());
    ASSERT_TRUE(words.has_value());
    EXPECT_EQ(words->data, "last words");
    auto closed = run(second.read());
    ASSERT_FALSE(closed.has_value());
    // The code and the reason arrive as the peer gave them, and text() puts both into its message.
    const auto* peer = std::get_if<WsError::PeerClosed>(&closed.error().kind);
    ASSERT_NE(peer, nullptr) << closed.error().text();
    EXPECT_EQ(peer->code, 4000);
    EXPECT_EQ(peer->reason, "done here");
    EXPECT_EQ(closed.error().text(), "websocket closed by peer with code 4000 (done here)");
    // The second side answered with the same code, which ends the first side's handshake.
    auto echoed = run(first.read());
    ASSERT_FALSE(echoed.has_value());
    ASSERT_TRUE(echoed.error().is<WsError::PeerClosed>()) << echoed.error().text();
    EXPECT_EQ(std::get<WsError::PeerClosed>(echoed.error().kind).code, 4000);
    // Both ends have to come to rest by themselves; a handshake that is stuck on one side would
    // block here.
    run(first.finished());
    run(second.finished());
    // Reading again repeats how the connection ended.
    EXPECT_TRUE(run(second.read()).error().is<WsError::PeerClosed>());
  }
}

TEST_F(WsSocketTest, ClosingHandshakeGivesUpAfterItsTimeout) {
  rt::VirtualClock clock;
  ServerOptions so;
  // The socket gets a pointer to the clock, which is declared first and so outlives it.
  so.websocket.clock = &clock;
  so.websocket.close_timeout = 5s;
  auto [raw, up] = raw_upgraded(so);
  ASSERT_TRUE(up.has_value());
  ASSERT_TRUE(run(up->socket.close(1001, "")).has_value());
  // Opcode 0x8 is a close frame. With an empty reason its payload is just the two bytes of the
  // code, 0x03 0xE9 for 1001.
  EXPECT_EQ(raw->recv_frame(), (std::pair<int, std::string>{0x8, close_payload(1001, "")}));
  // The peer never answers: the sending half is shut down once the timeout has passed.
  auto finished = asio::co_spawn(io_.io(), up->socket.finished(), asio::use_future);
  // Waits until the timeout is really running on the virtual clock before that clock is moved.
  for (int i = 0; i < 2000 && clock.num_sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
  // 4 s of the 5 s have passed, so the handshake must still be waiting; the next second completes
  // the 5 s and ends it. The waits on the future are real time and let the I/O thread react.
  clock.advance(4s);
  EXPECT_EQ(finished.wait_for(50ms), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_EQ(finished.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(raw->recv_to_eof());
}

TEST_F(WsSocketTest, CallerValuesThatCannotBeSent) {
  auto [client, server] = pair();
  // A control frame carries at most 125 bytes, so 126 is the shortest ping that has to be refused.
  EXPECT_TRUE(run(client.ping(std::string(126, 'p'))).error().is<WsError::InvalidArgument>());
  // 1005 is reserved for reporting that a close frame had no code and may not be sent in one.
  EXPECT_TRUE(run(client.close(1005)).error().is<WsError::InvalidArgument>());
  // The code takes two bytes of the payload: 2 + 124 = 126, one more than a control frame may
  // hold.
  EXPECT_TRUE(
      run(client.close(1000, std::string(124, 'r'))).error().is<WsError::InvalidArgument>());
  // The reason must be UTF-8, where the byte 0xFF never occurs.
  EXPECT_TRUE(run(client.close(1000, "\xFF")).error().is<WsError::InvalidArgument>());
  // None of them closed anything.
  ASSERT_TRUE(run(client.send_text("still open")).has_value());
  EXPECT_EQ(run(server.read())->data, "still open");
}

TEST_F(WsSocketTest, AbortEndsBothSides) {
  auto [client, server] = pair();
  // Ends the connection without a close frame, so neither side can report a code afterwards.
  client.abort();
  auto mine = run(client.read());
  ASSERT_FALSE(mine.has_value());
  EXPECT_TRUE(mine.error().is<WsError::Closed>()) << mine.error().text();
  EXPECT_TRUE(run(client.send_text("x")).error().is<WsError::Closed>());
  auto theirs = run(server.read());
  ASSERT_FALSE(theirs.has_value());
  // Both outcomes are accepted, because the other side may see an orderly end of the TCP stream or
  // a reset.
  EXPECT_TRUE(theirs.error().is<WsError::EndOfStream>() || theirs.error().is<WsError::Io>())
      << theirs.error().text();
}

TEST_F(WsSocketTest, RawClientFramesPipelinedAfterTheRequest) {
  auto served = serve();
  RawPeer raw(port());
  // The first frames follow the request in the same write; the server must not lose them.
  raw.send(upgrade_request() + peer_frame(Opcode::Text, "early", true) +
           peer_frame(Opcode::Ping, "ping-1", true) +
           peer_frame(Opcode::Binary, "frag-", true, false) +
           peer_frame(Opcode::Continuation, "ment", true, true));
  // The answer is compared byte for byte, header order included, so a change in how the server
  // writes its head shows here.
  EXPECT_EQ(raw.recv_until("\r\n\r\n"),
            "HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nupgrade: websocket\r\n"
            "sec-websocket-accept: " +
                kRfcAccept + "\r\n\r\n");
  auto up = get(served);
  ASSERT_TRUE(up.has_value()) << up.error().text();
  // The target keeps its query string for the code that handles the connection.
  EXPECT_EQ(up->request.target, "/ws?x=1");
  WebSocket& ws = up->socket;
  EXPECT_EQ(run(ws.read())->data, "early");
  // The ping lies between the two text and binary messages. This read passes over it, then joins
  // both fragments into one message that takes its type from the first.
  auto frag = run(ws.read());
  ASSERT_TRUE(frag.has_value());
  EXPECT_EQ(frag->type, MessageType::Binary);
  EXPECT_EQ(frag->data, "frag-ment");
  // The ping was answered with its own payload, unmasked.
  EXPECT_EQ(raw.recv_frame(), (std::pair<int, std::string>{0xA, "ping-1"}));
}

TEST_F(WsSocketTest, ProtocolViolationsCloseWithTheirCode) {
  const struct {
    const char* name;
    // 0xC2 is FIN, a reserved bit and opcode 2; 0x80 is the mask bit with length 0, followed by
    // four key bytes. The oversized message is cut to its 8-byte header (2, then 2 for the length,
    // then 4 for the key), so the server must refuse it from the length alone.
    std::string wire;
    std::uint16_t code;
  } kCases[] = {
      {"unmasked frame", peer_frame(Opcode::Binary, "x", false), 1002},
      {"reserved bits", std::string("\xC2\x80\0\0\0\0", 6), 1002},
      {"text not UTF-8", peer_frame(Opcode::Text, "\xFF\xFE", true), 1007},
      {"message over the limit (header only)",
       peer_frame(Opcode::Binary, std::string(2000, 'x'), true).substr(0, 8), 1009},
      {"long ping", peer_frame(Opcode::Ping, std::string(126, 'x'), true), 1002},
      {"close code 1006", peer_frame(Opcode::Close, close_payload(1006, ""), true), 1002},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ServerOptions so;
    // Well below the 2000 bytes that the oversized frame announces, while the other cases stay
    // under it and fail for their own reasons.
    so.websocket.max_message_size = 1000;
    auto [raw, up] = raw_upgraded(so);
    ASSERT_TRUE(up.has_value());
    raw->send(c.wire);
    auto got = run(up->socket.read());
    ASSERT_FALSE(got.has_value());
    const auto* p = std::get_if<WsError::Protocol>(&got.error().kind);
    ASSERT_NE(p, nullptr) << got.error().text();
    // The local error names the same code that is sent to the peer.
    EXPECT_EQ(p->close_code, c.code);
    // The peer gets a close frame with that code, then the end of the stream.
    auto [op, payload] = raw->recv_frame();
    EXPECT_EQ(op, 0x8);
    EXPECT_EQ(payload, close_payload(c.code, ""));
    EXPECT_TRUE(raw->recv_to_eof());
    // The error stays.
    EXPECT_TRUE(run(up->socket.read()).error().is<WsError::Protocol>());
  }
}

TEST_F(WsSocketTest, TheFirstMessageHasALimitOfItsOwnAndEndsTheHold) {
  // A first message of at most 1000 bytes, later ones of 8000: what is held until the first
  // message is let go once it is in, or once none can come.
  const struct {
    const char* name;
    std::size_t first;
    bool refused;
  } kCases[] = {
      {"a first message at its limit", 1000, false},
      {"a first message past its limit (header only)", 1001, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ServerOptions so;
    so.websocket.max_message_size = 8000;
    so.websocket.max_first_message_size = 1000;
    auto place = std::make_shared<int>(0);
    // A weak reference lets the test see when the object is released without keeping it alive
    // itself.
    const std::weak_ptr<int> held = place;
    // The test gives up its own strong reference here, and the options are moved on below.
    // Otherwise `held` could not expire while the test still has them.
    so.websocket.until_first_message = std::move(place);
    auto [raw, up] = raw_upgraded(std::move(so));
    ASSERT_TRUE(up.has_value());
    EXPECT_FALSE(held.expired()) << "held until the first message";
    std::string wire = peer_frame(Opcode::Binary, std::string(c.first, 'f'), true);
    // A payload of 1001 bytes needs the 16-bit length, so the masked header is 2 + 2 + 4 = 8
    // bytes. Nothing of the payload is sent when a refusal is expected.
    raw->send(c.refused ? wire.substr(0, 8) : wire);
    auto got = run(up->socket.read());
    // The object is let go in both cases: after a whole first message and after a refused one.
    EXPECT_TRUE(held.expired());
    if (c.refused) {
      ASSERT_FALSE(got.has_value());
      const auto* p = std::get_if<WsError::Protocol>(&got.error().kind);
      ASSERT_NE(p, nullptr) << got.error().text();
      EXPECT_EQ(p->close_code, 1009);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->data.size(), c.first);
    // 8000 bytes are over the first limit and exactly at the general one. The read shows that the
    // first limit has ended and that a message of the full size is still allowed.
    raw->send(peer_frame(Opcode::Binary, std::string(8000, 'l'), true));
    auto later = run(up->socket.read());
    ASSERT_TRUE(later.has_value()) << later.error().text();
    EXPECT_EQ(later->data.size(), 8000u);
  }
}

TEST_F(WsSocketTest, ServerRefusalsKeepTheConnectionForTheNextRequest) {
  log::ScopedCapture capture;
  std::vector<std::string> seen;
  // Refuses a request that carries x-deny and lets others pass. `seen` is written on the I/O
  // thread and read by the test only after get(served) has returned.
  UpgradeHook hook = [&seen](UpgradeRequest& req) -> asio::awaitable<std::optional<Refusal>> {
    seen.push_back(req.method + " " + req.target);
    if (http::header(req.headers, "x-deny"))
      co_return Refusal{401, {{"www-authenticate", "Basic"}}};
    req.headers.emplace_back("x-checked-by", "hook");  // what the hook sets travels on
    co_return std::nullopt;
  };
  auto served = serve(hook);
  RawPeer raw(port());

  // A plain HTTP request with no sign of an upgrade gets a 400 and, as the count below shows, no
  // warning in the log.
  raw.send("GET /ws HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(raw.recv_until("\r\n\r\n"), "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n\r\n");
  EXPECT_EQ(capture.count(log::Level::Warn, "websocket upgrade rejected"), 0u);

  std::string v8 = upgrade_request();
  // The 11 characters of "Version: 13" are replaced, which leaves a request that is correct except
  // for its version.
  v8.replace(v8.find("Version: 13"), 11, "Version: 8");
  raw.send(v8);
  EXPECT_EQ(raw.recv_until("\r\n\r\n"), "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n\r\n");
  // This request did ask for a WebSocket, so its rejection is logged together with the reason.
  auto warned = capture.find("websocket upgrade rejected");
  ASSERT_TRUE(warned.has_value());
  EXPECT_EQ(warned->level, log::Level::Warn);
  EXPECT_EQ(warned->field("error"), "Sec-Websocket-Version must be 13");

  // A refused request with a body: the body is read and dropped.
  raw.send("POST /ws HTTP/1.1\r\nX-Deny: 1\r\nContent-Length: 4\r\n\r\nbody");
  EXPECT_EQ(raw.recv_until("\r\n\r\n"),
            "HTTP/1.1 401 Unauthorized\r\nwww-authenticate: Basic\r\ncontent-length: 0\r\n\r\n");

  // The fourth request on the same connection. Had the four body bytes been left in the stream,
  // the server would read "bodyGET" as the method here.
  raw.send(upgrade_request());
  EXPECT_NE(raw.recv_until("\r\n\r\n").find("HTTP/1.1 101 Switching Protocols\r\n"),
            std::string::npos);
  auto up = get(served);
  ASSERT_TRUE(up.has_value()) << up.error().text();
  // The two requests answered with 400 are in the list as well: the hook runs before their upgrade
  // headers are judged, so it cannot rely on them being right.
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /ws", "GET /ws?x=1", "POST /ws", "GET /ws?x=1"}));
  EXPECT_EQ(http::header(up->request.headers, "x-checked-by"), "hook");
}

TEST_F(WsSocketTest, ServerEndsTheConnectionWhenAsked) {
  const struct {
    const char* name;
    std::string request;
    std::string answer;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    bool (*check)(const WsError&);
  } kCases[] = {
      {"refusal with connection: close", upgrade_request("X-Deny: 1\r\nConnection: close\r\n"),
       "HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\nconnection: close\r\n\r\n",
       [](const WsError& e) {
         return e.is<WsError::Refused>() &&
                e.text() == "websocket upgrade refused with status 403 Forbidden";
       }},
      {"head over the limit", "GET / HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: "
       "close\r\n\r\n",
       [](const WsError& e) { return e.is<WsError::BadHttp>(); }},
      {"not HTTP", "HELLO\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n",
       [](const WsError& e) { return e.is<WsError::BadHttp>(); }},
      {"client leaves between requests", "", "",
       [](const WsError& e) { return e.is<WsError::EndOfStream>(); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ServerOptions so;
    // The X header alone has 2000 characters, so that head passes the limit; the other requests
    // fit.
    so.max_header_bytes = 1024;
    auto served = serve(
        [](UpgradeRequest& req) -> asio::awaitable<std::optional<Refusal>> {
          if (http::header(req.headers, "x-deny")) co_return Refusal{403, {}};
          co_return std::nullopt;
        },
        so);
    {
      // The inner block matters: its end destroys the peer and closes the connection. For the
      // empty request that close is what the server is waiting for.
      RawPeer raw(port());
      if (c.request.empty()) {
        raw.send("");
      } else {
        raw.send(c.request);
        std::string got;
        // True only if the server closed the connection itself after its answer and did not wait
        // for another request.
        EXPECT_TRUE(raw.recv_to_eof(&got));
        EXPECT_EQ(got, c.answer);
      }
    }
    auto r = get(served);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(c.check(r.error())) << r.error().text();
  }
}

TEST_F(WsSocketTest, ServerTimeLimitCutsASilentClient) {
  rt::VirtualClock clock;
  ServerOptions so;
  so.time_limit = 10s;
  so.clock = &clock;
  auto served = serve({}, so);
  RawPeer raw(port());
  // The missing blank line keeps the server reading the head, so the time limit alone can end the
  // handshake.
  raw.send("GET /ws HTTP/1.1\r\n");  // a head that never ends
  for (int i = 0; i < 2000 && clock.num_sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
  // At 9 s of the 10 s the server must still wait, and one second more ends it.
  clock.advance(9s);
  EXPECT_EQ(served.wait_for(50ms), std::future_status::timeout);
  clock.advance(1s);
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  auto r = get(served);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "websocket HTTP upgrade timed out");
  std::string got;
  EXPECT_TRUE(raw.recv_to_eof(&got));
  EXPECT_EQ(got, "");  // closed without an answer
}

TEST_F(WsSocketTest, ClientAgainstRawServerAnswers) {
  const struct {
    const char* name;
    std::string answer;  // "{accept}" is replaced by the right accept value
    // Errors are compared as whole texts. The two upgraded cases show that the client goes by
    // status 101 and the accept value: a missing or odd Upgrade or Connection header and a
    // different status phrase do not matter.
    const char* error;   // nullptr: upgraded, and the frame after the head is read
  } kCases[] = {
      {"200", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok",
       "websocket handshake returned non-101 status: 200 OK"},
      {"401", "HTTP/1.1 401 Unauthorized\r\ncontent-length: 0\r\n\r\n",
       "websocket handshake returned non-101 status: 401 Unauthorized"},
      {"101 without accept", "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\n\r\n",
       "websocket handshake response missing Sec-WebSocket-Accept header"},
      {"101 with a wrong accept",
       "HTTP/1.1 101 Switching Protocols\r\nsec-websocket-accept: " + kRfcAccept + "\r\n\r\n",
       "websocket handshake response Sec-WebSocket-Accept did not match the sent key"},
      {"101 with accept only, and a frame in the same write",
       "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: {accept}\r\n\r\n" +
           peer_frame(Opcode::Text, "first", false),
       nullptr},
      {"101 with odd Upgrade and Connection",
       "HTTP/1.1 101 Whatever\r\nUpgrade: h2c\r\nConnection: keep-alive\r\n"
       "Sec-WebSocket-Accept: {accept}\r\n\r\n" +
           peer_frame(Opcode::Text, "first", false),
       nullptr},
      {"closed without an answer", "", "websocket connection ended without a close frame"},
  };
  // Apart from listener_, because here the client is ours and the server is the raw peer. The
  // accept calls on it are the blocking kind.
  tcp::acceptor raw_listener(io_.io());  // used from the test thread only
  raw_listener.open(tcp::v4());
  raw_listener.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  raw_listener.listen();
  const std::uint16_t raw_port = raw_listener.local_endpoint().port();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ClientRequest request = new_client_request("/p?q=1", "127.0.0.1", "ua/1");
    set_header(request.headers, "authorization", "Bearer secret");
    // The coroutine uses request, raw_port and the fixture by reference; client.get() below waits
    // for it before this round's variables go.
    auto client = asio::co_spawn(
        io_.io(),
        [&]() -> asio::awaitable<WsResult<std::string>> {
          const Target target{"http", "127.0.0.1", raw_port, true};
          auto connector = make_tcp_connector(io_.executor());
          auto stream = co_await connector->connect(target);
          if (!stream) co_return std::unexpected(WsError::io(stream.error()));
          auto up = co_await client_upgrade(std::move(*stream), request);
          if (!up) co_return std::unexpected(up.error());
          // The frame may have been received along with the head, so this read also checks that
          // client_upgrade passes such bytes on to the socket.
          auto m = co_await up->socket.read();
          if (!m) co_return std::unexpected(m.error());
          co_return m->data;
        },
        asio::use_future);
    {
      RawPeer raw(raw_listener);
      // The peer must get exactly what serialize_request makes of the request, with the added
      // header in it.
      EXPECT_EQ(raw.recv_until("\r\n\r\n"), *serialize_request(request));
      std::string answer = c.answer;
      // The accept value depends on this round's key, so the 8 characters of the placeholder are
      // filled in only now.
      if (auto at = answer.find("{accept}"); at != std::string::npos)
        answer.replace(at, 8, accept_value(request.key));
      // Sends nothing for the empty answer. The block then ends and closes the connection, which
      // is the event that case tests.
      raw.send(answer);
    }
    auto r = client.get();
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, "first");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace parlanx::net::ws
