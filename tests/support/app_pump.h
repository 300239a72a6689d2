#pragma once
// pump_to_layer: the test applications' message loop. What a processor delivers to an
// application's local connection goes to its session layer: subscription acknowledgements to its
// subscription manager, every other message to the layer's inbound handler, unless `deliver_now`
// says otherwise (a test that drops, delays or duplicates messages decides there). Datapath
// errors are skipped; the loop ends when the processor closes the connection.
//
// Unlike the service's own loop (fabric/session/app_pump.h), it subscribes nothing and tells the
// application nothing: the tests drive subscriptions and endings themselves.
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "fabric/datapath/message_processor.h"
#include "fabric/proto/messages.h"
#include "fabric/session/session_layer.h"
#include "rt/channel.h"

namespace parlanx::fabric::session::testing {

/// Sees each message bound for the layer; false keeps it from the layer.
using DeliverNow = std::function<bool(const proto::Message&)>;

namespace detail {
/// deliver_item_now hands one item on as far as it goes without waiting: false when `m` still
/// needs the layer's handle_message_from_kova.
inline bool deliver_item_now(datapath::ResponseItem& item, SessionLayer& layer,
                             const DeliverNow& deliver_now) {
  if (!item.has_value()) return true;
  proto::Message& m = *item;  // handed on from where it was received
  if (auto* ack = std::get_if<proto::SubscriptionAck>(&m.message_type)) {
    layer.subscription_manager().on_subscription_ack(*ack);
    return true;
  }
  if (deliver_now && !deliver_now(m)) return true;
  return layer.handle_message_now(m).has_value();
}
}  // namespace detail

inline boost::asio::awaitable<void> pump_to_layer(rt::Receiver<datapath::ResponseItem> rx,
                                                  std::shared_ptr<SessionLayer> layer,
                                                  DeliverNow deliver_now = {}) {
  // A queued item is taken without a wait; the wait lands the next one in `waited`.
  std::optional<datapath::ResponseItem> waited;
  for (;;) {
    datapath::ResponseItem* item = nullptr;
    auto got = rx.try_recv();
    if (got) {
      item = &*got;
    } else {
      if (got.error() == rt::TryRecvError::Closed) co_return;
      waited.reset();
      auto receiving = rx.recv_into(waited);
      if (!co_await std::move(receiving)) co_return;
      item = &*waited;
    }
    if (detail::deliver_item_now(*item, *layer, deliver_now)) continue;
    auto handling = layer->handle_message_from_kova(std::move(**item));
    (void)co_await std::move(handling);
  }
}

}  // namespace parlanx::fabric::session::testing
