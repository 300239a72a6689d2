// A fabric gRPC server from settings (TLS, on 127.0.0.1, its time limits on the virtual clock)
// under three floods: the process's descriptors used up, 20,000 streams opened on one
// connection, 70 peers that connect and say nothing. A well-behaved client is served during
// and after each, and the memory a flood took is given back once it is over.
#include <gtest/gtest.h>
#include <malloc.h>
#include <nghttp2/nghttp2.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "log/capture.h"
#include "net/connector.h"
#include "net/tls/tls_stream.h"
#include "net_test_util.h"
#include "rt/clock.h"
#include "transport_test_util.h"

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's own count (its header comes with clang only).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace parlanx::fabric::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::testing::eventually;

// The bytes the allocator has handed out and not taken back.
std::size_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// An HTTP/2 frame as the wire carries it.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload) {
  const std::size_t n = payload.size();
  std::string out{static_cast<char>(n >> 16),
                  static_cast<char>(n >> 8),
                  static_cast<char>(n),
                  static_cast<char>(type),
                  static_cast<char>(flags),
                  static_cast<char>(stream >> 24),
                  static_cast<char>(stream >> 16),
                  static_cast<char>(stream >> 8),
                  static_cast<char>(stream)};
  out += payload;
  return out;
}

// The client side of `count` request heads, one per stream, none ending its stream: the
// preface, empty SETTINGS (the server's are never acknowledged), then HEADERS on streams 1, 3,
// 5, ... for `path`.
std::string stream_flood(std::size_t count, const std::string& path, const std::string& authority) {
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(NGHTTP2_SETTINGS, 0, 0, "");
  nghttp2_hd_deflater* deflater = nullptr;
  nghttp2_hd_deflate_new(&deflater, 4096);
  auto nv = [](const char* name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())),
                      std::strlen(name), value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  const std::string post = "POST", https = "https", grpc = "application/grpc", te = "trailers";
  nghttp2_nv head[] = {nv(":method", post),         nv(":scheme", https),     nv(":path", path),
                       nv(":authority", authority), nv("content-type", grpc), nv("te", te)};
  std::vector<std::uint8_t> block(nghttp2_hd_deflate_bound(deflater, head, std::size(head)));
  for (std::size_t i = 0; i < count; ++i) {
    const ssize_t n =
        nghttp2_hd_deflate_hd(deflater, block.data(), block.size(), head, std::size(head));
    out += frame(
        NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, static_cast<std::uint32_t>(2 * i + 1),
        std::string_view(reinterpret_cast<const char*>(block.data()), static_cast<std::size_t>(n)));
  }
  nghttp2_hd_deflate_del(deflater);
  return out;
}

// What the flooding client reads back: streams refused, and whether the connection went.
struct FloodReplies {
  std::atomic<std::size_t> refused{0};
  std::atomic<bool> ended{false};
};

asio::awaitable<void> read_replies(std::shared_ptr<net::ByteStream> s,
                                   std::shared_ptr<FloodReplies> replies) {
  std::string buf;
  std::vector<std::uint8_t> chunk(64 * 1024);
  for (;;) {
    std::error_code ec;
    const std::size_t n = co_await s->read_some(std::span<std::uint8_t>(chunk), ec);
    if (ec) break;
    buf.append(reinterpret_cast<const char*>(chunk.data()), n);
    std::size_t at = 0;
    while (buf.size() - at >= 9) {
      const auto* h = reinterpret_cast<const std::uint8_t*>(buf.data() + at);
      const std::size_t len = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
      if (buf.size() - at < 9 + len) break;
      if (h[3] == NGHTTP2_RST_STREAM && len == 4 && h[12] == NGHTTP2_REFUSED_STREAM)
        ++replies->refused;
      at += 9 + len;
    }
    buf.erase(0, at);
  }
  replies->ended = true;
}

class TransportFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::make_pki(dir_.path());
    ServerSetupOptions o;
    o.clock = &clock_;
    o.shutdown_grace = 0s;
    server_ = testing::start(io_, testing::tls_server(dir_.path()), drain_, std::move(o));
    ASSERT_TRUE(server_.handle);
  }
  void TearDown() override { testing::stop(io_, server_); }

  std::optional<GrpcClientChannel> client() {
    auto c =
        testing::tls_client("https://localhost:" + std::to_string(server_.port()), dir_.path());
    auto ch = io_.run(connect_grpc(c, ConnectOptions{}));
    EXPECT_TRUE(ch.has_value()) << (ch ? "" : error_field(ch.error()));
    if (!ch) return std::nullopt;
    return *std::move(ch);
  }
  bool served(GrpcClientChannel& ch) { return testing::unary_text(io_, ch, "hi") == "echo:hi"; }

  // A TLS connection speaking h2, for frames written by hand.
  std::shared_ptr<net::ByteStream> raw_h2() {
    auto r = io_.run(open_h2(io_.executor(), net::testing::test_client_tls(dir_.path(), {"h2"}),
                             server_.port()));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? std::shared_ptr<net::ByteStream>(std::move(*r)) : nullptr;
  }
  static asio::awaitable<std::expected<std::unique_ptr<net::ByteStream>, net::NetError>> open_h2(
      asio::any_io_executor ex, net::tls::TlsContext ctx, std::uint16_t port) {
    auto tcp = net::make_tcp_connector(ex);
    auto target = net::Target::from_uri("https://127.0.0.1:" + std::to_string(port));
    auto stream = co_await tcp->connect(*target);
    if (!stream) co_return std::unexpected(stream.error());
    std::string name = "localhost";
    auto secured = co_await net::tls::tls_connect(std::move(*stream), ctx, std::move(name));
    co_return secured;
  }

  net::testing::IoThread io_;
  net::testing::TempDir dir_;
  rt::VirtualClock clock_;
  rt::DrainSignal drain_;
  testing::RunningServer server_;
};

TEST_F(TransportFlood, AServerOutlivesEveryFloodAndGivesItsMemoryBack) {
  log::ScopedCapture warnings(log::Filter::from_spec("warn", nullptr));
  auto a = client();
  ASSERT_TRUE(a && served(*a));
  const std::size_t start_bytes = allocated_bytes();
  const std::size_t start_rss = resident_bytes();
  std::size_t streams_bytes = 0, silent_bytes = 0;  // held while each flood lasts

  // 1. Descriptors used up: accepting fails (logged, retried after a pause); the connection
  // being served goes on, and a client that waited in the listen backlog is served after.
  {
    asio::ip::tcp::socket waiting(io_.io());
    waiting.open(asio::ip::tcp::v4());
    bool logged = false, a_served = false;
    {
      // What runs while no descriptor is left runs once before (see DescriptorsExhausted), and
      // nothing is checked meanwhile: a failed check prints, which may need a descriptor.
      net::testing::warm_up_for_exhaustion(clock_);
      net::testing::DescriptorsExhausted exhausted;
      io_.run([&]() -> asio::awaitable<void> {
        const asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"), server_.port());
        co_await waiting.async_connect(server, asio::use_awaitable);
      }());
      logged = eventually(
          [&] { return warnings.count(log::Level::Warn, "accept failed, retrying") > 0; });
      a_served = logged && served(*a);
    }
    ASSERT_TRUE(logged);
    EXPECT_TRUE(a_served);
    // A new client once the pause after the failed accept has passed.
    auto connecting = testing::connect_in_background(
        io_,
        testing::tls_client("https://localhost:" + std::to_string(server_.port()), dir_.path()));
    for (int i = 0; i < 50 && connecting.wait_for(20ms) != std::future_status::ready; ++i)
      clock_.advance(100ms);
    ASSERT_EQ(connecting.wait_for(10s), std::future_status::ready);
    auto b = connecting.get();
    ASSERT_TRUE(b.has_value()) << error_field(b.error());
    EXPECT_TRUE(served(*b));
    EXPECT_TRUE(served(*a));
    io_.run(b->shutdown());
    waiting.close();
  }

  // 2. 20,000 streams opened on one connection: all past the announced 100 are refused, and
  // the connection's memory is given back when it closes.
  {
    auto flood = raw_h2();
    ASSERT_TRUE(flood);
    auto replies = std::make_shared<FloodReplies>();
    asio::co_spawn(io_.io(), read_replies(flood, replies), asio::detached);
    const std::string bytes = stream_flood(20000, "/parlanx.test.Echo/Bidi",
                                           "localhost:" + std::to_string(server_.port()));
    io_.run([&]() -> asio::awaitable<void> {
      std::error_code ec;
      co_await flood->write_all(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                        bytes.size()),
          ec);
      EXPECT_FALSE(ec) << ec.message();
    }());
    ASSERT_TRUE(eventually([&] { return replies->refused >= 19900 || replies->ended; }));
    EXPECT_EQ(replies->refused.load(), 19900u);
    EXPECT_FALSE(replies->ended.load());
    EXPECT_TRUE(served(*a));
    streams_bytes = allocated_bytes();
    EXPECT_EQ(
        warnings.count(log::Level::Warn, "refusing a stream over the concurrent-stream limit"), 1u);
    io_.run([&]() -> asio::awaitable<void> {
      flood->close();
      co_return;
    }());
    EXPECT_TRUE(eventually([&] { return replies->ended.load(); }));
    EXPECT_TRUE(served(*a));
  }

  // 3. 70 peers that connect and say nothing: each waits for its first byte and holds no place
  // in set-up, so a client that speaks is served at once beside them; they go when their time
  // for a first byte (5 s) is up.
  {
    const std::size_t sleepers = clock_.num_sleepers();  // the timers of `a`'s connection
    std::vector<std::unique_ptr<net::testing::SilentPeer>> silent;
    for (int i = 0; i < 70; ++i)
      silent.push_back(std::make_unique<net::testing::SilentPeer>(io_, server_.port()));
    auto closed = [&] {
      return std::count_if(silent.begin(), silent.end(),
                           [](const auto& p) { return p->closed_by_server(); });
    };
    // 70 first-byte timers.
    ASSERT_TRUE(eventually([&] { return clock_.num_sleepers() == sleepers + 70; }));
    auto connecting = testing::connect_in_background(
        io_,
        testing::tls_client("https://localhost:" + std::to_string(server_.port()), dir_.path()));
    ASSERT_EQ(connecting.wait_for(10s), std::future_status::ready);
    auto c = connecting.get();
    ASSERT_TRUE(c.has_value()) << error_field(c.error());
    ASSERT_TRUE(served(*c));
    EXPECT_EQ(closed(), 0);
    silent_bytes = allocated_bytes();
    clock_.advance(5s);
    EXPECT_TRUE(eventually([&] { return closed() == 70; }));
    EXPECT_TRUE(served(*c));
    EXPECT_TRUE(served(*a));
    io_.run(c->shutdown());
  }

  // Back near the start: what the floods held is freed.
  std::size_t end_bytes = allocated_bytes();
  EXPECT_TRUE(eventually([&] {
    end_bytes = allocated_bytes();
    return end_bytes < start_bytes + 1024 * 1024;
  }));
  std::printf(
      "[ figures  ] allocated: start %zu KiB, during the stream flood %zu KiB, among the "
      "silent peers %zu KiB, end %zu KiB; resident: start %zu KiB, end %zu KiB\n",
      start_bytes / 1024, streams_bytes / 1024, silent_bytes / 1024, end_bytes / 1024,
      start_rss / 1024, resident_bytes() / 1024);
  io_.run(a->shutdown());
}

}  // namespace
}  // namespace parlanx::fabric::transport
