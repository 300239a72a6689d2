// The reliable halves of sessions over an in-memory datapath with fault injection (drop,
// reorder, duplicate, delay) on the virtual clock: one sender and one or two receivers. Every
// message reaches each receiver once and in order, or its loss is reported there; the sender's
// acknowledgement tells success or the failure. Also the session timers on their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fabric/session/session_halves.h"
#include "fabric/session/timer.h"
#include "fakes.h"
#include "rt/channel.h"
#include "rt/clock.h"
#include "rt/join_set.h"

namespace parlanx::fabric::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::data_message;
using testing::name_of;

struct Faults {
  double drop = 0;               // chance a message is lost
  double duplicate = 0;          // chance it arrives twice
  rt::Duration max_delay = 0ms;  // each copy is delayed up to this (so copies reorder)
  /// drop_id: every copy of this data message id (and its retransmissions) is lost.
  std::optional<std::uint32_t> drop_id;
};

/// Harness: a sender "a" and receivers "b" (and "c"), their command channels (the timers
/// report there) and a network that delivers with the faults given.
class Harness {
 public:
  Harness(std::size_t num_receivers, Faults faults, std::uint32_t seed,
          std::optional<TimerConfig> timers = TimerConfig{1s, std::nullopt, 20,
                                                          TimerType::Constant})
      : clock_(ctx_), faults_(faults), rng_(seed) {
    type_ = num_receivers > 1 ? proto::SessionType::Multicast : proto::SessionType::PointToPoint;
    group_ = num_receivers > 1 ? name_of("group", 77) : name_of("r0");
    auto [stx, srx] = rt::bounded_channel<SessionMessage>(kSessionChannelCapacity);
    sender_rx_.emplace(std::move(srx));
    sender_.emplace(timers, 1, type_, stx, TimerEnv{ctx_.get_executor(), &clock_, timers_});
    for (std::size_t i = 0; i < num_receivers; ++i) {
      auto [tx, rx] = rt::bounded_channel<SessionMessage>(kSessionChannelCapacity);
      Peer p{name_of("r" + std::to_string(i)), std::move(rx), {}, {}};
      p.receiver = std::make_unique<SessionReceiver>(
          p.name, timers, tx, 1, type_, TimerEnv{ctx_.get_executor(), &clock_, timers_});
      peers_.push_back(std::move(p));
      proto::Participant part{peers_.back().name, proto::ParticipantSettings{true, true}, {}};
      auto out = sender_->add_endpoint(part);
      EXPECT_TRUE(out.has_value());
    }
  }

  /// send hands the application's message `i` to the sender and tracks its acknowledgement.
  void send(std::uint32_t i) {
    auto refused = try_send(i);
    ASSERT_FALSE(refused.has_value()) << refused->text();
  }
  /// try_send is send that returns the sender's refusal instead of failing the test.
  std::optional<SessionError> try_send(std::uint32_t i) {
    auto [ack_tx, ack_rx] = rt::oneshot<AckResult>();
    auto out = sender_->on_message(data_message(name_of("a"), group_, 0, std::to_string(i), type_),
                                   std::move(ack_tx));
    asio::co_spawn(ctx_, record_ack(i, std::move(ack_rx)), asio::detached);
    clock_.run_until_idle();
    if (!out) return std::move(out.error());
    dispatch(std::move(*out), nullptr);
    return std::nullopt;
  }

  /// set_reachable cuts receiver `i` off the network (nothing reaches it or leaves it) or
  /// joins it again.
  void set_reachable(std::size_t i, bool reachable) { peers_[i].reachable = reachable; }
  /// leave: the session declares receiver `i` gone (missed heartbeats).
  void leave(std::size_t i) { sender_->remove_endpoint(peers_[i].name); }
  /// rejoin: receiver `i` is an endpoint again; what the sender held goes out.
  void rejoin(std::size_t i) {
    auto out = sender_->add_endpoint({peers_[i].name, proto::ParticipantSettings{true, true}, {}});
    ASSERT_TRUE(out.has_value()) << out.error().text();
    dispatch(std::move(*out), nullptr);
  }

  /// run moves time on in `step`s for `d`, handling timer commands and deliveries.
  void run(rt::Duration d, rt::Duration step = 10ms) {
    for (rt::Duration t = 0ms; t < d; t += step) {
      clock_.advance(step);
      pump();
    }
  }

  struct Peer {
    proto::Name name;
    std::optional<CommandReceiver> rx;
    std::unique_ptr<SessionReceiver> receiver;
    std::vector<AppItem> app;
    bool reachable = true;
  };
  std::vector<Peer>& peers() { return peers_; }
  SessionSender& sender() { return *sender_; }
  const std::map<std::uint32_t, std::optional<AckResult>>& acks() const { return acks_; }
  std::size_t num_sent_on_wire() const { return wire_; }
  /// The stream of a receiver starts at the first message it sees (earlier ids are never asked
  /// for), so faults start once that first message went through.
  void start_faults() { faults_on_ = true; }

 private:
  struct InFlight {
    rt::TimePoint at;
    std::uint64_t seq;
    proto::Message m;
  };

  asio::awaitable<void> record_ack(std::uint32_t i, AckReceiver rx) {
    acks_[i] = std::nullopt;
    auto got = co_await rx.recv();
    if (got) acks_[i] = std::move(*got);
  }

  bool chance(double p) {
    return faults_on_ && std::uniform_real_distribution<double>(0, 1)(rng_) < p;
  }

  void put_on_wire(proto::Message m) {
    ++wire_;
    const auto t = m.get_session_message_type();
    const bool data =
        t == proto::SessionMessageType::Msg || t == proto::SessionMessageType::RtxReply;
    if (faults_on_ && data && faults_.drop_id && m.get_message_id() == *faults_.drop_id &&
        !m.get_error())
      return;
    if (chance(faults_.drop)) return;
    const int copies = chance(faults_.duplicate) ? 2 : 1;
    for (int c = 0; c < copies; ++c) {
      rt::Duration delay = 0ms;
      if (faults_on_ && faults_.max_delay > 0ms)
        delay = std::chrono::milliseconds(rng_() % (1 + faults_.max_delay / 1ms));
      wire_q_.push_back(InFlight{clock_.now() + delay, seq_++, m});
    }
  }

  void dispatch(SessionOutputBatch batch, Peer* owner) {
    for (auto& o : batch) {
      if (auto* k = std::get_if<ToKova>(&o)) {
        put_on_wire(std::move(k->message));
      } else {
        ASSERT_NE(owner, nullptr) << "the sender handed the application something";
        owner->app.push_back(std::move(std::get<ToApp>(o).item));
      }
    }
  }

  void deliver(proto::Message m) {
    const auto t = m.get_session_message_type();
    if (t == proto::SessionMessageType::MsgAck || t == proto::SessionMessageType::RtxRequest) {
      for (const auto& p : peers_)
        if (!p.reachable && m.get_source() == p.name) return;
      m.set_incoming_conn(1);
      auto out = sender_->on_message(std::move(m), std::nullopt);
      ASSERT_TRUE(out.has_value()) << out.error().text();
      dispatch(std::move(*out), nullptr);
      return;
    }
    const proto::Name dst = m.get_destination();
    for (auto& p : peers_) {
      if (!(dst == group_ || dst == p.name) || !p.reachable) continue;
      proto::Message copy = m;
      copy.set_incoming_conn(2);
      auto out = p.receiver->on_message(std::move(copy));
      ASSERT_TRUE(out.has_value()) << out.error().text();
      dispatch(std::move(*out), &p);
    }
  }

  void pump() {
    for (;;) {
      bool any = false;
      while (auto c = sender_rx_->try_recv()) {
        any = true;
        SessionResult<SessionOutputBatch> out = SessionOutputBatch{};
        if (auto* t = c->get<SessionMessage::TimerTimeout>())
          out = sender_->on_timeout(t->message_id);
        if (auto* f = c->get<SessionMessage::TimerFailure>())
          out = sender_->on_timer_failure(f->message_id);
        ASSERT_TRUE(out.has_value()) << out.error().text();
        dispatch(std::move(*out), nullptr);
      }
      for (auto& p : peers_) {
        while (auto c = p.rx->try_recv()) {
          any = true;
          SessionResult<SessionOutputBatch> out = SessionOutputBatch{};
          // A timer stopped after it reported finds nothing pending: not a fault of the run.
          if (auto* t = c->get<SessionMessage::TimerTimeout>())
            out = p.receiver->on_timeout(t->message_id, *t->name);
          if (auto* f = c->get<SessionMessage::TimerFailure>())
            out = p.receiver->on_timer_failure(f->message_id, *f->name);
          if (out) dispatch(std::move(*out), &p);
        }
      }
      std::stable_sort(wire_q_.begin(), wire_q_.end(), [](const InFlight& x, const InFlight& y) {
        return x.at != y.at ? x.at < y.at : x.seq < y.seq;
      });
      std::vector<InFlight> due;
      while (!wire_q_.empty() && wire_q_.front().at <= clock_.now()) {
        due.push_back(std::move(wire_q_.front()));
        wire_q_.erase(wire_q_.begin());
      }
      for (auto& d : due) deliver(std::move(d.m));
      clock_.run_until_idle();
      if (!any && due.empty()) return;
    }
  }

  asio::io_context ctx_;
  rt::VirtualClock clock_;
  // The owner of the timers the test starts.
  std::shared_ptr<rt::JoinSet> timers_ = std::make_shared<rt::JoinSet>(ctx_.get_executor());
  Faults faults_;
  std::mt19937 rng_;
  proto::SessionType type_;
  proto::Name group_;
  std::optional<CommandReceiver> sender_rx_;
  std::optional<SessionSender> sender_;
  std::vector<Peer> peers_;
  std::vector<InFlight> wire_q_;
  bool faults_on_ = false;
  std::uint64_t seq_ = 0;
  std::size_t wire_ = 0;
  std::map<std::uint32_t, std::optional<AckResult>> acks_;
};

/// What a receiver's application got: the payload numbers delivered, and the losses reported
/// (MessageLost entries; MessageReceiveRetryFailed reports counted apart).
struct Received {
  std::vector<int> delivered;
  int lost = 0;
  int retry_failed = 0;
};
Received summarise(const std::vector<AppItem>& app) {
  Received r;
  for (const auto& item : app) {
    if (item) {
      r.delivered.push_back(std::stoi(testing::blob_text(*item)));
    } else if (item.error().is<SessionError::MessageLost>()) {
      ++r.lost;
    } else if (item.error().is<SessionError::MessageReceiveRetryFailed>()) {
      ++r.retry_failed;
    } else {
      ADD_FAILURE() << "unexpected error: " << item.error().text();
    }
  }
  return r;
}

TEST(ReliableDelivery, EveryMessageOnceAndInOrderUnderFaults) {
  const struct {
    const char* what;
    std::size_t receivers;
    Faults faults;
  } kCases[] = {
      {"clean, two sessions", 1, {}},
      {"drop 30%", 1, {.drop = 0.3}},
      {"reorder and delay", 1, {.max_delay = 400ms}},
      {"duplicate", 1, {.duplicate = 0.5, .max_delay = 30ms}},
      {"everything", 1, {.drop = 0.2, .duplicate = 0.2, .max_delay = 300ms}},
      {"three sessions, everything", 2, {.drop = 0.2, .duplicate = 0.2, .max_delay = 300ms}},
  };
  constexpr std::uint32_t kMessages = 40;
  for (const auto& c : kCases) {
    for (std::uint32_t seed : {1u, 2u}) {
      SCOPED_TRACE(std::string(c.what) + " seed " + std::to_string(seed));
      Harness h(c.receivers, c.faults, seed);
      for (std::uint32_t i = 0; i < kMessages; ++i) {
        h.send(i);
        h.run(20ms);
        if (i == 0) h.start_faults();
      }
      h.run(30s, 100ms);
      std::vector<int> want(kMessages);
      for (std::uint32_t i = 0; i < kMessages; ++i) want[i] = int(i);
      for (auto& p : h.peers()) {
        const Received r = summarise(p.app);
        EXPECT_EQ(r.delivered, want);  // retransmission recovered every drop
        EXPECT_EQ(r.lost, 0);
        EXPECT_EQ(p.receiver->num_pending_rtx(), 0u);
      }
      for (const auto& [i, ack] : h.acks()) {
        ASSERT_TRUE(ack.has_value()) << "no acknowledgement for " << i;
        EXPECT_TRUE(ack->has_value()) << i << ": " << ack->error().text();
      }
      EXPECT_EQ(h.sender().num_pending(), 0u);
    }
  }
}

TEST(ReliableDelivery, AMessageThatNeverArrivesIsReportedAndTheRestMovesOn) {
  // Message 5 (the fifth id) and every retransmission of it are lost.
  Harness h(1, {.max_delay = 20ms, .drop_id = 5}, 3,
            TimerConfig{100ms, std::nullopt, 3, TimerType::Constant});
  for (std::uint32_t i = 0; i < 10; ++i) {
    h.send(i);
    h.run(20ms);
    if (i == 0) h.start_faults();
  }
  h.run(10s);
  const Received r = summarise(h.peers()[0].app);
  // Payload 4 carries id 5: the others arrive in order, the gap is reported once, in its place.
  EXPECT_EQ(r.delivered, (std::vector<int>{0, 1, 2, 3, 5, 6, 7, 8, 9}));
  EXPECT_EQ(r.lost, 1);
  EXPECT_EQ(r.retry_failed, 0);
  ASSERT_FALSE(h.peers()[0].app[4].has_value());
  EXPECT_TRUE(h.peers()[0].app[4].error().is<SessionError::MessageLost>());
  // Asking for a message is no acknowledgement: its sender learns that it failed, the others
  // were delivered.
  for (const auto& [i, ack] : h.acks()) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(ack.has_value());
    if (i != 4) {
      EXPECT_TRUE(ack->has_value()) << ack->error().text();
    } else {
      ASSERT_FALSE(ack->has_value());
      EXPECT_EQ(ack->error().text(), "message send retries exhausted for id=5");
    }
  }
  EXPECT_EQ(h.sender().num_pending(), 0u);
}

// Once the receiver reported a message lost, a late copy of it is neither delivered nor
// acknowledged (its sender would hear "delivered"); once the sender gave a message up, a
// request for it is answered as lost.
TEST(ReliableDelivery, BothSidesAgreeOnALoss) {
  asio::io_context ctx;
  rt::VirtualClock clock(ctx);
  auto timers = std::make_shared<rt::JoinSet>(ctx.get_executor());
  auto [tx, rx] = rt::bounded_channel<SessionMessage>(16);
  const TimerConfig config{1s, std::nullopt, 1, TimerType::Constant};
  const TimerEnv env{ctx.get_executor(), &clock, timers};
  // next_command: the next timer report, after moving time on by `d`.
  auto next_command = [&](rt::Duration d) {
    clock.run_until_idle();
    clock.advance(d);
    auto c = rx.try_recv();
    EXPECT_TRUE(c.has_value());
    return c ? std::optional<SessionMessage>(std::move(*c)) : std::nullopt;
  };

  SessionReceiver r(name_of("b"), config, tx, 1, proto::SessionType::PointToPoint, env);
  ASSERT_TRUE(r.on_message(data_message(name_of("a"), name_of("b"), 1, "1")));
  ASSERT_TRUE(r.on_message(data_message(name_of("a"), name_of("b"), 3, "3")));  // asks for 2
  ASSERT_TRUE(next_command(1s)->is<SessionMessage::TimerTimeout>());
  auto failed = next_command(1s);
  ASSERT_TRUE(failed && failed->is<SessionMessage::TimerFailure>());
  auto* f = failed->get<SessionMessage::TimerFailure>();
  auto out = r.on_timer_failure(f->message_id, *f->name);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 2u);  // the loss, once, then 3
  EXPECT_TRUE(std::get<ToApp>((*out)[0]).item.error().is<SessionError::MessageLost>());
  EXPECT_EQ(testing::blob_text(*std::get<ToApp>((*out)[1]).item), "3");
  auto late = r.on_message(data_message(name_of("a"), name_of("b"), 2, "2"));
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(late->empty()) << "a message reported lost was acknowledged or delivered";

  SessionSender s(config, 1, proto::SessionType::PointToPoint, tx, env);
  ASSERT_TRUE(s.add_endpoint({name_of("b"), proto::ParticipantSettings{true, true}, {}}));
  ASSERT_TRUE(s.on_message(data_message(name_of("a"), name_of("b"), 0, "x"), std::nullopt));
  ASSERT_TRUE(next_command(1s)->is<SessionMessage::TimerTimeout>());
  ASSERT_TRUE(next_command(1s)->is<SessionMessage::TimerFailure>());
  ASSERT_TRUE(s.on_timer_failure(1));
  auto request = data_message(name_of("b"), name_of("a"), 1);
  request.get_session_header_mut().session_message_type = proto::SessionMessageType::RtxRequest;
  request.set_incoming_conn(3);
  auto reply = s.on_message(std::move(request), std::nullopt);
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->size(), 1u);
  EXPECT_TRUE(std::get<ToKova>((*reply)[0]).message.get_error().value_or(false))
      << "a message its sender gave up was retransmitted";
}

// A reliable sender whose peer vanished holds what it sends for a peer that comes back; if none
// does within kPeerReturnWait, every waiting acknowledgement fails with PeerGone, and so does
// each new message until an endpoint joins again.
TEST(ReliableDelivery, APeerThatStaysGoneFailsWhatWaitsAndWhatComes) {
  Harness h(1, {}, 5);
  h.send(0);
  h.run(100ms);
  h.set_reachable(0, false);
  h.send(1);  // sent, never acknowledged
  h.run(3s);
  h.leave(0);  // three heartbeats missed
  h.send(2);   // no endpoint: held
  h.run(kPeerReturnWait - 1s, 100ms);
  EXPECT_FALSE(h.acks().at(1).has_value()) << "failed before the wait was over";
  EXPECT_FALSE(h.acks().at(2).has_value());
  h.run(2s, 100ms);
  for (std::uint32_t i : {1u, 2u}) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(h.acks().at(i).has_value()) << "no answer for a message to a peer that is gone";
    ASSERT_FALSE(h.acks().at(i)->has_value());
    EXPECT_TRUE(h.acks().at(i)->error().is<SessionError::PeerGone>());
    EXPECT_EQ(h.acks().at(i)->error().text(), "session peer is gone");
  }
  EXPECT_TRUE(h.acks().at(0) && h.acks().at(0)->has_value());
  auto refused = h.try_send(3);
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->is<SessionError::PeerGone>());
  ASSERT_TRUE(h.acks().at(3).has_value());
  EXPECT_TRUE(h.acks().at(3)->error().is<SessionError::PeerGone>());
  // An endpoint joins again: messages are taken and delivered again.
  h.set_reachable(0, true);
  h.rejoin(0);
  h.send(4);
  h.run(2s);
  EXPECT_TRUE(h.acks().at(4) && h.acks().at(4)->has_value());
  EXPECT_EQ(summarise(h.peers()[0].app).delivered, (std::vector<int>{0, 4}));
}

TEST(ReliableDelivery, APeerThatComesBackInTimeGetsWhatWasHeld) {
  Harness h(1, {}, 6);
  h.send(0);
  h.run(100ms);
  h.set_reachable(0, false);
  h.send(1);
  h.run(3s);
  h.leave(0);
  h.send(2);
  h.run(kPeerReturnWait / 2, 100ms);
  h.set_reachable(0, true);
  h.rejoin(0);  // the peer reconnects and is heard again
  h.run(kPeerReturnWait, 100ms);
  EXPECT_EQ(summarise(h.peers()[0].app).delivered, (std::vector<int>{0, 1, 2}));
  for (const auto& [i, ack] : h.acks()) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(ack.has_value());
    EXPECT_TRUE(ack->has_value()) << ack->error().text();
  }
  EXPECT_EQ(h.sender().num_ack_waiters(), 0u);
}

TEST(ReliableDelivery, WithoutTimersMessagesPassUnorderedAndUnacknowledged) {
  Harness h(1, {}, 4, std::nullopt);
  for (std::uint32_t i = 0; i < 3; ++i) h.send(i);
  h.run(100ms);
  EXPECT_EQ(summarise(h.peers()[0].app).delivered, (std::vector<int>{0, 1, 2}));
  for (const auto& [i, ack] : h.acks()) EXPECT_TRUE(ack && ack->has_value());
  EXPECT_EQ(h.num_sent_on_wire(), 3u);  // no acks, no retransmissions
}

TEST(ReliableDelivery, SenderHoldsMessagesUntilAnEndpointJoins) {
  asio::io_context ctx;
  rt::VirtualClock clock(ctx);
  auto timers = std::make_shared<rt::JoinSet>(ctx.get_executor());
  auto [tx, rx] = rt::bounded_channel<SessionMessage>(16);
  SessionSender s(TimerConfig{1s, std::nullopt, 3, TimerType::Constant}, 9,
                  proto::SessionType::PointToPoint, tx,
                  TimerEnv{ctx.get_executor(), &clock, timers});
  for (int i = 0; i < 3; ++i) {
    auto out = s.on_message(data_message(name_of("a"), name_of("b"), 0, "x"), std::nullopt);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->empty());
  }
  auto out = s.add_endpoint({name_of("b"), proto::ParticipantSettings{true, true}, {}});
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 3u);
  std::vector<std::uint32_t> got;
  for (auto& o : *out) got.push_back(std::get<ToKova>(o).message.get_message_id());
  EXPECT_EQ(got, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(s.num_pending(), 3u);
  // The endpoint goes: its pending messages expect nobody and are dropped.
  s.remove_endpoint(name_of("b"));
  EXPECT_EQ(s.num_pending(), 0u);
  EXPECT_FALSE(s.add_endpoint({name_of("b"), std::nullopt, {}}).has_value());
}

TEST(SessionTimer, NextWait) {
  const TimerConfig constant{1s, std::nullopt, 3, TimerType::Constant};
  const TimerConfig expo{1s, 5s, std::nullopt, TimerType::Exponential};
  const struct {
    TimerConfig c;
    std::uint32_t expiries;
    rt::Duration previous, want;
  } kCases[] = {
      {constant, 0, 1s, 1s},
      {constant, 5, 1s, 1s},
      {expo, 0, 0s, 1s},
      {expo, 1, 1s, 2s},
      {expo, 2, 2s, 4s},
      {expo, 3, 4s, 5s},
      {TimerConfig{1s, std::nullopt, std::nullopt, TimerType::Exponential}, 9, rt::Duration::max(),
       rt::Duration::max()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expiries);
    EXPECT_EQ(next_wait(c.c, c.expiries, c.previous), c.want);
  }
}

// joins_now: whether `owner` joins its tasks without the clock moving.
bool joins_now(asio::io_context& ctx, rt::VirtualClock& clock, std::shared_ptr<rt::JoinSet> owner) {
  auto joined = std::make_shared<bool>(false);  // a join that comes later finds it still there
  asio::co_spawn(
      ctx,
      [](std::shared_ptr<rt::JoinSet> o, std::shared_ptr<bool> done) -> asio::awaitable<void> {
        co_await o->join();
        *done = true;
      }(std::move(owner), joined),
      asio::detached);
  clock.run_until_idle();
  return *joined;
}

TEST(SessionTimer, ReportsTimeoutsThenFailureOnTheVirtualClock) {
  asio::io_context ctx;
  rt::VirtualClock clock(ctx);
  auto timers = std::make_shared<rt::JoinSet>(ctx.get_executor());
  auto [tx, rx] = rt::bounded_channel<SessionMessage>(16);
  TimerFactory f(TimerConfig{30s, std::nullopt, 2, TimerType::Constant}, tx,
                 TimerEnv{ctx.get_executor(), &clock, timers});
  Timer t = f.create_timer(42, proto::SessionMessageType::JoinRequest, name_of("x").name);
  clock.run_until_idle();
  clock.advance(29s);
  EXPECT_EQ(rx.size(), 0u);
  clock.advance(1s);
  auto first = rx.try_recv();
  ASSERT_TRUE(first.has_value());
  auto* to = first->get<SessionMessage::TimerTimeout>();
  ASSERT_NE(to, nullptr);
  EXPECT_EQ(to->message_id, 42u);
  EXPECT_EQ(to->timeouts, 1u);
  EXPECT_EQ(to->message_type, proto::SessionMessageType::JoinRequest);
  EXPECT_EQ(to->name, name_of("x").name);
  clock.advance(60s);
  ASSERT_TRUE(rx.try_recv().has_value());  // second timeout
  auto last = rx.try_recv();
  ASSERT_TRUE(last.has_value());
  ASSERT_NE(last->get<SessionMessage::TimerFailure>(), nullptr);
  EXPECT_EQ(last->get<SessionMessage::TimerFailure>()->timeouts, 3u);

  // A stopped (or dropped) timer reports nothing more.
  Timer s = f.create_timer(7, proto::SessionMessageType::Msg, std::nullopt);
  clock.run_until_idle();
  s.stop();
  { Timer gone = f.create_timer(8, proto::SessionMessageType::Msg, std::nullopt); }
  clock.advance(120s);
  EXPECT_EQ(rx.size(), 0u);
}

// A timer of an owner (the session layer) runs in the owner's join set: once the owner has
// stopped and joined its tasks, the timer reports nothing more, though its handle is still held.
TEST(SessionTimer, TheOwnerStopsAndJoinsItsTimers) {
  asio::io_context ctx;
  rt::VirtualClock clock(ctx);
  auto [tx, rx] = rt::bounded_channel<SessionMessage>(16);
  auto owner = std::make_shared<rt::JoinSet>(ctx.get_executor());
  TimerFactory f(TimerConfig{30s, std::nullopt, std::nullopt, TimerType::Constant}, tx,
                 TimerEnv{ctx.get_executor(), &clock, owner});
  Timer held = f.create_timer(5, proto::SessionMessageType::Msg, std::nullopt);
  clock.run_until_idle();
  EXPECT_EQ(owner->size(), 1u);
  clock.advance(30s);
  EXPECT_EQ(rx.size(), 1u);

  owner->abort_all();
  EXPECT_TRUE(joins_now(ctx, clock, owner));
  EXPECT_EQ(owner->size(), 0u);
  clock.advance(300s);
  EXPECT_EQ(rx.size(), 1u) << "a timer reported after its owner joined it";
}

// The timers of one factory run side by side: each keeps its own deadlines, exponential backoff
// and retries, reports arrive in deadline order, a stopped timer reports nothing more while the
// others go on, and once none is left the owner joins at once (a timer started later runs again).
TEST(SessionTimer, TimersOfOneFactoryKeepTheirOwnDeadlines) {
  asio::io_context ctx;
  rt::VirtualClock clock(ctx);
  auto owner = std::make_shared<rt::JoinSet>(ctx.get_executor());
  auto [tx, rx] = rt::bounded_channel<SessionMessage>(16);
  TimerFactory f(TimerConfig{1s, 4s, 3, TimerType::Exponential}, tx,
                 TimerEnv{ctx.get_executor(), &clock, owner});
  const auto start = clock.now();
  struct Report {
    std::int64_t at_ms;
    std::uint32_t id;
    bool failure;
    std::uint32_t timeouts;
    bool operator==(const Report&) const = default;
  };
  std::vector<Report> got;
  auto collect = [&] {
    while (auto m = rx.try_recv()) {
      const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
      if (auto* t = m->get<SessionMessage::TimerTimeout>())
        got.push_back({at.count(), t->message_id, false, t->timeouts});
      else if (auto* t = m->get<SessionMessage::TimerFailure>())
        got.push_back({at.count(), t->message_id, true, t->timeouts});
    }
  };
  auto step_to = [&](rt::Duration t) {
    while (clock.now() - start < t) {
      clock.advance(250ms);
      collect();
    }
  };
  Timer x = f.create_timer(1, proto::SessionMessageType::Msg, std::nullopt);
  step_to(500ms);
  Timer y = f.create_timer(2, proto::SessionMessageType::Msg, std::nullopt);
  Timer z = f.create_timer(3, proto::SessionMessageType::Msg, std::nullopt);
  step_to(1250ms);
  z.stop();
  step_to(8s);
  y.stop();
  step_to(12s);
  const std::vector<Report> want = {
      {1000, 1, false, 1}, {1500, 2, false, 1}, {3000, 1, false, 2}, {3500, 2, false, 2},
      {7000, 1, false, 3}, {7500, 2, false, 3}, {11000, 1, true, 4},
  };
  EXPECT_EQ(got, want);

  // Nothing is left to wait for: the owner joins without the clock moving.
  EXPECT_TRUE(joins_now(ctx, clock, owner));
  EXPECT_EQ(owner->size(), 0u);

  got.clear();
  Timer w = f.create_timer(4, proto::SessionMessageType::Msg, std::nullopt);
  step_to(13s);
  EXPECT_EQ(got, (std::vector<Report>{{13000, 4, false, 1}}));
}

// Timers stopped in their hundreds (every acknowledged message stops one) leave the ones still
// running on time and in order: each batch reports at its deadline in the order it started,
// a timer stopped between its timeout and its failure reports nothing more, and once the last
// timer is done the owner joins at once.
TEST(SessionTimer, ManyStoppedTimersLeaveTheOthersOnTime) {
  asio::io_context ctx;
  rt::VirtualClock clock(ctx);
  auto owner = std::make_shared<rt::JoinSet>(ctx.get_executor());
  auto [tx, rx] = rt::bounded_channel<SessionMessage>(1024);
  TimerFactory f(TimerConfig{1s, std::nullopt, 1, TimerType::Constant}, tx,
                 TimerEnv{ctx.get_executor(), &clock, owner});
  const auto start = clock.now();
  using Report = std::tuple<std::int64_t, std::uint32_t, bool>;  // ms, id, failure
  std::vector<Report> got;
  auto step_to = [&](rt::Duration t) {
    while (clock.now() - start < t) {
      clock.advance(250ms);
      while (auto m = rx.try_recv()) {
        const auto at =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
        if (auto* x = m->get<SessionMessage::TimerTimeout>())
          got.emplace_back(at, x->message_id, false);
        if (auto* x = m->get<SessionMessage::TimerFailure>())
          got.emplace_back(at, x->message_id, true);
      }
    }
  };
  std::map<std::uint32_t, Timer> kept;
  auto start_batch = [&](std::uint32_t first) {
    for (std::uint32_t id = first; id < first + 300; ++id) {
      Timer t = f.create_timer(id, proto::SessionMessageType::Msg, std::nullopt);
      if (id % 7 == 0) kept.emplace(id, std::move(t));  // the others stop here
    }
  };
  start_batch(0);
  step_to(500ms);
  start_batch(300);
  step_to(1250ms);
  for (auto it = kept.begin(); it != kept.end();)  // the first batch's even ids stop now
    it = it->first < 300 && it->first % 2 == 0 ? kept.erase(it) : std::next(it);
  step_to(3s);

  std::vector<Report> want;
  for (std::uint32_t id = 0; id < 600; id += 7)
    want.emplace_back(id < 300 ? 1000 : 1500, id, false);
  for (std::uint32_t id = 7; id < 300; id += 14) want.emplace_back(2000, id, true);
  for (std::uint32_t id = 301; id < 600; id += 7) want.emplace_back(2500, id, true);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(joins_now(ctx, clock, owner));
}

// A timer stopped while its report waits for room in the session's channel: that report still
// arrives, but the timer never waits again; the other timer goes on.
TEST(SessionTimer, StoppedWhileItsReportWaitsForRoom) {
  asio::io_context ctx;
  rt::VirtualClock clock(ctx);
  auto owner = std::make_shared<rt::JoinSet>(ctx.get_executor());
  auto [tx, rx] = rt::bounded_channel<SessionMessage>(1);
  TimerFactory f(TimerConfig{1s, std::nullopt, std::nullopt, TimerType::Constant}, tx,
                 TimerEnv{ctx.get_executor(), &clock, owner});
  Timer a = f.create_timer(1, proto::SessionMessageType::Msg, std::nullopt);
  Timer b = f.create_timer(2, proto::SessionMessageType::Msg, std::nullopt);
  clock.advance(1s);
  ASSERT_EQ(rx.size(), 1u);  // a's report; b's waits for room
  b.stop();
  std::vector<std::uint32_t> ids;
  auto take = [&] {
    clock.run_until_idle();
    while (auto m = rx.try_recv()) {
      ids.push_back(m->get<SessionMessage::TimerTimeout>()->message_id);
      clock.run_until_idle();
    }
  };
  take();
  for (int i = 0; i < 3; ++i) {
    clock.advance(1s);
    take();
  }
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 1, 1, 1}));
}

}  // namespace
}  // namespace parlanx::fabric::session
