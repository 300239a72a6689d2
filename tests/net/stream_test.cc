// ByteStream::write_gather over TCP on loopback: every byte of the pieces arrives in order,
// whatever their sizes and number, also when the peer reads late and the socket fills up.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/tcp.h"
#include "net_test_util.h"

namespace parlanx::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct GatherCase {
  const char* name;
  std::vector<std::size_t> sizes;  // of the pieces, in order
  bool late_reader;                // the peer reads only once the sender had to wait
};

// Writes pieces of `sizes` (each piece's bytes numbered on from the last) through a TCP
// ByteStream and returns what the peer read.
asio::awaitable<std::string> gather_round_trip(const GatherCase& c, std::string& sent) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor listener(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(ex);
  co_await client.async_connect(listener.local_endpoint(), asio::use_awaitable);
  tcp::socket server = co_await listener.async_accept(asio::use_awaitable);
  auto stream = make_tcp_stream(std::move(client));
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

}  // namespace
}  // namespace parlanx::net
