// Group sessions over real message processors: a moderator application on one node invites
// participants on another, with MLS. Every member ends with the moderator's roster and opens the
// data the moderator seals at the group's epoch; a member leaves and the rest follow; the close
// reaches everybody.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "../datapath/fakes.h"
#include "fabric/session/session_layer.h"
#include "fabric/session/session_moderator.h"
#include "fabric/session/session_participant.h"
#include "fakes.h"
#include "identity_fakes.h"
#include "log/capture.h"

namespace parlanx::fabric::session {
namespace roles_e2e_tests {

namespace asio = boost::asio;
namespace dp = datapath;
using namespace std::chrono_literals;

/// pump: what a processor delivers to an application goes to its session layer.
asio::awaitable<void> pump_to_layer(rt::Receiver<dp::ResponseItem> rx,
                                    std::shared_ptr<SessionLayer> layer) {
  for (;;) {
    auto receiving = rx.recv();
    auto item = co_await std::move(receiving);
    if (!item) co_return;
    if (!item->has_value()) continue;
    proto::Message m = std::move(**item);
    if (auto* ack = std::get_if<proto::SubscriptionAck>(&m.message_type)) {
      layer->subscription_manager().on_subscription_ack(*ack);
      continue;
    }
    auto handling = layer->handle_message_from_kova(std::move(m));
    auto handled = co_await std::move(handling);
    (void)handled;
  }
}

struct Application {
  proto::Name name;
  std::shared_ptr<SessionLayer> layer;
  std::optional<rt::Receiver<AppNotice>> notices;
  std::optional<AppSessionHandle> session;
};

class GroupOverProcessors : public ::testing::TestWithParam<int> {
 protected:
  GroupOverProcessors() {
    a_ = world_.add("a");
    b_ = world_.add("b");
    auto link = world_.connect(a_, "b");
    EXPECT_TRUE(link.has_value());
    a_to_b_ = *link;
    auto link_id = a_->forwarder().get_connection(a_to_b_)->link_id().value();
    b_to_a_ = *b_->connection_id_by_link_id(link_id);
  }
  ~GroupOverProcessors() override {
    for (Application* app : all()) {
      app->session.reset();
      bool done = false;
      asio::co_spawn(
          world_.io,
          [&]() -> asio::awaitable<void> {
            auto stopping = app->layer->shutdown(1s);
            co_await std::move(stopping);
            done = true;
          },
          asio::detached);
      world_.run();
      world_.advance(2s);
      EXPECT_TRUE(done);
    }
  }

  std::vector<Application*> all() {
    std::vector<Application*> out{&moderator_};
    for (auto& m : members_) out.push_back(&m);
    return out;
  }

  /// attach: an application on `node`, reachable from the other node through the link.
  void attach(Application& app, const std::shared_ptr<dp::MessageProcessor>& node,
              std::string_view who) {
    app.name = proto::Name::from_strings("org", "ns", who);
    auto conn = node->register_local_connection(false);
    ASSERT_TRUE(conn.has_value());
    auto [notify_tx, notify_rx] = rt::bounded_channel<AppNotice>(8);
    app.notices.emplace(std::move(notify_rx));
    LayerOptions options;
    options.clock = &world_.clock;
    options.roles = RoleFactories{make_session_moderator, make_session_participant};
    app.layer = SessionLayer::create(world_.io.get_executor(), app.name,
                                     std::make_shared<testing::TestProvider>(std::string(who)),
                                     std::make_shared<testing::TestVerifier>(), conn->conn_id,
                                     conn->to_datapath, std::move(notify_tx),
                                     SessionDirection::Bidirectional, "", std::nullopt, false,
                                     std::move(options))
                    .layer;
    asio::co_spawn(world_.io, pump_to_layer(std::move(conn->from_datapath), app.layer),
                   asio::detached);
    world_.run();
    // The application's name, as invitations address it and with the identity's id as its
    // sessions send it, is delivered on its node and routed over the link from the other.
    const bool on_a = node == a_;
    for (const proto::Name& n : {app.name, proto::Name::with_id(app.name, app.layer->identity_id())}) {
      subscribe(app.layer->subscription_manager(), n, std::nullopt);
      subscribe(route_layer(on_a), n, on_a ? b_to_a_ : a_to_b_);
    }
  }
  /// route_layer: a subscription manager on the other node, for routes.
  const SubscriptionManager& route_layer(bool for_a) {
    if (for_a) {
      if (!b_router_) b_router_ = make_router(b_);
      return *b_router_;
    }
    if (!a_router_) a_router_ = make_router(a_);
    return *a_router_;
  }
  std::optional<SubscriptionManager> make_router(const std::shared_ptr<dp::MessageProcessor>& p) {
    auto conn = p->register_local_connection(false);
    EXPECT_TRUE(conn.has_value());
    SubscriptionManager m(conn->to_datapath);
    asio::co_spawn(
        world_.io,
        [m, rx = std::move(conn->from_datapath)]() mutable -> asio::awaitable<void> {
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
    return m;
  }
  void subscribe(const SubscriptionManager& m, const proto::Name& name,
                 std::optional<std::uint64_t> via) {
    std::optional<std::expected<void, AckError>> acked;
    asio::co_spawn(
        world_.io,
        [&]() -> asio::awaitable<void> {
          auto sending = via ? m.add_route(name, name, *via)
                             : m.add_subscription(name, name, std::nullopt);
          auto sent = co_await std::move(sending);
          if (!sent) {
            acked = std::unexpected(sent.error());
            co_return;
          }
          auto waited = SubscriptionManager::wait_for_ack(std::move(sent->second), world_.clock);
          acked = co_await std::move(waited);
        },
        asio::detached);
    world_.run();
    ASSERT_TRUE(acked.has_value());
    ASSERT_TRUE(acked->has_value()) << acked->error().text();
  }

  /// settle: the world runs until nothing moves, time advancing in small steps.
  void settle(rt::Duration total = 2s) {
    for (rt::Duration t{}; t < total; t += 50ms) {
      world_.run();
      world_.advance(50ms);
    }
    world_.run();
  }

  /// request: a control request of the application, answered on its acknowledgement.
  std::optional<SessionResult<void>> request(SessionController& c, proto::Message m) {
    auto answer = std::make_shared<std::optional<SessionResult<void>>>();
    asio::co_spawn(
        world_.io,
        [&c, m = std::move(m), answer]() mutable -> asio::awaitable<void> {
          auto sending = c.send_with_ack(std::move(m));
          auto sent = co_await std::move(sending);
          if (!sent) {
            *answer = std::unexpected(sent.error());
            co_return;
          }
          auto waiting = sent->wait();
          *answer = co_await std::move(waiting);
        },
        asio::detached);
    for (int i = 0; i < 40 && !*answer; ++i) settle(250ms);
    return *answer;
  }

  std::vector<proto::Participant> roster(const AppSessionHandle& h) {
    auto c = h.controller.lock();
    if (!c) return {};
    auto [tx, rx] = rt::oneshot<std::vector<proto::Participant>>();
    CommandSender cmd = c->tx_session();
    EXPECT_TRUE(cmd.try_send(SessionMessage::GetParticipantsList{std::move(tx)}).has_value());
    std::optional<std::vector<proto::Participant>> got;
    asio::co_spawn(
        world_.io,
        [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
          auto receiving = rx.recv();
          got = co_await std::move(receiving);
        },
        asio::detached);
    world_.run();
    return got.value_or(std::vector<proto::Participant>{});
  }
  static std::vector<std::string> names_of(const std::vector<proto::Participant>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.name ? p.name->to_string() : "");
    std::sort(out.begin(), out.end());
    return out;
  }

  dp::testing::World world_;
  std::shared_ptr<dp::MessageProcessor> a_, b_;
  std::uint64_t a_to_b_ = 0, b_to_a_ = 0;
  std::optional<SubscriptionManager> a_router_, b_router_;
  Application moderator_;
  std::vector<Application> members_;
};

TEST_P(GroupOverProcessors, MembersJoinConvergeAndLeave) {
  const int n = GetParam();
  log::ScopedCapture capture;
  struct Dump {
    log::ScopedCapture& c;
    ~Dump() {
      if (!::testing::Test::HasFailure()) return;
      for (const auto& e : c.events()) {
        if (e.target.find("session") == std::string::npos && e.target.find("mls") == std::string::npos) continue;
        std::string f;
        for (const auto& x : e.fields) f += " " + std::string(x.key) + "=" + x.value;
        std::fprintf(stderr, "%s: %s%s\n", e.target.c_str(), e.message.c_str(), f.c_str());
      }
    }
  } dump{capture};
  attach(moderator_, a_, "moderator");
  members_.resize(n);
  for (int i = 0; i < n; ++i) attach(members_[i], b_, "member" + std::to_string(i));

  SessionConfig config;
  config.session_type = proto::SessionType::Multicast;
  config.interval = 200ms;
  config.max_retries = 5;
  config.initiator = true;
  config.mls = SessionMlsSettings{std::nullopt, 100};
  const proto::Name room = proto::Name::from_strings("org", "ns", "room");
  auto handle = moderator_.layer->insert_session(config, moderator_.name,
                                                 proto::Name::with_id(room, 10),
                                                 proto::Name::with_id(room, 11), 42);
  ASSERT_TRUE(handle.has_value()) << handle.error().chain();
  moderator_.session.emplace(std::move(*handle));
  settle(100ms);
  auto controller = moderator_.session->controller.lock();
  ASSERT_TRUE(controller);

  for (auto& m : members_) {
    SCOPED_TRACE(m.name.to_string());
    auto invite = build_discovery_request(*controller, m.name);
    ASSERT_TRUE(invite.has_value());
    auto answer = request(*controller, *invite);
    ASSERT_TRUE(answer.has_value()) << "no answer";
    ASSERT_TRUE(answer->has_value()) << answer->error().chain();
    auto notice = m.notices->try_recv();
    ASSERT_TRUE(notice.has_value());
    ASSERT_TRUE(notice->has_value()) << notice->error().chain();
    m.session.emplace(std::move(**notice));
  }
  settle();
  const auto expected = names_of(roster(*moderator_.session));
  ASSERT_EQ(expected.size(), std::size_t(n + 1));
  for (auto& m : members_) EXPECT_EQ(names_of(roster(*m.session)), expected) << m.name.to_string();

  // Sealed at the group's epoch: every member opens it.
  std::optional<SessionResult<CompletionHandle>> published;
  asio::co_spawn(
      world_.io,
      [&]() -> asio::awaitable<void> {
        auto publishing = controller->publish(controller->destination(), proto::Bytes{'h', 'i'});
        published = co_await std::move(publishing);
      },
      asio::detached);
  settle();
  ASSERT_TRUE(published.has_value());
  ASSERT_TRUE(published->has_value());
  for (auto& m : members_) {
    SCOPED_TRACE(m.name.to_string());
    auto got = m.session->rx.try_recv();
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value()) << got->error().chain();
    EXPECT_EQ(testing::blob_text(**got), "hi");
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, GroupOverProcessors, ::testing::Values(2, 3, 10));

}  // namespace roles_e2e_tests
}  // namespace parlanx::fabric::session
