#pragma once
// App: a local application of a fabric service. It is attached to the service's message
// processor as a local connection, owns its session layer, and has one message loop
// (process_messages) that reads everything the processor delivers to it: publications go to the
// session layer, subscription acknowledgements to its subscription manager, datapath errors to
// the session they concern; the loop subscribes the app's own name once at start and ends when
// the App is dropped or the processor closes the connection.
//
//   App::create(...)            registers the local connection, builds the layer, starts the loop
//   subscribe / unsubscribe     a name towards a connection, waiting for the acknowledgement
//   set_route                   a route to a name over a connection, acknowledged
//   send_message                a message into the datapath, with a fresh identity token
//   create_session              a session of the app's layer
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "fabric/auth/auth_provider.h"
#include "fabric/datapath/message_processor.h"
#include "fabric/proto/messages.h"
#include "fabric/service/error.h"
#include "fabric/service/link_states.h"
#include "fabric/session/app_pump.h"
#include "fabric/session/session_layer.h"
#include "rt/cancellation.h"
#include "rt/channel.h"

namespace parlanx::fabric::service {

inline constexpr std::string_view kAppTarget = session::kAppPumpTarget;
inline constexpr std::string_view kServiceTarget = "kova_service::service";
/// The application channel's capacity.
inline constexpr std::size_t kAppChannelCapacity = 128;

using session::session_message_type_name;

class App {
 public:
  struct Created;
  /// create attaches a new application to `processor` (DataPathError when the local connection
  /// cannot be registered; nothing is left behind) and starts its loop in the processor's task
  /// set. The receiver is the application channel (new sessions, or session errors).
  static ServiceResult<Created> create(std::shared_ptr<datapath::MessageProcessor> processor,
                                       std::string service_id, const proto::Name& name,
                                       std::shared_ptr<auth::AuthProvider> provider,
                                       std::shared_ptr<const auth::AuthVerifier> verifier,
                                       session::SessionDirection direction,
                                       std::optional<session::StoreSettings> persistence,
                                       bool mls_flag, session::LayerOptions options = {},
                                       std::shared_ptr<LinkStates> links = nullptr);
  /// Dropping the App cancels its token, which ends its loop.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const proto::Name& name() const { return name_; }
  const std::string& service_id() const { return service_id_; }
  const std::shared_ptr<session::SessionLayer>& session_layer() const { return layer_; }
  const session::SubscriptionManager& subscription_manager() const { return subscriptions_; }
  std::uint64_t conn_id() const { return conn_id_; }
  /// The executor of the processor the app is attached to, and the clock of its timers.
  const boost::asio::any_io_executor& executor() const { return executor_; }
  rt::Clock& clock() const { return clock_; }
  /// link_state: whether the service's client link under `conn` is up; nullopt for an app
  /// created without the service's link states.
  std::optional<rt::WatchReceiver<bool>> link_state(std::uint64_t conn) const;

  /// subscribe: a Subscribe of `name` (with the layer's app identifier) towards `conn`, then
  /// the acknowledgement within 10 s (SubscriptionError otherwise); recorded on success.
  boost::asio::awaitable<ServiceResult<void>> subscribe(const proto::Name& name,
                                                        std::optional<std::uint64_t> conn) const;
  /// unsubscribe: the recorded subscription of `name` withdrawn (success with a warning when
  /// there is none); the record is restored when the unsubscription fails.
  boost::asio::awaitable<ServiceResult<void>> unsubscribe(const proto::Name& name,
                                                          std::optional<std::uint64_t> conn) const;
  /// set_route: a Subscribe of `name` received from `conn`, acknowledged within 10 s.
  boost::asio::awaitable<ServiceResult<void>> set_route(const proto::Name& name,
                                                        std::uint64_t conn) const;
  /// send_message stamps a fresh identity token and hands `message` to the datapath, waiting
  /// for room ("error in session" without a token, "error sending message: channel closed").
  boost::asio::awaitable<ServiceResult<void>> send_message(proto::Message message) const;
  boost::asio::awaitable<
      session::SessionResult<std::pair<session::AppSessionHandle, session::CompletionHandle>>>
  create_session(session::SessionConfig config, proto::Name destination,
                 std::optional<std::uint32_t> session_id) const;

  struct Private;
  App(Private, session::AppPart part, std::uint64_t conn_id, boost::asio::any_io_executor ex,
      rt::Clock& clock, std::shared_ptr<LinkStates> links);

 private:
  boost::asio::awaitable<ServiceResult<void>> acknowledged(proto::Message message,
                                                           std::uint64_t subscription_id,
                                                           session::AckWaiter waiter,
                                                           bool subscribe) const;

  proto::Name name_;
  std::string service_id_;
  std::shared_ptr<session::SessionLayer> layer_;
  rt::CancellationToken token_;
  session::SubscriptionManager subscriptions_;
  std::uint64_t conn_id_;
  boost::asio::any_io_executor executor_;
  rt::Clock& clock_;
  std::shared_ptr<LinkStates> links_;
};

struct App::Created {
  std::shared_ptr<App> app;
  rt::Receiver<session::AppNotice> notices;
};

}  // namespace parlanx::fabric::service
