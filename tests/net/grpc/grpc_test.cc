// Our gRPC client against our gRPC server on loopback: the call shapes, statuses, metadata,
// limits and the connection-level behaviours (keep-alive, maximum age, TLS, failure kinds).
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "echo_service.h"
#include "log/capture.h"
#include "net/acceptor.h"
#include "net/connector.h"
#include "net/grpc/client.h"
#include "net/grpc/h2_core.h"
#include "net/grpc/server.h"
#include "net/tcp.h"
#include "net/tls/context.h"
#include "net_test_util.h"
#include "rt/cancellation.h"
#include "rt/clock.h"
#include "rt/spawn.h"
#include "rt/strand.h"

namespace parlanx::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using grpc::Code;
using testing::decode;
using testing::encode;
using testing::eventually;
using testing::Msg;

// A server of the echo service on 127.0.0.1 with a port the OS picked.
class NetGrpcTest : public ::testing::Test {
 protected:
  // Serves on `port` (0: one the OS picks).
  void start(grpc::ServerOptions options = {}, std::optional<tls::TlsContext> tls = {},
             std::unique_ptr<grpc::Handler> service = nullptr, AcceptOptions accept = {},
             std::uint16_t port = 0) {
    if (!options.clock) options.clock = &clock_;
    if (!service) service = testing::echo_service();
    server_ = std::make_unique<grpc::Server>(std::move(service), options, io_.executor());
    auto listener = bind_listener(io_.executor(), "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(listener.has_value()) << listener.error().text();
    listener_.emplace(std::move(*listener));
    port_ = listener_->local_endpoint().port();
    accept.tls = std::move(tls);
    accept.clock = &clock_;
    serving_ = asio::co_spawn(io_.io(), server_->serve(*listener_, accept), asio::use_future);
  }
  void stop() {
    if (listener_) {
      io_.run([this]() -> asio::awaitable<void> {
        boost::system::error_code ec;
        listener_->close(ec);
        co_return;
      }());
      serving_.wait();
      listener_.reset();
    }
    // Nothing left to wait for: cancel at once, and know that every task has ended.
    if (server_) io_.run(server_->shutdown(0s));
    server_.reset();
  }
  void TearDown() override { stop(); }

  std::string target() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::expected<grpc::Channel, NetError> connect(grpc::ChannelOptions options = {},
                                                 std::shared_ptr<Connector> connector = nullptr,
                                                 std::optional<std::string> uri = {}) {
    if (!options.clock) options.clock = &clock_;
    if (!connector) connector = make_tcp_connector(io_.executor());
    return io_.run(grpc::Channel::connect(connector, uri.value_or(target()), options));
  }

  rt::VirtualClock clock_;
  testing::IoThread io_;
  std::unique_ptr<grpc::Server> server_;
  std::optional<asio::ip::tcp::acceptor> listener_;
  std::uint16_t port_ = 0;
  std::future<std::error_code> serving_;
};

TEST_F(NetGrpcTest, UnaryEchoesWithMetadataBothWays) {
  start();
  auto ch = connect();
  ASSERT_TRUE(ch.has_value()) << ch.error().text();
  auto r = io_.run(ch->unary("/parlanx.test.Echo/Unary", encode({"hi", 41})));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(decode(r->message), (Msg{"echo:hi", 42}));

  grpc::CallOptions opts;
  opts.metadata = {{"x-test", "value-1"}};
  auto m = io_.run(ch->unary("/parlanx.test.Echo/Unary", encode({"meta", 0}), opts));
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(grpc::metadata_get(m->headers, "x-initial"), "hello");
  EXPECT_EQ(grpc::metadata_get(m->trailers, "x-echo"), "value-1");
}

TEST_F(NetGrpcTest, StatusesReachTheClient) {
  start();
  auto ch = connect();
  ASSERT_TRUE(ch.has_value());
  const struct {
    const char* name;
    std::string path;
    grpc::CallOptions options;
    Code code;
    std::string message;
  } kCases[] = {
      {"handler status, percent-encoded message",
       "/parlanx.test.Echo/Unary",
       {},
       Code::NotFound,
       "no such thing: ünïcode 100%"},
      {"unknown path falls back to 12", "/parlanx.test.Echo/Nope", {}, Code::Unimplemented, ""},
      {"layer answers 401",
       "/parlanx.test.Echo/Unary",
       {{{"x-auth", "deny401"}}, {}},
       Code::Unauthenticated,
       "Received HTTP status code 401"},
      {"layer answers 403",
       "/parlanx.test.Echo/Unary",
       {{{"x-auth", "deny403"}}, {}},
       Code::PermissionDenied,
       "Received HTTP status code 403"},
      {"compressed request refused",
       "/parlanx.test.Echo/Unary",
       {{{"grpc-encoding", "gzip"}}, {}},
       Code::Unimplemented,
       "Content is compressed with `gzip` which isn't supported"},
      {"unknown path is unknown before compression is looked at",
       "/parlanx.test.Echo/Nope",
       {{{"grpc-encoding", "gzip"}}, {}},
       Code::Unimplemented,
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = io_.run(ch->unary(c.path, encode({"fail", 0}), c.options));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
  }
  // "identity" is no compression at all.
  auto ok = io_.run(ch->unary("/parlanx.test.Echo/Unary", encode({"x", 0}),
                              {{{"grpc-encoding", "identity"}}, {}}));
  EXPECT_TRUE(ok.has_value());
}

TEST_F(NetGrpcTest, ServerStreamingDeliversEveryMessageThenStatus) {
  start();
  auto ch = connect();
  ASSERT_TRUE(ch.has_value());
  for (const char* text : {"item", "abort"}) {
    SCOPED_TRACE(text);
    auto body = [&]() -> asio::awaitable<std::pair<std::vector<Msg>, grpc::Status>> {
      auto call = co_await ch->start("/parlanx.test.Echo/ServerStream");
      EXPECT_TRUE(call.has_value());
      const std::string request = encode(Msg{text, 300});
      co_await call->write(request);
      co_await call->writes_done();
      std::vector<Msg> got;
      for (;;) {
        std::optional<std::string> m = co_await call->read();
        if (!m) break;
        got.push_back(decode(*m).value_or(Msg{}));
      }
      grpc::Status status = co_await call->finish();
      co_return std::pair{got, status};
    };
    auto [got, status] = io_.run(body());
    ASSERT_EQ(got.size(), 300u);
    EXPECT_EQ(got[299], (Msg{std::string(text) + "-299", 299}));
    if (std::string(text) == "abort") {
      EXPECT_EQ(status.code, Code::Aborted);
      EXPECT_EQ(status.message, "stopped after 300");
    } else {
      EXPECT_TRUE(status.ok()) << status.message;
      EXPECT_EQ(grpc::metadata_get(status.trailers, "x-count"), "300");
    }
  }
}

TEST_F(NetGrpcTest, BidiStreamsConcurrentlyWithLargeMessages) {
  start();
  auto ch = connect();
  ASSERT_TRUE(ch.has_value());
  // Messages larger than a flow-control window, many in flight: reading and writing must
  // overlap or the call would stall.
  const std::string big(200 * 1024, 'x');
  auto body = [&]() -> asio::awaitable<std::pair<int, grpc::Status>> {
    auto call = co_await ch->start("/parlanx.test.Echo/Bidi");
    auto writer = [&](grpc::ClientCall& c) -> asio::awaitable<void> {
      for (int i = 0; i < 40; ++i) {
        const std::string m = encode(Msg{big, i});
        co_await c.write(m);
      }
      co_await c.writes_done();
    };
    asio::co_spawn(co_await asio::this_coro::executor, writer(*call), asio::detached);
    int n = 0;
    for (;;) {
      std::optional<std::string> m = co_await call->read();
      if (!m) break;
      auto d = decode(*m);
      if (d && d->n == n * 2 && d->text.size() == big.size()) ++n;
    }
    grpc::Status status = co_await call->finish();
    co_return std::pair{n, status};
  };
  auto [n, status] = io_.run(body());
  EXPECT_EQ(n, 40);
  EXPECT_TRUE(status.ok()) << status.message;
}

// Every byte of every message arrives where it was sent, both ways, whatever the message's size
// against the frame size (16 KiB), the stream's window (1 MiB) and the send buffer's limit:
// messages end inside frames, on their edges and across many of them.
TEST_F(NetGrpcTest, BidiCarriesEveryByteOfMessagesOfAnySize) {
  start();
  auto ch = connect();
  ASSERT_TRUE(ch.has_value());
  const std::size_t kSizes[] = {0, 1, 16370, 16379, 16384, 16385, 70001, 300007, 1100000};
  // Lower-case letters that change with the position (the service answers in upper case), so
  // that a byte from the wrong offset shows.
  auto text_of = [](std::size_t len, int seed) {
    std::string t(len, 'a');
    for (std::size_t i = 0; i < len; ++i)
      t[i] = static_cast<char>('a' + (i * 7 + static_cast<std::size_t>(seed) + i / 26) % 26);
    return t;
  };
  constexpr int kRounds = 3;
  auto body = [&]() -> asio::awaitable<std::pair<std::vector<Msg>, grpc::Status>> {
    auto call = co_await ch->start("/parlanx.test.Echo/Bidi");
    auto writer = [&](grpc::ClientCall& c) -> asio::awaitable<void> {
      int i = 0;
      for (int round = 0; round < kRounds; ++round) {
        for (std::size_t len : kSizes) {
          const std::string m = encode(Msg{text_of(len, i), i});
          co_await c.write(m);
          ++i;
        }
      }
      co_await c.writes_done();
    };
    asio::co_spawn(co_await asio::this_coro::executor, writer(*call), asio::detached);
    std::vector<Msg> got;
    for (;;) {
      std::optional<std::string> m = co_await call->read();
      if (!m) break;
      got.push_back(decode(*m).value_or(Msg{"undecodable", -1}));
    }
    grpc::Status status = co_await call->finish();
    co_return std::pair{got, status};
  };
  auto [got, status] = io_.run(body());
  EXPECT_TRUE(status.ok()) << status.message;
  ASSERT_EQ(got.size(), std::size(kSizes) * kRounds);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::size_t len = kSizes[i % std::size(kSizes)];
    SCOPED_TRACE(len);
    std::string want = text_of(len, static_cast<int>(i));
    for (char& c : want) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(got[i].n, static_cast<int>(i) * 2);
    EXPECT_TRUE(got[i].text == want) << "message " << i << " differs";
  }
}

// Bodies written in place append after what the buffer already holds, however often it grows.
TEST(GrpcFraming, BodiesAppendAfterWhatIsQueued) {
  class Fill final : public grpc::MessageBody {
   public:
    Fill(std::size_t n, char c) : n_(n), c_(c) {}
    std::size_t size() const override { return n_; }
    void write_to(std::span<std::uint8_t> out) const override {
      std::memset(out.data(), c_, out.size());
    }

   private:
    std::size_t n_;
    char c_;
  };
  std::string out;
  const std::vector<std::string> want = {std::string(3, 'a'), std::string(100, 'b'), "",
                                         std::string(70000, 'c'), std::string(5, 'd')};
  for (const auto& m : want) grpc::append_message(out, Fill(m.size(), m.empty() ? 'x' : m[0]));
  grpc::MessageDeframer deframer(1 << 20);
  grpc::StringQueue got;
  EXPECT_FALSE(deframer.feed(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()),
      got));
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), want);
}

// However a body is cut into chunks, the same messages come out, each once, and nothing is
// left over; a bad header is refused once its five bytes are in, wherever the cut fell.
TEST(GrpcFraming, MessagesCutAnywhereComeOutWhole) {
  std::string body;
  const std::vector<std::string> want = {"ab", "", std::string(9, 'c'), "d"};
  for (const auto& m : want) grpc::append_message(body, m);
  auto bytes = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const std::string_view all(body);
  for (std::size_t i = 0; i <= all.size(); ++i) {
    for (std::size_t j = i; j <= all.size(); ++j) {
      SCOPED_TRACE(std::to_string(i) + "," + std::to_string(j));
      grpc::MessageDeframer deframer(16);
      grpc::StringQueue got;
      EXPECT_FALSE(deframer.feed(bytes(all.substr(0, i)), got));
      EXPECT_FALSE(deframer.feed(bytes(all.substr(i, j - i)), got));
      EXPECT_FALSE(deframer.feed(bytes(all.substr(j)), got));
      EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), want);
      EXPECT_EQ(deframer.buffered(), 0u);
      EXPECT_FALSE(deframer.finish());
    }
  }

  // "ab", then a header over the limit of 16 bytes, which is complete at byte 12.
  const std::string bad = body.substr(0, 7) + std::string("\0\0\0\0\x11xyz", 8);
  for (std::size_t i = 0; i <= bad.size(); ++i) {
    SCOPED_TRACE(i);
    grpc::MessageDeframer deframer(16);
    grpc::StringQueue got;
    auto first = deframer.feed(bytes(std::string_view(bad).substr(0, i)), got);
    EXPECT_EQ(first.has_value(), i >= 12);
    auto status = deframer.feed(bytes(std::string_view(bad).substr(i)), got);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, grpc::Code::OutOfRange);
    EXPECT_EQ(status->message,
              "Error, decoded message length too large: found 17 bytes, the limit is: 16 bytes");
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), std::vector<std::string>{"ab"});
  }
}

// A header with a flag other than 0, or a length over the limit (a first message's own limit for
// the first), fails the deframer with the status that says why, and it stays failed: a later
// good message is not taken. A first message at its limit lets the next one have the whole limit.
TEST(GrpcFraming, BadHeadersFailTheDeframerForGood) {
  auto framed = [](std::uint8_t flag, std::string_view m) {
    std::string out;
    grpc::append_message(out, m);
    out[0] = static_cast<char>(flag);
    return out;
  };
  const struct {
    const char* name;
    std::size_t max_first;
    std::string body;
    std::vector<std::string> taken;
    std::optional<grpc::Code> code;
    std::string message;
  } kCases[] = {
      {"compressed",
       0,
       framed(1, "abc"),
       {},
       grpc::Code::Internal,
       "protocol error: received message with compressed-flag but no grpc-encoding was "
       "specified"},
      {"unknown flag after a good message",
       0,
       framed(0, "ok") + framed(7, "abc"),
       {"ok"},
       grpc::Code::Internal,
       "protocol error: received message with invalid compression flag: 7 (valid flags are 0 and "
       "1)"},
      {"first over its own limit",
       4,
       framed(0, "abcde"),
       {},
       grpc::Code::OutOfRange,
       "Error, decoded message length too large: found 5 bytes, the limit is: 4 bytes"},
      {"first at its limit, then the whole limit",
       4,
       framed(0, "abcd") + framed(0, std::string(16, 'x')),
       {"abcd", std::string(16, 'x')},
       std::nullopt,
       ""},
      {"later over the limit",
       4,
       framed(0, "ab") + framed(0, std::string(17, 'x')),
       {"ab"},
       grpc::Code::OutOfRange,
       "Error, decoded message length too large: found 17 bytes, the limit is: 16 bytes"},
  };
  auto bytes = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    grpc::MessageDeframer deframer(16, c.max_first);
    grpc::StringQueue got;
    const auto status = deframer.feed(bytes(c.body), got);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.taken);
    ASSERT_EQ(status.has_value(), c.code.has_value());
    if (!status) continue;
    EXPECT_EQ(status->code, *c.code);
    EXPECT_EQ(status->message, c.message);
    const auto again = deframer.feed(bytes(framed(0, "later")), got);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->message, c.message);
    EXPECT_EQ(got.size(), c.taken.size());
    EXPECT_TRUE(deframer.finish());
  }
}

// Messages written into spare buffers come out as they do into new ones, whatever the spare
// buffers held or their size; each message takes one spare while there is one left.
TEST(GrpcFraming, SpareBuffersHoldExactlyTheMessagesWrittenIntoThem) {
  std::string body;
  const std::vector<std::string> want = {"ab", "", std::string(300, 'c'), "d",
                                         std::string(40, 'e')};
  for (const auto& m : want) grpc::append_message(body, m);
  const auto bytes = std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  const struct {
    std::vector<std::string> spare;
    std::size_t left;
  } kCases[] = {
      {{}, 0},
      {{std::string(1000, 'x')}, 0},
      {{std::string(2, 'x'), std::string(500, 'y'), std::string(20, 'z')}, 0},
      {std::vector<std::string>(7, std::string(600, 'q')), 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.spare.size());
    for (const std::size_t cut : {std::size_t{0}, std::size_t{9}, body.size() - 3}) {
      SCOPED_TRACE(cut);
      grpc::MessageDeframer deframer(1 << 20);
      grpc::StringQueue got;
      std::vector<std::string> spare = c.spare;
      EXPECT_FALSE(deframer.feed(bytes.first(cut), got, spare));
      EXPECT_FALSE(deframer.feed(bytes.subspan(cut), got, spare));
      EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), want);
      EXPECT_EQ(spare.size(), c.left);
      EXPECT_FALSE(deframer.finish());
    }
  }
}

// A read buffer grows on a read that fills it when one of the three before it filled it too: one
// burst that fills a read leaves it small; full reads, in a row or between short ones, take it to
// 64 KiB in two steps each.
TEST(GrpcFraming, ReadBufferGrowsOnTwoFullReadsCloseTogether) {
  using grpc::detail::ReadSize;
  constexpr std::size_t kFirst = ReadSize::kFirst;
  const struct {
    const char* name;
    std::vector<std::size_t> reads;  // bytes each read took, in a buffer of the size then
    std::size_t last;
  } kCases[] = {
      {"small reads", {100, 4000, 2, 4095}, kFirst},
      {"one full read in a burst", {300, kFirst, 200, 700}, kFirst},
      {"full reads far apart", {kFirst, 10, 20, 30, kFirst, 10, 20, 30, kFirst}, kFirst},
      {"two in a row", {kFirst, kFirst, 100}, 4 * kFirst},
      {"full and short in turn", {kFirst, 10, kFirst, 10, 4 * kFirst, 10, 4 * kFirst}, 16 * kFirst},
      {"two within four", {kFirst, 1, 2, kFirst}, 4 * kFirst},
      {"full at every size", {kFirst, kFirst, 4 * kFirst, 4 * kFirst, 16 * kFirst}, 16 * kFirst},
      {"up to the last size", std::vector<std::size_t>(12, ReadSize::kLast), ReadSize::kLast},
  };
  for (const auto& c : kCases) {
    ReadSize size;
    for (std::size_t n : c.reads) {
      const std::size_t before = size.bytes();
      const bool remade = size.read(std::min(n, before));
      EXPECT_EQ(remade, size.bytes() != before) << c.name;
    }
    EXPECT_EQ(size.bytes(), c.last) << c.name;
    EXPECT_LE(size.bytes(), ReadSize::kLast) << c.name;
  }
}

// A write loop's buffers, after each write as the loop leaves them, then a wait: a connection
// that sent one burst and fell silent gives them back at its first wait, one whose writes never
// outgrow what always stays keeps them without counting, and one that keeps sending bursts gives
// them back only a few times, ever further apart, and still holds them after its last burst.
TEST(GrpcWriteBuffers, AnIdleConnectionGivesThemBackABusyOneKeepsThem) {
  using grpc::detail::WriteBuffers;
  const auto held = [](const WriteBuffers& out) {
    return out.bytes.capacity() > WriteBuffers::kKeepBytes ||
           out.pieces.capacity() > WriteBuffers::kKeepEntries ||
           out.iov.capacity() > WriteBuffers::kKeepEntries ||
           out.sent_segments.capacity() > WriteBuffers::kKeepEntries;
  };
  const struct {
    const char* name;
    std::size_t bursts, bytes, pieces;  // the writes before each wait
    std::size_t most_give_backs;
    bool held_after;
  } kCases[] = {
      {"one burst, then silence", 1, 2000, 40, 1, false},
      {"small writes only", 1000, 100, 3, 0, false},
      {"bytes over what stays", 1, 300, 1, 1, false},
      {"entries over what stays", 1, 100, 9, 1, false},
      {"bursts that never stop", 1000, 2000, 40, 10, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteBuffers out;
    std::size_t give_backs = 0;
    for (std::size_t burst = 0; burst < c.bursts; ++burst) {
      out.bytes.assign(c.bytes, 'x');
      out.iov.clear();
      for (std::size_t i = 0; i < c.pieces; ++i) {
        out.pieces.push_back(WriteBuffers::Piece{nullptr, i, 1});
        out.iov.emplace_back(reinterpret_cast<const std::uint8_t*>(out.bytes.data()), 1);
        out.sent_segments.emplace_back(100, 's');
      }
      // As the loop leaves them before it waits: the iov is cleared by the next write.
      out.bytes.clear();
      out.pieces.clear();
      out.sent_segments.clear();
      out.pinned.clear();
      if (out.idle()) {
        EXPECT_FALSE(held(out)) << burst;
        ++give_backs;
      }
    }
    if (c.most_give_backs > 0) {
      EXPECT_GE(give_backs, 1u);
    }
    EXPECT_LE(give_backs, c.most_give_backs);
    EXPECT_EQ(held(out), c.held_after);
  }
}

// The sessions' allocator: a block of a frame buffer's size comes from a page-aligned slot, every
// other from the C library, and each keeps its bytes through realloc and goes back to where it
// came from.
TEST(GrpcSessionAllocator, BlocksKeepTheirBytesWhereverTheyCameFrom) {
  using grpc::detail::SessionAllocator;
  nghttp2_mem& mem = *SessionAllocator::mem();
  constexpr std::size_t kMin = SessionAllocator::kSlotMin, kMax = SessionAllocator::kSlotMax;
  const struct {
    std::size_t size, resized;
    bool slot;
  } kCases[] = {
      {100, 40 * 1024, false},  {kMin - 1, kMin, false}, {kMin, 100, true},
      {16394, 64 * 1024, true}, {kMax, kMax - 1, true},  {kMax + 1, kMin, false},
  };
  for (const auto& c : kCases) {
    auto* p = static_cast<unsigned char*>(mem.malloc(c.size, mem.mem_user_data));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(SessionAllocator::from_slot(p), c.slot) << c.size;
    if (c.slot) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 4096, 0u) << c.size;
    }
    for (std::size_t i = 0; i < c.size; ++i) p[i] = static_cast<unsigned char>(i * 7);
    auto* q = static_cast<unsigned char*>(mem.realloc(p, c.resized, mem.mem_user_data));
    ASSERT_NE(q, nullptr);
    std::size_t differ = 0;
    for (std::size_t i = 0; i < std::min(c.size, c.resized); ++i)
      differ += q[i] != static_cast<unsigned char>(i * 7);
    EXPECT_EQ(differ, 0u) << c.size << " to " << c.resized;
    mem.free(q, mem.mem_user_data);
  }
  mem.free(nullptr, mem.mem_user_data);
  void* z = mem.calloc(kMin / 8, 8, mem.mem_user_data);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(std::memcmp(z, std::string(kMin, '\0').data(), kMin), 0);
  mem.free(z, mem.mem_user_data);
}

// A frame buffer holds only the pages written; once given back, only its first page, and the next
// session that takes it finds it whole.
TEST(GrpcSessionAllocator, FrameBufferHoldsOnlyThePagesWritten) {
  using grpc::detail::SessionAllocator;
  nghttp2_mem& mem = *SessionAllocator::mem();
  constexpr std::size_t kPage = 4096, kSize = 16394;
  const auto resident = [](void* p) {
    std::array<unsigned char, SessionAllocator::kSlotMax / kPage> pages{};
    EXPECT_EQ(mincore(p, SessionAllocator::kSlotMax, pages.data()), 0);
    std::size_t n = 0;
    for (unsigned char v : pages) n += v & 1;
    return n;
  };
  auto* p = static_cast<unsigned char*>(mem.malloc(kSize, mem.mem_user_data));
  ASSERT_TRUE(SessionAllocator::from_slot(p));
  std::memset(p, 1, 200);
  EXPECT_EQ(resident(p), 1u);
  std::memset(p, 2, kSize);
  EXPECT_EQ(resident(p), 5u);
  mem.free(p, mem.mem_user_data);
  auto* again = static_cast<unsigned char*>(mem.malloc(kSize, mem.mem_user_data));
  ASSERT_EQ(again, p);  // the last given back is the next taken
  EXPECT_EQ(resident(again), 1u);
  std::size_t differ = 0;
  for (std::size_t i = kPage; i < kSize; ++i) differ += again[i] != 0;
  EXPECT_EQ(differ, 0u);
  std::memset(again, 3, kSize);
  mem.free(again, mem.mem_user_data);
}

// A session, server or client, takes its frame buffer from a slot however nghttp2 asks for it
// (it grows an empty buffer), and sends its first frames from there.
TEST(GrpcSessionAllocator, SessionsTakeTheirFrameBufferFromASlot) {
  using grpc::detail::SessionAllocator;
  // Passes every call on to the sessions' allocator and notes the blocks it hands out.
  struct Seen {
    nghttp2_mem* inner = SessionAllocator::mem();
    std::vector<std::pair<void*, std::size_t>> blocks;
    void note(void* p, std::size_t size) {
      if (p != nullptr) blocks.emplace_back(p, size);
    }
  };
  nghttp2_mem watching{nullptr,
                       [](std::size_t size, void* s) {
                         auto& seen = *static_cast<Seen*>(s);
                         void* p = seen.inner->malloc(size, seen.inner->mem_user_data);
                         seen.note(p, size);
                         return p;
                       },
                       [](void* p, void* s) {
                         auto& seen = *static_cast<Seen*>(s);
                         seen.inner->free(p, seen.inner->mem_user_data);
                       },
                       [](std::size_t n, std::size_t size, void* s) {
                         auto& seen = *static_cast<Seen*>(s);
                         void* p = seen.inner->calloc(n, size, seen.inner->mem_user_data);
                         seen.note(p, n * size);
                         return p;
                       },
                       [](void* p, std::size_t size, void* s) {
                         auto& seen = *static_cast<Seen*>(s);
                         void* q = seen.inner->realloc(p, size, seen.inner->mem_user_data);
                         seen.note(q, size);
                         return q;
                       }};
  for (const bool server : {true, false}) {
    Seen seen;
    watching.mem_user_data = &seen;
    nghttp2_session_callbacks* cbs = nullptr;
    ASSERT_EQ(nghttp2_session_callbacks_new(&cbs), 0);
    nghttp2_session* session = nullptr;
    ASSERT_EQ(server ? nghttp2_session_server_new3(&session, cbs, nullptr, nullptr, &watching)
                     : nghttp2_session_client_new3(&session, cbs, nullptr, nullptr, &watching),
              0);
    nghttp2_session_callbacks_del(cbs);
    std::size_t frame_buffers = 0, outside = 0;
    for (const auto& [p, size] : seen.blocks)
      if (size >= SessionAllocator::kSlotMin && size <= SessionAllocator::kSlotMax)
        ++(SessionAllocator::from_slot(p) ? frame_buffers : outside);
    EXPECT_EQ(frame_buffers, 1u) << (server ? "server" : "client");
    EXPECT_EQ(outside, 0u) << (server ? "server" : "client");
    const nghttp2_settings_entry entry{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 7};
    ASSERT_EQ(nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, &entry, 1), 0);
    std::string sent;
    const uint8_t* data = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(session, &data)) > 0;)
      sent.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    // The SETTINGS frame (after a client's preface): a 6-byte payload of type 4 on stream 0.
    const std::string frame = std::string("\0\0\6\4\0\0\0\0\0\0\3\0\0\0\7", 15);
    EXPECT_EQ(sent, (server ? "" : std::string(NGHTTP2_CLIENT_MAGIC)) + frame);
    nghttp2_session_del(session);
  }
}

// A TCP stream that shows how its reader waits: parked in read_some (holding a buffer) or in
// wait_readable (holding none), and how many of each it has begun. Counted on the connection's
// strand, read from the test's thread.
struct ReaderWatch {
  std::atomic<int> in_read{0}, in_wait{0};
  std::atomic<int> reads{0}, waits{0};
};

class WatchedStream final : public ByteStream {
 public:
  WatchedStream(std::unique_ptr<ByteStream> inner, std::shared_ptr<ReaderWatch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}
  asio::any_io_executor executor() const override { return inner_->executor(); }
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> out,
                                         std::error_code& ec) override {
    ++watch_->reads;
    ++watch_->in_read;
    const std::size_t n = co_await inner_->read_some(out, ec);
    --watch_->in_read;
    co_return n;
  }
  asio::awaitable<void> wait_readable() override {
    ++watch_->waits;
    ++watch_->in_wait;
    co_await inner_->wait_readable();
    --watch_->in_wait;
  }
  bool waits_readable() const override { return inner_->waits_readable(); }
  // Writes go through the default write_gather, joined: the same bytes.
  asio::awaitable<void> write_all(std::span<const std::uint8_t> in, std::error_code& ec) override {
    return inner_->write_all(in, ec);
  }
  std::string peer_address() const override { return inner_->peer_address(); }
  asio::awaitable<void> shutdown() override { return inner_->shutdown(); }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::shared_ptr<ReaderWatch> watch_;
};

class WatchingConnector final : public Connector {
 public:
  WatchingConnector(std::shared_ptr<Connector> inner, std::shared_ptr<ReaderWatch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}
  asio::awaitable<std::expected<std::unique_ptr<ByteStream>, NetError>> connect(
      const Target& target) override {
    auto stream = co_await inner_->connect(target);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    co_return std::make_unique<WatchedStream>(std::move(*stream), watch_);
  }

 private:
  std::shared_ptr<Connector> inner_;
  std::shared_ptr<ReaderWatch> watch_;
};

// A connection that says little waits for its peer holding no read buffer. One that keeps
// receiving (a large answer in many reads) keeps its buffer, reads on from full reads without
// waiting first, and waits with it while it counts as busy; after a silence, its next small read
// gives the buffer back again.
TEST_F(NetGrpcTest, AConnectionThatSaysLittleWaitsWithoutAReadBuffer) {
  start();
  auto watch = std::make_shared<ReaderWatch>();
  auto ch =
      connect({}, std::make_shared<WatchingConnector>(make_tcp_connector(io_.executor()), watch));
  ASSERT_TRUE(ch.has_value()) << ch.error().text();
  const struct {
    const char* name;
    rt::Duration silence;  // before the call
    std::size_t bytes;
    bool waits_without_buffer;
  } kCases[] = {
      {"a small answer", 0s, 10, true},
      {"a large answer", 0s, 3 << 20, false},
      {"a small answer while still busy", 0s, 10, false},
      {"a small answer after a silence", 2 * grpc::detail::kBusyWindow, 10, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    clock_.advance(c.silence);
    const int reads_before = watch->reads, waits_before = watch->waits;
    auto r = io_.run(ch->unary("/parlanx.test.Echo/Unary", encode({std::string(c.bytes, 'x'), 1})));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(decode(r->message), (Msg{"echo:" + std::string(c.bytes, 'x'), 2}));
    const int in_wait = c.waits_without_buffer ? 1 : 0;
    EXPECT_TRUE(eventually([&] {
      return watch->in_wait == in_wait && watch->in_read == 1 - in_wait;
    })) << (c.waits_without_buffer ? "the idle reader holds a buffer"
                                   : "the busy reader gave its buffer back");
    if (c.bytes > grpc::detail::ReadSize::kLast) {
      EXPECT_LT(watch->waits - waits_before, (watch->reads - reads_before) / 2)
          << "the reader gave its buffer back between full reads";
    }
  }
}

// The engine alone, as a server session that takes no stream, over a socket whose peer is the
// test's own.
class BareCore final : public grpc::detail::H2Core {
 public:
  using H2Core::H2Core;
  void start() { start_session(Role::Server, {}, grpc::detail::kConnectionWindow); }
  std::atomic<int> ended{0};

 protected:
  void on_begin_headers(const nghttp2_frame&) override {}
  void on_headers_done(grpc::detail::CallState&, const nghttp2_frame&) override {}
  void on_body_done(grpc::detail::CallState&) override {}
  void on_connection_end() override { ++ended; }
};

// A connection's run ends, its read and write loops with it, however the connection ends: its
// peer closing, or the cancellation of the task that runs it while its peer is silent (the peer
// then sees the connection closed).
TEST(GrpcEngine, RunEndsWithBothLoopsHoweverTheConnectionEnds) {
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "the task is cancelled" : "the peer closes");
    testing::IoThread io;
    rt::VirtualClock clock;
    asio::ip::tcp::acceptor acceptor(io.io(), {asio::ip::make_address("127.0.0.1"), 0});
    asio::io_context peer_io;
    asio::ip::tcp::socket peer(peer_io);
    peer.connect(acceptor.local_endpoint());
    auto core = std::make_shared<BareCore>(make_tcp_stream(acceptor.accept()),
                                           rt::make_strand(io.executor()), clock);
    core->start();
    asio::cancellation_signal stop;
    std::atomic<bool> done{false};
    asio::co_spawn(
        core->strand(), core->run(),
        asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { done = true; }));
    // The write loop runs: the session's SETTINGS arrive.
    std::array<std::uint8_t, 9> head{};
    asio::read(peer, asio::buffer(head));
    EXPECT_EQ(head[3], NGHTTP2_SETTINGS);
    if (cancelled)
      asio::post(core->strand(), [&] { stop.emit(asio::cancellation_type::terminal); });
    else
      peer.close();
    EXPECT_TRUE(eventually([&] { return done.load(); })) << "run did not end";
    EXPECT_TRUE(core->dead());
    EXPECT_EQ(core->ended, 1);
    if (cancelled) {
      boost::system::error_code ec;
      std::array<std::uint8_t, 256> rest{};
      while (!ec) peer.read_some(asio::buffer(rest), ec);
      EXPECT_EQ(ec, asio::error::eof);
    }
  }
}

// A call's outbox segments come out in the order they went in, whether the queue grows or
// slides what is left to its front, and a segment's bytes stay where they were written (the
// write loop sends them in place).
TEST(GrpcFraming, OutboxSegmentsKeepTheirOrderAndTheirBytesInPlace) {
  grpc::StringQueue queue;
  std::deque<std::pair<std::string, const char*>> expected;  // each segment and where it lives
  int next = 0;
  auto push = [&] {
    std::string& seg = queue.emplace_back();
    seg.reserve(1024);
    seg = "segment " + std::to_string(next++);
    expected.emplace_back(seg, seg.data());
  };
  auto pop = [&] {
    ASSERT_FALSE(queue.empty());
    EXPECT_EQ(queue.front(), expected.front().first);
    EXPECT_EQ(queue.front().data(), expected.front().second);
    queue.pop_front();
    expected.pop_front();
  };
  EXPECT_TRUE(queue.empty());
  // Runs of pushes and pops: growth, slides to the front, and emptying all happen.
  for (const auto& [pushes, pops] : std::vector<std::pair<int, int>>{
           {1, 1}, {3, 2}, {5, 1}, {1, 4}, {9, 3}, {2, 8}, {4, 0}, {0, 6}}) {
    for (int i = 0; i < pushes; ++i) {
      push();
      EXPECT_EQ(queue.back(), expected.back().first);
    }
    for (int i = 0; i < pops; ++i) pop();
    EXPECT_EQ(queue.empty(), expected.empty());
  }
  EXPECT_TRUE(queue.empty());
}

// A call that took a burst of messages and then fell silent gives back the spare buffers the
// burst left; one that keeps taking bursts keeps them but for a few give-backs, ever further
// apart; a call with a few spares keeps them.
TEST(GrpcFraming, SpareBuffersGoBackAfterABurstButStayWhileBurstsGoOn) {
  auto burst = [](grpc::detail::CallState& call, int n) {
    for (int i = 0; i < n; ++i) call.inbox.emplace_back(200, 'm');
    for (int i = 0; i < n; ++i) {
      grpc::detail::keep_spare(call, std::move(call.inbox.front()));
      call.inbox.pop_front();
    }
    grpc::detail::inbox_emptied(call);
  };
  grpc::detail::CallState few(1 << 20);
  for (int round = 0; round < 50; ++round) {
    few.spare.clear();
    burst(few, 4);
    ASSERT_EQ(few.spare.size(), 4u) << round;
    ASSERT_NE(few.inbox.capacity(), 0u) << round;  // the inbox's array stays with the spares
  }
  grpc::detail::CallState call(1 << 20);
  burst(call, 10);
  EXPECT_TRUE(call.spare.empty());
  EXPECT_EQ(call.spare.capacity(), 0u);
  EXPECT_EQ(call.inbox.capacity(), 0u);  // and goes with them
  int given = 0;
  for (int round = 0; round < 1000; ++round) {
    call.spare.clear();  // the burst's messages took the spares
    burst(call, 10);
    if (call.spare.empty()) ++given;
  }
  EXPECT_EQ(given, 8);  // at the 2nd, 6th, 14th ... 510th burst after the first give-back
  EXPECT_EQ(call.spare.size(), 10u);
  // Buffers without storage of their own, or too large to keep, are not kept.
  grpc::detail::CallState odd(1 << 20);
  grpc::detail::keep_spare(odd, std::string());
  grpc::detail::keep_spare(odd, std::string(4096, 'x'));
  EXPECT_TRUE(odd.spare.empty());
}

// A server that reads each request into the buffer of the one before (the call keeping that
// buffer's storage for a later request) reads every request whole, whatever their sizes: no
// byte of an earlier, longer request is left in a later one.
TEST_F(NetGrpcTest, RequestsReadIntoReusedBuffersArriveWhole) {
  auto router = std::make_unique<grpc::Router>();
  router->add("/parlanx.test.Echo/Bidi",
              [](grpc::ServerCall& call) -> asio::awaitable<grpc::Status> {
                std::string bytes;
                for (;;) {
                  if (!call.try_read_into(bytes)) {
                    auto reading = call.read();
                    auto next = co_await std::move(reading);
                    if (!next) co_return next.error();
                    if (!*next) break;
                    bytes = **std::move(next);
                  }
                  auto writing = call.write(bytes);
                  if (!co_await std::move(writing)) co_return grpc::Status::with(Code::Cancelled);
                }
                co_return grpc::Status{};
              });
  start({}, {}, std::move(router));
  auto ch = connect();
  ASSERT_TRUE(ch.has_value());
  constexpr int kMessages = 300;
  auto message = [](int i) {
    static constexpr std::size_t kSizes[] = {3, 700, 1500, 40, 1024, 0, 200};
    return std::string(kSizes[i % std::size(kSizes)], static_cast<char>('a' + i % 26));
  };
  auto body = [&]() -> asio::awaitable<int> {
    auto call = co_await ch->start("/parlanx.test.Echo/Bidi");
    for (int i = 0; i < kMessages; ++i) co_await call->write(message(i));
    co_await call->writes_done();
    int same = 0;
    for (int i = 0;; ++i) {
      std::optional<std::string> m = co_await call->read();
      if (!m) break;
      if (*m == message(i)) ++same;
    }
    grpc::Status status = co_await call->finish();
    co_return status.ok() ? same : -1;
  };
  EXPECT_EQ(io_.run(body()), kMessages);
}

// A message body written in place goes out framed as a buffer written whole does, whether
// written with the waiting write or, on the connection's strand, with try_write.
TEST_F(NetGrpcTest, MessageBodiesAreWrittenInPlace) {
  start();
  auto ch = connect();
  ASSERT_TRUE(ch.has_value());
  class Body final : public grpc::MessageBody {
   public:
    explicit Body(Msg m) : bytes_(encode(m)) {}
    std::size_t size() const override { return bytes_.size(); }
    void write_to(std::span<std::uint8_t> out) const override {
      std::memcpy(out.data(), bytes_.data(), out.size());
    }

   private:
    std::string bytes_;
  };
  auto body = [&]() -> asio::awaitable<std::vector<Msg>> {
    auto call = co_await ch->start("/parlanx.test.Echo/Bidi");
    const Body first(Msg{"off", 1});
    EXPECT_TRUE(co_await call->write(first));
    auto on_strand = [](grpc::ClientCall& c) -> asio::awaitable<void> {
      const Body now(Msg{"now", 2}), waited(Msg{"", 3});
      EXPECT_TRUE(c.try_write(now));
      EXPECT_TRUE(co_await c.write(waited));
      co_await c.writes_done();
    };
    co_await rt::run_on(call->executor(), on_strand(*call));
    std::vector<Msg> got;
    for (;;) {
      std::optional<std::string> m = co_await call->read();
      if (!m) break;
      if (auto d = decode(*m)) got.push_back(*d);
    }
    co_return got;
  };
  EXPECT_EQ(io_.run(body()), (std::vector<Msg>{{"OFF", 2}, {"NOW", 4}, {"", 6}}));
}

// A writer on the connection's strand that fills the stream's send buffer waits there for room
// (it cannot yield before, so more than the buffer holds makes it wait), and every message it
// wrote arrives once, in order, while a reader on the same strand takes the answers.
TEST_F(NetGrpcTest, AWriterOnTheStrandWaitsForRoomAndLosesNothing) {
  start();
  auto ch = connect();
  ASSERT_TRUE(ch.has_value());
  constexpr int kMessages = 600;
  const std::string text(4000, 'q');  // 2.4 MB in all, past the send buffer's limit
  auto body = [&]() -> asio::awaitable<std::pair<int, grpc::Status>> {
    auto call = co_await ch->start("/parlanx.test.Echo/Bidi");
    auto on_strand = [&](grpc::ClientCall& c) -> asio::awaitable<std::pair<int, grpc::Status>> {
      auto writer = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kMessages; ++i) {
          const std::string m = encode(Msg{text, i});
          if (!co_await c.write(m)) co_return;
        }
        co_await c.writes_done();
      };
      asio::co_spawn(c.executor(), writer(), asio::detached);
      const std::string upper(text.size(), 'Q');
      int in_order = 0;
      for (;;) {
        std::optional<std::string> m = co_await c.read();
        if (!m) break;
        auto d = decode(*m);
        if (d && d->n == in_order * 2 && d->text == upper) ++in_order;
      }
      grpc::Status status = co_await c.finish();
      co_return std::pair{in_order, status};
    };
    co_return co_await rt::run_on(call->executor(), on_strand(*call));
  };
  auto [n, status] = io_.run(body());
  EXPECT_EQ(n, kMessages);
  EXPECT_TRUE(status.ok()) << status.message;
}

TEST_F(NetGrpcTest, ReceiveLimitAppliesToEachMessage) {
  grpc::ServerOptions o;
  o.max_receive_message = 1024;
  start(o);
  auto ch = connect();
  ASSERT_TRUE(ch.has_value());
  // The framed message is the encoded Msg: 3 bytes of header for a text of 1021 bytes.
  auto at_limit =
      io_.run(ch->unary("/parlanx.test.Echo/Unary", encode({std::string(1021, 'a'), 0})));
  EXPECT_TRUE(at_limit.has_value());
  auto over = io_.run(ch->unary("/parlanx.test.Echo/Unary", encode({std::string(1022, 'a'), 0})));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code, Code::OutOfRange);
  EXPECT_EQ(over.error().message,
            "Error, decoded message length too large: found 1025 bytes, the limit is: 1024 bytes");
}

TEST_F(NetGrpcTest, DeadlineEndsTheCallOnBothSides) {
  start();
  auto ch = connect();
  ASSERT_TRUE(ch.has_value());
  grpc::CallOptions opts;
  opts.timeout = 5s;
  auto fut = asio::co_spawn(
      io_.io(), ch->unary("/parlanx.test.Echo/Unary", encode({"slow", 0}), opts), asio::use_future);
  // The client's watchdog and the server's (from grpc-timeout) both sleep on the clock.
  ASSERT_TRUE(eventually([&] { return clock_.num_sleepers() >= 2; }));
  clock_.advance(4s);
  EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
  clock_.advance(1s);
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, Code::DeadlineExceeded);
  EXPECT_EQ(grpc::encode_timeout(5s), "5000000u") << "8 digits at most";
}

// The server's own deadline (from grpc-timeout alone) ends a call whose client is still
// sending with the status, and only then asks the client to stop: a reset sent with or before
// the trailers could reach the client first and turn the answer into a cancellation.
TEST_F(NetGrpcTest, ServerDeadlineAnswersAStillSendingClientWithItsStatus) {
  start();
  auto ch = connect();
  ASSERT_TRUE(ch.has_value());
  grpc::CallOptions opts;
  opts.metadata.emplace_back("grpc-timeout", "1S");  // no watchdog of the client's own
  std::atomic<bool> echoed{false};
  auto body = [&]() -> asio::awaitable<std::pair<bool, grpc::Status>> {
    auto call = co_await ch->start("/parlanx.test.Echo/Bidi", opts);
    const std::string m = encode(Msg{"x", 1});
    co_await call->write(m);
    std::optional<std::string> first = co_await call->read();
    echoed = first.has_value();
    for (;;) {
      std::optional<std::string> next = co_await call->read();
      if (!next) break;
    }
    const bool more = co_await call->write(m);
    grpc::Status status = co_await call->finish();
    co_return std::pair{!more, status};
  };
  auto fut = asio::co_spawn(io_.io(), body(), asio::use_future);
  ASSERT_TRUE(eventually([&] { return echoed && clock_.num_sleepers() >= 1; }));
  clock_.advance(1s);
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto [echoed_then_refused, status] = fut.get();
  EXPECT_TRUE(echoed_then_refused);
  EXPECT_EQ(status.code, Code::DeadlineExceeded) << status.message;
  EXPECT_EQ(status.message, "Deadline Exceeded");
}

TEST_F(NetGrpcTest, RequestTimeoutBoundsOnlyTheResponseHead) {
  start();
  grpc::ChannelOptions o;
  o.request_timeout = 2s;
  auto ch = connect(o);
  ASSERT_TRUE(ch.has_value());
  auto fut = asio::co_spawn(io_.io(), ch->unary("/parlanx.test.Echo/Unary", encode({"slow", 0})),
                            asio::use_future);
  ASSERT_TRUE(eventually([&] { return clock_.num_sleepers() >= 1; }));
  clock_.advance(2s);
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, Code::Cancelled);
  EXPECT_EQ(r.error().message, "Timeout expired");
}

TEST_F(NetGrpcTest, ConcurrencyLimitQueuesRequestsPerConnection) {
  grpc::ServerOptions o;
  o.max_concurrent_requests = 1;
  start(o);
  auto ch = connect();
  ASSERT_TRUE(ch.has_value());
  grpc::CallOptions slow;
  slow.timeout = 10s;
  auto first = asio::co_spawn(
      io_.io(), ch->unary("/parlanx.test.Echo/Unary", encode({"slow", 0}), slow), asio::use_future);
  ASSERT_TRUE(eventually([&] { return clock_.num_sleepers() >= 2; }));
  auto second = asio::co_spawn(io_.io(), ch->unary("/parlanx.test.Echo/Unary", encode({"b", 0})),
                               asio::use_future);
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout) << "served beside the first";
  clock_.advance(10s);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  auto r = second.get();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(decode(r->message), (Msg{"echo:b", 1}));
}

TEST_F(NetGrpcTest, MaxConnectionAgeSendsGracefulGoaway) {
  grpc::ServerOptions o;
  o.max_connection_age = 30s;
  start(o);
  auto ch = connect();
  ASSERT_TRUE(ch.has_value());
  ASSERT_TRUE(io_.run(ch->unary("/parlanx.test.Echo/Unary", encode({"a", 0}))).has_value());
  ASSERT_TRUE(eventually([&] { return clock_.num_sleepers() >= 1; }));
  clock_.advance(29s);
  EXPECT_TRUE(ch->ready());
  clock_.advance(1s);
  EXPECT_TRUE(eventually([&] { return !ch->ready(); }));
  EXPECT_TRUE(eventually([&] { return server_->num_connections() == 0; }));
}

TEST_F(NetGrpcTest, AConnectionsTimeLimitsWaitOnOneTimer) {
  // Keep-alive, age, first-stream and idle limits all set: the connection's watch waits on one
  // timer at a time, and the limit due first still acts at its time (the idle limit of a
  // connection no call vouched for, counted from its call's end).
  log::ScopedCapture capture;
  grpc::ServerOptions o;
  o.keepalive_interval = 100s;
  o.max_connection_age = 40s;
  o.first_stream_timeout = 30s;
  o.unvouched_idle = 25s;
  start(o);
  auto ch = connect();
  ASSERT_TRUE(ch.has_value());
  ASSERT_TRUE(io_.run(ch->unary("/parlanx.test.Echo/Unary", encode({"a", 0}))).has_value());
  ASSERT_TRUE(eventually([&] { return clock_.num_sleepers() == 1; }));
  clock_.advance(24900ms);
  ASSERT_TRUE(eventually([&] { return clock_.num_sleepers() == 1; }));
  EXPECT_TRUE(ch->ready());
  clock_.advance(100ms);
  EXPECT_TRUE(eventually([&] { return !ch->ready(); }));
  EXPECT_TRUE(eventually([&] { return server_->num_connections() == 0; }));
  EXPECT_EQ(capture.count(log::Level::Debug, "closing an idle connection that no call vouched for"),
            1u);
}

TEST_F(NetGrpcTest, ShutdownLetsCallsInProgressFinish) {
  start();
  auto ch = connect();
  ASSERT_TRUE(ch.has_value());
  grpc::CallOptions opts;
  opts.timeout = 10s;
  auto slow = asio::co_spawn(
      io_.io(), ch->unary("/parlanx.test.Echo/Unary", encode({"slow", 0}), opts), asio::use_future);
  ASSERT_TRUE(eventually([&] { return clock_.num_sleepers() >= 2; }));
  auto stopping = asio::co_spawn(io_.io(), server_->shutdown(60s), asio::use_future);
  EXPECT_EQ(slow.wait_for(200ms), std::future_status::timeout) << "not cut off by the shutdown";
  EXPECT_EQ(server_->num_connections(), 1u);
  clock_.advance(10s);
  ASSERT_EQ(slow.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(slow.get().error().code, Code::DeadlineExceeded);
  EXPECT_TRUE(eventually([&] { return server_->num_connections() == 0; })) << "closed once idle";
  EXPECT_TRUE(eventually([&] { return !ch->ready(); }));
  EXPECT_EQ(stopping.wait_for(10s), std::future_status::ready) << "done before the grace";
}

// Counts the handler frames alive: one more while a Guard lives.
struct LiveFrames {
  std::atomic<int> count{0};
  struct Guard {
    explicit Guard(LiveFrames& f) : frames(f) { ++frames.count; }
    ~Guard() { --frames.count; }
    LiveFrames& frames;
  };
};

TEST_F(NetGrpcTest, ShutdownWaitsForTheGraceThenCancelsWhatIsLeft) {
  // Two calls that outlive the grace: one notices that its connection closed, one notices
  // nothing and must be cancelled.
  auto frames = std::make_shared<LiveFrames>();
  rt::CancellationToken never;
  auto router = std::make_unique<grpc::Router>();
  router->add("/t/Watching", [frames](grpc::ServerCall& call) -> asio::awaitable<grpc::Status> {
    LiveFrames::Guard alive(*frames);
    co_await call.until_cancelled();
    co_return grpc::Status::with(Code::Cancelled);
  });
  router->add("/t/Oblivious", [frames, never](grpc::ServerCall&) -> asio::awaitable<grpc::Status> {
    LiveFrames::Guard alive(*frames);
    co_await never.cancelled();
    co_return grpc::Status{};
  });
  start({}, {}, std::move(router));
  auto ch = connect();
  ASSERT_TRUE(ch.has_value());
  auto watching =
      asio::co_spawn(io_.io(), ch->unary("/t/Watching", encode({"a", 0})), asio::use_future);
  auto oblivious =
      asio::co_spawn(io_.io(), ch->unary("/t/Oblivious", encode({"b", 0})), asio::use_future);
  ASSERT_TRUE(eventually([&] { return frames->count.load() == 2; }));

  auto stopping = asio::co_spawn(io_.io(), server_->shutdown(30s), asio::use_future);
  ASSERT_TRUE(eventually([&] { return clock_.num_sleepers() >= 1; }));  // the grace
  clock_.advance(29s);
  EXPECT_EQ(stopping.wait_for(100ms), std::future_status::timeout) << "the grace is not over";
  EXPECT_EQ(frames->count.load(), 2) << "calls in progress keep running during the grace";
  EXPECT_EQ(server_->num_connections(), 1u);

  clock_.advance(1s);
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(frames->count.load(), 0) << "no handler outlives shutdown()";
  EXPECT_EQ(server_->num_connections(), 0u);
  for (auto* call : {&watching, &oblivious}) {
    ASSERT_EQ(call->wait_for(10s), std::future_status::ready);
    auto r = call->get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, Code::Unavailable) << r.error().message;
  }
}

// What a bearer-token layer found, attached to the call for the handlers after it.
struct Claims {
  std::string subject;
};

// Reads "authorization: Bearer <subject>". Answers alone when the header is missing (raw 401),
// of another scheme (raw 403) or names "nobody" (a gRPC status); passes the call on with the
// claims attached otherwise.
class BearerLayer final : public grpc::Layer {
 public:
  using Layer::Layer;
  asio::awaitable<grpc::Reply> handle(grpc::ServerCall& call) const override {
    auto auth = grpc::metadata_get(call.head().metadata, "authorization");
    if (!auth) co_return grpc::HttpReply{401, {{"www-authenticate", "Bearer"}}};
    if (!auth->starts_with("Bearer ")) co_return grpc::HttpReply{403, {}};
    std::string subject(auth->substr(7));
    if (subject == "nobody") co_return grpc::Status::with(Code::PermissionDenied, "nobody may");
    call.context().insert(Claims{std::move(subject)});
    co_return co_await pass(call);
  }
};

// Where a call went, in order.
struct Trail {
  std::mutex mutex;
  std::vector<std::string> seen;
  void add(std::string what) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(what));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(seen, {});
  }
};

// Notes its name on the trail, then passes the call on.
class TrailLayer final : public grpc::Layer {
 public:
  TrailLayer(std::string name, std::shared_ptr<Trail> trail,
             std::unique_ptr<const grpc::Handler> next)
      : Layer(std::move(next)), name_(std::move(name)), trail_(std::move(trail)) {}
  asio::awaitable<grpc::Reply> handle(grpc::ServerCall& call) const override {
    trail_->add(name_);
    co_return co_await pass(call);
  }

 private:
  std::string name_;
  std::shared_ptr<Trail> trail_;
};

TEST_F(NetGrpcTest, LayersAnswerAloneOrPassTypedDataOnInOrder) {
  auto trail = std::make_shared<Trail>();
  auto router = std::make_unique<grpc::Router>();
  router->add("/t/WhoAmI",
              grpc::unary_handler([trail](std::string, grpc::ServerCall& call)
                                      -> asio::awaitable<std::expected<std::string, grpc::Status>> {
                const grpc::RequestHead& head = call.head();
                trail->add("service " + head.method + " " + head.path +
                           (head.tls ? " tls" : " clear") +
                           (head.remote_address.starts_with("127.0.0.1:") ? " local" : ""));
                const Claims* claims = call.context().get<Claims>();
                co_return encode({claims ? claims->subject : "anonymous", 0});
              }));
  // Built inside out: the last layer wrapped sees a call first.
  std::unique_ptr<grpc::Handler> chain = std::move(router);
  chain = std::make_unique<TrailLayer>("inner", trail, std::move(chain));
  chain = std::make_unique<BearerLayer>(std::move(chain));
  chain = std::make_unique<TrailLayer>("outer", trail, std::move(chain));
  start({}, {}, std::move(chain));
  auto ch = connect();
  ASSERT_TRUE(ch.has_value());

  const struct {
    const char* name;
    grpc::Metadata metadata;
    Code code;
    std::string message;  // or the reply's text when OK
    std::vector<std::string> trail;
  } kCases[] = {
      {"no credentials: raw 401",
       {},
       Code::Unauthenticated,
       "Received HTTP status code 401",
       {"outer"}},
      {"other scheme: raw 403",
       {{"authorization", "Basic eDp5"}},
       Code::PermissionDenied,
       "Received HTTP status code 403",
       {"outer"}},
      {"refused with a gRPC status",
       {{"authorization", "Bearer nobody"}},
       Code::PermissionDenied,
       "nobody may",
       {"outer"}},
      {"passed on with claims",
       {{"authorization", "Bearer alice"}},
       Code::Ok,
       "alice",
       {"outer", "inner", "service POST /t/WhoAmI clear local"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = io_.run(ch->unary("/t/WhoAmI", encode({"", 0}), {c.metadata, {}}));
    if (c.code == Code::Ok) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(decode(r->message)->text, c.message);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, c.code);
      EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_EQ(trail->take(), c.trail);
  }
}

TEST(RequestContext, HoldsOneValuePerType) {
  struct Tenant {
    int id;
  };
  struct Quota {
    int id;
  };
  RequestContext context;
  EXPECT_EQ(context.get<Tenant>(), nullptr);
  context.insert(Tenant{1});
  context.insert(Quota{2});
  context.insert(Claims{"bob"});
  ASSERT_TRUE(context.contains<Tenant>());
  EXPECT_EQ(context.get<Tenant>()->id, 1) << "same shape, another type: another value";
  EXPECT_EQ(context.get<Quota>()->id, 2);
  context.insert(Tenant{3}).id += 1;
  EXPECT_EQ(context.get<Tenant>()->id, 4) << "replaced, and the stored value is returned";
  const RequestContext& view = context;
  EXPECT_EQ(view.get<Claims>()->subject, "bob");
  EXPECT_FALSE(view.contains<std::string>());
}

TEST_F(NetGrpcTest, HeaderListLimitRefusesLargeRequestHeads) {
  grpc::ServerOptions o;
  o.max_header_list_size = 1024;
  start(o);
  auto ch = connect();
  ASSERT_TRUE(ch.has_value());
  grpc::CallOptions big;
  big.metadata = {{"x-big", std::string(2000, 'v')}};
  auto r = io_.run(ch->unary("/parlanx.test.Echo/Unary", encode({"a", 0}), big));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().code, Code::Ok);
  // The connection itself stays usable.
  auto ok = io_.run(ch->unary("/parlanx.test.Echo/Unary", encode({"a", 0})));
  EXPECT_TRUE(ok.has_value());
}

// A raw HTTP/2 peer that sends its preface and settings, then reads without ever answering.
asio::awaitable<std::size_t> silent_h2_peer(std::uint16_t port, rt::VirtualClock& clock) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  const asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
  co_await s.async_connect(server, asio::use_awaitable);
  static const char kPreface[] =
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00";
  co_await asio::async_write(s, asio::buffer(kPreface, sizeof kPreface - 1), asio::use_awaitable);
  std::size_t total = 0;
  std::vector<char> buf(4096);
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await s.async_read_some(asio::buffer(buf),
                                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return total;
    total += n;
  }
}

TEST_F(NetGrpcTest, KeepaliveClosesAConnectionThatDoesNotAnswerPings) {
  grpc::ServerOptions o;
  o.keepalive_interval = 10s;
  o.keepalive_timeout = 5s;
  start(o);
  auto fut = asio::co_spawn(io_.io(), silent_h2_peer(port_, clock_), asio::use_future);
  ASSERT_TRUE(
      eventually([&] { return server_->num_connections() == 1 && clock_.num_sleepers() >= 1; }));
  clock_.advance(10s);  // the ping goes out
  ASSERT_TRUE(eventually([&] { return clock_.num_sleepers() >= 1; }));
  clock_.advance(4s);
  EXPECT_EQ(fut.wait_for(100ms), std::future_status::timeout);
  clock_.advance(1s);  // no ack within the timeout
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_GT(fut.get(), 0u);
  EXPECT_TRUE(eventually([&] { return server_->num_connections() == 0; }));
}

TEST_F(NetGrpcTest, ClientFailureKindsAreToldApart) {
  start();
  // A port with no listener: a TCP error that keeps the OS error.
  std::uint16_t closed_port = 0;
  {
    auto l = bind_listener(io_.executor(), "127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    closed_port = l->local_endpoint().port();
  }
  auto refused = connect({}, nullptr, "http://127.0.0.1:" + std::to_string(closed_port));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_tcp()) << refused.error().text();
  EXPECT_EQ(refused.error().os_error(), std::errc::connection_refused);

  // A peer that answers in HTTP/1.1: an HTTP/2 error.
  auto l = bind_listener(io_.executor(), "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  auto h1_port = l->local_endpoint().port();
  auto h1 = [](asio::ip::tcp::acceptor a) -> asio::awaitable<void> {
    auto s = co_await a.async_accept(asio::use_awaitable);
    static const char kReply[] = "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(kReply, sizeof kReply - 1), asio::use_awaitable);
    s.shutdown(asio::ip::tcp::socket::shutdown_both);
  };
  asio::co_spawn(io_.io(), h1(std::move(*l)), asio::detached);
  auto not_h2 = connect({}, nullptr, "http://127.0.0.1:" + std::to_string(h1_port));
  ASSERT_FALSE(not_h2.has_value());
  EXPECT_TRUE(not_h2.error().is_http2()) << not_h2.error().text();

  // A peer that accepts and says nothing: the connect timeout.
  auto quiet = bind_listener(io_.executor(), "127.0.0.1:0");
  ASSERT_TRUE(quiet.has_value());
  grpc::ChannelOptions o;
  o.connect_timeout = 3s;
  auto fut = asio::co_spawn(
      io_.io(),
      grpc::Channel::connect(make_tcp_connector(io_.executor()),
                             "http://127.0.0.1:" + std::to_string(quiet->local_endpoint().port()),
                             [&] {
                               o.clock = &clock_;
                               return o;
                             }()),
      asio::use_future);
  ASSERT_TRUE(eventually([&] { return clock_.num_sleepers() >= 1; }));
  clock_.advance(3s);
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto timed_out = fut.get();
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(timed_out.error().is_timeout()) << timed_out.error().text();
}

TEST_F(NetGrpcTest, AChannelReconnectsWhenItsPeerIsBackAndAClosedOneStaysClosed) {
  start();
  const std::uint16_t port = port_;
  auto ch = connect();
  ASSERT_TRUE(ch.has_value());
  ASSERT_TRUE(io_.run(ch->unary("/parlanx.test.Echo/Unary", encode({"a", 0}))).has_value());

  // The server goes away: the connection ends, and the next call fails with the error of the
  // connection it tried to make.
  stop();
  EXPECT_TRUE(eventually([&] { return !ch->ready(); }));
  auto down = io_.run(ch->unary("/parlanx.test.Echo/Unary", encode({"b", 0})));
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().code, Code::Unavailable);
  EXPECT_NE(down.error().message.find("Connection refused"), std::string::npos)
      << down.error().message;

  // Back on the same port: the next call goes through on a new connection.
  start({}, {}, nullptr, {}, port);
  auto back = io_.run(ch->unary("/parlanx.test.Echo/Unary", encode({"c", 0})));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(decode(back->message), (Msg{"echo:c", 1}));
  EXPECT_TRUE(ch->ready());

  // close() ends the channel for good.
  ch->close();
  EXPECT_TRUE(eventually([&] { return !ch->ready(); }));
  auto closed = io_.run(ch->unary("/parlanx.test.Echo/Unary", encode({"d", 0})));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().code, Code::Unavailable);
  EXPECT_EQ(closed.error().message, "the channel was closed");
}

TEST_F(NetGrpcTest, TheRequestQueueHoldsBufferSizeCalls) {
  // One call a second and a queue of one place: the first call goes at once, the second waits
  // for the next period in the queue's place, and the third waits for that place, not for the
  // rate limit.
  start();
  grpc::ChannelOptions o;
  o.rate_limit = std::pair<std::uint64_t, std::chrono::seconds>{1, 1s};
  o.buffer_size = 1;
  auto ch = connect(o);
  ASSERT_TRUE(ch.has_value());
  ASSERT_TRUE(io_.run(ch->unary("/parlanx.test.Echo/Unary", encode({"1", 0}))).has_value());
  auto second = asio::co_spawn(io_.io(), ch->unary("/parlanx.test.Echo/Unary", encode({"2", 0})),
                               asio::use_future);
  auto third = asio::co_spawn(io_.io(), ch->unary("/parlanx.test.Echo/Unary", encode({"3", 0})),
                              asio::use_future);
  ASSERT_TRUE(eventually([&] { return clock_.num_sleepers() >= 1; }));
  EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(clock_.num_sleepers(), 1u);
  clock_.advance(1s);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(second.get().has_value());
  ASSERT_TRUE(eventually([&] { return clock_.num_sleepers() >= 1; }));
  clock_.advance(1s);
  ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(third.get().has_value());
}

TEST_F(NetGrpcTest, AFailedAcceptIsLoggedPausedAndRetried) {
  // Descriptors run out: accepting fails until some are back. The connection being served goes
  // on, the failure is logged once a second at most, and the loop accepts again after a pause.
  // While no descriptor is left nothing is checked: a failed check prints, and what prints may
  // need a descriptor (see DescriptorsExhausted). What is seen is kept and checked after.
  start();
  auto ch = connect();
  ASSERT_TRUE(ch.has_value());
  log::ScopedCapture capture;
  const std::string_view kFailed = "accept failed, retrying";
  asio::ip::tcp::socket waiting(io_.io());  // opened now, connected once descriptors are gone
  waiting.open(asio::ip::tcp::v4());
  struct Seen {
    bool first_logged = false;
    int pauses = 0;  // pauses seen parked before moving the clock on
    std::size_t logged_before_second = 0;
    bool served = false;
    bool still_serving = false;
    bool second_logged = false;
    std::optional<std::string> left_out;
  } seen;
  ASSERT_TRUE(io_.run(ch->unary("/parlanx.test.Echo/Unary", encode({"warm", 0}))).has_value());
  // What runs while no descriptor is left runs once before.
  testing::warm_up_for_exhaustion(clock_);
  [&] {
    testing::DescriptorsExhausted exhausted;
    io_.run([&]() -> asio::awaitable<void> {
      const asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port_);
      co_await waiting.async_connect(server, asio::use_awaitable);
    }());
    seen.first_logged = eventually([&] { return capture.count(log::Level::Warn, kFailed) == 1; });
    if (!seen.first_logged) return;
    // Ten pauses make the second: each moves the clock exactly to the parked loop's deadline,
    // so the failure after the tenth is the first a second after the line before.
    for (; seen.pauses < 10; ++seen.pauses) {
      if (!eventually([&] { return clock_.num_sleepers() == 1; })) return;
      if (seen.pauses == 3) {
        seen.served =
            io_.run(ch->unary("/parlanx.test.Echo/Unary", encode({"during", 0}))).has_value();
        seen.still_serving = serving_.wait_for(0s) == std::future_status::timeout;
      }
      if (seen.pauses == 9) seen.logged_before_second = capture.count(log::Level::Warn, kFailed);
      clock_.advance(100ms);  // the pause: the next accept fails too
    }
    seen.second_logged = eventually([&] { return capture.count(log::Level::Warn, kFailed) == 2; });
    for (const auto& e : capture.events())
      if (e.message == kFailed) seen.left_out = e.field("left_out");
  }();
  ASSERT_TRUE(seen.first_logged);
  ASSERT_EQ(seen.pauses, 10);
  EXPECT_EQ(seen.logged_before_second, 1u);
  EXPECT_TRUE(seen.served);
  EXPECT_TRUE(seen.still_serving);
  ASSERT_TRUE(seen.second_logged);
  EXPECT_EQ(seen.left_out, "9");  // the nine failures between the two lines
  ASSERT_TRUE(eventually([&] { return clock_.num_sleepers() == 1; }));
  clock_.advance(100ms);
  ASSERT_TRUE(eventually([&] { return server_->num_connections() == 2; }));  // the one waiting
  auto after = connect();
  ASSERT_TRUE(after.has_value()) << after.error().text();
  EXPECT_TRUE(io_.run(after->unary("/parlanx.test.Echo/Unary", encode({"after", 0}))).has_value());
}

TEST_F(NetGrpcTest, SilentPeersHoldNoPlaceInSetUpAndGoAtTheirFirstByteTime) {
  // Two places in set-up, ten seconds for a first byte: three peers that connect and say
  // nothing hold no place, so a client that speaks is served at once beside them, and they are
  // closed when their time for a first byte is up, never handed to the server.
  AcceptOptions a;
  a.max_in_setup = 2;
  a.first_byte_timeout = 10s;
  start({}, {}, nullptr, a);
  std::vector<std::unique_ptr<testing::SilentPeer>> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<testing::SilentPeer>(io_, port_));
  ASSERT_TRUE(eventually([&] { return clock_.num_sleepers() == 3; }));  // their first-byte timers
  auto ch = connect();
  ASSERT_TRUE(ch.has_value()) << ch.error().text();
  EXPECT_TRUE(io_.run(ch->unary("/parlanx.test.Echo/Unary", encode({"a", 0}))).has_value());
  EXPECT_EQ(server_->num_connections(), 1u);
  clock_.advance(9900ms);
  std::this_thread::sleep_for(50ms);
  for (const auto& p : silent) EXPECT_FALSE(p->closed_by_server());
  clock_.advance(100ms);
  for (const auto& p : silent) EXPECT_TRUE(eventually([&] { return p->closed_by_server(); }));
  EXPECT_TRUE(io_.run(ch->unary("/parlanx.test.Echo/Unary", encode({"b", 0}))).has_value());
}

TEST_F(NetGrpcTest, ConnectionsInSetUpAreCappedAndMustOpenAStreamInTime) {
  // Two places in set-up, ten seconds to open a stream: two peers that send the connection
  // preface and then nothing hold both; a client that speaks waits in line until the oldest
  // has held its place a second, takes it, and the other is closed when its time is up.
  grpc::ServerOptions o;
  o.first_stream_timeout = 10s;
  AcceptOptions a;
  a.max_in_setup = 2;
  a.evictable_after = 1s;
  start(o, {}, nullptr, a);
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  testing::SilentPeer first(io_, port_, preface);
  ASSERT_TRUE(eventually([&] { return server_->num_connections() == 1; }));
  testing::SilentPeer second(io_, port_, preface);
  ASSERT_TRUE(eventually([&] { return server_->num_connections() == 2; }));
  grpc::ChannelOptions co;
  co.clock = &clock_;
  auto connecting = asio::co_spawn(
      io_.io(), grpc::Channel::connect(make_tcp_connector(io_.executor()), target(), co),
      asio::use_future);
  // Two first-stream timers and the wait in line for a place.
  ASSERT_TRUE(eventually([&] { return clock_.num_sleepers() == 3; }));
  EXPECT_EQ(connecting.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(first.closed_by_server());
  clock_.advance(1s);
  ASSERT_EQ(connecting.wait_for(10s), std::future_status::ready);
  auto ch = connecting.get();
  ASSERT_TRUE(ch.has_value()) << ch.error().text();
  EXPECT_TRUE(eventually([&] { return first.closed_by_server(); }));
  EXPECT_TRUE(io_.run(ch->unary("/parlanx.test.Echo/Unary", encode({"a", 0}))).has_value());
  EXPECT_FALSE(second.closed_by_server());
  ASSERT_TRUE(eventually([&] { return clock_.num_sleepers() == 2; }));
  clock_.advance(9s);
  EXPECT_TRUE(eventually([&] { return second.closed_by_server(); }));
  EXPECT_TRUE(io_.run(ch->unary("/parlanx.test.Echo/Unary", encode({"b", 0}))).has_value());
}

// One call on a channel's first connection: false when that connection ended before the answer
// (a later connection would hide it).
asio::awaitable<bool> served_on_first_connection(std::shared_ptr<Connector> connector,
                                                 std::string target, rt::Clock& clock) {
  grpc::ChannelOptions co;
  co.clock = &clock;
  auto connecting = grpc::Channel::connect(std::move(connector), std::move(target), co);
  auto ch = co_await std::move(connecting);
  if (!ch) co_return false;
  const bool first_ready = ch->ready();
  std::string request = encode({"burst", 0});
  auto calling = ch->unary("/parlanx.test.Echo/Unary", std::move(request));
  auto r = co_await std::move(calling);
  const bool ok = first_ready && r.has_value() && !ch->failure();
  co_await ch->shutdown();
  co_return ok;
}

TEST_F(NetGrpcTest, ABurstOfClientsPastTheSetUpCapIsServedWhole) {
  // Two places in set-up and twelve clients connecting at once, on a clock that never moves:
  // each waits in line for a place and none is closed to make room.
  AcceptOptions a;
  a.max_in_setup = 2;
  start({}, {}, nullptr, a);
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 12; ++i)
    calls.push_back(asio::co_spawn(
        io_.io(), served_on_first_connection(make_tcp_connector(io_.executor()), target(), clock_),
        asio::use_future));
  int served = 0;
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(20s), std::future_status::ready);
    served += c.get() ? 1 : 0;
  }
  EXPECT_EQ(served, 12);
}

TEST_F(NetGrpcTest, AConnectionNoCallVouchedForIsClosedOnceIdle) {
  // Two seconds of idleness for a connection no call vouched for: closed once its last stream
  // has ended that long ago, never while a stream is open; a vouched-for one stays. A step that
  // must close nothing is judged once a marker connection, due no earlier than any connection
  // closed there by mistake, has seen its own close: the server closes them in deadline order.
  log::ScopedCapture capture;
  const auto closed = [&] {
    return capture.count(log::Level::Debug, "closing an idle connection that no call vouched for");
  };
  auto router = std::make_unique<grpc::Router>();
  router->add("/t/Plain", [](grpc::ServerCall& call) -> asio::awaitable<grpc::Status> {
    co_await call.write(std::string_view());
    co_return grpc::Status{};
  });
  router->add("/t/Vouch", [](grpc::ServerCall& call) -> asio::awaitable<grpc::Status> {
    call.connection_vouch().vouch();
    co_await call.write(std::string_view());
    co_return grpc::Status{};
  });
  auto released = std::make_shared<std::atomic<bool>>(false);
  router->add("/t/Hold", [released](grpc::ServerCall& call) -> asio::awaitable<grpc::Status> {
    co_await call.until_cancelled();
    *released = true;  // the server has seen the stream end
    co_return grpc::Status::with(grpc::Code::Cancelled);
  });
  grpc::ServerOptions o;
  o.unvouched_idle = 2s;
  start(o, {}, std::move(router));
  // The first marker's stream ends 100 ms before the others'.
  auto early = connect();
  ASSERT_TRUE(early);
  ASSERT_TRUE(io_.run(early->unary("/t/Plain", "")).has_value());
  ASSERT_TRUE(eventually([&] { return clock_.num_sleepers() >= 1; }));
  clock_.advance(100ms);
  auto plain = connect();
  auto vouched = connect();
  auto holding = connect();
  ASSERT_TRUE(plain && vouched && holding);
  ASSERT_TRUE(io_.run(plain->unary("/t/Plain", "")).has_value());
  ASSERT_TRUE(io_.run(vouched->unary("/t/Vouch", "")).has_value());
  auto held = io_.run(holding->start("/t/Hold"));
  ASSERT_TRUE(held.has_value());
  // Each connection's watch sleeps; all but the holding one have no stream open any more.
  ASSERT_TRUE(eventually([&] { return clock_.num_sleepers() >= 4; }));
  clock_.advance(1900ms);
  ASSERT_TRUE(eventually([&] { return !early->ready(); })) << "the marker, idle for the limit";
  EXPECT_EQ(closed(), 1u);
  EXPECT_TRUE(plain->ready()) << "idle for less than the limit";
  clock_.advance(100ms);
  EXPECT_TRUE(eventually([&] { return !plain->ready(); })) << "idle for the limit";
  // The second marker is due two seconds on, no earlier than the holding connection's watch.
  auto later = connect();
  ASSERT_TRUE(later);
  ASSERT_TRUE(io_.run(later->unary("/t/Plain", "")).has_value());
  ASSERT_TRUE(eventually([&] { return clock_.num_sleepers() >= 2; }));
  clock_.advance(10s);
  ASSERT_TRUE(eventually([&] { return !later->ready(); })) << "the marker, idle for the limit";
  EXPECT_EQ(closed(), 3u);
  EXPECT_TRUE(vouched->ready());
  EXPECT_TRUE(holding->ready()) << "a stream is open";
  io_.run(held->cancel());
  ASSERT_TRUE(eventually([&] { return released->load(); }));
  clock_.advance(2s);
  EXPECT_TRUE(eventually([&] { return !holding->ready(); }));
  EXPECT_TRUE(vouched->ready());
  EXPECT_TRUE(io_.run(vouched->unary("/t/Plain", "")).has_value());
}

TEST_F(NetGrpcTest, BeforeAVouchACallsFirstMessageIsShort) {
  // A service whose calls vouch, a first message of 1 KiB at most before any has: a call's
  // longer first message is refused before it is stored, a call's later messages are not held
  // to it, and once a call has vouched no call is.
  auto router = std::make_unique<grpc::Router>();
  auto sizes = [](bool vouch) {
    return [vouch](grpc::ServerCall& call) -> asio::awaitable<grpc::Status> {
      std::string sizes;
      for (;;) {
        auto got = co_await call.read();
        if (!got) co_return got.error();
        if (!*got) break;
        if (vouch) call.connection_vouch().vouch();
        sizes += std::to_string((*got)->size()) + " ";
      }
      co_await call.write(sizes);
      co_return grpc::Status{};
    };
  };
  router->add("/t/Sizes", sizes(false));
  router->add("/t/Vouch", sizes(true));
  grpc::ServerOptions o;
  o.unvouched_idle = 60s;
  o.max_unvouched_first_message = 1024;
  start(o, {}, std::move(router));
  auto ch = connect();
  ASSERT_TRUE(ch.has_value());
  // Sends `messages` on one call; its answer, or the status it ended with.
  auto call = [&](std::string path, std::vector<std::size_t> messages) -> std::string {
    return io_.run([](grpc::Channel& ch, std::string path,
                      std::vector<std::size_t> messages) -> asio::awaitable<std::string> {
      auto starting = ch.start(path);
      auto c = co_await std::move(starting);
      if (!c) co_return "status " + std::to_string(static_cast<int>(c.error().code));
      for (std::size_t n : messages) co_await c->write(std::string(n, 'm'));
      co_await c->writes_done();
      std::string answer;
      while (auto got = co_await c->read()) answer += *got;
      auto st = co_await c->finish();
      if (!st.ok()) co_return "status " + std::to_string(static_cast<int>(st.code));
      co_return answer;
    }(*ch, std::move(path), std::move(messages)));
  };
  const std::string kOutOfRange = "status " + std::to_string(static_cast<int>(Code::OutOfRange));
  EXPECT_EQ(call("/t/Sizes", {1025}), kOutOfRange);
  EXPECT_EQ(call("/t/Sizes", {1024, 100000}), "1024 100000 ");
  EXPECT_EQ(call("/t/Vouch", {10}), "10 ");
  EXPECT_EQ(call("/t/Sizes", {100000}), "100000 ");
}

TEST_F(NetGrpcTest, RateLimitHoldsCallsToTheNextPeriod) {
  start();
  grpc::ChannelOptions o;
  o.rate_limit = std::pair<std::uint64_t, std::chrono::seconds>{2, 1s};
  auto ch = connect(o);
  ASSERT_TRUE(ch.has_value());
  ASSERT_TRUE(io_.run(ch->unary("/parlanx.test.Echo/Unary", encode({"1", 0}))).has_value());
  ASSERT_TRUE(io_.run(ch->unary("/parlanx.test.Echo/Unary", encode({"2", 0}))).has_value());
  auto third = asio::co_spawn(io_.io(), ch->unary("/parlanx.test.Echo/Unary", encode({"3", 0})),
                              asio::use_future);
  ASSERT_TRUE(eventually([&] { return clock_.num_sleepers() >= 1; }));
  EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout);
  clock_.advance(1s);
  ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(third.get().has_value());
}

TEST_F(NetGrpcTest, OriginOverrideAddressesRequests) {
  start();
  for (bool with_origin : {false, true}) {
    SCOPED_TRACE(with_origin ? "origin" : "target");
    grpc::ChannelOptions o;
    if (with_origin) o.origin = "https://example.test:8443";
    auto ch = connect(o);
    ASSERT_TRUE(ch.has_value());
    auto r = io_.run(ch->unary("/parlanx.test.Echo/Head", ""));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(decode(r->message)->text, with_origin ? "https://example.test:8443"
                                                    : "http://127.0.0.1:" + std::to_string(port_));
  }
}

// A raw HTTP/2 server that sends its settings and then never answers anything.
asio::awaitable<void> silent_h2_server(asio::ip::tcp::acceptor& listener) {
  auto s = co_await listener.async_accept(asio::use_awaitable);
  static const char kSettings[] = "\x00\x00\x00\x04\x00\x00\x00\x00\x00";
  co_await asio::async_write(s, asio::buffer(kSettings, sizeof kSettings - 1), asio::use_awaitable);
  std::vector<char> buf(4096);
  for (;;) {
    boost::system::error_code ec;
    co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

TEST_F(NetGrpcTest, ClientKeepalivePingsWhileIdleOnlyWhenAsked) {
  for (bool while_idle : {false, true}) {
    SCOPED_TRACE(while_idle ? "while idle" : "only when busy");
    auto l = bind_listener(io_.executor(), "127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    auto port = l->local_endpoint().port();
    auto peer = asio::co_spawn(io_.io(), silent_h2_server(*l), asio::use_future);
    grpc::ChannelOptions o;
    o.keepalive_interval = 10s;
    o.keepalive_timeout = 5s;
    o.keepalive_while_idle = while_idle;
    auto ch = connect(o, nullptr, "http://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(ch.has_value()) << ch.error().text();
    ASSERT_TRUE(eventually([&] { return clock_.num_sleepers() >= 1; }));
    clock_.advance(10s);
    ASSERT_TRUE(eventually([&] { return clock_.num_sleepers() >= 1; }));
    clock_.advance(5s);
    if (while_idle) {
      EXPECT_TRUE(eventually([&] { return !ch->ready(); }))
          << "an unanswered ping ends the connection";
      ASSERT_TRUE(ch->failure().has_value());
      EXPECT_TRUE(ch->failure()->is_timeout()) << ch->failure()->text();
    } else {
      std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(ch->ready()) << "no ping without a call in progress";
    }
    ch->close();
    ASSERT_EQ(peer.wait_for(10s), std::future_status::ready);
  }
}

class NetGrpcTlsTest : public NetGrpcTest {
 protected:
  void SetUp() override {
    testing::make_test_pki(dir_.path());
    ca_ = testing::read_file(dir_.path() / "ca.crt");
    auto key = tls::CertifiedKey::from_pem(testing::read_file(dir_.path() / "server.crt"),
                                           testing::read_file(dir_.path() / "server.key"));
    ASSERT_TRUE(key.has_value()) << key.error().text();
    tls::ServerOptions so;
    so.common.alpn = {"h2"};
    so.certs = tls::static_certs(*key);
    auto ctx = tls::make_server_context(so);
    ASSERT_TRUE(ctx.has_value()) << ctx.error().text();
    start({}, *ctx);
  }
  std::shared_ptr<Connector> tls_connector(std::optional<std::string> ca, bool verify = true,
                                           std::optional<std::string> name = {}) {
    tls::ClientOptions co;
    co.common.alpn = {"h2"};
    co.ca_pem = std::move(ca);
    co.use_system_roots = false;
    co.verify = verify;
    auto ctx = tls::make_client_context(co);
    EXPECT_TRUE(ctx.has_value());
    return make_tls_connector(make_tcp_connector(io_.executor()), *ctx, std::move(name),
                              TlsWhen::ByScheme);
  }
  std::string https(const char* host) const {
    return std::string("https://") + host + ":" + std::to_string(port_);
  }

  testing::TempDir dir_;
  std::string ca_;
};

TEST_F(NetGrpcTlsTest, UnaryOverTlsWithTheTestCa) {
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto ch = connect({}, tls_connector(ca_), https(host));
    ASSERT_TRUE(ch.has_value()) << ch.error().text();
    auto r = io_.run(ch->unary("/parlanx.test.Echo/Unary", encode({"tls", 1})));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(decode(r->message), (Msg{"echo:tls", 2}));
    // Handlers see the connection's TLS session.
    auto head = io_.run(ch->unary("/parlanx.test.Echo/Head", ""));
    ASSERT_TRUE(head.has_value()) << head.error().message;
    EXPECT_EQ(decode(head->message)->text, https(host) + " h2 TLSv1.3");
  }
}

TEST_F(NetGrpcTlsTest, HandshakeTimeLimitDropsSilentPeers) {
  auto silent = [&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket s(ex);
    const asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port_);
    co_await s.async_connect(server, asio::use_awaitable);
    std::vector<char> buf(64);
    boost::system::error_code ec;
    co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    co_return static_cast<bool>(ec);  // dropped by the server
  };
  auto fut = asio::co_spawn(io_.io(), silent(), asio::use_future);
  ASSERT_TRUE(eventually([&] { return clock_.num_sleepers() >= 1; }));
  clock_.advance(9s);
  EXPECT_EQ(fut.wait_for(100ms), std::future_status::timeout);
  // Other handshakes go on meanwhile.
  auto ch = connect({}, tls_connector(ca_), https("localhost"));
  EXPECT_TRUE(ch.has_value());
  clock_.advance(1s);
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
}

TEST_F(NetGrpcTlsTest, CertificateChecks) {
  const std::string other = testing::read_file(dir_.path() / "other_ca.crt");
  const struct {
    const char* name;
    std::optional<std::string> ca;
    bool verify;
    std::optional<std::string> server_name;
    bool ok;
  } kCases[] = {
      {"unknown CA", other, true, {}, false},
      {"name not in the certificate", ca_, true, "example.test", false},
      {"no-verify mode accepts anything", other, false, {}, true},
      {"server-name override that matches", ca_, true, "localhost", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto ch = connect({}, tls_connector(c.ca, c.verify, c.server_name), https("127.0.0.1"));
    EXPECT_EQ(ch.has_value(), c.ok) << (ch ? "" : ch.error().text());
    if (!c.ok && !ch) {
      EXPECT_TRUE(ch.error().is_tls()) << ch.error().text();
    }
  }
}

}  // namespace
}  // namespace parlanx::net
