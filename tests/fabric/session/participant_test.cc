// The participant role against a scripted moderator: join, welcome with a real MLS welcome,
// group updates carrying real commits, leave and close, heartbeats and state announcements,
// the application's status changes, and rejoin, on the virtual clock.
#include "fabric/session/session_participant.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fabric/datapath/link.h"
#include "fabric/proto/builder.h"
#include "fakes.h"
#include "support/session_identity_fakes.h"
#include "route_acks.h"
#include "fabric/session/persisted.h"
#include "log/capture.h"
#include "rt/clock.h"
#include "rt/join_set.h"

namespace parlanx::fabric::session {
namespace {
namespace participant_tests {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using T = proto::SessionMessageType;
using proto::ParticipantStatus;
using testing::name_of;

// Stamped as the incoming connection on the messages that control() builds. The tests read it back
// as the participant's conn_id and in the stored record, so both sides of those checks change
// together.
constexpr std::uint64_t kConn = 7;
constexpr std::uint32_t kSessionId = 42;

// Builds a control message for kSessionId as if it had arrived over kConn. The session type is
// Multicast even when the participant under test is point-to-point, and the id is left to the
// caller because answers are matched by echoing it.
proto::Message control(T type, proto::CommandPayloadType payload, const proto::Name& from,
                       const proto::Name& to, std::uint32_t id) {
  auto m = proto::MessageBuilder()
               .source(from)
               .destination(to)
               .incoming_conn(kConn)
               .session_type(proto::SessionType::Multicast)
               .session_message_type(type)
               .session_id(kSessionId)
               .message_id(id)
               .payload(proto::Content{proto::CommandPayload{std::move(payload)}})
               .build_publish();
  return *m;
}

// A member entry with both settings flags set. The status defaults to online, so a test names a
// status just where the offline case matters.
proto::Participant member(const proto::Name& n, ParticipantStatus s = ParticipantStatus::Online) {
  return proto::Participant{n, proto::ParticipantSettings{true, true}, s};
}

// Keeps the fabric-bound messages of a batch in their order and leaves out the other outputs, such
// as ToApp items. An empty result therefore means that nothing was sent to the fabric, not that
// the batch was empty.
std::vector<proto::Message> fabric_of(const SessionOutputBatch& b) {
  std::vector<proto::Message> out;
  for (const auto& o : b)
    if (auto* k = std::get_if<ToKova>(&o)) out.push_back(k->message);
  return out;
}

using testing::agent_name;

/// ScriptedModerator: the MLS half of a moderator, driven by the test.
struct ScriptedModerator {
  // Empty until start_group() fills it. The helpers below take an empty state to mean a group
  // without MLS and then leave the MLS part out of the welcome and the updates.
  std::optional<mls::MlsModeratorState> state;
  // Incremented before use, so the first welcome carries commit id 1 and the updates after it 2, 3
  // and so on. The participant's last_mls_msg_id is compared with these numbers.
  std::uint32_t next_commit = 0;
};

// Fixture that runs one SessionParticipant on a virtual clock and keeps the far ends of its
// channels. The test plays the moderator, the session loop, the session layer and the application,
// and feeds the participant one command at a time through handle().
class ParticipantTest : public ::testing::Test {
 protected:
  // Builds a fresh participant and runs its init() to the end. A test may call it again to replace
  // the participant, but requests_, mod_ and the clock carry over from the earlier one, so
  // expectations on requests_ need a clear() first.
  void make(proto::SessionType type, bool with_mls,
            SessionDirection direction = SessionDirection::Bidirectional,
            std::size_t loop_capacity = 64) {
    auto [writer, inbound] = datapath::make_inbound_queue(256, datapath::LinkLimits{});
    // Appended rather than replaced: the ack_routes coroutine of an earlier make() still refers to
    // its own queue, and the unique_ptr keeps that queue at the same address while the vector
    // grows.
    inbounds_.push_back(std::move(inbound));
    manager_.emplace(writer);
    auto [loop_tx, loop_rx] = rt::bounded_channel<SessionMessage>(loop_capacity);
    auto [layer_tx, layer_rx] = rt::bounded_channel<LayerItem>(4);
    auto [app, app_rx] = make_app_channel(kSessionId);
    loop_rx_.emplace(std::move(loop_rx));
    layer_rx_.emplace(std::move(layer_rx));
    app_rx_.emplace(std::move(app_rx));
    // A multicast session is addressed to the channel and has a separate control name; a
    // point-to-point session uses the peer, here the moderator, for both. The choice shows again
    // as the controller sender's group name.
    const proto::Name destination = type == proto::SessionType::Multicast ? channel_ : moderator_;
    SessionConfig config;
    config.session_type = type;
    config.interval = 1s;
    config.max_retries = 3;
    // The presence of this value is what turns MLS on for the participant; with_mls false leaves
    // it unset, and the join reply then carries no key package.
    if (with_mls) config.mls = SessionMlsSettings{};
    SessionSettings s{
        .group_storage = std::nullopt,
        .source = self_,
        .destination = destination,
        .control = type == proto::SessionType::Multicast ? control_ : destination,
        .config = config,
        .auth_provider = std::make_shared<testing::TestProvider>("self"),
        .verifier = verifier_,
        .service_id = "",
        .grace_period = std::nullopt,
        .tx_kova = writer,
        .tx_app = app,
        .tx_session = loop_tx,
        .tx_layer = layer_tx,
        .subscription_manager = *manager_,
        .routes = std::make_shared<SessionRoutes>(self_, *manager_, clock_),
        .max_seen_control_message_ids_size = kDefaultReplayMemorySize,
        .persistence = store_,
        .session_id = kSessionId,
        .mls_suite_flag = false,
        .direction = direction,
        .env = TimerEnv{io_.get_executor(), &clock_, timers_},
    };
    // A second sender on the loop's channel. It lets a test fill the channel from outside, and it
    // keeps the channel open, so a read of an idle loop reports Empty.
    loop_tx_.emplace(loop_tx);
    // The session is built while s is still whole, since it reads s.config and s.env; the next
    // line moves s into the participant.
    Session session(kSessionId, s.config, self_, loop_tx, direction, s.env);
    p_ = std::make_unique<SessionParticipant>(std::move(s), std::move(session));
    // Plays the fabric's side of routing: it works through the queue the manager writes to and
    // logs the requests in requests_. It is spawned ahead of init() so that it is already running
    // when the participant first asks for a route.
    asio::co_spawn(io_, testing::ack_routes(inbounds_.back().get(), *manager_, &requests_), asio::detached);
    std::optional<SessionResult<void>> init;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { init = co_await p_->init(); }, asio::detached);
    // Nothing spawned on io_ advances by itself. This call runs the context until no work is
    // ready, after which init has to hold a result; an empty one means that the coroutine is still
    // suspended.
    clock_.run_until_idle();
    ASSERT_TRUE(init && init->has_value());
  }

  // Runs one command through on_message to completion, as the session loop would, and returns the
  // batch it produced. The outer optional tells a handler that is still waiting from one that
  // finished with an error.
  SessionResult<SessionOutputBatch> handle(SessionMessage command) {
    std::optional<SessionResult<SessionOutputBatch>> out;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto handling = p_->on_message(std::move(command));
          out = co_await std::move(handling);
        },
        asio::detached);
    clock_.run_until_idle();
    EXPECT_TRUE(out.has_value()) << "the handler did not finish";
    // The expectation above has already failed the test. This error just gives the caller a value
    // to work with instead of dereferencing an empty optional.
    if (!out) return std::unexpected(SessionError::SessionClosed{});
    return std::move(*out);
  }
  // Feeds a message in as arriving from the fabric, with no acknowledgement channel. Requests of
  // the application go through handle() with MessageDirection::South and a sender instead.
  SessionResult<SessionOutputBatch> north(proto::Message m) {
    return handle(SessionMessage::OnMessage{std::move(m), MessageDirection::North, std::nullopt});
  }
  /// north_one: the single fabric message a successful handling produced.
  proto::Message north_one(proto::Message m) {
    auto r = north(std::move(m));
    // The streamed text is evaluated only when the expectation fails, which is when r holds an
    // error, so calling error() here is sound on the success path too.
    EXPECT_TRUE(r.has_value()) << r.error().chain();
    auto msgs = r ? fabric_of(*r) : std::vector<proto::Message>{};
    EXPECT_EQ(msgs.size(), 1u);
    // Falls back to an empty message, so that a wrong count shows up as failed expectations in the
    // calling test and not as an out-of-range access.
    return msgs.empty() ? proto::Message{} : msgs[0];
  }

  // The participant echoes the id in its JoinReply. Tests that look at the reply pass their own
  // id; the others take the default.
  proto::Message join_request(const proto::Name& from, std::uint32_t id = 100) {
    return control(T::JoinRequest, proto::JoinRequestPayload{}, from, self_, id);
  }

  // The moderator's MLS side: a group with the moderator alone.
  void start_group() {
    // An optional because the state comes out of a coroutine and is moved out afterwards. Call
    // this before join_and_welcome(): without a moderator state the welcome goes out with no MLS
    // part, and a participant with MLS on refuses it.
    std::optional<mls::MlsState> state;
    auto provider = std::make_shared<testing::TestProvider>("moderator");
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto r = co_await mls::MlsState::init(mls::MlsClient(provider, verifier_), 100);
          if (r) state.emplace(std::move(*r));
        },
        asio::detached);
    clock_.run_until_idle();
    ASSERT_TRUE(state.has_value());
    mod_.state.emplace(std::move(*state));
    // From here on the moderator has an epoch of its own, and a participant that has joined is
    // expected to match it through moderator_epoch().
    ASSERT_TRUE(mod_.state->state().client().create_group().has_value());
  }

  // join: the participant answers the join request, the moderator adds its key package and
  // welcomes it with `others` listed beside the moderator and the participant.
  proto::Message join_and_welcome(std::vector<proto::Participant> others = {}) {
    // The reply carries the participant's key package, which add_participant() below needs. The
    // join request must therefore come before the welcome, and it also makes moderator_ the one
    // sender whose welcome is accepted.
    const proto::Message reply = north_one(join_request(moderator_));
    proto::GroupWelcomePayload w;
    w.participants = {member(moderator_), member(self_)};
    for (auto& o : others) w.participants.push_back(o);
    if (mod_.state) {
      auto added = mod_.state->add_participant(reply);
      EXPECT_TRUE(added.has_value()) << (added ? "" : added.error().text());
      // Of the pair that add_participant() returns, the second part is the welcome for the new
      // member. With the first commit id, 1, the participant starts at last_mls_msg_id 1 and waits
      // for commit 2 next.
      if (added) w.mls = proto::MlsPayload{++mod_.next_commit, added->second};
    }
    // The welcome has the fixed id 200, which the returned GroupAck must echo. A test that sends a
    // further welcome picks another id.
    return north_one(control(T::GroupWelcome, std::move(w), moderator_, self_, 200));
  }

  // add_member_update: the moderator adds a fresh member and gives the GroupUpdate.
  proto::Message add_member_update(const proto::Name& who, std::uint32_t msg_id) {
    // With MLS, the moderator's group moves to its next epoch as soon as this is called, whether
    // or not the message is ever delivered. Two calls in a row give two ordered commits, and
    // dropping the result leaves the participant one epoch behind.
    proto::GroupUpdatePayload u;
    u.op = proto::GroupUpdateOp::Add;
    u.participant = member(who);
    if (mod_.state) {
      // A throwaway client for the new member. Its key package is all the commit needs, so the
      // client itself does not join the group and ends with this block.
      auto other = mls::MlsClient(std::make_shared<testing::TestProvider>(agent_name(who)), verifier_);
      std::optional<mls::MlsResult<void>> ok;
      asio::co_spawn(
          io_, [&]() -> asio::awaitable<void> { ok = co_await other.initialize(); }, asio::detached);
      clock_.run_until_idle();
      EXPECT_TRUE(ok && ok->has_value());
      auto change = mod_.state->state().client().add_member(*other.generate_key_package());
      EXPECT_TRUE(change.has_value());
      // The commit goes to the members who are already in the group, so the update carries
      // commit_message here, unlike the welcome, which carries the part meant for the newcomer.
      u.mls = proto::MlsPayload{++mod_.next_commit, change->commit_message};
    }
    return control(T::GroupUpdate, std::move(u), moderator_, control_, msg_id);
  }

  // Needs start_group() to have run, as it dereferences the moderator's state. The result is
  // optional so that it compares directly with the participant's epoch().
  std::optional<std::uint64_t> moderator_epoch() { return mod_.state->state().client().epoch(); }

  /// answer_of: what the requester received (nullopt: its channel closed without a value).
  std::optional<AckResult> answer_of(AckReceiver& rx) {
    // Two levels: the outer optional says whether recv() returned at all, the inner one whether it
    // brought an answer or the sender was dropped. Just the inner one is passed on to the caller;
    // a missing outer one fails the test here.
    std::optional<std::optional<AckResult>> got;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { got = co_await rx.recv(); }, asio::detached);
    clock_.run_until_idle();
    EXPECT_TRUE(got.has_value()) << "the requester was not answered";
    return got ? std::move(*got) : std::nullopt;
  }

  // The datapath queues outlive the context, whose handlers may still wait on them.
  std::vector<std::unique_ptr<datapath::LinkInbound>> inbounds_;
  asio::io_context io_;
  rt::VirtualClock clock_{io_};
  // The owner of the timers the test starts.
  std::shared_ptr<rt::JoinSet> timers_ = std::make_shared<rt::JoinSet>(io_.get_executor());
  std::shared_ptr<testing::TestVerifier> verifier_ = std::make_shared<testing::TestVerifier>();
  std::optional<SubscriptionManager> manager_;
  // Holding the receiving end keeps the loop's channel open and lets a test act as the loop,
  // taking out timer commands and passing them to handle().
  std::optional<rt::Receiver<SessionMessage>> loop_rx_;
  std::optional<CommandSender> loop_tx_;
  // Tests read the session's deletion request here, or reset it to stand for a session layer that
  // has gone away.
  std::optional<rt::Receiver<LayerItem>> layer_rx_;
  std::optional<rt::Receiver<AppItem>> app_rx_;
  // The log of route and subscription requests in the order they were made, with + for adding and
  // - for removing. It grows through the whole test, so the tests clear it before the step they
  // want to check.
  std::vector<std::string> requests_;
  // Copied into the settings by make(), so a test that wants records written must set it before
  // that call. Left empty, the participant has no store.
  std::optional<mls::PersistenceStore> store_;
  std::unique_ptr<SessionParticipant> p_;
  ScriptedModerator mod_;
  proto::Name self_ = name_of("self");
  proto::Name moderator_ = name_of("moderator");
  proto::Name stranger_ = name_of("stranger");
  // The channel and control names share their text and differ in the second argument, while the
  // request log prints the text alone. That is why lists of expected requests hold "+route
  // channel" and "+sub channel" twice: one pair for each name.
  proto::Name channel_ = name_of("channel", 1);
  proto::Name control_ = name_of("channel", 2);
  proto::Name bob_ = name_of("bob");
  proto::Name carol_ = name_of("carol");
};

TEST_F(ParticipantTest, JoinRequestIsAnsweredWithSettingsAndMakesItsSenderTheModerator) {
  // The flags in the reply follow the session's direction: the first is sending, the second
  // receiving. ReceiveOnly gives {false, true} and SendOnly gives {true, false}.
  const struct {
    SessionDirection direction;
    proto::SessionType type;
    proto::ParticipantSettings settings;
  } kCases[] = {
      {SessionDirection::Bidirectional, proto::SessionType::Multicast, {true, true}},
      {SessionDirection::ReceiveOnly, proto::SessionType::PointToPoint, {false, true}},
      {SessionDirection::SendOnly, proto::SessionType::Multicast, {true, false}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.direction));
    // Cleared ahead of make(), so the check for exactly one "+route moderator" below also shows
    // that init() asks for no route by itself.
    requests_.clear();
    make(c.type, false, c.direction);
    log::ScopedCapture capture;
    const proto::Message reply = north_one(join_request(moderator_, 555));
    EXPECT_EQ(reply.get_session_message_type(), T::JoinReply);
    EXPECT_EQ(reply.get_destination(), moderator_);
    EXPECT_EQ(reply.get_message_id(), 555u);
    EXPECT_EQ(reply.get_fanout(), 1u);
    EXPECT_FALSE(reply.get_kova_header().identity.empty());
    auto payload = reply.get_join_reply_payload();
    ASSERT_TRUE(payload.has_value());
    // MLS is off in these cases, so there is no key package, and the log count below confirms that
    // none was even started. The identity in the header is there all the same.
    EXPECT_EQ((*payload)->key_package, std::nullopt);
    EXPECT_EQ((*payload)->participant,
              (proto::Participant{self_, c.settings, ParticipantStatus::Online}));
    EXPECT_EQ(capture.count(log::Level::Debug, "mls enabled, create the package key"), 0u);
    EXPECT_EQ(p_->moderator_name(), moderator_);
    EXPECT_EQ(requests_, std::vector<std::string>{"+route moderator"});
    EXPECT_EQ(p_->controller_sender().group_name(),
              c.type == proto::SessionType::Multicast ? control_ : moderator_);
  }
}

TEST_F(ParticipantTest, OnlyTheModeratorCommands) {
  make(proto::SessionType::Multicast, true);
  start_group();
  join_and_welcome({member(bob_)});
  const auto epoch = p_->epoch();
  ASSERT_TRUE(epoch.has_value());
  // Three at this point: the moderator, the participant itself and bob. An accepted stranger's
  // remove would bring it to 2, and an accepted stranger's welcome would put the stranger in the
  // list.
  const std::size_t members = p_->group_list().size();

  // A stranger's commands, and a second moderator's join request, change nothing and get no
  // answer; the moderator's own repeated join request is answered.
  proto::GroupUpdatePayload remove_bob{proto::GroupUpdateOp::Remove, member(bob_), {}, {}};
  const struct {
    const char* what;
    proto::Message m;
  } kStranger[] = {
      {"join", join_request(stranger_, 1)},
      {"welcome", control(T::GroupWelcome, proto::GroupWelcomePayload{{member(stranger_)}, {}},
                          stranger_, self_, 2)},
      {"update", control(T::GroupUpdate, remove_bob, stranger_, control_, 3)},
      {"leave", control(T::LeaveRequest, proto::LeaveRequestPayload{}, stranger_, self_, 4)},
      {"close", control(T::GroupClose, proto::GroupClosePayload{}, stranger_, control_, 5)},
      {"rejoin reply", control(T::RejoinReply, proto::RejoinReplyPayload{1, {1, 2}}, stranger_,
                               self_, 6)},
  };
  // A refused command is a success with no output rather than an error, so both halves are
  // checked. The state checks after the loop then show that none of the six had a hidden effect.
  for (const auto& c : kStranger) {
    SCOPED_TRACE(c.what);
    auto r = north(c.m);
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    EXPECT_TRUE(fabric_of(*r).empty());
  }
  EXPECT_EQ(p_->moderator_name(), moderator_);
  EXPECT_EQ(p_->group_list().size(), members);
  EXPECT_EQ(p_->epoch(), epoch);
  EXPECT_FALSE(p_->is_draining());
  EXPECT_TRUE(p_->group_joined());
  // An accepted leave or close would have sent DeleteSession to the layer. An empty channel shows
  // that the stranger could not end the session.
  EXPECT_EQ(layer_rx_->try_recv().has_value(), false);

  EXPECT_EQ(north_one(join_request(moderator_, 9)).get_session_message_type(), T::JoinReply);
}

TEST_F(ParticipantTest, WelcomeJoinsTheGroupOnceAndRecordsTheMembers) {
  make(proto::SessionType::Multicast, true);
  start_group();
  // Started before the first welcome, so the count of 1 at the end covers both welcomes and shows
  // that the first was not taken for a repeat.
  log::ScopedCapture capture;
  const proto::Message ack =
      join_and_welcome({member(bob_), member(carol_, ParticipantStatus::Offline)});
  EXPECT_EQ(ack.get_session_message_type(), T::GroupAck);
  EXPECT_EQ(ack.get_destination(), moderator_);
  EXPECT_EQ(ack.get_message_id(), 200u);
  EXPECT_EQ(p_->epoch(), moderator_epoch());
  EXPECT_EQ(p_->mls_state()->last_mls_msg_id(), 1u);
  // The welcome is where the participant learns its connection: the value comes from the
  // incoming_conn that control() put on the message.
  EXPECT_EQ(p_->conn_id(), std::optional<std::uint64_t>(kConn));
  EXPECT_TRUE(p_->group_joined());
  // The moderator's route came with its join request; the channel and control names are routed
  // and subscribed in order; the other members get routes.
  EXPECT_EQ(requests_, (std::vector<std::string>{"+route moderator", "+route channel",
                                                 "+sub channel", "+route channel", "+sub channel",
                                                 "+route bob", "+route carol"}));
  // The two members that join_and_welcome() adds by itself, the moderator and the participant,
  // plus bob and carol. Offline members are listed and routed too; they just get no endpoint.
  ASSERT_EQ(p_->group_list().size(), 4u);
  EXPECT_EQ(p_->group_list().at(carol_).status, ParticipantStatus::Offline);
  // Endpoints for the online others only: the moderator and bob.
  auto* sender = p_->session().sender();
  ASSERT_NE(sender, nullptr);
  EXPECT_EQ(sender->num_endpoints(), 2u);

  // A second welcome joins nothing again, applies its list and is acknowledged.
  requests_.clear();
  // The MLS bytes here are no valid welcome. That the message is still acknowledged shows that
  // they are not processed once the group has been joined; the member list is what takes effect,
  // bringing carol online.
  proto::GroupWelcomePayload again{{member(self_), member(carol_)}, proto::MlsPayload{1, {9, 9}}};
  const proto::Message second =
      north_one(control(T::GroupWelcome, again, moderator_, self_, 201));
  EXPECT_EQ(second.get_message_id(), 201u);
  EXPECT_EQ(requests_, std::vector<std::string>{"+route carol"});
  EXPECT_EQ(p_->group_list().at(carol_).status, ParticipantStatus::Online);
  EXPECT_EQ(capture.count(log::Level::Debug, "Welcome message already received, drop"), 1u);
}

TEST_F(ParticipantTest, WelcomeFailuresSendNoAcknowledgement) {
  make(proto::SessionType::Multicast, true);
  start_group();
  (void)north_one(join_request(moderator_));
  // Without an MLS part the first welcome fails before any subscription.
  requests_.clear();
  // The list is valid and just the MLS part is missing. The failure has to come before the channel
  // is subscribed, or a refused welcome would leave routes behind.
  auto missing = north(control(T::GroupWelcome, proto::GroupWelcomePayload{{member(self_)}, {}},
                               moderator_, self_, 300));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "missing mls payload in welcome message");
  EXPECT_TRUE(requests_.empty());
  // A welcome that cannot be joined is not counted: the next, good one still joins.
  auto broken = north(control(T::GroupWelcome,
                              proto::GroupWelcomePayload{{member(self_)}, proto::MlsPayload{1, {1}}},
                              moderator_, self_, 301));
  ASSERT_FALSE(broken.has_value());
  // The broken welcome claimed commit id 1. Had it been recorded, the good welcome that follows,
  // which also carries id 1, would be taken for a repeat and the participant could not join.
  EXPECT_EQ(p_->mls_state()->last_mls_msg_id(), 0u);
  // Sends the join request again and uses the new reply's key package. This is the first time the
  // moderator's group adds the participant, so its commit id is 1.
  const proto::Message ack = join_and_welcome();
  EXPECT_EQ(ack.get_session_message_type(), T::GroupAck);
  EXPECT_EQ(p_->epoch(), moderator_epoch());
}

TEST_F(ParticipantTest, GroupUpdatesFollowTheCommitsInOrderOnce) {
  make(proto::SessionType::Multicast, true);
  start_group();
  join_and_welcome();
  requests_.clear();
  const proto::Message add_bob = add_member_update(bob_, 400);
  // The welcome was commit 1, so bob's update is commit 2 and carol's commit 3. They are delivered
  // in reverse below.
  const proto::Message add_carol = add_member_update(carol_, 401);

  // The later commit is held until the earlier arrives, then both apply and both are answered.
  const proto::Message held = north_one(add_carol);
  EXPECT_EQ(held.get_session_message_type(), T::GroupAck);
  EXPECT_EQ(held.get_message_id(), 401u);
  // The held update is acknowledged on arrival so that the moderator stops resending it, although
  // its commit waits for commit 2 and the epoch has not caught up yet.
  EXPECT_NE(p_->epoch(), moderator_epoch());
  EXPECT_EQ(north_one(add_bob).get_message_id(), 400u);
  EXPECT_EQ(p_->epoch(), moderator_epoch());
  // Delivering commit 2 applies it and then the waiting commit 3, so one message takes the last id
  // from 1 to 3.
  EXPECT_EQ(p_->mls_state()->last_mls_msg_id(), 3u);
  EXPECT_TRUE(p_->group_list().contains(bob_) && p_->group_list().contains(carol_));
  // Carol's route comes first although her commit is applied second: the route follows the arrival
  // of the update and does not wait for its commit.
  EXPECT_EQ(requests_, (std::vector<std::string>{"+route carol", "+route bob"}));

  // The same commit again is dropped without an answer.
  auto again = north(add_bob);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(fabric_of(*again).empty());

  // An unknown operation is refused before the MLS state sees it.
  proto::GroupUpdatePayload bad{static_cast<proto::GroupUpdateOp>(3), member(bob_), {}, {}};
  auto refused = north(control(T::GroupUpdate, bad, moderator_, control_, 402));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "invalid group update operation: 3");

  // A commit that cannot be applied is not acknowledged and does not use up its id.
  const proto::Message good = add_member_update(name_of("dave"), 403);
  proto::Message corrupt = good;
  {
    // A copy of the payload, so good stays intact for the resend. Flipping one byte in the middle
    // keeps the length and the ids, which makes corrupt differ from good in the commit's content
    // alone.
    auto p = *good.get_group_update_payload().value();
    p.mls->mls_content[p.mls->mls_content.size() / 2] ^= 0xff;
    corrupt.set_payload(proto::Content{proto::CommandPayload{p}});
  }
  auto failed = north(corrupt);
  // Either an error or an empty success is accepted; what matters is that no acknowledgement
  // leaves. An acknowledged commit would not be resent, and the participant would stay behind its
  // group.
  EXPECT_TRUE(!failed.has_value() || fabric_of(*failed).empty());
  // Still 3, so id 4 is free and the intact message below is applied instead of being dropped as a
  // repeat.
  EXPECT_EQ(p_->mls_state()->last_mls_msg_id(), 3u);
  EXPECT_EQ(north_one(good).get_session_message_type(), T::GroupAck);
  EXPECT_EQ(p_->epoch(), moderator_epoch());
}

TEST_F(ParticipantTest, GroupUpdatesWithoutMlsAddRemoveAndRejoin) {
  make(proto::SessionType::Multicast, false);
  join_and_welcome({member(bob_, ParticipantStatus::Offline)});
  requests_.clear();
  auto update = [&](proto::GroupUpdateOp op, std::optional<proto::Participant> who,
                    std::vector<proto::Participant> all, std::uint32_t id) {
    return control(T::GroupUpdate, proto::GroupUpdatePayload{op, who, all, {}}, moderator_,
                   control_, id);
  };
  EXPECT_EQ(north_one(update(proto::GroupUpdateOp::Add, member(carol_), {}, 1)).get_message_id(), 1u);
  // A known member readmitted only comes back online; an unknown one is added online.
  north_one(update(proto::GroupUpdateOp::Rejoin, member(bob_, ParticipantStatus::Offline), {}, 2));
  EXPECT_EQ(p_->group_list().at(bob_).status, ParticipantStatus::Online);
  const proto::Name dave = name_of("dave");
  north_one(update(proto::GroupUpdateOp::Rejoin, member(dave, ParticipantStatus::Offline), {}, 3));
  EXPECT_EQ(p_->group_list().at(dave).status, ParticipantStatus::Online);
  north_one(update(proto::GroupUpdateOp::Remove, member(carol_), {}, 4));
  EXPECT_FALSE(p_->group_list().contains(carol_));
  // Bob has no entry, since his route dates from the welcome and readmitting a known member does
  // not ask for it again. Dave was unknown and gets one.
  EXPECT_EQ(requests_, (std::vector<std::string>{"+route carol", "+route dave", "-route carol"}));
  // Its own readmission rebuilds the list from the update.
  north_one(update(proto::GroupUpdateOp::Rejoin, member(self_),
                   {member(self_), member(moderator_), member(bob_, ParticipantStatus::Offline)}, 5));
  EXPECT_EQ(p_->group_list().size(), 3u);
  EXPECT_EQ(p_->group_list().at(bob_).status, ParticipantStatus::Offline);
  // An update without a participant is still acknowledged.
  EXPECT_EQ(north_one(update(proto::GroupUpdateOp::Add, std::nullopt, {}, 6)).get_message_id(), 6u);
}

TEST_F(ParticipantTest, CloseAndLeaveAnswerDeleteTheSessionAndCleanUpOnTheLoop) {
  for (T type : {T::GroupClose, T::LeaveRequest}) {
    SCOPED_TRACE(kind_name(type));
    // The loop's own channel is full: the handler must not wait for room on it.
    make(proto::SessionType::Multicast, false, SessionDirection::Bidirectional, 1);
    join_and_welcome({member(bob_)});
    // With a capacity of 1 this one command fills the channel. The loop that would empty it is the
    // one running the handler, so a handler that waited for room would never finish and handle()
    // would report it.
    ASSERT_TRUE(loop_tx_->try_send(SessionMessage::LeaveCleanup{}).has_value());
    requests_.clear();
    const proto::Message closing =
        type == T::GroupClose
            ? control(T::GroupClose, proto::GroupClosePayload{}, moderator_, control_, 600)
            : control(T::LeaveRequest, proto::LeaveRequestPayload{}, moderator_, self_, 600);
    const proto::Message answer = north_one(closing);
    EXPECT_EQ(answer.get_session_message_type(), type == T::GroupClose ? T::GroupAck : T::LeaveReply);
    EXPECT_EQ(answer.get_destination(), moderator_);
    EXPECT_EQ(answer.get_message_id(), 600u);
    EXPECT_TRUE(p_->is_draining());
    // A close ends the membership at once, while a leave keeps group_joined() true. The controller
    // sender differs in the same way: Closed after a close, Draining after a leave.
    EXPECT_EQ(p_->group_joined(), type != T::GroupClose);
    EXPECT_EQ(p_->controller_sender().state(), type == T::GroupClose ? ControllerSenderState::Closed
                                                                     : ControllerSenderState::Draining);
    auto deleted = layer_rx_->try_recv();
    ASSERT_TRUE(deleted.has_value());
    auto* d = std::get<SessionMessage>(*deleted).get<SessionMessage::DeleteSession>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->session_id, kSessionId);
    // The clean-up is queued on the loop itself, and the session is not drained before it ran.
    EXPECT_FALSE(p_->drain_completed());
    // The clean-up bypasses the bounded channel and is fetched by the loop itself. It is separate
    // from the answer so that the acknowledgement can go out while the route to the moderator
    // still exists.
    auto cleanup = p_->take_local_command();
    ASSERT_TRUE(cleanup.has_value());
    ASSERT_TRUE(cleanup->is<SessionMessage::LeaveCleanup>());
    ASSERT_TRUE(handle(std::move(*cleanup)).has_value());
    // The channel and control names go first, then the other members, and the moderator's route
    // last.
    EXPECT_EQ(requests_, (std::vector<std::string>{"-route channel", "-sub channel", "-route channel",
                                                   "-sub channel", "-route bob", "-route moderator"}));
  }
}

TEST_F(ParticipantTest, CloseFailsWithoutAnswerWhenTheLayerIsGone) {
  make(proto::SessionType::Multicast, false);
  join_and_welcome();
  // Dropping the receiver closes the channel, so the DeleteSession that the handler sends has
  // nowhere to go.
  layer_rx_.reset();
  auto r = north(control(T::GroupClose, proto::GroupClosePayload{}, moderator_, control_, 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<SessionError::SessionDeleteMessageSendFailed>());
  // No clean-up is queued after the failure, so the routes are not withdrawn for a close that was
  // not acknowledged.
  EXPECT_FALSE(p_->take_local_command().has_value());
}

TEST_F(ParticipantTest, DrainTellsTheModeratorAndRemovesRoutes) {
  make(proto::SessionType::Multicast, false);
  join_and_welcome({member(bob_)});
  requests_.clear();
  auto r = handle(SessionMessage::StartDrain{5s});
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  auto msgs = fabric_of(*r);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].get_session_message_type(), T::LeaveRequest);
  EXPECT_EQ(msgs[0].get_destination(), moderator_);
  EXPECT_EQ(msgs[0].get_metadata_map().at("LEAVING_SESSION"), "TRUE");
  // The moderator's route is missing from this list on purpose: the leave request still has to
  // reach the moderator, and may need resending, after the other routes are gone.
  EXPECT_EQ(requests_, (std::vector<std::string>{"-route channel", "-sub channel", "-route channel",
                                                 "-sub channel", "-route bob"}));
  EXPECT_TRUE(p_->is_draining());
  EXPECT_FALSE(p_->drain_completed());  // the leave request waits for its reply
  // The reply must echo the id of the leave request, since that is what settles the pending
  // message and lets the drain complete.
  auto leave_reply = control(T::LeaveReply, proto::LeaveReplyPayload{}, moderator_, self_,
                             msgs[0].get_message_id());
  ASSERT_TRUE(north(leave_reply).has_value());
  EXPECT_TRUE(p_->drain_completed());
}

TEST_F(ParticipantTest, HeartbeatsKeepTheMembersStatusByEpoch) {
  make(proto::SessionType::Multicast, true);
  start_group();
  join_and_welcome({member(bob_), member(carol_, ParticipantStatus::Offline)});
  const std::uint64_t local = *p_->epoch();
  // The epoch is unsigned and local - 1 is used below; at epoch 0 it would wrap to a huge value
  // and test the opposite case.
  ASSERT_GE(local, 1u);
  auto beat = [&](const proto::Name& from, std::uint64_t epoch, std::uint32_t id) {
    return control(T::Heartbeat, proto::HeartbeatPayload{epoch}, from, control_, id);
  };
  // Unknown sender: dropped before its payload is read.
  auto unknown = north(control(T::Heartbeat, proto::GroupAckPayload{}, stranger_, control_, 1));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_TRUE(fabric_of(*unknown).empty());
  // Lower epoch from an offline member: stays offline.
  ASSERT_TRUE(north(beat(carol_, local - 1, 2)).has_value());
  EXPECT_EQ(p_->group_list().at(carol_).status, ParticipantStatus::Offline);
  // Matching epoch: back online.
  ASSERT_TRUE(north(beat(carol_, local, 3)).has_value());
  EXPECT_EQ(p_->group_list().at(carol_).status, ParticipantStatus::Online);
  // A higher epoch from a member other than the moderator: no member can make the others ask
  // to be readmitted (each rejoin costs the moderator a commit).
  auto claimed = north(beat(bob_, local + 7, 6));
  ASSERT_TRUE(claimed.has_value());
  for (const auto& m : fabric_of(*claimed))
    EXPECT_NE(m.get_session_message_type(), T::RejoinRequest);
  EXPECT_FALSE(p_->pending_status_change().has_value());
  // A higher epoch from the moderator: this participant is behind and asks to be readmitted,
  // once.
  const proto::Message request = north_one(beat(moderator_, local + 1, 4));
  EXPECT_EQ(request.get_session_message_type(), T::RejoinRequest);
  EXPECT_EQ(request.get_destination(), moderator_);
  auto* payload = std::get_if<proto::RejoinRequestPayload>(
      &std::get<proto::CommandPayload>(request.get_payload()->content_type).command_payload_type);
  ASSERT_NE(payload, nullptr);
  EXPECT_FALSE(payload->key_package.empty());
  ASSERT_TRUE(p_->pending_status_change().has_value());
  // The rejoin occupies the pending status change. That is what keeps the next heartbeat with the
  // same higher epoch from sending a second request.
  EXPECT_EQ(p_->pending_status_change()->message_type, T::RejoinRequest);
  auto second = north(beat(moderator_, local + 1, 5));
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(fabric_of(*second).empty());
}

TEST_F(ParticipantTest, AnnouncementsChangeOnlyTheAnnouncersOwnState) {
  make(proto::SessionType::Multicast, false);
  join_and_welcome({member(bob_), member(carol_)});
  requests_.clear();
  auto announce = [&](const proto::Name& from, const proto::Name& about, ParticipantStatus s,
                      std::uint32_t id) {
    return control(T::UpdateParticipantState, proto::UpdateParticipantStatePayload{about, s, 0},
                   from, control_, id);
  };
  // bob cannot take carol offline.
  auto forged = north(announce(bob_, carol_, ParticipantStatus::Offline, 1));
  ASSERT_TRUE(forged.has_value());
  EXPECT_TRUE(fabric_of(*forged).empty());
  EXPECT_EQ(p_->group_list().at(carol_).status, ParticipantStatus::Online);
  // carol can, and is answered.
  const proto::Message ack = north_one(announce(carol_, carol_, ParticipantStatus::Offline, 2));
  EXPECT_EQ(ack.get_session_message_type(), T::GroupAck);
  EXPECT_EQ(ack.get_destination(), carol_);
  EXPECT_EQ(p_->group_list().at(carol_).status, ParticipantStatus::Offline);
  auto twice = north(announce(carol_, carol_, ParticipantStatus::Offline, 3));
  ASSERT_TRUE(twice.has_value());
  // Carol is already offline, so the repeat changes nothing and gets no answer, though it is not
  // an error either.
  EXPECT_TRUE(fabric_of(*twice).empty());
  EXPECT_EQ(north_one(announce(carol_, carol_, ParticipantStatus::Online, 4)).get_session_message_type(),
            T::GroupAck);
  EXPECT_EQ(p_->group_list().at(carol_).status, ParticipantStatus::Online);
  // A value outside the two known states. It is refused while the payload is read, so carol keeps
  // the Online status set just before.
  auto invalid = north(announce(carol_, carol_, static_cast<ParticipantStatus>(2), 5));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().text(),
            "missing payload: update_participant_state: invalid participant state");
  // Each accepted announcement routes its announcer, by name.
  EXPECT_EQ(requests_, (std::vector<std::string>(3, "+route carol")));
}

// Starts from a group of four without MLS: the moderator, the participant, bob and carol. A status
// change therefore needs three acknowledgements, one from each of the others.
class StatusChangeTest : public ParticipantTest {
 protected:
  void SetUp() override {
    make(proto::SessionType::Multicast, false);
    join_and_welcome({member(bob_), member(carol_)});
  }
  /// request: the application asks for `s`; the announcement goes out.
  std::pair<proto::Message, AckReceiver> request(ParticipantStatus s, std::uint32_t id) {
    // The sender travels with the command and the receiver goes back to the test, which can later
    // see through answer_of() how the change ended.
    auto [tx, rx] = rt::oneshot<AckResult>();
    auto m = control(T::UpdateParticipantState, proto::UpdateParticipantStatePayload{self_, s, 9},
                     self_, control_, id);
    auto r = handle(SessionMessage::OnMessage{m, MessageDirection::South, std::move(tx)});
    EXPECT_TRUE(r.has_value()) << r.error().chain();
    auto msgs = r ? fabric_of(*r) : std::vector<proto::Message>{};
    EXPECT_EQ(msgs.size(), 1u);
    return {msgs.empty() ? proto::Message{} : msgs[0], std::move(rx)};
  }
  // The id decides which message is acknowledged: the announcement's own id counts towards the
  // change, another one does not.
  proto::Message ack_from(const proto::Name& who, std::uint32_t id) {
    return control(T::GroupAck, proto::GroupAckPayload{}, who, self_, id);
  }
};

TEST_F(StatusChangeTest, AChangeCompletesWhenEveryMemberAcknowledgedItsOwnMessage) {
  auto [announcement, rx] = request(ParticipantStatus::Online, 700);
  EXPECT_EQ(announcement.get_destination(), control_);
  EXPECT_EQ(announcement.get_fanout(), 256u);
  // Announcing marks the listed members offline, this participant's own entry included. Bob's
  // acknowledgement brings him back below, so the list shows who has answered so far.
  for (const auto& [name, p] : p_->group_list()) EXPECT_EQ(p.status, ParticipantStatus::Offline);
  // A second request while one is pending is refused.
  auto [tx2, rx2] = rt::oneshot<AckResult>();
  auto second = handle(SessionMessage::OnMessage{
      control(T::UpdateParticipantState, proto::UpdateParticipantStatePayload{self_, {}, 0}, self_,
              control_, 701),
      MessageDirection::South, std::move(tx2)});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "another status change is already in progress");
  // A stray acknowledgement of another message neither completes nor cancels the change.
  ASSERT_TRUE(north(ack_from(bob_, 999)).has_value());
  ASSERT_TRUE(p_->pending_status_change().has_value());
  ASSERT_TRUE(north(ack_from(bob_, 700)).has_value());
  // Bob, bob again and carol make three messages, the same number as the members awaited. The
  // change must still be pending after carol's, which shows that answers are kept by member and
  // not merely counted.
  ASSERT_TRUE(north(ack_from(bob_, 700)).has_value());  // a duplicate
  EXPECT_EQ(p_->group_list().at(bob_).status, ParticipantStatus::Online);
  ASSERT_TRUE(north(ack_from(carol_, 700)).has_value());
  EXPECT_TRUE(p_->pending_status_change().has_value());  // the moderator has not answered
  ASSERT_TRUE(north(ack_from(moderator_, 700)).has_value());
  EXPECT_FALSE(p_->pending_status_change().has_value());
  auto done = answer_of(rx);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->has_value());
  EXPECT_TRUE(p_->online());
}

TEST_F(StatusChangeTest, AnUnansweredChangeReportsTheRetryFailure) {
  auto [announcement, rx] = request(ParticipantStatus::Offline, 710);
  // The failure of another control message leaves the change waiting.
  ASSERT_TRUE(handle(SessionMessage::TimerFailure{12345, T::GroupAck, std::nullopt, 3}).has_value());
  ASSERT_TRUE(p_->pending_status_change().has_value());
  ASSERT_TRUE(handle(SessionMessage::TimerFailure{710, T::UpdateParticipantState, std::nullopt, 3})
                  .has_value());
  EXPECT_FALSE(p_->pending_status_change().has_value());
  auto done = answer_of(rx);
  ASSERT_TRUE(done.has_value());
  ASSERT_FALSE(done->has_value());
  EXPECT_TRUE(done->error().is<SessionError::MessageSendRetryFailed>());
  // The participant goes offline even though nobody confirmed it: the requester gets the retry
  // failure, and the requested state takes effect.
  EXPECT_FALSE(p_->online());
  // Offline, the participant refuses data and control from the fabric but takes answers.
  auto data = north(testing::data_message(bob_, self_, 5));
  ASSERT_FALSE(data.has_value());
  EXPECT_TRUE(data.error().is<SessionError::ParticipantOffLine>());
  auto beat = north(control(T::Heartbeat, proto::HeartbeatPayload{0}, bob_, control_, 6));
  ASSERT_FALSE(beat.has_value());
  EXPECT_TRUE(north(ack_from(bob_, 1)).has_value());
}

TEST_F(StatusChangeTest, ANackLeadsToARejoinWhoseReplyResetsTheGroup) {
  // With MLS this time: the moderator readmits the participant with a fresh welcome.
  make(proto::SessionType::Multicast, true);
  start_group();
  join_and_welcome({member(bob_)});
  // The moderator moves on without this participant seeing it.
  (void)add_member_update(carol_, 800);
  ASSERT_NE(p_->epoch(), moderator_epoch());

  auto [announcement, rx] = request(ParticipantStatus::Online, 801);
  // Carries the announcement's id, 801. A nack for another id would not concern the pending
  // change.
  const proto::Message nack = control(T::GroupNack, proto::GroupNackPayload{}, bob_, self_, 801);
  const proto::Message rejoin = north_one(nack);
  EXPECT_EQ(rejoin.get_session_message_type(), T::RejoinRequest);
  EXPECT_EQ(rejoin.get_destination(), moderator_);
  const std::uint32_t rejoin_id = rejoin.get_message_id();
  ASSERT_TRUE(p_->pending_status_change().has_value());
  // The pending change now follows the rejoin request and no longer the announcement, while the
  // application's channel stays with it. This is why the repeated nack for 801 below matches
  // nothing.
  EXPECT_EQ(p_->pending_status_change()->message_id, rejoin_id);
  // A second nack for the old announcement sends nothing.
  auto again = north(nack);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(fabric_of(*again).empty());

  // The moderator's readmission.
  auto* kp = std::get_if<proto::RejoinRequestPayload>(
      &std::get<proto::CommandPayload>(rejoin.get_payload()->content_type).command_payload_type);
  ASSERT_NE(kp, nullptr);
  // Readmits the participant under its old name with the new key package. The second part of the
  // result is a fresh welcome, which goes into the reply.
  auto readmitted = mod_.state->rejoin_participant(self_, kp->key_package);
  ASSERT_TRUE(readmitted.has_value()) << readmitted.error().text();
  // The welcome was 1 and carol's add 2, so this is 3. The participant goes from 1 straight to 3
  // without seeing commit 2, because the fresh welcome brings the whole group state.
  const std::uint32_t commit_id = ++mod_.next_commit;

  // A reply to some other request is acknowledged but resets nothing.
  const std::uint64_t before = *p_->epoch();
  const proto::Message stray_ack = north_one(control(
      T::RejoinReply, proto::RejoinReplyPayload{commit_id, readmitted->second}, moderator_, self_,
      rejoin_id + 1));
  EXPECT_EQ(stray_ack.get_session_message_type(), T::GroupAck);
  EXPECT_EQ(p_->epoch(), std::optional(before));
  EXPECT_TRUE(p_->pending_status_change().has_value());

  const proto::Message ack = north_one(control(
      T::RejoinReply, proto::RejoinReplyPayload{commit_id, readmitted->second}, moderator_, self_,
      rejoin_id));
  EXPECT_EQ(ack.get_session_message_type(), T::GroupAck);
  EXPECT_EQ(ack.get_message_id(), rejoin_id);
  EXPECT_EQ(p_->epoch(), moderator_epoch());
  EXPECT_EQ(p_->mls_state()->last_mls_msg_id(), commit_id);
  EXPECT_FALSE(p_->pending_status_change().has_value());
  EXPECT_TRUE(p_->online());
  // The application asked to go online with message 801 and gets its answer here, after the rejoin
  // that took the announcement's place.
  auto done = answer_of(rx);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->has_value());
}

TEST_F(ParticipantTest, RejoinWithoutMlsFailsButIsStillAcknowledged) {
  make(proto::SessionType::Multicast, false);
  join_and_welcome({member(bob_)});
  auto [tx, rx] = rt::oneshot<AckResult>();
  auto m = control(T::UpdateParticipantState,
                   proto::UpdateParticipantStatePayload{self_, ParticipantStatus::Online, 0}, self_,
                   control_, 900);
  ASSERT_TRUE(handle(SessionMessage::OnMessage{m, MessageDirection::South, std::move(tx)}).has_value());
  const proto::Message rejoin =
      north_one(control(T::GroupNack, proto::GroupNackPayload{}, bob_, self_, 900));
  auto* payload = std::get_if<proto::RejoinRequestPayload>(
      &std::get<proto::CommandPayload>(rejoin.get_payload()->content_type).command_payload_type);
  ASSERT_NE(payload, nullptr);
  // Without MLS there is no key package to offer, but the nack still leads to a rejoin request.
  EXPECT_TRUE(payload->key_package.empty());
  // The reply has no welcome to join from. It is acknowledged so that the moderator stops
  // resending, and the failure goes to the application instead.
  const proto::Message ack = north_one(control(T::RejoinReply, proto::RejoinReplyPayload{0, {}},
                                               moderator_, self_, rejoin.get_message_id()));
  EXPECT_EQ(ack.get_session_message_type(), T::GroupAck);
  auto r = answer_of(rx);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().text(), "rejoin failed: epoch mismatch");
}

TEST_F(ParticipantTest, UnacceptedCommandsAndMessageKinds) {
  make(proto::SessionType::PointToPoint, false);
  auto del = handle(SessionMessage::DeleteSession{1});
  ASSERT_FALSE(del.has_value());
  EXPECT_TRUE(del.error().is<SessionError::SessionMessageInternalUnexpected>());
  log::ScopedCapture capture;
  // Four kinds that a participant does not act on. They share a payload that does not fit them, so
  // the result also shows that they are dropped by type before the payload is read. The log count
  // of 4 is one for each.
  for (T type : {T::JoinReply, T::DiscoveryRequest, T::GroupProposal, T::RejoinRequest}) {
    auto r = north(control(type, proto::GroupAckPayload{}, moderator_, self_, 5));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(fabric_of(*r).empty());
  }
  EXPECT_EQ(capture.count(log::Level::Debug, "Unexpected control message type"), 4u);
  // A point-to-point welcome records the connection and subscribes to nothing.
  (void)north_one(join_request(moderator_));
  // Clears the "+route moderator" of the join request, so the check below covers the welcome
  // alone.
  requests_.clear();
  (void)north_one(control(T::GroupWelcome, proto::GroupWelcomePayload{{member(self_)}, {}},
                          moderator_, self_, 6));
  EXPECT_TRUE(requests_.empty());
  EXPECT_TRUE(p_->group_joined());
}

// Data and the commands that never wait are handled at once; a control message and the
// commands that wait are left, untouched, for on_message.
TEST_F(ParticipantTest, WhatNeverWaitsIsHandledAtOnce) {
  make(proto::SessionType::PointToPoint, false);
  (void)join_and_welcome();
  using M = SessionMessage;
  auto on = [](proto::Message m) {
    return M(M::OnMessage{std::move(m), MessageDirection::North, std::nullopt});
  };
  const struct {
    const char* what;
    // A factory rather than a ready command: the cases are const, while on_message_now() takes the
    // command by reference and may use it up.
    std::function<M()> command;
    bool at_once;
  } kCases[] = {
      {"data",
       [&] {
         return on(testing::data_message(moderator_, self_, 5, "x",
                                         proto::SessionType::PointToPoint, kSessionId));
       },
       true},
      {"an unexpected command", [] { return M(M::DeleteSession{kSessionId}); }, true},
      {"a control message",
       [&] { return on(control(T::Heartbeat, proto::HeartbeatPayload{0}, moderator_, self_, 7)); },
       false},
      {"a drain", [] { return M(M::StartDrain{std::chrono::seconds(1)}); }, false},
      {"a leave's clean-up", [] { return M(M::LeaveCleanup{}); }, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    M command = c.command();
    // The text is taken beforehand because a command that is not handled at once must be passed on
    // to on_message() unchanged.
    const std::string before = command.debug_text();
    auto r = p_->on_message_now(command);
    // The outer optional says whether the command was dealt with, not whether it succeeded.
    // DeleteSession is an unaccepted command and still counts as handled at once.
    EXPECT_EQ(r.has_value(), c.at_once);
    if (!r) {
      EXPECT_EQ(command.debug_text(), before) << "the command was touched";
    }
  }
  // The data came to the application and was acknowledged, as on_message does it.
  auto again = on(testing::data_message(moderator_, self_, 6, "y", proto::SessionType::PointToPoint,
                                        kSessionId));
  auto r = p_->on_message_now(again);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value()) << r->error().chain();
  // Two dereferences: the first opens the optional of on_message_now(), the second the result
  // inside it, leaving the batch.
  auto acks = fabric_of(**r);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].get_session_message_type(), T::MsgAck);
  EXPECT_EQ(acks[0].get_message_id(), 6u);
  std::size_t to_app = 0;
  // Adds true as 1 and false as 0, counting the outputs for the application. Exactly one is
  // expected beside the acknowledgement.
  for (const auto& o : **r) to_app += std::holds_alternative<ToApp>(o);
  EXPECT_EQ(to_app, 1u);
}

TEST_F(ParticipantTest, WelcomeAndAppliedUpdatesAreRecordedDroppedOnesAreNot) {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time out of each other's store.
  // Whatever an earlier run with the same id left behind is removed next.
  const fs::path dir = fs::temp_directory_path() / ("parlanx-participant-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto opened = mls::PersistenceStore::open(dir, "app", mls::StoreKeyMaterial::secret("s3cret"));
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  // Set before make(), which copies it into the participant's settings; set later, the participant
  // would run without a store.
  store_ = opened->store;
  make(proto::SessionType::Multicast, true);
  start_group();
  // Reads the record straight from the store, decoding it the way a restart would have to. Both a
  // failed read and a missing record give nullopt.
  auto record = [&]() -> std::optional<PersistedSession> {
    auto got = store_->get(session_record_key(kSessionId));
    if (!got || !*got) return std::nullopt;
    auto r = PersistedSession::decode((*got)->bytes());
    EXPECT_TRUE(r.has_value());
    return r ? std::optional(*r) : std::nullopt;
  };
  (void)north_one(join_request(moderator_));
  EXPECT_FALSE(record().has_value());  // a join writes nothing
  join_and_welcome({member(bob_)});
  auto written = record();
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->session_id, kSessionId);
  EXPECT_EQ(written->conn_id, std::optional<std::uint64_t>(kConn));
  EXPECT_EQ(written->last_mls_msg_id, 1u);
  EXPECT_EQ(written->group_id, p_->mls_state()->client().group_id());
  auto* role = std::get_if<PersistedParticipant>(&written->role);
  ASSERT_NE(role, nullptr);
  EXPECT_TRUE(role->moderator_name.has_value());
  EXPECT_EQ(role->group_list.size(), 3u);
  // An applied update rewrites the record; the same update again is dropped and writes nothing.
  const proto::Message add = add_member_update(carol_, 1000);
  (void)north_one(add);
  auto after = record();
  ASSERT_TRUE(after.has_value());
  // Commit 1 was the welcome and 2 is carol's add. The record follows the live state in both the
  // id and the member list, which grows from 3 to 4.
  EXPECT_EQ(after->last_mls_msg_id, 2u);
  EXPECT_EQ(std::get<PersistedParticipant>(after->role).group_list.size(), 4u);
  // Overwrites the record with a marker. Rewriting the same content would not show in a
  // comparison, but any write by the repeated update would replace this "x".
  ASSERT_TRUE(store_->put(session_record_key(kSessionId), proto::Bytes{'x'}).has_value());
  ASSERT_TRUE(north(add).has_value());
  auto untouched = store_->get(session_record_key(kSessionId));
  ASSERT_TRUE(untouched && *untouched);
  EXPECT_EQ(std::string((*untouched)->view()), "x");
  p_.reset();
  store_.reset();
  fs::remove_all(dir);
}

// A participant whose moderator has been silent past the heartbeat limit marks it offline and
// watches it for one more limit; still silent, the session ends: the application learns that
// the moderator is gone, the heartbeats and retransmissions stop, the routes are withdrawn and
// the loop may end (freeing the group state). A silent member that is not the moderator is only
// marked offline (the test below).
TEST_F(ParticipantTest, ModeratorSilentPastTheHeartbeatLimitEndsTheSession) {
  make(proto::SessionType::Multicast, true);
  start_group();
  join_and_welcome({member(bob_)});
  // Bob keeps answering; the moderator says nothing. The loop's commands (heartbeat ticks) are
  // handed to the role as its loop would.
  std::vector<proto::Name> reported;
  std::vector<AppItem> to_app;
  // Two heartbeat limits are the most this should take: one to mark the moderator offline and one
  // more to give up on it. The loop stops early once the participant drains, and the bound ends
  // the test if it never does.
  for (int tick = 0; tick <= 2 * int(kMissedHeartbeatsOffline) && !p_->is_draining(); ++tick) {
    // Bob beats on every round with a new id, so he must not turn up among the reported names. The
    // epoch matches the participant's own, which keeps a rejoin out of the picture.
    ASSERT_TRUE(north(control(T::Heartbeat, proto::HeartbeatPayload{*p_->epoch()}, bob_, control_,
                              900 + tick))
                    .has_value());
    clock_.advance(kHeartbeatInterval);
    clock_.run_until_idle();
    while (auto command = loop_rx_->try_recv()) {
      if (auto* d = command->get<SessionMessage::ParticipantDisconnected>()) {
        reported.push_back(*d->name);
        // The first report is checked on its own: the moderator goes offline, but nothing is sent
        // and the session goes on. The continue is needed because the command has been moved into
        // handle() already and must not be handled again below.
        if (reported.size() == 1) {
          auto first = handle(std::move(*command));
          ASSERT_TRUE(first.has_value()) << first.error().chain();
          EXPECT_TRUE(first->empty());
          EXPECT_EQ(p_->group_list().at(moderator_).status, ParticipantStatus::Offline);
          EXPECT_FALSE(p_->is_draining());
          continue;
        }
      }
      auto out = handle(std::move(*command));
      ASSERT_TRUE(out.has_value()) << out.error().chain();
      for (auto& o : *out)
        if (auto* app = std::get_if<ToApp>(&o)) to_app.push_back(std::move(app->item));
    }
  }
  // Both reports name the moderator: the first marks it offline, the second comes a limit later
  // and ends the session.
  ASSERT_EQ(reported, (std::vector<proto::Name>{moderator_, moderator_}));
  ASSERT_EQ(to_app.size(), 1u);
  // The application gets the end as an error item on its normal channel, carrying the name of the
  // member that vanished.
  ASSERT_FALSE(to_app[0].has_value());
  auto* gone = to_app[0].error().get<SessionError::ParticipantDisconnected>();
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->name, moderator_);
  EXPECT_TRUE(p_->is_draining());
  EXPECT_FALSE(p_->group_joined());
  EXPECT_EQ(p_->controller_sender().state(), ControllerSenderState::Closed);
  EXPECT_EQ(p_->group_list().at(moderator_).status, ParticipantStatus::Offline);
  // The routes go on the loop, then the session is drained and its loop ends.
  EXPECT_FALSE(p_->drain_completed());
  requests_.clear();
  auto cleanup = p_->take_local_command();
  ASSERT_TRUE(cleanup.has_value());
  ASSERT_TRUE(cleanup->is<SessionMessage::LeaveCleanup>());
  ASSERT_TRUE(handle(std::move(*cleanup)).has_value());
  EXPECT_FALSE(requests_.empty());
  EXPECT_TRUE(p_->drain_completed());
  // No more heartbeats: time passes without a tick reaching the loop.
  clock_.advance(10 * kHeartbeatInterval);
  clock_.run_until_idle();
  // Empty and not closed: the fixture still holds a sender, so the check says that no timer has
  // put a tick on the channel in ten intervals.
  EXPECT_EQ(loop_rx_->try_recv().error(), rt::TryRecvError::Empty);
}

TEST_F(ParticipantTest, IntakeOfFailuresDisconnectionsAndHeartbeatsWithoutMls) {
  make(proto::SessionType::Multicast, false);
  join_and_welcome({member(bob_), member(carol_, ParticipantStatus::Offline)});
  log::ScopedCapture capture;
  // A send failure of a control message stops its retransmission, without a warning.
  auto [tx, rx] = rt::oneshot<AckResult>();
  auto announced = handle(SessionMessage::OnMessage{
      control(T::UpdateParticipantState,
              proto::UpdateParticipantStatePayload{self_, ParticipantStatus::Offline, 0}, self_,
              control_, 50),
      MessageDirection::South, std::move(tx)});
  ASSERT_TRUE(announced.has_value());
  EXPECT_TRUE(p_->controller_sender().is_pending(50));
  auto failure = std::make_shared<const ErrorPayload>(
      ErrorPayload{"unreachable", MessageContext{50, kSessionId, 18}});
  auto r = handle(SessionMessage::MessageError{SessionError::KovaSendFailure{failure}});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  EXPECT_FALSE(p_->controller_sender().is_pending(50));
  EXPECT_EQ(capture.count(log::Level::Warn, "Received MessageError without session context"), 0u);
  // The change it carried is settled with that failure, so that the next one may go.
  EXPECT_FALSE(p_->pending_status_change().has_value());
  auto answered = answer_of(rx);
  ASSERT_TRUE(answered.has_value());
  ASSERT_FALSE(answered->has_value());
  EXPECT_TRUE(answered->error().is<SessionError::KovaSendFailure>());
  // The participant asked to go offline but stays online, as the announcement could not be sent at
  // all. Compare the retry failure in StatusChangeTest, after which it is offline.
  EXPECT_TRUE(p_->online());
  // Any other error reaches the session after the warning.
  (void)handle(SessionMessage::MessageError{SessionError::SessionClosed{}});
  EXPECT_EQ(capture.count(log::Level::Warn, "Received MessageError without session context"), 1u);

  // A member reported silent goes offline and stops being an endpoint; an unknown name too.
  const std::size_t endpoints = p_->session().sender()->num_endpoints();
  ASSERT_TRUE(handle(SessionMessage::ParticipantDisconnected{bob_}).has_value());
  EXPECT_EQ(p_->group_list().at(bob_).status, ParticipantStatus::Offline);
  EXPECT_EQ(p_->session().sender()->num_endpoints(), endpoints - 1);
  ASSERT_TRUE(handle(SessionMessage::ParticipantDisconnected{stranger_}).has_value());
  ASSERT_TRUE(handle(SessionMessage::ParticipantDisconnected{std::nullopt}).has_value());

  // Without MLS any heartbeat of a known offline member brings it back, whatever its epoch.
  auto beat = north(control(T::Heartbeat, proto::HeartbeatPayload{12345}, carol_, control_, 51));
  ASSERT_TRUE(beat.has_value());
  EXPECT_EQ(p_->group_list().at(carol_).status, ParticipantStatus::Online);
  EXPECT_EQ(capture.count(log::Level::Debug, "participant back online (epoch matches), re-adding endpoint"),
            1u);

  // The fabric cannot change this participant's state for it.
  auto own = north(control(T::UpdateParticipantState,
                           proto::UpdateParticipantStatePayload{self_, ParticipantStatus::Offline, 0},
                           self_, control_, 52));
  ASSERT_TRUE(own.has_value());
  EXPECT_TRUE(own->empty());
  EXPECT_TRUE(p_->online());
}

TEST(ParticipantGuard, RepliesAreRememberedApartFromRequestsAndARejoinReplyIsAnsweredAgain) {
  asio::io_context ctx;
  rt::VirtualClock clock{ctx};
  InboundGuard guard(std::make_shared<testing::TestVerifier>(), true, kDefaultReplayMemorySize,
                     clock, 10s);
  testing::TestProvider member_key("member");
  const proto::Name member = name_of("member");
  const proto::Name moderator = name_of("moderator");
  // The messages share id 5 and differ in type and payload, so the guard's memory can tell them
  // apart only by more than the id.
  auto from_member = [&](T type, proto::CommandPayloadType payload) {
    proto::Message m = control(type, std::move(payload), member, moderator, 5);
    // The identity is put in place before signing, so the signed message already has the header it
    // is checked with.
    m.get_kova_header_mut().identity = *member_key.get_token();
    EXPECT_TRUE(sign_control_header(m, member_key).has_value());
    return m;
  };
  // Runs the guard's coroutine to the end on the local context and reduces the outcome to "ok" or
  // the error's name, so the expectations read as plain text.
  auto check = [&](const proto::Message& m) -> std::string {
    auto r = rt::block_on(ctx, guard.check(m));
    return r ? "ok" : std::string(r.error().name());
  };
  // The member's rejoin request, then its acknowledgement of the rejoin reply, which echoes
  // the request's id: not a replay. The same acknowledgement again is one.
  EXPECT_EQ(check(from_member(T::RejoinRequest, proto::RejoinRequestPayload{member, {}})), "ok");
  const proto::Message ack = from_member(T::GroupAck, proto::GroupAckPayload{});
  EXPECT_EQ(check(ack), "ok");
  // The very same message object as the line before, so nothing but the guard's memory of the
  // first check can make the difference.
  EXPECT_EQ(check(ack), "ControlMessageReplay");
  // The answer to a rejoin reply is kept, and given again when the same reply is resent.
  const proto::Message reply =
      control(T::RejoinReply, proto::RejoinReplyPayload{3, {1, 2}}, moderator, member, 5);
  // The answer is filed under the reply it belongs to. A moderator that missed the acknowledgement
  // resends the reply, and the kept answer can then be sent without joining the group a second
  // time.
  guard.keep_replies(reply, kova_batch(control(T::GroupAck, proto::GroupAckPayload{}, member,
                                               moderator, 5)));
  auto again = guard.kept_replies(reply);
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].get_session_message_type(), T::GroupAck);
}

}  // namespace participant_tests
}  // namespace
}  // namespace parlanx::fabric::session
