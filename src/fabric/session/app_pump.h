#pragma once
// AppPump: what an application's message loop owns, and run_app_pump, the loop. The loop
// subscribes the application's own name once at start, then reads everything the processor
// delivers to the application's local connection: publications go to the session layer,
// subscription acknowledgements to its subscription manager, datapath errors to the session they
// concern. It ends when `cancel` is cancelled or the processor closes the connection (told to
// the application as KovaChannelClosed). A close during the processor's shutdown is the normal
// end of a run; any other close is an error.
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "fabric/datapath/message_processor.h"
#include "fabric/proto/messages.h"
#include "fabric/session/session_layer.h"
#include "fabric/session/subscription_manager.h"
#include "rt/cancellation.h"
#include "rt/channel.h"
#include "rt/drain.h"

namespace parlanx::fabric::session {

/// The log target of the application's loop.
inline constexpr std::string_view kAppPumpTarget = "kova_service::app";

/// session_message_type_name: the protobuf enumerator name of a raw session message type
/// ("SESSION_MESSAGE_TYPE_UNSPECIFIED" outside 0 to 20).
std::string_view session_message_type_name(std::int32_t raw);

/// What the loop owns.
struct AppPump {
  proto::Name app_name;
  SubscriptionManager subscriptions;
  rt::Receiver<datapath::ResponseItem> from_datapath;
  rt::CancellationToken cancel;
  std::shared_ptr<SessionLayer> layer;
  rt::Sender<AppNotice> notify;
  /// The processor's drain: started when the processor shuts down, which closes the
  /// connection on purpose.
  rt::DrainSignal processor_drain;
};

/// run_app_pump runs the application's loop until it is cancelled or the connection closes.
boost::asio::awaitable<void> run_app_pump(AppPump pump);

}  // namespace parlanx::fabric::session
