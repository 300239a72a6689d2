// An application on one message processor: its loop's start and ends (the self-subscription
// confirmed, the App dropped, the processor closing the connection), and the failures of
// subscribe, unsubscribe and send.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fabric/proto/builder.h"
#include "log/capture.h"
#include "service_fixture.h"

namespace parlanx::fabric::service::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::testing::IoThread;

/// A provider whose tokens fail once `broken` is set.
class BreakableProvider final : public auth::AuthProvider {
 public:
  explicit BreakableProvider(std::shared_ptr<auth::AuthProvider> inner)
      : inner_(std::move(inner)) {}
  auth::AuthResult<std::string> get_id() const override { return inner_->get_id(); }
  auth::AuthResult<std::string> get_token() const override {
    if (broken) return std::unexpected(auth::AuthError::TokenInvalid{});
    return inner_->get_token();
  }
  bool has_signing_keys() const override { return inner_->has_signing_keys(); }
  auth::AuthResult<auth::SigningKeyPair> signing_keys() const override {
    return inner_->signing_keys();
  }
  auth::AuthResult<void> install_signing_keys(auth::SigningKeyPair keys) override {
    return inner_->install_signing_keys(std::move(keys));
  }
  std::optional<auth::ExportedIdentity> export_identity() const override {
    return inner_->export_identity();
  }
  auth::AuthResult<std::shared_ptr<auth::AuthProvider>> with_exported_identity(
      const auth::ExportedIdentity& identity) const override {
    return inner_->with_exported_identity(identity);
  }
  std::atomic<bool> broken{false};

 private:
  std::shared_ptr<auth::AuthProvider> inner_;
};

class AppTest : public ::testing::Test {
 protected:
  AppTest() {
    auto s = Service::create(io_.executor(), "node", ServiceConfiguration::default_config());
    service_ = *s;
  }
  ~AppTest() override {
    if (service_) (void)run_op(io_, service_->shutdown());
  }
  App::Created make_app(const proto::Name& name,
                        std::shared_ptr<BreakableProvider>* provider = nullptr) {
    auth::AppAuth a = app_auth(io_, name.to_string());
    auto p = std::make_shared<BreakableProvider>(a.provider);
    if (provider) *provider = p;
    auto created = io_.run([&]() -> asio::awaitable<std::optional<App::Created>> {
      auto c = service_->create_app(name, p, a.verifier, session::SessionDirection::Bidirectional);
      if (!c) co_return std::nullopt;
      co_return std::move(*c);
    }());
    if (!created) std::abort();
    return std::move(*created);
  }
  std::optional<session::AppNotice> next_notice(rt::Receiver<session::AppNotice>& rx) {
    return io_.run([&]() -> asio::awaitable<std::optional<session::AppNotice>> {
      auto receiving = rx.recv();
      auto sleeping = rt::system_clock().sleep(std::chrono::seconds(10));
      auto ev = co_await rt::select(std::move(receiving), std::move(sleeping));
      if (std::holds_alternative<rt::Elapsed>(ev)) co_return std::nullopt;
      co_return std::move(std::get<rt::Received<session::AppNotice>>(ev).value);
    }());
  }

  /// expect_told_closed: the application's next notice says that its connection closed.
  void expect_told_closed(rt::Receiver<session::AppNotice>& rx) {
    auto notice = next_notice(rx);
    ASSERT_TRUE(notice.has_value());
    ASSERT_FALSE(notice->has_value());
    EXPECT_EQ(notice->error().text(), "KOVA channel closed");
  }

  static constexpr std::string_view kClosedLine =
      "kova channel closed, stopping message processing loop";
  IoThread io_;
  std::shared_ptr<Service> service_;
};

TEST_F(AppTest, TheLoopConfirmsItsNameAndEndsWhenTheAppIsDropped) {
  log::ScopedCapture capture;
  App::Created created = make_app(agent("alice"));
  EXPECT_EQ(created.app->service_id(), "kova/node");
  ASSERT_TRUE(eventually([&] {
    return capture.count(log::Level::Debug, "initial self-subscription confirmed") == 1;
  }));
  EXPECT_EQ(capture.count(log::Level::Debug, "starting message processing loop"), 1u);
  created.app.reset();
  ASSERT_TRUE(eventually(
      [&] { return capture.count(log::Level::Debug, "message processing loop cancelled") == 1; }));
  // A cancellation is not reported to the application.
  EXPECT_FALSE(created.notices.try_recv().has_value());
}

TEST_F(AppTest, TheApplicationIsToldWhenTheProcessorClosesItsConnection) {
  log::ScopedCapture capture;
  App::Created created = make_app(agent("alice"));
  ASSERT_TRUE(run_op(io_, service_->shutdown()).has_value());
  service_.reset();
  expect_told_closed(created.notices);
  // The service's shutdown closes the connection on purpose: the end of a normal run.
  EXPECT_EQ(capture.count(log::Level::Debug, kClosedLine), 1u);
  EXPECT_EQ(capture.count(log::Level::Error, kClosedLine), 0u);
  // Nothing reaches the datapath any more: the send fails and the waiter is withdrawn.
  auto sub = run_op(io_, created.app->subscribe(agent("bob"), std::nullopt));
  ASSERT_FALSE(sub.has_value());
  EXPECT_EQ(sub.error().text(), "error sending message: channel closed");
  EXPECT_EQ(capture.count(log::Level::Error, "error sending message"), 1u);
  EXPECT_EQ(created.app->subscription_manager().num_waiters(), 0u);
}

// A connection the processor closes while it goes on running cuts the application off: an
// error, told to the application too.
TEST_F(AppTest, AConnectionClosedWhileTheProcessorRunsIsAnError) {
  log::ScopedCapture capture;
  App::Created created = make_app(agent("alice"));
  ASSERT_TRUE(eventually([&] {
    return capture.count(log::Level::Debug, "initial self-subscription confirmed") == 1;
  }));
  // A local connection has no client settings to give back; it is closed all the same.
  (void)service_->processor()->disconnect(created.app->conn_id());
  expect_told_closed(created.notices);
  EXPECT_EQ(capture.count(log::Level::Error, kClosedLine), 1u);
}

TEST_F(AppTest, SubscriptionsNeedATokenAndSurviveAFailedUnsubscribe) {
  std::shared_ptr<BreakableProvider> provider;
  App::Created created = make_app(agent("alice"), &provider);
  const proto::Name bob = agent("bob");
  ASSERT_TRUE(run_op(io_, created.app->subscribe(bob, std::nullopt)).has_value());
  provider->broken = true;
  for (bool subscribe : {true, false}) {
    SCOPED_TRACE(subscribe);
    auto r = run_op(io_, subscribe ? created.app->subscribe(agent("carol"), std::nullopt)
                                   : created.app->unsubscribe(bob, std::nullopt));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "error in session");
  }
  // The failed unsubscribe kept the record: with tokens again, it goes out and is acknowledged.
  provider->broken = false;
  log::ScopedCapture capture;
  ASSERT_TRUE(run_op(io_, created.app->unsubscribe(bob, std::nullopt)).has_value());
  EXPECT_EQ(capture.count(log::Level::Warn, "no subscription_id found, skipping unsubscribe"), 0u);
  ASSERT_TRUE(run_op(io_, created.app->unsubscribe(bob, std::nullopt)).has_value());
  EXPECT_EQ(capture.count(log::Level::Warn, "no subscription_id found, skipping unsubscribe"), 1u);
}

TEST_F(AppTest, ARouteTheDatapathRefusesFailsWithItsReason) {
  App::Created created = make_app(agent("alice"));
  // A route back into a local application's own connection is refused by the datapath.
  auto r = run_op(io_, created.app->set_route(agent("bob"), created.app->conn_id()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "error sending subscription");
  ASSERT_EQ(r.error().cause_chain().size(), 1u);
  EXPECT_EQ(r.error().cause_chain()[0].substr(0, 26), "ack rejected by datapath: ");
}

// More publications than the processor's queue holds, sent without a pause (the test's one
// thread runs the processor only while the publisher waits): the first ones go straight into
// the queue, the rest wait for room. All of them arrive, in order, each with a token of its own
// that the applications' secret verifies.
TEST_F(AppTest, PublicationsBeyondTheQueueWaitForRoomAndArriveInOrderWithFreshTokens) {
  App::Created created = make_app(agent("alice"));
  const proto::Name to = proto::Name::from_strings("org", "ns", "listener");
  auto processor = service_->processor();
  using Local = std::optional<datapath::LocalConnection>;
  Local sub = io_.run([&]() -> asio::awaitable<Local> {
    auto c = processor->register_local_connection(false);
    if (!c) co_return std::nullopt;
    co_return std::move(*c);
  }());
  ASSERT_TRUE(sub.has_value());
  const int count = static_cast<int>(datapath::kLocalChannelCapacity) + 40;
  std::atomic<bool> subscribed{false};
  auto received = asio::co_spawn(
      io_.io(),
      [&]() -> asio::awaitable<std::vector<proto::Message>> {
        std::vector<proto::Message> got;
        while (got.size() < static_cast<std::size_t>(count)) {
          auto receiving = sub->from_datapath.recv();
          auto item = co_await std::move(receiving);
          if (!item || !item->has_value()) break;
          if (const auto* ack = std::get_if<proto::SubscriptionAck>(&(*item)->message_type))
            subscribed = ack->success;
          if ((*item)->is_publish()) got.push_back(std::move(**item));
        }
        co_return got;
      },
      asio::use_future);
  proto::MessageBuilder s;
  s.source(to).destination(to).subscription_id(1).ttl(8);
  ASSERT_TRUE(io_.run(sub->to_datapath.send_message(*s.build_subscribe())));
  ASSERT_TRUE(eventually([&] { return subscribed.load(); }));

  const bool sent = io_.run([&]() -> asio::awaitable<bool> {
    for (int i = 0; i < count; ++i) {
      proto::MessageBuilder b;
      b.source(created.app->name()).destination(to).fanout(1).ttl(8);
      const std::string text = std::to_string(i);
      b.application_payload("text", proto::Bytes(text.begin(), text.end()));
      auto sending = created.app->send_message(*b.build_publish());
      if (!(co_await std::move(sending))) co_return false;
    }
    co_return true;
  }());
  ASSERT_TRUE(sent);
  ASSERT_EQ(received.wait_for(20s), std::future_status::ready);
  const std::vector<proto::Message> got = received.get();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(count));

  const auth::AppAuth checker = app_auth(io_, "checker");
  std::set<std::string> tokens;
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    const auto& content = got[i].get_payload();
    ASSERT_TRUE(content.has_value());
    const auto* app = std::get_if<proto::ApplicationPayload>(&content->content_type);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(std::string(app->blob.begin(), app->blob.end()), std::to_string(i));
    const std::string& identity = got[i].get_kova_header().identity;
    EXPECT_TRUE(checker.verifier->try_verify(identity).has_value());
    tokens.insert(identity);
  }
  EXPECT_EQ(tokens.size(), static_cast<std::size_t>(count));
}

TEST(SessionMessageTypeName, ProtobufNamesAndUnknownValues) {
  EXPECT_EQ(session_message_type_name(1), "SESSION_MESSAGE_TYPE_MSG");
  EXPECT_EQ(session_message_type_name(20), "SESSION_MESSAGE_TYPE_REJOIN_REPLY");
  EXPECT_EQ(session_message_type_name(25), "SESSION_MESSAGE_TYPE_UNSPECIFIED");
  EXPECT_EQ(session_message_type_name(-1), "SESSION_MESSAGE_TYPE_UNSPECIFIED");
}

}  // namespace
}  // namespace parlanx::fabric::service::testing
