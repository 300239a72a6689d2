// KOVARPC over point-to-point sessions with MLS: two applications on two message processors,
// each session layer with the moderator and participant roles. The channel's persistent session
// is created by the session layer (discovery, join, welcome); the server learns of it from its
// application's notifications. Everything runs on one virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <ostream>

#include <boost/asio/detached.hpp>

#include "fabric/rpc/app.h"
#include "fabric/rpc/channel.h"
#include "fabric/rpc/server.h"
#include "fabric/session/session_layer.h"
#include "fabric/session/session_moderator.h"
#include "fabric/session/session_participant.h"
#include "log/capture.h"
#include "support/app_pump.h"
#include "support/datapath_fakes.h"
#include "support/heap_figures.h"
#include "support/session_identity_fakes.h"

namespace parlanx::fabric::rpc {
namespace mls_tests {

namespace asio = boost::asio;
namespace dp = datapath;
using namespace std::chrono_literals;

// MlsApp: an application whose persistent sessions the session layer creates, with MLS.
class MlsApp final : public RpcApp {
 public:
  MlsApp(dp::testing::World& world, const std::shared_ptr<dp::MessageProcessor>& node,
         std::string_view who)
      : world_(world), name_(proto::Name::from_strings("org", "ns", who)) {
    auto conn = node->register_local_connection(false);
    EXPECT_TRUE(conn.has_value());
    auto [tx, rx] = rt::bounded_channel<session::AppNotice>(session::kAppNotifyCapacity);
    source_ = std::make_shared<NotificationSource>(std::move(rx));
    session::LayerOptions options;
    options.clock = &world.clock;
    options.roles =
        session::RoleFactories{session::make_session_moderator, session::make_session_participant};
    auto created = session::SessionLayer::create(
        world.io.get_executor(), name_,
        std::make_shared<session::testing::TestProvider>(std::string(who)),
        std::make_shared<session::testing::TestVerifier>(), conn->conn_id, conn->to_datapath,
        std::move(tx), session::SessionDirection::Bidirectional, "", std::nullopt, false,
        std::move(options));
    layer_ = std::move(created.layer);
    // The app speaks under the name its identity gives, as a service's app does: members of an
    // MLS group refuse a source that is not the member that sealed the message.
    name_ = std::move(created.local_name);
    asio::co_spawn(world.io,
                   session::testing::pump_to_layer(std::move(conn->from_datapath), layer_),
                   asio::detached);
  }

  const proto::Name& name() const override { return name_; }
  asio::any_io_executor executor() const override { return world_.io.get_executor(); }
  rt::Clock& clock() const override { return world_.clock; }
  std::shared_ptr<session::SessionLayer> session_layer() const override { return layer_; }
  asio::awaitable<std::expected<void, AppError>> subscribe(const proto::Name&,
                                                           std::optional<std::uint64_t>) override {
    co_return std::expected<void, AppError>{};  // subscribed by the fixture
  }
  asio::awaitable<std::expected<void, AppError>> set_route(const proto::Name&,
                                                           std::uint64_t) override {
    co_return std::expected<void, AppError>{};
  }
  asio::awaitable<RpcResult<session::AppSessionHandle>> create_persistent_session(
      std::optional<std::uint64_t> connection, proto::Name remote,
      proto::SessionType type) override {
    return create_persistent_session_on(*this, connection, std::move(remote), type);
  }
  asio::awaitable<session::SessionResult<void>> invite_participant(
      std::shared_ptr<session::SessionController> session, const proto::Name& member) override {
    return invite_participant_on(session, member);
  }

  std::shared_ptr<NotificationSource> source() const { return source_; }

 private:
  dp::testing::World& world_;
  proto::Name name_;
  std::shared_ptr<NotificationSource> source_;
  std::shared_ptr<session::SessionLayer> layer_;
};

class RpcOverMls : public ::testing::Test {
 protected:
  RpcOverMls() {
    a_ = world_.add("a");
    b_ = world_.add("b");
    auto link = world_.connect(a_, "b");
    EXPECT_TRUE(link.has_value());
    a_to_b_ = *link;
    auto link_id = a_->forwarder().get_connection(a_to_b_)->link_id().value();
    b_to_a_ = *b_->connection_id_by_link_id(link_id);
  }
  ~RpcOverMls() override {
    for (MlsApp* app : {alice_.get(), bob_.get(), carol_.get()}) {
      if (!app) continue;
      bool done = false;
      asio::co_spawn(
          world_.io,
          [&]() -> asio::awaitable<void> {
            auto stopping = app->session_layer()->shutdown(1s);
            co_await std::move(stopping);
            done = true;
          },
          asio::detached);
      settle(2s);
      EXPECT_TRUE(done);
    }
  }

  std::shared_ptr<MlsApp> attach(const std::shared_ptr<dp::MessageProcessor>& node,
                                 std::string_view who) {
    auto app = std::make_shared<MlsApp>(world_, node, who);
    world_.run();
    const bool on_a = node == a_;
    auto router = router_for(!on_a);
    for (const proto::Name& n :
         {app->name(), proto::Name::with_id(app->name(), app->session_layer()->identity_id())}) {
      subscribe(app->session_layer()->subscription_manager(), n, std::nullopt, app.get());
      subscribe(*router, n, on_a ? b_to_a_ : a_to_b_, nullptr);
    }
    return app;
  }

  // router_for: a subscription manager on the node (a or b) that routes towards the other.
  std::shared_ptr<session::SubscriptionManager> router_for(bool on_a) {
    auto& slot = on_a ? a_router_ : b_router_;
    if (slot) return slot;
    auto p = on_a ? a_ : b_;
    auto conn = p->register_local_connection(false);
    EXPECT_TRUE(conn.has_value());
    slot = std::make_shared<session::SubscriptionManager>(conn->to_datapath);
    asio::co_spawn(
        world_.io,
        [m = *slot, rx = std::move(conn->from_datapath)]() mutable -> asio::awaitable<void> {
          for (;;) {
            auto receiving = rx.recv();
            auto item = co_await std::move(receiving);
            if (!item) co_return;
            if (!item->has_value()) continue;
            if (auto* ack = std::get_if<proto::SubscriptionAck>(&(**item).message_type))
              m.on_subscription_ack(*ack);
          }
        },
        asio::detached);
    world_.run();
    return slot;
  }

  void subscribe(const session::SubscriptionManager& m, const proto::Name& name,
                 std::optional<std::uint64_t> via, MlsApp* local) {
    std::optional<bool> acked;
    asio::co_spawn(
        world_.io,
        [&]() -> asio::awaitable<void> {
          auto sending =
              via ? m.add_route(name, name, *via) : m.add_subscription(name, name, std::nullopt);
          auto sent = co_await std::move(sending);
          if (!sent) {
            acked = false;
            co_return;
          }
          auto waited =
              session::SubscriptionManager::wait_for_ack(std::move(sent->second), world_.clock);
          auto r = co_await std::move(waited);
          if (r && local) local->session_layer()->add_app(name, sent->first);
          acked = r.has_value();
        },
        asio::detached);
    world_.run();
    ASSERT_EQ(acked, std::optional<bool>(true));
  }

  void settle(rt::Duration total = 1s) {
    for (rt::Duration t{}; t < total; t += 50ms) {
      world_.run();
      world_.advance(50ms);
    }
    world_.run();
  }

  // relink joins the two nodes by a new link and routes the apps' names over it (an app on a
  // is reached from b over the link, and the other way round).
  void relink(const std::vector<std::pair<MlsApp*, bool>>& apps_on_a) {
    auto link = world_.connect(a_, "b");
    ASSERT_TRUE(link.has_value());
    a_to_b_ = *link;
    auto link_id = a_->forwarder().get_connection(a_to_b_)->link_id().value();
    b_to_a_ = *b_->connection_id_by_link_id(link_id);
    for (auto [app, on_a] : apps_on_a) {
      auto router = router_for(!on_a);
      for (const proto::Name& n :
           {app->name(), proto::Name::with_id(app->name(), app->session_layer()->identity_id())})
        subscribe(*router, n, on_a ? b_to_a_ : a_to_b_, nullptr);
    }
  }

  // spawn_call starts a unary call; its result lands in the returned slot.
  std::shared_ptr<std::optional<RpcResult<proto::Bytes>>> spawn_call(const RpcChannel& channel,
                                                                     std::string method,
                                                                     rt::Duration timeout) {
    auto out = std::make_shared<std::optional<RpcResult<proto::Bytes>>>();
    asio::co_spawn(
        world_.io,
        [out, call = channel.unary_call("svc", std::move(method), {}, timeout)]() mutable
        -> asio::awaitable<void> { out->emplace(co_await std::move(call)); },
        asio::detached);
    return out;
  }

  // spawn_stream reads a streaming call to its end; its items land in the returned record.
  struct StreamRecord {
    std::vector<RpcResult<RpcResponseItem>> items;
    bool ended = false;
  };
  std::shared_ptr<StreamRecord> spawn_stream(const RpcChannel& channel, std::string method,
                                             rt::Duration timeout) {
    auto out = std::make_shared<StreamRecord>();
    asio::co_spawn(
        world_.io,
        [out, s = channel.streaming_call("svc", std::move(method), {},
                                         timeout)]() mutable -> asio::awaitable<void> {
          for (;;) {
            auto taking = s.next();
            auto item = co_await std::move(taking);
            if (!item) break;
            out->items.push_back(std::move(*item));
          }
          out->ended = true;
        },
        asio::detached);
    return out;
  }

  // settle_until runs the world in 1 s steps until `done` holds or `limit` has passed; the time
  // it took.
  template <class Done>
  rt::Duration settle_until(Done done, rt::Duration limit) {
    rt::Duration t{};
    while (!done() && t < limit) {
      settle(1s);
      t += 1s;
    }
    return t;
  }

  // session_used: the session id the server sees for a "Session" call on `channel` (0: the call
  // failed).
  std::uint32_t session_used(const RpcChannel& channel) {
    auto r = await(channel.unary_call("svc", "Session", {}, 30s), 30s);
    EXPECT_TRUE(r && r->has_value()) << (r ? r->error().text() : "no answer");
    if (!r || !r->has_value()) return 0;
    return std::uint32_t(std::stoul(std::string((*r)->begin(), (*r)->end())));
  }

  // stop shuts `server` down, within 30 s.
  void stop(RpcServer& server) {
    auto stopping = await(
        [&server]() -> asio::awaitable<bool> {
          auto down = server.shutdown();
          co_await std::move(down);
          co_return true;
        }(),
        30s);
    EXPECT_TRUE(stopping.has_value());
  }

  template <class T>
  std::optional<T> await(asio::awaitable<T> op, rt::Duration within = 10s) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(
        world_.io,
        [out, t = std::move(op)]() mutable -> asio::awaitable<void> {
          auto running = std::move(t);
          out->emplace(co_await std::move(running));
        },
        asio::detached);
    for (rt::Duration t{}; t < within && !*out; t += 100ms) settle(100ms);
    return std::move(*out);
  }

  dp::testing::World world_;
  std::shared_ptr<dp::MessageProcessor> a_, b_;
  std::uint64_t a_to_b_ = 0, b_to_a_ = 0;
  std::shared_ptr<session::SubscriptionManager> a_router_, b_router_;
  std::shared_ptr<MlsApp> alice_, bob_, carol_;
};

// serve_who: a server on `app` answering "Who" with its name and "Fail" with NotFound.
std::unique_ptr<RpcServer> serve_who(asio::io_context& io, const std::shared_ptr<MlsApp>& app) {
  auto server = std::make_unique<RpcServer>(app, app->name(), std::nullopt, app->source());
  const std::string me = app->name().to_string();
  server->register_unary(
      "svc", "Who", [me](proto::Bytes, RpcContext) -> asio::awaitable<RpcResult<proto::Bytes>> {
        co_return proto::Bytes(me.begin(), me.end());
      });
  server->register_unary(
      "svc", "Fail", [me](proto::Bytes, RpcContext) -> asio::awaitable<RpcResult<proto::Bytes>> {
        co_return std::unexpected(RpcError::rpc(RpcCode::NotFound, "gone from " + me));
      });
  asio::co_spawn(
      io,
      [s = server.get()]() -> asio::awaitable<void> {
        auto serving = s->serve();
        (void)co_await std::move(serving);
      },
      asio::detached);
  return server;
}

// A server with "Session" (the call's session id), "Slow" (an hour) and "Ticks" (one item every
// 10 s, for ever).
std::unique_ptr<RpcServer> serve_long(dp::testing::World& world,
                                      const std::shared_ptr<MlsApp>& app) {
  auto server = std::make_unique<RpcServer>(app, app->name(), std::nullopt, app->source());
  server->register_unary(
      "svc", "Session", [](proto::Bytes, RpcContext c) -> asio::awaitable<RpcResult<proto::Bytes>> {
        co_return proto::Bytes(c.session_id.begin(), c.session_id.end());
      });
  server->register_unary(
      "svc", "Slow",
      [&world](proto::Bytes, RpcContext) -> asio::awaitable<RpcResult<proto::Bytes>> {
        auto sleeping = world.clock.sleep_for(1h);
        co_await std::move(sleeping);
        co_return proto::Bytes{};
      });
  server->register_unary_stream(
      "svc", "Ticks",
      [&world](proto::Bytes,
               RpcContext) -> asio::awaitable<RpcResult<std::unique_ptr<ResponseStream>>> {
        class Ticks final : public ResponseStream {
         public:
          explicit Ticks(rt::Clock& clock) : clock_(clock) {}
          asio::awaitable<std::optional<RpcResult<proto::Bytes>>> next() override {
            if (i_++ > 0) {
              auto sleeping = clock_.sleep_for(10s);
              co_await std::move(sleeping);
            }
            co_return RpcResult<proto::Bytes>(proto::Bytes{std::uint8_t(i_)});
          }

         private:
          rt::Clock& clock_;
          int i_ = 0;
        };
        co_return std::unique_ptr<ResponseStream>(std::make_unique<Ticks>(world.clock));
      });
  asio::co_spawn(
      world.io,
      [s = server.get()]() -> asio::awaitable<void> {
        auto serving = s->serve();
        (void)co_await std::move(serving);
      },
      asio::detached);
  return server;
}

TEST_F(RpcOverMls, UnaryAndStreamingCalls) {
  alice_ = attach(a_, "alice");
  bob_ = attach(b_, "bob");
  RpcServer server(bob_, bob_->name(), std::nullopt, bob_->source());
  server.register_unary(
      "svc", "Echo",
      [](proto::Bytes p, RpcContext) -> asio::awaitable<RpcResult<proto::Bytes>> { co_return p; });
  server.register_unary(
      "svc", "Fail", [](proto::Bytes, RpcContext) -> asio::awaitable<RpcResult<proto::Bytes>> {
        co_return std::unexpected(RpcError::rpc(RpcCode::PermissionDenied, "not you"));
      });
  server.register_unary("svc", "Session",
                        [](proto::Bytes, RpcContext c) -> asio::awaitable<RpcResult<proto::Bytes>> {
                          co_return proto::Bytes(c.session_id.begin(), c.session_id.end());
                        });
  server.register_unary(
      "svc", "Slow", [this](proto::Bytes, RpcContext) -> asio::awaitable<RpcResult<proto::Bytes>> {
        auto sleeping = world_.clock.sleep_for(1h);
        co_await std::move(sleeping);
        co_return proto::Bytes{};
      });
  server.register_unary_stream(
      "svc", "Three",
      [](proto::Bytes, RpcContext) -> asio::awaitable<RpcResult<std::unique_ptr<ResponseStream>>> {
        class Three final : public ResponseStream {
         public:
          asio::awaitable<std::optional<RpcResult<proto::Bytes>>> next() override {
            if (i_ == 3) co_return std::nullopt;
            co_return RpcResult<proto::Bytes>(proto::Bytes{std::uint8_t('a' + i_++)});
          }

         private:
          int i_ = 0;
        };
        co_return std::unique_ptr<ResponseStream>(std::make_unique<Three>());
      });
  auto served = std::make_shared<std::optional<RpcResult<void>>>();
  asio::co_spawn(
      world_.io,
      [&server, served]() -> asio::awaitable<void> {
        auto serving = server.serve();
        served->emplace(co_await std::move(serving));
      },
      asio::detached);
  settle(100ms);

  auto channel = RpcChannel::create(alice_, bob_->name(), std::nullopt);
  auto echoed = await(channel.unary_call("svc", "Echo", proto::Bytes{'h', 'i'}, 30s));
  ASSERT_TRUE(echoed.has_value()) << "no answer";
  ASSERT_TRUE(echoed->has_value()) << echoed->error().text();
  EXPECT_EQ(**echoed, (proto::Bytes{'h', 'i'}));
  auto failed = await(channel.unary_call("svc", "Fail", {}, 30s));
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(failed->has_value());
  EXPECT_EQ(failed->error().code(), RpcCode::PermissionDenied);
  EXPECT_EQ(failed->error().text(), "not you");
  auto again = await(channel.unary_call("svc", "Echo", proto::Bytes{'2'}, 30s));
  ASSERT_TRUE(again && again->has_value());

  // The session the calls ride on is sealed with MLS on both ends.
  auto sid = await(channel.unary_call("svc", "Session", {}, 30s));
  ASSERT_TRUE(sid && sid->has_value());
  const auto id = std::uint32_t(std::stoul(std::string((*sid)->begin(), (*sid)->end())));
  auto on_bob = bob_->session_layer()->session(id);
  auto on_alice = alice_->session_layer()->session(id);
  ASSERT_TRUE(on_bob && on_alice);
  EXPECT_TRUE(on_bob->config().mls.has_value());
  EXPECT_TRUE(on_alice->config().mls.has_value());

  auto streamed = await([&]() -> asio::awaitable<std::vector<proto::Bytes>> {
    std::vector<proto::Bytes> items;
    auto s = channel.streaming_call("svc", "Three", {}, 30s);
    for (;;) {
      auto taking = s.next();
      auto item = co_await std::move(taking);
      if (!item || !*item) break;
      items.push_back((*item)->payload);
    }
    co_return items;
  }());
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(*streamed, (std::vector<proto::Bytes>{{'a'}, {'b'}, {'c'}}));

  auto late = await(channel.unary_call("svc", "Slow", {}, 5s), 10s);
  ASSERT_TRUE(late.has_value());
  ASSERT_FALSE(late->has_value());
  EXPECT_EQ(late->error().text(), "Client deadline exceeded while receiving response");
  auto expired = await(
      channel.unary_call("svc", "Slow", {}, 60s, proto::MetadataMap{{"kovarpc-timeout", "0"}}));
  ASSERT_TRUE(expired.has_value());
  ASSERT_FALSE(expired->has_value());
  EXPECT_EQ(expired->error().text(), "Deadline exceeded");

  auto stopping = await([&]() -> asio::awaitable<bool> {
    auto s = server.shutdown();
    co_await std::move(s);
    co_return true;
  }());
  EXPECT_TRUE(stopping.has_value());
  settle(100ms);
  ASSERT_TRUE(served->has_value());
  EXPECT_TRUE((*served)->has_value());
}

// A group channel invites its members into one MLS group session; a call reaches every member's
// server and ends once each has answered, responses tagged with the member, errors with it as
// their origin.
TEST_F(RpcOverMls, GroupCallReachesEveryMember) {
  alice_ = attach(a_, "alice");
  bob_ = attach(b_, "bob");
  carol_ = attach(b_, "carol");
  auto bob_server = serve_who(world_.io, bob_);
  auto carol_server = serve_who(world_.io, carol_);
  settle(100ms);
  auto channel =
      RpcChannel::new_with_members(alice_, {bob_->name(), carol_->name()}, true, std::nullopt);
  ASSERT_TRUE(channel.has_value());
  auto collect = [&](std::string method) {
    return await(
        [&, method]() -> asio::awaitable<std::vector<RpcResult<RpcResponseItem>>> {
          std::vector<RpcResult<RpcResponseItem>> items;
          auto s = channel->streaming_call("svc", method, {}, 30s);
          for (;;) {
            auto taking = s.next();
            auto item = co_await std::move(taking);
            if (!item) break;
            items.push_back(std::move(*item));
          }
          co_return items;
        }(),
        40s);
  };
  auto who = collect("Who");
  ASSERT_TRUE(who.has_value());
  std::vector<std::string> answers;
  for (auto& item : *who) {
    ASSERT_TRUE(item.has_value()) << item.error().text();
    answers.emplace_back(item->payload.begin(), item->payload.end());
  }
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers,
            (std::vector<std::string>{bob_->name().to_string(), carol_->name().to_string()}));

  auto failed = collect("Fail");
  ASSERT_TRUE(failed.has_value());
  ASSERT_EQ(failed->size(), 2u);
  for (auto& item : *failed) {
    ASSERT_FALSE(item.has_value());
    const auto* m = std::get_if<RpcError::MulticastRpc>(&item.error().kind);
    ASSERT_NE(m, nullptr) << item.error().text();
    EXPECT_EQ(m->code, RpcCode::NotFound);
    EXPECT_TRUE(m->message.starts_with("gone from "));
  }
  for (auto* s : {bob_server.get(), carol_server.get()}) stop(*s);
}

}  // namespace mls_tests
}  // namespace parlanx::fabric::rpc

namespace parlanx::fabric::rpc {
namespace mls_tests {

// A link cut under a running call and a running stream: the caller's moderator misses the
// server's heartbeats and both fail with Unavailable well before their deadlines; the server's
// participant misses the caller's twice over and ends its session (nothing held); over a new
// link the next call opens a new session.
TEST_F(RpcOverMls, LinkCutFailsCallsInFlightAndTheNextCallOpensANewSession) {
  log::ScopedCapture capture;
  alice_ = attach(a_, "alice");
  bob_ = attach(b_, "bob");
  auto server = serve_long(world_, bob_);
  settle(100ms);
  // What the layers run with no session: their own loops.
  const std::size_t alice_tasks = alice_->session_layer()->num_tasks();
  const std::size_t bob_tasks = bob_->session_layer()->num_tasks();
  auto channel = RpcChannel::create(alice_, bob_->name(), std::nullopt);
  const std::uint32_t old_session = session_used(channel);
  ASSERT_NE(old_session, 0u);
  auto slow = spawn_call(channel, "Slow", 3h);
  auto ticks = spawn_stream(channel, "Ticks", 3h);
  settle(2s);
  ASSERT_FALSE(slow->has_value());
  ASSERT_FALSE(ticks->items.empty());
  ASSERT_EQ(bob_->session_layer()->num_sessions(), 1u);

  ASSERT_TRUE(a_->disconnect(a_to_b_).has_value());
  const auto took = settle_until([&] { return slow->has_value() && ticks->ended; }, 120s);
  EXPECT_LE(took, 45s);
  ASSERT_TRUE(slow->has_value());
  ASSERT_FALSE((*slow)->has_value());
  EXPECT_EQ((*slow)->error().code(), RpcCode::Unavailable) << (*slow)->error().text();
  EXPECT_EQ(
      (*slow)->error().text(),
      "Peer " +
          proto::Name::with_id(bob_->name(), bob_->session_layer()->identity_id()).to_string() +
          " is unavailable");
  ASSERT_TRUE(ticks->ended);
  ASSERT_FALSE(ticks->items.back().has_value());
  EXPECT_EQ(ticks->items.back().error().code(), RpcCode::Unavailable);
  // Both sides let the session go: the caller closed it, the server's participant ended it.
  settle_until(
      [&] {
        return bob_->session_layer()->num_sessions() == 0 &&
               alice_->session_layer()->num_sessions() == 0;
      },
      120s);
  EXPECT_EQ(bob_->session_layer()->num_sessions(), 0u);
  EXPECT_EQ(alice_->session_layer()->num_sessions(), 0u);
  // Nothing of the lost session runs on: no processing loop, timer, dispatcher or handler, and
  // no session waits for a welcome.
  settle_until(
      [&] {
        return alice_->session_layer()->num_tasks() == alice_tasks &&
               bob_->session_layer()->num_tasks() == bob_tasks && channel.num_tasks() == 0 &&
               server->num_running_calls() == 0;
      },
      60s);
  EXPECT_EQ(alice_->session_layer()->num_tasks(), alice_tasks);
  EXPECT_EQ(bob_->session_layer()->num_tasks(), bob_tasks);
  EXPECT_EQ(channel.num_tasks(), 0u);
  EXPECT_EQ(server->num_running_calls(), 0u);
  EXPECT_EQ(alice_->session_layer()->num_pending_sessions(), 0u);
  EXPECT_EQ(bob_->session_layer()->num_pending_sessions(), 0u);

  relink({{alice_.get(), true}, {bob_.get(), false}});
  const std::uint32_t new_session = session_used(channel);
  EXPECT_NE(new_session, 0u);
  EXPECT_NE(new_session, old_session);
  stop(*server);
}

// The server's side of the session goes (its server drains, or the session is removed there)
// under a running stream: the caller hears of it from the session roles, the stream fails with
// Unavailable at once, and the next call opens a new session.
TEST_F(RpcOverMls, ServerSideSessionGoneEndsTheCallAndTheNextCallOpensANewSession) {
  log::ScopedCapture capture;
  alice_ = attach(a_, "alice");
  bob_ = attach(b_, "bob");
  for (const bool by_drain : {false, true}) {
    SCOPED_TRACE(by_drain ? "server drained" : "session removed on the server");
    auto server = serve_long(world_, bob_);
    settle(100ms);
    auto channel = RpcChannel::create(alice_, bob_->name(), std::nullopt);
    const std::uint32_t old_session = session_used(channel);
    ASSERT_NE(old_session, 0u);
    auto ticks = spawn_stream(channel, "Ticks", 3h);
    settle(2s);
    ASSERT_FALSE(ticks->items.empty());
    if (by_drain) {
      stop(*server);
      server = serve_long(world_, bob_);
    } else {
      ASSERT_TRUE(bob_->session_layer()->remove_session(old_session).has_value());
    }
    settle_until([&] { return ticks->ended; }, 20s);
    ASSERT_TRUE(ticks->ended);
    ASSERT_FALSE(ticks->items.back().has_value());
    const RpcCode code = ticks->items.back().error().code();
    // A drain answers the running call itself before its session goes.
    EXPECT_TRUE(code == RpcCode::Unavailable || (by_drain && code == RpcCode::Cancelled))
        << ticks->items.back().error().text();
    settle(1s);
    const std::uint32_t new_session = session_used(channel);
    EXPECT_NE(new_session, 0u);
    EXPECT_NE(new_session, old_session);
    stop(*server);
  }
}

}  // namespace mls_tests
}  // namespace parlanx::fabric::rpc

namespace parlanx::fabric::rpc {
namespace mls_tests {

// What the two ends of a channel hold: their sessions (each with its processing loop, timers and
// MLS group state), every task of their session layers, sessions parked for a welcome, the
// channel's tasks and its pending calls, the server's running calls and the handlers alive.
struct Held {
  std::size_t caller_sessions = 0, server_sessions = 0;
  std::size_t caller_tasks = 0, server_tasks = 0;
  std::size_t caller_joins = 0, server_joins = 0;
  std::size_t channel_tasks = 0, pending_calls = 0;
  std::size_t server_calls = 0, handlers = 0;
  bool operator==(const Held&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Held& h) {
  return os << "sessions " << h.caller_sessions << "/" << h.server_sessions << ", layer tasks "
            << h.caller_tasks << "/" << h.server_tasks << ", parked joins " << h.caller_joins << "/"
            << h.server_joins << ", channel tasks " << h.channel_tasks << ", pending calls "
            << h.pending_calls << ", server calls " << h.server_calls << ", handlers "
            << h.handlers;
}

void PrintTo(const Held& h, std::ostream* os) {
  *os << h;
}

// Faults on a channel between alice (caller) and bob (server), both with the real session roles
// and MLS. The server counts each handler run by its request and the handlers alive.
class RpcFaults : public RpcOverMls {
 protected:
  // Live counts one handler (or stream) in existence.
  struct Live {
    explicit Live(int& n) : n(n) { ++n; }
    Live(const Live&) = delete;
    ~Live() { --n; }
    int& n;
  };

  // Items streams `count` items of kItemSize bytes, each starting with its index (4 bytes, big
  // endian), one per millisecond: a reader on the same thread keeps up (a producer that gets a
  // call's whole queue ahead of its reader ends the call). A count of 0 streams one item every
  // 10 s, for ever; `throw_at` throws there.
  static constexpr std::size_t kItemSize = 512;
  class Items final : public ResponseStream {
   public:
    Items(rt::Clock& clock, int& live, std::uint32_t count, std::optional<std::uint32_t> throw_at)
        : clock_(clock), live_(live), count_(count), throw_at_(throw_at) {}
    asio::awaitable<std::optional<RpcResult<proto::Bytes>>> next() override {
      if (throw_at_ && i_ == *throw_at_) throw std::runtime_error("stream broke");
      if (i_ > 0) {
        auto sleeping = clock_.sleep_for(count_ == 0 ? rt::Duration(10s) : rt::Duration(1ms));
        co_await std::move(sleeping);
      }
      if (count_ != 0 && i_ >= count_) co_return std::nullopt;
      proto::Bytes item(kItemSize, 0x5a);
      for (int k = 0; k < 4; ++k) item[k] = std::uint8_t(i_ >> (24 - 8 * k));
      ++i_;
      co_return RpcResult<proto::Bytes>(std::move(item));
    }

   private:
    rt::Clock& clock_;
    Live live_;
    std::uint32_t count_;
    std::optional<std::uint32_t> throw_at_;
    std::uint32_t i_ = 0;
  };

  static std::uint32_t index_of(const proto::Bytes& b) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4 && k < b.size(); ++k) v = (v << 8) | b[k];
    return v;
  }
  static proto::Bytes index_bytes(std::uint32_t v) {
    return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
  }

  void SetUp() override {
    alice_ = attach(a_, "alice");
    bob_ = attach(b_, "bob");
    server_ = std::make_unique<RpcServer>(bob_, bob_->name(), std::nullopt, bob_->source());
    server_->register_unary(
        "svc", "Nap",
        [this](proto::Bytes p, RpcContext) -> asio::awaitable<RpcResult<proto::Bytes>> {
          Live live(handlers_);
          ++runs_[index_of(p)];
          auto sleeping = world_.clock.sleep_for(1s);
          co_await std::move(sleeping);
          co_return p;
        });
    server_->register_unary(
        "svc", "Throw", [](proto::Bytes, RpcContext) -> asio::awaitable<RpcResult<proto::Bytes>> {
          throw std::runtime_error("handler broke");
          co_return proto::Bytes{};
        });
    auto items = [this](std::optional<std::uint32_t> throw_at) {
      return [this, throw_at](
                 proto::Bytes p,
                 RpcContext) -> asio::awaitable<RpcResult<std::unique_ptr<ResponseStream>>> {
        co_return std::unique_ptr<ResponseStream>(
            std::make_unique<Items>(world_.clock, handlers_, index_of(p), throw_at));
      };
    };
    server_->register_unary_stream("svc", "Items", items(std::nullopt));
    server_->register_unary_stream("svc", "ThrowMidStream", items(2));
    asio::co_spawn(
        world_.io,
        [s = server_.get()]() -> asio::awaitable<void> {
          auto serving = s->serve();
          (void)co_await std::move(serving);
        },
        asio::detached);
    settle(100ms);
    channel_.emplace(RpcChannel::create(alice_, bob_->name(), std::nullopt));
    // The channel's session is up before the baseline is taken.
    auto warm = await(channel_->unary_call("svc", "Nap", index_bytes(0xffffffff), 30s), 30s);
    ASSERT_TRUE(warm && warm->has_value()) << (warm ? warm->error().text() : "no answer");
    runs_.clear();
    settle(3s);
    baseline_ = held();
  }

  void TearDown() override {
    if (server_) stop(*server_);
    channel_.reset();
  }

  Held held() {
    Held h;
    h.caller_sessions = alice_->session_layer()->num_sessions();
    h.server_sessions = bob_->session_layer()->num_sessions();
    h.caller_tasks = alice_->session_layer()->num_tasks();
    h.server_tasks = bob_->session_layer()->num_tasks();
    h.caller_joins = alice_->session_layer()->num_pending_sessions();
    h.server_joins = bob_->session_layer()->num_pending_sessions();
    h.channel_tasks = channel_->num_tasks();
    auto acquired = await(channel_->acquire_session(), 10s);
    h.pending_calls = acquired && acquired->has_value() ? (*acquired)->pending->size() : 9999;
    h.server_calls = server_->num_running_calls();
    h.handlers = std::size_t(handlers_);
    return h;
  }

  // expect_back_to_baseline: what the ends hold returns to what they held before the case,
  // within `limit`.
  void expect_back_to_baseline(rt::Duration limit = 30s) {
    settle_until([&] { return held() == baseline_; }, limit);
    EXPECT_EQ(held(), baseline_);
  }

  // first_item opens a stream, takes its first item and drops the stream.
  std::optional<RpcResult<RpcResponseItem>> first_item(std::string method, proto::Bytes request) {
    auto got = await(
        [](RpcCallStream s) -> asio::awaitable<std::optional<RpcResult<RpcResponseItem>>> {
          auto taking = s.next();
          co_return co_await std::move(taking);
        }(channel_->streaming_call("svc", std::move(method), std::move(request), 3h)),
        30s);
    return got ? std::move(*got) : std::nullopt;
  }

  std::unique_ptr<RpcServer> server_;
  std::optional<RpcChannel> channel_;
  std::map<std::uint32_t, int> runs_;  // handler runs by request index
  int handlers_ = 0;
  Held baseline_;
};

// Figures: wall time, and the allocator's and the process's bytes, from `start`.
struct Figures {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  std::size_t heap = parlanx::testing::allocated_bytes();
  std::size_t rss = parlanx::testing::resident_bytes();
  void print(std::string_view what) const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - wall);
    const auto heap_now = parlanx::testing::allocated_bytes();
    const auto rss_now = parlanx::testing::resident_bytes();
    std::printf("[figures] %.*s: %lld ms wall, heap %+lld KiB (now %zu KiB), resident %+lld KiB\n",
                int(what.size()), what.data(), static_cast<long long>(ms.count()),
                (static_cast<long long>(heap_now) - static_cast<long long>(heap)) / 1024,
                heap_now / 1024,
                (static_cast<long long>(rss_now) - static_cast<long long>(rss)) / 1024);
  }
};

// A thousand calls at once on one channel, sixteen times the channel's and the server's cap:
// the burst waits on the client and every call is served once with its own answer, within its
// deadline; afterwards both ends hold what they held before.
TEST_F(RpcFaults, AThousandConcurrentCallsAreEachServedOnce) {
  constexpr std::uint32_t kCalls = 1000;
  const Figures start;
  std::vector<std::shared_ptr<std::optional<RpcResult<proto::Bytes>>>> out;
  for (std::uint32_t i = 0; i < kCalls; ++i) {
    auto slot = std::make_shared<std::optional<RpcResult<proto::Bytes>>>();
    asio::co_spawn(
        world_.io,
        [slot, call = channel_->unary_call("svc", "Nap", index_bytes(i), 120s)]() mutable
        -> asio::awaitable<void> { slot->emplace(co_await std::move(call)); },
        asio::detached);
    out.push_back(std::move(slot));
  }
  auto all_done = [&] {
    return std::ranges::all_of(out, [](const auto& o) { return o->has_value(); });
  };
  const auto took = settle_until(all_done, 150s);
  start.print("1000 calls");
  std::printf(
      "[figures] 1000 calls: %lld s of virtual time\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(took).count()));
  std::size_t delivered = 0, lost = 0, wrong = 0;
  for (std::uint32_t i = 0; i < kCalls; ++i) {
    if (!out[i]->has_value() || !(*out[i])->has_value()) {
      if (lost++ < 3)
        ADD_FAILURE() << i << ": "
                      << (out[i]->has_value() ? (*out[i])->error().text() : "no answer");
      continue;
    }
    ++(**out[i] == index_bytes(i) ? delivered : wrong);
  }
  std::size_t ran_twice = 0;
  for (const auto& [index, n] : runs_) ran_twice += n > 1;
  EXPECT_EQ(delivered, kCalls);
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(runs_.size(), kCalls);
  EXPECT_EQ(ran_twice, 0u);
  // Sixteen rounds of one-second naps, 64 at a time.
  EXPECT_LE(took, 60s);
  expect_back_to_baseline();
  start.print("1000 calls, settled");
}

// A hundred streams, each dropped after its first item: every handler stops on the server, the
// calls past the cap still run, and both ends go back to what they held.
TEST_F(RpcFaults, AHundredAbandonedStreamsLeaveNothingHeld) {
  const Figures start;
  std::size_t first_items = 0;
  for (int i = 0; i < 100; ++i) {
    auto item = first_item("Items", index_bytes(0));
    ASSERT_TRUE(item.has_value()) << i;
    ASSERT_TRUE(item->has_value()) << i << ": " << item->error().text();
    first_items += index_of((*item)->payload) == 0;
  }
  EXPECT_EQ(first_items, 100u);
  start.print("100 abandoned streams, read");
  expect_back_to_baseline();
  EXPECT_EQ(handlers_, 0) << "a server stream runs on for nobody";
  auto after = await(channel_->unary_call("svc", "Nap", index_bytes(7), 30s), 30s);
  ASSERT_TRUE(after && after->has_value()) << (after ? after->error().text() : "no answer");
  start.print("100 abandoned streams");
}

// A handler that throws, before its answer or in the middle of a stream, answers Internal at
// once: the caller does not wait out its hour; nothing stays held.
TEST_F(RpcFaults, ThrowingHandlerAnswersInternalPromptly) {
  log::ScopedCapture capture;
  const auto t0 = world_.clock.now();
  auto r = await(channel_->unary_call("svc", "Throw", {}, 1h), 30s);
  ASSERT_TRUE(r.has_value()) << "no answer within 30 s";
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().code(), RpcCode::Internal);
  EXPECT_EQ(r->error().text(), "Internal error in RPC handler");
  auto items = await(
      [](RpcCallStream s) -> asio::awaitable<std::vector<RpcResult<RpcResponseItem>>> {
        std::vector<RpcResult<RpcResponseItem>> got;
        for (;;) {
          auto taking = s.next();
          auto item = co_await std::move(taking);
          if (!item) break;
          got.push_back(std::move(*item));
        }
        co_return got;
      }(channel_->streaming_call("svc", "ThrowMidStream", index_bytes(100), 1h)),
      30s);
  ASSERT_TRUE(items.has_value()) << "the stream did not end within 30 s";
  ASSERT_EQ(items->size(), 3u);
  for (std::uint32_t i = 0; i < 2; ++i) {
    ASSERT_TRUE((*items)[i].has_value()) << (*items)[i].error().text();
    EXPECT_EQ(index_of((*items)[i]->payload), i);
  }
  ASSERT_FALSE((*items)[2].has_value());
  EXPECT_EQ((*items)[2].error().code(), RpcCode::Internal);
  EXPECT_LE(world_.clock.now() - t0, 30s);
  EXPECT_EQ(capture.count(log::Level::Error, "RPC handler threw"), 2u);
  expect_back_to_baseline();
}

// A long stream is read to its end in order, each item once; the server's bytes for it do not
// grow with the items sent (figures printed), and nothing stays held after it.
TEST_F(RpcFaults, LongStreamDeliversEveryItemOnceInBoundedMemory) {
  constexpr std::uint32_t kItems = 1500;
  const Figures start;
  struct Read {
    std::uint32_t next = 0;
    std::size_t in_order = 0, out_of_order = 0, failed = 0;
    std::size_t heap_early = 0, heap_late = 0;
    bool ended = false;
    std::string failure;
  };
  auto read = std::make_shared<Read>();
  asio::co_spawn(
      world_.io,
      [read, s = channel_->streaming_call("svc", "Items", index_bytes(kItems),
                                          1h)]() mutable -> asio::awaitable<void> {
        for (;;) {
          auto taking = s.next();
          auto item = co_await std::move(taking);
          if (!item) break;
          if (!*item) {
            if (read->failed++ == 0) read->failure = (*item).error().text();
            continue;
          }
          const std::uint32_t i = index_of((*item)->payload);
          ++(i == read->next ? read->in_order : read->out_of_order);
          read->next = i + 1;
          if (i == kItems / 3) read->heap_early = parlanx::testing::allocated_bytes();
          if (i == kItems - 1) read->heap_late = parlanx::testing::allocated_bytes();
        }
        read->ended = true;
      },
      asio::detached);
  settle_until([&] { return read->ended; }, 600s);
  start.print("1500-item stream");
  ASSERT_TRUE(read->ended);
  EXPECT_EQ(read->in_order, kItems);
  EXPECT_EQ(read->out_of_order, 0u);
  EXPECT_EQ(read->failed, 0u) << read->failure;
  const long long grown =
      static_cast<long long>(read->heap_late) - static_cast<long long>(read->heap_early);
  std::printf("[figures] heap across items %u..%u: %+lld bytes (%+.1f B/item)\n", kItems / 3,
              kItems - 1, grown, double(grown) / double(kItems - 1 - kItems / 3));
  // The first few hundred items fill the session's bounded windows; from then on the bytes the
  // stream holds do not grow with the items sent (one handle kept per item would be hundreds of
  // bytes each).
  EXPECT_LT(grown, 64 * 1024);
  expect_back_to_baseline();
}

}  // namespace mls_tests
}  // namespace parlanx::fabric::rpc
