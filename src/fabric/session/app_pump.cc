// The loop that feeds an application's messages to its session layer: it reads everything the
// message processor delivers to the application's local connection and hands publications to
// the session layer, subscription acknowledgements to its subscription manager and datapath
// errors to the session they concern.
#include "fabric/session/app_pump.h"

#include "log/log.h"
#include "rt/receive_all.h"
#include "rt/receive_until.h"
#include "rt/select.h"

namespace parlanx::fabric::session {

namespace asio = boost::asio;

std::string_view session_message_type_name(std::int32_t raw) {
  const std::string_view name = proto::protobuf_name(static_cast<proto::SessionMessageType>(raw));
  return name.empty() ? proto::protobuf_name(proto::SessionMessageType{}) : name;
}

namespace {

/// tell_app puts `error` on the application channel, waiting for room.
asio::awaitable<void> tell_app(rt::Sender<AppNotice>& notify, SessionError error) {
  auto sending = notify.send(AppNotice(std::unexpected(std::move(error))));
  auto sent = co_await std::move(sending);
  if (!sent)
    log::debug(kAppPumpTarget,
               "failed to send kova channel closed error to application: channel closed");
}

void trace_publish(const proto::Message& message) {
  if (!log::enabled(log::Level::Trace, kAppPumpTarget)) return;
  std::int32_t type = 0;
  std::uint32_t id = 0;
  const auto* publish = std::get_if<proto::Publish>(&message.message_type);
  if (publish && publish->session) {
    type = static_cast<std::int32_t>(publish->session->session_message_type);
    id = publish->session->message_id;
  }
  log::trace(kAppPumpTarget, "received message from KOVA",
             {{"session_message_type", session_message_type_name(type)}, {"id", id}});
}

void report_handled(const SessionResult<void>& handled) {
  if (handled) return;
  if (handled.error().is<SessionError::SubscriptionNotFound>()) {
    log::debug(kAppPumpTarget, "session not found, ignoring message");
  } else {
    log::error(kAppPumpTarget, "error handling message", {{"error", handled.error().text()}});
  }
}

// handle_publish_waiting: the routing of a publication that may wait (handle_message_now
// left it). The message is lent until the returned awaitable has completed.
asio::awaitable<void> handle_publish_waiting(AppPump& s, proto::Message&& message) {
  auto handling = s.layer->handle_message_from_kova(std::move(message));
  auto handled = co_await std::move(handling);
  report_handled(handled);
}

asio::awaitable<void> handle_status(AppPump& s, const net::grpc::Status& status) {
  log::debug(kAppPumpTarget, "received error from KOVA", {{"error", status.message}});
  auto payload = ErrorPayload::parse(status.message);
  if (!payload) co_return;
  SessionError e{
      SessionError::KovaSendFailure{std::make_shared<const ErrorPayload>(std::move(*payload))}};
  auto handling = s.layer->handle_error_from_kova(std::move(e));
  (void)co_await std::move(handling);
}

/// on_ack_outcome logs the self-subscription's outcome; a failure is also told to the
/// application, which could otherwise not learn that its name receives nothing.
asio::awaitable<void> on_ack_outcome(AppPump& s, std::optional<SubscriptionAckResult> outcome) {
  const std::string app_name = s.app_name.to_string();
  if (outcome && outcome->has_value()) {
    log::debug(kAppPumpTarget, "initial self-subscription confirmed", {{"app_name", app_name}});
    co_return;
  }
  AckError cause = AckError::ChannelClosed{};
  if (outcome) {
    log::error(kAppPumpTarget, "initial self-subscription failed",
               {{"app_name", app_name}, {"error", outcome->error()}});
    cause = AckError::Rejected{outcome->error()};
  } else {
    log::error(kAppPumpTarget, "initial self-subscription ack channel closed",
               {{"app_name", app_name}});
  }
  (void)s.notify.try_send(AppNotice(
      std::unexpected(SessionError{SessionError::SubscriptionAckFailed{std::move(cause)}})));
}

/// handle_item_now handles one item from the datapath as far as it goes without waiting: true
/// once it is done, false for what handle_item_waiting finishes (the item is then untouched;
/// a publication has been logged as received).
bool handle_item_now(AppPump& s, datapath::ResponseItem& item) {
  if (!item.has_value()) return false;
  proto::Message& message = *item;
  log::debug(kAppPumpTarget, "received message in service processing");
  if (std::holds_alternative<proto::Publish>(message.message_type)) {
    trace_publish(message);
    auto handled = s.layer->handle_message_now(message);
    if (!handled) return false;
    report_handled(*handled);
  } else if (const auto* ack = std::get_if<proto::SubscriptionAck>(&message.message_type)) {
    s.subscriptions.on_subscription_ack(*ack);
  }
  return true;
}

/// handle_closed ends the loop on the channel's end, telling the application.
asio::awaitable<void> handle_closed(AppPump& s) {
  // The processor closes every connection when it shuts down: that is the end of a normal run,
  // whereas a connection closed while the processor goes on means the application was cut off.
  const bool expected = s.processor_drain.is_started() || s.cancel.is_cancelled();
  log::event(expected ? log::Level::Debug : log::Level::Error, kAppPumpTarget,
             "kova channel closed, stopping message processing loop",
             {{"app_name", s.app_name.to_string()}});
  auto telling = tell_app(s.notify, SessionError{SessionError::KovaChannelClosed{}});
  co_await std::move(telling);
}

/// handle_item_waiting finishes the item handle_item_now left, lent until the returned
/// awaitable has completed.
asio::awaitable<void> handle_item_waiting(AppPump& s, datapath::ResponseItem&& item) {
  if (!item.has_value()) {
    auto handling = handle_status(s, item.error());
    co_await std::move(handling);
    co_return;
  }
  auto handling = handle_publish_waiting(s, std::move(*item));
  co_await std::move(handling);
}

/// handle_item handles one item from the datapath, lent until the returned awaitable has
/// completed; false when the loop ends (the channel closed).
asio::awaitable<bool> handle_item(AppPump& s, std::optional<datapath::ResponseItem>& item) {
  if (!item) {
    auto closing = handle_closed(s);
    co_await std::move(closing);
    co_return false;
  }
  if (handle_item_now(s, *item)) co_return true;
  auto handling = handle_item_waiting(s, std::move(*item));
  co_await std::move(handling);
  co_return true;
}

}  // namespace

asio::awaitable<void> run_app_pump(AppPump s) {
  log::debug(kAppPumpTarget, "starting message processing loop");
  auto subscribing = s.subscriptions.add_subscription(s.app_name, s.app_name, std::nullopt);
  auto subscribed = co_await std::move(subscribing);
  if (!subscribed) {
    log::error(kAppPumpTarget, "error sending initial subscription",
               {{"app_name", s.app_name.to_string()}, {"error", subscribed.error().text()}});
    (void)s.notify.try_send(AppNotice(std::unexpected(
        SessionError{SessionError::SubscriptionAckFailed{std::move(subscribed.error())}})));
    co_return;
  }
  const std::uint64_t self_id = subscribed->first;
  std::optional<AckWaiter> ack(std::move(subscribed->second));
  // A loop that ends before its self-subscription was answered (the processor shut down first,
  // and its forwarder stops without acknowledging) withdraws the waiter nobody reads any more.
  struct Withdraw {
    const SubscriptionManager& subscriptions;
    const std::optional<AckWaiter>& ack;
    std::uint64_t id;
    ~Withdraw() {
      if (ack) subscriptions.remove_waiter(id);
    }
  } withdraw{s.subscriptions, ack, self_id};
  rt::ReceivedBatch<datapath::ResponseItem> batch(s.from_datapath);
  for (;;) {
    if (ack) {
      auto receiving = s.from_datapath.recv();
      auto acking = ack->recv();
      auto ev = co_await rt::select(std::move(receiving), std::move(acking), s.cancel.cancelled());
      if (std::holds_alternative<rt::Cancelled>(ev)) break;
      if (auto* acked = std::get_if<rt::Received<SubscriptionAckResult>>(&ev)) {
        ack.reset();
        auto outcome = std::move(acked->value);
        auto noting = on_ack_outcome(s, std::move(outcome));
        co_await std::move(noting);
        continue;
      }
      auto& item = std::get<rt::Received<datapath::ResponseItem>>(ev).value;
      auto handling = handle_item(s, item);
      if (!co_await std::move(handling)) co_return;
    } else if (!batch.empty()) {
      // What the last take found queued, in its order; the token is looked at between items.
      if (s.cancel.is_cancelled()) break;
      datapath::ResponseItem& item = batch.front();
      if (!handle_item_now(s, item)) {
        auto handling = handle_item_waiting(s, std::move(item));
        co_await std::move(handling);
      }
      batch.pop_front();
    } else if (!rt::try_receive_all(s.from_datapath, batch)) {
      continue;  // several deliveries queued: all of them taken under one lock
    } else {
      // Nothing queued: one receive that also ends on the token; `item` stays empty once the
      // channel has ended.
      std::optional<datapath::ResponseItem> item;
      auto receiving = rt::receive_until(s.from_datapath, item, s.cancel.cancelled());
      const auto ev = co_await std::move(receiving);
      if (std::holds_alternative<rt::Cancelled>(ev)) break;
      auto handling = handle_item(s, item);
      if (!co_await std::move(handling)) co_return;
    }
  }
  log::debug(kAppPumpTarget, "message processing loop cancelled");
}

}  // namespace parlanx::fabric::session
