// The processing loop over a scripted role: a repeated control request is answered with the
// reply kept for it and never reaches the role twice; a draining loop refuses the application's
// messages; a cancelled loop ends and asks the layer to delete its session.
#include <gtest/gtest.h>
#include <sched.h>

#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fabric/datapath/link.h"
#include "fabric/session/processing_loop.h"
#include "fakes.h"
#include "log/capture.h"
#include "rt/blocking_pool.h"
#include "rt/clock.h"
#include "rt/join_set.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "rt/spawn.h"

namespace parlanx::fabric::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::name_of;

/// AheadChecks: the work of data messages opened ahead of their turn: ids in `bad` fail their
/// check, the check of `held` waits until release(); each check says when it has started.
struct AheadChecks {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::uint32_t> held;
  std::set<std::uint32_t> bad, started;
  std::map<std::uint32_t, std::thread::id> ran_on;
  std::map<std::uint32_t, int> runs;
  void release() {
    std::lock_guard lock(mu);
    held.reset();
    cv.notify_all();
  }
  void wait_started(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started.size() >= n; });
  }
};

class ScriptedRole;

/// CheckWork: the check of a data message opened ahead, held, failing or run as `checks` says;
/// its role finishes the message once it has run.
class CheckWork final : public AheadWork {
 public:
  CheckWork(std::uint32_t id, std::shared_ptr<AheadChecks> c, ScriptedRole* r = nullptr)
      : id(id), checks(std::move(c)), role(r) {}
  void run() override {
    std::unique_lock lock(checks->mu);
    checks->started.insert(id);
    checks->ran_on[id] = std::this_thread::get_id();
    ++checks->runs[id];
    checks->cv.notify_all();
    checks->cv.wait(lock, [&] { return checks->held != id; });
    holds = !checks->bad.contains(id);
    ran = true;
  }
  SessionResult<SessionOutputBatch> finish(SessionMessage* command) override;
  std::uint32_t id;
  std::shared_ptr<AheadChecks> checks;
  ScriptedRole* role;
  bool ran = false;
  bool holds = false;
};

/// SignWork: the signature of a data message from the application sealed ahead: a CheckWork
/// (held, failing or run as that one says) with the message, its acknowledgement and the epoch
/// the role framed it in.
class SignWork final : public AheadWork {
 public:
  SignWork(CheckWork c, proto::Message m, std::optional<AckSender> a, int e)
      : check(std::move(c)), message(std::move(m)), ack(std::move(a)), epoch(e) {}
  void run() override { check.run(); }
  SessionResult<SessionOutputBatch> finish(SessionMessage* command) override;
  CheckWork check;
  proto::Message message;
  std::optional<AckSender> ack;
  int epoch;
};

/// ScriptedRole answers each JoinRequest with a JoinReply under the request's id, acknowledges
/// and delivers each data message as a receiving session does (the acknowledgement first), and
/// counts what reached it; StartDrain makes it drain until `drain_done`.
/// With `at_once`, it answers every command through on_message_now and counts those in
/// `seen_at_once`. With `ahead`, it opens data messages ahead (CheckWork) and refuses those whose
/// check fails, and seals the application's data messages ahead (SignWork), failing alone those
/// whose signature fails; `applied` lists what it handled, in order. A JoinRequest stands for a
/// commit too: the role's epoch moves on when it handles one.
class ScriptedRole final : public RoleHandler {
 public:
  ScriptedRole(CommandSender tx, TimerEnv env, bool at_once = false,
               std::shared_ptr<AheadChecks> ahead = nullptr)
      : sender_(TimerConfig{1s, std::nullopt, 3, TimerType::Constant}, name_of("me"),
                proto::SessionType::PointToPoint, 1, std::nullopt, std::move(tx), std::move(env)),
        at_once_(at_once),
        ahead_(std::move(ahead)) {}
  std::unique_ptr<AheadWork> open_ahead(SessionMessage& command) override {
    auto* on = command.get<SessionMessage::OnMessage>();
    if (!ahead_ || !on || on->message.get_session_message_type() != proto::SessionMessageType::Msg)
      return nullptr;
    return std::make_unique<CheckWork>(on->message.get_message_id(), ahead_, this);
  }
  SessionResult<SessionOutputBatch> opened(SessionMessage* command, const CheckWork& check) {
    const std::string id = std::to_string(check.id);
    if (!command || !check.ran) {
      applied->push_back(id + " unchecked");
      return std::unexpected(SessionError::SessionMessageInternalUnexpected{"unchecked"});
    }
    if (!check.holds) {
      applied->push_back(id + " refused");
      return std::unexpected(SessionError::SessionMessageInternalUnexpected{"refused"});
    }
    return answer(*command);
  }
  std::unique_ptr<AheadWork> seal_ahead(SessionMessage& command) override {
    auto* on = command.get<SessionMessage::OnMessage>();
    if (!ahead_ || !on || on->direction != MessageDirection::South ||
        on->message.get_session_message_type() != proto::SessionMessageType::Msg)
      return nullptr;
    const std::uint32_t id = on->message.get_message_id();
    applied->push_back("send " + std::to_string(id));
    return std::make_unique<SignWork>(CheckWork(id, ahead_, this), std::move(on->message),
                                      std::move(on->ack_tx), *epoch);
  }
  SessionResult<SessionOutputBatch> sealed(SignWork& sign) {
    const std::string id = std::to_string(sign.check.id);
    const bool holds = sign.check.ran && sign.check.holds;
    if (!holds) {
      applied->push_back(id + (sign.check.ran ? " refused" : " unsigned"));
      if (sign.ack) (void)sign.ack->send(std::unexpected(SessionError::SessionDrainingDrop{}));
      return std::unexpected(SessionError::SessionMessageInternalUnexpected{"refused"});
    }
    applied->push_back(id + " sealed in epoch " + std::to_string(sign.epoch) +
                       (sign.epoch == *epoch ? "" : ", sent in another"));
    if (sign.ack) (void)sign.ack->send(AckResult{});
    return kova_batch(std::move(sign.message));
  }
  asio::awaitable<SessionResult<void>> init() override { co_return SessionResult<void>{}; }
  bool is_draining() const override { return draining_; }
  asio::awaitable<SessionResult<SessionOutputBatch>> on_message(SessionMessage&& command) override {
    co_return answer(command);
  }
  std::optional<SessionResult<SessionOutputBatch>> on_message_now(
      SessionMessage& command) override {
    if (!at_once_) return std::nullopt;
    ++*seen_at_once;
    return answer(command);
  }
  SessionResult<SessionOutputBatch> answer(SessionMessage& command) {
    using R = SessionResult<SessionOutputBatch>;
    if (command.is<SessionMessage::StartDrain>()) {
      draining_ = true;
      return R(SessionOutputBatch{});
    }
    auto* on = command.get<SessionMessage::OnMessage>();
    if (!on) return R(SessionOutputBatch{});
    ++*seen;
    applied->push_back((on->message.get_session_message_type() == proto::SessionMessageType::Msg
                            ? ""
                            : "request ") +
                       std::to_string(on->message.get_message_id()));
    if (on->message.get_session_message_type() == proto::SessionMessageType::Msg) {
      auto ack = on->message;
      ack.get_session_header_mut().session_message_type = proto::SessionMessageType::MsgAck;
      SessionOutputBatch out = kova_batch(std::move(ack));
      out.emplace_back(ToApp{AppItem(std::move(on->message))});
      return R(std::move(out));
    }
    if (on->message.get_session_message_type() != proto::SessionMessageType::JoinRequest)
      return R(SessionOutputBatch{});
    ++*epoch;
    auto reply = proto::MessageBuilder()
                     .source(name_of("me"))
                     .destination(on->message.get_source())
                     .session_type(proto::SessionType::PointToPoint)
                     .session_message_type(proto::SessionMessageType::JoinReply)
                     .session_id(1)
                     .message_id(on->message.get_message_id())
                     .payload(proto::Content{proto::CommandPayload{proto::JoinReplyPayload{}}})
                     .build_publish();
    return R(kova_batch(*reply));
  }
  std::vector<proto::Participant> participants() const override { return {}; }
  bool drain_completed() const override { return *drain_done; }
  asio::awaitable<SessionResult<void>> on_shutdown() override { co_return SessionResult<void>{}; }
  ControllerSender& controller_sender() override { return sender_; }

  std::shared_ptr<int> seen = std::make_shared<int>(0);
  std::shared_ptr<int> seen_at_once = std::make_shared<int>(0);
  std::shared_ptr<bool> drain_done = std::make_shared<bool>(false);
  std::shared_ptr<std::vector<std::string>> applied = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<int> epoch = std::make_shared<int>(0);

 private:
  ControllerSender sender_;
  bool at_once_;
  std::shared_ptr<AheadChecks> ahead_;
  bool draining_ = false;
};

SessionResult<SessionOutputBatch> CheckWork::finish(SessionMessage* command) {
  return role->opened(command, *this);
}

SessionResult<SessionOutputBatch> SignWork::finish(SessionMessage* /*command*/) {
  return check.role->sealed(*this);
}

proto::Message join_request(std::uint32_t id, std::string_view token, std::uint64_t conn,
                            std::uint32_t timeout_ms = 1000) {
  auto m = proto::MessageBuilder()
               .source(name_of("peer"))
               .destination(name_of("me"))
               .identity(token)
               .incoming_conn(conn)
               .session_type(proto::SessionType::PointToPoint)
               .session_message_type(proto::SessionMessageType::JoinRequest)
               .session_id(1)
               .message_id(id)
               .payload(proto::Content{proto::CommandPayload{proto::JoinRequestPayload{
                   proto::TimerSettings{timeout_ms, 3}, std::nullopt, std::nullopt, std::nullopt}}})
               .build_publish();
  return *m;
}

class LoopTest : public ::testing::Test {
 protected:
  explicit LoopTest(bool at_once = false, bool mls = false, std::size_t app_capacity = kAppCapacity,
                    std::shared_ptr<AheadChecks> ahead = nullptr,
                    std::function<void(std::move_only_function<void()>)> hand_off = {}) {
    auto [cmd_tx, cmd_rx] = rt::bounded_channel<SessionMessage>(kSessionChannelCapacity);
    cmd_tx_.emplace(cmd_tx);
    auto role = std::make_unique<ScriptedRole>(
        cmd_tx, TimerEnv{ctx_.get_executor(), &clock_, timers_}, at_once, std::move(ahead));
    seen_ = role->seen;
    applied_ = role->applied;
    seen_at_once_ = role->seen_at_once;
    drain_done_ = role->drain_done;
    auto [writer, inbound] = datapath::make_inbound_queue(64, datapath::LinkLimits{});
    fabric_ = std::move(inbound);
    // A small application channel, so that an application that does not read shows at once.
    auto [app, app_rx] = make_app_channel(1, app_capacity);
    app_rx_.emplace(std::move(app_rx));
    auto [layer_tx, layer_rx] = rt::bounded_channel<LayerItem>(kLayerChannelCapacity);
    layer_rx_.emplace(std::move(layer_rx));
    LoopContext lc{nullptr, mls, kDefaultReplayMemorySize, 10s, writer, app, layer_tx, 1, &clock_};
    lc.hand_off = std::move(hand_off);
    auto [done_tx, done_rx] = rt::oneshot<bool>();
    done_rx_.emplace(std::move(done_rx));
    asio::co_spawn(ctx_,
                   processing_loop(std::move(role), std::move(cmd_rx), token_, std::move(lc),
                                   TaskDone(std::move(done_tx))),
                   asio::detached);
    clock_.run_until_idle();
  }

  void command(SessionMessage m) {
    ASSERT_TRUE(cmd_tx_->try_send(std::move(m)).has_value());
    clock_.run_until_idle();
  }
  /// queue_from_peer queues data message `id` from the peer on connection 3, without running the
  /// loop; false when the loop's command queue has no room.
  bool queue_from_peer(std::uint32_t id) {
    auto m = testing::data_message(name_of("peer"), name_of("me"), id, std::to_string(id));
    m.set_incoming_conn(3);
    return cmd_tx_->try_send(SessionMessage::OnMessage{std::move(m), MessageDirection::North, {}})
        .has_value();
  }
  /// sent: what the loop handed the fabric so far.
  std::vector<proto::Message> sent() {
    std::vector<proto::Message> out;
    for (;;) {
      bool got = false;
      asio::co_spawn(
          ctx_,
          [&]() -> asio::awaitable<void> {
            auto ev = co_await rt::select(fabric_->next(), clock_.sleep(1ms));
            if (auto* received = std::get_if<rt::Received<datapath::InboundItem>>(&ev)) {
              auto& item = received->value;
              if (item && item->has_value()) {
                out.push_back(std::move(**item));
                got = true;
              }
            }
          },
          asio::detached);
      clock_.run_until_idle();
      clock_.advance(1ms);
      if (!got) return out;
    }
  }

  static constexpr std::size_t kAppCapacity = 2;
  asio::io_context ctx_;
  rt::VirtualClock clock_{ctx_};
  // The owner of the timers the test starts.
  std::shared_ptr<rt::JoinSet> timers_ = std::make_shared<rt::JoinSet>(ctx_.get_executor());
  rt::CancellationToken token_;
  std::optional<CommandSender> cmd_tx_;
  std::unique_ptr<datapath::LinkInbound> fabric_;
  std::optional<rt::Receiver<AppItem>> app_rx_;
  std::optional<rt::Receiver<LayerItem>> layer_rx_;
  std::optional<rt::OneshotReceiver<bool>> done_rx_;
  std::shared_ptr<int> seen_;
  std::shared_ptr<int> seen_at_once_;
  std::shared_ptr<bool> drain_done_;
  std::shared_ptr<std::vector<std::string>> applied_;
};

TEST_F(LoopTest, RepeatedRequestGetsTheKeptReplyAndReachesTheRoleOnce) {
  command(SessionMessage::OnMessage{join_request(42, "token-1", 3), MessageDirection::North, {}});
  // The retransmission: a fresh token and another connection, the same request.
  command(SessionMessage::OnMessage{join_request(42, "token-2", 9), MessageDirection::North, {}});
  EXPECT_EQ(*seen_, 1);
  auto out = sent();
  ASSERT_EQ(out.size(), 2u);
  for (const auto& m : out) {
    EXPECT_EQ(m.get_session_message_type(), proto::SessionMessageType::JoinReply);
    EXPECT_EQ(m.get_message_id(), 42u);
  }
  // Another request under another id is new.
  command(SessionMessage::OnMessage{join_request(43, "token-3", 3), MessageDirection::North, {}});
  EXPECT_EQ(*seen_, 2);
  // The kept reply lasts for the request's retry window only.
  clock_.advance(60s);
  command(SessionMessage::OnMessage{join_request(42, "token-4", 3), MessageDirection::North, {}});
  EXPECT_EQ(*seen_, 3);
}

// An application that does not read holds its session back: what the session delivered stays
// in the channel, and the acknowledgement of what did not fit waits until it does, so the
// sender is never told "delivered" for something the application then gets as a loss.
TEST_F(LoopTest, AFullApplicationChannelHoldsTheAcknowledgementBack) {
  auto data = [](std::uint32_t id) {
    auto m = testing::data_message(name_of("peer"), name_of("me"), id, std::to_string(id));
    m.set_incoming_conn(3);
    return SessionMessage::OnMessage{std::move(m), MessageDirection::North, {}};
  };
  auto acked = [&] {
    std::vector<std::uint32_t> ids;
    for (const auto& m : sent()) {
      EXPECT_EQ(m.get_session_message_type(), proto::SessionMessageType::MsgAck);
      ids.push_back(m.get_message_id());
    }
    return ids;
  };
  for (std::uint32_t id = 1; id <= kAppCapacity + 2; ++id) command(data(id));
  EXPECT_EQ(acked(), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(*seen_, 3) << "the loop went on while its application's channel was full";
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    auto item = app_rx_->try_recv();
    ASSERT_TRUE(item.has_value()) << i;
    ASSERT_TRUE(item->has_value()) << item->error().text();
    got.push_back(testing::blob_text(**item));
    clock_.run_until_idle();
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(acked(), (std::vector<std::uint32_t>{3, 4}));
}

// A session cancelled while it waits for its application to read gives up the results it could
// not deliver, and their acknowledgements with them: their sender is not told "delivered".
TEST_F(LoopTest, ACancelledSessionDropsUndeliveredResultsUnacknowledged) {
  for (std::uint32_t id = 1; id <= kAppCapacity + 1; ++id) {
    auto m = testing::data_message(name_of("peer"), name_of("me"), id);
    command(SessionMessage::OnMessage{std::move(m), MessageDirection::North, {}});
  }
  token_.cancel();
  clock_.run_until_idle();
  clock_.advance(61s);
  std::vector<std::uint32_t> acks;
  for (const auto& m : sent()) acks.push_back(m.get_message_id());
  EXPECT_EQ(acks, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE(layer_rx_->try_recv().has_value()) << "the session did not end";
}

// An application that closed its end of the session (a caller done with its reply) is no
// fault: what arrives later is acknowledged and dropped quietly, running or draining.
TEST_F(LoopTest, DataForAnApplicationThatLeftIsDroppedQuietly) {
  log::ScopedCapture capture;
  app_rx_.reset();
  const struct {
    const char* state;
    std::uint32_t id;
  } kCases[] = {{"running", 1}, {"draining", 2}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.state);
    if (c.id == 2) command(SessionMessage::StartDrain{5s});
    command(SessionMessage::OnMessage{
        testing::data_message(name_of("peer"), name_of("me"), c.id), MessageDirection::North, {}});
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].get_session_message_type(), proto::SessionMessageType::MsgAck);
    EXPECT_EQ(out[0].get_message_id(), c.id);
  }
  EXPECT_EQ(*seen_, 2);
  EXPECT_EQ(capture.count(log::Level::Debug, "failed to send message to application"), 2u);
  for (const auto& e : capture.events()) EXPECT_GT(e.level, log::Level::Warn) << e.message;
}

TEST_F(LoopTest, DrainingRefusesTheApplicationThenCancelEndsTheSession) {
  command(SessionMessage::StartDrain{5s});
  auto [ack_tx, ack_rx] = rt::oneshot<AckResult>();
  command(SessionMessage::OnMessage{testing::data_message(name_of("me"), name_of("peer"), 0),
                                    MessageDirection::South, std::move(ack_tx)});
  auto ack = rt::block_on(ctx_, ack_rx.recv());
  ASSERT_TRUE(ack.has_value());
  ASSERT_FALSE(ack->has_value());
  EXPECT_EQ(ack->error().text(), "session is draining - drop message");
  EXPECT_EQ(*seen_, 0);
  // The command's grace period (5 s, not the configured 10 s) ends the loop, which asks the
  // layer to delete the session.
  clock_.advance(4s);
  EXPECT_FALSE(layer_rx_->try_recv().has_value());
  clock_.advance(1s);
  auto item = layer_rx_->try_recv();
  ASSERT_TRUE(item.has_value());
  auto* del = std::get<SessionMessage>(*item).get<SessionMessage::DeleteSession>();
  ASSERT_NE(del, nullptr);
  EXPECT_EQ(del->session_id, 1u);
  EXPECT_EQ(rt::block_on(ctx_, done_rx_->recv()), std::optional<bool>(true));
}

// A batch goes out in its order (results to the application first, then messages to the
// fabric) also when room runs out half-way through either: what is left waits for room, and
// nothing overtakes what waits.
TEST_F(LoopTest, ABatchKeepsItsOrderWhenRoomRunsOutHalfWay) {
  auto [writer, inbound] = datapath::make_inbound_queue(1, datapath::LinkLimits{});
  auto [app, app_rx] = make_app_channel(1, 1);
  auto [layer_tx, layer_rx] = rt::bounded_channel<LayerItem>(1);
  const LoopContext lc{nullptr, false,  kDefaultReplayMemorySize, 10s, writer, app, layer_tx,
                       1,       &clock_};
  auto message = [](std::uint32_t id) {
    return testing::data_message(name_of("me"), name_of("peer"), id, std::to_string(id));
  };
  SessionOutputBatch batch;
  batch.emplace_back(ToApp{AppItem(message(1))});
  batch.emplace_back(ToKova{message(10)});
  batch.emplace_back(ToApp{AppItem(message(2))});
  batch.emplace_back(ToKova{message(20)});
  bool done = false;
  asio::co_spawn(
      ctx_,
      [&]() -> asio::awaitable<void> {
        co_await send_outputs(batch, lc);
        done = true;
      },
      asio::detached);
  clock_.run_until_idle();
  auto next_fabric = [&]() -> std::optional<std::uint32_t> {
    std::optional<datapath::InboundItem> item;
    if (!inbound->try_next(item) || !item || !item->has_value()) return std::nullopt;
    return (*item)->get_message_id();
  };
  std::vector<std::string> to_app;
  std::vector<std::uint32_t> to_fabric;
  for (int turn = 0; turn < 8 && !done; ++turn) {
    if (auto got = app_rx.try_recv(); got && got->has_value()) {
      EXPECT_TRUE(to_fabric.empty()) << "a message left before every result was delivered";
      to_app.push_back(testing::blob_text(**got));
    }
    if (auto id = next_fabric()) to_fabric.push_back(*id);
    clock_.run_until_idle();
  }
  if (auto id = next_fabric()) to_fabric.push_back(*id);
  EXPECT_TRUE(done);
  EXPECT_EQ(to_app, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(to_fabric, (std::vector<std::uint32_t>{10, 20}));
}

TEST_F(LoopTest, CancelledLoopEnds) {
  token_.cancel();
  clock_.run_until_idle();
  clock_.advance(61s);
  auto item = layer_rx_->try_recv();
  ASSERT_TRUE(item.has_value());
  EXPECT_TRUE(std::get<SessionMessage>(*item).is<SessionMessage::DeleteSession>());
}

// A role that handles commands at once (on_message_now) gets the loop's same ordering,
// acknowledgement, request and drain handling as one that handles them in its coroutine.
class LoopAtOnceTest : public LoopTest {
 protected:
  LoopAtOnceTest() : LoopTest(true) {}

  static SessionMessage::OnMessage data(std::uint32_t id) {
    auto m = testing::data_message(name_of("peer"), name_of("me"), id, std::to_string(id));
    m.set_incoming_conn(3);
    return SessionMessage::OnMessage{std::move(m), MessageDirection::North, {}};
  }
  std::vector<std::uint32_t> acked() {
    std::vector<std::uint32_t> ids;
    for (const auto& m : sent()) {
      EXPECT_EQ(m.get_session_message_type(), proto::SessionMessageType::MsgAck);
      ids.push_back(m.get_message_id());
    }
    return ids;
  }
};

// A batch that finds the application's channel full waits for room, holding its
// acknowledgement back, and the loop takes no further command meanwhile; once the application
// reads, everything follows in order.
TEST_F(LoopAtOnceTest, AFullApplicationChannelHoldsTheAcknowledgementBack) {
  for (std::uint32_t id = 1; id <= kAppCapacity + 2; ++id) command(data(id));
  EXPECT_EQ(acked(), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(*seen_at_once_, 3) << "the loop went on while its application's channel was full";
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    auto item = app_rx_->try_recv();
    ASSERT_TRUE(item.has_value()) << i;
    ASSERT_TRUE(item->has_value()) << item->error().text();
    got.push_back(testing::blob_text(**item));
    clock_.run_until_idle();
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(acked(), (std::vector<std::uint32_t>{3, 4}));
  EXPECT_EQ(*seen_at_once_, 4);
}

// A request goes through the role's on_message, so that its reply is kept: the retransmission
// is answered with it and never reaches the role.
TEST_F(LoopAtOnceTest, ARequestKeepsItsReply) {
  command(SessionMessage::OnMessage{join_request(42, "token-1", 3), MessageDirection::North, {}});
  command(SessionMessage::OnMessage{join_request(42, "token-2", 9), MessageDirection::North, {}});
  EXPECT_EQ(*seen_, 1);
  EXPECT_EQ(*seen_at_once_, 0);
  auto out = sent();
  ASSERT_EQ(out.size(), 2u);
  for (const auto& m : out) {
    EXPECT_EQ(m.get_session_message_type(), proto::SessionMessageType::JoinReply);
    EXPECT_EQ(m.get_message_id(), 42u);
  }
}

// A drain started at once refuses the application's messages and ends the loop after the
// command's own grace period (5 s, not the configured 10 s).
TEST_F(LoopAtOnceTest, DrainTakesTheCommandsGracePeriod) {
  command(SessionMessage::StartDrain{5s});
  EXPECT_EQ(*seen_at_once_, 1);
  auto [ack_tx, ack_rx] = rt::oneshot<AckResult>();
  command(SessionMessage::OnMessage{testing::data_message(name_of("me"), name_of("peer"), 0),
                                    MessageDirection::South, std::move(ack_tx)});
  auto ack = rt::block_on(ctx_, ack_rx.recv());
  ASSERT_TRUE(ack.has_value());
  ASSERT_FALSE(ack->has_value());
  EXPECT_EQ(ack->error().text(), "session is draining - drop message");
  EXPECT_EQ(*seen_, 0);
  clock_.advance(4s);
  EXPECT_FALSE(layer_rx_->try_recv().has_value());
  clock_.advance(1s);
  auto item = layer_rx_->try_recv();
  ASSERT_TRUE(item.has_value());
  EXPECT_TRUE(std::get<SessionMessage>(*item).is<SessionMessage::DeleteSession>());
}

// A session cancelled while a batch waits for its application gives that batch's
// acknowledgement up.
TEST_F(LoopAtOnceTest, ACancelledSessionDropsUndeliveredResultsUnacknowledged) {
  for (std::uint32_t id = 1; id <= kAppCapacity + 1; ++id) command(data(id));
  token_.cancel();
  clock_.run_until_idle();
  clock_.advance(61s);
  EXPECT_EQ(acked(), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE(layer_rx_->try_recv().has_value()) << "the session did not end";
}

// A role that drains once its last data message is handled ends the loop right there.
TEST_F(LoopAtOnceTest, DrainCompletedAfterAHandledCommandEndsTheLoop) {
  command(SessionMessage::StartDrain{5s});
  *drain_done_ = true;
  command(data(1));
  EXPECT_EQ(acked(), (std::vector<std::uint32_t>{1}));
  auto item = layer_rx_->try_recv();
  ASSERT_TRUE(item.has_value()) << "the loop did not end";
  EXPECT_TRUE(std::get<SessionMessage>(*item).is<SessionMessage::DeleteSession>());
}

// A long run of data messages queued for a session with MLS (each sealed or opened there) lets
// the executor's other work run every kGroupDataPerTurn messages, so what the session has sent
// can leave meanwhile; a session without MLS handles such a run in one go. Either way every
// message reaches the application, in order, each acknowledged once.
class LoopTurnTest : public LoopTest, public ::testing::WithParamInterface<bool> {
 protected:
  LoopTurnTest() : LoopTest(false, GetParam(), 64) {}
};

TEST_P(LoopTurnTest, ARunOfDataMessagesSharesTheExecutorOnlyWithMls) {
  const bool mls = GetParam();
  constexpr std::uint32_t kRun = 3 * kGroupDataPerTurn;
  for (std::uint32_t id = 1; id <= kRun; ++id) {
    ASSERT_TRUE(queue_from_peer(id));
  }
  // Another task of the executor: each of its steps notes how many messages the role has seen.
  std::vector<int> looks;
  asio::co_spawn(
      ctx_,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 4; ++i) {
          co_await asio::post(ctx_, asio::use_awaitable);
          looks.push_back(*seen_);
        }
      },
      asio::detached);
  clock_.run_until_idle();
  ASSERT_EQ(looks.size(), 4u);
  if (mls) {
    EXPECT_GT(looks.front(), 0);
    EXPECT_LT(looks.front(), int(kRun)) << "the run held the executor to its end";
  } else {
    EXPECT_EQ(looks.front(), int(kRun));
  }
  EXPECT_EQ(looks.back(), int(kRun));
  std::vector<std::uint32_t> acks, delivered;
  for (const auto& m : sent()) {
    EXPECT_EQ(m.get_session_message_type(), proto::SessionMessageType::MsgAck);
    acks.push_back(m.get_message_id());
  }
  for (std::uint32_t i = 0; i < kRun; ++i) {
    auto item = app_rx_->try_recv();
    ASSERT_TRUE(item.has_value()) << i;
    ASSERT_TRUE(item->has_value()) << item->error().text();
    delivered.push_back(std::uint32_t(std::stoul(testing::blob_text(**item))));
  }
  std::vector<std::uint32_t> all(kRun);
  for (std::uint32_t i = 0; i < kRun; ++i) all[i] = i + 1;
  EXPECT_EQ(acks, all);
  EXPECT_EQ(delivered, all);
}

INSTANTIATE_TEST_SUITE_P(Sessions, LoopTurnTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithMls" : "WithoutMls"; });

// Data messages that a role opens ahead of their turn have their checks run off the loop, each
// on a thread of its own here (the hand-off returns once the check has started, so that the
// loop finds it running), or by the loop itself when nothing takes them.
struct AheadParts {
  std::shared_ptr<AheadChecks> checks_ = std::make_shared<AheadChecks>();
  std::vector<std::thread> threads_;
  std::vector<std::move_only_function<void()>> untaken_;
  std::size_t handed_ = 0;
};

class LoopAheadTest : protected AheadParts, public LoopTest {
 protected:
  // pool_takes: how many hand-offs a thread starts at once (the first ones); the jobs of the
  // rest wait in `untaken_`, as for a pool whose threads are all busy.
  explicit LoopAheadTest(std::size_t pool_takes = std::numeric_limits<std::size_t>::max())
      : LoopTest(false, false, 8, checks_, [this, pool_takes](std::move_only_function<void()> job) {
          if (handed_++ >= pool_takes) {
            untaken_.push_back(std::move(job));
            return;
          }
          const std::size_t before = started();
          threads_.emplace_back(std::move(job));
          checks_->wait_started(before + 1);
        }) {}
  ~LoopAheadTest() override {
    checks_->release();
    join();
  }

  std::size_t started() {
    std::lock_guard lock(checks_->mu);
    return checks_->started.size();
  }
  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  // settle: the loop runs until it has taken everything and no check it handed off runs.
  void settle() {
    do {
      join();
      clock_.run_until_idle();
    } while (!threads_.empty());
  }
  void queue(SessionMessage::OnMessage m) {
    m.message.set_incoming_conn(3);
    ASSERT_TRUE(cmd_tx_->try_send(std::move(m)).has_value());
  }
  static SessionMessage::OnMessage data(std::uint32_t id) {
    return {testing::data_message(name_of("peer"), name_of("me"), id, std::to_string(id)),
            MessageDirection::North,
            {}};
  }
  // send queues a data message from the application; its acknowledgement lands in `acks_`.
  void send(std::uint32_t id) {
    auto [tx, rx] = rt::oneshot<AckResult>();
    std::move(rx).on_ready([acks = acks_, id](std::optional<AckResult> r) {
      (*acks)[id] = !r ? "dropped" : *r ? "sent" : "failed";
    });
    SessionMessage::OnMessage m{
        testing::data_message(name_of("me"), name_of("peer"), id, std::to_string(id)),
        MessageDirection::South, std::move(tx)};
    ASSERT_TRUE(cmd_tx_->try_send(std::move(m)).has_value());
  }
  // interleaved_burst queues the application's sends 1 and 2 and the peer's data messages 10
  // and 11, one after the other as they take turns.
  void interleaved_burst() {
    send(1);
    queue(data(10));
    send(2);
    queue(data(11));
  }
  std::shared_ptr<std::map<std::uint32_t, std::string>> acks_ =
      std::make_shared<std::map<std::uint32_t, std::string>>();
  std::vector<std::string> delivered() {
    std::vector<std::string> out;
    while (auto item = app_rx_->try_recv())
      if (item->has_value()) out.push_back(testing::blob_text(**item));
    return out;
  }
  std::vector<std::string> sent_kinds() {
    std::vector<std::string> out;
    for (const auto& m : sent())
      out.push_back(std::string(proto::protobuf_name(m.get_session_message_type())) + " " +
                    std::to_string(m.get_message_id()));
    return out;
  }
};

// The one-at-a-time rule holds with the checks running elsewhere: while the first message's
// check runs, nothing after it is applied, not the messages whose checks have finished, nor a
// request that the loop handles itself; then each is applied in the order it came, once its
// check has run, and one whose check fails is refused alone.
TEST_F(LoopAheadTest, CommandsAreAppliedInTheirOrderEachOnlyOnceItsCheckHasRun) {
  checks_->held = 1;
  checks_->bad = {3};
  // A burst, as one read of a link gives it.
  queue(data(1));
  queue(data(2));
  queue({join_request(42, "token-1", 3), MessageDirection::North, {}});
  queue(data(3));
  queue(data(4));
  clock_.run_until_idle();
  EXPECT_EQ(started(), 2u) << "the checks of 1 and 2 run off the loop";
  EXPECT_TRUE(applied_->empty());
  EXPECT_TRUE(sent_kinds().empty());
  EXPECT_TRUE(delivered().empty());

  checks_->release();
  settle();
  EXPECT_EQ(*applied_, (std::vector<std::string>{"1", "2", "request 42", "3 refused", "4"}));
  EXPECT_EQ(delivered(), (std::vector<std::string>{"1", "2", "4"}));
  EXPECT_EQ(sent_kinds(),
            (std::vector<std::string>{
                "SESSION_MESSAGE_TYPE_MSG_ACK 1", "SESSION_MESSAGE_TYPE_MSG_ACK 2",
                "SESSION_MESSAGE_TYPE_JOIN_REPLY 42", "SESSION_MESSAGE_TYPE_MSG_ACK 4"}));
}

// The application's messages leave in the order they were sent though their signatures are made
// elsewhere: while the first one's is held, the others' are made and nothing leaves; then all
// leave, in order, each acknowledged to its sender.
TEST_F(LoopAheadTest, ABurstOfSendsLeavesInItsOrderWhileTheFirstSignatureIsHeld) {
  checks_->held = 1;
  for (std::uint32_t id = 1; id <= 4; ++id) send(id);
  clock_.run_until_idle();
  EXPECT_EQ(started(), 4u) << "every signature is made off the loop";
  EXPECT_EQ(*applied_, (std::vector<std::string>{"send 1", "send 2", "send 3", "send 4"}));
  EXPECT_TRUE(sent_kinds().empty());
  EXPECT_TRUE(acks_->empty());

  checks_->release();
  settle();
  EXPECT_EQ(sent_kinds(),
            (std::vector<std::string>{"SESSION_MESSAGE_TYPE_MSG 1", "SESSION_MESSAGE_TYPE_MSG 2",
                                      "SESSION_MESSAGE_TYPE_MSG 3", "SESSION_MESSAGE_TYPE_MSG 4"}));
  EXPECT_EQ(std::vector<std::string>(applied_->begin() + 4, applied_->end()),
            (std::vector<std::string>{"1 sealed in epoch 0", "2 sealed in epoch 0",
                                      "3 sealed in epoch 0", "4 sealed in epoch 0"}));
  EXPECT_EQ(*acks_, (std::map<std::uint32_t, std::string>{
                        {1, "sent"}, {2, "sent"}, {3, "sent"}, {4, "sent"}}));
  for (const auto& [id, thread] : checks_->ran_on) EXPECT_NE(thread, std::this_thread::get_id());
}

// A signature that fails fails its own message alone, among sends and received messages opened
// ahead in one burst: everything else is applied and leaves in the order it came.
TEST_F(LoopAheadTest, AFailedSignatureFailsOnlyItsMessage) {
  checks_->held = 1;
  checks_->bad = {2};
  interleaved_burst();
  send(3);
  clock_.run_until_idle();
  checks_->release();
  settle();
  EXPECT_EQ(*applied_,
            (std::vector<std::string>{"send 1", "send 2", "send 3", "1 sealed in epoch 0", "10",
                                      "2 refused", "11", "3 sealed in epoch 0"}));
  EXPECT_EQ(sent_kinds(), (std::vector<std::string>{
                              "SESSION_MESSAGE_TYPE_MSG 1", "SESSION_MESSAGE_TYPE_MSG_ACK 10",
                              "SESSION_MESSAGE_TYPE_MSG_ACK 11", "SESSION_MESSAGE_TYPE_MSG 3"}));
  EXPECT_EQ(delivered(), (std::vector<std::string>{"10", "11"}));
  EXPECT_EQ(*acks_,
            (std::map<std::uint32_t, std::string>{{1, "sent"}, {2, "failed"}, {3, "sent"}}));
}

// A control message that moves the group to its next epoch (a commit; the scripted role takes
// a request as one), queued behind sends whose signatures are still being made, waits until
// they have left sealed in the epoch they were framed in; the send queued behind it is framed
// and sealed in the next.
TEST_F(LoopAheadTest, AnEpochChangeWaitsForTheSignaturesQueuedBeforeIt) {
  checks_->held = 1;
  send(1);
  send(2);
  queue({join_request(42, "token-1", 3), MessageDirection::North, {}});
  send(3);
  clock_.run_until_idle();
  EXPECT_EQ(*applied_, (std::vector<std::string>{"send 1", "send 2"}));
  EXPECT_TRUE(sent_kinds().empty());

  checks_->release();
  settle();
  EXPECT_EQ(*applied_, (std::vector<std::string>{"send 1", "send 2", "1 sealed in epoch 0",
                                                 "2 sealed in epoch 0", "request 42", "send 3",
                                                 "3 sealed in epoch 1"}));
  EXPECT_EQ(sent_kinds(), (std::vector<std::string>{
                              "SESSION_MESSAGE_TYPE_MSG 1", "SESSION_MESSAGE_TYPE_MSG 2",
                              "SESSION_MESSAGE_TYPE_JOIN_REPLY 42", "SESSION_MESSAGE_TYPE_MSG 3"}));
}

class LoopAheadUntakenTest : public LoopAheadTest {
 protected:
  LoopAheadUntakenTest() : LoopAheadTest(0) {}
};

// A pool busy with other work (or gone) holds nobody up: the loop runs a check that nothing has
// started itself when its message's turn comes; a lone message is checked at once, without a
// hand-off.
TEST_F(LoopAheadUntakenTest, TheLoopRunsChecksThatNothingTook) {
  checks_->bad = {2};
  for (std::uint32_t id = 1; id <= 3; ++id) queue(data(id));
  clock_.run_until_idle();
  queue(data(4));
  clock_.run_until_idle();
  EXPECT_EQ(*applied_, (std::vector<std::string>{"1", "2 refused", "3", "4"}));
  EXPECT_EQ(delivered(), (std::vector<std::string>{"1", "3", "4"}));
  EXPECT_EQ(untaken_.size(), 3u) << "the lone message 4 is checked without a hand-off";
  for (const auto& [id, thread] : checks_->ran_on) EXPECT_EQ(thread, std::this_thread::get_id());
  for (auto& job : untaken_) job();  // the pool comes late: it finds nothing left to do
  clock_.run_until_idle();
  EXPECT_EQ(applied_->size(), 4u);
}

// A busy pool stalls no send: the loop makes in its turn a signature that nothing has started,
// and a lone send is signed at once, without a hand-off.
TEST_F(LoopAheadUntakenTest, TheLoopMakesTheSignaturesThatNothingTook) {
  checks_->bad = {2};
  for (std::uint32_t id = 1; id <= 3; ++id) send(id);
  clock_.run_until_idle();
  send(4);
  clock_.run_until_idle();
  EXPECT_EQ(*applied_, (std::vector<std::string>{
                           "send 1", "send 2", "send 3", "1 sealed in epoch 0", "2 refused",
                           "3 sealed in epoch 0", "send 4", "4 sealed in epoch 0"}));
  EXPECT_EQ(sent_kinds(),
            (std::vector<std::string>{"SESSION_MESSAGE_TYPE_MSG 1", "SESSION_MESSAGE_TYPE_MSG 3",
                                      "SESSION_MESSAGE_TYPE_MSG 4"}));
  EXPECT_EQ(untaken_.size(), 3u) << "the lone send 4 is signed without a hand-off";
  for (const auto& [id, thread] : checks_->ran_on) EXPECT_EQ(thread, std::this_thread::get_id());
  for (auto& job : untaken_) job();  // the pool comes late: it finds nothing left to do
  clock_.run_until_idle();
  EXPECT_EQ(applied_->size(), 8u);
  EXPECT_TRUE(sent_kinds().empty());
}

class LoopAheadBusyPoolTest : public LoopAheadTest {
 protected:
  LoopAheadBusyPoolTest() : LoopAheadTest(1) {}
};

// While the pool runs the first work of a burst (held) and has not started the rest, the loop
// does not wait idle: it runs the rest itself, each once, a failing one failing alone, and still
// applies nothing before the first work is done; then everything is applied and leaves in the
// order it came. The pool's late jobs find nothing left to do.
TEST_F(LoopAheadBusyPoolTest, TheLoopRunsTheWorkBehindOneThePoolIsRunning) {
  checks_->held = 1;
  checks_->bad = {11};
  interleaved_burst();
  clock_.run_until_idle();
  EXPECT_EQ(started(), 4u) << "the works behind the held one ran meanwhile";
  EXPECT_NE(checks_->ran_on[1], std::this_thread::get_id());
  for (std::uint32_t id : {10u, 2u, 11u})
    EXPECT_EQ(checks_->ran_on[id], std::this_thread::get_id());
  EXPECT_EQ(*applied_, (std::vector<std::string>{"send 1", "send 2"}));
  EXPECT_TRUE(sent_kinds().empty());
  EXPECT_TRUE(delivered().empty());

  checks_->release();
  settle();
  EXPECT_EQ(*applied_, (std::vector<std::string>{"send 1", "send 2", "1 sealed in epoch 0", "10",
                                                 "2 sealed in epoch 0", "11 refused"}));
  EXPECT_EQ(sent_kinds(), (std::vector<std::string>{"SESSION_MESSAGE_TYPE_MSG 1",
                                                    "SESSION_MESSAGE_TYPE_MSG_ACK 10",
                                                    "SESSION_MESSAGE_TYPE_MSG 2"}));
  EXPECT_EQ(delivered(), (std::vector<std::string>{"10"}));
  EXPECT_EQ(*acks_, (std::map<std::uint32_t, std::string>{{1, "sent"}, {2, "sent"}}));
  EXPECT_EQ(untaken_.size(), 3u);
  for (auto& job : untaken_) job();
  clock_.run_until_idle();
  EXPECT_EQ(applied_->size(), 6u);
  EXPECT_TRUE(sent_kinds().empty());
  for (const auto& [id, n] : checks_->runs) EXPECT_EQ(n, 1) << id;
}

// PinnedCpus: the test's thread on the first `cpus` CPUs of its mask for the fixture's life (the
// mask before is restored at its end); `pinned` says whether it had that many.
struct PinnedCpus {
  explicit PinnedCpus(std::size_t cpus) {
    had = sched_getaffinity(0, sizeof before, &before) == 0;
    cpu_set_t some;
    CPU_ZERO(&some);
    std::size_t n = 0;
    for (int c = 0; had && c < CPU_SETSIZE && n < cpus; ++c)
      if (CPU_ISSET(c, &before)) CPU_SET(c, &some), ++n;
    pinned = had && n == cpus && sched_setaffinity(0, sizeof some, &some) == 0;
  }
  ~PinnedCpus() {
    if (had) sched_setaffinity(0, sizeof before, &before);
  }
  cpu_set_t before;
  bool had = false;
  bool pinned = false;
};

// A loop whose work opened ahead goes to its context's own blocking pool, started on a thread
// that may run on GetParam() CPUs.
class LoopPoolTest : protected PinnedCpus,
                     protected AheadParts,
                     public LoopTest,
                     public ::testing::WithParamInterface<std::size_t> {
 protected:
  LoopPoolTest() : PinnedCpus(GetParam()), LoopTest(false, false, 8, checks_) {}
};

// With fewer CPUs than kMinCpusForPool the loop checks a burst itself, and the pool starts no
// thread (a hand-off would only add wake-ups); with enough, the burst's checks go to the pool.
// Either way each message is applied once, in its order.
TEST_P(LoopPoolTest, ABurstGoesToThePoolOnlyWithCpusToRunIt) {
  if (!pinned) GTEST_SKIP() << "fewer than " << GetParam() << " CPUs here";
  for (std::uint32_t id = 1; id <= 4; ++id) {
    ASSERT_TRUE(queue_from_peer(id));
  }
  rt::BlockingPool& pool = rt::blocking_pool_of(ctx_.get_executor());
  for (int i = 0; i < 100 && applied_->size() < 4; ++i) {
    ASSERT_TRUE(pool.wait_idle_for(10s));
    clock_.run_until_idle();
  }
  EXPECT_EQ(*applied_, (std::vector<std::string>{"1", "2", "3", "4"}));
  std::vector<std::string> delivered;
  while (auto item = app_rx_->try_recv())
    if (item->has_value()) delivered.push_back(testing::blob_text(**item));
  EXPECT_EQ(delivered, (std::vector<std::string>{"1", "2", "3", "4"}));
  if (GetParam() < kMinCpusForPool) {
    EXPECT_EQ(pool.num_threads(), 0u);
    for (const auto& [id, thread] : checks_->ran_on)
      EXPECT_EQ(thread, std::this_thread::get_id()) << id;
  } else {
    EXPECT_GT(pool.num_threads(), 0u) << "the burst's checks were handed to the pool";
  }
}

INSTANTIATE_TEST_SUITE_P(Cpus, LoopPoolTest, ::testing::Values(1, 2, kMinCpusForPool),
                         [](const auto& info) { return std::to_string(info.param) + "Cpus"; });

// A loop on enough CPUs for the pool, whose burst of work opened ahead goes to the pool.
class LoopPoolBurstTest : protected PinnedCpus,
                          protected AheadParts,
                          public LoopTest,
                          public ::testing::WithParamInterface<std::uint32_t> {
 protected:
  LoopPoolBurstTest() : PinnedCpus(kMinCpusForPool), LoopTest(false, false, 8, checks_) {}
};

// A short burst handed to the pool (the two messages a call may bring) takes one thread of it,
// not one for each check: the pool's thread runs the checks one after another while the loop
// applies each in its turn (and runs itself one that thread has not reached). A deep burst still
// spreads over more than one thread, but fewer than one for each check. The first check is held
// for a while, so that the rest of the burst is handed off while a thread is busy with it. Each
// message is applied once, in its order.
TEST_P(LoopPoolBurstTest, ABurstWakesAThreadOfThePoolForSeveralChecks) {
  if (!pinned) GTEST_SKIP() << "fewer than " << kMinCpusForPool << " CPUs here";
  const std::uint32_t burst = GetParam();
  checks_->held = 1;
  // The check held may run on this thread, when the loop reaches it first: a release from
  // elsewhere ends the hold either way.
  std::thread release([checks = checks_] {
    std::this_thread::sleep_for(50ms);
    checks->release();
  });
  std::vector<std::string> want;
  for (std::uint32_t id = 1; id <= burst; ++id) {
    ASSERT_TRUE(queue_from_peer(id));
    want.push_back(std::to_string(id));
  }
  rt::BlockingPool& pool = rt::blocking_pool_of(ctx_.get_executor());
  for (int i = 0; i < 100 && applied_->size() < want.size(); ++i) {
    clock_.run_until_idle();
    ASSERT_TRUE(pool.wait_idle_for(10s));
  }
  release.join();
  EXPECT_EQ(*applied_, want);
  std::vector<std::string> delivered;
  while (auto item = app_rx_->try_recv())
    if (item->has_value()) delivered.push_back(testing::blob_text(**item));
  EXPECT_EQ(delivered, want);
  if (burst <= 2) {
    EXPECT_EQ(pool.num_threads(), 1u) << "a short burst wakes one thread of the pool";
  } else {
    EXPECT_GT(pool.num_threads(), 1u) << "a deep burst spreads";
    EXPECT_LE(pool.num_threads(), burst / 2) << "a deep burst wakes fewer threads than checks";
  }
}

INSTANTIATE_TEST_SUITE_P(Bursts, LoopPoolBurstTest,
                         ::testing::Values(std::uint32_t{2}, std::uint32_t{kMaxOpenedAhead}),
                         [](const auto& info) { return std::to_string(info.param) + "Checks"; });

}  // namespace
}  // namespace parlanx::fabric::session
