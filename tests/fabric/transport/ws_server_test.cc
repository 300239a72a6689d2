// The WebSocket server from settings against our own client and hand-written HTTP: the
// query-token layer, authentication, the upgrade answers, messages, the caps and time limits.
#include "fabric/transport/ws_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "fabric/transport/query_token.h"
#include "log/capture.h"
#include "net/connector.h"
#include "net/tls/tls_stream.h"
#include "net/ws/upgrade.h"
#include "net_test_util.h"
#include "transport_test_util.h"
#include "verifier_test_util.h"

namespace parlanx::fabric::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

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
  auto finishing = a.socket.finished();
  co_await std::move(finishing);
}

WebSocketAcceptHandler echo_handler(asio::any_io_executor ex, std::shared_ptr<Seen> seen) {
  return [ex, seen](AcceptedWebSocket a) -> asio::awaitable<void> {
    {
      std::lock_guard l(seen->mu);
      seen->remotes.push_back(a.remote_address);
      seen->locals.push_back(a.local_address);
    }
    asio::co_spawn(ex, echo(std::move(a)), asio::detached);
    co_return;
  };
}

std::uint64_t unix_now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

struct Script {
  std::string target = "/ws";
  net::http::Headers headers;
  std::optional<net::tls::TlsContext> tls;
  std::size_t big = 0;  // also send a binary message of this size
};

// One client session: upgrade, a text and a binary message echoed, a ping, then a normal
// close. Gives a transcript, or "status N" / the error when the upgrade fails.
asio::awaitable<std::string> session(std::uint16_t port, Script script) {
  auto ex = co_await asio::this_coro::executor;
  auto connector = net::make_tcp_connector(ex);
  const net::Target target{"http", "127.0.0.1", port, true};
  auto connecting = connector->connect(target);
  auto stream = co_await std::move(connecting);
  if (!stream) co_return "connect: " + stream.error().text();
  std::unique_ptr<net::ByteStream> s = std::move(*stream);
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
    if (auto* st = std::get_if<net::ws::WsError::HandshakeStatus>(&up.error().kind))
      co_return "status " + std::to_string(st->status);
    co_return "upgrade: " + up.error().text();
  }
  auto& ws = up->socket;
  std::string out;
  auto t = ws.send_text("hello");
  co_await std::move(t);
  std::string bytes("\x00\x01\xff", 3);
  auto b = ws.send_binary(bytes);
  co_await std::move(b);
  auto p = ws.ping("p");
  co_await std::move(p);
  for (int i = 0; i < 2; ++i) {
    auto reading = ws.read();
    auto m = co_await std::move(reading);
    if (!m) co_return out + "read: " + m.error().text();
    out += (m->type == net::ws::MessageType::Text ? "text:" : "binary:") + std::to_string(m->data.size()) + " ";
  }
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
    asio::write(socket_, asio::buffer(request));
    return read_head();
  }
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
  std::string local_address() const {
    auto ep = socket_.local_endpoint();
    return ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  void close() { socket_.close(); }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

std::string upgrade_request(std::string_view method, std::string_view target,
                            std::string_view extra = "") {
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         std::string(extra) + "\r\n";
}

std::string status_line(const std::string& head) { return head.substr(0, head.find("\r\n")); }

// Polls `cond` (something another thread changes) for up to 5 s.
bool eventually(const std::function<bool()>& cond) {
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
    c = std::make_unique<RawClient>(port);
    return status_line(c->exchange(upgrade_request("GET", "/ws"))) ==
           "HTTP/1.1 101 Switching Protocols";
  });
  return in ? std::move(c) : nullptr;
}

class WsServer : public ::testing::Test {
 protected:
  ServerConfig config(std::string path = "/ws") {
    ServerConfig c = testing::plain_server();
    c.endpoint = "ws://127.0.0.1:0" + path;
    return c;
  }
  std::uint16_t start(const ServerConfig& c, WebSocketServerOptions o = {}) {
    auto h = io_.run(start_websocket_server(c, echo_handler(io_.executor(), seen_), drain_, o));
    EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().debug_text());
    if (!h) return 0;
    handle_.emplace(*h);
    auto& a = handle_->local_address();
    return static_cast<std::uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  }
  std::string run(std::uint16_t port, Script s) { return io_.run(session(port, std::move(s))); }
  void TearDown() override {
    if (!handle_) return;
    handle_->token().cancel();
    io_.run(handle_->stopped());
  }

  net::testing::IoThread io_;
  rt::DrainSignal drain_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::optional<WebSocketServerHandle> handle_;
};

TEST_F(WsServer, ExchangesMessagesAndHandsOverAddresses) {
  WebSocketServerOptions o;
  o.max_message_size = 1000;
  auto port = start(config(), o);
  EXPECT_EQ(run(port, {.target = "/ws?x=1"}), "text:5 binary:3 closed:1000");
  // A message over the limit fails the connection with 1009.
  EXPECT_EQ(run(port, {.big = 1000}), "text:5 binary:3 big:1000 closed:1000");
  EXPECT_EQ(run(port, {.big = 1001}), "text:5 binary:3 closed:1009");
  std::lock_guard l(seen_->mu);
  ASSERT_EQ(seen_->remotes.size(), 3u);
  EXPECT_TRUE(seen_->remotes[0].starts_with("127.0.0.1:"));
  EXPECT_EQ(seen_->locals[0], handle_->local_address());
}

TEST_F(WsServer, UpgradeAnswers) {
  auto port = start(config());
  log::ScopedCapture capture;
  RawClient c(port);
  // Answers other than 101 keep the connection for the next request.
  EXPECT_EQ(status_line(c.exchange("GET /ws HTTP/1.1\r\nHost: x\r\n\r\n")), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(status_line(c.exchange(upgrade_request("GET", "/other"))), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(capture.count(log::Level::Warn, "websocket upgrade rejected"), 0u);
  EXPECT_EQ(status_line(c.exchange("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
                                   "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n\r\n")),
            "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(capture.find("websocket upgrade rejected")->field("error"),
            "Sec-WebSocket-Key header is missing");
  capture.clear();
  std::string v8 = upgrade_request("GET", "/ws");
  v8.replace(v8.find("Version: 13"), 11, "Version: 8");
  EXPECT_EQ(status_line(c.exchange(v8)), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(capture.find("websocket upgrade rejected")->field("error"),
            "Sec-Websocket-Version must be 13");
  // The method is not examined; the query is not part of the path; the RFC 6455 example key.
  auto head = c.exchange(upgrade_request("POST", "/ws?x=1"));
  EXPECT_EQ(status_line(head), "HTTP/1.1 101 Switching Protocols");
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
  EXPECT_EQ(run(port, {.headers = {{"authorization", "Basic dXNlcjpwYXNz"}}}),
            "text:5 binary:3 closed:1000");
  EXPECT_EQ(run(port, {.headers = {{"authorization", "Basic dXNlcjpwYXNx"}}}), "status 401");
}

TEST_F(WsServer, TokenCasesAndTheQueryToken) {
  auto c = config();
  config::jwt::Config j;
  j.key = config::jwt_key::Decoding{auth::testing::inline_key(
      config::Algorithm::HS256, config::KeyFormat::Pem, "server-secret")};
  j.claims.audience = std::vector<std::string>{"fabric"};
  config::PolicySource p;
  p.kind = config::PolicySource::Kind::Cel;
  p.text = "claims.sub == 'alice'";
  j.policy = p;
  c.auth = j;
  auto port = start(c);
  const auto now = unix_now();
  auto token = [&](const char* sub, std::int64_t exp, const char* secret = "server-secret") {
    return auth::testing::mint({{"sub", sub}, {"aud", "fabric"}, {"exp", exp}},
                               auth::testing::hmac_key(secret));
  };
  const std::string alice = token("alice", now + 600);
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
    Script s{.target = k.target};
    if (k.authorization) s.headers.emplace_back("authorization", *k.authorization);
    EXPECT_EQ(run(port, std::move(s)), k.want);
  }
}

TEST_F(WsServer, LoggedTargetsNeverShowTheToken) {
  auto port = start(config());
  log::ScopedCapture capture;
  RawClient c(port);
  c.exchange(upgrade_request("GET", "/other?a=1&%74oken=sekrit&token=sekrit2"));
  auto events = capture.events();
  bool logged = false;
  for (const auto& e : events) {
    for (const auto& f : e.fields) EXPECT_EQ(f.value.find("sekrit"), std::string::npos) << e.message;
    if (e.message == "websocket upgrade request") {
      logged = true;
      EXPECT_EQ(e.field("target"), "/other?a=1&%74oken=<redacted>&token=<redacted>");
    }
  }
  EXPECT_TRUE(logged);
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

  auto silent = std::make_unique<RawClient>(port);  // holds the one set-up place
  RawClient refused(port);
  EXPECT_EQ(refused.read_head(), "");  // closed without a byte written
  const std::string_view kCap = "websocket connection cap reached; rejecting client";
  ASSERT_EQ(capture.count(log::Level::Warn, kCap), 1u);
  auto warning = capture.find(kCap);
  EXPECT_EQ(warning->field("max_connections"), "1");
  EXPECT_EQ(warning->field("remote_addr"), refused.local_address());

  // Once it has gone the place is free again, and WebSockets handed over do not hold it: two
  // upgraded clients stay open side by side.
  silent->close();
  auto first = upgraded_client(port);
  auto second = upgraded_client(port);
  ASSERT_TRUE(first && second);
  // The live cap: a third is turned away at accept while both run.
  const auto refusals = capture.count(log::Level::Warn, kCap);
  RawClient third(port);
  EXPECT_EQ(third.read_head(), "");
  EXPECT_EQ(capture.count(log::Level::Warn, kCap), refusals + 1);
  first->close();
  EXPECT_TRUE(upgraded_client(port));
}

}  // namespace
}  // namespace parlanx::fabric::transport
