// Group sessions over two message processors: a moderator application on one node invites
// participants on another, with MLS. Every member ends with the moderator's roster and opens the
// data the moderator seals at the group's epoch; a member leaves and the rest follow; the close
// reaches everybody.
#include <gtest/gtest.h>

#include <map>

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
  // An empty receive ends the pump. An item that holds an error is skipped, so one failed delivery
  // does not stop the messages behind it.
  for (;;) {
    auto receiving = rx.recv();
    auto item = co_await std::move(receiving);
    if (!item) co_return;
    if (!item->has_value()) continue;
    proto::Message m = std::move(**item);
    // Acknowledgements go straight to the subscription manager and not to the layer. The wait in
    // subscribe() ends only because this branch hands them over.
    if (auto* ack = std::get_if<proto::SubscriptionAck>(&m.message_type)) {
      layer->subscription_manager().on_subscription_ack(*ack);
      continue;
    }
    // Messages are handled one at a time, in the order of delivery: the next receive starts after
    // this one is finished. The result is dropped, so a message the layer refuses leaves the pump
    // running.
    auto handling = layer->handle_message_from_kova(std::move(m));
    auto handled = co_await std::move(handling);
    (void)handled;
  }
}

// One application of the test with its session layer. attach() fills the name, the layer and the
// notices; the session stays empty until open_group() sets it for the moderator or invite() sets
// it for a member.
struct Application {
  proto::Name name;
  std::shared_ptr<SessionLayer> layer;
  std::optional<rt::Receiver<AppNotice>> notices;
  std::optional<AppSessionHandle> session;
};

// Fixture of two linked nodes, with the group size as the parameter. Nothing moves by itself:
// coroutines are spawned on the world's loop and make progress only when a helper runs the world
// or advances its clock, so each helper spawns, drives the world and then reads the outcome.
class GroupOverProcessors : public ::testing::TestWithParam<int> {
 protected:
  GroupOverProcessors() {
    a_ = world_.add("a");
    b_ = world_.add("b");
    std::tie(a_to_b_, b_to_a_) = link(a_, b_, "b");
  }
  // Each layer is shut down on the virtual clock before the members are destroyed. The handle is
  // released first, then the clock is moved 2 s, past the 1 s that shutdown is given. The
  // coroutine writes to the local `done`, so it has to finish within its own iteration.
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

  // The moderator comes first, then the members in index order. The pointers lead into members_,
  // so a later resize of that vector would leave them dangling.
  std::vector<Application*> all() {
    std::vector<Application*> out{&moderator_};
    for (auto& m : members_) out.push_back(&m);
    return out;
  }

  /// Route: a node that reaches an application over one of its connections.
  struct Route {
    std::shared_ptr<dp::MessageProcessor> node;
    // The id as `node` itself numbers the connection. The other end of the same link has an id of
    // its own, which is why link() returns a pair.
    std::uint64_t conn;
  };
  /// attach: an application on `node`, reachable from each of `routes`.
  void attach(Application& app, const std::shared_ptr<dp::MessageProcessor>& node,
              std::string_view who, const std::vector<Route>& routes) {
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
    // The pump has to run before the first subscribe() below: the acknowledgement arrives on this
    // connection, and without the pump nobody would pass it to the manager.
    asio::co_spawn(world_.io, pump_to_layer(std::move(conn->from_datapath), app.layer),
                   asio::detached);
    world_.run();
    // The application's name, as invitations address it and with the identity's id as its
    // sessions send it, is delivered on its node and routed over the links from the others.
    for (const proto::Name& n : addresses(app)) {
      // Two addresses, each with one local subscription and one route per entry of `routes`: a
      // member with a single route makes 2 x (1 + 1) = 4 requests, and the moderator with two
      // routes makes 6.
      subscribe(app.layer->subscription_manager(), n, std::nullopt);
      for (const auto& r : routes) subscribe(router(r.node), n, r.conn);
    }
  }
  // Reads the identity's id from the layer, so it can be called only after attach() has created
  // that layer.
  static std::vector<proto::Name> addresses(const Application& app) {
    return {app.name, proto::Name::with_id(app.name, app.layer->identity_id())};
  }
  /// router: a subscription manager on `node`, for the test's own routes.
  const SubscriptionManager& router(const std::shared_ptr<dp::MessageProcessor>& node) {
    // One manager per node, made on first use and found again by the node's address. The returned
    // reference stays good when other nodes are added, since std::map does not move its elements.
    auto it = routers_.find(node.get());
    if (it != routers_.end()) return it->second;
    auto conn = node->register_local_connection(false);
    EXPECT_TRUE(conn.has_value());
    SubscriptionManager m(conn->to_datapath);
    // The pump works on a copy of the manager while the original moves into routers_. An
    // acknowledgement given to the copy has to end a wait begun through the stored one, so this
    // relies on copies sharing their pending requests.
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
    return routers_.emplace(node.get(), std::move(m)).first->second;
  }
  /// link: a new link from `from` to `to`: the connection ids on both sides.
  std::pair<std::uint64_t, std::uint64_t> link(const std::shared_ptr<dp::MessageProcessor>& from,
                                               const std::shared_ptr<dp::MessageProcessor>& to,
                                               const std::string& to_name) {
    auto l = world_.connect(from, to_name);
    EXPECT_TRUE(l.has_value());
    // Connection ids are local to a node, while the link id is known at both ends. It is used here
    // to turn the id on `from` into the matching id on `to`.
    auto link_id = from->forwarder().get_connection(*l)->link_id().value();
    return {*l, *to->connection_id_by_link_id(link_id)};
  }
  void subscribe(const SubscriptionManager& m, const proto::Name& name,
                 std::optional<std::uint64_t> via) {
    // The outer optional tells whether the wait finished at all, the inner value whether the node
    // accepted the request. The two are asserted separately below, so a lost acknowledgement and a
    // refused one fail differently.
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
    // The default of 2 s makes 40 steps, and a total between steps rounds up: 120 ms takes three.
    // Steps shorter than the 200 ms retry interval let an answer travel before the next retry is
    // due. The run after the loop handles what the last step woke.
    for (rt::Duration t{}; t < total; t += 50ms) {
      world_.run();
      world_.advance(50ms);
    }
    world_.run();
  }

  /// open_group: the moderator's group session (42), with MLS.
  std::shared_ptr<SessionController> open_group() {
    SessionConfig config;
    config.session_type = proto::SessionType::Multicast;
    config.interval = 200ms;
    config.max_retries = 5;
    config.initiator = true;
    config.mls = SessionMlsSettings{std::nullopt, 100};
    // The group's two channel names differ only in their id, 10 and 11. Both matter when a link is
    // replaced: the rejoin test has to route each of them again.
    const proto::Name room = proto::Name::from_strings("org", "ns", "room");
    auto handle = moderator_.layer->insert_session(config, moderator_.name,
                                                   proto::Name::with_id(room, 10),
                                                   proto::Name::with_id(room, 11), 42);
    EXPECT_TRUE(handle.has_value()) << handle.error().chain();
    if (!handle) return nullptr;
    moderator_.session.emplace(std::move(*handle));
    settle(100ms);
    // The handle holds the controller weakly, so the caller's shared pointer keeps it alive. The
    // result is null when the session is already gone, which the tests assert against.
    return moderator_.session->controller.lock();
  }
  /// invite: the moderator invites `m`, which joins by the welcome.
  void invite(SessionController& controller, Application& m) {
    auto request_ = build_discovery_request(controller, m.name);
    ASSERT_TRUE(request_.has_value());
    // The answer arrives when the whole invitation is over, not when the request is sent. That is
    // why the member's notice can then be taken with try_recv, without running the world again.
    auto answer = request(controller, *request_);
    ASSERT_TRUE(answer.has_value()) << "no answer";
    ASSERT_TRUE(answer->has_value()) << answer->error().chain();
    auto notice = m.notices->try_recv();
    ASSERT_TRUE(notice.has_value());
    ASSERT_TRUE(notice->has_value()) << notice->error().chain();
    // The notice carries the member's own session handle. It is kept because roster() and
    // publish_to_group() read the member through it.
    m.session.emplace(std::move(**notice));
  }
  /// publish_to_group: the moderator's data to the channel; what each of `readers` opened.
  std::vector<std::string> publish_to_group(SessionController& controller, std::string text,
                                            const std::vector<Application*>& readers) {
    // Returns one text for each reader, in the order of `readers`, and an empty one for a reader
    // that opened nothing. The completion handle is not awaited; settle() gives the message its
    // time to arrive, and the coroutine uses `text` and `published` by reference while it runs.
    std::optional<SessionResult<CompletionHandle>> published;
    asio::co_spawn(
        world_.io,
        [&]() -> asio::awaitable<void> {
          auto publishing = controller.publish(controller.destination(),
                                               proto::Bytes(text.begin(), text.end()));
          published = co_await std::move(publishing);
        },
        asio::detached);
    settle();
    EXPECT_TRUE(published.has_value() && published->has_value());
    std::vector<std::string> out;
    for (Application* r : readers) {
      std::string got;
      // Empties the reader's queue and keeps the last text, so nothing is left over for a later
      // call. Items that hold an error do not change `got`.
      while (auto item = r->session->rx.try_recv())
        if (item->has_value()) got = testing::blob_text(**item);
      out.push_back(got);
    }
    return out;
  }

  /// request: a control request of the application, answered on its acknowledgement.
  std::optional<SessionResult<void>> request(SessionController& c, proto::Message m) {
    // The answer is shared with the coroutine because the loop below can give up first. A late
    // answer then still has a place to be written after this function has returned.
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
    // At most 40 rounds of 250 ms, which is 10 s of virtual time, and the loop stops at the first
    // answer. An empty result therefore means that no answer came, as opposed to an answer that
    // holds an error.
    for (int i = 0; i < 40 && !*answer; ++i) settle(250ms);
    return *answer;
  }

  // Asks the session through its own command queue and waits on a one-shot channel for the list. A
  // session that is gone and one that does not answer both give an empty list, so a caller must
  // check the size before it takes two equal rosters as agreement.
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
  // Sorted, so that two rosters compare equal whatever order the sessions keep them in. A
  // participant without a name still adds an empty entry, which keeps the count true.
  static std::vector<std::string> names_of(const std::vector<proto::Participant>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.name ? p.name->to_string() : "");
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared first and so destroyed last: the layers hold a pointer to its clock, and their
  // coroutines run on its loop.
  dp::testing::World world_;
  std::shared_ptr<dp::MessageProcessor> a_, b_;
  std::uint64_t a_to_b_ = 0, b_to_a_ = 0;
  std::map<dp::MessageProcessor*, SubscriptionManager> routers_;
  Application moderator_;
  std::vector<Application> members_;
};

TEST_P(GroupOverProcessors, MembersJoinConvergeAndLeave) {
  const int n = GetParam();
  log::ScopedCapture capture;
  // Prints the captured session and mls events if the test has failed. As a destructor it also
  // runs when an ASSERT returns early, and as it is declared after `capture` it is destroyed while
  // the events still exist.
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
  attach(moderator_, a_, "moderator", {{b_, b_to_a_}});
  members_.resize(n);
  for (int i = 0; i < n; ++i) attach(members_[i], b_, "member" + std::to_string(i), {{a_, a_to_b_}});

  auto controller = open_group();
  ASSERT_TRUE(controller);
  // Members are invited strictly one after another, each invitation being answered before the next
  // begins, so the group grows by one member at a time.
  for (auto& m : members_) {
    SCOPED_TRACE(m.name.to_string());
    invite(*controller, m);
  }
  settle();
  const auto expected = names_of(roster(*moderator_.session));
  // The moderator counts itself, so three members give four names. The assertion also keeps the
  // comparisons below from passing on empty rosters.
  ASSERT_EQ(expected.size(), std::size_t(n + 1));
  for (auto& m : members_) EXPECT_EQ(names_of(roster(*m.session)), expected) << m.name.to_string();

  // Sealed at the group's epoch: every member opens it.
  std::vector<Application*> readers;
  for (auto& m : members_) readers.push_back(&m);
  EXPECT_EQ(publish_to_group(*controller, "hi", readers), std::vector<std::string>(n, "hi"));

  // The moderator removes the last member: the others follow and it leaves the session.
  Application& removed = members_.back();
  auto leave = proto::MessageBuilder()
                   .source(moderator_.name)
                   .destination(removed.name)
                   .session_type(proto::SessionType::Multicast)
                   .session_message_type(proto::SessionMessageType::LeaveRequest)
                   .session_id(42)
                   .payload(proto::Content{proto::CommandPayload{proto::LeaveRequestPayload{}}})
                   .build_publish();
  auto removal = request(*controller, *leave);
  ASSERT_TRUE(removal.has_value()) << "no answer";
  ASSERT_TRUE(removal->has_value()) << removal->error().chain();
  settle();
  EXPECT_EQ(removed.layer->num_sessions(), 0u);
  const auto after_removal = names_of(roster(*moderator_.session));
  EXPECT_EQ(after_removal.size(), std::size_t(n));
  // Stops before the removed member, whose session is gone. With n = 2 only member 0 is compared,
  // with n = 10 members 0 to 8.
  for (int i = 0; i + 1 < n; ++i)
    EXPECT_EQ(names_of(roster(*members_[i].session)), after_removal) << members_[i].name.to_string();

  // A member leaves by itself; with nobody else left the moderator closes the session.
  Application& leaver = members_.front();
  ASSERT_TRUE(leaver.layer->remove_session(42).has_value());
  settle(5s);
  EXPECT_EQ(leaver.layer->num_sessions(), 0u);
  // Two members are gone by now. With n = 2 the moderator is alone and its session ends by itself,
  // so there is no roster left to ask for. With n = 3 the roster is the moderator and member 1,
  // which is n - 1 = 2 names.
  if (n >= 3) {
    const auto after_leave = names_of(roster(*moderator_.session));
    EXPECT_EQ(after_leave.size(), std::size_t(n - 1));
    for (int i = 1; i + 1 < n; ++i)
      EXPECT_EQ(names_of(roster(*members_[i].session)), after_leave) << members_[i].name.to_string();
    // The moderator's close reaches everybody left.
    ASSERT_TRUE(moderator_.layer->remove_session(42).has_value());
  }
  settle(5s);
  for (Application* app : all()) EXPECT_EQ(app->layer->num_sessions(), 0u) << app->name.to_string();
}

// Two members leave the moderator alone after both departures, three is the smallest size at which
// somebody stays to be closed, and ten repeats that with a larger roster.
INSTANTIATE_TEST_SUITE_P(Sizes, GroupOverProcessors, ::testing::Values(2, 3, 10));

// A suite of its own for a test that runs once with a fixed size. GetParam() must not be called in
// it, since GoogleTest supplies no parameter to a TEST_F.
class RejoinOverProcessors : public GroupOverProcessors {};

TEST_F(RejoinOverProcessors, AMemberBehindADroppedLinkRejoinsAtTheGroupsEpoch) {
  log::ScopedCapture capture;
  // Ten members: nine on node b, one (the last) on node c behind a link of its own.
  auto c = world_.add("c");
  // Node c is linked to a alone, so dropping this link cuts off the lagger and leaves the members
  // on b untouched.
  auto [a_to_c, c_to_a] = link(a_, c, "c");
  attach(moderator_, a_, "moderator", {{b_, b_to_a_}, {c, c_to_a}});
  // All eleven places are made at once: 0 to 8 on b, 9 for the lagger and 10 for the late member.
  // `lagger` is a reference into the vector, so it must not grow afterwards.
  members_.resize(11);
  for (int i = 0; i < 9; ++i) attach(members_[i], b_, "member" + std::to_string(i), {{a_, a_to_b_}});
  Application& lagger = members_[9];
  attach(lagger, c, "lagger", {{a_, a_to_c}});
  attach(members_[10], b_, "late", {{a_, a_to_b_}});
  auto controller = open_group();
  ASSERT_TRUE(controller);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(members_[i].name.to_string());
    invite(*controller, members_[i]);
  }
  settle();

  // The link drops; meanwhile a member joins and the group moves to a new epoch without the
  // lagger, which the moderator marks offline when it never acknowledges.
  ASSERT_TRUE(a_->disconnect(a_to_c).has_value());
  settle();
  // This invitation has to be answered although the lagger cannot acknowledge the change, and
  // within the 10 s of virtual time that request() allows.
  invite(*controller, members_[10]);
  settle(3s);
  // Compares the string components only, because a roster name can carry an id that lagger.name
  // lacks. A lagger missing from the roster also counts as Offline; the roster size checked later
  // tells the two apart.
  auto lagger_status = [&]() {
    for (const auto& p : roster(*moderator_.session))
      if (p.name && p.name->string_components() == lagger.name.string_components()) return p.status;
    return proto::ParticipantStatus::Offline;
  };
  EXPECT_EQ(lagger_status(), proto::ParticipantStatus::Offline);

  // The link comes back: the routes over it are set up again, and the moderator's next
  // heartbeat tells the lagger that it is behind; it rejoins.
  std::tie(a_to_c, c_to_a) = link(a_, c, "c");
  for (const proto::Name& n : addresses(lagger)) subscribe(router(a_), n, a_to_c);
  for (const proto::Name& n : addresses(moderator_)) subscribe(router(c), n, c_to_a);
  const proto::Name room = proto::Name::from_strings("org", "ns", "room");
  // The lagger needs the group's channels as well as its own addresses. attach() routes only
  // application names, so the two room names are routed here by hand.
  for (proto::Id128 id : {10, 11}) subscribe(router(a_), proto::Name::with_id(room, id), a_to_c);
  const auto restored = world_.clock.now();
  std::optional<rt::Duration> converged;
  // Eleven members and the moderator.
  const auto expected_size = std::size_t(12);
  // Up to 200 rounds of 100 ms, or 20 s of virtual time. Both sides have to agree: the moderator
  // shows the lagger online and the lagger itself lists all twelve names. The measured time is
  // only as fine as these rounds.
  for (int i = 0; i < 200 && !converged; ++i) {
    settle(100ms);
    if (lagger_status() != proto::ParticipantStatus::Online) continue;
    if (names_of(roster(*lagger.session)).size() == expected_size)
      converged = world_.clock.now() - restored;
  }
  ASSERT_TRUE(converged.has_value()) << "the lagger never rejoined";
  // One request must be enough, since a second would mean that the lagger asked again. The reply
  // may be processed more than once, hence the looser bound on the next line.
  EXPECT_EQ(capture.count(log::Level::Debug, "received rejoin request"), 1u);
  EXPECT_GE(capture.count(log::Level::Debug, "rejoin reply processed, send ack to moderator"), 1u);
  settle();
  std::printf("a 10-member group converged %lld ms after the link came back\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(*converged).count()));
  const auto expected = names_of(roster(*moderator_.session));
  ASSERT_EQ(expected.size(), expected_size);
  std::vector<Application*> readers;
  for (auto& m : members_) {
    EXPECT_EQ(names_of(roster(*m.session)), expected) << m.name.to_string();
    readers.push_back(&m);
  }
  // Rosters could match while the keys differ. Opening fresh data shows that the lagger and the
  // late member both hold the current epoch's keys.
  EXPECT_EQ(publish_to_group(*controller, "again", readers), std::vector<std::string>(11, "again"));
}

}  // namespace roles_e2e_tests
}  // namespace parlanx::fabric::session
