#include "fabric/service/app.h"

#include "fabric/datapath/link.h"
#include "fabric/proto/builder.h"
#include "fabric/service/app_identity.h"
#include "fabric/session/app_pump.h"
#include "fabric/session/session_moderator.h"
#include "fabric/session/session_participant.h"
#include "log/log.h"
#include "rt/span.h"

namespace parlanx::fabric::service {

namespace asio = boost::asio;

struct App::Private {};

App::App(Private, session::AppPart part, std::uint64_t conn_id, asio::any_io_executor ex,
         rt::Clock& clock, std::shared_ptr<LinkStates> links)
    : name_(std::move(part.local_name)),
      service_id_(std::move(part.service_id)),
      layer_(std::move(part.layer)),
      token_(std::move(part.token)),
      subscriptions_(std::move(part.subscription_manager)),
      conn_id_(conn_id),
      executor_(std::move(ex)),
      clock_(clock),
      links_(std::move(links)) {}

App::~App() {
  token_.cancel();
}

ServiceResult<App::Created> App::create(std::shared_ptr<datapath::MessageProcessor> processor,
                                        std::string service_id, const proto::Name& name,
                                        std::shared_ptr<auth::AuthProvider> provider,
                                        std::shared_ptr<const auth::AuthVerifier> verifier,
                                        session::SessionDirection direction,
                                        std::optional<session::StoreSettings> persistence,
                                        bool mls_flag, session::LayerOptions options,
                                        std::shared_ptr<LinkStates> links) {
  log::debug(kServiceTarget, "creating app",
             {{"app_name", name.to_string()}, {"persistence", persistence.has_value()}});
  // The loop watches the processor's drain only to tell its shutdown from a lost connection:
  // it keeps no share that would hold the drain open.
  auto drain = processor->drain_handles();
  if (!drain) return std::unexpected(ServiceError::datapath(std::move(drain.error())));
  rt::DrainSignal processor_drain = std::move(drain->signal);
  drain->hold.release();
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
  session::AppPump loop{
      part.local_name, part.subscription_manager, std::move(local->from_datapath), part.token,
      part.layer,      std::move(notify_tx),      std::move(processor_drain)};
  // The loop runs inside its span, a child of the span the app is created in.
  auto span = std::make_shared<const log::Span>(
      log::Level::Info, kAppTarget, "process_messages",
      log::Fields{{"app", name.to_string()}, {"service_id", service_id}});
  processor->spawn(rt::in_span(std::move(span), session::run_app_pump(std::move(loop))),
                   "process_messages");
  auto app = std::make_shared<App>(Private{}, std::move(part), local->conn_id,
                                   processor->executor(), clock, std::move(links));
  return Created{std::move(app), std::move(notify_rx)};
}

std::optional<rt::WatchReceiver<bool>> App::link_state(std::uint64_t conn) const {
  if (!links_) return std::nullopt;
  return links_->watch(conn);
}

asio::awaitable<ServiceResult<void>> App::send_message(proto::Message message) const {
  auto token = layer_->provider()->get_token();
  if (!token)
    co_return std::unexpected(ServiceError::from_session(
        session::SessionError{session::SessionError::Auth{std::move(token.error())}}));
  message.get_kova_header_mut().identity = *std::move(token);
  // With room in the processor's queue the message goes in at once, through the application's
  // own writer (no copy of it, and of its reference count, per message); only a full queue
  // makes the publisher wait, in the queue's own waiting send on a writer of its own. The
  // queue holds items in boxes: the message moves once, straight into the box it is queued in.
  // A message that came over no wire counts at its outbound weight, as the queue's own
  // send_message counts it: its encoding is measured once, by the writer of the link it
  // leaves on.
  const std::size_t len = datapath::outbound_weight(message);
  datapath::BoxedInbound item = std::make_unique<datapath::InboundItem>(std::move(message));
  if (subscriptions_.kova_tx().try_send_boxed(item, len)) co_return ServiceResult<void>{};
  datapath::InboundWriter tx = subscriptions_.kova_tx();
  auto sending = tx.send_boxed(std::move(item), len);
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
  if (subscribe)
    co_return std::unexpected(ServiceError::SubscriptionError{std::move(acked.error())});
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
    log::warn(kAppTarget, "no subscription_id found, skipping unsubscribe",
              {{"name", name.to_string()}});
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
  auto creating =
      layer_->create_session(std::move(config), name_, std::move(destination), session_id);
  co_return co_await std::move(creating);
}

}  // namespace parlanx::fabric::service
