// The fabric-node program's edge under load, as separate processes: a node on 127.0.0.1 and
// gRPC clients of this process that connect to it directly, each on a connection of its own.
// - 200 clients connecting at once, in clear text and over TLS, are all answered;
// - 200 connections that open one stream and sit still, under a descriptor limit of 128 on
//   the node, do not keep a new client out for long, and their calls end with an error status;
// - a flood of streams reset as soon as they are opened leaves a log of a few lines;
// - SIGTERM ends a node whose client entry cannot connect.
// Each prints its figures ("[ figures  ]").
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "common/json/document.h"
#include "net/connector.h"
#include "net/grpc/client.h"
#include "net_test_util.h"
#include "support/process.h"
#include "transport_test_util.h"

namespace parlanx::fabric::service::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using net::testing::IoThread;
using net::testing::TempDir;

constexpr const char* kOpenChannel = "/dataplane.proto.v1.DataPlaneService/OpenChannel";
// A method the data-plane service does not have: answered at once with status 12.
constexpr const char* kProbe = "/dataplane.proto.v1.DataPlaneService/Probe";

std::size_t ms_since(Clock::time_point start) {
  return static_cast<std::size_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

/// A fabric-node process with one data-plane server on 127.0.0.1 (clear text, or TLS with the
/// PKI of `dir`), and the client entries given.
class Node {
 public:
  Node(const TempDir& dir, bool tls, nlohmann::json clients = nlohmann::json::array(),
       std::vector<test_support::EnvChange> env = {}) {
    nlohmann::json server = {{"endpoint", "127.0.0.1:0"}};
    if (tls) {
      server["cert_file"] = (dir.path() / "server.crt").string();
      server["key_file"] = (dir.path() / "server.key").string();
    } else {
      server["insecure"] = true;
    }
    const nlohmann::json config = {
        {"name", "edge"}, {"node_id", "edge"}, {"servers", {server}}, {"clients", clients}};
    const auto path = dir.path() / "node.json";
    std::ofstream(path) << config.dump();
    process_ = std::make_unique<test_support::Process>(test_support::ProcessOptions{
        .argv = {PARLANX_FABRIC_NODE, path.string()}, .env = std::move(env), .stderr_apart = true});
  }

  /// wait_ready waits for "@@ ready" and reads the server's address on the way.
  bool wait_ready() {
    while (auto line = process_->next_line(60s)) {
      if (line->starts_with("@@ listening ")) address_ = line->substr(line->rfind(' ') + 1);
      if (*line == "@@ ready") return !address_.empty();
    }
    ADD_FAILURE() << "the node did not come up:\n" << process_->transcript() << process_->errors();
    return false;
  }

  std::uint16_t port() const {
    return static_cast<std::uint16_t>(std::stoi(address_.substr(address_.rfind(':') + 1)));
  }
  test_support::Process& process() { return *process_; }
  /// lines: the lines of the node's output so far that hold `needle`.
  std::size_t lines(std::string_view needle) const {
    const std::string out = process_->transcript();
    std::size_t n = 0;
    for (std::size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1))
      ++n;
    return n;
  }
  std::size_t num_lines() const {
    const std::string out = process_->transcript();
    return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
  }
  /// num_descriptors: the descriptors the node has open.
  std::size_t num_descriptors() const {
    const auto dir = std::filesystem::path("/proc") / std::to_string(process_->pid()) / "fd";
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  }
  /// stop sends SIGTERM and waits for "@@ stopped" and the exit status.
  std::optional<int> stop(std::chrono::milliseconds within) {
    process_->signal(SIGTERM);
    return process_->wait_exit(within);
  }

 private:
  std::unique_ptr<test_support::Process> process_;
  std::string address_;
};

/// Connects once: a connection the server closes is not made again behind the test's back.
class OnceConnector final : public net::Connector {
 public:
  explicit OnceConnector(std::shared_ptr<net::Connector> inner) : inner_(std::move(inner)) {}
  asio::awaitable<std::expected<std::unique_ptr<net::ByteStream>, net::NetError>> connect(
      const net::Target& target) override {
    if (used_.exchange(true)) co_return std::unexpected(net::NetError::closed("connected once"));
    co_return co_await inner_->connect(target);
  }

 private:
  std::shared_ptr<net::Connector> inner_;
  std::atomic<bool> used_{false};
};

struct Client {
  std::string uri;
  std::optional<net::tls::TlsContext> tls;

  std::shared_ptr<net::Connector> connector(asio::any_io_executor ex) const {
    std::shared_ptr<net::Connector> c = net::make_tcp_connector(ex);
    if (tls) c = net::make_tls_connector(std::move(c), *tls, "localhost");
    return std::make_shared<OnceConnector>(std::move(c));
  }
  asio::awaitable<std::expected<net::grpc::Channel, net::NetError>> connect(
      rt::Duration timeout) const {
    net::grpc::ChannelOptions o;
    o.connect_timeout = timeout;
    o.request_timeout = timeout;
    auto ex = co_await asio::this_coro::executor;
    // Operands of co_await are named: g++ 12 mishandles class-type temporaries that live across
    // a suspension.
    auto connecting = net::grpc::Channel::connect(connector(ex), uri, o);
    co_return co_await std::move(connecting);
  }
  /// served: one connection, one call, answered by the node (status 12 for the probe).
  asio::awaitable<bool> served(rt::Duration timeout) const {
    auto ch = co_await connect(timeout);
    if (!ch) co_return false;
    auto calling = ch->unary(kProbe, std::string());
    auto r = co_await std::move(calling);
    co_await ch->shutdown();
    co_return !r && r.error().code == net::grpc::Code::Unimplemented;
  }
};

Client clear_client(const Node& node) {
  return {"http://127.0.0.1:" + std::to_string(node.port()), std::nullopt};
}
Client tls_client(const Node& node, const TempDir& dir) {
  return {"https://127.0.0.1:" + std::to_string(node.port()),
          net::testing::test_client_tls(dir.path(), {"h2"})};
}

/// served_at_once: how many of `n` clients, all connecting at once, are answered.
std::size_t served_at_once(IoThread& io, const Client& client, std::size_t n) {
  std::vector<std::future<bool>> outcomes;
  for (std::size_t i = 0; i < n; ++i)
    outcomes.push_back(asio::co_spawn(io.io(), client.served(30s), asio::use_future));
  std::size_t served = 0;
  for (auto& o : outcomes) served += o.get() ? 1 : 0;
  return served;
}

class FabricNodeEdge : public ::testing::Test {
 protected:
  void SetUp() override { transport::testing::make_pki(dir_.path()); }
  IoThread io_;
  TempDir dir_;
};

TEST_F(FabricNodeEdge, TwoHundredClientsConnectingAtOnceAreAllServed) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "clear text");
    Node node(dir_, tls);
    ASSERT_TRUE(node.wait_ready());
    const Client client = tls ? tls_client(node, dir_) : clear_client(node);
    const auto start = Clock::now();
    const std::size_t served = served_at_once(io_, client, 200);
    std::printf("[ figures  ] %s: %zu of 200 clients connecting at once served, in %zu ms\n",
                tls ? "TLS" : "clear text", served, ms_since(start));
    EXPECT_EQ(served, 200u);
    EXPECT_EQ(node.stop(20s), 0);
  }
}

// A connection that opens the link's stream and never says a word on it.
struct IdleLink {
  net::grpc::Channel channel;
  net::grpc::ClientCall call;
};

asio::awaitable<std::optional<IdleLink>> open_idle_link(Client client) {
  auto ch = co_await client.connect(3s);
  if (!ch) co_return std::nullopt;
  auto starting = ch->start(kOpenChannel);
  auto call = co_await std::move(starting);
  if (!call) co_return std::nullopt;
  co_return IdleLink{*std::move(ch), *std::move(call)};
}

asio::awaitable<net::grpc::Status> finish(net::grpc::ClientCall& call) {
  co_return co_await call.finish();
}

TEST_F(FabricNodeEdge, IdleLinksUnderADescriptorLimitDoNotKeepAClientOut) {
  Node node(dir_, false);
  ASSERT_TRUE(node.wait_ready());
  const rlimit limit{128, 128};
  ASSERT_EQ(::prlimit(node.process().pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  const std::size_t at_start = node.num_descriptors();
  const Client client = clear_client(node);

  // Ten at a time: a burst is not what this is about.
  std::vector<IdleLink> idle;
  for (int wave = 0; wave < 20; ++wave) {
    std::vector<std::future<std::optional<IdleLink>>> opening;
    for (int i = 0; i < 10; ++i)
      opening.push_back(asio::co_spawn(io_.io(), open_idle_link(client), asio::use_future));
    for (auto& o : opening)
      if (auto link = o.get()) idle.push_back(*std::move(link));
  }
  const std::size_t held = node.num_descriptors();

  // A client that comes now tries again until it is answered, for up to 10 s.
  const auto start = Clock::now();
  bool served = false;
  while (!served && Clock::now() - start < 10s) {
    served = io_.run(client.served(1s));
    if (!served) std::this_thread::sleep_for(200ms);
  }
  const std::size_t waited = ms_since(start);
  std::size_t refused_calls = 0;
  for (auto& link : idle) {
    auto status = io_.run(finish(link.call));
    if (!status.ok()) ++refused_calls;
  }
  std::printf(
      "[ figures  ] %zu of 200 idle links opened; node descriptors %zu at start, %zu "
      "held; a new client %s after %zu ms; %zu of %zu idle calls ended with an error "
      "status\n",
      idle.size(), at_start, held, served ? "served" : "not served", waited, refused_calls,
      idle.size());
  EXPECT_TRUE(served);
  EXPECT_EQ(refused_calls, idle.size());
  EXPECT_EQ(::kill(node.process().pid(), 0), 0) << "the node is gone:\n" << node.process().errors();
  for (auto& link : idle) io_.run(link.channel.shutdown());
  EXPECT_EQ(node.stop(20s), 0);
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

// A client's bytes that open `count` link streams and reset each at once: the preface, empty
// SETTINGS, then HEADERS and RST_STREAM (CANCEL) on streams 1, 3, 5, ...
std::string rapid_resets(std::size_t count, const std::string& authority) {
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(NGHTTP2_SETTINGS, 0, 0, "");
  nghttp2_hd_deflater* deflater = nullptr;
  nghttp2_hd_deflate_new(&deflater, 4096);
  auto nv = [](const char* name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())),
                      std::strlen(name), value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  const std::string post = "POST", http = "http", path = kOpenChannel, grpc = "application/grpc",
                    te = "trailers";
  nghttp2_nv head[] = {nv(":method", post),         nv(":scheme", http),      nv(":path", path),
                       nv(":authority", authority), nv("content-type", grpc), nv("te", te)};
  std::vector<std::uint8_t> block(nghttp2_hd_deflate_bound(deflater, head, std::size(head)));
  const std::string cancel{0, 0, 0, static_cast<char>(NGHTTP2_CANCEL)};
  for (std::size_t i = 0; i < count; ++i) {
    const auto stream = static_cast<std::uint32_t>(2 * i + 1);
    const ssize_t n =
        nghttp2_hd_deflate_hd(deflater, block.data(), block.size(), head, std::size(head));
    out += frame(
        NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, stream,
        std::string_view(reinterpret_cast<const char*>(block.data()), static_cast<std::size_t>(n)));
    out += frame(NGHTTP2_RST_STREAM, 0, stream, cancel);
  }
  nghttp2_hd_deflate_del(deflater);
  return out;
}

// Writes `bytes` on connection after connection for `length`, reading and dropping what comes
// back; the number of connections made.
asio::awaitable<std::size_t> flood(std::uint16_t port, std::string bytes, rt::Duration length) {
  auto ex = co_await asio::this_coro::executor;
  const auto until = Clock::now() + length;
  std::size_t connections = 0;
  while (Clock::now() < until) {
    asio::ip::tcp::socket s(ex);
    boost::system::error_code ec;
    const asio::ip::tcp::endpoint node(asio::ip::make_address("127.0.0.1"), port);
    co_await s.async_connect(node, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;
    ++connections;
    co_await asio::async_write(s, asio::buffer(bytes),
                               asio::redirect_error(asio::use_awaitable, ec));
    std::vector<char> sink(64 * 1024);
    while (!ec && Clock::now() < until)
      co_await s.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return connections;
}

TEST_F(FabricNodeEdge, ARapidResetFloodLeavesAShortLog) {
  // At the default level (errors only) a remote's failed negotiation is not shown at all; the
  // node logs warnings here, to show that it is logged, and bounded.
  Node node(dir_, false, nlohmann::json::array(), {{"PARLANX_LOG", "warn"}});
  ASSERT_TRUE(node.wait_ready());
  const Client client = clear_client(node);
  const std::size_t before = node.num_lines();
  // 1,000 reset streams: without the bound, as many log lines. A sanitized node spends about
  // 2.5 ms and 100 KB on each (most of it the sanitizer's allocator), so a larger flood only
  // measures the sanitizers, and on a loaded machine keeps the good client waiting that long.
  const std::string bytes = rapid_resets(250, "127.0.0.1:" + std::to_string(node.port()));
  std::vector<std::future<std::size_t>> flooding;
  for (int i = 0; i < 4; ++i)
    flooding.push_back(asio::co_spawn(io_.io(), flood(node.port(), bytes, 3s), asio::use_future));
  std::size_t connections = 0;
  for (auto& f : flooding) connections += f.get();
  EXPECT_TRUE(io_.run(client.served(10s)));
  // The last streams' ends reach the log within the negotiation timeout.
  std::this_thread::sleep_for(1s);
  const std::size_t lines = node.num_lines() - before;
  const std::size_t failed = node.lines("link negotiation failed");
  std::printf(
      "[ figures  ] %zu connections of 250 reset streams each in 3 s: %zu log lines, %zu "
      "of them \"link negotiation failed\"\n",
      connections, lines, failed);
  EXPECT_GT(failed, 0u);
  EXPECT_LE(lines, 40u);
  EXPECT_EQ(node.stop(20s), 0);
}

TEST_F(FabricNodeEdge, SigtermEndsANodeWhoseClientEntryCannotConnect) {
  // A port nobody listens on: bound, then let go.
  std::uint16_t closed_port = 0;
  {
    asio::ip::tcp::acceptor a(io_.io(), {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  // Warnings on, to see the node retry.
  Node node(dir_, false,
            nlohmann::json::array({{{"endpoint", "http://127.0.0.1:" + std::to_string(closed_port)},
                                    {"insecure", true}}}),
            {{"PARLANX_LOG", "warn"}});
  ASSERT_TRUE(node.process().wait_for("transient connect error, retrying", 60s).has_value())
      << node.process().transcript();
  const auto start = Clock::now();
  const auto status = node.stop(10s);
  const std::size_t took = ms_since(start);
  std::printf("[ figures  ] SIGTERM while the client entry cannot connect: %s after %zu ms\n",
              status ? "ended" : "still running (killed)", took);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, 5000u);
  EXPECT_TRUE(node.process().wait_for("@@ stopped", 1s).has_value());
}

}  // namespace
}  // namespace parlanx::fabric::service::testing
