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
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "fabric/datapath/message_processor.h"
#include "fabric/proto/messages.h"
#include "fabric/session/session_layer.h"
#include "rt/channel.h"

namespace parlanx::fabric::session::testing {

/// Sees each message bound for the layer; false keeps it from the layer.
using DeliverNow = std::function<bool(const proto::Message&)>;

inline boost::asio::awaitable<void> pump_to_layer(rt::Receiver<datapath::ResponseItem> rx,
                                                  std::shared_ptr<SessionLayer> layer,
                                                  DeliverNow deliver_now = {}) {
  for (;;) {
    auto receiving = rx.recv();
    auto item = co_await std::move(receiving);
    if (!item) co_return;
    if (!item->has_value()) continue;
    proto::Message& m = **item;  // handed on from where it was received
    if (auto* ack = std::get_if<proto::SubscriptionAck>(&m.message_type)) {
      layer->subscription_manager().on_subscription_ack(*ack);
      continue;
    }
    if (deliver_now && !deliver_now(m)) continue;
    auto handling = layer->handle_message_from_kova(std::move(m));
    (void)co_await std::move(handling);
  }
}

}  // namespace parlanx::fabric::session::testing
