// The HTTP/1.1 client against the HTTP server on loopback: whole and streamed bodies,
// server-sent events, limits, TLS and timeouts; HTTP/2 through curl (prior knowledge and ALPN);
// requests and streams that end with a caller gone; the request-head time limit and the connection
// cap; and the event-stream reader on its own.
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "net/acceptor.h"
#include "net/connector.h"
#include "net/http/client.h"
#include "net/http/server.h"
#include "net_test_util.h"
#include "rt/cancellation.h"
#include "rt/clock.h"
#include "support/process.h"

namespace parlanx::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Holds "/gate" requests until opened; counts the requests waiting in "/gate" or "/silent",
// and the "/silent" handlers still running.
struct Gate {
  // Used as a latch: cancel() opens it, nothing in these tests closes it again, and handlers
  // waiting in cancelled() then go on to answer.
  rt::CancellationToken open;
  // Only ever goes up, so it counts arrivals. A test that sends several requests compares it with
  // a running total, not with the number waiting at that moment.
  std::atomic<int> waiting{0};
  // Goes up and down with the life of the handler's coroutine, so a return to 0 shows that the
  // handler was really ended. It is atomic because the test thread polls it while handlers run on
  // the I/O thread.
  std::atomic<int> silent_running{0};
};

// Answers "/echo" with the request, "/events" with three events, "/gate" once the gate opens,
// "/silent" never, and "/nothing" by returning without an answer.
asio::awaitable<void> test_handler(http::Request& req, http::Responder& res, Gate& gate) {
  // Matches by prefix, so a test can tell its answers apart through the target: "/echo?x=1" and
  // "/echo/next" both land here and come back in the body.
  if (req.target.starts_with("/echo")) {
    http::Response r;
    r.headers = {
        {"content-type", "text/plain"},
        {"x-method", req.method},
        {"x-auth", std::string(http::header(req.headers, "Authorization").value_or("none"))}};
    // The "|" stays even when the request has no body, so a plain GET of "/echo" is answered with
    // the six bytes "/echo|".
    r.body = req.target + "|" + req.body;
    co_await res.respond(std::move(r));
  } else if (req.target == "/events") {
    co_await res.start_events();
    // The second event has no name and no id, and its data holds a newline, so it has to travel as
    // two "data:" lines and be joined again by the reader.
    const http::SseEvent events[] = {{"status", "{\"a\":1}", "1", {}},
                                     {"", "line one\nline two", "", {}},
                                     {"done", "{}", "3", {}}};
    for (const auto& e : events) co_await res.send_event(e);
    co_await res.end_events();
  } else if (req.target == "/gate") {
    // Counted before the wait begins, so a test that sees the count rise knows that the request
    // has reached its handler.
    ++gate.waiting;
    co_await gate.open.cancelled();
    http::Response r;
    r.body = "opened";
    co_await res.respond(std::move(r));
  } else if (req.target == "/silent") {
    ++gate.waiting;
    // The count is lowered by a destructor because the sleep below is not expected to finish: the
    // coroutine ends by being cancelled or destroyed, and a plain decrement after the sleep would
    // not run.
    struct Running {
      explicit Running(std::atomic<int>& n) : n(n) { ++n; }
      ~Running() { --n; }
      std::atomic<int>& n;
    } running(gate.silent_running);
    // The clock is local so that tests advancing clock_ cannot wake this handler, and so that its
    // sleep does not show up in clock_.num_sleepers(), which some tests poll.
    rt::VirtualClock never;  // nobody advances it
    co_await never.sleep_for(1h);
  } else if (req.target == "/nothing") {
    // No answer is given on purpose; the server is expected to send a 500 in its place.
    co_return;
  } else {
    http::Response r;
    r.status = 404;
    co_await res.respond(std::move(r));
  }
}

class NetHttpTest : public ::testing::Test {
 protected:
  // Binds port 0, so the system picks a free port, which url() then uses. Unless the options bring
  // a clock of their own, the server gets clock_, and its time limits pass only when a test
  // advances it.
  void start(std::optional<tls::TlsContext> tls = {}, http::ServerOptions options = {}) {
    auto listener = bind_listener(io_.executor(), "127.0.0.1:0");
    ASSERT_TRUE(listener.has_value());
    listener_.emplace(std::move(*listener));
    port_ = listener_->local_endpoint().port();
    AcceptOptions accept;
    accept.tls = std::move(tls);
    if (!options.clock) options.clock = &clock_;
    server_ = std::make_unique<http::Server>(
        [this](http::Request& req, http::Responder& res) { return test_handler(req, res, gate_); },
        options, io_.executor());
    // serve() works on listener_ itself, so the acceptor must stay in place until this future is
    // ready; TearDown waits for it.
    serving_ = asio::co_spawn(io_.io(), server_->serve(*listener_, accept), asio::use_future);
  }
  // The order matters: the listener is closed on the I/O thread, where serve() uses it, then
  // serve() is awaited, and only then are the remaining connections shut down. A test that never
  // started a server has no listener_ and leaves at once.
  void TearDown() override {
    if (!listener_) return;
    io_.run([this]() -> asio::awaitable<void> {
      boost::system::error_code ec;
      listener_->close(ec);
      co_return;
    }());
    serving_.wait();
    // With no grace, handlers still waiting, such as those of "/silent", are ended without anyone
    // having to advance the clock.
    io_.run(server_->shutdown(0s));
  }
  std::string url(const std::string& path, const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Without arguments this gives a plain TCP client whose timeouts run on clock_, so a slow test
  // machine cannot set them off.
  http::Client client(http::ClientOptions o = {}, std::shared_ptr<Connector> connector = nullptr) {
    if (!connector) connector = make_tcp_connector(io_.executor());
    if (!o.clock) o.clock = &clock_;
    return http::Client(connector, o);
  }

  // Members are destroyed in reverse order, so the server goes before the I/O thread it runs on,
  // and both go before the gate and the clock that handlers and timers refer to. Keep these two
  // first.
  rt::VirtualClock clock_;
  Gate gate_;
  testing::IoThread io_;
  std::unique_ptr<http::Server> server_;
  // Also marks whether a server has been started: TearDown does nothing while it is empty.
  std::optional<asio::ip::tcp::acceptor> listener_;
  std::uint16_t port_ = 0;
  std::future<std::error_code> serving_;
};

TEST_F(NetHttpTest, WholeRequestAndResponse) {
  start();
  auto c = client();
  http::Request req;
  req.method = "POST";
  req.headers = {{"Authorization", "Bearer t"}, {"content-type", "application/json"}};
  req.body = "{\"jsonrpc\":\"2.0\"}";
  auto r = io_.run(c.request(url("/echo?x=1"), req));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "/echo?x=1|{\"jsonrpc\":\"2.0\"}");
  // The handler sets "x-method" in lower case, so this also checks that header lookup ignores
  // case.
  EXPECT_EQ(http::header(r->headers, "X-Method"), "POST");
  EXPECT_EQ(http::header(r->headers, "x-auth"), "Bearer t");

  const struct {
    std::string path;
    int status;
  } kCases[] = {{"/missing", 404}, {"/nothing", 500}};
  for (const auto& c2 : kCases) {
    SCOPED_TRACE(c2.path);
    auto s = io_.run(c.request(url(c2.path), {}));
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ(s->status, c2.status);
  }
}

TEST_F(NetHttpTest, ServerSentEventsStreamToTheClient) {
  start();
  auto c = client();
  // The coroutine reaches its captures through this closure, so the closure must outlive it. It is
  // a named variable for that reason, and io_.run() returns only when the coroutine is done.
  auto body = [&]() -> asio::awaitable<std::vector<http::SseEvent>> {
    const std::string events_url = url("/events");
    http::Request get;
    auto stream = co_await c.open(events_url, get);
    // EXPECT is used throughout the coroutine because ASSERT contains a plain return, which a
    // coroutine may not have. The explicit check below leaves early instead.
    EXPECT_TRUE(stream.has_value());
    std::vector<http::SseEvent> events;
    if (!stream) co_return events;
    EXPECT_EQ((*stream)->status(), 200);
    EXPECT_EQ(http::header((*stream)->headers(), "content-type"), "text/event-stream");
    EXPECT_EQ(http::header((*stream)->headers(), "transfer-encoding"), "chunked");
    http::SseParser parser;
    for (;;) {
      auto chunk = co_await (*stream)->next();
      EXPECT_TRUE(chunk.has_value());
      // There are two levels here: an outer failure means the read went wrong, an empty inner
      // value means the body has ended. Both stop the loop, but only the failure trips the EXPECT
      // above.
      if (!chunk || !*chunk) break;
      // Chunk borders need not match event borders: the parser keeps an unfinished event between
      // calls and appends the completed ones to events.
      parser.feed(**chunk, events);
    }
    co_return events;
  };
  auto events = io_.run(body());
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event, "status");
  EXPECT_EQ(events[0].data, "{\"a\":1}");
  EXPECT_EQ(events[0].id, "1");
  EXPECT_EQ(events[1].data, "line one\nline two");
  EXPECT_EQ(events[2].event, "done");
}

TEST_F(NetHttpTest, BodyLimitsOnBothSides) {
  http::ServerOptions so;
  so.max_body = 16;
  start({}, so);
  http::Request big;
  big.method = "POST";
  // One byte over the server's limit of 16. The client must still receive a proper 413 answer, not
  // just a broken connection.
  big.body = std::string(17, 'x');
  auto c = client();
  auto r = io_.run(c.request(url("/echo"), big));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->status, 413);

  http::ClientOptions co;
  co.max_body = 4;  // the answer is "/echo|"
  auto small = client(co);
  // The request has an empty body and so passes the server's limit; the failure comes from the
  // client, which accepts 4 bytes and is sent 6.
  auto cut = io_.run(small.request(url("/echo"), {}));
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(std::holds_alternative<NetError::Http>(cut.error().kind)) << cut.error().text();
}

TEST_F(NetHttpTest, TimeoutRunsOnTheClock) {
  start();
  http::ClientOptions o;
  o.timeout = 30s;
  auto c = client(o);
  auto fut = asio::co_spawn(io_.io(), c.request(url("/silent"), {}), asio::use_future);
  // Waits, for about 5 s at most, until something sleeps on clock_. Time advanced before the
  // request's timer is set would not count towards its 30 s.
  for (int i = 0; i < 1000 && clock_.num_sleepers() == 0; ++i) std::this_thread::sleep_for(5ms);
  clock_.advance(29s);
  // At 29 s the request must still be pending; the short real wait gives a wrong early timeout the
  // chance to show. One more second reaches exactly 30 s.
  EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
  clock_.advance(1s);
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_timeout());
}

// A client that connects and waits for the server to close, without ever asking anything.
asio::awaitable<bool> idle_client(std::uint16_t port) {
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  const asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
  co_await s.async_connect(server, asio::use_awaitable);
  char byte;
  boost::system::error_code ec;
  // redirect_error stores the outcome in ec instead of throwing, so the orderly end of the stream
  // can be told from a reset. A received byte or any other error makes the result false.
  co_await s.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
  co_return ec == asio::error::eof;
}

TEST_F(NetHttpTest, ShutdownClosesIdleConnectionsFinishesResponsesThenCancels) {
  start();
  auto c = client();
  auto idle = asio::co_spawn(io_.io(), idle_client(port_), asio::use_future);
  auto gated = asio::co_spawn(io_.io(), c.request(url("/gate"), {}), asio::use_future);
  auto silent = asio::co_spawn(io_.io(), c.request(url("/silent"), {}), asio::use_future);
  // Both conditions are needed. The idle connection never reaches a handler and shows only in
  // num_connections(), while the two requests must be inside their handlers before shutdown
  // starts, or they would not count as responses in progress.
  for (int i = 0; i < 1000 && (server_->num_connections() < 3 || gate_.waiting.load() < 2); ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server_->num_connections(), 3u);
  ASSERT_EQ(gate_.waiting.load(), 2) << "both requests reached their handler";

  auto stopping = asio::co_spawn(io_.io(), server_->shutdown(30s), asio::use_future);
  ASSERT_EQ(idle.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(idle.get()) << "a connection waiting for a request is closed at once";

  // The gate opens only after shutdown has begun, so this answer is written while the server is
  // stopping and has to carry "connection: close".
  gate_.open.cancel();
  ASSERT_EQ(gated.wait_for(10s), std::future_status::ready);
  auto r = gated.get();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->body, "opened") << "the response in progress is finished";
  EXPECT_EQ(http::header(r->headers, "connection"), "close");

  // Only "/silent" is left now. It holds the shutdown open until the full 30 s of grace have
  // passed on the clock, 29 s here and 1 s below.
  clock_.advance(29s);
  EXPECT_EQ(stopping.wait_for(100ms), std::future_status::timeout) << "the grace is not over";
  clock_.advance(1s);
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(server_->num_connections(), 0u);
  ASSERT_EQ(silent.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(silent.get().has_value()) << "cancelled at the end of the grace";
}

TEST_F(NetHttpTest, HttpsWithTheTestCa) {
  testing::TempDir dir;
  testing::make_test_pki(dir.path());
  auto key = tls::CertifiedKey::from_pem(testing::read_file(dir.path() / "server.crt"),
                                         testing::read_file(dir.path() / "server.key"));
  ASSERT_TRUE(key.has_value());
  tls::ServerOptions so;
  so.common.alpn = {"http/1.1"};
  so.certs = tls::static_certs(*key);
  auto sctx = tls::make_server_context(so);
  ASSERT_TRUE(sctx.has_value());
  start(*sctx);
  tls::ClientOptions co;
  co.ca_pem = testing::read_file(dir.path() / "ca.crt");
  // Trust rests on the generated CA alone, so the handshake succeeds only if the server presents
  // the certificate made for this test.
  co.use_system_roots = false;
  auto cctx = tls::make_client_context(co);
  ASSERT_TRUE(cctx.has_value());
  auto c = client(
      {}, make_tls_connector(make_tcp_connector(io_.executor()), *cctx, {}, TlsWhen::ByScheme));
  auto r = io_.run(c.request(url("/echo", "https"), {}));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->body, "/echo|");
  // The same connector refuses a scheme it does not know.
  auto bad = io_.run(c.request("ftp://127.0.0.1:" + std::to_string(port_) + "/", {}));
  ASSERT_FALSE(bad.has_value());
}

// Runs curl with `args` against the test server and gives its output.
std::string curl(const std::string& args) {
  // curl's error text is merged into the output so that a failed run explains itself in the test
  // message. The arguments come after --max-time 20, so a caller's own --max-time takes its place.
  // They pass through a shell, hence the quotes around -w formats.
  return test_support::run_shell("curl -s -S --max-time 20 " + args + " 2>&1").output;
}

TEST_F(NetHttpTest, Http2WithPriorKnowledgeAndOverTls) {
  http::ServerOptions options;
  options.http2 = true;
  start({}, options);
  const struct {
    std::string args;
    // Looked for anywhere in the output. With -w ' %{http_version}' curl appends the protocol to
    // the body, so "/echo|x 2" proves both the echo and the use of HTTP/2.
    std::string want;
  } kClear[] = {
      {"--http2-prior-knowledge -d x " + url("/echo") + " -w ' %{http_version}'", "/echo|x 2"},
      {"--http1.1 -d x " + url("/echo") + " -w ' %{http_version}'", "/echo|x 1.1"},
      {"--http2-prior-knowledge -N " + url("/events"), "data: line one\ndata: line two\n"},
      {"--http2-prior-knowledge -o /dev/null -w '%{http_code}' " + url("/missing"), "404"},
  };
  for (const auto& c : kClear) {
    SCOPED_TRACE(c.args);
    auto out = curl(c.args);
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
  }
  // Called by hand to stop the clear-text server before start() replaces server_ and serving_. The
  // framework's own call at the end then stops the TLS one.
  TearDown();
  // If an ASSERT below leaves the test before the second start(), the final TearDown finds no
  // listener and does not stop the same server twice.
  listener_.reset();

  testing::TempDir dir;
  testing::make_test_pki(dir.path());
  auto key = tls::CertifiedKey::from_pem(testing::read_file(dir.path() / "server.crt"),
                                         testing::read_file(dir.path() / "server.key"));
  ASSERT_TRUE(key.has_value());
  tls::ServerOptions so;
  so.common.alpn = {"h2", "http/1.1"};
  so.certs = tls::static_certs(*key);
  auto sctx = tls::make_server_context(so);
  ASSERT_TRUE(sctx.has_value());
  start(*sctx, options);
  const std::string ca = "--cacert " + (dir.path() / "ca.crt").string();
  for (const char* version : {"--http2", "--http1.1"}) {
    SCOPED_TRACE(version);
    auto out =
        curl(ca + " " + version + " -d y " + url("/echo", "https") + " -w ' %{http_version}'");
    // Compared in full, unlike the cases above, so a stray curl message fails it too. The server
    // offers both protocols, and the curl option decides which one ALPN settles on.
    EXPECT_EQ(out, std::string("/echo|y ") + (std::string(version) == "--http2" ? "2" : "1.1"));
  }
}

// The requests of an HTTP/2 connection are its tasks: when the client goes, a handler still
// waiting is stopped.
TEST_F(NetHttpTest, Http2RequestsEndWithTheirConnection) {
  http::ServerOptions options;
  options.http2 = true;
  start({}, options);
  (void)curl("--http2-prior-knowledge --max-time 0.5 " + url("/silent"));  // gives up after 0.5 s
  // Needs no polling, since curl() returns only after the client has given up. The end of the
  // handler does need it, because the server notices the lost connection a little later.
  EXPECT_EQ(gate_.waiting.load(), 1) << "the request reached its handler";
  for (int i = 0; i < 1000 && gate_.silent_running.load() != 0; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(gate_.silent_running.load(), 0) << "a handler outlived its connection";
}

// An HTTP/2 client (node's) that resets one stream while its request is handled stops that
// handler, and its connection goes on serving the next request.
TEST_F(NetHttpTest, Http2StreamResetStopsItsRequestOnly) {
  http::ServerOptions options;
  options.http2 = true;
  start({}, options);
  // The script obeys lines on its standard input: "reset" cancels the silent stream and prints
  // "reset" once it is closed, and any other line sends the echo request, prints its body and
  // exits with 0. The test can thus look at the server between the two steps.
  const std::string script = R"(
    const h2 = require('http2');
    const s = h2.connect(process.argv[1]);
    const silent = s.request({':path': '/silent'});
    silent.on('error', () => {});
    silent.end();
    require('readline').createInterface({input: process.stdin}).on('line', (line) => {
      if (line === 'reset') {
        silent.close(h2.constants.NGHTTP2_CANCEL, () => console.log('reset'));
        return;
      }
      const next = s.request({':path': '/echo/after'});
      let body = '';
      next.setEncoding('utf8');
      next.on('data', (d) => { body += d; });
      next.on('end', () => { console.log('body ' + body); s.close(); process.exit(0); });
      next.end();
    });
  )";
  // With "node -e" there is no script file, so the address is process.argv[1].
  test_support::Process client({"node", "-e", script, url("")}, {});
  for (int i = 0; i < 2000 && gate_.silent_running.load() == 0; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(gate_.silent_running.load(), 1) << "the request reached its handler";
  // The text must end in a newline, as the script acts only on whole lines. The lambda returns
  // nothing, which ASSERT_EQ requires.
  const auto say = [&](const std::string& line) {
    ASSERT_EQ(::write(client.stdin_fd(), line.data(), line.size()),
              static_cast<ssize_t>(line.size()));
  };
  say("reset\n");
  ASSERT_TRUE(client.wait_for("reset", 20000ms)) << client.transcript();
  for (int i = 0; i < 1000 && gate_.silent_running.load() != 0; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(gate_.silent_running.load(), 0) << "a handler outlived its stream";
  // The connection must survive the reset, or the next request would prove nothing about it.
  EXPECT_EQ(server_->num_connections(), 1u);
  say("next\n");
  EXPECT_TRUE(client.wait_for("body /echo/after|", 20000ms)) << client.transcript();
  EXPECT_EQ(client.finish(20000ms), 0) << client.transcript();
}

// Reads from `socket` into `out` until the server closes it (true) or `limit` passes (false).
bool read_until_closed(asio::ip::tcp::socket& socket, std::string& out,
                       std::chrono::milliseconds limit) {
  ::timeval tv{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  for (;;) {
    // The receive timeout applies to each recv on its own, so every piece of data that arrives
    // starts the limit anew. The socket has to be in blocking mode, as it is when only synchronous
    // calls were made on it.
    ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
    if (n == 0) return true;
    // A reset counts as closed too. When the limit passes, recv fails with a different errno and
    // the result is false.
    if (n < 0) return errno == ECONNRESET;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// server_read_all tells whether the server has read every byte `client` sent it: none waits in
// the client's send queue, nor in the receive queue of the server's end of the connection (the
// kernel's table of TCP sockets shows that queue).
bool server_read_all(asio::ip::tcp::socket& client) {
  // SIOCOUTQ counts bytes that the other end has not yet acknowledged, so 0 means that everything
  // sent has arrived in the server's receive queue.
  int unsent = 0;
  if (::ioctl(client.native_handle(), SIOCOUTQ, &unsent) != 0 || unsent != 0) return false;
  // The table writes ports as four upper-case hex digits after a colon: 8080 becomes ":1F90".
  const auto hex_port = [](std::uint16_t port) {
    char text[8];
    std::snprintf(text, sizeof text, ":%04X", port);
    return std::string(text);
  };
  // The names are as seen from the server: its local port is the client's remote one, and the
  // other way round.
  const std::string server_end = hex_port(client.remote_endpoint().port());
  const std::string client_end = hex_port(client.local_endpoint().port());
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    // Both ports must match. The listening socket shares the server's port, and the client's own
    // row holds the same two ports swapped.
    if (!local.ends_with(server_end) || !remote.ends_with(client_end)) continue;
    // The receive queue counts the end of the stream as one more, from the moment it came in
    // (the state is then CLOSE_WAIT, 08) until it is read.
    const auto unread = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    // The queues field reads "send:receive" in hex. "00000000:00000001" in state 08 is just the
    // end of the stream, so all data has been read; in any other state it is one unread byte.
    return unread == 0 || (state == "08" && unread == 1);
  }
  return false;
}

// An HTTP/1.1 caller that closes or resets its connection while its request is handled stops
// the handler; one that sent further requests and then half-closed is answered in full.
TEST_F(NetHttpTest, Http1RequestsEndWithTheirCaller) {
  start();
  // Never run: the sockets made on it use blocking calls only, from the test thread.
  asio::io_context local;
  auto connect = [&] {
    asio::ip::tcp::socket s(local);
    s.connect({asio::ip::make_address("127.0.0.1"), port_});
    return s;
  };
  const struct {
    const char* name;
    bool reset;  // SO_LINGER of 0: the close sends a reset
  } kCases[] = {{"closed", false}, {"reset", true}};
  // gate_.waiting does not fall when a handler ends, so the test keeps its own total: 2 after both
  // cases, and 3 once "/gate" is reached.
  int reached = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto s = connect();
    asio::write(s, asio::buffer(std::string("GET /silent HTTP/1.1\r\nHost: x\r\n\r\n")));
    ++reached;
    for (int i = 0; i < 1000 && gate_.silent_running.load() == 0; ++i)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(gate_.silent_running.load(), 1) << "the request reached its handler";
    // Must be set before close(), which is what sends the reset instead of the orderly end.
    if (c.reset) s.set_option(asio::socket_base::linger(true, 0));
    s.close();
    for (int i = 0; i < 1000 && gate_.silent_running.load() != 0; ++i)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(gate_.silent_running.load(), 0) << "a handler outlived its caller";
  }
  EXPECT_EQ(gate_.waiting.load(), reached);

  // A second request sent while the first is handled, then the sending side closed: the first
  // is still answered once the gate opens, and the second after it.
  auto s = connect();
  asio::write(s, asio::buffer(std::string("GET /gate HTTP/1.1\r\nHost: x\r\n\r\n")));
  for (int i = 0; i < 1000 && gate_.waiting.load() == reached; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(gate_.waiting.load(), reached + 1) << "the first request reached its handler";
  asio::write(s, asio::buffer(std::string("GET /echo/next HTTP/1.1\r\nHost: x\r\n\r\n")));
  // Closes only the sending direction. The server sees the end of the stream, while the answers
  // can still come back on this socket.
  s.shutdown(asio::socket_base::shutdown_send);
  // A wrong close would follow the server's read of the second request, with the end of the
  // stream right behind it.
  EXPECT_TRUE(testing::eventually([&] { return server_read_all(s); }));
  // Opened only after the server has taken in the second request, so the first handler was still
  // waiting when that input arrived.
  gate_.open.cancel();
  std::string answers;
  EXPECT_TRUE(read_until_closed(s, answers, 10000ms)) << answers;
  const auto first = answers.find("opened");
  const auto second = answers.find("/echo/next|");
  EXPECT_NE(first, std::string::npos) << answers;
  EXPECT_NE(second, std::string::npos) << answers;
  EXPECT_LT(first, second) << answers;
}

// Reads from `socket` until the server closes it (true) or `limit` passes (false).
bool closed_by_server(asio::ip::tcp::socket& socket, std::chrono::milliseconds limit) {
  std::string ignored;
  return read_until_closed(socket, ignored, limit);
}

TEST_F(NetHttpTest, SlowRequestHeadsAndExtraConnectionsAreClosed) {
  http::ServerOptions options;
  options.header_timeout = 10s;
  options.max_connections = 2;
  options.clock = &clock_;
  options.http2 = true;
  start({}, options);
  asio::io_context local;
  auto connect = [&] {
    asio::ip::tcp::socket s(local);
    s.connect({asio::ip::make_address("127.0.0.1"), port_});
    return s;
  };
  auto slow = connect();
  // The blank line that ends a request head is missing, so this request stays incomplete and the
  // head time limit keeps running.
  asio::write(slow, asio::buffer(std::string("GET /echo HTTP/1.1\r\nHost: x\r\n")));
  auto idle = connect();
  // Both are served, so a third is over the limit.
  for (int i = 0; i < 1000 && clock_.num_sleepers() < 2; ++i) std::this_thread::sleep_for(5ms);
  auto third = connect();
  EXPECT_TRUE(closed_by_server(third, 5000ms));

  // At 9 s the slow connection must still be open; the next second reaches the limit of 10 s and
  // closes both, including the one that sent nothing.
  clock_.advance(9s);
  EXPECT_FALSE(closed_by_server(slow, 100ms));
  clock_.advance(1s);
  EXPECT_TRUE(closed_by_server(slow, 5000ms));
  EXPECT_TRUE(closed_by_server(idle, 5000ms));

  // A complete request in time is answered, and the closed ones freed their places.
  auto c = client();
  // With room for 2 connections, this request would be turned away if the slow and the idle one
  // still held their places.
  auto r = io_.run(c.request(url("/echo"), {}));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->body, "/echo|");
}

TEST(NetSseParser, ReadsTheEventStreamForm) {
  const struct {
    const char* name;
    // Each string is fed on its own, to place the chunk borders. In the CRLF case "data: x\r" and
    // the following "\n" form one line end, the next "\r\n" is the blank line that completes the
    // event "x", and "y" is completed only by the third chunk.
    std::vector<std::string> chunks;
    std::vector<std::pair<std::string, std::string>> events;  // event, data
  } kCases[] = {
      {"one event", {"event: a\ndata: x\n\n"}, {{"a", "x"}}},
      {"CRLF line ends split across chunks",
       {"data: x\r", "\n\r\ndata: y\r\n", "\r\n"},
       {{"", "x"}, {"", "y"}}},
      {"multi-line data and a comment", {": keep-alive\ndata: 1\ndata: 2\n\n"}, {{"", "1\n2"}}},
      {"no space after the colon", {"data:z\n\n"}, {{"", "z"}}},
      {"an unfinished event is held back", {"data: partial\n"}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh parser for each case, since it carries unfinished input from one feed() to the next.
    http::SseParser p;
    std::vector<http::SseEvent> out;
    for (const auto& chunk : c.chunks) p.feed(chunk, out);
    // Stops here on a wrong count, as the loop below indexes both lists with the same i.
    ASSERT_EQ(out.size(), c.events.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].event, c.events[i].first);
      EXPECT_EQ(out[i].data, c.events[i].second);
    }
  }
  // The writing side mirrors the reader: a newline in the data becomes a second "data:" line, and
  // a blank line closes the event.
  EXPECT_EQ(http::format_sse({"e", "a\nb", "7", 1500}),
            "event: e\nid: 7\nretry: 1500\ndata: a\ndata: b\n\n");
}

}  // namespace
}  // namespace parlanx::net
