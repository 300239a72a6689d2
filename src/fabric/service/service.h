#pragma once
// Service: the fabric node this program embeds. It owns the message processor (the datapath)
// and the settings it was created with; `run` starts the data-plane servers, connects the
// configured clients, starts peer sync and the controller; `connect` and `disconnect` add and
// remove client links; applications attach through create_app.
//
// Ending: shutdown() stops peer sync and the servers, disconnects every client, drains the
// datapath (bounded by the drain timeout, then cancelled) and stops the controller; afterwards
// nothing of the service runs. Dropping a service that was not shut down tears it down without
// waiting: peer sync and servers cancelled, clients disconnected, the datapath's drain started.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "fabric/config/component/component_id.h"
#include "fabric/controller/controller.h"
#include "fabric/datapath/k8s_client.h"
#include "fabric/datapath/k8s_discovery.h"
#include "fabric/datapath/message_processor.h"
#include "fabric/service/app.h"
#include "fabric/service/configuration.h"
#include "fabric/service/error.h"
#include "fabric/service/link_states.h"
#include "rt/cancellation.h"
#include "rt/clock.h"
#include "rt/rw_lock.h"

namespace parlanx::fabric::service {

/// How long the datapath may take to drain at shutdown before what is left is cancelled.
inline constexpr rt::Duration kDrainTimeout = std::chrono::seconds(10);

/// A running data-plane server as the service keeps it: the token that stops it, the address
/// it listens on, and a wait for its end.
struct RunningServer {
  rt::CancellationToken token;
  std::string local_address;
  std::function<boost::asio::awaitable<void>()> ended;
};

/// Starts a WebSocket data-plane server whose accepted WebSockets become links of the
/// processor.
using WebSocketServerStarter =
    std::function<boost::asio::awaitable<std::expected<RunningServer, transport::ConfigError>>(
        const transport::ServerConfig&, std::shared_ptr<datapath::MessageProcessor>,
        rt::DrainSignal)>;

/// dataplane_websocket_server: the datapath's WebSocket data-plane server, its time limits on
/// `clock`.
WebSocketServerStarter dataplane_websocket_server(rt::Clock& clock);

struct ServiceOptions {
  rt::Clock* clock = nullptr;  // null: the system clock
  /// The dialer of client links (null: the fabric transport's, gRPC and WebSocket links with
  /// the processor's per-message limit).
  std::shared_ptr<datapath::LinkDialer> dialer;
  /// The WebSocket data-plane server (empty: dataplane_websocket_server on the service's clock).
  WebSocketServerStarter websocket_server;
  /// The controller's control-stream opener (empty: OpenControlChannel over gRPC).
  controller::StreamOpener control_opener;
  /// The Kubernetes slice watch of peer discovery (empty: the in-cluster API).
  datapath::SliceWatchOpener slice_opener;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  /// create: the identifier ("kova", `name`; an empty name is IdError "id cannot be empty"),
  /// then from_config.
  static ServiceResult<std::shared_ptr<Service>> create(boost::asio::any_io_executor ex,
                                                        std::string_view name,
                                                        ServiceConfiguration config,
                                                        ServiceOptions options = {});
  /// from_config: enforce_pqc of each section copied into its entries (a set one needs
  /// "tls1.3": ControllerError otherwise), then the processor.
  static ServiceResult<std::shared_ptr<Service>> from_config(boost::asio::any_io_executor ex,
                                                             config::component::ComponentId id,
                                                             ServiceConfiguration config,
                                                             ServiceOptions options = {});
  /// with_defaults: the default configuration (no servers, clients or controller).
  static std::shared_ptr<Service> with_defaults(boost::asio::any_io_executor ex,
                                                config::component::ComponentId id,
                                                ServiceOptions options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  /// run: servers in list order, then clients, then peer sync, then the controller.
  /// NoServerOrClient when there is neither a server nor a client.
  boost::asio::awaitable<ServiceResult<void>> run();
  /// run_server starts one data-plane server (gRPC, or WebSocket for ws and wss endpoints) and
  /// files its token under its endpoint; a server it replaces is stopped.
  boost::asio::awaitable<ServiceResult<void>> run_server(const transport::ServerConfig& config);
  /// connect opens a client link to `config.endpoint` (ClientAlreadyConnected when one is
  /// open) and gives its connection id.
  boost::asio::awaitable<ServiceResult<std::uint64_t>> connect(const config::ClientConfig& config);
  /// disconnect closes a client link: DataPathError when the processor refuses, then
  /// ConnectionNotFound or ConnectionIdMismatch from the client table.
  ServiceResult<void> disconnect(std::uint64_t conn_id);
  /// start_peer_sync installs a fresh peer forwarder and starts the discovery task; a running
  /// one is stopped first.
  void start_peer_sync(const PeerDiscoveryConfig& discovery);
  /// shutdown: peer sync, servers, clients, the datapath's drain (DataPathError
  /// AlreadyClosedError the second time), then the controller.
  boost::asio::awaitable<ServiceResult<void>> shutdown();

  /// set_link_state_observer: told when a client link of the service is lost and when its
  /// reconnection brings it back (the link's connection id, up or not). The service keeps the
  /// processor's own observer for itself: the RPC channels of its applications fail their calls
  /// at once when the link they go over is lost.
  void set_link_state_observer(LinkStates::Observer observer);

  /// create_app attaches an application to the processor (App::create), which sees the state
  /// of the service's client links.
  ServiceResult<App::Created> create_app(const proto::Name& name,
                                         std::shared_ptr<auth::AuthProvider> provider,
                                         std::shared_ptr<const auth::AuthVerifier> verifier,
                                         session::SessionDirection direction,
                                         std::optional<session::StoreSettings> persistence = {},
                                         session::LayerOptions options = {});

  const config::component::ComponentId& id() const { return id_; }
  /// id_text: "kova/{name}", or "kova" for an empty name.
  std::string id_text() const;
  const ServiceConfiguration& config() const { return config_; }
  const std::shared_ptr<datapath::MessageProcessor>& processor() const { return processor_; }
  boost::asio::any_io_executor executor() const { return executor_; }
  /// server_address: the bound address of the server started for `endpoint`.
  std::optional<std::string> server_address(const std::string& endpoint) const;
  std::optional<std::uint64_t> client_connection(const std::string& endpoint) const;
  bool has_controller() const;

  struct Private;
  Service(Private, boost::asio::any_io_executor ex, config::component::ComponentId id,
          ServiceConfiguration config, ServiceOptions options);

 private:
  // The steps of run, run_server and connect, which those run inside their spans.
  boost::asio::awaitable<ServiceResult<void>> run_steps();
  boost::asio::awaitable<ServiceResult<void>> run_server_steps(
      const transport::ServerConfig& config);
  boost::asio::awaitable<ServiceResult<std::uint64_t>> connect_steps(
      const config::ClientConfig& config);
  boost::asio::awaitable<ServiceResult<void>> start_controller();
  boost::asio::awaitable<std::expected<RunningServer, datapath::DataPathError>>
  start_dataplane_server(const transport::ServerConfig& config);

  const config::component::ComponentId id_;
  const ServiceConfiguration config_;
  boost::asio::any_io_executor executor_;
  rt::Clock& clock_;
  ServiceOptions options_;
  std::shared_ptr<datapath::LinkDialer> dialer_;
  std::shared_ptr<datapath::MessageProcessor> processor_;
  std::shared_ptr<LinkStates> link_states_ = std::make_shared<LinkStates>();

  rt::RwLock controller_lock_;
  std::unique_ptr<controller::Controller> controller_;  // under controller_lock_
  mutable std::shared_mutex servers_mu_;
  std::map<std::string, RunningServer> servers_;
  mutable std::shared_mutex clients_mu_;
  std::map<std::string, std::uint64_t> clients_;
  std::mutex peer_sync_mu_;
  std::optional<rt::CancellationToken> peer_sync_token_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace parlanx::fabric::service
