#pragma once
// Two fabric services on loopback joined by a TLS link, an application on each, and a KOVARPC
// server on the callee's application: the ground of the tests of KOVARPC calls between services.
// A test registers its methods in register_methods(); the server then serves them.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fabric/rpc/channel.h"
#include "fabric/rpc/server.h"
#include "fabric/service/rpc_app.h"
#include "service_fixture.h"

namespace parlanx::fabric::service::testing {

class RpcPair : public ::testing::Test {
 protected:
  static constexpr std::chrono::seconds k1s{1}, k10s{10};

  void SetUp() override {
    pki_.emplace();
    transport::testing::make_pki(pki_->path());
    ServiceConfiguration config = ServiceConfiguration::default_config();
    transport::ServerConfig server = transport::testing::tls_server(pki_->path());
    config.dataplane.servers.push_back(server);
    ServiceOptions callee_options;
    callee_options.clock = clock_;
    auto b = Service::create(io_.executor(), "rpc-b", std::move(config), std::move(callee_options));
    ASSERT_TRUE(b.has_value());
    b_ = *b;
    auto ran = run_op(io_, b_->run());
    ASSERT_TRUE(ran.has_value()) << render_with_causes(ran.error());
    const std::string address = b_->server_address(server.endpoint).value_or("");
    ASSERT_FALSE(address.empty());

    ServiceOptions caller_options;
    caller_options.clock = clock_;
    auto a = Service::create(io_.executor(), "rpc-a", ServiceConfiguration::default_config(),
                             std::move(caller_options));
    ASSERT_TRUE(a.has_value());
    a_ = *a;
    config::ClientConfig link = transport::testing::tls_client("https://" + address, pki_->path());
    link.connection_type = link_type_;
    auto conn = io_.run(a_->connect(link));
    ASSERT_TRUE(conn.has_value()) << render_with_causes(conn.error());
    conn_ = *conn;

    // Applications with the session layer's own roles.
    caller_.emplace(create_app(io_, *a_, agent("caller")));
    callee_.emplace(create_app(io_, *b_, agent("callee")));
    // The callee's node reaches the caller back over the link the caller's node opened.
    const auto link_id = a_->processor()->forwarder().get_connection(conn_)->link_id().value();
    std::optional<std::uint64_t> back;
    ASSERT_TRUE(eventually(
        [&] { return (back = b_->processor()->connection_id_by_link_id(link_id)).has_value(); }));
    back_ = *back;
    auto routed = run_op(io_, callee_->app->set_route(caller_->app->name(), *back));
    ASSERT_TRUE(routed.has_value()) << render_with_causes(routed.error());

    server_ = std::make_unique<rpc::RpcServer>(
        std::make_shared<AppRpc>(callee_->app), callee_->app->name(), std::nullopt,
        std::make_shared<rpc::NotificationSource>(std::move(callee_->notices)));
    register_methods();
    serving_ = boost::asio::co_spawn(io_.io(), server_->serve(), boost::asio::use_future);
  }

  /// register_methods registers the server's methods before it serves.
  virtual void register_methods() = 0;

  void TearDown() override {
    channel_.reset();
    if (server_) {
      io_.run(server_->shutdown());
      ASSERT_EQ(serving_.wait_for(k10s), std::future_status::ready);
    }
    for (auto* c : {&caller_, &callee_}) {
      if (!*c) continue;
      io_.run([&]() -> boost::asio::awaitable<void> {
        auto closing = (*c)->app->session_layer()->shutdown(k1s);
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

  // The clock of both services (null: the system clock; virtual_clock_ outlives them), and the
  // kind of the caller's link.
  rt::VirtualClock virtual_clock_;
  rt::Clock* clock_ = nullptr;
  config::ConnType link_type_ = config::ConnType::Remote;
  std::optional<net::testing::TempDir> pki_;
  net::testing::IoThread io_;
  std::shared_ptr<Service> a_, b_;
  std::uint64_t conn_ = 0;
  std::uint64_t back_ = 0;  // the callee's node's end of the link
  std::optional<App::Created> caller_, callee_;
  std::unique_ptr<rpc::RpcServer> server_;
  std::future<rpc::RpcResult<void>> serving_;
  std::optional<rpc::RpcChannel> channel_;
};

}  // namespace parlanx::fabric::service::testing
