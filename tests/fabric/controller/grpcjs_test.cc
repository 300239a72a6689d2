// A control plane written by others (@grpc/grpc-js, interop/controller/control_plane.mjs) drives
// our node: registration, connections and routes created and deleted, reconcile, route and
// connection listings with their batches, and a restart after which the node registers again.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "fabric/controller/controller.h"
#include "fabric/proto/builder.h"
#include "net_test_util.h"
#include "support/datapath_fakes.h"

namespace parlanx::fabric::controller::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ControllerGrpcJs, ControlPlaneDrivesTheNode) {
  net::testing::IoThread io;
  datapath::testing::World world;  // its dialer links the processors below in memory
  auto make = [&](std::string name) {
    auto p = datapath::MessageProcessor::create(io.executor(), rt::system_clock(),
                                                datapath::ProcessorSettings::defaults(name, false));
    // The world's dialer finds processors through this map, so the name is what links go by;
    // "peer" is also handed to the stub below.
    world.nodes[name] = p;
    return p;
  };
  auto node = make("node");
  auto peer = make("peer");

  // 150 local subscriptions, so that the route listing takes two batches.
  auto app = node->register_local_connection(false);
  ASSERT_TRUE(app.has_value());
  io.run([&]() -> asio::awaitable<int> {
    for (int i = 0; i < 150; ++i) {
      proto::MessageBuilder b;
      // The names run from a0 to a149, all different, so they make 150 routes rather than one
      // subscription repeated.
      b.source(proto::Name::from_strings("o", "n", "src"))
          .destination(proto::Name::from_strings("o", "n", "a" + std::to_string(i)));
      auto sending = app->to_datapath.send_message(*b.build_subscribe());
      (void)co_await std::move(sending);
    }
    co_return 0;
  }());

  const std::string src = PARLANX_SOURCE_DIR;
  const auto name = proto::Name::from_strings("org", "ns", "agent");
  // The stub is given the three components of org/ns/agent as numbers worked out here, so both
  // sides use the same values without the script having to derive them.
  test_support::Process stub(
      {"node", src + "/interop/controller/control_plane.mjs", src + "/proto", "node-1", "peer",
       std::to_string(name.name->component_0), std::to_string(name.name->component_1),
       std::to_string(name.name->component_2)},
      src);
  // The stub's first line tells its port, so it has to be read before the client can be
  // configured.
  auto first = stub.next_line();
  ASSERT_TRUE(first && first->starts_with("PORT ")) << (first ? *first : stub.rest());

  ControllerConfig cfg;
  // "PORT " is five characters long, so "PORT 4321" leaves "4321".
  auto cp = config::ClientConfig::with_endpoint("http://127.0.0.1:" + first->substr(5));
  cp.tls_setting.insecure = true;
  cp.backoff = config::fixed_interval::Config{config::Duration::millis(100), 0};
  cfg.clients.push_back(cp);
  // A shared_ptr with an empty owner: it points at the world's dialer but never deletes it, so
  // `world` must outlive the controller.
  std::shared_ptr<datapath::LinkDialer> dialer(std::shared_ptr<void>(), &world.dialer);
  auto made = Controller::create(cfg, "node-1", std::nullopt, node, {}, {}, nullptr, dialer,
                                 Controller::Options{});
  ASSERT_TRUE(made.has_value());
  auto ctl = std::move(*made);
  auto started = io.run(ctl->start());
  ASSERT_TRUE(started.has_value()) << started.error().text();

  // The stub drives the node from its own process while this thread reads its output; the
  // controller works on the io thread meanwhile. The exit status is collected after that.
  const std::string out = stub.rest();
  const int status = stub.finish();
  EXPECT_EQ(status, 0) << out;
  // Exit status 0 alone would not show that a case was skipped, so each one is also looked for by
  // name.
  net::testing::expect_passed(
      out, {"register", "create-connection", "set-route", "route-list-batches", "route-list-link",
            "connection-list", "delete-route", "reconcile", "delete-connection", "reregister",
            "list-after-restart"});

  (void)io.run(ctl->stop());
  ctl.reset();
  // The controller is already gone, so nothing uses the processors while they shut down one after
  // the other.
  io.run([&]() -> asio::awaitable<int> {
    auto a = node->shutdown(1s);
    co_await std::move(a);
    auto b = peer->shutdown(1s);
    co_await std::move(b);
    co_return 0;
  }());
  world.nodes.clear();
}

}  // namespace
}  // namespace parlanx::fabric::controller::testing
