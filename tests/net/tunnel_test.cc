// The CONNECT tunnel connector against a scripted proxy on loopback: the exact request bytes,
// and each way the proxy's answer can end the exchange.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/connector.h"
#include "net/tcp.h"
#include "net_test_util.h"

namespace parlanx::net {
namespace {

namespace asio = boost::asio;

// Accepts one connection, records the request head, writes `answer` (in pieces split at each
// '|', a moment apart; then closes when `close_after`), and otherwise echoes what follows.
asio::awaitable<std::string> scripted_proxy(asio::ip::tcp::acceptor& listener, std::string answer,
                                            bool close_after) {
  auto s = co_await listener.async_accept(asio::use_awaitable);
  // The streambuf may take in more than the head, so `n` counts only up to and including the blank
  // line. If the client closes first, `ec` is set, `n` is 0 and the recorded head is empty.
  asio::streambuf buf;
  boost::system::error_code ec;
  std::size_t n = co_await asio::async_read_until(s, buf, "\r\n\r\n",
                                                  asio::redirect_error(asio::use_awaitable, ec));
  std::string head(asio::buffers_begin(buf.data()),
                   asio::buffers_begin(buf.data()) + static_cast<long>(n));
  buf.consume(n);
  // Turns off Nagle's algorithm, which could hold back a small piece until the previous one is
  // acknowledged and so join pieces meant to arrive apart.
  s.set_option(asio::ip::tcp::no_delay(true), ec);
  // With "HTTP/1.0 200 Connection established\r\n|\r\n", 40 characters long, the bar is at 37: the
  // first pass writes 0 to 37, `from` becomes 38, and the second writes the last two bytes. `from`
  // is then 41, past the size, which ends the loop.
  for (std::size_t from = 0; from <= answer.size();) {
    // find() gives npos when no bar is left; the min turns that into the end of the string, so the
    // last piece needs no case of its own.
    std::size_t bar = std::min(answer.find('|', from), answer.size());
    co_await asio::async_write(s, asio::buffer(answer.data() + from, bar - from),
                               asio::redirect_error(asio::use_awaitable, ec));
    from = bar + 1;
    if (from <= answer.size()) {
      // Only to make the pieces arrive apart; the outcome does not depend on it.
      asio::steady_timer pause(s.get_executor(), std::chrono::milliseconds(20));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  // Ending the stream here is what lets the client see end of file in the middle of an answer
  // instead of waiting for more.
  if (close_after) {
    s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    co_return head;
  }
  // One read and one write are enough, because the client sends a single four-byte ping. If the
  // tunnel was refused, the read fails and nothing is echoed.
  std::array<char, 64> echo;
  std::size_t got =
      co_await s.async_read_some(asio::buffer(echo), asio::redirect_error(asio::use_awaitable, ec));
  if (!ec)
    co_await asio::async_write(s, asio::buffer(echo.data(), got),
                               asio::redirect_error(asio::use_awaitable, ec));
  co_return head;
}

// Both ends of one exchange: the head as the proxy received it, and the client's bytes or its
// connect error.
struct Run {
  std::string request;
  std::expected<std::string, NetError> result;  // what came back through the tunnel
};

// Runs proxy and client together on `io` and blocks until both are done. The coroutines capture by
// reference, which holds because the closures and arguments outlive them: `body` is a named local
// and io.run() returns only with the finished Run.
Run run_tunnel(testing::IoThread& io, std::string answer, bool close_after, TunnelHeaders headers,
               std::string destination) {
  auto body = [&]() -> asio::awaitable<Run> {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system choose a free port, read back below for the proxy's address. The
    // socket listens before the client starts, so it doesn't matter which coroutine runs first.
    auto listener = bind_listener(ex, "127.0.0.1:0");
    Target proxy{"http", "127.0.0.1", listener->local_endpoint().port(), true};
    auto connector = make_tunnel_connector(make_tcp_connector(ex), proxy, headers);
    // The destination must parse, as `target` is dereferenced as it is. Its host need not exist:
    // the connection goes to the proxy, and the destination is only named in the CONNECT request.
    auto target = Target::from_uri(destination);
    using namespace asio::experimental::awaitable_operators;
    auto client = [&]() -> asio::awaitable<std::expected<std::string, NetError>> {
      auto stream = co_await connector->connect(*target);
      // A refusal is returned as a value, not thrown, so the proxy side still runs to its end and
      // its recorded request is kept.
      if (!stream) co_return std::unexpected(stream.error());
      std::error_code ec;
      const std::string ping = "ping";
      co_await (*stream)->write_all(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(ping.data()), 4), ec);
      std::array<std::uint8_t, 16> back;
      // A single read, so the result is whatever the tunnel delivers first: bytes the proxy sent
      // behind its answer come before the echoed ping.
      std::size_t n = co_await (*stream)->read_some(back, ec);
      co_return std::string(reinterpret_cast<const char*>(back.data()), n);
    };
    // The && operator waits for both coroutines and gives a tuple in operand order: the proxy's
    // head first, then the client's result.
    auto both = co_await (scripted_proxy(*listener, answer, close_after) && client());
    Run out{std::get<0>(both), std::get<1>(both)};
    co_return out;
  };
  return io.run(body());
}

TEST(NetTunnelConnector, RequestBytes) {
  testing::IoThread io;
  const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  const struct {
    const char* name;
    // Three forms are covered: nothing, a single string sent as the Proxy-Authorization value, and
    // a list of name and value pairs whose names keep their case.
    TunnelHeaders headers;
    std::string destination;
    // Compared byte for byte, so header order, the repeated authority in Host and the final blank
    // line all count.
    std::string request;
  } kCases[] = {
      {"plain",
       {},
       "http://server.test:46357",
       "CONNECT server.test:46357 HTTP/1.1\r\nHost: server.test:46357\r\n\r\n"},
      {"no port names 443 whatever the scheme",
       {},
       "http://server.test",
       "CONNECT server.test:443 HTTP/1.1\r\nHost: server.test:443\r\n\r\n"},
      {"one authorization value", std::string("Basic dTpw"), "https://server.test:8443",
       "CONNECT server.test:8443 HTTP/1.1\r\nHost: server.test:8443\r\nProxy-Authorization: Basic "
       "dTpw\r\n\r\n"},
      {"header lines",
       std::vector<std::pair<std::string, std::string>>{{"proxy-authorization", "Bearer x"}},
       "https://[::1]:9",
       "CONNECT [::1]:9 HTTP/1.1\r\nHost: [::1]:9\r\nproxy-authorization: Bearer x\r\n\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = run_tunnel(io, ok, false, c.headers, c.destination);
    EXPECT_EQ(r.request, c.request);
    // The message is built only when the assertion fails, which is the only time error() may be
    // called.
    ASSERT_TRUE(r.result.has_value()) << r.result.error().text();
    EXPECT_EQ(*r.result, "ping") << "the tunnel carries bytes both ways";
  }
}

TEST(NetTunnelConnector, ProxyAnswers) {
  testing::IoThread io;
  // The last answer is 17 bytes of status line and 9000 of header with no line end. The proxy
  // closes after it as well, yet the length error must win over end of file.
  const struct {
    const char* name;
    std::string answer;
    std::string error;
  } kCases[] = {
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
       "tunnel error: proxy authorization required"},
      {"HTTP/1.0 407 is only unsuccessful", "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n",
       "tunnel error: unsuccessful"},
      {"another status", "HTTP/1.1 403 Forbidden\r\n\r\n", "tunnel error: unsuccessful"},
      {"a status line cut short, then the end", "HTTP/1.1 2",
       "tunnel error: unexpected end of file"},
      {"closed before the blank line", "HTTP/1.1 200 OK\r\n",
       "tunnel error: unexpected end of file"},
      {"headers too long", "HTTP/1.1 200 OK\r\n" + std::string(9000, 'a'),
       "tunnel error: proxy response headers too long"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The proxy closes after each answer; without that, the answers cut short would leave the
    // client waiting for the rest.
    auto r = run_tunnel(io, c.answer, true, {}, "http://server.test:1");
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error().text(), c.error);
  }
}

TEST(NetTunnelConnector, AnswerSplitAnyhowAndEarlyBytesHandedOn) {
  testing::IoThread io;
  const struct {
    const char* name;
    std::string answer;
    // What the client's first read must return. If the bytes behind the blank line were dropped,
    // the last case would read the echoed "ping" instead of "EARLY".
    std::string first_read;
  } kCases[] = {
      {"status line in pieces", "HTTP/1|.1 20|0 OK\r\n|\r\n", "ping"},
      {"blank line alone", "HTTP/1.0 200 Connection established\r\n|\r\n", "ping"},
      // A server that speaks first (an HTTP/2 server's settings) may arrive with the answer.
      {"bytes right behind the blank line", "HTTP/1.1 200 OK\r\n\r\nEARLY", "EARLY"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = run_tunnel(io, c.answer, false, {}, "http://server.test:1");
    ASSERT_TRUE(r.result.has_value()) << r.result.error().text();
    EXPECT_EQ(*r.result, c.first_read);
  }
}

TEST(NetTunnelConnector, UnreachableProxyKeepsTheCause) {
  testing::IoThread io;
  std::uint16_t port = 0;
  {
    // Binds only to learn a port number. The listener is gone at the end of the block, so nothing
    // accepts on that port when the connector dials it.
    auto l = bind_listener(io.executor(), "127.0.0.1:0");
    port = l->local_endpoint().port();
  }
  auto connector = make_tunnel_connector(make_tcp_connector(io.executor()),
                                         Target{"http", "127.0.0.1", port, true}, {});
  auto r = io.run(connector->connect(*Target::from_uri("http://server.test:1")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "tunnel error: failed to create underlying connection");
  // The outer text names only the tunnel step; the TCP failure is kept as the single entry of the
  // cause chain. The size is asserted first because the next line indexes it.
  ASSERT_EQ(r.error().cause_chain().size(), 1u);
  EXPECT_NE(r.error().cause_chain()[0].find("tcp connect failed"), std::string::npos);
  auto bad = io.run(connector->connect(Target{"http", "evil\r\nX-Injected: 1", 1, true}));
  ASSERT_FALSE(bad.has_value());
}

}  // namespace
}  // namespace parlanx::net
