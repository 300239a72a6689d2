// The WebSocket server from settings against our own client and hand-written HTTP: the
// query-token layer, authentication, the upgrade answers, messages, the caps and time limits.
#include "fabric/transport/ws_server.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "common/error.h"
#include "common/json/document.h"
#include "fabric/transport/query_token.h"
#include "fabric/transport/ws_client.h"
#include "fake_idp.h"
#include "log/capture.h"
#include "net/connector.h"
#include "net/tls/tls_stream.h"
#include "net/ws/upgrade.h"
#include "net_test_util.h"
#include "rt/clock.h"
#include "rt/join_set.h"
#include "transport_test_util.h"
#include "verifier_test_util.h"

namespace parlanx::fabric::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::unix_now;

// The first pair whose decoded name is exactly "token" and whose value is not empty gives the
// result: in "token=&token=xyz" the first pair is passed over and xyz is found. A pair is split at
// its first '=', so "token=a=b" gives "a=b". Percent escapes are decoded, a malformed one such as
// %zz stays as written, and '+' is not turned into a space.
TEST(QueryToken, Extract) {
  const struct {
    std::string_view query;
    std::optional<std::string> token;
  } kCases[] = {
      {"token=abc", "abc"},
      {"a=1&token=abc&b=2", "abc"},
      {"token=&token=xyz", "xyz"},
      {"token&token=xyz", "xyz"},
      {"token=a%20b", "a b"},
      {"token=a+b", "a+b"},
      {"token=a=b", "a=b"},
      {"%74oken=abc", "abc"},
      {"%FF=1&token=abc", std::nullopt},  // a name that is not UTF-8 ends the search
      {"token=%FF", std::nullopt},
      {"token", std::nullopt},
      {"Token=abc", std::nullopt},
      {"token=%zz", "%zz"},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(extract_query_token(c.query), c.token);
  }
}

// Stripping removes the matching pairs and joins the rest, while redacting keeps the names as
// spelt and replaces just the values. In "/ws?a=1&&token=t" the pairs are "a=1", an empty one and
// the token, so "a=1&" is left. When nothing is left, as with "/ws?token=abc&", the '?' goes as
// well. A target without a path comes out with "/".
TEST(QueryToken, StripAndRedact) {
  const struct {
    std::string_view target, stripped, redacted;
  } kCases[] = {
      {"/ws?token=abc", "/ws", "/ws?token=<redacted>"},
      {"/ws?a=1&token=abc&b=2", "/ws?a=1&b=2", "/ws?a=1&token=<redacted>&b=2"},
      {"/ws?token=&token=xyz", "/ws", "/ws?token=<redacted>&token=<redacted>"},
      // Every pair whose decoded name is the parameter goes, however it is spelt.
      {"/ws?%74oken=abc&x=1", "/ws?x=1", "/ws?%74oken=<redacted>&x=1"},
      {"/ws?token=abc&", "/ws", "/ws?token=<redacted>&"},
      {"/ws?a=1&&token=t", "/ws?a=1&", "/ws?a=1&&token=<redacted>"},
      {"/ws?Token=abc", "/ws?Token=abc", "/ws?Token=abc"},
      {"/ws", "/ws", "/ws"},
      {"?token=1", "/", "/?token=<redacted>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(strip_query_token(c.target), c.stripped);
    EXPECT_EQ(redact_query_token(c.target), c.redacted);
  }
}

// The layer moves the query's token into an authorization header and takes it out of the target.
// Both halves happen together or not at all: where no header is added, the target stays as it was.
// A line feed in the token rules it out, while a tab and bytes above 0x7F pass.
TEST(QueryToken, Layer) {
  const struct {
    std::string_view target;
    std::optional<std::string> authorization;  // sent
    std::string_view want_target;
    std::optional<std::string> want_authorization;
  } kCases[] = {
      {"/ws?token=abc", std::nullopt, "/ws", "Bearer abc"},
      {"/ws?a=1&token=abc&b=2", std::nullopt, "/ws?a=1&b=2", "Bearer abc"},
      // The header wins, and the token stays where it is.
      {"/ws?token=abc", "Basic x", "/ws?token=abc", "Basic x"},
      {"/ws?token=abc", "", "/ws?token=abc", ""},
      // A token that would break the header is left alone.
      {"/ws?token=a%0Ab", std::nullopt, "/ws?token=a%0Ab", std::nullopt},
      {"/ws?token=a%09b", std::nullopt, "/ws", "Bearer a\tb"},
      {"/ws?token=%C3%A9", std::nullopt, "/ws", "Bearer \xC3\xA9"},
      {"/ws?%FF=1&token=abc", std::nullopt, "/ws?%FF=1&token=abc", std::nullopt},
      {"/ws", std::nullopt, "/ws", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    net::ws::UpgradeRequest r;
    r.target = std::string(c.target);
    r.headers.emplace_back("host", "h");
    // An unset value sends no header, whereas an empty string sends an empty one. The two must
    // stay apart, because an empty authorization header still counts as present and keeps the
    // query's token out.
    if (c.authorization) r.headers.emplace_back("authorization", *c.authorization);
    apply_query_token(r);
    EXPECT_EQ(r.target, c.want_target);
    auto got = net::http::header(r.headers, "authorization");
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want_authorization);
  }
}

// ---- the server ----------------------------------------------------------------------------

// What the accept handler saw.
struct Seen {
  // Guards both vectors: the accept handler appends to them on the server's thread while the test
  // reads on its own. Entries with the same index belong to the same connection.
  std::mutex mu;
  std::vector<std::string> remotes;
  std::vector<std::optional<std::string>> locals;
  std::size_t count() {
    std::lock_guard l(mu);
    return remotes.size();
  }
};

// Echoes every message until the peer closes; the live slot goes with the socket.
asio::awaitable<void> echo(AcceptedWebSocket a) {
  for (;;) {
    auto reading = a.socket.read();
    auto m = co_await std::move(reading);
    if (!m) {
      // A peer gone without a close frame has nothing left to receive.
      if (m.error().is<net::ws::WsError::EndOfStream>()) a.socket.abort();
      break;
    }
    auto sending = a.socket.send(m->type, std::move(m->data));
    auto sent = co_await std::move(sending);
    if (!sent) break;
  }
  // The socket lives in this coroutine's frame, so returning before finished() is done would
  // destroy it, and give the live slot back, too early.
  auto finishing = a.socket.finished();
  co_await std::move(finishing);
}

WebSocketAcceptHandler echo_handler(asio::any_io_executor ex, std::shared_ptr<Seen> seen) {
  return [ex, seen](AcceptedWebSocket a) -> asio::awaitable<void> {
    {
      // The addresses are copied here because the line that spawns echo moves the whole
      // AcceptedWebSocket away. The lock's block ends before that.
      std::lock_guard l(seen->mu);
      seen->remotes.push_back(a.remote_address);
      seen->locals.push_back(a.local_address);
    }
    // Detached, so the handler returns at once and the WebSocket lives on in the echo coroutine
    // rather than in the handler.
    asio::co_spawn(ex, echo(std::move(a)), asio::detached);
    co_return;
  };
}

// Says how one session departs from the plain case of clear text on /ws. Tests fill it with
// designated initializers, which must follow the order of declaration, so reordering the fields
// breaks them.
struct ClientScript {
  std::string target = "/ws";
  net::http::Headers headers;
  std::optional<net::tls::TlsContext> tls;
  std::size_t big = 0;  // also send a binary message of this size
};

// One client session: upgrade, a text and a binary message echoed, a ping, then a normal
// close. Gives a transcript, or "status N" / the error when the upgrade fails.
asio::awaitable<std::string> session(std::uint16_t port, ClientScript script) {
  auto ex = co_await asio::this_coro::executor;
  auto connector = net::make_tcp_connector(ex);
  const net::Target target{"http", "127.0.0.1", port, true};
  auto connecting = connector->connect(target);
  auto stream = co_await std::move(connecting);
  if (!stream) co_return "connect: " + stream.error().text();
  std::unique_ptr<net::ByteStream> s = std::move(*stream);
  // TLS is set up before the upgrade, and the secured stream takes the place of the plain one, so
  // the code below is the same for both. The name handed to the handshake is localhost although
  // the connection goes to 127.0.0.1.
  if (script.tls) {
    auto securing = net::tls::tls_connect(std::move(s), *script.tls, "localhost");
    auto secured = co_await std::move(securing);
    if (!secured) co_return "tls: " + secured.error().text();
    s = std::move(*secured);
  }
  auto request = net::ws::new_client_request(script.target, "127.0.0.1", "test/1");
  for (auto& [k, v] : script.headers) net::ws::set_header(request.headers, k, v);
  auto upgrading = net::ws::client_upgrade(std::move(s), request);
  auto up = co_await std::move(upgrading);
  if (!up) {
    // A refusal with an HTTP status becomes "status 401" or the like, which is the form the tables
    // of cases compare with. Other failures give their text instead, so a test can tell a refusal
    // from a broken connection.
    if (auto* st = std::get_if<net::ws::WsError::HandshakeStatus>(&up.error().kind))
      co_return "status " + std::to_string(st->status);
    co_return "upgrade: " + up.error().text();
  }
  auto& ws = up->socket;
  std::string out;
  auto t = ws.send_text("hello");
  co_await std::move(t);
  // The length is given because the first byte is NUL: built from the literal alone the string
  // would be empty and the transcript would say binary:0 instead of binary:3.
  std::string bytes("\x00\x01\xff", 3);
  auto b = ws.send_binary(bytes);
  co_await std::move(b);
  auto p = ws.ping("p");
  co_await std::move(p);
  // Three sends but two reads: the answer to the ping does not come out of read() as a message.
  // The results of the sends are not looked at, since a broken connection shows up here as "read:
  // ...".
  for (int i = 0; i < 2; ++i) {
    auto reading = ws.read();
    auto m = co_await std::move(reading);
    if (!m) co_return out + "read: " + m.error().text();
    out += (m->type == net::ws::MessageType::Text ? "text:" : "binary:") +
           std::to_string(m->data.size()) + " ";
  }
  // The echo of a message within the server's limit adds "big:N" and the session goes on to its
  // normal close. For one over the limit the read fails with the peer's close code, and the
  // transcript ends there, for example with "closed:1009".
  if (script.big) {
    auto sending = ws.send_binary(std::string(script.big, 'x'));
    co_await std::move(sending);
    auto reading = ws.read();
    auto m = co_await std::move(reading);
    if (!m) {
      auto* pc = std::get_if<net::ws::WsError::PeerClosed>(&m.error().kind);
      co_return out + "closed:" + (pc && pc->code ? std::to_string(*pc->code) : m.error().text());
    }
    out += "big:" + std::to_string(m->data.size()) + " ";
  }
  auto closing = ws.close(1000);
  co_await std::move(closing);
  // After sending its own close the client reads once more to receive the peer's close frame. The
  // server's answer to code 1000 makes this "closed:1000"; a further message, or an end without a
  // code, gives "no close".
  auto reading = ws.read();
  auto end = co_await std::move(reading);
  auto* pc = end ? nullptr : std::get_if<net::ws::WsError::PeerClosed>(&end.error().kind);
  out += pc && pc->code ? "closed:" + std::to_string(*pc->code) : std::string("no close");
  auto finishing = ws.finished();
  co_await std::move(finishing);
  co_return out;
}

// A blocking client for raw HTTP: writes `request` and reads the answer's head (or up to the
// end of the stream).
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  }
  std::string exchange(const std::string& request) {
    // This form of write throws when the connection is broken, unlike the one in say, which
    // ignores the error and lets the read find the end of the stream.
    asio::write(socket_, asio::buffer(request));
    return read_head();
  }
  // Reads byte by byte so that nothing past the blank line is taken and the next exchange or say
  // starts at the right place. That relies on answers without a body, whose bytes would otherwise
  // stand before the next head. A connection closed without an answer gives "".
  std::string read_head() {
    std::string got;
    char c;
    boost::system::error_code ec;
    while (got.find("\r\n\r\n") == std::string::npos) {
      if (asio::read(socket_, asio::buffer(&c, 1), ec) != 1) break;
      got.push_back(c);
    }
    return got;
  }
  /// say sends a masked binary message of `payload` and reads one frame back: its payload
  /// (the echo), or "close <code>" for a close frame, or "" when the stream ended.
  std::string say(const std::string& payload) {
    // The first byte marks a complete binary message; the second holds the mask bit and the
    // length, or 126 followed by two length bytes, high byte first. A payload of 1025 bytes gives
    // 82 FE 04 01, then the mask key. The 64-bit length form is not written, so a payload may have
    // at most 65535 bytes.
    std::string frame{static_cast<char>(0x82)};
    if (payload.size() < 126) {
      frame.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>(payload.size() >> 8));
      frame.push_back(static_cast<char>(payload.size() & 0xff));
    }
    frame.append(4, '\0');  // a zero mask key leaves the payload as it is
    frame += payload;
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(frame), ec);
    // Room for the two fixed bytes and the two of an extended length. The reply is read as an
    // unmasked frame, as servers send them, so the payload follows the length directly.
    unsigned char head[4];
    if (asio::read(socket_, asio::buffer(head, 2), ec) != 2) return "";
    std::size_t len = head[1] & 0x7f;
    if (len == 126) {
      if (asio::read(socket_, asio::buffer(head + 2, 2), ec) != 2) return "";
      len = (std::size_t{head[2]} << 8) | head[3];
    }
    std::string body(len, '\0');
    if (asio::read(socket_, asio::buffer(body), ec) != len) return "";
    // The low four bits of the first byte are the opcode, 8 for a close frame, whose body begins
    // with the code, high byte first: 03 F1 is 1009. The casts keep a byte such as F1 from
    // becoming negative where char is signed.
    if ((head[0] & 0x0f) == 0x8 && len >= 2)
      return "close " + std::to_string((static_cast<unsigned char>(body[0]) << 8) |
                                       static_cast<unsigned char>(body[1]));
    return body;
  }
  // This end's address is the one the server sees as remote, so a test can compare it with the
  // remote_addr field of a log record.
  std::string local_address() const {
    auto ep = socket_.local_endpoint();
    return ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  void close() { socket_.close(); }

 private:
  // Declared before socket_, which is built on it and has to be destroyed before it.
  asio::io_context io_;
  tcp::socket socket_;
};

// The header values are written as a list and in mixed case, so the server has to find "upgrade"
// within "keep-alive, Upgrade" and ignore case. Header lines passed in extra need their own CRLF,
// because the final one here is the blank line that ends the head.
std::string upgrade_request(std::string_view method, std::string_view target,
                            std::string_view extra = "") {
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         std::string(extra) + "\r\n";
}

// Without a CRLF the whole text is returned, so an empty head, from a connection closed without an
// answer, gives "".
std::string status_line(const std::string& head) {
  return head.substr(0, head.find("\r\n"));
}

// Polls `cond` (something another thread changes) for up to 5 s.
bool eventually(const std::function<bool()>& cond) {
  // 500 rounds of 10 ms make up the 5 s, and the check after the loop catches a change during the
  // last sleep. The condition runs on the calling thread, so whatever it reads must be safe to
  // read while the server's thread changes it.
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// A client whose upgrade was answered 101, trying again (for up to 5 s) while the server turns
// it away; null when it never got in.
std::unique_ptr<RawClient> upgraded_client(std::uint16_t port) {
  std::unique_ptr<RawClient> c;
  bool in = eventually([&] {
    // Each attempt needs a new connection, since one that was turned away is closed. The client
    // before it is destroyed by the assignment, after the new one has connected.
    c = std::make_unique<RawClient>(port);
    return status_line(c->exchange(upgrade_request("GET", "/ws"))) ==
           "HTTP/1.1 101 Switching Protocols";
  });
  return in ? std::move(c) : nullptr;
}

// Holds one server at a time: start fills handle_, and TearDown stops the server through it. A
// test that stops its server itself resets handle_ so that TearDown has nothing left to do. The
// certificates are shared by the suite, while the clock, the I/O thread, the drain and the loops
// are new for each test.
class WsServer : public ::testing::Test {
 protected:
  // Runs once more for the WsClient suite, which derives from this fixture: dir_ then gets a new
  // directory, the earlier one having been deleted at the end of its own suite.
  static void SetUpTestSuite() {
    dir_ = new net::testing::TempDir();
    testing::make_pki(dir_->path());
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::filesystem::path pki() { return dir_->path(); }

  ServerConfig config(std::string path = "/ws") {
    ServerConfig c = testing::plain_server();
    c.endpoint = "ws://127.0.0.1:0" + path;
    return c;
  }
  // Returns the port the system chose, taken from behind the last colon of the local address.
  // EXPECT is used because the function returns a value; a failed set-up is recorded as a test
  // failure and gives port 0.
  std::uint16_t start(const ServerConfig& c, WebSocketServerOptions o = {}) {
    auto h =
        io_.run(start_websocket_server(c, echo_handler(io_.executor(), seen_), drain_, loops_, o));
    EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().debug_text());
    if (!h) return 0;
    handle_.emplace(*h);
    auto& a = handle_->local_address();
    return static_cast<std::uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  }
  std::string run(std::uint16_t port, ClientScript s) {
    return io_.run(session(port, std::move(s)));
  }
  void TearDown() override {
    // SetUpTimeLimits also calls this between its cases. The token has to be cancelled before the
    // wait, because stopped() would not finish while the server is still accepting.
    if (!handle_) return;
    handle_->token().cancel();
    io_.run(handle_->stopped());
  }

  static net::testing::TempDir* dir_;
  rt::VirtualClock clock_;  // outlives the tasks that sleep on it
  net::testing::IoThread io_;
  rt::DrainSignal drain_;
  rt::JoinSet loops_{io_.executor()};  // the servers' accept loops
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::optional<WebSocketServerHandle> handle_;
};

net::testing::TempDir* WsServer::dir_ = nullptr;

TEST_F(WsServer, ExchangesMessagesAndHandsOverAddresses) {
  WebSocketServerOptions o;
  // The limit is inclusive: a message of 1000 bytes comes back whole and one of 1001 bytes brings
  // close code 1009.
  o.max_message_size = 1000;
  auto port = start(config(), o);
  EXPECT_EQ(run(port, {.target = "/ws?x=1"}), "text:5 binary:3 closed:1000");
  // A message over the limit fails the connection with 1009.
  EXPECT_EQ(run(port, {.big = 1000}), "text:5 binary:3 big:1000 closed:1000");
  EXPECT_EQ(run(port, {.big = 1001}), "text:5 binary:3 closed:1009");
  std::lock_guard l(seen_->mu);
  // The third session counts as well: its message was refused after the WebSocket had been handed
  // to the accept handler.
  ASSERT_EQ(seen_->remotes.size(), 3u);
  EXPECT_TRUE(seen_->remotes[0].starts_with("127.0.0.1:"));
  EXPECT_EQ(seen_->locals[0], handle_->local_address());
}

TEST_F(WsServer, UpgradeAnswers) {
  auto port = start(config());
  log::ScopedCapture capture;
  RawClient c(port);
  // Answers other than 101 keep the connection for the next request.
  EXPECT_EQ(status_line(c.exchange("GET /ws HTTP/1.1\r\nHost: x\r\n\r\n")),
            "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(status_line(c.exchange(upgrade_request("GET", "/other"))), "HTTP/1.1 404 Not Found");
  // Neither of the first two refusals is logged as a rejected upgrade: one request carried no
  // upgrade headers at all and the other had the wrong path.
  EXPECT_EQ(capture.count(log::Level::Warn, "websocket upgrade rejected"), 0u);
  EXPECT_EQ(status_line(c.exchange("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
                                   "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n\r\n")),
            "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(capture.find("websocket upgrade rejected")->field("error"),
            "Sec-WebSocket-Key header is missing");
  // Without this the next find could return the rejection that was just examined.
  capture.clear();
  std::string v8 = upgrade_request("GET", "/ws");
  // 11 is the length of "Version: 13"; the rest of the request stays valid, so the version is the
  // sole reason for the refusal.
  v8.replace(v8.find("Version: 13"), 11, "Version: 8");
  EXPECT_EQ(status_line(c.exchange(v8)), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(capture.find("websocket upgrade rejected")->field("error"),
            "Sec-Websocket-Version must be 13");
  // The method is not examined; the query is not part of the path; the RFC 6455 example key.
  auto head = c.exchange(upgrade_request("POST", "/ws?x=1"));
  EXPECT_EQ(status_line(head), "HTTP/1.1 101 Switching Protocols");
  // The expected value belongs to the fixed key in upgrade_request, so the two have to be changed
  // together. This exchange also has to be the last one: after the 101 the connection no longer
  // speaks HTTP.
  EXPECT_NE(head.find("sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos)
      << head;
}

TEST_F(WsServer, EndpointWithoutPathExpectsRoot) {
  auto port = start(config(""));
  RawClient c(port);
  EXPECT_EQ(status_line(c.exchange(upgrade_request("GET", "/ws"))), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_line(c.exchange(upgrade_request("GET", "/?a=b"))),
            "HTTP/1.1 101 Switching Protocols");
}

TEST_F(WsServer, BasicAuthentication) {
  auto c = config();
  config::basic::Config b;
  b.username = "user";
  b.password = "pass";
  c.auth = b;
  auto port = start(c);
  RawClient raw(port);
  // Authentication comes first: a wrong path without credentials is 401, not 404.
  auto head = raw.exchange(upgrade_request("GET", "/other"));
  EXPECT_EQ(status_line(head), "HTTP/1.1 401 Unauthorized");
  EXPECT_NE(head.find("www-authenticate: Basic\r\n"), std::string::npos) << head;
  // The two header values differ in their last character alone, so the 401 for the second comes
  // from checking the credentials and not from the form of the header.
  EXPECT_EQ(run(port, {.headers = {{"authorization", "Basic dXNlcjpwYXNz"}}}),
            "text:5 binary:3 closed:1000");
  EXPECT_EQ(run(port, {.headers = {{"authorization", "Basic dXNlcjpwYXNx"}}}), "status 401");
}

TEST_F(WsServer, TokenCasesAndTheQueryToken) {
  auto c = config();
  config::jwt::Config j;
  j.key = config::jwt_key::Decoding{
      auth::testing::inline_key(config::Algorithm::HS256, config::KeyFormat::Pem, "server-secret")};
  j.claims.audience = std::vector<std::string>{"fabric"};
  config::PolicySource p;
  p.kind = config::PolicySource::Kind::Cel;
  // The policy is applied to a token that has already been verified. A valid token with another
  // subject is therefore refused with 403, while a token that fails verification gives 401.
  p.text = "claims.sub == 'alice'";
  j.policy = p;
  c.auth = j;
  auto port = start(c);
  const auto now = unix_now();
  // Mints a token that is right except for what the caller varies: the subject, the expiry or the
  // signing secret. A refusal in the table can thus be put down to one cause.
  auto token = [&](const char* sub, std::int64_t exp, const char* secret = "server-secret") {
    return auth::testing::mint({{"sub", sub}, {"aud", "fabric"}, {"exp", exp}},
                               auth::testing::hmac_key(secret));
  };
  // The expiry times lie 600 s on either side of now, far more than the test takes to run.
  const std::string alice = token("alice", now + 600);
  // Together the cases fix the order of the checks: the header is preferred to the query, then the
  // token is verified, then the policy is asked, and the path is compared last. That is why a
  // valid token on a wrong path gives 404, and why a good token in the query does not rescue a bad
  // header.
  const struct {
    const char* name;
    std::string target;
    std::optional<std::string> authorization;
    std::string want;
  } kCases[] = {
      {"header", "/ws", "Bearer " + alice, "text:5 binary:3 closed:1000"},
      {"query", "/ws?a=1&token=" + alice, std::nullopt, "text:5 binary:3 closed:1000"},
      {"header wins over the query", "/ws?token=" + alice, "Bearer nonsense", "status 401"},
      {"expired", "/ws?token=" + token("alice", now - 600), std::nullopt, "status 401"},
      {"wrongly signed", "/ws?token=" + token("alice", now + 600, "other"), std::nullopt,
       "status 401"},
      {"no token", "/ws", std::nullopt, "status 401"},
      {"refused by the policy", "/ws?token=" + token("mallory", now + 600), std::nullopt,
       "status 403"},
      {"authenticated, wrong path", "/other?token=" + alice, std::nullopt, "status 404"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    ClientScript s{.target = k.target};
    if (k.authorization) s.headers.emplace_back("authorization", *k.authorization);
    EXPECT_EQ(run(port, std::move(s)), k.want);
  }
}

TEST_F(WsServer, LoggedTargetsNeverShowTheToken) {
  auto port = start(config());
  log::ScopedCapture capture;
  RawClient c(port);
  // The parameter appears both plain and with an escaped letter, and the second value begins with
  // the first, so one search for "sekrit" covers both. The path is a wrong one, which shows that
  // the target is logged for refused requests too.
  c.exchange(upgrade_request("GET", "/other?a=1&%74oken=sekrit&token=sekrit2"));
  auto events = capture.events();
  // Guards against an empty success: if the request were not logged at all, the search for the
  // token would find nothing and pass.
  bool logged = false;
  for (const auto& e : events) {
    for (const auto& f : e.fields)
      EXPECT_EQ(f.value.find("sekrit"), std::string::npos) << e.message;
    if (e.message == "websocket upgrade request") {
      logged = true;
      EXPECT_EQ(e.field("target"), "/other?a=1&%74oken=<redacted>&token=<redacted>");
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(WsServer, SetUpTimeLimits) {
  WebSocketServerOptions o;
  // With the virtual clock the limits are reached by advance and not by waiting, so the 10 s cost
  // the test no real time.
  o.clock = &clock_;
  ServerConfig tls = testing::tls_server(pki());
  tls.endpoint = "wss://127.0.0.1:0/ws";
  const struct {
    const char* name;
    ServerConfig config;
    std::string_view warning;
  } kCases[] = {
      {"no request after TCP", config(), "websocket HTTP upgrade timed out"},
      {"no TLS handshake", tls, "websocket TLS handshake timed out"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    auto port = start(k.config, o);
    log::ScopedCapture capture;
    RawClient idle(port);
    // The one sleeper is the server's time limit for this connection. Advancing before it sleeps
    // would move the clock ahead of the deadline's start, and the limit would then not be reached
    // after 9 s + 1 s.
    ASSERT_TRUE(eventually([&] { return clock_.num_sleepers() == 1; }));
    clock_.advance(std::chrono::seconds(9));
    // After 9 s there must be no warning yet; the further second brings the clock to exactly 10 s,
    // where the limit takes effect.
    EXPECT_EQ(capture.count(log::Level::Warn, k.warning), 0u);
    clock_.advance(std::chrono::seconds(1));
    EXPECT_EQ(idle.read_head(), "");  // closed without a byte
    // Polled because the warning is written on the server's thread, and the client seeing the
    // connection close says nothing about whether that has happened.
    ASSERT_TRUE(eventually([&] { return capture.count(log::Level::Warn, k.warning) == 1; }));
    EXPECT_EQ(capture.find(k.warning)->field("timeout"), "10s");
    // Stops this case's server before the next one starts, so that the count of sleepers again
    // refers to a single server. With handle_ reset, the fixture's own TearDown finds nothing to
    // stop.
    TearDown();
    handle_.reset();
  }
}

TEST_F(WsServer, ClearTextOnATlsEndpointIsATlsAcceptError) {
  ServerConfig tls = testing::tls_server(pki());
  tls.endpoint = "wss://127.0.0.1:0/ws";
  auto port = start(tls);
  log::ScopedCapture capture;
  RawClient plain(port);
  // The request's bytes are taken for the start of a TLS handshake, which fails, so the client
  // gets no HTTP answer, not even an error status. The accept handler is not reached either, as
  // the count at the end shows.
  EXPECT_EQ(status_line(plain.exchange(upgrade_request("GET", "/ws"))), "");
  ASSERT_TRUE(eventually(
      [&] { return capture.count(log::Level::Warn, "websocket TLS accept error") == 1; }));
  EXPECT_EQ(seen_->count(), 0u);
}

// A listener that fails its accepts: each failure is reported and the loop keeps going, so
// once the listener works again clients are served. (Shutting a listening socket down makes
// its accepts fail with EINVAL; listening again mends it.)
TEST_F(WsServer, AcceptErrorsAreReportedAndOutlived) {
  auto port = start(config());
  int listener = -1;
  // The handle gives an address but no descriptor, so the listener is looked for among the
  // process's open files. Entries that are not sockets drop out because getsockname fails on them.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int accepting = 0;
    socklen_t alen = sizeof accepting;
    // The port alone would not do, since an accepted connection has the same local port as its
    // listener; SO_ACCEPTCONN picks out the socket that is listening.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        addr.sin_family == AF_INET && ntohs(addr.sin_port) == port &&
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &alen) == 0 && accepting)
      listener = fd;
  }
  ASSERT_GE(listener, 0);
  log::ScopedCapture capture;
  ASSERT_EQ(shutdown(listener, SHUT_RD), 0);
  // A second report is the proof that the loop went on after the first failure; a loop that ended
  // there would stop at one.
  ASSERT_TRUE(
      eventually([&] { return capture.count(log::Level::Warn, "websocket accept error") >= 2; }));
  EXPECT_EQ(capture.find("websocket accept error")->field("error"), "Invalid argument");
  // Listening again binds the socket afresh, to a port of the system's choice.
  ASSERT_EQ(listen(listener, 16), 0);
  sockaddr_in now{};
  socklen_t now_len = sizeof now;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&now), &now_len), 0);
  auto client = upgraded_client(ntohs(now.sin_port));
  EXPECT_NE(client, nullptr) << "served again";
}

// An OIDC server: tokens are checked against the provider's published keys (found through its
// discovery document), then the policy; the query-token layer applies as for JWT.
TEST_F(WsServer, OidcTokensAreCheckedAgainstTheProvidersKeys) {
  auth::testing::FakeIdp idp(io_);
  namespace jose = crypto::jose;
  // The certificate keys are reused as signing keys. client.key is made on the P-256 curve by
  // make_pki, which is the curve ES256 needs.
  const auto key = *jose::EncodingKey::from_ec_pem(net::testing::read_file(pki() / "client.key"));
  const auto other = *jose::EncodingKey::from_ec_pem(net::testing::read_file(pki() / "server.key"));
  // Publishes the first key alone, under the id k1. The provider is made ready before the server
  // starts, so that its documents can be fetched from then on.
  idp.serve_discovery(auth::testing::key_set({auth::testing::public_jwk(key, "k1", "ES256")}));
  auto c = config();
  config::oidc::Config o;
  o.issuer_url = idp.base();
  o.audience = "fabric";
  config::PolicySource p;
  p.kind = config::PolicySource::Kind::Cel;
  p.text = "claims.sub == 'alice'";
  o.policy = p;
  c.auth = o;
  auto port = start(c);
  const auto now = static_cast<std::int64_t>(unix_now());
  // The key id is k1 whichever key signs, so a token signed by the other key still points at the
  // published one and is refused for its signature, not for an unknown id. Likewise, the token
  // from another issuer carries a good signature and differs in its issuer alone.
  auto token = [&](const char* sub, const std::string& iss, const jose::EncodingKey& k) {
    return auth::testing::mint({{"iss", iss}, {"sub", sub}, {"aud", "fabric"}, {"exp", now + 600}},
                               k, jose::Algorithm::ES256, "k1");
  };
  const std::string alice = token("alice", idp.base(), key);
  const struct {
    const char* name;
    std::string target;
    std::optional<std::string> authorization;
    std::string want;
  } kCases[] = {
      {"header", "/ws", "Bearer " + alice, "text:5 binary:3 closed:1000"},
      {"query", "/ws?token=" + alice, std::nullopt, "text:5 binary:3 closed:1000"},
      {"another issuer", "/ws?token=" + token("alice", "http://elsewhere", key), std::nullopt,
       "status 401"},
      {"signed by another key", "/ws?token=" + token("alice", idp.base(), other), std::nullopt,
       "status 401"},
      {"no token", "/ws", std::nullopt, "status 401"},
      {"refused by the policy", "/ws?token=" + token("mallory", idp.base(), key), std::nullopt,
       "status 403"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    ClientScript s{.target = k.target};
    if (k.authorization) s.headers.emplace_back("authorization", *k.authorization);
    EXPECT_EQ(run(port, std::move(s)), k.want);
  }
  // Shows that the keys came over HTTP from the provider. How often they are fetched is left open.
  EXPECT_GE(idp.count("/jwks"), 1u);
}

TEST_F(WsServer, StopsOnDrainOrOnItsToken) {
  for (bool by_drain : {true, false}) {
    SCOPED_TRACE(by_drain ? "drain" : "token");
    // A new signal for each round, because the drain round leaves the old one started.
    drain_ = rt::DrainSignal();
    auto port = start(config());
    log::ScopedCapture capture;
    // The server holds the drain while it accepts, and lets go when it stops.
    EXPECT_EQ(drain_.num_holders(), 1u);
    if (by_drain)
      drain_.start();
    else
      handle_->token().cancel();
    // Waiting comes before the checks that follow: until stopped() is done the server may still
    // hold the drain and the listening port.
    io_.run(handle_->stopped());
    EXPECT_EQ(drain_.num_holders(), 0u);
    EXPECT_EQ(capture.count(log::Level::Debug,
                            by_drain ? "websocket server shutting down on drain"
                                     : "websocket server shutting down on cancellation token"),
              1u);
    // A plain blocking connect to the old port, apart from the server's own context. With the
    // listener closed it has to fail, so ec must be set.
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    EXPECT_TRUE(ec) << "still accepting";
    handle_.reset();
  }
}

// A connection whose accept handler never ends: on the token it is stopped at once; on a drain
// it gets the set-up time limits (10 s + 10 s) first. Either way none runs once stopped() is done.
// When the owner of the accept loop stops the loop, the server has stopped too, and its
// connections are stopped with it.
TEST_F(WsServer, StoppingEndsItsConnections) {
  struct Live {
    std::atomic<int> count{0};
  };
  // Counts a handler from its first step until its coroutine frame is destroyed. The wait inside
  // does not end by itself, so the count falls when the server destroys the frame, which runs this
  // destructor.
  struct Guard {
    explicit Guard(Live& l) : live(l) { ++live.count; }
    ~Guard() { --live.count; }
    Live& live;
  };
  enum class By { Token, Drain, Owner };
  for (By by : {By::Token, By::Drain, By::Owner}) {
    SCOPED_TRACE(by == By::Drain ? "drain" : by == By::Token ? "token" : "owner");
    const bool by_drain = by == By::Drain;
    drain_ = rt::DrainSignal();
    auto live = std::make_shared<Live>();
    rt::CancellationToken never;
    // The WebSocket parameter has no name but still belongs to the coroutine's frame, so the
    // connection stays open as long as the handler hangs. The handler waits on a token that nobody
    // cancels.
    WebSocketAcceptHandler hanging = [live, never](AcceptedWebSocket) -> asio::awaitable<void> {
      Guard alive(*live);
      co_await never.cancelled();
    };
    WebSocketServerOptions o;
    o.clock = &clock_;
    auto h = io_.run(start_websocket_server(config(), std::move(hanging), drain_, loops_, o));
    ASSERT_TRUE(h.has_value());
    handle_.emplace(*h);
    auto& a = handle_->local_address();
    auto port = static_cast<std::uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
    auto client = upgraded_client(port);
    ASSERT_TRUE(client);
    // The handler must be running before the server is told to stop; otherwise a count of 0 at the
    // end would prove nothing.
    ASSERT_TRUE(eventually([&] { return live->count.load() == 1; }));

    if (by == By::Drain)
      drain_.start();
    else if (by == By::Token)
      handle_->token().cancel();
    else
      loops_.abort_all();
    // Spawned and not run through io_.run, which would block this thread while it still has to
    // move the virtual clock for the drain case.
    auto stopped = asio::co_spawn(io_.io(), handle_->stopped(), asio::use_future);
    if (by_drain) {
      ASSERT_TRUE(eventually([&] { return clock_.num_sleepers() == 1; }));  // the grace
      // The two limits of 10 s add up to a grace of 20 s, so at 19 s the connection must still run
      // and one more second ends it. The 100 ms wait below is real time, which gives a server that
      // stops too early the chance to show it.
      clock_.advance(std::chrono::seconds(19));
      EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
      EXPECT_EQ(live->count.load(), 1) << "the connection runs on during the grace";
      clock_.advance(std::chrono::seconds(1));
    }
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    if (by == By::Owner) {
      // Here the loop was aborted from outside, so the test also waits for the set to be empty.
      // The connections may end a little after the loop, hence the polling.
      io_.run(loops_.join());
      // Stopped with the loop, not waited for.
      EXPECT_TRUE(eventually([&] { return live->count.load() == 0; }));
    }
    EXPECT_EQ(live->count.load(), 0) << "no connection outlives stopped()";
    EXPECT_EQ(drain_.num_holders(), 0u);
    handle_.reset();
  }
}

TEST_F(WsServer, ConnectionCaps) {
  // One connection in set-up, two live WebSockets.
  auto c = config();
  c.max_concurrent_streams = 0;  // counts as 1
  EXPECT_EQ(websocket_connection_cap(c), 1u);
  EXPECT_EQ(websocket_connection_cap(config()), 1024u);
  WebSocketServerOptions o;
  o.max_live_connections = 2;
  auto port = start(c, o);
  log::ScopedCapture capture;

  // It sends nothing and so stays in set-up. The system queues connections in the order they are
  // made, so the server meets this one first and the next client finds the place taken.
  auto silent = std::make_unique<RawClient>(port);  // holds the one set-up place
  RawClient refused(port);
  EXPECT_EQ(refused.read_head(), "");  // closed without a byte written
  const std::string_view kCap = "websocket connection cap reached; rejecting client";
  // Counted without polling: the test takes it that the warning is written before the close that
  // read_head has just seen.
  ASSERT_EQ(capture.count(log::Level::Warn, kCap), 1u);
  auto warning = capture.find(kCap);
  EXPECT_EQ(warning->field("max_connections"), "1");
  EXPECT_EQ(warning->field("remote_addr"), refused.local_address());

  // Once it has gone the place is free again. A WebSocket handed over holds it until its first
  // message is in: meanwhile the next client is turned away; after it, two upgraded clients
  // stay open side by side.
  silent->close();
  // The server notices the closed client in its own time, so the first attempts may still be
  // refused; upgraded_client goes on trying until the place is free.
  auto first = upgraded_client(port);
  ASSERT_TRUE(first);
  RawClient early(port);
  EXPECT_EQ(early.read_head(), "");
  // The reply shows that the server has taken in the first message, which frees the set-up place
  // for the second client. Without this exchange the second would be turned away like the one
  // before it.
  EXPECT_EQ(first->say("hello"), "hello");
  auto second = upgraded_client(port);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->say("hello"), "hello");
  // The live cap: a third is turned away at accept while both run.
  const auto refusals = capture.count(log::Level::Warn, kCap);
  RawClient third(port);
  EXPECT_EQ(third.read_head(), "");
  EXPECT_EQ(capture.count(log::Level::Warn, kCap), refusals + 1);
  // Closed without a close frame: the echo's read fails, its coroutine ends and the live slot
  // comes back. The second client is still open, so a new one gets in just because of that slot.
  first->close();
  EXPECT_TRUE(upgraded_client(port));
}

TEST_F(WsServer, AClientsFirstMessageIsHeldToItsOwnLimit) {
  // The first message of 1 KiB at most, later ones of 64 KiB: a first message past its limit
  // closes the connection (1009) before it is stored; one at the limit goes through, and so do
  // longer ones after it.
  WebSocketServerOptions o;
  o.max_first_message_size = 1024;
  o.max_message_size = 64 * 1024;
  auto port = start(config(), o);
  const struct {
    const char* name;
    std::size_t first;
    std::string answer;  // to the first message
  } kCases[] = {
      {"a first message at its limit", 1024, std::string(1024, 'f')},
      {"a first message past its limit", 1025, "close 1009"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, since the limit on the first message applies once per
    // connection.
    auto client = upgraded_client(port);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->say(std::string(c.first, 'f')), c.answer);
    if (c.answer.starts_with("close")) continue;
    // 61440 bytes lie well over the first message's 1024 and under the later limit of 65536, and
    // still fit the 16-bit length that say can write.
    const std::string later(60 * 1024, 'l');
    EXPECT_EQ(client->say(later), later);
  }
}

}  // namespace
}  // namespace parlanx::fabric::transport

// ---- the client --------------------------------------------------------------------------

namespace parlanx::fabric::transport {
namespace {

TEST(WsClientRequest, HeadersInOrder) {
  // The user part of the URL must not reach the host header, which keeps the port: "h:9443".
  auto c = config::ClientConfig::with_endpoint("wss://u@h:9443/ws?a=1");
  auto ep = parse_websocket_endpoint(c.endpoint);
  ASSERT_TRUE(ep.has_value());
  c.origin = "https://o.test";
  // Names are compared without regard to case, so the second X-Trace replaces the first and
  // x-trace: 2 is sent. HOST and Sec-WebSocket-Protocol are reserved and dropped with a warning;
  // the line feed in HOST's value causes no error because the header is not used. User-Agent takes
  // the place of the default one and keeps its position.
  c.headers = {{"X-Trace", "1"},
               {"x-trace", "2"},
               {"HOST", "evil\n"},
               {"Sec-WebSocket-Protocol", "p"},
               {"User-Agent", "mine/1"}};
  log::ScopedCapture capture;
  auto r = build_handshake_request(c, *ep);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->target, "/ws?a=1");
  auto head = net::ws::serialize_request(*r);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(*head,
            "GET /ws?a=1 HTTP/1.1\r\nhost: h:9443\r\nupgrade: websocket\r\n"
            "connection: Upgrade\r\nsec-websocket-key: " +
                r->key +
                "\r\nsec-websocket-version: 13\r\nuser-agent: mine/1\r\n"
                "origin: https://o.test\r\nx-trace: 2\r\n\r\n");
  // 16 random bytes in base64 give six groups of four characters, 24 in all.
  EXPECT_EQ(r->key.size(), 24u);
  const std::string_view kReserved =
      "ignoring reserved websocket handshake header supplied via config.headers";
  ASSERT_EQ(capture.count(log::Level::Warn, kReserved), 2u);
  EXPECT_EQ(capture.find(kReserved)->field("header"), "HOST");
  EXPECT_NE(build_handshake_request(c, *ep)->key, r->key);  // a fresh key every time

  const struct {
    const char* name;
    config::HeaderMap headers;
    std::optional<std::string> origin;
    ConfigError::Kind want;
  } kRefused[] = {
      {"name with a space", {{"bad name", "v"}}, std::nullopt, ConfigError::Kind::HeaderNameParse},
      {"value with a CR", {{"x", "a\rb"}}, std::nullopt, ConfigError::Kind::HeaderValueParse},
      {"origin with a LF", {}, "a\nb", ConfigError::Kind::HeaderValueParse},
  };
  for (const auto& k : kRefused) {
    SCOPED_TRACE(k.name);
    // Starts again from the good record and replaces both headers and origin, so that the value
    // named in the case is the one that is refused.
    auto bad = c;
    bad.headers = k.headers;
    bad.origin = k.origin;
    auto e = build_handshake_request(bad, *ep);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind, k.want);
  }
  auto plain = parse_websocket_endpoint("ws://h");
  EXPECT_EQ(handshake_target(*plain), "/");
}

TEST(WsClientRequest, HostWithoutBrackets) {
  EXPECT_EQ(host_without_brackets("https://[::1]:8443/x"), "::1");
  EXPECT_EQ(host_without_brackets("wss://node.test"), "node.test");
  EXPECT_EQ(host_without_brackets("not a uri"), std::nullopt);
}

// A server that answers every request head with `answer`.
class CannedServer {
 public:
  CannedServer(asio::io_context& io, std::string answer)
      : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}), answer_(std::move(answer)) {
    // Started in the constructor's body, when the members that serve uses are ready. The coroutine
    // goes on using this object, so close has to be called before the object is destroyed.
    asio::co_spawn(io, serve(), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int requests() const { return requests_; }
  void close(net::testing::IoThread& io) { net::testing::close_listener(io, acceptor_); }

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      boost::system::error_code ec;
      // The error goes into ec instead of being thrown. A failed accept, such as the one that
      // close brings about, is what ends the loop; read and write errors just move it on to the
      // next client.
      auto s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      std::string buf;
      co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n",
                                      asio::redirect_error(asio::use_awaitable, ec));
      ++requests_;
      std::string answer = answer_;
      auto key_at = buf.find("sec-websocket-key: ");
      if (auto p = answer.find("{accept}"); p != std::string::npos && key_at != std::string::npos) {
        // 19 is the length of "sec-websocket-key: " and 24 that of the key behind it. The search
        // is for lower-case letters, as our client writes the header.
        auto key = buf.substr(key_at + 19, 24);
        answer.replace(p, 8, net::ws::accept_value(key));
      }
      // With an empty answer this writes nothing, and the read below then keeps the connection
      // open. Clients are served one at a time, so a silent server does not get to a second one
      // until the first has left.
      co_await asio::async_write(s, asio::buffer(answer),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (answer.empty())  // silent: hold the connection until the client leaves
        co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "never arrives",
                                        asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  tcp::acceptor acceptor_;
  std::string answer_;
  // Atomic because the coroutine counts on the I/O thread while the test reads on its own.
  std::atomic<int> requests_{0};
};

// Builds on the server fixture, so the client is tested against the real server as well as against
// canned answers.
class WsClient : public WsServer {
 protected:
  // Connects with the configuration, sends "hi" and reads its echo, then closes normally.
  std::string round_trip(const config::ClientConfig& c) {
    // The lambda captures nothing and takes the record by value, so the coroutine's frame holds
    // all it uses while it runs on the I/O thread.
    auto op = [](config::ClientConfig c) -> asio::awaitable<std::string> {
      ConnectOptions o;
      o.websocket_attempt = websocket_handshake_attempt;
      auto connecting = connect_websocket(c, std::move(o));
      auto ch = co_await std::move(connecting);
      // The whole chain of causes is returned as text, so tests can compare the message and, for a
      // failed send, the "Caused by" lines after it.
      if (!ch) co_return common::error_chain(ch.error());
      auto ws = (*ch)->take();
      auto sending = ws->send_text("hi");
      co_await std::move(sending);
      auto reading = ws->read();
      auto m = co_await std::move(reading);
      auto closing = ws->close(1000);
      co_await std::move(closing);
      // Reads on after the close so that the peer's close frame is received before finished() is
      // awaited. The echo in m was read earlier and is not touched by this.
      auto ending = ws->read();
      co_await std::move(ending);
      auto finishing = ws->finished();
      co_await std::move(finishing);
      co_return m ? "echo:" + m->data : "read: " + m.error().text();
    };
    return io_.run(op(c));
  }
  static config::ClientConfig client(const std::string& endpoint) {
    auto c = testing::plain_client(endpoint);
    return c;
  }
  std::string ws_url(std::uint16_t port, std::string_view scheme = "ws") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/ws";
  }
};

TEST_F(WsClient, ConnectsPlainAndOverTls) {
  auto port = start(config());
  EXPECT_EQ(round_trip(client(ws_url(port))), "echo:hi");
  // Stops the first server before the second start, which puts a new handle into handle_; the old
  // server could then no longer be stopped through it.
  handle_->token().cancel();
  io_.run(handle_->stopped());
  handle_.reset();

  ServerConfig tls = testing::tls_server(pki());
  tls.endpoint = "wss://127.0.0.1:0/ws";
  auto secure = start(tls);
  EXPECT_EQ(round_trip(testing::tls_client(ws_url(secure, "wss"), pki())), "echo:hi");
  // Without a TLS configuration a wss endpoint is refused before any connection.
  EXPECT_EQ(round_trip(client(ws_url(secure, "wss"))),
            "websocket server TLS is required but no TLS configuration was provided");
}

TEST_F(WsClient, AuthenticatesWithATrimmedStaticTokenFile) {
  auto c = config();
  config::jwt::Config j;
  j.key = config::jwt_key::Decoding{
      auth::testing::inline_key(config::Algorithm::HS256, config::KeyFormat::Pem, "server-secret")};
  j.claims.audience = std::vector<std::string>{"fabric"};
  c.auth = j;
  auto port = start(c);
  auto token = auth::testing::mint({{"sub", "alice"}, {"aud", "fabric"}, {"exp", unix_now() + 600}},
                                   auth::testing::hmac_key("server-secret"));
  net::testing::TempDir dir;
  const auto file = dir.path() / "token";
  // The blanks and line ends around the token have to be trimmed away before it goes into the
  // authorization header, whose value may not contain a line feed.
  std::ofstream(file) << "  " << token << "\n\n";
  auto cc = client(ws_url(port));
  config::static_jwt::Config s;
  s.source.file = file.string();
  cc.auth = s;
  EXPECT_EQ(round_trip(cc), "echo:hi");
  // The same server refuses a client without a token, which shows that the success above was due
  // to the file.
  EXPECT_EQ(round_trip(client(ws_url(port))),
            "websocket handshake returned non-101 status: 401 Unauthorized");
}

TEST_F(WsClient, AnswersThatFailTheHandshake) {
  // In the third case the accept value itself is right and is followed by one stray byte, so a
  // comparison that ignored the rest of the header would let it through. The answer without the
  // header and the one with a wrong value have different messages.
  const struct {
    const char* name;
    std::string answer;
    std::string want;
  } kCases[] = {
      {"status 200", "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n",
       "websocket handshake returned non-101 status: 200 OK"},
      {"no accept", "HTTP/1.1 101 Switching Protocols\r\n\r\n",
       "websocket handshake response missing Sec-WebSocket-Accept header"},
      {"accept with a byte that is not visible ASCII",
       "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: {accept}\x80\r\n\r\n",
       "websocket handshake response Sec-WebSocket-Accept did not match the sent key"},
      {"wrong accept", "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: x\r\n\r\n",
       "websocket handshake response Sec-WebSocket-Accept did not match the sent key"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    // A new server for each case, so that its count of requests starts at 0 and the four attempts
    // can be checked exactly.
    CannedServer server(io_.io(), k.answer);
    auto c = client(ws_url(server.port()));
    // Three delays: four attempts, the last one's error returned.
    c.backoff = config::fixed_interval::Config{config::Duration::millis(1), 3};
    EXPECT_EQ(round_trip(c), k.want);
    EXPECT_EQ(server.requests(), 4);
    server.close(io_);
  }
  // Nobody listening: the send fails, and is retried like the others.
  {
    CannedServer gone(io_.io(), "");
    // The port has to be read while the acceptor is still open. Closing it afterwards leaves an
    // address on which nobody is listening.
    auto c = client(ws_url(gone.port()));
    gone.close(io_);
    // Just the beginning is compared, because the cause behind it is the system's own wording.
    EXPECT_TRUE(round_trip(c).starts_with("websocket client send error\nCaused by:\n"))
        << round_trip(c);
  }
  // A server that accepts and never answers: the connect timeout.
  CannedServer silent(io_.io(), "");
  auto c = client(ws_url(silent.port()));
  // This is real time, and plain_client allows no retry, so the test waits through the 50 ms once.
  c.connect_timeout = config::Duration::millis(50);
  EXPECT_EQ(round_trip(c), "websocket protocol upgrade timed out");
  silent.close(io_);
}

}  // namespace
}  // namespace parlanx::fabric::transport
