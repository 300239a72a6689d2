// Message processors linked over the real gRPC transport on 127.0.0.1: links dialled through
// fabric::transport (clear text, TLS, client certificates) into a data-plane server built from
// settings, header MACs on every link, publications routed across two and three processors, a
// lost link dialled again; and a mesh of separate node processes (mesh_node) that lose a node
// to SIGKILL and get it back.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "fabric/auth/jwt_middleware.h"
#include "fabric/datapath/peer_sync.h"
#include "fabric/datapath/reconnect.h"
#include "fabric/datapath/transport_link.h"
#include "mesh_fakes.h"
#include "rt/select.h"
#include "support/process.h"
#include "transport_test_util.h"

namespace parlanx::fabric::datapath::testing {
namespace {

using net::testing::IoThread;
using SteadyClock = std::chrono::steady_clock;

// ---- processors on one thread, each with its data-plane server ---------------------------

// How two processors' links travel: gRPC OpenChannel, or WebSocket (the data-plane server's
// path below).
enum class Carrier { Grpc, WebSocket };
constexpr std::string_view kWsPath = "/dataplane";

struct GrpcNode {
  std::shared_ptr<MessageProcessor> p;
  transport::ServerHandle server;
  std::optional<transport::WebSocketServerHandle> ws_server;
  std::string address;  // "127.0.0.1:port"
  bool tls = false;
  // The endpoint a client dials to reach this node.
  std::string url() const {
    if (ws_server) return std::string(tls ? "wss://" : "ws://") + address + std::string(kWsPath);
    return std::string(tls ? "https://" : "http://") + address;
  }
};

// The server configuration of `carrier` on `address` ("127.0.0.1:0" for a fresh port).
transport::ServerConfig server_for(Carrier carrier, bool tls, const std::filesystem::path& pki,
                                   const std::string& address = "127.0.0.1:0") {
  auto server = tls ? transport::testing::tls_server(pki) : transport::testing::plain_server();
  if (carrier == Carrier::WebSocket)
    server.endpoint = std::string(tls ? "wss://" : "ws://") + address + std::string(kWsPath);
  else
    server.endpoint = address;
  return server;
}

GrpcNode start_node(IoThread& io, const std::string& id, transport::ServerConfig server,
                    std::string deployment = "", ProcessorSettings s = {}) {
  if (s.node_id.empty()) s = ProcessorSettings::defaults(id, false);
  s.deployment_name = std::move(deployment);
  GrpcNode n;
  n.p = MessageProcessor::create(io.executor(), rt::system_clock(), s);
  n.tls = !server.tls_setting.insecure;
  if (transport::websocket_scheme(server)) {
    auto handle = io.run(setup_dataplane_websocket_server(n.p, server, rt::DrainSignal{}));
    if (!handle) {
      ADD_FAILURE() << handle.error().text();
      return n;
    }
    n.ws_server = *handle;
    n.address = handle->local_address();
    return n;
  }
  // Calls still open when the server stops (the links) are not waited for long.
  transport::ServerSetupOptions options;
  options.shutdown_grace = std::chrono::milliseconds(100);
  auto handle = io.run(setup_dataplane_server(n.p, server, rt::DrainSignal{}, options));
  if (!handle) {
    ADD_FAILURE() << handle.error().text();
    return n;
  }
  n.server = *handle;
  n.address = handle->local_address();
  return n;
}

void stop_node(IoThread& io, GrpcNode& n) {
  io.run([&]() -> asio::awaitable<void> {
    if (n.ws_server) {
      n.ws_server->token().cancel();
      auto ending = n.ws_server->stopped();
      co_await std::move(ending);
    } else {
      n.server.token().cancel();
      auto ending = n.server.ended();
      co_await std::move(ending);
    }
    auto stopping = n.p->shutdown(std::chrono::seconds(1));
    co_await std::move(stopping);
  }());
}

LocalConnection local_app(IoThread& io, MessageProcessor& p) {
  // co_spawn needs a default-constructible result: an optional carries the record.
  auto c = io.run([&]() -> asio::awaitable<std::optional<LocalConnection>> {
    auto c = p.register_local_connection(false);
    if (!c) co_return std::nullopt;
    co_return std::move(*c);
  }());
  if (!c) std::abort();
  return std::move(*c);
}

void send(IoThread& io, LocalConnection& app, proto::Message m) {
  io.run([](InboundWriter w, proto::Message m) -> asio::awaitable<void> {
    auto sending = w.send_message(std::move(m));
    EXPECT_TRUE(co_await std::move(sending));
  }(app.to_datapath, std::move(m)));
}

// next_item: what the datapath sent the application next, waiting up to `limit`.
std::optional<proto::Message> next_item(IoThread& io, LocalConnection& app,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return io.run([&]() -> asio::awaitable<std::optional<proto::Message>> {
    auto receiving = app.from_datapath.recv();
    auto sleeping = rt::system_clock().sleep(limit);
    auto ev = co_await rt::select(std::move(receiving), std::move(sleeping));
    if (std::holds_alternative<rt::Elapsed>(ev)) co_return std::nullopt;
    auto& got = std::get<rt::Received<ResponseItem>>(ev).value;
    if (!got || !got->has_value()) co_return std::nullopt;
    co_return std::move(**got);
  }());
}

// The payloads of the publications the application got within `limit`.
std::vector<std::string> publications(IoThread& io, LocalConnection& app, std::size_t want,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::vector<std::string> out;
  while (out.size() < want) {
    auto m = next_item(io, app, limit);
    if (!m) break;
    if (m->is_publish()) out.push_back(payload_of(*m));
  }
  return out;
}

// Polls `done` on the processors' thread until it holds or `limit` passes.
bool eventually(IoThread& io, const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto until = SteadyClock::now() + limit;
  while (SteadyClock::now() < until) {
    if (io.run([&]() -> asio::awaitable<bool> { co_return done(); }())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool reachable(const MessageProcessor& p, std::string_view agent) {
  return const_cast<MessageProcessor&>(p)
      .forwarder()
      .subscriptions()
      .match_all(name(agent), kNoConnection, kAllKinds)
      .has_value();
}

// subscribe_over: the application subscribes to `agent` and has the subscription forwarded
// over `conn`; true once it is acknowledged as recorded.
bool subscribe_over(IoThread& io, LocalConnection& app, std::string_view agent,
                    std::uint64_t conn) {
  auto m = subscribe(agent, 1);
  m.get_kova_header_mut().forward_to = conn;
  send(io, app, std::move(m));
  auto ack = next_item(io, app);
  if (!ack) return false;
  const auto* a = std::get_if<proto::SubscriptionAck>(&ack->message_type);
  return a && a->success;
}

class GrpcLinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new net::testing::TempDir();
    transport::testing::make_pki(pki_->path());
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static const std::filesystem::path& pki() { return pki_->path(); }

  IoThread io_;
  rt::JoinSet links_{io_.executor()};  // the tasks of the links the test dials
  TransportLinkDialer dialer_{TransportDialerOptions{.owner = rt::owned_by(links_)}};

 private:
  static net::testing::TempDir* pki_;
};
net::testing::TempDir* GrpcLinkTest::pki_ = nullptr;

// A link dialled through the transport (gRPC in clear text, over TLS, over TLS with a client
// certificate; WebSocket in clear text and over TLS) is negotiated with keys on both ends, a
// subscription forwarded over it is acknowledged, and a publication from the far side's
// application reaches the subscriber. The accepting side records the identity the server
// verified: the client certificate's name, nothing otherwise.
TEST_F(GrpcLinkTest, TwoProcessorsRouteAPublicationOverAMacdLink) {
  enum class Mode { Plain, Tls, ClientCert };
  const struct {
    Carrier carrier;
    Mode mode;
    std::optional<std::string> identity;
  } kCases[] = {{Carrier::Grpc, Mode::Plain, std::nullopt},
                {Carrier::Grpc, Mode::Tls, std::nullopt},
                {Carrier::Grpc, Mode::ClientCert, "client"},
                {Carrier::WebSocket, Mode::Plain, std::nullopt},
                {Carrier::WebSocket, Mode::Tls, std::nullopt}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.carrier) << "/" << static_cast<int>(c.mode));
    auto server = server_for(c.carrier, c.mode != Mode::Plain, pki());
    if (c.mode == Mode::ClientCert)
      server.tls_setting.client_ca = config::ca_source::File{(pki() / "ca.crt").string()};
    GrpcNode b = start_node(io_, "b", server);
    GrpcNode a = start_node(io_, "a", transport::testing::plain_server());
    auto link = c.mode == Mode::Plain ? transport::testing::plain_client(b.url())
                                      : transport::testing::tls_client(b.url(), pki());
    if (c.mode == Mode::ClientCert)
      link.tls_setting.config.source = config::tls_source::File{
          (pki() / "client.crt").string(), (pki() / "client.key").string()};
    link.connection_type = ConnType::Remote;
    link.require_header_mac = true;
    auto conn = io_.run(a.p->connect_dataplane_client(dialer_, link));
    ASSERT_TRUE(conn.has_value()) << conn.error().chain_text();

    std::optional<std::uint64_t> accepted;
    ASSERT_TRUE(eventually(io_, [&] {
      accepted = b.p->connection_id_by_link_id(link.link_id);
      if (!accepted) return false;
      auto h = b.p->forwarder().get_connection(*accepted);
      return h && h->link_mac_key().has_value();
    })) << "b holds the link's MAC key";
    io_.run([&]() -> asio::awaitable<void> {
      auto dialled = a.p->forwarder().get_connection(*conn);
      EXPECT_TRUE(dialled && dialled->link_mac_key().has_value());
      EXPECT_EQ(b.p->forwarder().get_connection(*accepted)->verified_identity(), c.identity);
      co_return;
    }());

    auto sub = local_app(io_, *a.p);
    auto pub = local_app(io_, *b.p);
    ASSERT_TRUE(subscribe_over(io_, sub, "alice", *conn));
    send(io_, pub, publish("alice", "hello over the link"));
    EXPECT_EQ(publications(io_, sub, 1), std::vector<std::string>{"hello over the link"});
    // And the other way, over the link b accepted.
    ASSERT_TRUE(subscribe_over(io_, pub, "carol", *accepted));
    send(io_, sub, publish("carol", "and back"));
    EXPECT_EQ(publications(io_, pub, 1), std::vector<std::string>{"and back"});
    stop_node(io_, a);
    stop_node(io_, b);
  }
}

// Dials that cannot give a link fail with the transport's error, and a dial that is still
// retrying stops when the link's token is cancelled.
TEST_F(GrpcLinkTest, DialFailuresAreConfigurationErrors) {
  // A port that nothing listens on: bind one, then close it.
  std::string closed_port;
  {
    boost::asio::io_context ctx;
    boost::asio::ip::tcp::acceptor acc(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = std::to_string(acc.local_endpoint().port());
  }
  const struct {
    std::string endpoint;
    bool retry_for_ever;
    std::string text;
  } kCases[] = {
      {"http://127.0.0.1:" + closed_port, false, "transport error"},
      {"ftp://127.0.0.1:" + closed_port, false, ""},
      {"ws://127.0.0.1:" + closed_port, false, ""},
      {"http://127.0.0.1:" + closed_port, true, "connection cancelled while connecting"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.endpoint);
    auto link = transport::testing::plain_client(c.endpoint);
    if (c.retry_for_ever)
      link.backoff = config::fixed_interval::Config{config::Duration::millis(20),
                                                    config::kUnboundedAttempts};
    rt::CancellationToken token;
    auto r = io_.run([&]() -> asio::awaitable<DataPathResult<bool>> {
      if (c.retry_for_ever) {
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [](rt::CancellationToken t) -> asio::awaitable<void> {
              auto sleeping = rt::system_clock().sleep(std::chrono::milliseconds(100));
              co_await std::move(sleeping);
              t.cancel();
            }(token),
            asio::detached);
      }
      auto dialling = dialer_.dial(link, token);
      auto ends = co_await std::move(dialling);
      if (!ends) co_return std::unexpected(ends.error());
      co_return true;
    }());
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().is<DataPathError::ConfigurationError>()) << r.error().chain_text();
    if (!c.text.empty()) {
      EXPECT_NE(r.error().chain_text().find(c.text), std::string::npos) << r.error().chain_text();
    }
  }
}

// The identity of an OpenChannel call: a verified client certificate's common name first, the
// verified token's subject otherwise, nothing from a token without a text subject.
TEST(VerifiedIdentity, CertificateFirstThenTokenSubject) {
  net::testing::TempDir dir;
  transport::testing::make_pki(dir.path());
  // The client certificate's DER, as the TLS layer reports it.
  std::string pem = net::testing::read_file(dir.path() / "client.crt");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  unsigned char* der = nullptr;
  const int der_len = i2d_X509(x, &der);
  const std::string client_der(reinterpret_cast<char*>(der), static_cast<std::size_t>(der_len));
  OPENSSL_free(der);
  X509_free(x);
  BIO_free(bio);

  auto claims = [](config::MetadataValue sub) {
    net::RequestContext ctx;
    config::MetadataMap m;
    m.inner.emplace("sub", std::move(sub));
    ctx.insert(auth::VerifiedClaims{std::move(m)});
    return ctx;
  };
  net::RequestContext with_sub = claims({std::string("node-7")});
  net::RequestContext with_flag = claims({true});
  net::RequestContext empty;
  net::TlsPeerInfo with_cert{.peer_certificate_der = client_der};
  net::TlsPeerInfo no_cert{};
  const struct {
    const char* what;
    std::optional<net::TlsPeerInfo> tls;
    const net::RequestContext* ctx;
    std::optional<std::string> want;
  } kCases[] = {
      {"clear text, no layers", std::nullopt, nullptr, std::nullopt},
      {"certificate", with_cert, &empty, "client"},
      {"certificate and token", with_cert, &with_sub, "client"},
      {"token", no_cert, &with_sub, "node-7"},
      {"token without a text subject", std::nullopt, &with_flag, std::nullopt},
      {"unparsable certificate", net::TlsPeerInfo{.peer_certificate_der = "junk"}, &with_sub, "node-7"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(verified_identity_of(c.tls, c.ctx), c.want);
  }
}

// Three nodes of one deployment, TLS between them (gRPC, then WebSocket), find each other from
// a static list: a subscription made on any node is routed from every other, each publication
// delivered once.
TEST_F(GrpcLinkTest, ThreeNodesOverTlsRouteEachOthersNames) {
  for (Carrier carrier : {Carrier::Grpc, Carrier::WebSocket}) {
    SCOPED_TRACE(static_cast<int>(carrier));
    const std::vector<std::string> ids = {"n0", "n1", "n2"};
    std::map<std::string, GrpcNode> nodes;
    for (const auto& id : ids) nodes[id] = start_node(io_, id, server_for(carrier, true, pki()), "blue");
    std::vector<StaticPeer> list;
    for (const auto& id : ids) {
      auto cfg = transport::testing::tls_client(nodes[id].url(), pki());
      cfg.connection_type = ConnType::Peer;
      list.push_back({cfg, id});
    }
    std::map<std::string, LocalConnection> apps;
    rt::CancellationToken sync;
    std::uint64_t sub_id = 10;
    for (const auto& id : ids) {
      auto& p = nodes[id].p;
      apps.emplace(id, local_app(io_, *p));
      send(io_, apps.at(id), subscribe("on-" + id, ++sub_id));
      io_.run([&]() -> asio::awaitable<void> {
        start_peer_sync(p, borrow(dialer_), list, sync);
        co_return;
      }());
    }
    ASSERT_TRUE(eventually(io_, [&] {
      for (const auto& id : ids)
        for (const auto& other : ids)
          if (other != id && !reachable(*nodes[id].p, "on-" + other)) return false;
      return true;
    })) << "every node routes every other node's name";
    io_.run([&]() -> asio::awaitable<void> {
      for (const auto& id : ids) {
        EXPECT_EQ(nodes[id].p->peer_forwarder()->peer_connections_except(std::nullopt).size(), 2u)
            << id;
        // Peer links are keyed too: every header between the nodes carries a MAC.
        for (auto conn : nodes[id].p->peer_forwarder()->peer_connections_except(std::nullopt)) {
          auto h = nodes[id].p->forwarder().get_connection(conn);
          EXPECT_TRUE(h && h->link_mac_key().has_value()) << id;
        }
      }
      co_return;
    }());
    for (const auto& from : ids)
      for (const auto& to : ids)
        if (to != from) send(io_, apps.at(from), publish("on-" + to, from + "->" + to));
    for (const auto& to : ids) {
      std::multiset<std::string> got;
      for (auto& p : publications(io_, apps.at(to), ids.size() - 1)) got.insert(p);
      std::multiset<std::string> want;
      for (const auto& from : ids)
        if (from != to) want.insert(from + "->" + to);
      EXPECT_EQ(got, want) << to;
      EXPECT_FALSE(next_item(io_, apps.at(to), std::chrono::milliseconds(200)).has_value())
          << "nothing twice";
    }
    sync.cancel();
    for (auto& [id, n] : nodes) stop_node(io_, n);
  }
}

// A dialled link whose far node goes away is dialled again once the node is back on the same
// address: the subscriptions forwarded over it are replayed and publications flow again.
TEST_F(GrpcLinkTest, ALostLinkIsDialledAgainAndItsSubscriptionsReplayed) {
  for (Carrier carrier : {Carrier::Grpc, Carrier::WebSocket}) {
    SCOPED_TRACE(static_cast<int>(carrier));
    GrpcNode b = start_node(io_, "b", server_for(carrier, false, pki()));
    GrpcNode a = start_node(io_, "a", transport::testing::plain_server());
    auto dialer = std::make_shared<TransportLinkDialer>(
        TransportDialerOptions{.owner = rt::owned_by(links_)});
    io_.run([&]() -> asio::awaitable<void> {
      a.p->set_reconnector(make_reconnector(dialer));
      co_return;
    }());
    auto link = transport::testing::plain_client(b.url());
    link.connection_type = ConnType::Edge;
    link.backoff = config::fixed_interval::Config{config::Duration::millis(50),
                                                  config::kUnboundedAttempts};
    auto conn = io_.run(a.p->connect_dataplane_client(*dialer, link));
    ASSERT_TRUE(conn.has_value()) << conn.error().chain_text();
    auto sub = local_app(io_, *a.p);
    ASSERT_TRUE(subscribe_over(io_, sub, "alice", *conn));
    {
      auto pub = local_app(io_, *b.p);
      send(io_, pub, publish("alice", "before"));
      EXPECT_EQ(publications(io_, sub, 1), std::vector<std::string>{"before"});
    }

    // b goes away; a new b comes up on the same address.
    const std::string address = b.address;
    stop_node(io_, b);
    b = start_node(io_, "b", server_for(carrier, false, pki(), address));
    ASSERT_EQ(b.address, address);
    ASSERT_TRUE(eventually(io_, [&] { return reachable(*b.p, "alice"); }))
        << "a dialled again and replayed its subscription";
    EXPECT_EQ(a.p->connection_id_by_link_id(link.link_id), conn) << "under the same id";
    auto pub = local_app(io_, *b.p);
    send(io_, pub, publish("alice", "after"));
    EXPECT_EQ(publications(io_, sub, 1), std::vector<std::string>{"after"});
    stop_node(io_, a);
    stop_node(io_, b);
  }
}

// A dialled link whose reconnection ran out of attempts while its node was away is dialled
// again, with back-off, until the node is back; its subscriptions come back with it, under the
// same id, and the observer hears the loss and the return once each.
TEST_F(GrpcLinkTest, ALinkWhoseReconnectionFailedIsDialledAgainUntilTheNodeIsBack) {
  GrpcNode b = start_node(io_, "b", transport::testing::plain_server());
  GrpcNode a = start_node(io_, "a", transport::testing::plain_server());
  auto dialer = std::make_shared<TransportLinkDialer>(
      TransportDialerOptions{.owner = rt::owned_by(links_)});
  std::mutex mu;
  std::vector<bool> events;
  io_.run([&]() -> asio::awaitable<void> {
    a.p->set_reconnector(make_reconnector(dialer));
    a.p->set_link_state_observer([&](std::uint64_t, bool up) {
      std::lock_guard lock(mu);
      events.push_back(up);
    });
    co_return;
  }());
  auto link = transport::testing::plain_client(b.url());
  link.connection_type = ConnType::Edge;
  // Each round of dials gives up quickly: two retries 20 ms apart.
  link.backoff = config::fixed_interval::Config{config::Duration::millis(20), 2};
  auto conn = io_.run(a.p->connect_dataplane_client(*dialer, link));
  ASSERT_TRUE(conn.has_value()) << conn.error().chain_text();
  auto sub = local_app(io_, *a.p);
  ASSERT_TRUE(subscribe_over(io_, sub, "alice", *conn));

  log::ScopedCapture cap;
  const std::string address = b.address;
  stop_node(io_, b);
  ASSERT_TRUE(eventually(io_, [&] {
    for (const auto& e : cap.events())
      if (e.message.starts_with("unable to reconnect to remote node")) return true;
    return false;
  })) << "the first round of dials failed";
  b = start_node(io_, "b", server_for(Carrier::Grpc, false, pki(), address));
  ASSERT_EQ(b.address, address);
  ASSERT_TRUE(eventually(io_, [&] { return reachable(*b.p, "alice"); }))
      << "a dialled again and replayed its subscription";
  EXPECT_EQ(a.p->connection_id_by_link_id(link.link_id), conn) << "under the same id";
  auto pub = local_app(io_, *b.p);
  send(io_, pub, publish("alice", "after"));
  EXPECT_EQ(publications(io_, sub, 1), std::vector<std::string>{"after"});
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(events, (std::vector<bool>{false, true}));
  }
  stop_node(io_, a);
  stop_node(io_, b);
}

// One per-message limit for both transports, 64 MiB unless set: a message over the receiving
// node's limit is refused by its transport and ends the link; one within it is delivered.
TEST_F(GrpcLinkTest, OneMessageSizeLimitForBothTransports) {
  constexpr std::size_t kSmall = 64 * 1024;
  const struct {
    Carrier carrier;
    std::optional<std::size_t> limit;
    std::size_t payload;
    bool delivered;
  } kCases[] = {
      {Carrier::Grpc, std::nullopt, 5 * 1024 * 1024, true},
      {Carrier::WebSocket, std::nullopt, 5 * 1024 * 1024, true},
      {Carrier::Grpc, kSmall, kSmall - 1024, true},
      {Carrier::WebSocket, kSmall, kSmall - 1024, true},
      {Carrier::Grpc, kSmall, kSmall + 1024, false},
      {Carrier::WebSocket, kSmall, kSmall + 1024, false},
  };
  EXPECT_EQ(LinkLimits{}.max_message_size, 64u * 1024 * 1024);
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.carrier) << " " << c.payload);
    auto settings = ProcessorSettings::defaults("b", false);
    if (c.limit) settings.limits.max_message_size = *c.limit;
    GrpcNode b = start_node(io_, "b", server_for(c.carrier, false, pki()), "", settings);
    GrpcNode a = start_node(io_, "a", transport::testing::plain_server());
    auto link = transport::testing::plain_client(b.url());
    link.connection_type = ConnType::Remote;
    TransportLinkDialer dialer(TransportDialerOptions{.owner = rt::owned_by(links_),
                                                      .limits = a.p->settings().limits});
    auto conn = io_.run(a.p->connect_dataplane_client(dialer, link));
    ASSERT_TRUE(conn.has_value()) << conn.error().chain_text();
    std::optional<std::uint64_t> accepted;
    ASSERT_TRUE(eventually(io_, [&] {
      accepted = b.p->connection_id_by_link_id(link.link_id);
      return accepted.has_value();
    }));
    auto sub = local_app(io_, *b.p);
    auto pub = local_app(io_, *a.p);
    ASSERT_TRUE(subscribe_over(io_, sub, "alice", *accepted));
    send(io_, pub, publish("alice", std::string(c.payload, 'x')));
    auto got = publications(io_, sub, 1, std::chrono::seconds(c.delivered ? 10 : 1));
    if (c.delivered) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].size(), c.payload);
    } else {
      EXPECT_TRUE(got.empty());
      EXPECT_TRUE(eventually(io_, [&] { return !b.p->connection_id_by_link_id(link.link_id); }))
          << "the link ended";
    }
    stop_node(io_, a);
    stop_node(io_, b);
  }
}

// ---- separate processes --------------------------------------------------------------------

// One mesh_node process, spoken to line by line: commands on its standard input, answers
// among the lines of its output.
class NodeProcess {
 public:
  explicit NodeProcess(std::vector<std::string> args)
      : process_({.argv = std::move(args), .keep_stdin_open = true}) {}
  void kill_now() {
    process_.signal(SIGKILL);
    (void)process_.wait_exit(std::chrono::seconds(10));
  }
  void command(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(write(process_.stdin_fd(), l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  /// answer: the next "@@ " line that starts with `prefix` (its text after "@@ "), collecting
  /// "got" lines on the way; nullopt after `limit`.
  std::optional<std::string> answer(const std::string& prefix,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = SteadyClock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = process_.next_line(left);
      if (!line) return std::nullopt;
      if (!line->starts_with("@@ ")) continue;  // a log line
      line->erase(0, 3);
      if (line->starts_with("got ")) got.push_back(line->substr(4));
      if (line->starts_with(prefix)) return line;
    }
  }
  std::vector<std::string> got;

 private:
  test_support::Process process_;
};

// Nodes n0..n{N-1} as separate processes on ports picked once, each with an application
// subscribed to "on-<node>".
struct ProcessMesh {
  explicit ProcessMesh(int n) {
    boost::asio::io_context ctx;
    std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> held;
    for (int i = 0; i < n; ++i) {
      ids.push_back("n" + std::to_string(i));
      held.push_back(std::make_unique<boost::asio::ip::tcp::acceptor>(
          ctx, boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address("127.0.0.1"), 0}));
      addresses[ids.back()] = "127.0.0.1:" + std::to_string(held.back()->local_endpoint().port());
    }
    held.clear();  // the ports are free again for the nodes to bind
    for (const auto& id : ids) start(id);
  }
  void start(const std::string& id) {
    std::vector<std::string> args = {PARLANX_MESH_NODE, id, addresses[id]};
    for (const auto& other : ids) args.push_back(other + "=http://" + addresses[other]);
    auto node = std::make_unique<NodeProcess>(args);
    ASSERT_TRUE(node->answer("ready")) << id << " did not start";
    node->command("sub on-" + id + " " + std::to_string(++next_sub));
    ASSERT_TRUE(node->answer("ok"));
    nodes[id] = std::move(node);
  }
  bool converged(std::chrono::milliseconds limit) {
    const auto until = SteadyClock::now() + limit;
    while (SteadyClock::now() < until) {
      bool all = true;
      for (const auto& id : ids)
        for (const auto& other : ids) {
          if (other == id || !all) continue;
          nodes[id]->command("reach on-" + other);
          auto a = nodes[id]->answer("reach ");
          all = a && a->back() == '1';
        }
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Publishes "from->to" from every node to every other; how often each arrived.
  std::map<std::string, int> publish_from_everywhere() {
    for (auto& [id, node] : nodes) node->got.clear();
    for (const auto& from : ids)
      for (const auto& to : ids)
        if (to != from) {
          nodes[from]->command("pub on-" + to + " " + from + "->" + to);
          EXPECT_TRUE(nodes[from]->answer("ok"));
        }
    std::map<std::string, int> out;
    for (const auto& to : ids) {
      auto& node = *nodes[to];
      while (node.got.size() < ids.size() - 1 && node.answer("got ", std::chrono::seconds(10))) {
      }
    }
    // A second copy of a publication would travel ahead of a marker that its sender publishes
    // after it on the same routes: once every marker is in, so is any such copy, however slow
    // the machine.
    for (const auto& from : ids)
      for (const auto& to : ids)
        if (to != from) {
          nodes[from]->command("pub on-" + to + " marker:" + from);
          EXPECT_TRUE(nodes[from]->answer("ok"));
        }
    for (const auto& to : ids) {
      auto& node = *nodes[to];
      const auto senders = [&] {
        std::set<std::string> from;
        for (const auto& g : node.got)
          if (g.starts_with("marker:")) from.insert(g);
        return from.size();
      };
      while (senders() < ids.size() - 1 && node.answer("got ", std::chrono::seconds(10))) {
      }
      EXPECT_EQ(senders(), ids.size() - 1) << to;
    }
    for (const auto& to : ids) {
      nodes[to]->command("peers");
      (void)nodes[to]->answer("peers ");
      for (const auto& g : nodes[to]->got)
        if (!g.starts_with("marker:")) ++out[g];
    }
    return out;
  }
  std::map<std::string, int> once_each() const {
    std::map<std::string, int> want;
    for (const auto& from : ids)
      for (const auto& to : ids)
        if (to != from) want[from + "->" + to] = 1;
    return want;
  }

  std::vector<std::string> ids;
  std::map<std::string, std::string> addresses;
  std::map<std::string, std::unique_ptr<NodeProcess>> nodes;
  int next_sub = 100;
};

TEST(ProcessMesh, NodesRouteEveryNameOnceAndAKilledNodeComesBack) {
  for (int n : {3, 5}) {
    SCOPED_TRACE(n);
    ProcessMesh m(n);
    ASSERT_TRUE(m.converged(std::chrono::seconds(30)));
    EXPECT_EQ(m.publish_from_everywhere(), m.once_each());
    if (n != 5) continue;

    const std::string victim = "n2";
    m.nodes[victim]->kill_now();
    m.nodes.erase(victim);
    const auto t0 = SteadyClock::now();
    m.start(victim);
    ASSERT_TRUE(m.converged(std::chrono::seconds(60)));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t0);
    RecordProperty("five_node_converged_after_restart_ms", static_cast<int>(ms.count()));
    std::printf("five-node mesh routes every name again %lld ms after the restart\n",
                static_cast<long long>(ms.count()));
    EXPECT_EQ(m.publish_from_everywhere(), m.once_each()) << "nothing lost, nothing twice";
    for (auto& [id, node] : m.nodes) {
      node->command("peers");
      EXPECT_EQ(node->answer("peers "), "peers 4") << id;
    }
  }
}

}  // namespace
}  // namespace parlanx::fabric::datapath::testing
