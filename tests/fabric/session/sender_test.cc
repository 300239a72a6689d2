// The controller sender (replies awaited per peer, resends, give-up, drain and close), its
// heartbeats on the virtual clock, the subscription manager's acknowledgement waits under the
// session's routes, the RPC wrapper's failure form, the builder's refusal of incomplete input,
// and what a role keeps of a batch whose outbound half cannot be stamped.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fabric/datapath/link.h"
#include "fabric/proto/builder.h"
#include "fabric/proto/codec.h"
#include "fabric/session/controller_sender.h"
#include "fabric/session/session_builder.h"
#include "fabric/session/session_controller.h"
#include "fabric/session/session_participant.h"
#include "fakes.h"
#include "rt/clock.h"
#include "rt/join_set.h"
#include "rt/spawn.h"
#include "support/session_identity_fakes.h"

namespace parlanx::fabric::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::name_of;
using T = proto::SessionMessageType;

proto::Message control(T type, const proto::Name& src, const proto::Name& dst, std::uint32_t id) {
  proto::Content content{proto::CommandPayload{proto::JoinRequestPayload{}}};
  switch (type) {
    case T::GroupClose:
      content = proto::Content{proto::CommandPayload{proto::GroupClosePayload{}}};
      break;
    case T::JoinReply:
      content = proto::Content{proto::CommandPayload{proto::JoinReplyPayload{}}};
      break;
    case T::GroupAck:
      content = proto::Content{proto::CommandPayload{proto::GroupAckPayload{}}};
      break;
    case T::Heartbeat:
      content = proto::Content{proto::CommandPayload{proto::HeartbeatPayload{}}};
      break;
    default:
      break;
  }
  auto m = proto::MessageBuilder()
               .source(src)
               .destination(dst)
               .session_type(proto::SessionType::Multicast)
               .session_message_type(type)
               .session_id(1)
               .message_id(id)
               .payload(std::move(content))
               .build_publish();
  EXPECT_TRUE(m.has_value()) << proto::display_name(type);
  return *m;
}

class SenderTest : public ::testing::Test {
 protected:
  SenderTest() {
    auto [tx, rx] = rt::bounded_channel<SessionMessage>(kSessionChannelCapacity);
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }
  ControllerSender make(std::optional<rt::Duration> heartbeat,
                        proto::SessionType type = proto::SessionType::Multicast) {
    return ControllerSender(TimerConfig{1s, std::nullopt, 2, TimerType::Constant}, me_, type, 1,
                            heartbeat, *tx_, TimerEnv{ctx_.get_executor(), &clock_, timers_});
  }
  /// commands: what the timers put on the session's channel so far.
  std::vector<SessionMessage> commands() {
    clock_.run_until_idle();
    std::vector<SessionMessage> out;
    while (auto c = rx_->try_recv()) out.push_back(std::move(*c));
    return out;
  }

  asio::io_context ctx_;
  rt::VirtualClock clock_{ctx_};
  // The owner of the timers the test starts.
  std::shared_ptr<rt::JoinSet> timers_ = std::make_shared<rt::JoinSet>(ctx_.get_executor());
  std::optional<CommandSender> tx_;
  std::optional<CommandReceiver> rx_;
  proto::Name me_ = name_of("me");
  proto::Name a_ = name_of("a");
  proto::Name b_ = name_of("b");
  proto::Name group_ = name_of("group", 9);
};

TEST_F(SenderTest, KeepsAMessageUntilEveryPeerRepliedResendsItThenGivesUp) {
  ControllerSender cs = make(std::nullopt);
  cs.add_participant(a_);
  cs.add_participant(b_);
  const proto::Message close = control(T::GroupClose, me_, group_, 10);
  auto out = cs.on_message(close);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(std::get<ToKova>((*out)[0]).message, close);

  clock_.advance(1s);
  auto fired = commands();
  ASSERT_EQ(fired.size(), 1u);
  auto* t = fired[0].get<SessionMessage::TimerTimeout>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->message_id, 10u);
  auto resent = cs.on_timeout(10, T::GroupClose, std::nullopt);
  ASSERT_TRUE(resent.has_value());
  EXPECT_EQ(std::get<ToKova>((*resent)[0]).message, close);  // unchanged

  (void)cs.on_message(control(T::GroupAck, a_, me_, 10));
  EXPECT_TRUE(cs.is_pending(10));
  EXPECT_EQ(cs.missing_replies(10), std::vector<proto::Name>{b_});
  EXPECT_EQ(cs.on_timer_failure(10), std::vector<proto::Name>{b_});
  EXPECT_FALSE(cs.is_pending(10));
  EXPECT_EQ(cs.on_timeout(10, T::GroupClose, std::nullopt).error().text(),
            SessionError(SessionError::TimerNotFound{10}).text());

  // A reply that completes a request stops its timer.
  ASSERT_TRUE(cs.on_message(control(T::JoinRequest, me_, a_, 11)).has_value());
  (void)cs.on_message(control(T::JoinReply, a_, me_, 11));
  EXPECT_EQ(cs.num_pending(), 0u);
  commands();
  clock_.advance(5s);
  EXPECT_TRUE(commands().empty());
}

TEST_F(SenderTest, DrainRefusesNewRequestsCloseRefusesEverything) {
  ControllerSender cs = make(std::nullopt);
  ASSERT_TRUE(cs.on_message(control(T::JoinRequest, me_, a_, 1)).has_value());
  cs.start_drain();
  const std::string drop = SessionError(SessionError::SessionDrainingDrop{}).text();
  EXPECT_EQ(cs.on_message(control(T::JoinRequest, me_, b_, 2)).error().text(), drop);
  // Replies still complete what is pending.
  EXPECT_TRUE(cs.on_message(control(T::JoinReply, a_, me_, 1)).has_value());
  EXPECT_EQ(cs.num_pending(), 0u);
  cs.close();
  EXPECT_EQ(cs.state(), ControllerSenderState::Closed);
  EXPECT_EQ(cs.on_message(control(T::JoinReply, a_, me_, 1)).error().text(), drop);
}

TEST_F(SenderTest, HeartbeatsGoToTheGroupAndASilentParticipantIsReported) {
  ControllerSender cs = make(kHeartbeatInterval);
  cs.set_group_name(group_);
  cs.add_participant(a_);
  cs.add_participant(b_);
  const std::uint32_t hb = *cs.heartbeat_timer_id();
  const rt::TimePoint start = clock_.now();
  std::vector<proto::Name> disconnected;
  auto collect_disconnected = [&](std::vector<SessionMessage> cmds) {
    std::vector<SessionMessage> rest;
    for (auto& c : cmds) {
      if (auto* d = c.get<SessionMessage::ParticipantDisconnected>())
        disconnected.push_back(*d->name);
      else
        rest.push_back(std::move(c));
    }
    return rest;
  };
  // tick: one interval passes; the heartbeat timer's expiry is handed to the sender; the
  // number of heartbeats it sent.
  auto tick = [&]() {
    clock_.advance(kHeartbeatInterval);
    std::size_t sent = 0;
    for (auto& c : collect_disconnected(commands())) {
      auto* t = c.get<SessionMessage::TimerTimeout>();
      if (!t || t->message_type != T::Heartbeat) continue;
      auto out = cs.on_timeout(t->message_id, T::Heartbeat, std::uint64_t{4});
      EXPECT_TRUE(out.has_value());
      for (auto& o : *out) {
        const auto& m = std::get<ToKova>(o).message;
        EXPECT_EQ(m.get_session_message_type(), T::Heartbeat);
        EXPECT_EQ(*m.get_kova_header().destination, group_);
        ++sent;
      }
    }
    collect_disconnected(commands());  // what the tick itself reported
    return sent;
  };
  EXPECT_EQ(tick(), 1u);
  // Other control traffic to the group stands in for the next heartbeat.
  ASSERT_TRUE(cs.on_message(control(T::GroupClose, me_, group_, 20)).has_value());
  cs.on_timer_failure(20);
  EXPECT_EQ(tick(), 0u);
  // b beats, a stays silent: a is reported at tick kMissedHeartbeatsOffline, 30 s without a
  // word from it, and b, heard from all along, never is.
  cs.on_heartbeat(control(T::Heartbeat, b_, group_, 30));
  EXPECT_EQ(cs.missed_heartbeats(a_), std::optional<std::uint32_t>(kMissedHeartbeatsOffline - 1));
  EXPECT_EQ(cs.missed_heartbeats(b_), std::optional<std::uint32_t>(0));
  EXPECT_TRUE(disconnected.empty());
  EXPECT_EQ(tick(), 1u);
  EXPECT_EQ(clock_.now() - start, kMissedHeartbeatsOffline * kHeartbeatInterval);
  EXPECT_EQ(disconnected, std::vector<proto::Name>{a_});
  for (std::uint32_t id = 40; id < 50; ++id) {
    cs.on_received_activity(control(T::GroupAck, b_, me_, id));  // any message will do
    (void)tick();
  }
  EXPECT_EQ(disconnected, std::vector<proto::Name>{a_});
  disconnected.clear();
  for (std::uint32_t t = 0; t < kMissedHeartbeatsOffline; ++t) (void)tick();
  EXPECT_EQ(disconnected, std::vector<proto::Name>{b_});
  EXPECT_EQ(cs.missed_heartbeats(a_), std::nullopt);
  EXPECT_EQ(hb, *cs.heartbeat_timer_id());
}

// A point-to-point peer, as a session sees it: it beats (or sends other messages) at the times
// a case gives, on the virtual clock; the session's own heartbeat ticks run as its loop would
// run them. `reported`: when the session reported the peer gone, as time since it started
// tracking the peer.
class PeerSilence : public SenderTest {
 protected:
  struct Event {
    rt::Duration at;
    T type = T::Heartbeat;  // another type: a message that is no heartbeat
  };
  std::optional<rt::Duration> run(const std::vector<Event>& events, rt::Duration until) {
    ControllerSender cs = make(kPointToPointHeartbeatInterval, proto::SessionType::PointToPoint);
    cs.set_group_name(a_);
    cs.add_participant(a_);
    const rt::TimePoint start = clock_.now();
    std::size_t next = 0;
    std::uint32_t id = 100;
    for (rt::Duration now{}; now <= until; now += 100ms) {
      for (; next < events.size() && events[next].at <= now; ++next) {
        // Each message reaches the sender as activity; a heartbeat then again as a heartbeat.
        const proto::Message m = control(events[next].type, a_, me_, ++id);
        cs.on_received_activity(m);
        if (events[next].type == T::Heartbeat) (void)cs.on_message(m);
      }
      for (auto& c : commands()) {
        if (auto* d = c.get<SessionMessage::ParticipantDisconnected>()) {
          EXPECT_EQ(*d->name, a_);
          return clock_.now() - start;
        }
        if (auto* t = c.get<SessionMessage::TimerTimeout>()) {
          EXPECT_TRUE(cs.on_timeout(t->message_id, t->message_type, std::nullopt).has_value());
        }
      }
      clock_.advance(100ms);
    }
    return std::nullopt;
  }
  // every: heartbeats from `from` to `to`, one each `period`, each moved by up to `jitter`
  // either way (drawn from `seed`, so a run is repeatable).
  static std::vector<Event> every(rt::Duration period, rt::Duration from, rt::Duration to,
                                  rt::Duration jitter = {}, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<rt::Duration::rep> shift(-jitter.count(), jitter.count());
    std::vector<Event> out;
    for (rt::Duration t = from; t <= to; t += period) {
      const rt::Duration at = jitter.count() ? t + rt::Duration(shift(rng)) : t;
      out.push_back({std::max(at, rt::Duration::zero())});
    }
    std::sort(out.begin(), out.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
    return out;
  }
};

TEST_F(PeerSilence, APointToPointPeerIsJudgedByItsOwnBeat) {
  const auto burst = [] {
    // A slow beater's data comes in a burst of 50 messages, 100 ms apart, between two beats.
    std::vector<Event> out = every(10s, 10s, 600s);
    for (int i = 0; i < 50; ++i) out.push_back({62s + i * 100ms, T::Msg});
    std::sort(out.begin(), out.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
    return out;
  };
  const struct {
    const char* what;
    std::vector<Event> events;
    rt::Duration until;
    std::optional<std::pair<rt::Duration, rt::Duration>> reported;  // within [first, second]
  } kCases[] = {
      // A peer that beats every 10 s, each beat up to 3 s early or late, for ten minutes.
      {"10 s with jitter", every(10s, 10s, 600s, 3s), 610s, std::nullopt},
      {"10 s, a burst of data", burst(), 610s, std::nullopt},
      // A listener that beats every 2 s and vanishes at 20 s: it is missed within 15 s.
      {"2 s, then gone", every(2s, 2s, 20s), 120s, std::pair{32s, 35s}},
      // However fast a peer beats, it is reported no sooner than 12 s after its last word.
      {"1 s, then gone", every(1s, 1s, 20s), 120s, std::pair{32s, 34s}},
      // Never heard after it was tracked: a period of 10 s is assumed.
      {"silent", {}, 120s, std::pair{30s, 32s}},
      // One gap seen, 10 s: three of them, 30 s after its last beat.
      {"10 s, then gone", every(10s, 10s, 40s), 120s, std::pair{70s, 72s}},
      // A period longer than the group beat is not waited for three times over.
      {"20 s, then gone", every(20s, 20s, 100s), 200s, std::pair{130s, 132s}},
      // A message that is no heartbeat ends the silence, as a beat does.
      {"data only, then gone", {{5s, T::Msg}, {25s, T::Msg}}, 120s, std::pair{55s, 57s}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const auto reported = run(c.events, c.until);
    if (!c.reported) {
      EXPECT_FALSE(reported) << "reported after " << reported->count() / 1'000'000 << " ms";
      continue;
    }
    ASSERT_TRUE(reported) << "never reported";
    EXPECT_GE(*reported, c.reported->first);
    EXPECT_LE(*reported, c.reported->second);
  }
  // The jittered beater again, over other draws of its jitter.
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("jitter drawn from seed " + std::to_string(seed));
    EXPECT_FALSE(run(every(10s, 10s, 600s, 3s, seed), 610s));
  }
}

class RoutesTest : public ::testing::Test {
 protected:
  RoutesTest() {
    auto [writer, inbound] = datapath::make_inbound_queue(64, datapath::LinkLimits{});
    fabric_ = std::move(inbound);
    manager_.emplace(writer);
    routes_ = std::make_shared<SessionRoutes>(name_of("me"), *manager_, clock_);
  }
  /// start runs `op` in the background; its result lands in the returned slot.
  std::shared_ptr<std::optional<SessionResult<void>>> start(
      std::function<asio::awaitable<SessionResult<void>>()> op) {
    auto slot = std::make_shared<std::optional<SessionResult<void>>>();
    asio::co_spawn(
        ctx_,
        [op, slot]() -> asio::awaitable<void> {
          auto running = op();
          *slot = co_await std::move(running);
        },
        asio::detached);
    clock_.run_until_idle();
    return slot;
  }
  /// request: the next request the routes sent into the datapath.
  proto::Message request() {
    auto got = rt::block_on(ctx_, fabric_->next());
    EXPECT_TRUE(got && got->has_value());
    return **got;
  }
  static std::uint64_t id_of(const proto::Message& m) {
    if (auto* s = std::get_if<proto::Subscribe>(&m.message_type)) return s->subscription_id;
    return std::get<proto::Unsubscribe>(m.message_type).subscription_id;
  }

  asio::io_context ctx_;
  rt::VirtualClock clock_{ctx_};
  std::unique_ptr<datapath::LinkInbound> fabric_;
  std::optional<SubscriptionManager> manager_;
  std::shared_ptr<SessionRoutes> routes_;
};

TEST_F(RoutesTest, EachRequestWaitsForItsAcknowledgement) {
  const proto::Name peer = name_of("peer");
  auto added = start([&] { return routes_->add_route(peer, 5); });
  const proto::Message sub = request();
  ASSERT_TRUE(sub.is_subscribe());
  EXPECT_EQ(sub.get_forward_to(), std::nullopt);
  EXPECT_FALSE(added->has_value());  // waiting
  manager_->on_subscription_ack(proto::SubscriptionAck{id_of(sub), true, ""});
  clock_.run_until_idle();
  ASSERT_TRUE(added->has_value() && (*added)->has_value());
  EXPECT_EQ(routes_->subscription_id(peer, false, 5), std::optional(id_of(sub)));

  // Deleting uses the same id; the datapath's refusal reaches the caller with its text.
  auto deleted = start([&] { return routes_->delete_route(peer, 5); });
  const proto::Message unsub = request();
  ASSERT_TRUE(unsub.is_unsubscribe());
  EXPECT_EQ(id_of(unsub), id_of(sub));
  manager_->on_subscription_ack(proto::SubscriptionAck{id_of(unsub), false, "no such route"});
  clock_.run_until_idle();
  ASSERT_TRUE(deleted->has_value());
  ASSERT_FALSE((*deleted)->has_value());
  EXPECT_EQ((*deleted)->error().chain(),
            SessionError(SessionError::SubscriptionAckFailed{AckError::Rejected{"no such route"}})
                .chain());
  EXPECT_NE((*deleted)->error().chain().find("no such route"), std::string::npos);
  EXPECT_EQ(manager_->num_waiters(), 0u);
}

TEST_F(RoutesTest, AnUnansweredRequestTimesOutAndARemovedWaiterEndsClosed) {
  // The operation borrows the name until it ends: it lives in the test, not in the lambda.
  const proto::Name peer = name_of("peer");
  auto added = start([&] { return routes_->add_subscription(peer, 3); });
  const proto::Message sub = request();
  clock_.advance(kAckWaitLimit - 1ms);
  EXPECT_FALSE(added->has_value());
  clock_.advance(1ms);
  ASSERT_TRUE(added->has_value());
  ASSERT_FALSE((*added)->has_value());
  EXPECT_NE((*added)->error().chain().find(AckError(AckError::Timeout{}).text()),
            std::string::npos);
  EXPECT_EQ(routes_->subscription_id(name_of("peer"), true, 3), std::nullopt);
  // A late acknowledgement finds nobody waiting and is ignored.
  manager_->on_subscription_ack(proto::SubscriptionAck{id_of(sub), true, ""});

  auto [id, waiter] = manager_->new_waiter();
  manager_->remove_waiter(id);
  auto r = rt::block_on(ctx_, SubscriptionManager::wait_for_ack(std::move(waiter), clock_));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), AckError(AckError::ChannelClosed{}).text());
}

TEST_F(RoutesTest, TheWaiterTableIsBoundedAbandonedWaitersGoFirst) {
  std::vector<std::pair<std::uint64_t, AckWaiter>> waiters;
  for (std::size_t i = 0; i < kMaxWaiters; ++i) waiters.push_back(manager_->new_waiter());
  EXPECT_EQ(manager_->num_waiters(), kMaxWaiters);
  // The requester of the newest waiter stopped waiting: that waiter makes room first.
  const std::uint64_t abandoned = waiters.back().first;
  waiters.pop_back();
  auto extra = manager_->new_waiter();
  EXPECT_EQ(manager_->num_waiters(), kMaxWaiters);
  manager_->on_subscription_ack(proto::SubscriptionAck{abandoned, true, ""});
  EXPECT_EQ(manager_->num_waiters(), kMaxWaiters);  // it was no longer there
  // Everyone still waiting: the oldest goes, and learns it.
  auto another = manager_->new_waiter();
  EXPECT_EQ(manager_->num_waiters(), kMaxWaiters);
  auto r =
      rt::block_on(ctx_, SubscriptionManager::wait_for_ack(std::move(waiters[0].second), clock_));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), AckError(AckError::ChannelClosed{}).text());
  manager_->on_subscription_ack(proto::SubscriptionAck{extra.first, true, ""});
  auto ok = rt::block_on(ctx_, SubscriptionManager::wait_for_ack(std::move(extra.second), clock_));
  EXPECT_TRUE(ok.has_value());
}

// A controller of "me" whose session channel is `rx`, with no loop behind it.
struct LoneController {
  explicit LoneController(proto::SessionType type, std::uint32_t session_id = 1) {
    SessionConfig config;
    config.session_type = type;
    controller = std::make_shared<SessionController>(ControllerParts{
        name_of("me"), name_of("peer"), name_of("peer"), config, session_id, channel.first,
        rt::CancellationToken(), app.first,
        std::make_shared<SessionRoutes>(name_of("me"), SubscriptionManager(queue.first), clock)});
  }
  asio::io_context ctx;
  rt::VirtualClock clock{ctx};
  std::pair<datapath::InboundWriter, std::unique_ptr<datapath::LinkInbound>> queue =
      datapath::make_inbound_queue(8, datapath::LinkLimits{});
  std::pair<CommandSender, CommandReceiver> channel = rt::bounded_channel<SessionMessage>(4);
  decltype(make_app_channel(1)) app = make_app_channel(1);
  std::shared_ptr<SessionController> controller;
};

TEST(SessionWrapper, AFailedSessionReachesTheRpcLayerAsInternal) {
  LoneController lone(proto::SessionType::PointToPoint);
  auto& ctx = lone.ctx;
  {
    auto closing = std::move(lone.channel.second);  // the loop is gone: its channel is closed
  }
  SessionWrapper wrapper(lone.controller);
  std::optional<RpcFailure> failure;
  rt::block_on(ctx, [&]() -> asio::awaitable<void> {
    const proto::Name peer = name_of("peer");
    auto publishing = wrapper.publish(peer, proto::Bytes(2, 1), std::nullopt, std::nullopt);
    auto r = co_await std::move(publishing);
    if (!r) failure = r.error();
  }());
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->code, 13);
  EXPECT_EQ(failure->message,
            format_error_chain(SessionError(SessionError::SessionControllerSendFailed{})));
}

// What a publish queues for the session is the message the builder makes of the same fields,
// to the byte, with the acknowledgement's sender beside it.
TEST(SessionPublish, QueuesTheBuildersMessage) {
  proto::KovaHeaderFlags hinted;
  hinted.recv_from = 4;
  hinted.forward_to = 5;
  hinted.incoming_conn = 6;
  hinted.fanout = 3;
  hinted.ttl = 2;
  hinted.error = false;
  const struct {
    const char* what;
    proto::KovaHeaderFlags flags;
    std::optional<std::string> payload_type;
    std::optional<proto::MetadataMap> metadata;
  } kCases[] = {
      {"plain", proto::KovaHeaderFlags{}, std::nullopt, std::nullopt},
      {"hints, type and metadata", hinted, "text/plain", proto::MetadataMap{{"k", "v"}}},
      {"empty metadata", proto::KovaHeaderFlags{}, "", proto::MetadataMap{}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    LoneController lone(proto::SessionType::Multicast, 12);
    const proto::Bytes payload{1, 2, 3};
    std::string failure = "not run";
    rt::block_on(lone.ctx, [&]() -> asio::awaitable<void> {
      auto publishing = lone.controller->publish_with_flags(name_of("group"), c.flags, payload,
                                                            c.payload_type, c.metadata);
      auto r = co_await std::move(publishing);
      failure = r ? "" : r.error().text();
    }());
    ASSERT_EQ(failure, "");
    auto got = lone.channel.second.try_recv();
    ASSERT_TRUE(got.has_value());
    auto* on = got->get<SessionMessage::OnMessage>();
    ASSERT_NE(on, nullptr);
    EXPECT_EQ(on->direction, MessageDirection::South);
    EXPECT_TRUE(on->ack_tx.has_value());

    proto::MessageBuilder b;
    b.source(name_of("me")).destination(name_of("group")).identity("");
    if (c.flags.recv_from) b.recv_from(*c.flags.recv_from);
    if (c.flags.forward_to) b.forward_to(*c.flags.forward_to);
    if (c.flags.incoming_conn) b.incoming_conn(*c.flags.incoming_conn);
    if (c.flags.error) b.error(*c.flags.error);
    b.fanout(c.flags.fanout).ttl(c.flags.ttl);
    b.session_id(12)
        .session_type(proto::SessionType::Multicast)
        .session_message_type(proto::SessionMessageType::Msg)
        .message_id(on->message.get_message_id())
        .application_payload(c.payload_type.value_or("msg"), payload);
    if (c.metadata) b.metadata(*c.metadata);
    auto want = b.build_publish();
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(on->message, *want) << proto::to_text(on->message);
    EXPECT_EQ(proto::encode_to_bytes(on->message), proto::encode_to_bytes(*want));
  }
}

TEST(SessionBuilder, IncompleteInputIsRefused) {
  asio::io_context ctx;
  rt::VirtualClock clock{ctx};
  auto timers = std::make_shared<rt::JoinSet>(ctx.get_executor());
  auto [writer, inbound] = datapath::make_inbound_queue(8, datapath::LinkLimits{});
  auto [layer_tx, layer_rx] = rt::bounded_channel<LayerItem>(4);
  auto [app, app_rx] = make_app_channel(1);
  auto none = [](SessionSettings, Session) -> std::unique_ptr<RoleHandler> { return nullptr; };
  auto complete = [&](proto::SessionType type, proto::Name dst, std::optional<proto::Name> ctl) {
    SessionConfig config;
    config.session_type = type;
    auto b = SessionBuilder()
                 .with_session_id(1)
                 .with_source(name_of("me"))
                 .with_destination(std::move(dst))
                 .with_config(config)
                 .with_auth_provider(std::make_shared<testing::TestProvider>("did:me"))
                 .with_verifier(std::make_shared<testing::TestVerifier>())
                 .with_tx_kova(writer)
                 .with_tx_app(app)
                 .with_tx_layer(layer_tx)
                 .with_env(TimerEnv{ctx.get_executor(), &clock, timers})
                 .with_roles(RoleFactories{none, none});
    if (ctl) b = std::move(b).with_control(*ctl);
    return b;
  };
  const proto::Name group = name_of("group", 5);
  const struct {
    const char* what;
    proto::SessionType type;
    proto::Name destination;
    std::optional<proto::Name> control;
    bool ok;
  } kCases[] = {
      {"point-to-point", proto::SessionType::PointToPoint, name_of("peer"), std::nullopt, true},
      {"group with its control", proto::SessionType::Multicast, group, name_of("group", 6), true},
      {"unspecified type", proto::SessionType::Unspecified, name_of("peer"), std::nullopt, false},
      {"group without control", proto::SessionType::Multicast, group, std::nullopt, false},
      {"group control under the same id", proto::SessionType::Multicast, group, group, false},
      {"group control of another name", proto::SessionType::Multicast, group, name_of("other", 6),
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto r = complete(c.type, c.destination, c.control).ready();
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().text(), SessionError(SessionError::SessionBuilderIncomplete{}).text());
    }
  }
  // A required input missing.
  auto no_app = SessionBuilder().with_session_id(1).with_source(name_of("me")).ready();
  ASSERT_FALSE(no_app.has_value());
}

/// FlakyProvider: the test identity, whose token fetches fail while `failing` is set.
class FlakyProvider final : public TokenProvider {
 public:
  explicit FlakyProvider(std::string subject) : inner_(std::move(subject)) {}
  auth::AuthResult<std::string> get_id() const override { return inner_.get_id(); }
  auth::AuthResult<std::string> get_token() const override {
    if (failing) return std::unexpected(auth::AuthError::TokenInvalid{});
    return inner_.get_token();
  }
  bool has_mls_key_pair() const override { return inner_.has_mls_key_pair(); }
  auth::AuthResult<mls::MlsKeyPair> mls_key_pair() const override { return inner_.mls_key_pair(); }
  asio::awaitable<auth::AuthResult<void>> install_mls_key_pair(mls::MlsKeyPair pair) override {
    return inner_.install_mls_key_pair(std::move(pair));
  }
  std::optional<ExportedIdentity> export_identity() const override { return std::nullopt; }
  auth::AuthResult<std::shared_ptr<TokenProvider>> with_exported_identity(
      const ExportedIdentity& e) const override {
    return inner_.with_exported_identity(e);
  }
  bool failing = false;

 private:
  testing::TestProvider inner_;
};

// A batch whose outbound half cannot be stamped (the token fetch fails) sends none of its
// messages, but what the receiver released still reaches the application; the retransmission is
// then acknowledged, and not delivered a second time.
TEST(ParticipantOutbound, AFailedStampKeepsWhatTheReceiverReleased) {
  asio::io_context io;
  rt::VirtualClock clock{io};
  auto timers = std::make_shared<rt::JoinSet>(io.get_executor());
  auto [writer, inbound] = datapath::make_inbound_queue(8, datapath::LinkLimits{});
  SubscriptionManager manager(writer);
  auto [loop_tx, loop_rx] = rt::bounded_channel<SessionMessage>(16);
  auto [layer_tx, layer_rx] = rt::bounded_channel<LayerItem>(4);
  auto [app, app_rx] = make_app_channel(1);
  SessionConfig config;
  config.session_type = proto::SessionType::PointToPoint;
  config.interval = 1s;
  config.max_retries = 3;
  auto provider = std::make_shared<FlakyProvider>("self");
  const proto::Name self = name_of("self");
  const proto::Name peer = name_of("peer");
  SessionSettings settings{
      .group_storage = std::nullopt,
      .source = self,
      .destination = peer,
      .control = peer,
      .config = config,
      .auth_provider = provider,
      .verifier = std::make_shared<testing::TestVerifier>(),
      .service_id = "",
      .grace_period = std::nullopt,
      .tx_kova = writer,
      .tx_app = app,
      .tx_session = loop_tx,
      .tx_layer = layer_tx,
      .subscription_manager = manager,
      .routes = std::make_shared<SessionRoutes>(self, manager, clock),
      .max_seen_control_message_ids_size = kDefaultReplayMemorySize,
      .persistence = std::nullopt,
      .session_id = 1,
      .mls_suite_flag = false,
      .direction = SessionDirection::Bidirectional,
      .env = TimerEnv{io.get_executor(), &clock, timers},
  };
  Session session(1, config, self, loop_tx, SessionDirection::Bidirectional, settings.env);
  SessionParticipant participant(std::move(settings), std::move(session));
  ASSERT_TRUE(rt::block_on(io, participant.init()).has_value());
  auto receive = [&](std::uint32_t id, std::string_view text) {
    SessionMessage m(SessionMessage::OnMessage{testing::data_message(peer, self, id, text),
                                               MessageDirection::North, std::nullopt});
    return rt::block_on(io, participant.on_message(std::move(m)));
  };

  provider->failing = true;
  auto first = receive(1, "one");
  ASSERT_TRUE(first.has_value()) << "released data was dropped: " << first.error().text();
  ASSERT_EQ(first->size(), 1u);  // the acknowledgement could not be stamped: it stays behind
  const auto* delivered = std::get_if<ToApp>(&(*first)[0]);
  ASSERT_NE(delivered, nullptr);
  ASSERT_TRUE(delivered->item.has_value());
  EXPECT_EQ(testing::blob_text(*delivered->item), "one");

  provider->failing = false;
  auto again = receive(1, "one");
  ASSERT_TRUE(again.has_value()) << again.error().text();
  ASSERT_EQ(again->size(), 1u);
  const auto* ack = std::get_if<ToKova>(&(*again)[0]);
  ASSERT_NE(ack, nullptr) << "the retransmission was delivered again";
  EXPECT_EQ(ack->message.get_session_message_type(), T::MsgAck);
  EXPECT_FALSE(ack->message.get_kova_header().identity.empty());

  // Nothing released: the failure is the batch's outcome, as before.
  provider->failing = true;
  auto dup = receive(1, "one");
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().is<SessionError::Auth>()) << dup.error().text();
}

}  // namespace
}  // namespace parlanx::fabric::session
