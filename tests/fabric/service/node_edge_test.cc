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
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "common/json/document.h"
#include "fabric/datapath/transport_link.h"
#include "fabric/proto/builder.h"
#include "log/capture.h"
#include "net/connector.h"
#include "net/grpc/client.h"
#include "net_test_util.h"
#include "rt/join_set.h"
#include "rt/select.h"
#include "support/process.h"
#include "transport_test_util.h"

namespace parlanx::fabric::service::testing {
namespace {

namespace asio = boost::asio;
namespace dp = fabric::datapath;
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

/// What a node is made with: one data-plane server on 127.0.0.1 (gRPC, or WebSocket with a ws
/// endpoint; clear text, or TLS with the PKI of the test's directory), client entries and
/// static peers.
struct NodeShape {
  bool tls = false;
  std::string endpoint = "127.0.0.1:0";
  nlohmann::json clients = nlohmann::json::array();
  nlohmann::json peers = nlohmann::json::array();
  std::vector<test_support::EnvChange> env = {};
};

/// A fabric-node process of `shape`.
class Node {
 public:
  Node(const TempDir& dir, bool tls, nlohmann::json clients = nlohmann::json::array(),
       std::vector<test_support::EnvChange> env = {})
      : Node(dir, NodeShape{.tls = tls, .clients = std::move(clients), .env = std::move(env)}) {}
  Node(const TempDir& dir, NodeShape shape) {
    nlohmann::json server = {{"endpoint", shape.endpoint}};
    if (shape.tls) {
      server["cert_file"] = (dir.path() / "server.crt").string();
      server["key_file"] = (dir.path() / "server.key").string();
    } else {
      server["insecure"] = true;
    }
    const nlohmann::json config = {{"name", "edge"},
                                   {"node_id", "edge"},
                                   {"servers", {server}},
                                   {"clients", shape.clients},
                                   {"peers", shape.peers}};
    const auto path = dir.path() / "node.json";
    std::ofstream(path) << config.dump();
    process_ = std::make_unique<test_support::Process>(
        test_support::ProcessOptions{.argv = {PARLANX_FABRIC_NODE, path.string()},
                                     .env = std::move(shape.env),
                                     .stderr_apart = true});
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

// A connection that keeps the link's stream open and never says a word on it: when the node
// ends the stream, it opens another on the same connection, until the node closes the
// connection or the test says stop. `opened` tells whether it opened one at all.
struct IdleLinkEnds {
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> with_error{0};  // streams the node ended with an error status
  std::atomic<std::size_t> with_ok{0};
};

asio::awaitable<void> keep_idle_link(Client client, std::shared_ptr<IdleLinkEnds> ends,
                                     std::shared_ptr<std::promise<bool>> opened) {
  auto ch = co_await client.connect(3s);
  bool any = false;
  while (ch && !ends->stop) {
    auto starting = ch->start(kOpenChannel);
    auto call = co_await std::move(starting);
    if (!call) break;
    if (!any) opened->set_value(true);
    any = true;
    auto finishing = call->finish();
    const net::grpc::Status status = co_await std::move(finishing);
    ++(status.ok() ? ends->with_ok : ends->with_error);
  }
  if (!any) opened->set_value(false);
  if (ch) co_await ch->shutdown();
}

/// TCP connections to a node that send nothing, held until the object goes.
class SilentSockets {
 public:
  SilentSockets(asio::io_context& io, std::uint16_t port, std::size_t n) : io_(io) { add(port, n); }
  void add(std::uint16_t port, std::size_t n) {
    const asio::ip::tcp::endpoint node(asio::ip::make_address("127.0.0.1"), port);
    for (std::size_t i = 0; i < n; ++i) {
      asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      s.connect(node, ec);
      if (!ec) sockets_.push_back(std::move(s));
    }
  }
  std::size_t size() const { return sockets_.size(); }

 private:
  asio::io_context& io_;
  std::vector<asio::ip::tcp::socket> sockets_;
};

TEST_F(FabricNodeEdge, AClientBesideSilentSocketsIsServedAtOnce) {
  // However many sockets sit beside it saying nothing, a client that speaks is served in the
  // time a handshake takes: they hold no place it needs.
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "clear text");
    Node node(dir_, tls);
    ASSERT_TRUE(node.wait_ready());
    const Client client = tls ? tls_client(node, dir_) : clear_client(node);
    ASSERT_TRUE(io_.run(client.served(10s)));
    for (const std::size_t n : {10, 60, 70, 200, 500}) {
      SilentSockets silent(io_.io(), node.port(), n);
      // The node has taken in what it takes: its descriptors stop growing.
      for (std::size_t was = 0, now = node.num_descriptors(); now != was;) {
        std::this_thread::sleep_for(100ms);
        was = std::exchange(now, node.num_descriptors());
      }
      const auto start = Clock::now();
      const bool served = io_.run(client.served(15s));
      const std::size_t took = ms_since(start);
      std::printf("[ figures  ] %s: a client beside %zu silent sockets %s in %zu ms\n",
                  tls ? "TLS" : "clear text", silent.size(), served ? "served" : "NOT served",
                  took);
      EXPECT_EQ(silent.size(), n);
      EXPECT_TRUE(served) << n << " silent sockets";
      EXPECT_LT(took, 1000u) << n << " silent sockets";
    }
    EXPECT_EQ(node.stop(20s), 0);
  }
}

/// Links that negotiated, from a processor of this process: the good clients of a node.
class GoodLinks {
 public:
  GoodLinks(IoThread& io, const std::string& url, std::size_t n) : io_(io) {
    p_ = dp::MessageProcessor::create(io_.executor(), rt::system_clock(),
                                      dp::ProcessorSettings::defaults("good", false));
    auto app = p_->register_local_connection(false);
    if (!app) {
      ADD_FAILURE() << app.error().chain_text();
      return;
    }
    app_.emplace(std::move(*app));
    for (std::size_t i = 0; i < n; ++i) {
      auto link = transport::testing::plain_client(url);
      link.connection_type = config::ConnType::Remote;
      link.require_header_mac = true;
      auto conn = io_.run(p_->connect_dataplane_client(dialer_, link));
      if (!conn) {
        ADD_FAILURE() << conn.error().chain_text();
        return;
      }
      conns_.push_back(*conn);
    }
  }
  ~GoodLinks() {
    io_.run([p = p_]() -> asio::awaitable<void> { co_await p->shutdown(1s); }());
    io_.run(links_.join());
  }
  std::size_t size() const { return conns_.size(); }

  /// answering: how many of the links have a subscription acknowledged by the node now.
  std::size_t answering() {
    std::size_t n = 0;
    for (std::uint64_t conn : conns_) n += subscribed(conn) ? 1 : 0;
    return n;
  }

 private:
  bool subscribed(std::uint64_t conn) {
    proto::MessageBuilder b;
    const auto name = proto::Name::from_strings("org", "ns", "good-" + std::to_string(++sub_id_));
    b.source(name).destination(name).subscription_id(sub_id_);
    auto m = *b.build_subscribe();
    m.get_kova_header_mut().forward_to = conn;
    return io_.run([](dp::LocalConnection& app, proto::Message m) -> asio::awaitable<bool> {
      if (!co_await app.to_datapath.send_message(std::move(m))) co_return false;
      for (;;) {
        auto receiving = app.from_datapath.recv();
        auto sleeping = rt::system_clock().sleep(5s);
        auto ev = co_await rt::select(std::move(receiving), std::move(sleeping));
        if (std::holds_alternative<rt::Elapsed>(ev)) co_return false;
        auto& got = std::get<rt::Received<dp::ResponseItem>>(ev).value;
        if (!got || !got->has_value()) co_return false;
        if (const auto* ack = std::get_if<proto::SubscriptionAck>(&(**got).message_type))
          co_return ack->success;
      }
    }(*app_, std::move(m)));
  }

  IoThread& io_;
  rt::JoinSet links_{io_.executor()};
  dp::TransportLinkDialer dialer_{links_};
  std::shared_ptr<dp::MessageProcessor> p_;
  std::optional<dp::LocalConnection> app_;
  std::vector<std::uint64_t> conns_;
  std::uint64_t sub_id_ = 0;
};

TEST_F(FabricNodeEdge, UnderADescriptorLimitUnprovenConnectionsMakeRoomBeforeGoodOnes) {
  // Under a limit of 128 descriptors, 200 connections that have proven nothing (sockets that
  // say nothing; connections that open the link's stream and never negotiate) come on top of
  // eight links that negotiated. A client that comes after them is served within 5 s, and the
  // eight good links are still served: the unproven ones made room, the good ones did not.
  enum class Kind { Silent, OpensAStream };
  for (const Kind kind : {Kind::Silent, Kind::OpensAStream}) {
    const char* what = kind == Kind::Silent ? "silent sockets" : "unnegotiated link streams";
    SCOPED_TRACE(what);
    log::ScopedCapture capture(log::Filter::from_spec("info", nullptr));
    Node node(dir_, false);
    ASSERT_TRUE(node.wait_ready());
    const rlimit limit{128, 128};
    ASSERT_EQ(::prlimit(node.process().pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    const std::size_t at_start = node.num_descriptors();
    const Client client = clear_client(node);
    GoodLinks good(io_, "http://127.0.0.1:" + std::to_string(node.port()), 8);
    ASSERT_EQ(good.size(), 8u);
    ASSERT_EQ(good.answering(), 8u);

    // Ten at a time: a burst is not what this is about.
    SilentSockets silent(io_.io(), node.port(), 0);
    auto ends = std::make_shared<IdleLinkEnds>();
    std::vector<std::future<void>> idle;
    std::size_t opened = 0;
    for (int wave = 0; wave < 20; ++wave) {
      if (kind == Kind::Silent) {
        silent.add(node.port(), 10);
        continue;
      }
      std::vector<std::future<bool>> opening;
      for (int i = 0; i < 10; ++i) {
        auto first = std::make_shared<std::promise<bool>>();
        opening.push_back(first->get_future());
        idle.push_back(
            asio::co_spawn(io_.io(), keep_idle_link(client, ends, first), asio::use_future));
      }
      for (auto& o : opening) opened += o.get() ? 1 : 0;
    }
    if (kind == Kind::Silent) opened = silent.size();
    const std::size_t held = node.num_descriptors();

    // A client that comes now tries again until it is answered, for up to 5 s.
    const auto start = Clock::now();
    bool served = false;
    while (!served && Clock::now() - start < 5s) {
      served = io_.run(client.served(1s));
      if (!served) std::this_thread::sleep_for(200ms);
    }
    const std::size_t waited = ms_since(start);
    const std::size_t answering = good.answering();
    const bool alive = ::kill(node.process().pid(), 0) == 0;
    const std::size_t lost = capture.count(
        log::Level::Info, "connection lost with remote endpoint, attempting to reconnect");
    // The node's end closes what is left; every stream it ended had an error status.
    ends->stop = true;
    EXPECT_EQ(node.stop(20s), 0);
    for (auto& f : idle) f.get();
    std::printf(
        "[ figures  ] %s: %zu of 200 opened; node descriptors %zu at start, %zu held; a new "
        "client %s after %zu ms; %zu of 8 good links still served; %zu idle streams ended "
        "with an error status, %zu without\n",
        what, opened, at_start, held, served ? "served" : "NOT served", waited, answering,
        ends->with_error.load(), ends->with_ok.load());
    EXPECT_TRUE(served);
    EXPECT_EQ(answering, 8u);
    EXPECT_EQ(lost, 0u) << "good links were closed";
    EXPECT_EQ(ends->with_ok, 0u);
    EXPECT_TRUE(alive) << "the node is gone:\n" << node.process().errors();
  }
}

/// anon_kib: the node's anonymous resident memory (RssAnon of /proc/<pid>/status) in KiB.
std::size_t anon_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("RssAnon:", 0) == 0) return std::stoul(line.substr(8));
  return 0;
}

// read_until_closed reads and drops what comes until the other end closes.
asio::awaitable<bool> read_until_closed(asio::ip::tcp::socket& s) {
  std::vector<char> sink(64 * 1024);
  boost::system::error_code ec;
  while (!ec)
    co_await s.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
  co_return true;
}

/// A WebSocket client that upgrades, then sends the head of one binary message of `announced`
/// bytes and `sent` bytes of it, and holds the connection for `hold` (or until the node closes
/// it).
asio::awaitable<void> half_sent_message(std::uint16_t port, std::uint64_t announced,
                                        std::size_t sent, rt::Duration hold) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint node(asio::ip::make_address("127.0.0.1"), port);
  co_await s.async_connect(node, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  const std::string upgrade = "GET /dataplane HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n\r\n";
  co_await asio::async_write(s, asio::buffer(upgrade),
                             asio::redirect_error(asio::use_awaitable, ec));
  std::string head;
  std::vector<char> chunk(4096);
  while (!ec && head.find("\r\n\r\n") == std::string::npos) {
    const std::size_t n = co_await s.async_read_some(asio::buffer(chunk),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    head.append(chunk.data(), n);
  }
  if (ec || !head.starts_with("HTTP/1.1 101")) co_return;
  // FIN and binary; masked, with a 64-bit length; a zero mask key leaves the payload as it is.
  std::string frame_head{static_cast<char>(0x82), static_cast<char>(0x80 | 127)};
  for (int shift = 56; shift >= 0; shift -= 8)
    frame_head.push_back(static_cast<char>((announced >> shift) & 0xff));
  frame_head.append(4, '\0');
  co_await asio::async_write(s, asio::buffer(frame_head),
                             asio::redirect_error(asio::use_awaitable, ec));
  const std::string payload(64 * 1024, 'x');
  for (std::size_t done = 0; !ec && done < sent; done += payload.size())
    co_await asio::async_write(s, asio::buffer(payload, std::min(payload.size(), sent - done)),
                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  // Whatever the node sends (a close frame) is read and dropped until it closes, or time is up.
  auto closing = read_until_closed(s);
  auto holding = rt::system_clock().sleep(hold);
  co_await rt::select(std::move(closing), std::move(holding));
}

TEST_F(FabricNodeEdge, APeerWhoseWebSocketUpgradeIsNeverAnsweredIsReportedWithTheCause) {
  // A listener that never accepts: the node's TCP connect succeeds, its upgrade request is
  // never answered. The node gives the dial up after its limit and says why.
  asio::ip::tcp::acceptor mute(io_.io(), {asio::ip::make_address("127.0.0.1"), 0});
  const std::string endpoint =
      "ws://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) + "/dataplane";
  Node node(dir_,
            NodeShape{.peers = nlohmann::json::array(
                          {{{"node_id", "zz-mute"}, {"endpoint", endpoint}, {"insecure", true}}})});
  ASSERT_TRUE(node.wait_ready());
  auto line = node.process().wait_for("failed to connect to peer", 30s);
  ASSERT_TRUE(line.has_value()) << node.process().transcript();
  const std::string error = line->substr(std::min(line->find("error="), line->size()));
  std::printf("[ figures  ] a peer whose upgrade is never answered: %s\n", error.c_str());
  EXPECT_NE(error.find("did not finish within"), std::string::npos) << *line;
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

// A client's bytes that open `count` link streams (1, 3, 5, ...): the preface, empty SETTINGS,
// then each stream's HEADERS followed by what `then` gives for it.
std::string link_streams(std::size_t count, const std::string& authority,
                         const std::function<std::string(std::uint32_t)>& then) {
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
  for (std::size_t i = 0; i < count; ++i) {
    const auto stream = static_cast<std::uint32_t>(2 * i + 1);
    const ssize_t n =
        nghttp2_hd_deflate_hd(deflater, block.data(), block.size(), head, std::size(head));
    out += frame(
        NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, stream,
        std::string_view(reinterpret_cast<const char*>(block.data()), static_cast<std::size_t>(n)));
    out += then(stream);
  }
  nghttp2_hd_deflate_del(deflater);
  return out;
}

// A client's bytes that open `count` link streams and reset each at once (CANCEL).
std::string rapid_resets(std::size_t count, const std::string& authority) {
  const std::string cancel{0, 0, 0, static_cast<char>(NGHTTP2_CANCEL)};
  return link_streams(count, authority, [&](std::uint32_t stream) {
    return frame(NGHTTP2_RST_STREAM, 0, stream, cancel);
  });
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

// A link stream that announces one message of `announced` bytes before any negotiation and
// sends `sent` bytes of it in DATA frames, then holds the connection for `hold`.
asio::awaitable<void> half_sent_link_message(std::uint16_t port, std::uint64_t announced,
                                             std::size_t sent, rt::Duration hold) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint node(asio::ip::make_address("127.0.0.1"), port);
  co_await s.async_connect(node, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  const std::string opening =
      link_streams(1, "127.0.0.1:" + std::to_string(port), [](std::uint32_t) { return ""; });
  co_await asio::async_write(s, asio::buffer(opening),
                             asio::redirect_error(asio::use_awaitable, ec));
  // The node's SETTINGS are acknowledged, so that its windows (1 MiB a stream) hold.
  std::vector<char> in(64 * 1024);
  const std::size_t got =
      co_await s.async_read_some(asio::buffer(in), asio::redirect_error(asio::use_awaitable, ec));
  if (ec || got < 9) co_return;
  co_await asio::async_write(s, asio::buffer(frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, "")),
                             asio::redirect_error(asio::use_awaitable, ec));
  std::string message{0, static_cast<char>(announced >> 24), static_cast<char>(announced >> 16),
                      static_cast<char>(announced >> 8), static_cast<char>(announced)};
  message.resize(sent, 'x');
  // What the node sends meanwhile (window updates, its answer) is read and dropped.
  auto sending = [](asio::ip::tcp::socket& s, std::string message) -> asio::awaitable<bool> {
    boost::system::error_code ec;
    for (std::size_t at = 0; !ec && at < message.size(); at += 16 * 1024) {
      const std::string data =
          frame(NGHTTP2_DATA, 0, 1, std::string_view(message).substr(at, 16 * 1024));
      co_await asio::async_write(s, asio::buffer(data),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    co_await rt::system_clock().sleep(std::chrono::hours(1));
    co_return false;
  };
  auto reading = read_until_closed(s);
  auto writing = sending(s, std::move(message));
  auto holding = rt::system_clock().sleep(hold);
  struct Read {
    bool value;
  };
  struct Written {
    bool value;
  };
  co_await rt::select(rt::named<Read>(std::move(reading)), rt::named<Written>(std::move(writing)),
                      std::move(holding));
}

TEST_F(FabricNodeEdge, UnnegotiatedConnectionsCannotMakeTheNodeHoldLargeMessages) {
  // 100 connections each announce a message of nearly 64 MiB before any link is negotiated
  // (on a WebSocket, or on a gRPC link stream), send 4 MiB of it, and wait. The node holds
  // little for them (its anonymous memory stays within 200 MB of what it was), and a good
  // client is served meanwhile.
  using Sender = asio::awaitable<void> (*)(std::uint16_t, std::uint64_t, std::size_t, rt::Duration);
  const struct {
    const char* name;
    std::string endpoint;
    std::string scheme;
    std::string path;
    Sender send;
  } kCases[] = {
      {"WebSocket", "ws://127.0.0.1:0/dataplane", "ws", "/dataplane", half_sent_message},
      {"gRPC", "127.0.0.1:0", "http", "", half_sent_link_message},
  };
  const char* asan = std::getenv("ASAN_OPTIONS");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Freed memory goes back at once (the sanitizer's quarantine would keep it resident).
    Node node(dir_, NodeShape{.endpoint = c.endpoint,
                              .env = {{"ASAN_OPTIONS",
                                       std::string(asan ? asan : "") + ":quarantine_size_mb=4"}}});
    ASSERT_TRUE(node.wait_ready());
    const pid_t pid = node.process().pid();
    const std::size_t start_kib = anon_kib(pid);
    std::atomic<std::size_t> peak_kib{start_kib};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling) {
        peak_kib = std::max(peak_kib.load(), anon_kib(pid));
        std::this_thread::sleep_for(20ms);
      }
    });
    std::vector<std::future<void>> senders;
    for (int i = 0; i < 100; ++i)
      senders.push_back(asio::co_spawn(
          io_.io(), c.send(node.port(), 64 * 1024 * 1024 - 1024, 4 * 1024 * 1024, 6s),
          asio::use_future));
    std::this_thread::sleep_for(1s);
    std::size_t answering = 0;
    {
      GoodLinks good(io_, c.scheme + "://127.0.0.1:" + std::to_string(node.port()) + c.path, 1);
      answering = good.size() == 1 ? good.answering() : 0;
    }
    for (auto& f : senders) f.get();
    sampling = false;
    sampler.join();
    const std::size_t grew_mb = (peak_kib.load() - std::min(peak_kib.load(), start_kib)) / 1024;
    std::printf(
        "[ figures  ] %s: 100 unnegotiated connections with 4 MiB of a 64 MiB message each: "
        "node anonymous memory %zu MB at start, %zu MB at most (+%zu MB); a good client %s\n",
        c.name, start_kib / 1024, peak_kib.load() / 1024, grew_mb,
        answering == 1 ? "served" : "NOT served");
    EXPECT_LT(grew_mb, 200u);
    EXPECT_EQ(answering, 1u);
    EXPECT_EQ(node.stop(20s), 0);
  }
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
