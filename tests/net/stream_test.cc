// ByteStream over TCP on loopback. write_gather: every byte of the pieces arrives in order,
// whatever their sizes and number, also when the peer reads late and the socket fills up.
// wait_readable: it waits while the peer is silent, returns once bytes, the end or our own close
// come, and takes nothing: the read after it sees what came.
#include <gtest/gtest.h>

#include <array>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/tcp.h"
#include "net_test_util.h"

namespace parlanx::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A TCP ByteStream connected on loopback, and the plain socket of its peer.
asio::awaitable<std::pair<std::unique_ptr<ByteStream>, tcp::socket>> connected_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor listener(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(ex);
  co_await client.async_connect(listener.local_endpoint(), asio::use_awaitable);
  tcp::socket server = co_await listener.async_accept(asio::use_awaitable);
  co_return std::pair{make_tcp_stream(std::move(client)), std::move(server)};
}

struct GatherCase {
  const char* name;
  std::vector<std::size_t> sizes;  // of the pieces, in order
  bool late_reader;                // the peer reads only once the sender had to wait
};

// Writes pieces of `sizes` (each piece's bytes numbered on from the last) through a TCP
// ByteStream and returns what the peer read.
asio::awaitable<std::string> gather_round_trip(const GatherCase& c, std::string& sent) {
  auto ex = co_await asio::this_coro::executor;
  auto [stream, server] = co_await connected_pair();
  std::vector<std::string> store;
  std::vector<std::span<const std::uint8_t>> pieces;
  for (std::size_t len : c.sizes) {
    std::string& s = store.emplace_back();
    for (std::size_t i = 0; i < len; ++i) s.push_back(static_cast<char>((sent.size() + i) % 251));
    sent += s;
  }
  for (const auto& s : store)
    pieces.emplace_back(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  std::string got(sent.size(), '\0');
  std::error_code wec;
  bool written = false;
  asio::co_spawn(
      ex,
      [&]() -> asio::awaitable<void> {
        co_await stream->write_gather(pieces, wec);
        written = true;
      },
      asio::detached);
  if (c.late_reader) {
    asio::steady_timer pause(ex, std::chrono::milliseconds(100));
    co_await pause.async_wait(asio::use_awaitable);
    EXPECT_FALSE(written) << "the socket never filled: the case shows nothing";
  }
  boost::system::error_code rec;
  co_await asio::async_read(server, asio::buffer(got),
                            asio::redirect_error(asio::use_awaitable, rec));
  EXPECT_FALSE(rec) << rec.message();
  while (!written) {
    asio::steady_timer tick(ex, std::chrono::milliseconds(1));
    co_await tick.async_wait(asio::use_awaitable);
  }
  EXPECT_FALSE(wec) << wec.message();
  co_return got;
}

TEST(NetByteStream, GatherWritesEveryPieceInOrder) {
  std::vector<std::size_t> many_small(3000, 7);  // past what one system call takes
  std::vector<std::size_t> mixed;
  for (int i = 0; i < 500; ++i) mixed.push_back(i % 3 == 0 ? 0 : (i % 5 == 0 ? 60000 : 300));
  const std::vector<GatherCase> cases = {
      {"one piece", {100}, false},
      {"empty pieces among others", {0, 5, 0, 0, 9, 0}, false},
      {"many small pieces", many_small, false},
      {"large pieces to a late reader", {4 << 20, 1, 3 << 20}, true},
      {"mixed pieces to a late reader", mixed, true},
  };
  testing::IoThread io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sent;
    std::string got = io.run(gather_round_trip(c, sent));
    EXPECT_TRUE(got == sent) << "the bytes read differ from those written";
  }
}

enum class Wake { Bytes, PeerEnd, OwnClose };

struct WaitCase {
  const char* name;
  Wake wake;
};

// Starts wait_readable on a TCP ByteStream whose peer is silent, checks that it still waits,
// wakes it as `c` says and returns once it has returned; then reads, as a reader would.
asio::awaitable<void> wait_then_read(const WaitCase& c) {
  auto ex = co_await asio::this_coro::executor;
  auto [stream, server] = co_await connected_pair();
  EXPECT_TRUE(stream->waits_readable());
  bool woke = false;
  asio::co_spawn(
      ex,
      [&]() -> asio::awaitable<void> {
        co_await stream->wait_readable();
        woke = true;
      },
      asio::detached);
  for (int i = 0; i < 20; ++i) co_await asio::post(ex, asio::use_awaitable);
  EXPECT_FALSE(woke) << "wait_readable returned while the peer was silent";
  boost::system::error_code sec;
  switch (c.wake) {
    case Wake::Bytes:
      co_await asio::async_write(server, asio::buffer("x", 1), asio::use_awaitable);
      break;
    case Wake::PeerEnd:
      server.shutdown(tcp::socket::shutdown_send, sec);
      break;
    case Wake::OwnClose:
      stream->close();
      break;
  }
  for (int i = 0; i < 2000 && !woke; ++i) {
    asio::steady_timer tick(ex, std::chrono::milliseconds(1));
    co_await tick.async_wait(asio::use_awaitable);
  }
  EXPECT_TRUE(woke);
  if (!woke) {
    // The waiting coroutine reads this frame: it must end before the frame does.
    stream->close();
    while (!woke) co_await asio::post(ex, asio::use_awaitable);
    co_return;
  }
  std::array<std::uint8_t, 16> buf{};
  std::error_code ec;
  const std::size_t n = co_await stream->read_some(buf, ec);
  switch (c.wake) {
    case Wake::Bytes:
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(n, 1u);
      EXPECT_EQ(buf[0], 'x') << "the byte that woke the wait was not left for the read";
      break;
    case Wake::PeerEnd:
      EXPECT_TRUE(is_eof(ec)) << ec.message();
      break;
    case Wake::OwnClose:
      EXPECT_TRUE(ec);
      EXPECT_EQ(n, 0u);
      break;
  }
}

TEST(NetByteStream, WaitReadableWaitsForThePeerAndTakesNothing) {
  const WaitCase cases[] = {
      {"bytes come", Wake::Bytes},
      {"the peer ends its side", Wake::PeerEnd},
      {"the stream is closed here", Wake::OwnClose},
  };
  testing::IoThread io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    io.run(wait_then_read(c));
  }
}

}  // namespace
}  // namespace parlanx::net
