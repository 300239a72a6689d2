// Two fabric services on loopback, joined by a gRPC link over TLS: an application on each,
// routes both ways, a session message from one application to the other, subscriptions made
// and withdrawn, the link disconnected, and both services shut down with nothing left running.
// The same message over a WebSocket link, with the services' own WebSocket server and dialer.
#include <gtest/gtest.h>

#include "fabric/proto/builder.h"
#include "log/capture.h"
#include "service_fixture.h"

namespace parlanx::fabric::service::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::testing::IoThread;
using net::testing::TempDir;

class TwoServices : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TempDir;
    transport::testing::make_pki(pki_->path());
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static const std::filesystem::path& pki() { return pki_->path(); }

  /// start_b: node b with one TLS data-plane server, run; its address.
  std::string start_b() {
    ServiceConfiguration config = ServiceConfiguration::default_config();
    transport::ServerConfig server = transport::testing::tls_server(pki());
    endpoint_ = server.endpoint;
    config.dataplane.servers.push_back(server);
    auto created = Service::create(io_.executor(), "node-b", std::move(config));
    EXPECT_TRUE(created.has_value());
    b_ = *created;
    auto ran = run_op(io_, b_->run());
    EXPECT_TRUE(ran.has_value()) << render_with_causes(ran.error());
    return b_->server_address(endpoint_).value_or("");
  }

  /// exchange: routes both ways between `from` (on node a, whose link to b is `conn`) and
  /// `to` (on node b), a session at each end, and `text` sent from one to the other; the text
  /// received ("" when nothing arrived).
  std::string exchange(App& from, App& to, std::uint64_t conn, const std::string& text) {
    const proto::Name alice = from.name(), bob = to.name();
    if (!run_op(io_, from.set_route(bob, conn)).has_value()) return "";
    const auto link_id = a_->processor()->forwarder().get_connection(conn)->link_id().value();
    std::optional<std::uint64_t> back;
    if (!eventually([&] {
          return (back = b_->processor()->connection_id_by_link_id(link_id)).has_value();
        }))
      return "";
    auto routed = run_op(io_, to.set_route(alice, *back));
    EXPECT_TRUE(routed.has_value()) << render_with_causes(routed.error());

    session::SessionConfig sc;
    sc.session_type = proto::SessionType::PointToPoint;
    sc.interval = 200ms;
    sc.max_retries = 5;
    auto open = [&](App& app, const proto::Name& self, const proto::Name& peer) {
      return io_.run([&]() -> asio::awaitable<std::optional<session::AppSessionHandle>> {
        auto h = app.session_layer()->insert_session(sc, self, peer, peer, 42);
        if (!h) co_return std::nullopt;
        co_return std::move(*h);
      }());
    };
    auto from_a = open(from, alice, bob);
    auto to_b = open(to, bob, alice);
    if (!from_a || !to_b) return "";
    auto sender = from_a->controller.lock();
    if (!sender) return "";
    auto acked = io_.run([&]() -> asio::awaitable<session::SessionResult<void>> {
      auto publishing = sender->publish(bob, proto::Bytes(text.begin(), text.end()));
      auto published = co_await std::move(publishing);
      if (!published) co_return std::unexpected(published.error());
      auto waiting = published->wait();
      co_return co_await std::move(waiting);
    }());
    EXPECT_TRUE(acked.has_value()) << acked.error().text();
    auto got = io_.run([&]() -> asio::awaitable<std::optional<session::AppItem>> {
      auto receiving = to_b->rx.recv();
      co_return co_await std::move(receiving);
    }());
    if (!got || !got->has_value()) return "";
    const auto& payload = (*got)->get_payload();
    if (!payload.has_value()) return "";
    const auto* blob = std::get_if<proto::ApplicationPayload>(&payload->content_type);
    if (blob == nullptr) return "";
    return std::string(blob->blob.begin(), blob->blob.end());
  }

  /// stop_all: the applications' layers, the applications, then both services shut down.
  void stop_all(std::initializer_list<App::Created*> apps) {
    for (App::Created* c : apps) {
      io_.run([&]() -> asio::awaitable<void> {
        auto closing = c->app->session_layer()->shutdown(1s);
        co_await std::move(closing);
      }());
      c->app.reset();
    }
    for (auto* s : {&a_, &b_}) {
      auto stopped = run_op(io_, (*s)->shutdown());
      EXPECT_TRUE(stopped.has_value()) << render_with_causes(stopped.error());
    }
  }

  static inline TempDir* pki_ = nullptr;
  IoThread io_;
  std::string endpoint_;
  std::shared_ptr<Service> a_, b_;
};

TEST_F(TwoServices, ApplicationsExchangeASessionMessageOverATlsLink) {
  log::ScopedCapture capture;
  const std::string address = start_b();
  ASSERT_FALSE(address.empty());
  EXPECT_EQ(capture.count(log::Level::Info, "dataplane server started"), 1u);

  auto a = Service::create(io_.executor(), "node-a", ServiceConfiguration::default_config());
  ASSERT_TRUE(a.has_value());
  a_ = *a;
  config::ClientConfig link = transport::testing::tls_client("https://" + address, pki());
  link.connection_type = config::ConnType::Remote;
  link.require_header_mac = true;
  auto conn = io_.run(a_->connect(link));
  ASSERT_TRUE(conn.has_value()) << render_with_causes(conn.error());
  EXPECT_EQ(a_->client_connection(link.endpoint), *conn);
  auto connected = capture.find("client connected");
  ASSERT_TRUE(connected.has_value());
  EXPECT_EQ(connected->field("service_id"), "kova/node-a");
  EXPECT_EQ(connected->field("conn_id"), std::to_string(*conn));
  // The same endpoint twice is refused before anything is dialled.
  auto again = io_.run(a_->connect(link));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "client already connected: " + link.endpoint);

  App::Created at_a = create_app(io_, *a_, agent("alice"), known_peer_roles());
  App::Created at_b = create_app(io_, *b_, agent("bob"), known_peer_roles());
  // Applications are addressed by their names with the identifier of their identity.
  EXPECT_NE(at_a.app->name().id(), agent("alice").id());
  ASSERT_TRUE(eventually([&] {
    return capture.count(log::Level::Debug, "initial self-subscription confirmed") == 2;
  }));

  EXPECT_EQ(exchange(*at_a.app, *at_b.app, *conn, "hello over the fabric"),
            "hello over the fabric");

  // A further name subscribed on b, withdrawn, and withdrawn again (nothing left to send).
  const proto::Name carol = agent("carol");
  ASSERT_TRUE(run_op(io_, at_b.app->subscribe(carol, std::nullopt)).has_value());
  ASSERT_TRUE(run_op(io_, at_b.app->unsubscribe(carol, std::nullopt)).has_value());
  ASSERT_TRUE(run_op(io_, at_b.app->unsubscribe(carol, std::nullopt)).has_value());
  EXPECT_EQ(capture.count(log::Level::Warn, "no subscription_id found, skipping unsubscribe"), 1u);

  // The link closed; once its task has cleaned up, a second disconnect of it finds nothing.
  ASSERT_TRUE(a_->disconnect(*conn).has_value());
  EXPECT_FALSE(a_->client_connection(link.endpoint).has_value());
  ASSERT_TRUE(
      eventually([&] { return a_->processor()->forwarder().get_connection(*conn) == nullptr; }));
  auto twice = a_->disconnect(*conn);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().text(), "datapath error");

  stop_all({&at_a, &at_b});
  EXPECT_EQ(capture.count(log::Level::Info, "stopping server"), 1u);
  auto second = run_op(io_, b_->shutdown());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(render_with_causes(second.error()),
            "datapath error\nCaused by:\n  -> data path is already closed");
  EXPECT_EQ(a_->processor()->num_tasks(), 0u);
  EXPECT_EQ(b_->processor()->num_tasks(), 0u);
}

TEST_F(TwoServices, ApplicationsExchangeASessionMessageOverAWebSocketLink) {
  log::ScopedCapture capture;
  ServiceConfiguration config = ServiceConfiguration::default_config();
  transport::ServerConfig server = transport::testing::plain_server();
  server.endpoint = "ws://127.0.0.1:0/dataplane";
  server.require_header_mac = false;
  config.dataplane.servers.push_back(server);
  auto b = Service::create(io_.executor(), "ws-b", std::move(config));
  ASSERT_TRUE(b.has_value());
  b_ = *b;
  auto ran = run_op(io_, b_->run());
  ASSERT_TRUE(ran.has_value()) << render_with_causes(ran.error());
  const auto address = b_->server_address(server.endpoint);
  ASSERT_TRUE(address.has_value());

  auto a = Service::create(io_.executor(), "ws-a", ServiceConfiguration::default_config());
  ASSERT_TRUE(a.has_value());
  a_ = *a;
  config::ClientConfig link = transport::testing::plain_client("ws://" + *address + "/dataplane");
  link.connection_type = config::ConnType::Remote;
  auto conn = io_.run(a_->connect(link));
  ASSERT_TRUE(conn.has_value()) << render_with_causes(conn.error());

  App::Created at_a = create_app(io_, *a_, agent("walter"), known_peer_roles());
  App::Created at_b = create_app(io_, *b_, agent("wendy"), known_peer_roles());
  ASSERT_TRUE(eventually([&] {
    return capture.count(log::Level::Debug, "initial self-subscription confirmed") == 2;
  }));
  EXPECT_EQ(exchange(*at_a.app, *at_b.app, *conn, "hello over a websocket"),
            "hello over a websocket");
  stop_all({&at_a, &at_b});
  EXPECT_EQ(a_->processor()->num_tasks(), 0u);
  EXPECT_EQ(b_->processor()->num_tasks(), 0u);
}

}  // namespace
}  // namespace parlanx::fabric::service::testing
