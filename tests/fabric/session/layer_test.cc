// The session layer over a quiet role: a join request creates a parked session that its welcome
// hands to the application, what is refused before any session exists, the bound on parked
// sessions and on discovery tasks, and a dispatch that never waits on a full session.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fabric/datapath/link.h"
#include "fabric/proto/codec.h"
#include "fabric/session/session_layer.h"
#include "fakes.h"
#include "log/capture.h"
#include "rt/clock.h"
#include "rt/select.h"
#include "rt/spawn.h"
#include "support/session_identity_fakes.h"

namespace parlanx::fabric::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::name_of;
using testing::TestProvider;
using testing::TestVerifier;

/// QuietRole counts what reaches it and answers nothing. With `leaves_pool` it takes itself out
/// of the layer's pool when it starts to drain, as a participant closed by its moderator does.
class QuietRole final : public RoleHandler {
 public:
  QuietRole(const SessionSettings& s, std::shared_ptr<int> seen, bool leaves_pool = false)
      : sender_(make_controller_sender(s)),
        seen_(std::move(seen)),
        layer_(s.tx_layer),
        session_id_(s.session_id),
        leaves_pool_(leaves_pool) {}
  asio::awaitable<SessionResult<void>> init() override { co_return SessionResult<void>{}; }
  bool is_draining() const override { return draining_; }
  asio::awaitable<SessionResult<SessionOutputBatch>> on_message(SessionMessage&& command) override {
    if (command.is<SessionMessage::StartDrain>()) {
      draining_ = true;
      if (leaves_pool_) {
        auto leaving =
            layer_.send(LayerItem(SessionMessage(SessionMessage::DeleteSession{session_id_})));
        (void)co_await std::move(leaving);
      }
    }
    if (command.is<SessionMessage::OnMessage>()) ++*seen_;
    co_return SessionResult<SessionOutputBatch>(SessionOutputBatch{});
  }
  std::vector<proto::Participant> participants() const override { return {}; }
  bool drain_completed() const override { return true; }
  asio::awaitable<SessionResult<void>> on_shutdown() override { co_return SessionResult<void>{}; }
  ControllerSender& controller_sender() override { return sender_; }

 private:
  ControllerSender sender_;
  std::shared_ptr<int> seen_;
  LayerSender layer_;
  std::uint32_t session_id_;
  bool leaves_pool_;
  bool draining_ = false;
};

struct JoinOptions {
  std::string to = "me";
  proto::SessionType type = proto::SessionType::PointToPoint;
  bool mls = true;
  bool sign = true;
  std::uint32_t session_id = 7;
};

class LayerTest : public ::testing::Test {
 protected:
  void start(bool require_mls, bool stall_verifier = false) {
    auto [writer, inbound] = datapath::make_inbound_queue(64, datapath::LinkLimits{});
    fabric_ = std::move(inbound);
    auto [notify_tx, notify_rx] = rt::bounded_channel<AppNotice>(16);
    notices_.emplace(std::move(notify_rx));
    LayerOptions options;
    options.clock = &clock_;
    options.require_mls = require_mls;
    auto seen = seen_;
    const bool leaves_pool = roles_leave_pool_;
    auto quiet = [seen, leaves_pool](SessionSettings s, Session) -> std::unique_ptr<RoleHandler> {
      return std::make_unique<QuietRole>(s, seen, leaves_pool);
    };
    options.roles = RoleFactories{quiet, quiet};
    auto part =
        SessionLayer::create(ctx_.get_executor(), proto::Name::from_strings("org", "ns", "me"), me_,
                             std::make_shared<TestVerifier>(stall_verifier ? &clock_ : nullptr), 1,
                             writer, std::move(notify_tx), SessionDirection::Bidirectional, "svc",
                             std::nullopt, false, std::move(options));
    layer_ = part.layer;
  }
  void TearDown() override {
    if (!layer_) return;
    bool done = false;
    asio::co_spawn(
        ctx_,
        [&]() -> asio::awaitable<void> {
          auto stopping = layer_->shutdown(5s);
          co_await std::move(stopping);
          done = true;
        },
        asio::detached);
    clock_.run_until_idle();
    clock_.advance(6s);
    EXPECT_TRUE(done);
    EXPECT_EQ(layer_->num_sessions(), 0u);
  }

  proto::Message join(const JoinOptions& o) {
    auto m = proto::MessageBuilder()
                 .source(name_of("peer"))
                 .destination(proto::Name::from_strings("org", "ns", o.to))
                 .identity(*peer_.get_token())
                 .session_type(o.type)
                 .session_message_type(proto::SessionMessageType::JoinRequest)
                 .session_id(o.session_id)
                 .message_id(1)
                 .payload(proto::Content{proto::CommandPayload{proto::JoinRequestPayload{
                     proto::TimerSettings{1000, 3}, std::nullopt, std::nullopt,
                     o.mls ? std::optional(proto::MlsSettings{}) : std::nullopt}}})
                 .build_publish();
    if (o.sign) {
      EXPECT_TRUE(sign_control_header(*m, peer_).has_value());
    }
    return *m;
  }
  proto::Message welcome(std::uint32_t session_id) {
    auto m = proto::MessageBuilder()
                 .source(name_of("peer"))
                 .destination(name_of("me"))
                 .identity(*peer_.get_token())
                 .session_type(proto::SessionType::PointToPoint)
                 .session_message_type(proto::SessionMessageType::GroupWelcome)
                 .session_id(session_id)
                 .message_id(2)
                 .payload(proto::Content{proto::CommandPayload{proto::GroupWelcomePayload{}}})
                 .build_publish();
    EXPECT_TRUE(m.has_value());
    return *m;
  }
  proto::Message discovery(std::uint32_t session_id, const std::string& from = "peer") {
    auto m = proto::MessageBuilder()
                 .source(name_of(from))
                 .destination(proto::Name::from_strings("org", "ns", "me"))
                 .identity(*peer_.get_token())
                 .incoming_conn(3)
                 .session_type(proto::SessionType::PointToPoint)
                 .session_message_type(proto::SessionMessageType::DiscoveryRequest)
                 .session_id(session_id)
                 .message_id(1)
                 .payload(proto::Content{proto::CommandPayload{proto::DiscoveryRequestPayload{}}})
                 .build_publish();
    EXPECT_TRUE(sign_control_header(*m, peer_).has_value());
    return *m;
  }
  /// sent: what the layer handed the fabric so far.
  std::vector<proto::Message> sent() {
    std::vector<proto::Message> out;
    for (;;) {
      std::optional<proto::Message> got;
      asio::co_spawn(
          ctx_,
          [&]() -> asio::awaitable<void> {
            auto ev = co_await rt::select(fabric_->next(), clock_.sleep(1ms));
            if (std::holds_alternative<rt::Elapsed>(ev)) co_return;
            auto& item = std::get<rt::Received<datapath::InboundItem>>(ev).value;
            if (item && item->has_value()) got = std::move(**item);
          },
          asio::detached);
      clock_.run_until_idle();
      clock_.advance(1ms);
      if (!got) return out;
      out.push_back(std::move(*got));
    }
  }
  /// deliver hands the layer one message from the fabric; "ok" or the error's text.
  std::string deliver(proto::Message m) {
    auto r = rt::block_on(ctx_, layer_->handle_message_from_kova(std::move(m)));
    clock_.run_until_idle();
    return r ? "ok" : r.error().text();
  }

  asio::io_context ctx_;
  rt::VirtualClock clock_{ctx_};
  std::shared_ptr<TestProvider> me_ = std::make_shared<TestProvider>("did:me");
  TestProvider peer_{"did:peer"};
  std::shared_ptr<SessionLayer> layer_;
  std::unique_ptr<datapath::LinkInbound> fabric_;
  std::optional<rt::Receiver<AppNotice>> notices_;
  std::shared_ptr<int> seen_ = std::make_shared<int>(0);
  bool roles_leave_pool_ = false;
};

TEST_F(LayerTest, JoinRequestParksASessionUntilItsWelcome) {
  start(true);
  ASSERT_EQ(deliver(join({})), "ok");
  EXPECT_EQ(layer_->num_sessions(), 1u);
  EXPECT_EQ(layer_->num_pending_sessions(), 1u);
  EXPECT_EQ(*seen_, 1);  // the request itself reached the new session's role
  EXPECT_FALSE(notices_->try_recv().has_value());

  ASSERT_EQ(deliver(welcome(7)), "ok");
  EXPECT_EQ(layer_->num_pending_sessions(), 0u);
  auto notice = notices_->try_recv();
  ASSERT_TRUE(notice.has_value());
  ASSERT_TRUE(notice->has_value());
  EXPECT_EQ((*notice)->session_id(), 7u);
}

TEST_F(LayerTest, RefusedBeforeAnySessionExists) {
  start(true);
  const std::string invalid_token =
      "auth error: " + auth::AuthError(auth::AuthError::TokenInvalid{}).text();
  const struct {
    const char* what;
    JoinOptions join;
    std::string error;
  } kCases[] = {
      {"no MLS settings while MLS is required",
       {.mls = false},
       SessionError(SessionError::InvalidJoinRequestPayload{}).text()},
      {"unsigned", {.sign = false}, invalid_token},
      {"to a name the application does not receive under",
       {.to = "stranger"},
       SessionError(
           SessionError::SubscriptionNotFound{proto::Name::from_strings("org", "ns", "stranger")})
           .text()},
      {"session type unspecified",
       {.type = proto::SessionType::Unspecified},
       SessionError(SessionError::SessionTypeUnknown{proto::SessionType::Unspecified}).text()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(deliver(join(c.join)), c.error);
    EXPECT_EQ(layer_->num_sessions(), 0u);
    EXPECT_EQ(*seen_, 0);
  }
}

TEST_F(LayerTest, WithoutRequireMlsAPlainJoinRequestIsTaken) {
  start(false);
  EXPECT_EQ(deliver(join({.mls = false, .sign = false})), "ok");
  EXPECT_EQ(layer_->num_sessions(), 1u);
}

TEST_F(LayerTest, ParkedSessionsAreBounded) {
  start(true);
  for (std::uint32_t i = 0; i < kMaxPendingSessions; ++i)
    ASSERT_EQ(deliver(join({.session_id = 100 + i})), "ok") << i;
  EXPECT_EQ(deliver(join({.session_id = 99})),
            SessionError(SessionError::NewSessionSendFailed{}).text());
  EXPECT_EQ(layer_->num_sessions(), kMaxPendingSessions);
}

TEST_F(LayerTest, ParkedSessionsAreReleasedWhenTheyEndOrTheirWelcomeIsLate) {
  // 300 join requests that no welcome follows: any peer with a valid token could send them.
  start(true);
  const std::string refused = SessionError(SessionError::NewSessionSendFailed{}).text();
  std::size_t taken = 0;
  for (std::uint32_t i = 0; i < 300; ++i)
    if (deliver(join({.session_id = 100 + i})) == "ok") ++taken;
  EXPECT_EQ(taken, kMaxPendingSessions);
  EXPECT_EQ(deliver(join({.session_id = 1})), refused);

  // A parked session that ends frees its place.
  ASSERT_TRUE(layer_->remove_session(100).has_value());
  clock_.run_until_idle();
  EXPECT_EQ(deliver(join({.session_id = 2})), "ok");
  EXPECT_EQ(deliver(join({.session_id = 3})), refused);

  // Past the wait for a welcome (1 s retries, 3 of them: the minute's floor), the late sessions
  // are closed and invitations are taken again, each still handed over by its welcome.
  clock_.advance(kMinWelcomeWait - 1s);
  EXPECT_EQ(deliver(join({.session_id = 3})), refused);
  clock_.advance(1s);
  EXPECT_EQ(deliver(join({.session_id = 4})), "ok");
  EXPECT_EQ(layer_->num_pending_sessions(), 1u);
  clock_.advance(1s);
  EXPECT_EQ(layer_->num_sessions(), 1u);  // the late ones were closed
  ASSERT_EQ(deliver(welcome(4)), "ok");
  auto notice = notices_->try_recv();
  ASSERT_TRUE(notice.has_value() && notice->has_value());
  EXPECT_EQ((*notice)->session_id(), 4u);
  EXPECT_EQ(layer_->num_pending_sessions(), 0u);
}

TEST_F(LayerTest, DiscoveryTasksAreCappedAndTheExcessCounted) {
  start(true, /*stall_verifier=*/true);
  for (std::uint32_t i = 0; i < kMaxDiscoveryTasks + 3; ++i)
    ASSERT_EQ(deliver(discovery(1000 + i)), "ok");
  EXPECT_EQ(layer_->num_discovery_tasks(), kMaxDiscoveryTasks);
  EXPECT_EQ(layer_->num_discovery_dropped(), 3u);
  EXPECT_EQ(layer_->num_sessions(), 0u);  // discovery never creates a session
  // TearDown's shutdown ends the stalled tasks within its grace.
}

TEST_F(LayerTest, DiscoveryIsAnsweredAfterVerification) {
  start(true);
  ASSERT_EQ(deliver(discovery(55)), "ok");
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  const auto& reply = out[0];
  EXPECT_EQ(reply.get_session_message_type(), proto::SessionMessageType::DiscoveryReply);
  EXPECT_EQ(reply.get_session_header().session_id, 55u);
  EXPECT_TRUE(reply.get_kova_header().e2e_header_sig.has_value());
  EXPECT_EQ(reply.get_forward_to(), std::optional<std::uint64_t>(3));  // back where it came from
  // An unsigned request is dropped.
  auto unsigned_request = discovery(56);
  unsigned_request.get_kova_header_mut().e2e_header_sig.reset();
  ASSERT_EQ(deliver(unsigned_request), "ok");
  EXPECT_EQ(layer_->num_discovery_tasks(), 0u);
}

// A caller the verifier refuses learns nothing, and the listener's log names it once, not once
// per retransmission: again only after the memory of its report has expired.
TEST_F(LayerTest, ARefusedCallerIsLoggedOncePerExpiry) {
  start(true);
  log::ScopedCapture capture;
  auto refused = [&](std::uint32_t session_id, const std::string& from) {
    auto request = discovery(session_id, from);
    request.get_kova_header_mut().e2e_header_sig.reset();
    return request;
  };
  auto reports_of = [&](const std::string& from) {
    std::size_t n = 0;
    for (const auto& e : capture.events())
      if (e.message == "refused a caller: identity verification failed" &&
          e.field("caller") == name_of(from).to_string()) {
        EXPECT_EQ(e.level, log::Level::Warn);
        EXPECT_TRUE(e.field("error").has_value());
        ++n;
      }
    return n;
  };
  // One command's invitation: the first request and its ten retransmissions, a second apart.
  for (int i = 0; i < 11; ++i) {
    ASSERT_EQ(deliver(refused(60, "outsider")), "ok");
    clock_.advance(1s);
  }
  EXPECT_EQ(reports_of("outsider"), 1u);
  ASSERT_EQ(deliver(refused(61, "another")), "ok");
  EXPECT_EQ(reports_of("another"), 1u);
  EXPECT_TRUE(sent().empty());  // nothing goes back to either
  clock_.advance(kRefusedCallerExpiry);
  ASSERT_EQ(deliver(refused(62, "outsider")), "ok");
  EXPECT_EQ(reports_of("outsider"), 2u);
}

TEST(RefusedCallers, RemembersABoundedNumberForALimitedTime) {
  const rt::TimePoint t0{};
  RefusedCallers callers(2, 10s);
  EXPECT_TRUE(callers.first_report("a", t0));
  EXPECT_FALSE(callers.first_report("a", t0 + 9s));
  EXPECT_TRUE(callers.first_report("a", t0 + 10s));  // expired: reported again
  EXPECT_TRUE(callers.first_report("b", t0 + 11s));
  // Full: the oldest report ("a", at 10 s) makes room for "c".
  EXPECT_TRUE(callers.first_report("c", t0 + 12s));
  EXPECT_EQ(callers.size(), 2u);
  EXPECT_FALSE(callers.first_report("b", t0 + 13s));
  EXPECT_FALSE(callers.first_report("c", t0 + 13s));
  EXPECT_TRUE(callers.first_report("a", t0 + 13s));
  // Full again, with both past their expiry: both go, and the newcomer is the only one left.
  EXPECT_TRUE(callers.first_report("d", t0 + 30s));
  EXPECT_EQ(callers.size(), 1u);
}

TEST_F(LayerTest, DispatchNeverWaitsOnAFullSession) {
  start(true);
  SessionConfig config;
  config.session_type = proto::SessionType::PointToPoint;
  auto handle = layer_->insert_session(config, name_of("me"), name_of("peer"), name_of("peer"), 9);
  ASSERT_TRUE(handle.has_value());
  clock_.run_until_idle();  // the session's loop now waits for commands
  // Warnings only: with the layer's spans on, its dispatch would run apart from its caller,
  // giving the session's loop turns that this test keeps from it.
  log::ScopedCapture capture(log::Filter::from_spec("warn", nullptr));
  // All in one coroutine: the session's loop gets no turn, its channel fills up. Then two error
  // notices from the fabric find the channel full.
  std::optional<std::size_t> first_refused;
  std::string error;
  std::vector<std::string> notices;
  rt::block_on(ctx_, [&]() -> asio::awaitable<void> {
    for (std::size_t i = 0; i < kSessionChannelCapacity + 8 && !first_refused; ++i) {
      proto::Message m =
          testing::data_message(name_of("peer"), name_of("me"), static_cast<std::uint32_t>(i + 1),
                                "x", proto::SessionType::PointToPoint, 9);
      auto handling = layer_->handle_message_from_kova(std::move(m));
      auto r = co_await std::move(handling);
      if (!r) {
        first_refused = i;
        error = r.error().text();
      }
    }
    for (std::uint32_t message_id = 1; message_id <= 2; ++message_id) {
      ErrorPayload failure{"link gone", MessageContext{message_id, 9, 1}};
      auto handling = layer_->handle_error_from_kova(SessionError{
          SessionError::KovaSendFailure{std::make_shared<const ErrorPayload>(failure)}});
      auto r = co_await std::move(handling);
      notices.push_back(r ? "accepted" : r.error().text());
    }
  }());
  ASSERT_TRUE(first_refused.has_value());
  EXPECT_GE(*first_refused, kSessionChannelCapacity);
  EXPECT_EQ(error, SessionError(SessionError::SessionControllerSendFailed{}).text());
  auto told = handle->rx.try_recv();
  ASSERT_TRUE(told.has_value());
  ASSERT_FALSE(told->has_value());
  EXPECT_EQ(told->error().text(), error);
  // The notices are refused as the data was, and each one dropped is logged with the session
  // and how many it has lost.
  EXPECT_EQ(notices, std::vector<std::string>(2, error));
  std::vector<std::string> dropped;
  for (const auto& e : capture.events()) {
    if (e.message != "session channel full, error notice from KOVA dropped") continue;
    EXPECT_EQ(e.level, log::Level::Warn);
    EXPECT_EQ(e.field("session_id"), std::optional<std::string>("9"));
    dropped.push_back(e.field("dropped").value_or(""));
  }
  EXPECT_EQ(dropped, (std::vector<std::string>{"1", "2"}));
}

// What never waits is routed at once, the same way handle_message_from_kova routes it; a
// welcome that tells the application of its session and a join request for a new session are
// left, untouched, for handle_message_from_kova.
TEST_F(LayerTest, HandleMessageNowRoutesWhatNeverWaits) {
  start(true);
  ASSERT_EQ(deliver(join({})), "ok");  // session 7, parked until its welcome
  ASSERT_EQ(*seen_, 1);
  auto data = [](std::uint32_t session_id) {
    return testing::data_message(name_of("peer"), name_of("me"), 5, "x",
                                 proto::SessionType::PointToPoint, session_id);
  };
  auto not_published =
      proto::MessageBuilder().source(name_of("peer")).destination(name_of("me")).build_subscribe();
  ASSERT_TRUE(not_published.has_value());
  const struct {
    const char* what;
    proto::Message message;
    std::optional<std::string> now;  // nullopt: left for handle_message_from_kova
    int reaches_role;
  } kCases[] = {
      {"data of a known session", data(7), "ok", 1},
      {"data of no session", data(8), "ok", 0},
      {"not a publication", *not_published, "ok", 0},
      {"a join request for a new session", join({.session_id = 9}), std::nullopt, 0},
      {"a welcome of a known session", welcome(7), std::nullopt, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    proto::Message m = c.message;
    const int seen_before = *seen_;
    auto r = layer_->handle_message_now(m);
    clock_.run_until_idle();
    if (!c.now) {
      EXPECT_FALSE(r.has_value());
      EXPECT_EQ(proto::to_text(m), proto::to_text(c.message)) << "the message was touched";
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->has_value() ? "ok" : r->error().text(), *c.now);
    }
    EXPECT_EQ(*seen_ - seen_before, c.reaches_role);
  }
  // What was left goes on through handle_message_from_kova: the welcome hands the session over.
  EXPECT_EQ(layer_->num_sessions(), 1u);
  ASSERT_EQ(deliver(welcome(7)), "ok");
  auto notice = notices_->try_recv();
  ASSERT_TRUE(notice.has_value());
  ASSERT_TRUE(notice->has_value());
  EXPECT_EQ((*notice)->session_id(), 7u);
}

// A session that takes itself out of the pool as it closes is asked out again when its loop
// ends: a normal close, which warns of nothing and leaves the pool empty.
TEST_F(LayerTest, ASessionThatLeftThePoolEndsQuietly) {
  roles_leave_pool_ = true;
  start(true);
  log::ScopedCapture capture;
  SessionConfig config;
  config.session_type = proto::SessionType::PointToPoint;
  auto handle = layer_->insert_session(config, name_of("me"), name_of("peer"), name_of("peer"), 9);
  ASSERT_TRUE(handle.has_value());
  clock_.run_until_idle();
  auto controller = handle->controller.lock();
  ASSERT_TRUE(controller);
  CommandSender commands = controller->tx_session();
  ASSERT_TRUE(commands.try_send(SessionMessage::StartDrain{1s}).has_value());
  controller.reset();
  clock_.run_until_idle();
  EXPECT_EQ(layer_->num_sessions(), 0u);
  EXPECT_EQ(capture.count(log::Level::Debug, "requested to delete unknown session"), 1u);
  for (const auto& e : capture.events()) EXPECT_GT(e.level, log::Level::Warn) << e.message;
}

}  // namespace
}  // namespace parlanx::fabric::session
