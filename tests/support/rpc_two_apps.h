#pragma once
// Two applications, alice and bob, each with its own session layer on its own message
// processor, the processors joined by one negotiated in-memory link (header MACs checked), all
// on one io_context. TestApp is the RpcApp over one of them; the RPC layer's timers run on a
// virtual clock. A persistent session is set up by inserting its two ends, one in each layer,
// and announcing the far end on the peer's notification channel: sessions without group
// security, which need no moderator or participant role.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/json/document.h"
#include "fabric/datapath/message_processor.h"
#include "fabric/proto/builder.h"
#include "fabric/rpc/app.h"
#include "fabric/rpc/server.h"
#include "fabric/session/session_layer.h"
#include "rt/clock.h"
#include "rt/spawn.h"
#include "support/app_pump.h"

namespace parlanx::fabric::rpc::testing {

namespace asio = boost::asio;
namespace dp = parlanx::fabric::datapath;

// The given id serves both as identity and as token. There are no MLS keys: has_mls_key_pair says
// so, and the calls that would need them answer MlsNotSupported.
class PlainProvider final : public session::TokenProvider {
 public:
  explicit PlainProvider(std::string id) : id_(std::move(id)) {}
  auth::AuthResult<std::string> get_id() const override { return id_; }
  auth::AuthResult<std::string> get_token() const override { return id_; }
  bool has_mls_key_pair() const override { return false; }
  auth::AuthResult<mls::MlsKeyPair> mls_key_pair() const override {
    return std::unexpected(auth::AuthError::MlsNotSupported{});
  }
  asio::awaitable<auth::AuthResult<void>> install_mls_key_pair(mls::MlsKeyPair) override {
    co_return std::unexpected(auth::AuthError::MlsNotSupported{});
  }
  std::optional<session::ExportedIdentity> export_identity() const override { return std::nullopt; }
  auth::AuthResult<std::shared_ptr<session::TokenProvider>> with_exported_identity(
      const session::ExportedIdentity&) const override {
    return std::unexpected(auth::AuthError::MlsNotSupported{});
  }

 private:
  std::string id_;
};

// Accepts every token and gives an empty JSON object as its claims, so whatever string the other
// side's provider sends will pass.
class PlainVerifier final : public session::TokenVerifier {
 public:
  auth::AuthResult<nlohmann::json> try_get_claims(std::string_view) const override {
    return nlohmann::json::object();
  }
  auth::AuthResult<void> try_verify(std::string_view) const override { return {}; }
  asio::awaitable<auth::AuthResult<void>> verify(std::string) const override {
    co_return auth::AuthResult<void>{};
  }
  asio::awaitable<auth::AuthResult<nlohmann::json>> get_claims(std::string) const override {
    co_return nlohmann::json::object();
  }
};

// A point-to-point role whose peer is known from the start.
class DataRole final : public session::RoleHandler {
 public:
  // The peer is the destination named in the settings; `core` is the session that does the work,
  // and this role only passes calls on to it.
  DataRole(const session::SessionSettings& s, session::Session core)
      : sender_(session::make_controller_sender(s)), core_(std::move(core)), peer_(s.destination) {}
  // The peer goes into the core here, with no discovery or invitation exchange. A refusal by the
  // core fails the init.
  asio::awaitable<session::SessionResult<void>> init() override {
    auto r = core_.add_participant(
        proto::Participant{peer_, proto::ParticipantSettings{true, true}, {}});
    if (!r) co_return std::unexpected(r.error());
    co_return session::SessionResult<void>{};
  }
  bool is_draining() const override { return core_.draining(); }
  asio::awaitable<session::SessionResult<session::SessionOutputBatch>> on_message(
      session::SessionMessage&& command) override {
    // Every command goes straight to the core and its output batch straight back, without
    // suspending in between.
    co_return core_.on_message(std::move(command));
  }
  // Stays empty although init added the peer to core_.
  std::vector<proto::Participant> participants() const override { return {}; }
  // Draining has two stages: is_draining tells that the core has begun, this one that its halves
  // are done.
  bool drain_completed() const override { return core_.halves_drained(); }
  asio::awaitable<session::SessionResult<void>> on_shutdown() override {
    core_.close();
    co_return session::SessionResult<void>{};
  }
  session::ControllerSender& controller_sender() override { return sender_; }

 private:
  session::ControllerSender sender_;
  session::Session core_;
  proto::Name peer_;
};

// Connects to a processor in the same process. The client configuration and cancellation token
// given to dial are not used; the target is fixed at construction.
class MemoryDialer final : public dp::LinkDialer {
 public:
  explicit MemoryDialer(std::shared_ptr<dp::MessageProcessor> target)
      : target_(std::move(target)) {}
  asio::awaitable<dp::DataPathResult<dp::LinkEnds>> dial(const config::ClientConfig&,
                                                         rt::CancellationToken) override {
    // This channel carries the dialer's messages to the target: the target gets the receiving end,
    // the caller the sending end. The other direction is the response stream that
    // accept_open_channel gives back.
    auto [tx, rx] = rt::bounded_channel<proto::Message>(dp::kLinkChannelCapacity);
    auto response = target_->accept_open_channel(dp::inbound_from_messages(std::move(rx)),
                                                 std::nullopt, std::nullopt);
    // A refusal by the target is wrapped as a GrpcError, so the dialing side gets it as a data
    // path error.
    if (!response)
      co_return std::unexpected(dp::DataPathError{dp::DataPathError::GrpcError{response.error()}});
    co_return dp::LinkEnds{dp::inbound_from_responses(std::move(*response)),
                           dp::ClientChannel{std::move(tx)}, std::nullopt, std::nullopt};
  }

 private:
  std::shared_ptr<dp::MessageProcessor> target_;
};

class TestApp final : public RpcApp {
 public:
  // The local connection is registered first because the layer is created with its id and its
  // sender. The notification channel likewise has to exist before the layer, which takes one of
  // its senders.
  TestApp(asio::io_context& io, rt::Clock& clock, std::shared_ptr<dp::MessageProcessor> p,
          proto::Name name)
      : io_(io), clock_(clock), processor_(std::move(p)), name_(std::move(name)) {
    auto conn = processor_->register_local_connection(false);
    EXPECT_TRUE(conn.has_value());
    auto [tx, rx] = rt::bounded_channel<session::AppNotice>(session::kAppNotifyCapacity);
    // A copy is kept here, so that the peer can announce sessions on the same channel the layer
    // sends its notices to; the original is moved into the layer below.
    notify_tx_.emplace(tx);
    source_ = std::make_shared<NotificationSource>(std::move(rx));
    session::LayerOptions options;
    // Both role factories get the same function, so either end of a session runs a DataRole.
    auto role = [](session::SessionSettings s,
                   session::Session core) -> std::unique_ptr<session::RoleHandler> {
      return std::make_unique<DataRole>(s, std::move(core));
    };
    options.roles = session::RoleFactories{role, role};
    layer_ =
        session::SessionLayer::create(
            io.get_executor(), name_, std::make_shared<PlainProvider>(name_.to_string()),
            std::make_shared<PlainVerifier>(), conn->conn_id, conn->to_datapath, std::move(tx),
            session::SessionDirection::Bidirectional, "", std::nullopt, false, std::move(options))
            .layer;
    // Carries what arrives from the processor on to the layer. It is detached and makes progress
    // only while the io_context runs.
    asio::co_spawn(io, session::testing::pump_to_layer(std::move(conn->from_datapath), layer_),
                   asio::detached);
  }

  const proto::Name& name() const override { return name_; }
  asio::any_io_executor executor() const override { return io_.get_executor(); }
  rt::Clock& clock() const override { return clock_; }
  std::shared_ptr<session::SessionLayer> session_layer() const override { return layer_; }
  asio::awaitable<std::expected<void, AppError>> subscribe(const proto::Name&,
                                                           std::optional<std::uint64_t>) override {
    // Counted before the refusal, so refused attempts are included. Nothing is sent: the real
    // subscriptions are made by the fixture's own subscribe.
    ++num_subscribes;
    if (fail_subscribe) co_return std::unexpected(AppError{"subscription refused", {}});
    co_return std::expected<void, AppError>{};
  }
  // Reports success without doing anything, since SetUp has already put the routes in place.
  asio::awaitable<std::expected<void, AppError>> set_route(const proto::Name&,
                                                           std::uint64_t) override {
    co_return std::expected<void, AppError>{};
  }
  // Makes both ends at once instead of letting them negotiate. The far end is always placed in
  // `peer`'s layer, whatever name `remote` holds, so `remote` should be that app's name. The
  // session id suggested by the caller is ignored.
  asio::awaitable<RpcResult<session::AppSessionHandle>> create_persistent_session(
      std::optional<std::uint64_t>, proto::Name remote, proto::SessionType type) override {
    using R = RpcResult<session::AppSessionHandle>;
    ++num_sessions_created;
    // Without a peer there is nowhere to put the far end, so that case fails in the same way as a
    // refusal asked for by the test.
    if (fail_create || !peer)
      co_return R(std::unexpected(
          RpcError::rpc(RpcCode::Unavailable, "Failed to create session: refused by the test")));
    // Both ends share one configuration, with a one-second interval and five retries.
    session::SessionConfig sc;
    sc.session_type = type;
    sc.interval = std::chrono::seconds(1);
    sc.max_retries = 5;
    const std::uint32_t id = next_session_id++;
    // The two calls mirror each other: local and remote names swap places while the id stays the
    // same, which makes them two ends of one session.
    auto mine = layer_->insert_session(sc, name_, remote, remote, id);
    auto theirs = peer->layer_->insert_session(sc, peer->name_, name_, name_, id);
    if (!mine || !theirs)
      co_return R(std::unexpected(RpcError::rpc(RpcCode::Unavailable, "Failed to create session")));
    // Set only once both ends exist, so after a failed attempt it still holds the id of the last
    // session that was made.
    last_session_id = id;
    // Hands the far end to the peer as a notice, so its code meets the session through its
    // NotificationSource. The result of the send is ignored.
    auto announcing = peer->notify_tx_->send(session::AppNotice(std::move(*theirs)));
    (void)co_await std::move(announcing);
    co_return std::move(*mine);
  }
  asio::awaitable<session::SessionResult<void>> invite_participant(
      std::shared_ptr<session::SessionController>, const proto::Name&) override {
    // The sessions here have exactly two ends, so nobody can be invited.
    co_return std::unexpected(session::SessionError::CannotInviteToP2P{});
  }

  std::shared_ptr<NotificationSource> source() const { return source_; }
  // Must not be called after close_notifications, which empties the optional.
  rt::Sender<session::AppNotice>& notify_tx() { return *notify_tx_; }
  // Drops only the sender kept here; the one moved into the layer is not affected.
  void close_notifications() { notify_tx_.reset(); }

  // Not owned. SetUp points the two apps at each other, and the fixture holds both.
  TestApp* peer = nullptr;
  bool fail_subscribe = false;
  bool fail_create = false;
  int num_subscribes = 0;
  int num_sessions_created = 0;
  std::uint32_t last_session_id = 0;
  // Shared by all TestApps, so alice and bob never draw the same id. It is not reset between
  // tests: the first session gets 100, the next 101, and so on through the process.
  static inline std::uint32_t next_session_id = 100;

 private:
  asio::io_context& io_;
  rt::Clock& clock_;
  std::shared_ptr<dp::MessageProcessor> processor_;
  proto::Name name_;
  std::optional<rt::Sender<session::AppNotice>> notify_tx_;
  std::shared_ptr<NotificationSource> source_;
  std::shared_ptr<session::SessionLayer> layer_;
};

// TwoApps: alice (the caller) and bob (the server's app), subscribed and routed both ways.
class TwoApps : public ::testing::Test {
 protected:
  void SetUp() override {
    pa_ = dp::MessageProcessor::create(io_.get_executor(), rt::system_clock(),
                                       dp::ProcessorSettings::defaults("node-a", false));
    pb_ = dp::MessageProcessor::create(io_.get_executor(), rt::system_clock(),
                                       dp::ProcessorSettings::defaults("node-b", false));
    MemoryDialer dialer(pb_);
    config::ClientConfig link;
    link.connection_type = dp::ConnType::Remote;
    link.require_header_mac = true;
    // Gives the connection as alice's processor numbers it; bob's processor has an id of its own
    // for the same link.
    auto a_to_b = rt::block_on(io_, pa_->connect_dataplane_client(dialer, link));
    ASSERT_TRUE(a_to_b.has_value());
    std::optional<std::uint64_t> b_to_a;
    // Bob's side may still be working on the link when the dial returns, so this looks its id up
    // by link id, running the loop for a millisecond at a time, up to 1000 times.
    for (int i = 0; i < 1000 && !b_to_a; ++i) {
      io_.run_for(std::chrono::milliseconds(1));
      b_to_a = pb_->connection_id_by_link_id(link.link_id);
    }
    ASSERT_TRUE(b_to_a.has_value());
    alice_name_ = proto::Name::with_id(proto::Name::from_strings("test", "rpc", "alice"), 1);
    bob_name_ = proto::Name::with_id(proto::Name::from_strings("test", "rpc", "bob"), 2);
    alice_ = std::make_shared<TestApp>(io_, clock_, pa_, alice_name_);
    bob_ = std::make_shared<TestApp>(io_, clock_, pb_, bob_name_);
    alice_->peer = bob_.get();
    bob_->peer = alice_.get();
    // Each app first subscribes its own name locally. The last two calls then route the other
    // app's name over the link, each with the connection id valid in its own processor.
    subscribe(*alice_, alice_name_, std::nullopt);
    subscribe(*bob_, bob_name_, std::nullopt);
    subscribe(*alice_, bob_name_, *a_to_b);
    subscribe(*bob_, alice_name_, *b_to_a);
  }

  void TearDown() override {
    // The session layers go down before the processors that carry their messages, each with a
    // limit of 100 ms.
    rt::block_on(io_, [this]() -> asio::awaitable<void> {
      auto a = alice_->session_layer()->shutdown(std::chrono::milliseconds(100));
      co_await std::move(a);
      auto b = bob_->session_layer()->shutdown(std::chrono::milliseconds(100));
      co_await std::move(b);
      auto c = pa_->shutdown(std::chrono::milliseconds(100));
      co_await std::move(c);
      auto d = pb_->shutdown(std::chrono::milliseconds(100));
      co_await std::move(d);
    }());
  }

  void subscribe(TestApp& a, const proto::Name& name, std::optional<std::uint64_t> via) {
    const auto& m = a.session_layer()->subscription_manager();
    auto ok = rt::block_on(io_, [&]() -> asio::awaitable<bool> {
      // With `via` the name is routed to that connection; without it the name is subscribed on the
      // app's own local connection.
      auto sending =
          via ? m.add_route(name, name, *via) : m.add_subscription(name, name, std::nullopt);
      auto sent = co_await std::move(sending);
      if (!sent) co_return false;
      // The acknowledgement is timed by the system clock, not by the fixture's virtual clock_.
      auto waited =
          session::SubscriptionManager::wait_for_ack(std::move(sent->second), rt::system_clock());
      auto r = co_await std::move(waited);
      // Only an acknowledged local subscription is registered with the layer as an app; a route
      // leads to the other side and has none here.
      if (r && !via) a.session_layer()->add_app(name, sent->first);
      co_return r.has_value();
    }());
    ASSERT_TRUE(ok);
  }

  // spawn runs `task` detached, its result in `out`.
  template <class T>
  void spawn(asio::awaitable<T> task, std::optional<T>& out) {
    // The task starts only when the io_context next runs. `out` is captured by reference and must
    // outlive the task; it stays empty until the task has finished.
    asio::co_spawn(
        io_,
        [&out, t = std::move(task)]() mutable -> asio::awaitable<void> {
          auto running = std::move(t);
          out.emplace(co_await std::move(running));
        },
        asio::detached);
  }

  // settle runs everything ready (message exchanges on the in-memory link included).
  void settle() {
    for (int i = 0; i < 3; ++i) rt::run_until_idle(io_);
  }

  // await runs `op` to its end.
  template <class T>
  T await(asio::awaitable<T> op) {
    std::optional<T> out;
    spawn(std::move(op), out);
    // Gives the operation up to 200 rounds of ready work. clock_ is not advanced here, so an
    // operation that waits for one of its timers needs spawn and a test that moves the clock.
    for (int i = 0; i < 200 && !out; ++i) settle();
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }

  // Declared first, so that it is built before and destroyed after the clock, processors and apps,
  // which all use it.
  asio::io_context io_;
  rt::VirtualClock clock_{io_};
  std::shared_ptr<dp::MessageProcessor> pa_, pb_;
  proto::Name alice_name_, bob_name_;
  std::shared_ptr<TestApp> alice_, bob_;
};

}  // namespace parlanx::fabric::rpc::testing
