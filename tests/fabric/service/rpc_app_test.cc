// KOVARPC over two fabric services on loopback: the server runs on an application of one node,
// the channel on an application of the other, both through AppRpc. The channel's first call
// brings up its persistent session (route over the link, an MLS session opened by the session
// layer's roles, the handshake awaited); later calls reuse it.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/use_future.hpp>

#include "fabric/rpc/channel.h"
#include "fabric/rpc/server.h"
#include "fabric/service/rpc_app.h"
#include "log/capture.h"
#include "service_fixture.h"

namespace parlanx::fabric::service::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::testing::IoThread;
using net::testing::TempDir;

/// Counts down from the request's first byte to 1, one response each.
class Countdown final : public rpc::ResponseStream {
 public:
  explicit Countdown(int from) : left_(from) {}
  asio::awaitable<std::optional<rpc::RpcResult<proto::Bytes>>> next() override {
    if (left_ <= 0) co_return std::nullopt;
    co_return rpc::RpcResult<proto::Bytes>(proto::Bytes{std::uint8_t(left_--)});
  }

 private:
  int left_;
};

class RpcBetweenServices : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_.emplace();
    transport::testing::make_pki(pki_->path());
    ServiceConfiguration config = ServiceConfiguration::default_config();
    transport::ServerConfig server = transport::testing::tls_server(pki_->path());
    config.dataplane.servers.push_back(server);
    auto b = Service::create(io_.executor(), "rpc-b", std::move(config));
    ASSERT_TRUE(b.has_value());
    b_ = *b;
    auto ran = run_op(io_, b_->run());
    ASSERT_TRUE(ran.has_value()) << render_with_causes(ran.error());
    const std::string address = b_->server_address(server.endpoint).value_or("");
    ASSERT_FALSE(address.empty());

    auto a = Service::create(io_.executor(), "rpc-a", ServiceConfiguration::default_config());
    ASSERT_TRUE(a.has_value());
    a_ = *a;
    config::ClientConfig link = transport::testing::tls_client("https://" + address, pki_->path());
    link.connection_type = config::ConnType::Remote;
    auto conn = io_.run(a_->connect(link));
    ASSERT_TRUE(conn.has_value()) << render_with_causes(conn.error());
    conn_ = *conn;

    // Applications with the session layer's own roles.
    caller_.emplace(create_app(io_, *a_, agent("caller")));
    callee_.emplace(create_app(io_, *b_, agent("callee")));
    // The callee's node reaches the caller back over the link the caller's node opened.
    const auto link_id = a_->processor()->forwarder().get_connection(conn_)->link_id().value();
    std::optional<std::uint64_t> back;
    ASSERT_TRUE(eventually([&] { return (back = b_->processor()->connection_id_by_link_id(link_id)).has_value(); }));
    auto routed = run_op(io_, callee_->app->set_route(caller_->app->name(), *back));
    ASSERT_TRUE(routed.has_value()) << render_with_causes(routed.error());

    server_ = std::make_unique<rpc::RpcServer>(
        std::make_shared<AppRpc>(callee_->app), callee_->app->name(), std::nullopt,
        std::make_shared<rpc::NotificationSource>(std::move(callee_->notices)));
    server_->register_unary("echo", "Say",
                            [](proto::Bytes p, rpc::RpcContext) -> asio::awaitable<rpc::RpcResult<proto::Bytes>> {
                              co_return p;
                            });
    server_->register_unary_stream("echo", "Countdown",
                                   [](proto::Bytes p, rpc::RpcContext)
                                       -> asio::awaitable<rpc::RpcResult<std::unique_ptr<rpc::ResponseStream>>> {
                                     co_return std::unique_ptr<rpc::ResponseStream>(
                                         std::make_unique<Countdown>(p.empty() ? 0 : p[0]));
                                   });
    serving_ = asio::co_spawn(io_.io(), server_->serve(), asio::use_future);
  }

  void TearDown() override {
    channel_.reset();
    if (server_) {
      io_.run(server_->shutdown());
      ASSERT_EQ(serving_.wait_for(10s), std::future_status::ready);
    }
    for (auto* c : {&caller_, &callee_}) {
      if (!*c) continue;
      io_.run([&]() -> asio::awaitable<void> {
        auto closing = (*c)->app->session_layer()->shutdown(1s);
        co_await std::move(closing);
      }());
    }
    server_.reset();
    caller_.reset();
    callee_.reset();
    for (auto* s : {&a_, &b_}) {
      if (!*s) continue;
      auto stopped = run_op(io_, (*s)->shutdown());
      EXPECT_TRUE(stopped.has_value()) << render_with_causes(stopped.error());
    }
  }

  rpc::RpcResult<proto::Bytes> unary(const std::string& method, proto::Bytes request) {
    return io_.run(channel_->unary_call("echo", method, std::move(request), 10s));
  }

  std::vector<rpc::RpcResult<rpc::RpcResponseItem>> stream(const std::string& method,
                                                           proto::Bytes request) {
    return io_.run([&]() -> asio::awaitable<std::vector<rpc::RpcResult<rpc::RpcResponseItem>>> {
      auto call = channel_->streaming_call("echo", method, std::move(request), 10s);
      std::vector<rpc::RpcResult<rpc::RpcResponseItem>> items;
      for (;;) {
        auto taking = call.next();
        auto item = co_await std::move(taking);
        if (!item) break;
        items.push_back(std::move(*item));
      }
      co_return items;
    }());
  }

  std::optional<TempDir> pki_;
  IoThread io_;
  std::shared_ptr<Service> a_, b_;
  std::uint64_t conn_ = 0;
  std::optional<App::Created> caller_, callee_;
  std::unique_ptr<rpc::RpcServer> server_;
  std::future<rpc::RpcResult<void>> serving_;
  std::optional<rpc::RpcChannel> channel_;
};

TEST_F(RpcBetweenServices, CallsShareThePersistentSession) {
  log::ScopedCapture capture;
  channel_.emplace(rpc::RpcChannel::create(std::make_shared<AppRpc>(caller_->app),
                                           callee_->app->name(), conn_));
  auto said = unary("Say", {1, 2, 3});
  ASSERT_TRUE(said.has_value()) << said.error().text();
  EXPECT_EQ(*said, (proto::Bytes{1, 2, 3}));
  EXPECT_EQ(capture.count(log::Level::Debug, "Setting route before creating session"), 1u);
  EXPECT_EQ(capture.count(log::Level::Warn, "Failed to set route"), 0u);
  EXPECT_EQ(capture.count(log::Level::Debug, "Creating persistent session"), 1u);

  auto items = stream("Countdown", {3});
  ASSERT_EQ(items.size(), 3u);
  for (std::size_t i = 0; i < items.size(); ++i) {
    ASSERT_TRUE(items[i].has_value()) << items[i].error().text();
    EXPECT_EQ(items[i]->payload, proto::Bytes{std::uint8_t(3 - i)});
  }
  auto unknown = unary("Missing", {});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code(), rpc::RpcCode::Unimplemented);
  EXPECT_EQ(unknown.error().text(), "Method not found: echo/Missing");
  // Every call went over the one session brought up by the first.
  EXPECT_EQ(capture.count(log::Level::Debug, "Creating persistent session"), 1u);
  EXPECT_EQ(caller_->app->session_layer()->num_sessions(), 1u);
}

}  // namespace
}  // namespace parlanx::fabric::service::testing
