// Client configurations connecting to our fabric server: each TLS mode, credentials on every
// call, and a CONNECT proxy (a scripted one that splits its answer and records the request).
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "crypto/encoding/base64.h"
#include "echo_service.h"
#include "fabric/transport/proxy.h"
#include "log/capture.h"
#include "net/grpc/server.h"
#include "net/tcp.h"
#include "net_test_util.h"
#include "rt/clock.h"
#include "transport_test_util.h"

namespace parlanx::fabric::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Kind = ConfigError::Kind;

// A CONNECT proxy for one client at a time: it records each request head, answers with
// `answer` written piece by piece, then relays bytes both ways.
class ScriptedProxy {
 public:
  // Port 0 lets the system pick a free port on loopback. The accept loop starts here and works on
  // this object's members, so the proxy must outlive it; the tests call close() before the proxy
  // leaves scope.
  ScriptedProxy(asio::io_context& io, std::vector<std::string> answer)
      : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}), answer_(std::move(answer)) {
    asio::co_spawn(io, accept_loop(), asio::detached);
  }
  // Reads the port the system chose from the open acceptor, so call it before close():
  // local_endpoint() throws on a closed acceptor.
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // Returns a copy made under the lock, since the coroutines append on the io thread while a test
  // reads from its own.
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }
  void close(net::testing::IoThread& io) { net::testing::close_listener(io, acceptor_); }

 private:
  // Relays one direction until a read or write fails, end of stream included. Two pumps run per
  // tunnel and share both sockets, which live until the later one finishes.
  static asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from,
                                    std::shared_ptr<tcp::socket> to) {
    char buf[16384];
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = co_await from->async_read_some(asio::buffer(buf),
                                                     asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      // async_write returns after all n bytes are out or an error occurs, so the next read cannot
      // overwrite bytes still waiting to be sent.
      co_await asio::async_write(*to, asio::buffer(buf, n),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    // Passes the end of this direction on as a half-close, leaving the opposite pump free to
    // deliver what is still under way. The error is dropped because the peer may already be gone.
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }
  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> client) {
    boost::system::error_code ec;
    asio::streambuf buf;
    std::size_t n = co_await asio::async_read_until(*client, buf, "\r\n\r\n",
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // n counts up to and including the blank line, while the buffer may hold more than that, so
    // the head is cut at n and not at the buffer's end.
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    buf.consume(n);
    {
      // The head is recorded before the first piece of the answer goes out, so a client that has
      // its answer is already visible in heads(). The inner scope releases the mutex before the
      // next co_await.
      std::lock_guard lock(mu_);
      heads_.push_back(head);
    }
    // Each piece is its own write, which gives the client the chance to see the answer in
    // fragments and makes its parser join them.
    for (const auto& piece : answer_) {
      co_await asio::async_write(*client, asio::buffer(piece),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    // Just the first piece is searched, so the status code must lie whole within it. Without " 200
    // " the coroutine returns, which drops the last reference to the client socket and closes the
    // connection. An empty script goes on to the relay with no answer at all.
    if (!answer_.empty() && answer_.front().find(" 200 ") == std::string::npos) co_return;
    // "CONNECT host:port HTTP/1.1"
    std::string target = head.substr(8, head.find(' ', 8) - 8);
    auto colon = target.rfind(':');
    auto upstream = std::make_shared<tcp::socket>(client->get_executor());
    tcp::resolver resolver(client->get_executor());
    auto eps = co_await resolver.async_resolve(target.substr(0, colon), target.substr(colon + 1),
                                               asio::redirect_error(asio::use_awaitable, ec));
    // The 200 has already been sent by now, so a failure to resolve or connect reaches the client
    // as a tunnel that closes, not as a refusal.
    if (ec) co_return;
    co_await asio::async_connect(*upstream, eps, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto ex = client->get_executor();
    // From here the two pumps own the sockets through their shared pointers, so serve() can return
    // while the tunnel stays up.
    asio::co_spawn(ex, pump(client, upstream), asio::detached);
    asio::co_spawn(ex, pump(upstream, client), asio::detached);
  }
  // Gives each accepted client its own coroutine, so accepting goes on while earlier tunnels are
  // open. An accept error, such as the one a closed acceptor reports, ends the loop.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      auto s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), serve(std::make_shared<tcp::socket>(std::move(s))),
                     asio::detached);
    }
  }

  tcp::acceptor acceptor_;
  std::vector<std::string> answer_;
  // Mutable so that the const heads() can lock it; guards heads_.
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
};

// Certificates and keys are made once for the whole suite and shared through a static directory,
// while each test gets a fresh io thread and drain signal. Tests that add files there, such as a
// token, leave them for the tests that follow.
class TransportClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new net::testing::TempDir();
    testing::make_pki(dir_->path());
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::filesystem::path pki() { return dir_->path(); }
  // Gives a file's contents, for settings that take PEM text inline; settings that take a path use
  // pki() / name instead.
  static std::string file(const char* name) { return net::testing::read_file(pki() / name); }

  // connect_grpc, one call of Unary "hi", the channel shut down: the echo, or what failed.
  std::string round_trip(const config::ClientConfig& c,
                         const std::string& path = "/parlanx.test.Echo/Unary") {
    // Each round trip opens its own channel. The proxy test relies on this when it counts one
    // recorded head per call.
    auto ch = io_.run(connect_grpc(c, {}));
    // A failed connect comes back as text in the same string as a reply, so a caller checks
    // success and failure with one comparison.
    if (!ch) return ch.error().debug_text();
    std::string out;
    if (path == "/parlanx.test.Echo/Unary") {
      out = testing::unary_text(io_, *ch, "hi");
    } else {
      // Other paths are called with an empty message. A failed call becomes "status N" with the
      // numeric gRPC code, which sets it apart from a failed connect.
      auto r = io_.run(ch->unary(path, net::testing::encode({"", 0}), {}));
      out = r ? net::testing::decode(r->message)->text
              : "status " + std::to_string(static_cast<int>(r.error().code));
    }
    io_.run(ch->shutdown());
    return out;
  }

  static inline net::testing::TempDir* dir_ = nullptr;
  net::testing::IoThread io_;
  rt::DrainSignal drain_;
};

TEST_F(TransportClient, EachTlsMode) {
  namespace ts = config::tls_source;
  namespace ca = config::ca_source;
  ServerConfig mtls = testing::tls_server(pki());
  // With a client CA set, the server demands a client certificate; the two rows that use this
  // server cover presenting one and leaving it out.
  mtls.tls_setting.client_ca = ca::File{(pki() / "ca.crt").string()};
  ServerConfig alt = testing::tls_server(pki());
  // Same private key but a different certificate: it does not cover "localhost" and does cover
  // "node.test", as the rows on names show.
  alt.tls_setting.config.source = ts::Pem{file("alt_server.crt"), file("server.key")};

  auto plain = testing::start(io_, testing::plain_server(), drain_);
  auto tls = testing::start(io_, testing::tls_server(pki()), drain_);
  auto with_client_ca = testing::start(io_, mtls, drain_);
  auto named = testing::start(io_, alt, drain_);
  // Stops here if a server did not start, because the table below reads each one's port or
  // address.
  ASSERT_TRUE(plain.handle && tls.handle && with_client_ca.handle && named.handle);

  // Starts from a client that trusts the test CA and dials "localhost", then applies the row's
  // change, so a row differs from the working setup just in what its name says.
  auto client = [&](const testing::RunningServer& s, auto change) {
    auto c = testing::tls_client("https://localhost:" + std::to_string(s.port()), pki());
    change(c);
    return c;
  };
  auto same = [](config::ClientConfig&) {};
  // Each row is served, or fails with the failure it names.
  const struct {
    const char* name;
    config::ClientConfig config;
    std::string_view failure;
  } kCases[] = {
      {"clear text", testing::plain_client("http://" + plain.address), ""},
      {"TLS loaded for an http endpoint still speaks clear text",
       client(plain, [&](auto& c) { c.endpoint = "http://" + plain.address; }), ""},
      {"verified by the configured CA", client(tls, same), ""},
      {"a CA that did not sign the server",
       client(tls,
              [&](auto& c) { c.tls_setting.config.ca_source = ca::Pem{file("other_ca.crt")}; }),
       "TransportError(\"tls error: certificate verify failed: unable to get local issuer "
       "certificate\")"},
      {"verification skipped",
       client(tls,
              [&](auto& c) {
                // The CA is removed as well, so success here can come from skipping verification
                // alone and not from a CA that happens to match.
                c.tls_setting.config.ca_source = ca::None{};
                c.tls_setting.insecure_skip_verify = true;
              }),
       ""},
      {"a name the certificate does not hold", client(named, same),
       "TransportError(\"tls error: certificate verify failed: hostname mismatch\")"},
      {"server_name in place of the host",
       client(named, [](auto& c) { c.server_name = "node.test"; }), ""},
      {"a server_name that is no name",
       client(named, [](auto& c) { c.server_name = "not a name"; }),
       "TransportError(\"tls error: invalid server name \\\"not a name\\\": neither a DNS name "
       "nor an IP address\")"},
      {"a client certificate",
       client(with_client_ca,
              [&](auto& c) {
                c.tls_setting.config.source = ts::Pem{file("client.crt"), file("client.key")};
              }),
       ""},
      // Under TLS 1.3 the server refuses after the client's side of the handshake is done.
      {"no client certificate where one is required", client(with_client_ca, same),
       "TransportError(\"http2 error: the server did not complete the HTTP/2 set-up: tcp read "
       "failed: the peer sent the TLS alert \\\"certificate required\\\"\")"},
      {"a client pinned to TLS 1.2 against a server on TLS 1.3",
       client(tls, [](auto& c) { c.tls_setting.config.tls_version = "tls1.2"; }),
       "TransportError(\"tls error: error:0A00042E:SSL routines::tlsv1 alert protocol version "
       "(SSL alert number 70)\")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string got = round_trip(c.config);
    // Both arms have to be string views for the conditional to compile, hence the explicit one
    // around the expected echo. An empty failure text stands for a served call.
    EXPECT_EQ(got, c.failure.empty() ? std::string_view("echo:hi") : c.failure);
  }
  for (auto* s : {&plain, &tls, &with_client_ca, &named}) testing::stop(io_, *s);
}

TEST_F(TransportClient, CredentialsOnEveryCall) {
  ServerConfig sc = testing::tls_server(pki());
  // Server and client are given the same pair; the Authorization method answers with the header
  // the server received, which lets the test see what was sent.
  sc.auth = config::basic::Config{"user", "pw"};
  auto s = testing::start(io_, sc, drain_);
  ASSERT_TRUE(s.handle);
  auto c = testing::tls_client("https://localhost:" + std::to_string(s.port()), pki());
  c.auth = config::basic::Config{"user", "pw"};
  c.headers.emplace("x-extra", "1");
  {
    // The capture ends with this block, so the log lines of the later call with the wrong password
    // stay out of the count.
    log::ScopedCapture capture;
    // For "user:pw" the expected header is "Basic dXNlcjpwdw==".
    EXPECT_EQ(round_trip(c, "/parlanx.test.Echo/Authorization"),
              "Basic " + crypto::encoding::base64::encode("user:pw"));
    EXPECT_EQ(
        capture.count(log::Level::Warn, "Auth is enabled without TLS. This is not recommended."),
        0u)
        << "the credential crosses TLS";
  }
  c.auth = config::basic::Config{"user", "wrong"};
  // 16 is gRPC's UNAUTHENTICATED. Getting a status at all shows that the channel opened and the
  // call itself was refused, since a failed connect would give an error text. The round trip after
  // << runs only if the check fails.
  EXPECT_TRUE(round_trip(c).starts_with("status 16")) << round_trip(c);
  testing::stop(io_, s);
}

TEST_F(TransportClient, ClearTextWarningsAndLoggedUris) {
  ServerConfig sc = testing::plain_server();
  sc.auth = config::basic::Config{"user", "pw"};
  auto s = testing::start(io_, sc, drain_);
  ASSERT_TRUE(s.handle);
  // Basic credentials on a clear-text endpoint: warned about; user information in the
  // endpoint never reaches a log.
  auto c = testing::plain_client("http://someone:hunter2@" + s.address);
  c.auth = config::basic::Config{"user", "pw"};
  // Starts after the server is up, so whatever the server logs while starting cannot disturb the
  // exact count of 1 below.
  log::ScopedCapture capture;
  EXPECT_EQ(round_trip(c), "echo:hi");
  EXPECT_EQ(
      capture.count(log::Level::Warn, "Auth is enabled without TLS. This is not recommended."), 1u);
  // Makes sure the connect was logged at all; with no events captured, the search below would pass
  // without having looked at anything.
  ASSERT_TRUE(capture.find("Attempting to create gRPC channel").has_value());
  for (const auto& e : capture.events()) {
    for (const auto& f : e.fields) {
      EXPECT_EQ(f.value.find("hunter2"), std::string::npos) << e.message << ": " << f.value;
      EXPECT_EQ(f.value.find("someone"), std::string::npos) << e.message << ": " << f.value;
    }
  }
  testing::stop(io_, s);
}

TEST_F(TransportClient, AStaticTokenFileAndACredentialThatCannotBeAttached) {
  auto s = testing::start(io_, testing::tls_server(pki()), drain_);
  ASSERT_TRUE(s.handle);
  auto c = testing::tls_client("https://localhost:" + std::to_string(s.port()), pki());
  const auto token_file = pki() / "token";
  // The setting holds the path and not the token. The file is written after this line, so its
  // content has to be read later, when a client connects or calls.
  c.auth = config::static_jwt::Config{{token_file.string()}};
  const std::string kNoCredential = "no credential available; requests go without authorization";

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the client reads it. The trailing newline must not end up in the header, as the
  // expected value below shows.
  std::ofstream(token_file) << "header.payload.sig\n";
  {
    log::ScopedCapture capture;
    EXPECT_EQ(round_trip(c, "/parlanx.test.Echo/Authorization"), "Bearer header.payload.sig");
    EXPECT_EQ(capture.count(log::Level::Warn, kNoCredential), 0u);
  }

  // A token that is no valid header value cannot be attached: the calls go without it, and
  // the channel warns once, not per call.
  std::ofstream(token_file) << "bad\x01token\n";
  // Connects directly instead of through round_trip, because the three calls must share one
  // channel for the single warning to mean anything. The new channel also has to pick up the
  // rewritten file.
  auto ch = io_.run(connect_grpc(c, {}));
  ASSERT_TRUE(ch.has_value()) << ch.error().debug_text();
  log::ScopedCapture capture;
  for (int i = 0; i < 3; ++i) {
    auto r =
        io_.run(ch->unary("/parlanx.test.Echo/Authorization", net::testing::encode({"", 0}), {}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(net::testing::decode(r->message)->text, "<none>");
  }
  EXPECT_EQ(capture.count(log::Level::Warn, kNoCredential), 1u);
  for (const auto& e : capture.events()) {
    // The word searched for occurs in both the bad token and the file's name, so neither the
    // content nor the path may show up in a field.
    for (const auto& f : e.fields) EXPECT_EQ(f.value.find("token"), std::string::npos) << f.value;
  }
  io_.run(ch->shutdown());
  testing::stop(io_, s);
}

TEST_F(TransportClient, ThroughAConnectProxy) {
  auto s = testing::start(io_, testing::plain_server(), drain_);
  ASSERT_TRUE(s.handle);
  // The status line and the blank line arrive apart, the blank line torn in two.
  ScriptedProxy proxy(io_.io(),
                      {"HTTP/1.1 200 Connection established\r", "\n", "Via: x\r\n\r", "\n"});
  auto c = testing::plain_client("http://" + s.address);
  c.proxy.url = proxy.url();
  c.proxy.username = "pu";
  c.proxy.password = "pp";
  // Stays open to the end of the test, so the counts below add up over all the connects made so
  // far.
  log::ScopedCapture capture;
  EXPECT_EQ(round_trip(c), "echo:hi");
  auto heads = proxy.heads();
  // One head means one CONNECT: the torn answer was put together on the first try, without a
  // reconnect.
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("CONNECT " + s.address + " HTTP/1.1\r\n")) << heads[0];
  EXPECT_NE(heads[0].find("Proxy-Authorization: Basic " +
                          crypto::encoding::base64::encode("pu:pp") + "\r\n"),
            std::string::npos)
      << heads[0];
  // The proxy credentials cross the clear-text hop to the proxy.
  EXPECT_GE(
      capture.count(log::Level::Warn, "Auth is enabled without TLS. This is not recommended."), 1u);

  // User information in the proxy URL is never sent, and is warned about.
  auto userinfo = testing::plain_client("http://" + s.address);
  userinfo.proxy.url = "http://secret:word@" + proxy.url().substr(7);
  EXPECT_EQ(round_trip(userinfo), "echo:hi");
  heads = proxy.heads();
  ASSERT_EQ(heads.size(), 2u);
  // No proxy username or password is set on this client, so a header here could only have come
  // from the URL.
  EXPECT_EQ(heads[1].find("Proxy-Authorization"), std::string::npos) << heads[1];
  EXPECT_EQ(capture.count(log::Level::Warn,
                          "ignoring user information in the proxy URL; set the proxy username and "
                          "password"),
            1u);
  for (const auto& e : capture.events()) {
    for (const auto& f : e.fields) EXPECT_EQ(f.value.find("secret"), std::string::npos) << f.value;
  }

  // A SOCKS proxy is refused at once, never spoken to.
  auto socks = testing::plain_client("http://" + s.address);
  socks.proxy.url = "socks5://" + proxy.url().substr(7);
  EXPECT_EQ(round_trip(socks), "UnsupportedProxyScheme(\"socks5\")");
  // Still the two heads from before, which shows that the refusal came without sending the proxy a
  // CONNECT.
  EXPECT_EQ(proxy.heads().size(), 2u);
  // Closing the acceptor lets accept_loop finish before the proxy, whose members it uses, goes out
  // of scope.
  proxy.close(io_);
  testing::stop(io_, s);
}

TEST_F(TransportClient, ARefusedTunnelIsATransportError) {
  for (const char* status :
       {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "HTTP/1.0 502 Bad Gateway\r\n\r\n"}) {
    SCOPED_TRACE(status);
    // The whole answer is one piece without " 200 ", so the proxy closes the connection after
    // sending it and does not dial the target. The endpoint's port therefore plays no part in the
    // result.
    ScriptedProxy proxy(io_.io(), {status});
    auto c = testing::plain_client("http://127.0.0.1:9");
    c.proxy.url = proxy.url();
    auto r = io_.run(connect_grpc(c, {}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::TransportError);
    // A single head also shows that the client did not try the tunnel again after the refusal.
    EXPECT_EQ(proxy.heads().size(), 1u);
    proxy.close(io_);
  }
}

TEST_F(TransportClient, EnforcePqcAgainstAServerWithoutTheGroupFailsAtOnceForGood) {
  // A TLS server with the classical X25519 alone: a client that enforces the post-quantum group
  // is refused, and with the default back-off (every 2 s, without end) it does not try again.
  auto key = net::tls::CertifiedKey::from_pem(file("server.crt"), file("server.key"));
  ASSERT_TRUE(key.has_value());
  net::tls::ServerOptions so;
  // gRPC runs over HTTP/2, so the handshake has to offer "h2"; that leaves the key exchange group
  // as the one thing the two sides disagree on.
  so.common.alpn = {"h2"};
  so.common.groups = {"X25519"};
  so.certs = net::tls::static_certs(*key);
  auto ctx = net::tls::make_server_context(so);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().text();
  net::grpc::Server server(testing::echo_routes(), {}, io_.executor());
  auto listener = net::bind_listener(io_.executor(), "127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  net::AcceptOptions accept;
  accept.tls = *ctx;
  // Runs the accept side in the background and keeps a future, so the test can wait for it to end
  // before the server is destroyed.
  auto serving = asio::co_spawn(io_.io(), server.serve(*listener, accept), asio::use_future);

  auto c = testing::tls_client(
      "https://localhost:" + std::to_string(listener->local_endpoint().port()), pki());
  c.tls_setting.config.enforce_pqc = true;
  // Takes the default back-off from a freshly built configuration, whose endpoint "x" is not used.
  // A client that took the refusal for a passing fault would keep retrying under it.
  c.backoff = config::ClientConfig::with_endpoint("x").backoff;
  // The test does not advance this clock, so a client that entered a back-off would leave the
  // future below unready and fail the check on it.
  rt::VirtualClock clock;
  ConnectOptions o;
  o.clock = &clock;
  log::ScopedCapture capture;
  // Spawned with a future instead of io_.run so that the wait can be limited to 10 s of real time;
  // a client that keeps retrying then fails the test instead of hanging it.
  auto fut = asio::co_spawn(io_.io(), connect_grpc(c, o), asio::use_future);
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the refusal waits for no back-off";
  auto r = fut.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::TransportError);
  EXPECT_TRUE(r.error().pqc_refused);
  EXPECT_NE(error_field(r.error()).find("X25519MLKEM768"), std::string::npos)
      << error_field(r.error());
  // The two counts pin the classification: one final error, and no pass through the retry branch.
  EXPECT_EQ(capture.count(log::Level::Error, "non-retryable connect error"), 1u);
  EXPECT_EQ(capture.count(log::Level::Warn, "transient connect error, retrying"), 0u);

  // The order matters: closing the listener ends serve(), the wait confirms that it has returned,
  // and then the server is shut down with no grace period.
  net::testing::close_listener(io_, *listener);
  serving.wait();
  io_.run(server.shutdown(std::chrono::seconds(0)));
}

TEST_F(TransportClient, EveryConnectChecksTheConfigurationFirst) {
  // A WebSocket endpoint whose settings enforce_pqc over TLS 1.2: refused before any attempt.
  auto c = config::ClientConfig::with_endpoint("ws://127.0.0.1:9/ws");
  c.tls_setting.config.enforce_pqc = true;
  c.tls_setting.config.tls_version = "tls1.2";
  // Zero retries keep the test short even if the check were to let the configuration through.
  c.backoff = config::fixed_interval::Config{config::Duration::millis(10), 0};
  int attempts = 0;
  ConnectOptions o;
  // Stands in for the real WebSocket connect and counts its calls. It captures the counter by
  // reference, which holds because io_.run waits for connect to finish.
  o.websocket_attempt = [&](const config::ClientConfig&, const WebSocketEndpoint&)
      -> asio::awaitable<std::expected<std::shared_ptr<WebSocketChannel>, ConfigError>> {
    ++attempts;
    co_return std::unexpected(ConfigError::with(Kind::WebSocketHandshake));
  };
  auto r = io_.run(connect(c, o));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::TlsConfig);
  EXPECT_EQ(error_field(r.error()),
            "TLS config error\nCaused by:\n  -> invalid tls version: enforce_pqc requires "
            "tls_version \"tls1.3\"");
  EXPECT_EQ(attempts, 0);
}

TEST_F(TransportClient, EachTransportLogsItsConnectFailuresUnderItsOwnClient) {
  // One failed attempt of each transport, no retry: the verdict names the client that tried.
  const struct {
    const char* endpoint;
    std::string_view target;
  } kCases[] = {
      {"ws://127.0.0.1:9/ws", "kova_config::websocket::client"},
      {"http://127.0.0.1:9", "kova_config::grpc::client"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.endpoint);
    auto config = config::ClientConfig::with_endpoint(c.endpoint);
    config.backoff = config::fixed_interval::Config{config::Duration::millis(10), 0};
    ConnectOptions o;
    // Used by the ws row; the http row makes a real connection attempt to the loopback port and
    // counts on it failing.
    o.websocket_attempt = [](const config::ClientConfig&, const WebSocketEndpoint&)
        -> asio::awaitable<std::expected<std::shared_ptr<WebSocketChannel>, ConfigError>> {
      co_return std::unexpected(ConfigError::with(Kind::WebSocketHandshake));
    };
    log::ScopedCapture capture;
    auto r = io_.run(connect(config, o));
    ASSERT_FALSE(r.has_value());
    // Both transports log this same message, even with no retry left, so the target is what tells
    // them apart.
    auto verdict = capture.find("transient connect error, retrying");
    ASSERT_TRUE(verdict.has_value());
    EXPECT_EQ(verdict->target, c.target);
  }
}

}  // namespace
}  // namespace parlanx::fabric::transport
