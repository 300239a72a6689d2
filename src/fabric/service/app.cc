#include "fabric/service/app.h"

#include <array>

#include "fabric/proto/builder.h"
#include "fabric/service/app_identity.h"
#include "fabric/session/session_moderator.h"
#include "fabric/session/session_participant.h"
#include "log/log.h"
#include "rt/select.h"

namespace parlanx::fabric::service {

namespace asio = boost::asio;

std::string_view session_message_type_name(std::int32_t raw) {
  static constexpr std::array<std::string_view, 21> kNames = {
      "SESSION_MESSAGE_TYPE_UNSPECIFIED",
      "SESSION_MESSAGE_TYPE_MSG",
      "SESSION_MESSAGE_TYPE_MSG_ACK",
      "SESSION_MESSAGE_TYPE_RTX_REQUEST",
      "SESSION_MESSAGE_TYPE_RTX_REPLY",
      "SESSION_MESSAGE_TYPE_DISCOVERY_REQUEST",
      "SESSION_MESSAGE_TYPE_DISCOVERY_REPLY",
      "SESSION_MESSAGE_TYPE_JOIN_REQUEST",
      "SESSION_MESSAGE_TYPE_JOIN_REPLY",
      "SESSION_MESSAGE_TYPE_LEAVE_REQUEST",
      "SESSION_MESSAGE_TYPE_LEAVE_REPLY",
      "SESSION_MESSAGE_TYPE_GROUP_UPDATE",
      "SESSION_MESSAGE_TYPE_GROUP_WELCOME",
      "SESSION_MESSAGE_TYPE_GROUP_CLOSE",
      "SESSION_MESSAGE_TYPE_GROUP_PROPOSAL",
      "SESSION_MESSAGE_TYPE_GROUP_ACK",
      "SESSION_MESSAGE_TYPE_GROUP_NACK",
      "SESSION_MESSAGE_TYPE_HEARTBEAT",
      "SESSION_MESSAGE_TYPE_UPDATE_PARTICIPANT_STATE",
      "SESSION_MESSAGE_TYPE_REJOIN_REQUEST",
      "SESSION_MESSAGE_TYPE_REJOIN_REPLY",
  };
  if (raw < 0 || raw >= static_cast<std::int32_t>(kNames.size())) return kNames[0];
  return kNames[static_cast<std::size_t>(raw)];
}

namespace {

/// What the loop owns.
struct LoopState {
  proto::Name app_name;
  session::SubscriptionManager subscriptions;
  rt::Receiver<datapath::ResponseItem> from_datapath;
  rt::CancellationToken cancel;
  std::shared_ptr<session::SessionLayer> layer;
  rt::Sender<session::AppNotice> notify;
};

/// tell_app puts `error` on the application channel, waiting for room.
asio::awaitable<void> tell_app(rt::Sender<session::AppNotice>& notify, session::SessionError error) {
  auto sending = notify.send(session::AppNotice(std::unexpected(std::move(error))));
  auto sent = co_await std::move(sending);
  if (!sent)
    log::debug(kAppTarget, "failed to send kova channel closed error to application: channel closed");
}

asio::awaitable<void> handle_publish(LoopState& s, proto::Message message) {
  if (log::enabled(log::Level::Trace, kAppTarget)) {
    std::int32_t type = 0;
    std::uint32_t id = 0;
    const auto* publish = std::get_if<proto::Publish>(&message.message_type);
    if (publish && publish->session) {
      type = static_cast<std::int32_t>(publish->session->session_message_type);
      id = publish->session->message_id;
    }
    log::trace(kAppTarget, "received message from KOVA",
               {{"session_message_type", session_message_type_name(type)}, {"id", id}});
  }
  auto handling = s.layer->handle_message_from_kova(std::move(message));
  auto handled = co_await std::move(handling);
  if (handled) co_return;
  if (handled.error().is<session::SessionError::SubscriptionNotFound>()) {
    log::debug(kAppTarget, "session not found, ignoring message");
  } else {
    log::error(kAppTarget, "error handling message", {{"error", handled.error().text()}});
  }
}

asio::awaitable<void> handle_status(LoopState& s, const net::grpc::Status& status) {
  log::debug(kAppTarget, "received error from KOVA", {{"error", status.message}});
  auto payload = session::ErrorPayload::parse(status.message);
  if (!payload) co_return;
  session::SessionError e{session::SessionError::KovaSendFailure{
      std::make_shared<const session::ErrorPayload>(std::move(*payload))}};
  auto handling = s.layer->handle_error_from_kova(std::move(e));
  (void)co_await std::move(handling);
}

/// on_ack_outcome logs the self-subscription's outcome; a failure is also told to the
/// application, which could otherwise not learn that its name receives nothing.
asio::awaitable<void> on_ack_outcome(LoopState& s,
                                     std::optional<session::SubscriptionAckResult> outcome) {
  const std::string app_name = s.app_name.to_string();
  if (outcome && outcome->has_value()) {
    log::debug(kAppTarget, "initial self-subscription confirmed", {{"app_name", app_name}});
    co_return;
  }
  session::AckError cause = session::AckError::ChannelClosed{};
  if (outcome) {
    log::error(kAppTarget, "initial self-subscription failed",
               {{"app_name", app_name}, {"error", outcome->error()}});
    cause = session::AckError::Rejected{outcome->error()};
  } else {
    log::error(kAppTarget, "initial self-subscription ack channel closed", {{"app_name", app_name}});
  }
  (void)s.notify.try_send(session::AppNotice(std::unexpected(
      session::SessionError{session::SessionError::SubscriptionAckFailed{std::move(cause)}})));
}

/// One item from the datapath; false when the loop ends (the channel closed).
asio::awaitable<bool> handle_item(LoopState& s, std::optional<datapath::ResponseItem> item) {
  if (!item) {
    log::error(kAppTarget, "kova channel closed, stopping message processing loop",
               {{"app_name", s.app_name.to_string()}});
    auto telling = tell_app(s.notify, session::SessionError{session::SessionError::KovaChannelClosed{}});
    co_await std::move(telling);
    co_return false;
  }
  if (!item->has_value()) {
    auto handling = handle_status(s, item->error());
    co_await std::move(handling);
    co_return true;
  }
  proto::Message message = std::move(**item);
  log::debug(kAppTarget, "received message in service processing");
  if (std::holds_alternative<proto::Publish>(message.message_type)) {
    auto handling = handle_publish(s, std::move(message));
    co_await std::move(handling);
  } else if (const auto* ack = std::get_if<proto::SubscriptionAck>(&message.message_type)) {
    s.subscriptions.on_subscription_ack(*ack);
  }
  co_return true;
}

asio::awaitable<void> process_messages(LoopState s) {
  log::debug(kAppTarget, "starting message processing loop");
  auto subscribing = s.subscriptions.add_subscription(s.app_name, s.app_name, std::nullopt);
  auto subscribed = co_await std::move(subscribing);
  if (!subscribed) {
    log::error(kAppTarget, "error sending initial subscription",
               {{"app_name", s.app_name.to_string()}, {"error", subscribed.error().text()}});
    (void)s.notify.try_send(session::AppNotice(std::unexpected(session::SessionError{
        session::SessionError::SubscriptionAckFailed{std::move(subscribed.error())}})));
    co_return;
  }
  std::optional<session::AckWaiter> ack(std::move(subscribed->second));
  for (;;) {
    if (ack) {
      auto receiving = s.from_datapath.recv();
      auto acking = ack->recv();
      auto ev = co_await rt::select(std::move(receiving), std::move(acking), s.cancel.cancelled());
      if (std::holds_alternative<rt::Cancelled>(ev)) break;
      if (auto* acked = std::get_if<rt::Received<session::SubscriptionAckResult>>(&ev)) {
        ack.reset();
        auto outcome = std::move(acked->value);
        auto noting = on_ack_outcome(s, std::move(outcome));
        co_await std::move(noting);
        continue;
      }
      auto handling =
          handle_item(s, std::move(std::get<rt::Received<datapath::ResponseItem>>(ev).value));
      if (!co_await std::move(handling)) co_return;
    } else {
      auto receiving = s.from_datapath.recv();
      auto ev = co_await rt::select(std::move(receiving), s.cancel.cancelled());
      if (std::holds_alternative<rt::Cancelled>(ev)) break;
      auto handling =
          handle_item(s, std::move(std::get<rt::Received<datapath::ResponseItem>>(ev).value));
      if (!co_await std::move(handling)) co_return;
    }
  }
  log::debug(kAppTarget, "message processing loop cancelled");
}

}  // namespace

struct App::Private {};

App::App(Private, session::AppPart part, std::uint64_t conn_id, asio::any_io_executor ex,
         rt::Clock& clock)
    : name_(std::move(part.local_name)),
      service_id_(std::move(part.service_id)),
      layer_(std::move(part.layer)),
      token_(std::move(part.token)),
      subscriptions_(std::move(part.subscription_manager)),
      conn_id_(conn_id),
      executor_(std::move(ex)),
      clock_(clock) {}

App::~App() { token_.cancel(); }

ServiceResult<App::Created> App::create(std::shared_ptr<datapath::MessageProcessor> processor,
                                        std::string service_id, const proto::Name& name,
                                        std::shared_ptr<auth::AuthProvider> provider,
                                        std::shared_ptr<const auth::AuthVerifier> verifier,
                                        session::SessionDirection direction,
                                        std::optional<session::StoreSettings> persistence,
                                        bool mls_flag, session::LayerOptions options) {
  log::debug(kServiceTarget, "creating app",
             {{"app_name", name.to_string()}, {"persistence", persistence.has_value()}});
  auto local = processor->register_local_connection(false);
  if (!local) return std::unexpected(ServiceError::datapath(std::move(local.error())));
  auto [notify_tx, notify_rx] = rt::bounded_channel<session::AppNotice>(kAppChannelCapacity);
  if (!options.clock) options.clock = &processor->clock();
  // Without roles of its own the application's sessions take the session layer's moderator
  // (the side that opens) and participant.
  if (!options.roles.moderator) options.roles.moderator = session::make_session_moderator;
  if (!options.roles.participant) options.roles.participant = session::make_session_participant;
  rt::Clock& clock = *options.clock;
  session::AppPart part = session::SessionLayer::create(
      processor->executor(), name, make_token_provider(std::move(provider)),
      make_token_verifier(std::move(verifier)), local->conn_id, local->to_datapath, notify_tx,
      direction, service_id, std::move(persistence), mls_flag, std::move(options));
  LoopState loop{part.local_name, part.subscription_manager, std::move(local->from_datapath),
                 part.token,    part.layer,                std::move(notify_tx)};
  processor->spawn(process_messages(std::move(loop)), "process_messages");
  auto app = std::make_shared<App>(Private{}, std::move(part), local->conn_id,
                                   processor->executor(), clock);
  return Created{std::move(app), std::move(notify_rx)};
}

asio::awaitable<ServiceResult<void>> App::send_message(proto::Message message) const {
  auto token = layer_->provider()->get_token();
  if (!token)
    co_return std::unexpected(ServiceError::from_session(
        session::SessionError{session::SessionError::Auth{std::move(token.error())}}));
  message.get_kova_header_mut().set_identity(*token);
  datapath::InboundWriter tx = subscriptions_.kova_tx();
  auto sending = tx.send_message(std::move(message));
  if (co_await std::move(sending)) co_return ServiceResult<void>{};
  log::error(kAppTarget, "error sending message", {{"error", "channel closed"}});
  co_return std::unexpected(ServiceError::SendError{"channel closed"});
}

asio::awaitable<ServiceResult<void>> App::acknowledged(proto::Message message,
                                                       std::uint64_t subscription_id,
                                                       session::AckWaiter waiter,
                                                       bool subscribe) const {
  auto sending = send_message(std::move(message));
  auto sent = co_await std::move(sending);
  if (!sent) {
    subscriptions_.remove_waiter(subscription_id);
    co_return std::unexpected(std::move(sent.error()));
  }
  auto waiting = session::SubscriptionManager::wait_for_ack(std::move(waiter), clock_);
  auto acked = co_await std::move(waiting);
  if (acked) co_return ServiceResult<void>{};
  if (subscribe) co_return std::unexpected(ServiceError::SubscriptionError{std::move(acked.error())});
  co_return std::unexpected(ServiceError::UnsubscriptionError{std::move(acked.error())});
}

asio::awaitable<ServiceResult<void>> App::subscribe(const proto::Name& name,
                                                    std::optional<std::uint64_t> conn) const {
  log::debug(kAppTarget, "subscribe",
             {{"name", name.to_string()}, {"conn", conn ? std::to_string(*conn) : "None"}});
  proto::Name destination = proto::Name::with_id(name, layer_->identity_id());
  auto [id, waiter] = subscriptions_.new_waiter();
  proto::MessageBuilder b;
  b.source(name_).destination(destination).subscription_id(id).fanout(1).ttl(8);
  if (conn) b.forward_to(*conn);
  auto acking = acknowledged(*b.build_subscribe(), id, std::move(waiter), true);
  auto acked = co_await std::move(acking);
  if (!acked) co_return acked;
  layer_->add_app_name(destination, id);
  co_return ServiceResult<void>{};
}

asio::awaitable<ServiceResult<void>> App::unsubscribe(const proto::Name& name,
                                                      std::optional<std::uint64_t> conn) const {
  log::debug(kAppTarget, "unsubscribe",
             {{"name", name.to_string()}, {"conn", conn ? std::to_string(*conn) : "None"}});
  auto recorded = layer_->remove_app(name);
  if (!recorded) {
    log::warn(kAppTarget, "no subscription_id found, skipping unsubscribe", {{"name", name.to_string()}});
    co_return ServiceResult<void>{};
  }
  // The datapath holds the subscription under the destination it was made with: the name with
  // the app identifier.
  proto::Name destination = proto::Name::with_id(name, layer_->identity_id());
  auto waiter = subscriptions_.register_waiter(*recorded);
  proto::MessageBuilder b;
  b.source(name_).destination(destination).subscription_id(*recorded).fanout(1).ttl(8);
  if (conn) b.forward_to(*conn);
  auto acking = acknowledged(*b.build_unsubscribe(), *recorded, std::move(waiter), false);
  auto acked = co_await std::move(acking);
  // Still subscribed as far as anybody knows: the record stays.
  if (!acked) layer_->add_app_name(destination, *recorded);
  co_return acked;
}

asio::awaitable<ServiceResult<void>> App::set_route(const proto::Name& name,
                                                    std::uint64_t conn) const {
  log::debug(kAppTarget, "set route", {{"name", name.to_string()}, {"conn", conn}});
  auto [id, waiter] = subscriptions_.new_waiter();
  proto::MessageBuilder b;
  b.source(name_).destination(name).subscription_id(id).recv_from(conn).fanout(1).ttl(8);
  auto acking = acknowledged(*b.build_subscribe(), id, std::move(waiter), true);
  co_return co_await std::move(acking);
}

asio::awaitable<
    session::SessionResult<std::pair<session::AppSessionHandle, session::CompletionHandle>>>
App::create_session(session::SessionConfig config, proto::Name destination,
                    std::optional<std::uint32_t> session_id) const {
  auto creating = layer_->create_session(std::move(config), name_, std::move(destination), session_id);
  co_return co_await std::move(creating);
}

}  // namespace parlanx::fabric::service
