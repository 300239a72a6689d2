// The moderator and participant roles end to end: every member an application with its own
// session layer on its own message processor, the moderator's node linked to each member's, all
// in memory on the virtual clock. Groups of 2, 3 and 10 with MLS are built by invitation, lose a
// member by removal and one by its own leave, readmit a member whose link dropped while the
// group moved on, and are closed; at every step each member holds the moderator's MLS epoch and
// roster. The same runs again with control messages lost, duplicated and reordered.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <random>
#include <set>

#include <boost/asio/detached.hpp>

#include "fabric/proto/builder.h"
#include "fabric/session/session_layer.h"
#include "fakes.h"
#include "log/capture.h"
#include "platform/env.h"
#include "roles_harness.h"
#include "support/datapath_fakes.h"
#include "support/session_identity_fakes.h"

namespace parlanx::fabric::session {
namespace {
namespace roles_e2e {

namespace asio = boost::asio;
namespace dp = datapath;
using namespace std::chrono_literals;
using testing::agent_of;
using testing::DeliverNow;
using testing::pump_to_layer;
using testing::Roles;

constexpr std::uint32_t kGroupSession = 77;

/// Faults applied to the control messages a layer receives.
struct Faults {
  double loss = 0;
  double duplicate = 0;
  double reorder = 0;
  std::set<std::string> down;  // applications whose link is dropped, both ways
  std::mt19937 rng{12345};
  std::size_t lost = 0, duplicated = 0, reordered = 0;
  std::size_t* count_heartbeats = nullptr;  // when set, counts the heartbeats delivered
  bool draw(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < p; }
};

asio::awaitable<void> deliver_later(std::shared_ptr<SessionLayer> layer, proto::Message m,
                                    rt::Clock* clock, rt::Duration after) {
  auto sleeping = clock->sleep_for(after);
  co_await std::move(sleeping);
  auto handling = layer->handle_message_from_kova(std::move(m));
  (void)co_await std::move(handling);
}

/// through_faults: whether a message goes to `self`'s session layer now. Control messages may
/// be dropped (a link down, loss), delayed (reorder) or also delivered again later (duplicate).
DeliverNow through_faults(asio::any_io_executor ex, std::shared_ptr<SessionLayer> layer,
                          std::string self, std::shared_ptr<Faults> faults, rt::Clock* clock) {
  return [ex, layer, self, faults, clock](const proto::Message& m) {
    const bool control = m.is_publish() && proto::to_i32(m.get_session_message_type()) >= 5;
    if (faults->count_heartbeats && control &&
        m.get_session_message_type() == proto::SessionMessageType::Heartbeat)
      ++*faults->count_heartbeats;
    if (control) {
      if (faults->down.contains(self) || faults->down.contains(agent_of(m.get_source())))
        return false;
      if (faults->draw(faults->loss)) {
        ++faults->lost;
        return false;
      }
      if (faults->draw(faults->reorder)) {
        ++faults->reordered;
        const auto after =
            std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 400)(faults->rng));
        asio::co_spawn(ex, deliver_later(layer, m, clock, after), asio::detached);
        return false;
      }
      if (faults->draw(faults->duplicate)) {
        ++faults->duplicated;
        asio::co_spawn(ex, deliver_later(layer, m, clock, std::chrono::milliseconds(30)),
                       asio::detached);
      }
    }
    return true;
  };
}

struct Member {
  std::string name;
  proto::Name app;
  std::shared_ptr<dp::MessageProcessor> processor;
  std::shared_ptr<SessionLayer> layer;
  std::uint64_t conn_id = 0;   // the application's connection on its node
  std::uint64_t uplink = 0;    // on a member's node: the link to the moderator's node
  std::uint64_t downlink = 0;  // on the moderator's node: the link to this member's node
};

struct Scenario {
  proto::SessionType type;
  int members;  // the moderator included
  bool faults;
};

class RolesEndToEnd : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    const Scenario s = GetParam();
    if (platform::get_env("PARLANX_E2E_TRACE")) capture_.emplace();
    faults_ = std::make_shared<Faults>();
    roles_ = std::make_shared<Roles>();
    moderator_.name = "moderator";
    moderator_.processor = world_.add("hub");
    for (int i = 1; i < s.members + 2; ++i) {  // one spare member joins later
      Member m;
      m.name = "member" + std::to_string(i);
      m.processor = world_.add(m.name);
      auto link = world_.connect(moderator_.processor, m.name);
      ASSERT_TRUE(link.has_value());
      m.downlink = *link;
      auto link_id = moderator_.processor->forwarder().get_connection(*link)->link_id().value();
      m.uplink = *m.processor->connection_id_by_link_id(link_id);
      members_.push_back(std::move(m));
    }
    attach(moderator_);
    for (auto& m : members_) attach(m);
    for (auto& m : members_) {
      subscribe(m, m.app, std::nullopt);
      subscribe(moderator_, m.app, m.downlink);
      subscribe(m, moderator_.app, m.uplink);
    }
    subscribe(moderator_, moderator_.app, std::nullopt);
  }

  void TearDown() override {
    // PARLANX_E2E_TRACE=1 prints what the sessions logged, for a failing run.
    if (capture_ && platform::get_env("PARLANX_E2E_TRACE")) {
      for (const auto& e : capture_->events()) {
        std::string line = e.target + " " + e.message;
        for (const auto& f : e.fields) line += " " + std::string(f.key) + "=" + f.value;
        std::printf("%s\n", line.c_str());
      }
    }
    faults_->loss = faults_->duplicate = faults_->reorder = 0;
    for (Member* n : all()) {
      bool done = false;
      asio::co_spawn(
          world_.io,
          [&]() -> asio::awaitable<void> {
            auto stopping = n->layer->shutdown(1s);
            co_await std::move(stopping);
            done = true;
          },
          asio::detached);
      world_.run();
      for (int i = 0; i < 5 && !done; ++i) world_.advance(1s);
      EXPECT_TRUE(done);
    }
  }

  /// The identity of each application, and the verifier every application uses.
  virtual std::shared_ptr<TokenProvider> provider_for(const std::string& name) {
    return std::make_shared<testing::TestProvider>(name);
  }
  virtual std::shared_ptr<TokenVerifier> verifier() {
    return std::make_shared<testing::TestVerifier>();
  }

  std::vector<Member*> all() {
    std::vector<Member*> out{&moderator_};
    for (auto& m : members_) out.push_back(&m);
    return out;
  }

  void attach(Member& n) {
    const proto::Name base = proto::Name::from_strings("org", "ns", n.name);
    auto conn = n.processor->register_local_connection(false);
    ASSERT_TRUE(conn.has_value());
    auto [notify_tx, notify_rx] = rt::bounded_channel<AppNotice>(64);
    notices_.emplace(n.name, std::move(notify_rx));
    LayerOptions options;
    options.clock = &world_.clock;
    options.roles = testing::tracked_roles(roles_, n.name);
    n.conn_id = conn->conn_id;
    n.layer = SessionLayer::create(world_.io.get_executor(), base, provider_for(n.name), verifier(),
                                   conn->conn_id, conn->to_datapath, std::move(notify_tx),
                                   SessionDirection::Bidirectional, "", std::nullopt, false,
                                   std::move(options))
                  .layer;
    // An application's name carries the id its identity gives it.
    n.app = proto::Name::with_id(base, n.layer->identity_id());
    asio::co_spawn(world_.io,
                   pump_to_layer(std::move(conn->from_datapath), n.layer,
                                 through_faults(world_.io.get_executor(), n.layer, n.name, faults_,
                                                &world_.clock)),
                   asio::detached);
    world_.run();
  }

  void subscribe(Member& n, const proto::Name& name, std::optional<std::uint64_t> via) {
    std::optional<std::expected<void, AckError>> acked;
    const SubscriptionManager& m = n.layer->subscription_manager();
    asio::co_spawn(
        world_.io,
        [&]() -> asio::awaitable<void> {
          auto subscribing = testing::subscribe_acked(m, name, via, world_.clock);
          acked = co_await std::move(subscribing);
        },
        asio::detached);
    world_.run();
    ASSERT_TRUE(acked.has_value());
    ASSERT_TRUE(acked->has_value()) << acked->error().text();
  }

  SessionConfig config() const {
    SessionConfig c;
    c.session_type = GetParam().type;
    c.interval = 1s;
    c.max_retries = 10;
    c.initiator = true;
    c.mls = SessionMlsSettings{};
    return c;
  }

  /// wait_for runs the world on the virtual clock until `done` holds, at most `limit`.
  bool wait_for(const std::function<bool()>& done, rt::Duration limit = 120s) {
    world_.run();
    for (rt::Duration waited{}; !done(); waited += 100ms) {
      if (waited >= limit) return false;
      world_.advance(100ms);
      world_.run();
    }
    return true;
  }

  /// complete: the outcome of an operation whose completion the test awaits, within `limit`.
  std::optional<SessionResult<void>> complete(
      std::function<asio::awaitable<SessionResult<void>>()> op, rt::Duration limit = 120s) {
    auto slot = std::make_shared<std::optional<SessionResult<void>>>();
    asio::co_spawn(
        world_.io,
        [op, slot]() -> asio::awaitable<void> {
          auto running = op();
          *slot = co_await std::move(running);
        },
        asio::detached);
    wait_for([&] { return slot->has_value(); }, limit);
    return *slot;
  }

  /// command: the moderator's application sends a control command down its session and waits
  /// for the session's answer.
  std::optional<SessionResult<void>> command(proto::Message m) {
    auto controller = moderator_session_ ? moderator_session_->controller.lock() : nullptr;
    if (!controller) return SessionResult<void>(std::unexpected(SessionError::SessionClosed{}));
    return complete([controller, m] { return testing::run_command(controller, m); });
  }

  /// open_group: the moderator's application opens the group's session.
  bool open_group() {
    auto opened = complete([&]() -> asio::awaitable<SessionResult<void>> {
      const proto::Name group = proto::Name::from_strings("org", "ns", "group");
      auto creating =
          moderator_.layer->create_session(config(), moderator_.app, group, kGroupSession);
      auto created = co_await std::move(creating);
      if (!created) co_return std::unexpected(created.error());
      moderator_session_.emplace(std::move(created->first));
      co_return SessionResult<void>{};
    });
    return opened.has_value() && opened->has_value();
  }

  std::optional<SessionResult<void>> invite(const Member& m) {
    auto controller = moderator_session_->controller.lock();
    auto request = build_discovery_request(*controller, m.app);
    EXPECT_TRUE(request.has_value());
    return command(*request);
  }

  /// remove: the application names the member by its name with the null id, the group's key.
  std::optional<SessionResult<void>> remove(const Member& m) {
    auto controller = moderator_session_->controller.lock();
    auto request = testing::leave_request(*controller, moderator_.app, m.app);
    if (!request) return std::nullopt;
    return command(*request);
  }

  /// invite_in_turn invites the first `n` members one after the other, each once the last has
  /// been admitted, and adds them to `in`; with `each_converges`, every member must hold the
  /// moderator's epoch and roster before the next is invited.
  void invite_in_turn(int n, std::vector<const Member*>& in, bool each_converges = false) {
    for (int i = 0; i < n; ++i) {
      SCOPED_TRACE(members_[i].name);
      auto invited = invite(members_[i]);
      ASSERT_TRUE(invited.has_value()) << "the invitation hung";
      ASSERT_TRUE(invited->has_value()) << invited->error().chain();
      in.push_back(&members_[i]);
      if (each_converges) {
        ASSERT_TRUE(await_convergence(in)) << converged(in).message();
      }
    }
  }

  /// change_membership: of a group of `n` participants in `in`, the last is removed, one more
  /// is admitted while the first one's link is down (it rejoins once its link is back), and the
  /// newest leaves on its own; every member stays in step throughout.
  void change_membership(int n, std::vector<const Member*>& in) {
    // Remove the last participant.
    const Member& gone = *in.back();
    auto removed = remove(gone);
    ASSERT_TRUE(removed.has_value()) << "the removal hung";
    ASSERT_TRUE(removed->has_value()) << removed->error().chain();
    in.pop_back();
    EXPECT_TRUE(await_convergence(in)) << converged(in).message();
    EXPECT_TRUE(wait_for([&] { return participant_role(gone) == nullptr; }));

    // Rejoin after a dropped link: the first participant misses an invitation's commit.
    const Member& dropped = *in.front();
    faults_->down.insert(dropped.name);
    const Member& late = members_[n];
    auto invited = invite(late);
    ASSERT_TRUE(invited.has_value()) << "the invitation hung";
    // The dropped member missed the commit that admitted the late one.
    ASSERT_TRUE(participant_role(dropped) && moderator_role());
    EXPECT_NE(participant_role(dropped)->epoch(), moderator_role()->epoch());
    faults_->down.clear();
    in.push_back(&late);
    const rt::TimePoint restored = world_.clock.now();
    EXPECT_TRUE(await_convergence(in, 180s)) << converged(in).message();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(world_.clock.now() - restored);
    RecordProperty("rejoin_convergence_ms", std::to_string(took.count()));
    std::printf("%d members: converged %lld ms (virtual) after the dropped link came back\n",
                GetParam().members, static_cast<long long>(took.count()));

    // A participant leaves on its own.
    const Member& leaving = *in.back();
    auto session_id = participant_role(leaving)->settings().session_id;
    auto left = leaving.layer->remove_session(session_id);
    ASSERT_TRUE(left.has_value()) << left.error().chain();
    in.pop_back();
    EXPECT_TRUE(await_convergence(in)) << converged(in).message();
    EXPECT_TRUE(wait_for([&] { return participant_role(leaving) == nullptr; }));
    EXPECT_TRUE(delivered(in, "sealed for those who stayed"));
  }

  SessionModerator* moderator_role() { return roles_->moderator(moderator_.name); }
  SessionParticipant* participant_role(const Member& m) { return roles_->participant(m.name); }

  /// converged: every listed member holds the moderator's epoch and the moderator's roster,
  /// all online; the moderator's roster is `expected` and itself.
  ::testing::AssertionResult converged(const std::vector<const Member*>& expected) {
    std::vector<std::string> names;
    for (const Member* m : expected) names.push_back(m->name);
    return testing::roster_converged(*roles_, moderator_.name, names);
  }

  /// await_convergence: the members converge and the moderator has no task and no control
  /// message left waiting for an answer.
  /// delivered: the moderator's application publishes `text` on the session, the publication
  /// is acknowledged, and each of `to` receives it, opened, in its application.
  ::testing::AssertionResult delivered(const std::vector<const Member*>& to,
                                       const std::string& text) {
    auto controller = moderator_session_ ? moderator_session_->controller.lock() : nullptr;
    if (!controller) return ::testing::AssertionFailure() << "no moderator session";
    auto acked = complete([controller, text] { return testing::publish_acked(controller, text); });
    if (!acked || !*acked)
      return ::testing::AssertionFailure()
             << "publication not acknowledged: " << (acked ? acked->error().chain() : "hung");
    for (const Member* m : to) {
      auto& notices = notices_.at(m->name);
      while (auto notice = notices.try_recv())
        if (notice->has_value()) member_sessions_.insert_or_assign(m->name, std::move(**notice));
      auto it = member_sessions_.find(m->name);
      if (it == member_sessions_.end())
        return ::testing::AssertionFailure() << m->name << " was never told of its session";
      bool found = false;
      while (auto item = it->second.rx.try_recv())
        if (item->has_value() && testing::blob_text(**item) == text) found = true;
      if (!found) return ::testing::AssertionFailure() << m->name << " did not receive " << text;
    }
    return ::testing::AssertionSuccess();
  }

  bool await_convergence(const std::vector<const Member*>& expected, rt::Duration limit = 120s) {
    return wait_for(
        [&] {
          return testing::moderator_settled(*roles_, moderator_.name) &&
                 static_cast<bool>(converged(expected));
        },
        limit);
  }

  std::optional<log::ScopedCapture> capture_;
  dp::testing::World world_;
  std::shared_ptr<Faults> faults_;
  std::shared_ptr<Roles> roles_;
  Member moderator_;
  std::vector<Member> members_;
  std::map<std::string, rt::Receiver<AppNotice>> notices_;
  std::map<std::string, AppSessionHandle> member_sessions_;
  std::optional<AppSessionHandle> moderator_session_;
};

TEST_P(RolesEndToEnd, MembershipChangesKeepEveryMemberInStep) {
  const Scenario s = GetParam();
  if (s.faults) {
    faults_->loss = 0.1;
    faults_->duplicate = 0.1;
    faults_->reorder = 0.1;
  }
  const int n = s.members - 1;  // participants
  std::vector<const Member*> in;

  if (s.type == proto::SessionType::PointToPoint) {
    auto opened = complete([&]() -> asio::awaitable<SessionResult<void>> {
      auto creating = moderator_.layer->create_session(config(), moderator_.app, members_[0].app,
                                                       kGroupSession);
      auto created = co_await std::move(creating);
      if (!created) co_return std::unexpected(created.error());
      moderator_session_.emplace(std::move(created->first));
      auto waiting = created->second.wait();
      co_return co_await std::move(waiting);
    });
    ASSERT_TRUE(opened.has_value()) << "the handshake hung";
    ASSERT_TRUE(opened->has_value()) << opened->error().chain();
    in.push_back(&members_[0]);
    EXPECT_TRUE(await_convergence(in)) << converged(in).message();
    EXPECT_TRUE(delivered(in, "sealed for one"));
  } else {
    ASSERT_TRUE(open_group());
    // Invite every participant, one after the other.
    ASSERT_NO_FATAL_FAILURE(invite_in_turn(n, in, true));
    EXPECT_TRUE(delivered(in, "sealed for the group"));

    if (n >= 2) {
      ASSERT_NO_FATAL_FAILURE(change_membership(n, in));
    }
  }

  // Close: the moderator's session ends and every participant's session with it.
  auto closing = moderator_.layer->remove_session(kGroupSession);
  ASSERT_TRUE(closing.has_value()) << closing.error().chain();
  EXPECT_TRUE(wait_for([&] {
    for (const Member* m : in)
      if (participant_role(*m)) return false;
    return moderator_role() == nullptr;
  })) << "sessions still open after the close";
  if (s.faults) {
    EXPECT_GT(faults_->lost + faults_->duplicated + faults_->reordered, 0u);
  }
}

/// OneGroup: a group of three participants with one more application that can be invited.
class OneGroup : public RolesEndToEnd {
 protected:
  void SetUp() override {
    RolesEndToEnd::SetUp();
    ASSERT_TRUE(open_group());
    ASSERT_NO_FATAL_FAILURE(invite_in_turn(3, in_, true));
  }

  /// texts: what `m`'s application received on its session since the last call.
  std::vector<std::string> texts(const Member& m) {
    auto& notices = notices_.at(m.name);
    while (auto notice = notices.try_recv())
      if (notice->has_value()) member_sessions_.insert_or_assign(m.name, std::move(**notice));
    std::vector<std::string> out;
    auto it = member_sessions_.find(m.name);
    if (it == member_sessions_.end()) return out;
    while (auto item = it->second.rx.try_recv())
      if (item->has_value()) out.push_back(testing::blob_text(**item));
    return out;
  }

  std::vector<const Member*> in_;
};

TEST_P(OneGroup, AnInvitationNobodyAnswersEjectsNobody) {
  // The invitee's link is down: nothing it is sent arrives, and it answers nothing.
  const Member& absent = members_[3];
  faults_->down.insert(absent.name);
  auto invited = invite(absent);
  ASSERT_TRUE(invited.has_value()) << "the invitation hung";
  ASSERT_FALSE(invited->has_value());
  EXPECT_NE(invited->error().text().find("no answer from org/ns/" + absent.name + ": "),
            std::string::npos)
      << invited->error().chain();
  // The three admitted before it stay, each in step and each receiving.
  EXPECT_TRUE(await_convergence(in_)) << converged(in_).message();
  EXPECT_TRUE(delivered(in_, "to the three who stayed"));
  EXPECT_EQ(participant_role(absent), nullptr);
}

TEST_P(OneGroup, AnInvitationUnansweredJustAfterALeaveSaysTheOldSessionIsClosing) {
  // The member is removed while out of reach: its session of this group stays, and takes the
  // new invitation, which carries the same session id, for its own.
  const Member& gone = *in_.back();
  faults_->down.insert(gone.name);
  auto removed = remove(gone);
  ASSERT_TRUE(removed.has_value()) << "the removal hung";
  in_.pop_back();
  auto invited = invite(gone);
  ASSERT_TRUE(invited.has_value()) << "the invitation hung";
  ASSERT_FALSE(invited->has_value());
  EXPECT_EQ(invited->error().text(),
            "failed to add participant to session: no answer from org/ns/" + gone.name +
                ": it left this group moments ago and its earlier session here is still "
                "closing; invite it again once that has ended");
  faults_->down.clear();
  EXPECT_TRUE(await_convergence(in_)) << converged(in_).message();
}

TEST_P(OneGroup, AMemberCannotSendUnderAnothersName) {
  const Member& sender = *in_[1];
  const Member& victim = *in_[0];
  const Member& reader = *in_[2];
  SessionParticipant* role = participant_role(sender);
  ASSERT_TRUE(role && role->mls_state());
  const proto::Name channel = moderator_session_->controller.lock()->destination();
  auto token = role->settings().auth_provider->get_token();
  ASSERT_TRUE(token.has_value());
  // Data the sender seals under `source`, handed to the reader's node as the fabric would.
  auto send_as = [&](const proto::Name& source, std::uint32_t id, const std::string& text) {
    proto::Message m = testing::data_message(source, channel, id, text,
                                             proto::SessionType::Multicast, kGroupSession);
    m.get_kova_header_mut().identity = *token;
    ASSERT_TRUE(role->mls_state()->process_message(m, mls::MessageDirection::South).has_value());
    bool done = false;
    asio::co_spawn(
        world_.io,
        [&, m]() mutable -> asio::awaitable<void> {
          auto handling = reader.layer->handle_message_from_kova(std::move(m));
          (void)co_await std::move(handling);
          done = true;
        },
        asio::detached);
    ASSERT_TRUE(wait_for([&] { return done; }, 5s));
    world_.advance(1s);
    world_.run();
  };
  (void)texts(reader);
  // The victim's name with the sender's own id: the id matches the sealing member, the name
  // does not.
  send_as(proto::Name::with_id(victim.app, sender.app.id()), 1, "forged");
  EXPECT_TRUE(texts(reader).empty());
  // The same sealed under the sender's own name is delivered.
  send_as(sender.app, 1, "genuine");
  EXPECT_EQ(texts(reader), std::vector<std::string>{"genuine"});
}

INSTANTIATE_TEST_SUITE_P(ThreeAndOneMore, OneGroup,
                         ::testing::Values(Scenario{proto::SessionType::Multicast, 4, false}));

/// Tokens that expire on the virtual clock: "clocked:<subject>|<iat>|<exp>|<key>", with the
/// issue and expiry times in seconds of the clock's calendar time; the verifier refuses a token
/// once its expiry has passed.
class ClockedProvider final : public testing::ForwardingProvider {
 public:
  ClockedProvider(std::string subject, rt::Clock& clock, std::chrono::seconds lifetime)
      : ForwardingProvider(subject),
        subject_(std::move(subject)),
        clock_(clock),
        lifetime_(lifetime) {}
  auth::AuthResult<std::string> get_token() const override {
    const auto iat =
        std::chrono::duration_cast<std::chrono::seconds>(clock_.wall_now().time_since_epoch())
            .count();
    auto key = inner_.mls_key_pair();
    return "clocked:" + subject_ + "|" + std::to_string(iat) + "|" +
           std::to_string(iat + lifetime_.count()) + "|" +
           crypto::encoding::base64::encode(key->public_key);
  }

 private:
  std::string subject_;
  rt::Clock& clock_;
  std::chrono::seconds lifetime_;
};

class ClockedVerifier final : public testing::ClaimsOnlyVerifier {
 public:
  explicit ClockedVerifier(rt::Clock& clock) : clock_(clock) {}
  auth::AuthResult<nlohmann::json> try_get_claims(std::string_view token) const override {
    if (!token.starts_with("clocked:")) return std::unexpected(auth::AuthError::TokenInvalid{});
    std::vector<std::string> parts;
    std::string rest(token.substr(8));
    for (std::size_t at; (at = rest.find('|')) != std::string::npos; rest.erase(0, at + 1))
      parts.push_back(rest.substr(0, at));
    parts.push_back(rest);
    if (parts.size() != 4) return std::unexpected(auth::AuthError::TokenMalformed{});
    const auto iat = std::stoll(parts[1]), exp = std::stoll(parts[2]);
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(clock_.wall_now().time_since_epoch())
            .count();
    if (now >= exp) return std::unexpected(auth::AuthError::TokenInvalid{});
    return nlohmann::json{{"sub", parts[0]}, {"pubkey", parts[3]}, {"iat", iat}, {"exp", exp}};
  }

 private:
  rt::Clock& clock_;
};

constexpr std::chrono::seconds kTokenLifetime = std::chrono::minutes(4);

/// TokenLifetimes: the same group with tokens of four minutes.
class TokenLifetimes : public RolesEndToEnd {
 protected:
  std::shared_ptr<TokenProvider> provider_for(const std::string& name) override {
    return std::make_shared<ClockedProvider>(name, world_.clock, kTokenLifetime);
  }
  std::shared_ptr<TokenVerifier> verifier() override {
    return std::make_shared<ClockedVerifier>(world_.clock);
  }
  /// pass lets `d` of virtual time go by, the sessions beating and answering all along.
  void pass(rt::Duration d) {
    for (rt::Duration gone{}; gone < d; gone += 20s) {
      world_.advance(20s);
      world_.run();
    }
  }
};

TEST_P(TokenLifetimes, AGroupLivesThroughThreeTokenLifetimesWithAddsAndRemoves) {
  auto opened = complete([&]() -> asio::awaitable<SessionResult<void>> {
    const proto::Name group = proto::Name::from_strings("org", "ns", "group");
    auto creating =
        moderator_.layer->create_session(config(), moderator_.app, group, kGroupSession);
    auto created = co_await std::move(creating);
    if (!created) co_return std::unexpected(created.error());
    moderator_session_.emplace(std::move(created->first));
    co_return SessionResult<void>{};
  });
  ASSERT_TRUE(opened.has_value() && opened->has_value());
  std::vector<const Member*> in;
  auto add = [&](const Member& m) {
    SCOPED_TRACE("invite " + m.name);
    auto invited = invite(m);
    ASSERT_TRUE(invited.has_value()) << "the invitation hung";
    ASSERT_TRUE(invited->has_value()) << invited->error().chain();
    in.push_back(&m);
    ASSERT_TRUE(await_convergence(in)) << converged(in).message();
  };
  add(members_[0]);
  add(members_[1]);
  add(members_[2]);

  // First lifetime: every token the group started with has expired by its end; a newcomer
  // still joins (it validates every leaf) and a member is removed.
  pass(kTokenLifetime + 1min);
  ASSERT_TRUE(await_convergence(in)) << converged(in).message();
  add(members_[3]);
  {
    const Member& gone = *in[1];
    auto removed = remove(gone);
    ASSERT_TRUE(removed.has_value()) << "the removal hung";
    ASSERT_TRUE(removed->has_value()) << removed->error().chain();
    in.erase(in.begin() + 1);
    ASSERT_TRUE(await_convergence(in)) << converged(in).message();
  }
  EXPECT_TRUE(delivered(in, "after one lifetime"));

  // Second lifetime: a member whose link is down stops refreshing its leaf; once its token has
  // expired it is still removed, by its leaf, and the rest carry on.
  const Member& silent = *in[0];
  faults_->down.insert(silent.name);
  pass(kTokenLifetime + 1min);
  {
    auto removed = remove(silent);
    ASSERT_TRUE(removed.has_value()) << "the removal hung";
    in.erase(in.begin());
    ASSERT_TRUE(await_convergence(in)) << converged(in).message();
    EXPECT_EQ(moderator_role()->mls()->state().client().num_members(), in.size() + 1);
  }
  faults_->down.clear();

  // Third lifetime: the member removed first is invited again.
  pass(kTokenLifetime + 1min);
  ASSERT_TRUE(await_convergence(in)) << converged(in).message();
  add(members_[1]);
  EXPECT_TRUE(delivered(in, "after three lifetimes"));
}

/// BigGroup: a group whose members were invited one after the other, so that their leaves fall
/// due for refresh together, and whose tokens expire sooner than the group can refresh its
/// leaves one every 20 s: fifteen members with tokens of three minutes, more than three times
/// the (90 s / 20 s) such a group could keep, as 200 members with tokens of half an hour are
/// more than four times the (15 min / 20 s) they could. (200 members through three half-hour
/// lifetimes would be 21 million heartbeat deliveries here, days of a sanitized run.)
class BigGroup : public RolesEndToEnd {
 protected:
  static constexpr rt::Duration kLifetime = std::chrono::minutes(3);
  std::shared_ptr<TokenProvider> provider_for(const std::string& name) override {
    return std::make_shared<ClockedProvider>(
        name, world_.clock, std::chrono::duration_cast<std::chrono::seconds>(kLifetime));
  }
  std::shared_ptr<TokenVerifier> verifier() override {
    return std::make_shared<ClockedVerifier>(world_.clock);
  }
  /// take_received counts, by member and text, what each member's application received since
  /// the last call.
  void take_received(std::map<std::string, std::map<std::string, int>>& seen) {
    for (const Member* m : in_) {
      auto& notices = notices_.at(m->name);
      while (auto notice = notices.try_recv())
        if (notice->has_value()) member_sessions_.insert_or_assign(m->name, std::move(**notice));
      auto it = member_sessions_.find(m->name);
      if (it == member_sessions_.end()) continue;
      while (auto item = it->second.rx.try_recv())
        if (item->has_value()) ++seen[m->name][testing::blob_text(**item)];
    }
  }
  std::vector<const Member*> in_;
};

TEST_P(BigGroup, LivesThroughThreeTokenLifetimesWithEveryMessageDeliveredOnce) {
  const int n = GetParam().members - 1;
  ASSERT_TRUE(open_group());
  ASSERT_NO_FATAL_FAILURE(invite_in_turn(n, in_));
  ASSERT_TRUE(await_convergence(in_)) << converged(in_).message();
  auto controller = moderator_session_->controller.lock();
  ASSERT_TRUE(controller);
  // A publication every two minutes through three lifetimes and a bit: each is acknowledged
  // and reaches every member once, and the members' leaves are refreshed all along.
  std::map<std::string, std::map<std::string, int>> seen;
  std::vector<std::string> sent;
  const rt::TimePoint start = world_.clock.now();
  std::size_t failed = 0;
  for (int k = 0; world_.clock.now() - start < 3 * kLifetime + std::chrono::minutes(1); ++k) {
    const std::string text = "m" + std::to_string(k);
    auto acked = complete([controller, text] { return testing::publish_acked(controller, text); },
                          std::chrono::minutes(2));
    if (!acked || !*acked) {
      ++failed;
      ADD_FAILURE()
          << text << " at "
          << std::chrono::duration_cast<std::chrono::seconds>(world_.clock.now() - start).count()
          << " s: " << (acked ? acked->error().chain() : "no answer");
      if (failed > 3) break;
    }
    sent.push_back(text);
    wait_for([] { return false; }, std::chrono::minutes(2));
    take_received(seen);
  }
  take_received(seen);
  EXPECT_TRUE(converged(in_)) << converged(in_).message();
  for (const Member* m : in_) {
    for (const std::string& text : sent) {
      const int times = seen[m->name][text];
      if (times != 1) {
        ADD_FAILURE() << m->name << " received " << text << " " << times << " times";
        return;
      }
    }
  }
}

/// GroupBeats: a group that only lives, with no traffic but what keeps it alive: every member
/// beats once every 10 s, and each beat reaches every other member.
class GroupBeats : public RolesEndToEnd {
 protected:
  /// live builds the group, lets it settle, then lets it live for `life`, counting the
  /// heartbeats delivered and the CPU seconds the process spends meanwhile.
  void live(rt::Duration life, std::size_t& beats, double& cpu) {
    ASSERT_TRUE(open_group());
    std::vector<const Member*> in;
    ASSERT_NO_FATAL_FAILURE(invite_in_turn(GetParam().members - 1, in));
    ASSERT_TRUE(await_convergence(in, 600s)) << converged(in).message();
    wait_for([] { return false; }, 30s);  // settled: no invitation's work is left
    beats = 0;
    faults_->count_heartbeats = &beats;
    const std::clock_t start = std::clock();
    // Time passes a second at a time: what the test itself costs stays small beside the group.
    for (rt::Duration gone{}; gone < life; gone += 1s) {
      world_.advance(1s);
      world_.run();
    }
    cpu = double(std::clock() - start) / CLOCKS_PER_SEC;
    faults_->count_heartbeats = nullptr;
    EXPECT_TRUE(converged(in)) << converged(in).message();
  }
};

TEST_P(GroupBeats, EveryMemberBeatsEveryTenSeconds) {
  std::size_t beats = 0;
  double cpu = 0;
  ASSERT_NO_FATAL_FAILURE(live(60s, beats, cpu));
  const std::size_t members = GetParam().members;
  // Six beats of each member in a minute, each delivered to the three others.
  EXPECT_EQ(beats, 6 * members * (members - 1));
}

/// GroupCost: what a group of a hundred members (the moderator and 99 participants) costs while
/// it only lives. Run by hand (--gtest_also_run_disabled_tests): it prints the CPU seconds the
/// process spends per second of the group's life.
class GroupCost : public GroupBeats {};

TEST_P(GroupCost, DISABLED_PerSecondOfAnIdleGroupsLife) {
  constexpr auto kLife = 60s;
  std::size_t beats = 0;
  double cpu = 0;
  std::printf("%d members: building the group\n", GetParam().members);
  ASSERT_NO_FATAL_FAILURE(live(kLife, beats, cpu));
  const double seconds = std::chrono::duration<double>(kLife).count();
  std::printf("%d members: %.3f CPU s per second of life, %.1f heartbeats delivered per second\n",
              GetParam().members, cpu / seconds, double(beats) / seconds);
}

INSTANTIATE_TEST_SUITE_P(FourMembers, GroupBeats,
                         ::testing::Values(Scenario{proto::SessionType::Multicast, 4, false}));
INSTANTIATE_TEST_SUITE_P(HundredMembers, GroupCost,
                         ::testing::Values(Scenario{proto::SessionType::Multicast, 100, false}));

INSTANTIATE_TEST_SUITE_P(FifteenMembers, BigGroup,
                         ::testing::Values(Scenario{proto::SessionType::Multicast, 16, false}));

INSTANTIATE_TEST_SUITE_P(Group, TokenLifetimes,
                         ::testing::Values(Scenario{proto::SessionType::Multicast, 3, false}));

INSTANTIATE_TEST_SUITE_P(Groups, RolesEndToEnd,
                         ::testing::Values(Scenario{proto::SessionType::PointToPoint, 2, false},
                                           Scenario{proto::SessionType::Multicast, 2, false},
                                           Scenario{proto::SessionType::Multicast, 3, false},
                                           Scenario{proto::SessionType::Multicast, 10, false},
                                           Scenario{proto::SessionType::PointToPoint, 2, true},
                                           Scenario{proto::SessionType::Multicast, 3, true},
                                           Scenario{proto::SessionType::Multicast, 10, true}),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           return std::string(info.param.type == proto::SessionType::PointToPoint
                                                  ? "PointToPoint"
                                                  : "Multicast") +
                                  std::to_string(info.param.members) +
                                  (info.param.faults ? "WithFaults" : "");
                         });

}  // namespace roles_e2e
}  // namespace
}  // namespace parlanx::fabric::session
