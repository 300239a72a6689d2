// Sessions over message processors joined by real gRPC links on 127.0.0.1: every application
// has its own session layer on its own processor, each member's processor dials the hub's
// data-plane server through the transport, and time is real. A point-to-point session and a
// multicast group of three with MLS are opened, joined by invitation, carry data that every
// member receives once and in order, lose a member by removal and one by its own leave, and are
// closed; at every step each member holds the moderator's MLS epoch and roster. A reliable
// session without roles carries 50 messages across one such link, once and in order.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fabric/datapath/transport_link.h"
#include "fakes.h"
#include "roles_harness.h"
#include "support/session_identity_fakes.h"
#include "transport_test_util.h"

namespace parlanx::fabric::session {
namespace {
namespace roles_grpc {

namespace asio = boost::asio;
namespace dp = datapath;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr std::uint32_t kLinkedSession = 78;

/// report_time prints how long a case took, in real time.
void report_time(const char* what, Steady::time_point started) {
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - started);
  std::printf("%s: %lld ms\n", what, static_cast<long long>(took.count()));
}

/// LinkedNode: one application, its session layer, its processor and, on a member's node, the
/// gRPC link to the hub.
struct LinkedNode {
  std::string name;
  proto::Name app;
  std::shared_ptr<dp::MessageProcessor> processor;
  std::shared_ptr<SessionLayer> layer;
  std::optional<rt::Receiver<AppNotice>> notices;
  std::optional<AppSessionHandle> session;  // the latest session the application was told of
  std::vector<std::string> received;        // every data payload its sessions delivered
  std::uint64_t uplink = 0;                 // on the member's node: its link to the hub
  std::uint64_t downlink = 0;               // on the hub: the link to this member's node
};

class OverGrpcLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_.name = "moderator";
    hub_.processor = new_processor("hub");
    dp_options_.shutdown_grace = 100ms;
    auto server = run(dp::setup_dataplane_server(hub_.processor, transport::testing::plain_server(),
                                                 rt::DrainSignal{}, dp_options_));
    ASSERT_TRUE(server.has_value() && server->has_value()) << "the hub's server did not start";
    server_.emplace(std::move(**server));
    hub_address_ = server_->local_address();
  }

  void TearDown() override {
    for (LinkedNode* n : nodes()) {
      if (!n->layer) continue;
      auto stopped = run([](std::shared_ptr<SessionLayer> layer) -> asio::awaitable<bool> {
        auto stopping = layer->shutdown(1s);
        co_await std::move(stopping);
        co_return true;
      }(n->layer));
      EXPECT_TRUE(stopped.has_value()) << n->name << "'s layer did not stop";
    }
    if (server_) {
      server_->token().cancel();
      auto ended = run([](transport::ServerHandle server) -> asio::awaitable<bool> {
        auto ending = server.ended();
        co_await std::move(ending);
        co_return true;
      }(*server_));
      EXPECT_TRUE(ended.has_value()) << "the hub's server did not stop";
    }
    for (LinkedNode* n : nodes()) {
      auto stopped = run([](std::shared_ptr<dp::MessageProcessor> p) -> asio::awaitable<bool> {
        auto stopping = p->shutdown(1s);
        co_await std::move(stopping);
        co_return true;
      }(n->processor));
      EXPECT_TRUE(stopped.has_value()) << n->name << "'s processor did not stop";
    }
  }

  std::vector<LinkedNode*> nodes() {
    std::vector<LinkedNode*> out{&hub_};
    for (auto& m : members_) out.push_back(&m);
    return out;
  }

  std::shared_ptr<dp::MessageProcessor> new_processor(const std::string& id) {
    return dp::MessageProcessor::create(io_.get_executor(), rt::system_clock(),
                                        dp::ProcessorSettings::defaults(id, false));
  }

  // These cases run on the real clock over real sockets: the limits are far above what a run
  // takes (under a second alone) so that a loaded machine running sanitized builds side by side
  // does not fail them; they only bound a hang.
  static constexpr std::chrono::milliseconds kLimit = 30s;

  /// until runs the processors' context until `done` holds or `limit` has passed.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = kLimit) {
    const auto deadline = Steady::now() + limit;
    while (!done()) {
      if (Steady::now() >= deadline) return false;
      if (io_.stopped()) io_.restart();
      io_.run_one_until(deadline);
    }
    return true;
  }

  /// run: the result of `op`, run on the processors' context, unless it takes over `limit`.
  template <class R>
  std::optional<R> run(asio::awaitable<R> op, std::chrono::milliseconds limit = kLimit) {
    auto slot = std::make_shared<std::optional<R>>();
    asio::co_spawn(
        io_,
        [](asio::awaitable<R> op, std::shared_ptr<std::optional<R>> slot) -> asio::awaitable<void> {
          auto result = co_await std::move(op);
          slot->emplace(std::move(result));
        }(std::move(op), slot),
        asio::detached);
    until([&] { return slot->has_value(); }, limit);
    return std::move(*slot);
  }

  /// attach gives `n` an application on its processor with a session layer whose roles
  /// `roles` makes.
  void attach(LinkedNode& n, RoleFactories roles) {
    const proto::Name base = proto::Name::from_strings("org", "ns", n.name);
    auto conn = n.processor->register_local_connection(false);
    ASSERT_TRUE(conn.has_value());
    auto [notify_tx, notify_rx] = rt::bounded_channel<AppNotice>(64);
    n.notices.emplace(std::move(notify_rx));
    LayerOptions options;
    options.clock = &rt::system_clock();
    options.roles = std::move(roles);
    n.layer = SessionLayer::create(
                  io_.get_executor(), base, std::make_shared<testing::TestProvider>(n.name),
                  std::make_shared<testing::TestVerifier>(), conn->conn_id, conn->to_datapath,
                  std::move(notify_tx), SessionDirection::Bidirectional, "", std::nullopt, false,
                  std::move(options))
                  .layer;
    n.app = proto::Name::with_id(base, n.layer->identity_id());
    asio::co_spawn(io_, testing::pump_to_layer(std::move(conn->from_datapath), n.layer),
                   asio::detached);
  }

  /// subscribe: `name` on `n`'s node, through connection `via` when given, else to `n`'s
  /// application; true once the node acknowledged it.
  ::testing::AssertionResult subscribe(LinkedNode& n, const proto::Name& name,
                                       std::optional<std::uint64_t> via) {
    auto acked = run(
        testing::subscribe_acked(n.layer->subscription_manager(), name, via, rt::system_clock()));
    if (!acked) return ::testing::AssertionFailure() << n.name << ": no acknowledgement";
    if (!*acked) return ::testing::AssertionFailure() << n.name << ": " << acked->error().text();
    return ::testing::AssertionSuccess();
  }

  /// add_member: a node whose processor dials the hub's server over gRPC, with an application
  /// reachable from the hub's and the hub's application reachable from it. The hub's
  /// application is attached first.
  LinkedNode& add_member(const std::string& name, RoleFactories roles) {
    LinkedNode& m = members_.emplace_back();
    m.name = name;
    m.processor = new_processor(name);
    auto link = transport::testing::plain_client("http://" + hub_address_);
    link.connection_type = dp::ConnType::Remote;
    auto dialled = run(m.processor->connect_dataplane_client(dialer_, link));
    EXPECT_TRUE(dialled.has_value() && dialled->has_value()) << name << " could not dial the hub";
    if (!dialled || !*dialled) return m;
    m.uplink = **dialled;
    std::optional<std::uint64_t> accepted;
    EXPECT_TRUE(until([&] {
      accepted = hub_.processor->connection_id_by_link_id(link.link_id);
      return accepted.has_value();
    })) << "the hub never accepted "
        << name << "'s link";
    if (!accepted) return m;
    m.downlink = *accepted;
    attach(m, std::move(roles));
    EXPECT_TRUE(subscribe(m, m.app, std::nullopt));
    EXPECT_TRUE(subscribe(hub_, m.app, m.downlink));
    EXPECT_TRUE(subscribe(m, hub_.app, m.uplink));
    return m;
  }

  void attach_hub(RoleFactories roles) {
    attach(hub_, std::move(roles));
    ASSERT_TRUE(subscribe(hub_, hub_.app, std::nullopt));
  }

  SessionConfig config(proto::SessionType type) const {
    SessionConfig c;
    c.session_type = type;
    c.interval = 1s;
    c.max_retries = 10;
    c.initiator = true;
    c.mls = SessionMlsSettings{};
    return c;
  }

  std::shared_ptr<SessionController> hub_controller() {
    return hub_.session ? hub_.session->controller.lock() : nullptr;
  }

  /// command: the moderator's application sends a control command down its session and awaits
  /// the session's answer.
  std::optional<SessionResult<void>> command(std::optional<proto::Message> m) {
    auto controller = hub_controller();
    if (!controller || !m)
      return SessionResult<void>(std::unexpected(SessionError::SessionClosed{}));
    return run(testing::run_command(controller, std::move(*m)));
  }
  std::optional<SessionResult<void>> invite(const LinkedNode& m) {
    auto controller = hub_controller();
    if (!controller) return std::nullopt;
    auto request = build_discovery_request(*controller, m.app);
    if (!request) return SessionResult<void>(std::unexpected(request.error()));
    return command(std::move(*request));
  }
  std::optional<SessionResult<void>> remove(const LinkedNode& m) {
    auto controller = hub_controller();
    if (!controller) return std::nullopt;
    return command(testing::leave_request(*controller, hub_.app, m.app));
  }

  /// converged: the moderator settled, and `in` hold its epoch and roster, within a deadline.
  ::testing::AssertionResult converged(const std::vector<const LinkedNode*>& in) {
    std::vector<std::string> names;
    for (const LinkedNode* m : in) names.push_back(m->name);
    if (until([&] {
          return testing::moderator_settled(*roles_, hub_.name) &&
                 static_cast<bool>(testing::roster_converged(*roles_, hub_.name, names));
        }))
      return ::testing::AssertionSuccess();
    return testing::roster_converged(*roles_, hub_.name, names) << " (or the moderator is busy)";
  }

  /// collect: what `n`'s application has been handed so far: new sessions and their data.
  void collect(LinkedNode& n) {
    while (auto notice = n.notices->try_recv())
      if (notice->has_value()) n.session.emplace(std::move(**notice));
    if (!n.session) return;
    while (auto item = n.session->rx.try_recv())
      if (item->has_value()) n.received.push_back(testing::blob_text(**item));
  }

  /// publish_all: the application of `from` publishes `texts` in order on its session towards
  /// `to`, then awaits every acknowledgement.
  std::optional<SessionResult<void>> publish_all(const LinkedNode& from, const proto::Name& to,
                                                 std::vector<std::string> texts) {
    auto controller = from.session ? from.session->controller.lock() : nullptr;
    if (!controller) return std::nullopt;
    return run([](std::shared_ptr<SessionController> c, proto::Name to,
                  std::vector<std::string> texts) -> asio::awaitable<SessionResult<void>> {
      std::vector<CompletionHandle> acks;
      for (const auto& t : texts) {
        auto publishing = c->publish(to, proto::Bytes(t.begin(), t.end()));
        auto published = co_await std::move(publishing);
        if (!published) co_return std::unexpected(published.error());
        acks.push_back(std::move(*published));
      }
      for (auto& ack : acks) {
        auto waiting = ack.wait();
        auto acked = co_await std::move(waiting);
        if (!acked) co_return acked;
      }
      co_return SessionResult<void>{};
    }(std::move(controller), to, std::move(texts)));
  }

  /// delivered: the moderator publishes `count` messages tagged `tag` to the group; they are
  /// acknowledged, and every one of `to` has received exactly what the group was sent while it
  /// was a member, once and in order.
  ::testing::AssertionResult delivered(const std::vector<LinkedNode*>& to, const std::string& tag,
                                       int count) {
    auto controller = hub_controller();
    if (!controller) return ::testing::AssertionFailure() << "no moderator session";
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) texts.push_back(tag + " " + std::to_string(i));
    auto acked = publish_all(hub_, controller->destination(), texts);
    if (!acked || !*acked)
      return ::testing::AssertionFailure()
             << "publications not acknowledged: " << (acked ? acked->error().chain() : "hung");
    for (LinkedNode* m : to) {
      auto& want = sent_[m->name];
      want.insert(want.end(), texts.begin(), texts.end());
      until([&] {
        collect(*m);
        return m->received.size() >= want.size();
      });
      if (m->received != want)
        return ::testing::AssertionFailure() << m->name << " received " << m->received.size()
                                             << " messages, not the " << want.size() << " sent";
    }
    return ::testing::AssertionSuccess();
  }

  /// closed: the moderator's session and each of `in`'s have ended, within a deadline.
  bool closed(const std::vector<const LinkedNode*>& in) {
    return until([&] {
      for (const LinkedNode* m : in)
        if (roles_->participant(m->name)) return false;
      return roles_->moderator(hub_.name) == nullptr;
    });
  }

  asio::io_context io_;
  transport::ServerSetupOptions dp_options_;
  std::optional<transport::ServerHandle> server_;
  std::string hub_address_;
  rt::JoinSet links_{io_.get_executor()};  // the tasks of the links the test dials
  dp::TransportLinkDialer dialer_{links_};
  std::shared_ptr<testing::Roles> roles_ = std::make_shared<testing::Roles>();
  LinkedNode hub_;
  std::deque<LinkedNode> members_;  // stable addresses
  std::map<std::string, std::vector<std::string>> sent_;
};

TEST_F(OverGrpcLinks, PointToPointSessionWithMls) {
  const auto started = Steady::now();
  attach_hub(testing::tracked_roles(roles_, hub_.name));
  LinkedNode& peer = add_member("member1", testing::tracked_roles(roles_, "member1"));
  ASSERT_FALSE(HasFailure());

  auto opened = run([](auto* t, proto::Name peer) -> asio::awaitable<SessionResult<void>> {
    auto creating = t->hub_.layer->create_session(t->config(proto::SessionType::PointToPoint),
                                                  t->hub_.app, peer, kLinkedSession);
    auto created = co_await std::move(creating);
    if (!created) co_return std::unexpected(created.error());
    t->hub_.session.emplace(std::move(created->first));
    auto waiting = created->second.wait();
    co_return co_await std::move(waiting);
  }(this, peer.app));
  ASSERT_TRUE(opened.has_value()) << "the handshake hung";
  ASSERT_TRUE(opened->has_value()) << opened->error().chain();
  EXPECT_TRUE(converged({&peer}));
  EXPECT_TRUE(delivered({&peer}, "sealed for one", 20));

  auto closing = hub_.layer->remove_session(kLinkedSession);
  ASSERT_TRUE(closing.has_value()) << closing.error().chain();
  EXPECT_TRUE(closed({&peer})) << "sessions still open after the close";
  collect(peer);
  EXPECT_EQ(peer.received, sent_[peer.name]) << "data arrived after its acknowledgement";
  report_time("point-to-point over gRPC", started);
}

TEST_F(OverGrpcLinks, MulticastGroupOfThreeWithMls) {
  const auto started = Steady::now();
  attach_hub(testing::tracked_roles(roles_, hub_.name));
  LinkedNode& first = add_member("member1", testing::tracked_roles(roles_, "member1"));
  LinkedNode& second = add_member("member2", testing::tracked_roles(roles_, "member2"));
  LinkedNode& third = add_member("member3", testing::tracked_roles(roles_, "member3"));
  ASSERT_FALSE(HasFailure());

  auto opened = run([](auto* t) -> asio::awaitable<SessionResult<void>> {
    const proto::Name group = proto::Name::from_strings("org", "ns", "group");
    auto creating = t->hub_.layer->create_session(t->config(proto::SessionType::Multicast),
                                                  t->hub_.app, group, kLinkedSession);
    auto created = co_await std::move(creating);
    if (!created) co_return std::unexpected(created.error());
    t->hub_.session.emplace(std::move(created->first));
    co_return SessionResult<void>{};
  }(this));
  ASSERT_TRUE(opened.has_value() && opened->has_value());

  // Invite two: the group has three members.
  for (LinkedNode* m : {&first, &second}) {
    SCOPED_TRACE(m->name);
    auto invited = invite(*m);
    ASSERT_TRUE(invited.has_value()) << "the invitation hung";
    ASSERT_TRUE(invited->has_value()) << invited->error().chain();
  }
  EXPECT_TRUE(converged({&first, &second}));
  EXPECT_TRUE(delivered({&first, &second}, "sealed for three", 20));

  // Remove the second; invite the third in its place.
  auto removed = remove(second);
  ASSERT_TRUE(removed.has_value()) << "the removal hung";
  ASSERT_TRUE(removed->has_value()) << removed->error().chain();
  EXPECT_TRUE(converged({&first}));
  EXPECT_TRUE(until([&] { return roles_->participant(second.name) == nullptr; }));
  auto invited = invite(third);
  ASSERT_TRUE(invited.has_value()) << "the invitation hung";
  ASSERT_TRUE(invited->has_value()) << invited->error().chain();
  EXPECT_TRUE(converged({&first, &third}));
  EXPECT_TRUE(delivered({&first, &third}, "sealed for the new three", 10));

  // The third leaves on its own.
  auto session_id = roles_->participant(third.name)->settings().session_id;
  auto left = third.layer->remove_session(session_id);
  ASSERT_TRUE(left.has_value()) << left.error().chain();
  EXPECT_TRUE(converged({&first}));
  EXPECT_TRUE(until([&] { return roles_->participant(third.name) == nullptr; }));
  EXPECT_TRUE(delivered({&first}, "sealed for the one who stayed", 10));

  // Close: the moderator's session ends and the remaining participant's with it. Nobody got
  // anything more than what it was sent while it was in the group.
  auto closing = hub_.layer->remove_session(kLinkedSession);
  ASSERT_TRUE(closing.has_value()) << closing.error().chain();
  EXPECT_TRUE(closed({&first})) << "sessions still open after the close";
  for (LinkedNode* m : {&first, &second, &third}) {
    collect(*m);
    EXPECT_EQ(m->received, sent_[m->name]) << m->name;
  }
  report_time("multicast of three over gRPC", started);
}

TEST_F(OverGrpcLinks, ReliableSessionDeliversOnceInOrder) {
  const auto started = Steady::now();
  auto data_role = [](SessionSettings s, Session session) -> std::unique_ptr<RoleHandler> {
    return std::make_unique<testing::DataRole>(s, std::move(session));
  };
  attach_hub(RoleFactories{data_role, data_role});
  LinkedNode& alice = add_member("alice", RoleFactories{data_role, data_role});
  ASSERT_FALSE(HasFailure());

  // On a starved machine every message is late, not lost: the receiver takes each one once,
  // seconds after it was sent, and each retransmission only adds to the queue in front of it. The
  // sender therefore gives up only once the case's own bound has passed, and retransmits rarely
  // enough not to slow the link it waits on; an idle machine retransmits nothing.
  SessionConfig c;
  c.session_type = proto::SessionType::PointToPoint;
  c.max_retries = 5;
  c.interval = kLimit / (*c.max_retries + 1);
  auto at_alice = alice.layer->insert_session(c, alice.app, hub_.app, hub_.app, 42);
  auto at_hub = hub_.layer->insert_session(c, hub_.app, alice.app, alice.app, 42);
  ASSERT_TRUE(at_alice.has_value() && at_hub.has_value());
  alice.session.emplace(std::move(*at_alice));
  hub_.session.emplace(std::move(*at_hub));

  std::vector<std::string> texts;
  for (int i = 0; i < 50; ++i) texts.push_back("m" + std::to_string(i));
  auto acked = publish_all(alice, hub_.app, texts);
  ASSERT_TRUE(acked.has_value()) << "acknowledgements hung";
  EXPECT_TRUE(acked->has_value()) << acked->error().chain();
  EXPECT_TRUE(until([&] {
    collect(hub_);
    return hub_.received.size() >= texts.size();
  }));
  EXPECT_EQ(hub_.received, texts);
  report_time("50 reliable messages over gRPC", started);
}

}  // namespace roles_grpc
}  // namespace
}  // namespace parlanx::fabric::session
