// Interop with the ws package: the node peer as server for our client and as client of our
// server, in clear text and over TLS with a CA made for the test: text and binary messages,
// fragments, pings both ways, close codes, and the message size limit on both sides.
#include <gtest/gtest.h>

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "net/acceptor.h"
#include "net/connector.h"
#include "net/tls/context.h"
#include "net/ws/upgrade.h"
#include "net_test_util.h"

namespace parlanx::net::ws {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Both tests pass this directory to the node process together with a script named without a path.
const std::filesystem::path kPeerDir = std::filesystem::path(PARLANX_SOURCE_DIR) / "interop" / "ws";

// Wraps the result in an optional, which can be default-constructed even where T cannot. The
// optional is set whenever the coroutine returns normally, so connect() can dereference it without
// a check.
template <class T>
asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

// Gives each test its own directory with certificates and its own I/O context. io_ is declared
// after dir_ and so is destroyed first, while the certificate files still exist.
class NetWsInteropTest : public ::testing::Test {
 protected:
  // Both TLS contexts below and the ca.crt handed to the node client come from this one directory,
  // so the two sides trust the same CA.
  void SetUp() override { testing::make_test_pki(dir_.path()); }

  // No ALPN: the upgrade is HTTP/1.1.
  tls::TlsContext client_tls() { return testing::test_client_tls(dir_.path()); }
  tls::TlsContext server_tls() { return testing::test_server_tls(dir_.path()); }

  // Our client's opening handshake to the node server, with `limit` as our message limit.
  WsResult<ClientUpgrade> connect(std::shared_ptr<Connector> connector, std::uint16_t port,
                                  std::size_t limit = kDefaultMaxMessageSize) {
    // The lambda captures nothing and takes its inputs as parameters on purpose: parameters are
    // copied into the coroutine frame, while captures stay in the closure object and dangle if
    // that goes first.
    auto op = [](std::shared_ptr<Connector> connector, std::uint16_t port,
                 std::size_t limit) -> asio::awaitable<WsResult<ClientUpgrade>> {
      // The address and scheme are the same with and without TLS. Encryption comes from the
      // connector passed in, which also holds the name "localhost" for the certificate.
      const Target target{"http", "127.0.0.1", port, true};
      auto stream = co_await connector->connect(target);
      // A failed connection is turned into a WsError, so callers have one error type for dialling
      // and for the handshake.
      if (!stream) co_return std::unexpected(WsError::io(stream.error()));
      ClientRequest request = new_client_request("/echo?x=1", "127.0.0.1:" + std::to_string(port),
                                                 "kova-websocket/0.16.1");
      set_header(request.headers, "authorization", "Bearer t0ken");
      ClientOptions options;
      options.websocket.max_message_size = limit;
      co_return co_await client_upgrade(std::move(*stream), request, options);
    };
    return std::move(*io_.run(boxed(op(std::move(connector), port, limit))));
  }

  // Returns once the operation has its result, so the steps of a test run strictly one after
  // another.
  template <class T>
  T run(asio::awaitable<T> op) {
    return io_.run(std::move(op));
  }

  testing::TempDir dir_;
  testing::IoThread io_;
};

// Reads the next message and returns its text ("" on failure, with the failure recorded).
std::string text_of(WsResult<Message> m) {
  // EXPECT is used because ASSERT returns without a value, which does not compile in a function
  // that returns a string.
  EXPECT_TRUE(m.has_value()) << m.error().text();
  return m ? m->data : std::string();
}

// Both a message and an error of another kind give nullopt, so comparing the result with a code
// fails in either case; the callers print the error text to tell them apart.
std::optional<std::uint16_t> peer_close_code(const WsResult<Message>& m) {
  if (m) return std::nullopt;
  if (const auto* p = std::get_if<WsError::PeerClosed>(&m.error().kind)) return p->code;
  return std::nullopt;
}

// One node process serves the connections in turn and prints a CLOSED line for each. Every block
// must read its own line, or the next block would be compared with an old one.
TEST_F(NetWsInteropTest, OurClientAgainstWsServer) {
  for (bool use_tls : {false, true}) {
    SCOPED_TRACE(use_tls ? "wss" : "ws");
    // 2097152 is 2 * 1024 * 1024; the oversize block below sends exactly one byte more.
    std::vector<std::string> argv{"node", "server.mjs", "--max-payload", "2097152"};
    if (use_tls) {
      argv.push_back("--tls");
      argv.push_back(dir_.path().string());
    }
    test_support::Process peer(argv, kPeerDir);
    auto line = peer.next_line();
    ASSERT_TRUE(line && line->starts_with("LISTENING ")) << line.value_or("no output");
    // "LISTENING " is 10 characters long, so "LISTENING 40123" leaves "40123". The peer picks the
    // port, which is why nothing can connect before this line has arrived.
    const auto port = static_cast<std::uint16_t>(std::stoi(line->substr(10)));
    std::shared_ptr<Connector> connector = make_tcp_connector(io_.executor());
    if (use_tls) connector = make_tls_connector(connector, client_tls(), "localhost");

    {
      auto up = connect(connector, port);
      ASSERT_TRUE(up.has_value()) << up.error().text();
      // A reference into up, so the socket lives until the end of this block.
      WebSocket& ws = up->socket;
      // ws saw our request as we wrote it.
      const std::string hello = text_of(run(ws.read()));
      EXPECT_NE(hello.find("\"url\":\"/echo?x=1\""), std::string::npos) << hello;
      EXPECT_NE(hello.find("\"authorization\":\"Bearer t0ken\""), std::string::npos) << hello;
      EXPECT_NE(hello.find("\"user-agent\":\"kova-websocket/0.16.1\""), std::string::npos) << hello;

      ASSERT_TRUE(run(ws.send_text("héllo")).has_value());
      auto text = run(ws.read());
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(text->type, MessageType::Text);
      EXPECT_EQ(text->data, "héllo");

      // 70000 is above 65535, so a single frame of this size needs the 64-bit length field. The
      // loop runs through all 256 byte values, including ones that would not be valid as text.
      std::string bytes(70000, '\0');
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i);
      ASSERT_TRUE(run(ws.send_binary(bytes)).has_value());
      auto binary = run(ws.read());
      ASSERT_TRUE(binary.has_value());
      EXPECT_EQ(binary->type, MessageType::Binary);
      EXPECT_EQ(binary->data, bytes);

      // The peer treats this text as a command. Its reply differs from what was sent, so a plain
      // echo would not pass, and one read must return the fragments joined.
      ASSERT_TRUE(run(ws.send_text("fragment-me")).has_value());
      EXPECT_EQ(text_of(run(ws.read())), "frag-ment");
      // Our pong goes out while the next read is waiting; without that read the peer would get no
      // pong to report.
      ASSERT_TRUE(run(ws.send_text("ping-me")).has_value());  // answered by our reader
      EXPECT_EQ(text_of(run(ws.read())), "pong:srv");
      ASSERT_TRUE(run(ws.ping("cli")).has_value());
      EXPECT_EQ(text_of(run(ws.read())), "ping:cli");

      // Sending the close does not end the connection by itself: the next read returns the peer's
      // answering close as an error with the same code, and finished() is awaited before the
      // peer's line is checked.
      ASSERT_TRUE(run(ws.close(4004, "client bye")).has_value());
      auto end = run(ws.read());
      EXPECT_EQ(peer_close_code(end), 4004) << (end ? "a message" : end.error().text());
      run(ws.finished());
      EXPECT_EQ(peer.next_line(), "CLOSED 4004 client bye");
    }
    {
      // Over ws's limit: ws closes with 1009.
      auto up = connect(connector, port);
      ASSERT_TRUE(up.has_value());
      run(up->socket.read());  // the greeting
      // The send itself succeeds, because the limit is the peer's; the refusal shows up in the
      // next read.
      ASSERT_TRUE(run(up->socket.send_binary(std::string(2 * 1024 * 1024 + 1, 'x'))).has_value());
      auto end = run(up->socket.read());
      EXPECT_EQ(peer_close_code(end), 1009) << (end ? "a message" : end.error().text());
      // ws stops reading once it has sent its close, so it never sees our answer: 1006.
      EXPECT_TRUE(peer.next_line().value_or("").starts_with("CLOSED "));
    }
    // What we refuse: we close with the matching code, and ws sees that code.
    const struct {
      const char* name;
      const char* command;
      std::size_t limit;
      std::uint16_t code;
    } kRefused[] = {
        {"over our limit, refused before its payload", "big:1048577", 1024 * 1024, 1009},
        {"text that is not UTF-8", "bad-utf8", kDefaultMaxMessageSize, 1007},
    };
    // Each row needs a new connection, since a refusal closes it. In the first row the limit is
    // 1048576 and the peer is asked for 1048577 bytes, one too many.
    for (const auto& c : kRefused) {
      SCOPED_TRACE(c.name);
      auto up = connect(connector, port, c.limit);
      ASSERT_TRUE(up.has_value());
      run(up->socket.read());  // the greeting
      ASSERT_TRUE(run(up->socket.send_text(c.command)).has_value());
      auto end = run(up->socket.read());
      ASSERT_FALSE(end.has_value());
      // Here our side found the fault, so the error is Protocol and carries the code we sent;
      // PeerClosed would mean that the peer closed first.
      ASSERT_TRUE(end.error().is<WsError::Protocol>()) << end.error().text();
      EXPECT_EQ(std::get<WsError::Protocol>(end.error().kind).close_code, c.code);
      // The trailing space belongs to the line: the reason after it is empty.
      EXPECT_EQ(peer.next_line(), "CLOSED " + std::to_string(c.code) + " ");
    }
    {
      // ws closes with its own code and reason; we answer with the same.
      auto up = connect(connector, port);
      ASSERT_TRUE(up.has_value());
      run(up->socket.read());
      ASSERT_TRUE(run(up->socket.send_text("close:4003:done")).has_value());
      auto end = run(up->socket.read());
      ASSERT_FALSE(end.has_value());
      const auto* closed = std::get_if<WsError::PeerClosed>(&end.error().kind);
      ASSERT_NE(closed, nullptr) << end.error().text();
      EXPECT_EQ(closed->code, 4003);
      EXPECT_EQ(closed->reason, "done");
      EXPECT_EQ(peer.next_line(), "CLOSED 4003 done");
    }
    EXPECT_EQ(peer.finish(), 0);
  }
}

// Our server for the node client: a hook that wants "Bearer good", then an echo loop.
struct EchoServer {
  // Guards ends, which the connection coroutines append to while the test's own thread copies it.
  std::mutex mu;
  std::vector<std::string> ends;  // how each connection ended, as the server saw it

  // Static with a shared_ptr parameter: the coroutine is started detached, and the copy in its
  // frame keeps the object alive for as long as the connection runs.
  static asio::awaitable<void> serve(std::shared_ptr<EchoServer> self,
                                     std::unique_ptr<ByteStream> stream) {
    UpgradeHook hook = [](UpgradeRequest& req) -> asio::awaitable<std::optional<Refusal>> {
      // A missing header compares unequal too and gets 401. This check comes before the path
      // check, so a wrong path without the token is answered with 401, not 404.
      if (http::header(req.headers, "authorization") != "Bearer good")
        co_return Refusal{401, {{"www-authenticate", "Bearer"}}};
      if (!req.target.starts_with("/echo")) co_return Refusal{404, {}};
      co_return std::nullopt;
    };
    ServerOptions options;
    options.time_limit = 10s;
    options.websocket.max_message_size = 2 * 1024 * 1024;
    auto up = co_await server_upgrade(std::move(stream), hook, options);
    // A refused or failed handshake returns without an entry in ends, which matters for the count
    // the test waits for.
    if (!up) co_return;
    WebSocket& ws = up->socket;
    for (;;) {
      auto m = co_await ws.read();
      // Any failed read ends the loop, whether the peer closed or we refused a message. The lock
      // is released on leaving this block, so it is not held across the co_await of finished().
      if (!m) {
        std::lock_guard lock(self->mu);
        self->ends.push_back(m.error().text());
        break;
      }
      if (m->type == MessageType::Text && m->data == "ping-me") {
        (void)co_await ws.ping("srv");
      } else if (m->type == MessageType::Text && m->data.starts_with("close-me:")) {
        // "close-me:" is 9 characters long. From "close-me:4001:server bye" the rest is
        // "4001:server bye" with the colon at 4, giving code 4001 and reason "server bye". The
        // loop then reads on, and the peer's answering close ends it.
        const auto rest = m->data.substr(9);
        const auto colon = rest.find(':');
        (void)co_await ws.close(static_cast<std::uint16_t>(std::stoi(rest.substr(0, colon))),
                                rest.substr(colon + 1));
      } else {
        (void)co_await ws.send(m->type, std::move(m->data));
      }
    }
    // Awaited before the frame ends, because the frame owns the socket.
    co_await ws.finished();
  }
};

TEST_F(NetWsInteropTest, WsClientAgainstOurServer) {
  for (bool use_tls : {false, true}) {
    SCOPED_TRACE(use_tls ? "wss" : "ws");
    auto echo = std::make_shared<EchoServer>();
    // Port 0 lets the system choose a free port, which is read back from the listener below.
    auto listener = bind_listener(io_.executor(), "127.0.0.1:0");
    ASSERT_TRUE(listener.has_value());
    const auto port = listener->local_endpoint().port();
    AcceptOptions accept;
    if (use_tls) accept.tls = server_tls();
    // use_future gives the test something to wait on when the accept loop is to stop; the
    // connections themselves are detached.
    auto serving = asio::co_spawn(
        io_.io(),
        accept_loop(*listener, accept,
                    [echo](std::unique_ptr<ByteStream> s, SetupSlot) {
                      // The executor is fetched first because the order in which arguments are
                      // evaluated is unspecified: in a single call, s could already be moved from
                      // when it is dereferenced.
                      auto ex = s->executor();
                      asio::co_spawn(ex, EchoServer::serve(echo, std::move(s)), asio::detached);
                    }),
        asio::use_future);

    std::vector<std::string> argv{
        "node", "client.mjs", "--url",
        (use_tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port) + "/echo"};
    if (use_tls) {
      argv.push_back("--ca");
      argv.push_back((dir_.path() / "ca.crt").string());
    }
    test_support::Process peer(argv, kPeerDir);
    // The output is collected before the exit code is checked, so a failure can show it.
    const std::string out = peer.rest();
    EXPECT_EQ(peer.finish(), 0) << out;
    testing::expect_passed(
        out, {"unauthorized", "text", "binary", "fragmented", "large", "clientPing", "serverPing",
              "tooBig", "invalidUtf8", "serverCloses", "clientCloses"});
    testing::close_listener(io_, *listener);
    // The loop must have ended before listener and accept, locals of this pass, are destroyed.
    serving.wait();
    // What our server saw as the ends of the connections (the node client closes with 1005
    // after most cases, which arrives as a close frame without a code).
    std::vector<std::string> ends;
    // The connections are detached, so the last ones may still be recording their end after the
    // client has exited. This polls for at most 400 * 5 ms, 2 seconds, and sleeps without the lock
    // so that they can append.
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lock(echo->mu);
        ends = echo->ends;
      }
      // Eleven cases are expected above, and the unauthorized one leaves no entry, hence ten. On a
      // timeout the checks below still run and show which end is missing.
      if (ends.size() >= 10) break;
      std::this_thread::sleep_for(5ms);
    }
    // Looks for the whole text anywhere in the list, so the order in which connections ended does
    // not matter.
    auto saw = [&](std::string_view text) {
      return std::find(ends.begin(), ends.end(), text) != ends.end();
    };
    EXPECT_TRUE(saw("websocket closed by peer with code 4002 (client bye)"));
    EXPECT_TRUE(saw("websocket protocol error: message over the limit of 2097152 bytes"));
    EXPECT_TRUE(saw("websocket protocol error: text message is not valid UTF-8"));
    EXPECT_TRUE(saw("websocket closed by peer with code 4001 (server bye)"));
  }
}

}  // namespace
}  // namespace parlanx::net::ws
