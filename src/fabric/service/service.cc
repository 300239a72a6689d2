/*
 * Builds a fabric node around one MessageProcessor and runs its servers, client links, peer
 * discovery and controller. The factories check the configuration, the constructor wires
 * processor, dialer and link states together, and run() then starts the parts in order, stopping
 * at the first failure. Servers, clients, the discovery token and the controller each have a lock
 * of their own, and entries are taken out under it but closed outside it. shutdown() undoes the
 * work step by step and awaits it; the destructor does a shorter form when shutdown() did not
 * reach its drain.
 */
#include "fabric/service/service.h"

#include "common/error.h"
#include "crypto/uuid/uuid.h"
#include "fabric/auth/auth_provider.h"
#include "fabric/datapath/reconnect.h"
#include "fabric/datapath/transport_link.h"
#include "fabric/transport/tls_config.h"
#include "log/log.h"
#include "rt/runtime.h"
#include "rt/span.h"

namespace parlanx::fabric::service {

namespace asio = boost::asio;
using config::component::ComponentId;
using config::component::ComponentKind;

// enforce_pqc counts as content: a section that sets nothing but this flag still makes
// start_controller() create a controller.
bool ControllerSection::empty() const {
  return config.servers.empty() && config.clients.empty() && config.base_clients.empty() &&
         !enforce_pqc;
}

// The random UUID gives each call its own node, and the group takes the same name, so a default
// node starts out in a group named after itself.
ServiceConfiguration ServiceConfiguration::default_config() {
  ServiceConfiguration c;
  c.node_id = "node-" + crypto::uuid::new_v4().to_string();
  c.group_name = c.node_id;
  return c;
}

namespace {

/// apply_pqc copies a section's flag into the TLS settings of each entry; the first entry whose
/// flag is set and whose version is not "tls1.3" refuses the configuration.
std::expected<void, transport::TlsConfigError> apply_pqc(
    bool flag, std::vector<transport::ServerConfig>& servers,
    std::vector<config::ClientConfig>& clients, std::vector<config::ClientConfig>& base_clients) {
  for (auto& s : servers) {
    // The section's flag overwrites what the entry had, also when it is false. Entries before a
    // refused one stay changed, which does no harm because from_config() drops the whole
    // configuration on refusal.
    s.tls_setting.config.enforce_pqc = flag;
    if (auto ok = transport::check_enforce_pqc(flag, s.tls_setting.config.tls_version); !ok)
      return ok;
  }
  // Both client lists get the same treatment, in this order, so a bad entry in clients is reported
  // before one in base_clients.
  for (auto* list : {&clients, &base_clients}) {
    for (auto& c : *list) {
      c.tls_setting.config.enforce_pqc = flag;
      if (auto ok = transport::check_enforce_pqc(flag, c.tls_setting.config.tls_version); !ok)
        return ok;
    }
  }
  return {};
}

// A refusal from the dataplane section is wrapped in the same ControllerError case as one from the
// controller section, so the case does not tell the two apart.
ServiceError pqc_refusal(transport::TlsConfigError e) {
  return ServiceError::ControllerError{
      controller::ControllerError::ConfigError{transport::ConfigError::from(std::move(e))}};
}

// config is taken by value because a coroutine copies such parameters into its frame. The starter
// that calls this has only a reference, which need not live until the awaitable is run.
asio::awaitable<std::expected<RunningServer, transport::ConfigError>> start_dataplane_websocket(
    rt::Clock* clock, transport::ServerConfig config,
    std::shared_ptr<datapath::MessageProcessor> processor, rt::DrainSignal drain) {
  transport::WebSocketServerOptions options;
  options.clock = clock;
  auto starting = datapath::setup_dataplane_websocket_server(std::move(processor), config,
                                                             std::move(drain), options);
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(std::move(started.error()));
  transport::WebSocketServerHandle h = *started;
  // The closure holds its own copy of the handle, and the coroutine it returns reads h through the
  // closure. Whoever awaits ended() must therefore keep the RunningServer alive until it finishes,
  // as shutdown() does with its local map.
  co_return RunningServer{h.token(), h.local_address(), [h]() -> asio::awaitable<void> {
                            auto stopping = h.stopped();
                            co_await std::move(stopping);
                          }};
}

}  // namespace

WebSocketServerStarter dataplane_websocket_server(rt::Clock& clock) {
  // Captures a pointer to the clock, not a copy: the clock must outlive the starter and the
  // servers it starts.
  return [clock = &clock](const transport::ServerConfig& config,
                          std::shared_ptr<datapath::MessageProcessor> processor,
                          rt::DrainSignal drain) {
    return start_dataplane_websocket(clock, config, std::move(processor), std::move(drain));
  };
}

// std::make_shared needs a constructor it can call; this tag, completed only here, keeps
// construction to the factories below.
struct Service::Private {};

// dialer_ is initialised from the member options_, not from the moved-from parameter, so it has to
// stay declared after options_ in the class.
Service::Service(Private, asio::any_io_executor ex, ComponentId id, ServiceConfiguration config,
                 ServiceOptions options)
    : id_(std::move(id)),
      config_(std::move(config)),
      executor_(std::move(ex)),
      clock_(options.clock ? *options.clock : rt::system_clock()),
      options_(std::move(options)),
      dialer_(options_.dialer) {
  const auto& servers = config_.dataplane.servers;
  // One processor serves all links, so its rules come from the first server alone. Further servers
  // are compared with them in start_dataplane_server(), which refuses or warns on a difference.
  datapath::ProcessorSettings settings =
      servers.empty()
          ? datapath::ProcessorSettings::defaults(config_.node_id, config_.dataplane.enforce_pqc)
          : datapath::ProcessorSettings::with_server(
                config_.node_id, config_.domain_name.value_or(""),
                servers.front().require_header_mac,
                datapath::negotiation_timeout_from_secs(servers.front().negotiation_timeout_secs),
                !config_.peer_discovery.has_value(), config_.dataplane.enforce_pqc);
  // A node that only dials has no server entry to take these two values from, so they are fixed
  // here over whatever the defaults hold: no header MAC required, and five seconds to negotiate.
  if (servers.empty()) {
    settings.require_header_mac = false;
    settings.negotiation_timeout = std::chrono::seconds(5);
  }
  settings.max_subscriptions_per_unverified_peer =
      config_.dataplane.max_subscriptions_per_unverified_peer;
  processor_ = datapath::MessageProcessor::create(executor_, clock_, std::move(settings));
  // A dialer given in the options is used as it is; the clock and limits below reach only the one
  // built here.
  if (!dialer_) {
    // gRPC and WebSocket links, with the processor's per-message limit.
    datapath::TransportDialerOptions dialing;
    dialing.connect.clock = &clock_;
    dialing.limits = processor_->settings().limits;
    // The links' tasks belong to the processor, whose shutdown joins them.
    dialer_ =
        std::make_shared<datapath::TransportLinkDialer>(processor_->tasks(), std::move(dialing));
  }
  if (!options_.websocket_server) options_.websocket_server = dataplane_websocket_server(clock_);
  // Reconnects go through the same dialer as first connections, so a replacement link gets the
  // same settings.
  processor_->set_reconnector(datapath::make_reconnector(dialer_));
  // The callback captures link_states_ and not this: the destructor hands the processor to a drain
  // that runs on after the service is gone, and links may still report then.
  processor_->set_link_state_observer(
      [states = link_states_](std::uint64_t conn, bool up) { states->report(conn, up); });
}

ServiceResult<std::shared_ptr<Service>> Service::create(asio::any_io_executor ex,
                                                        std::string_view name,
                                                        ServiceConfiguration config,
                                                        ServiceOptions options) {
  // The result is dereferenced below without a check, so the literal has to remain a kind that
  // ComponentKind accepts.
  auto kind = ComponentKind::create("kova");
  if (name.empty())
    return std::unexpected(ServiceError::IdError{config::component::ComponentIdError{}});
  // This name becomes the second half of id_text(), which labels the service's spans and is passed
  // to its apps.
  auto id = ComponentId::new_with_name(*kind, name);
  if (!id) return std::unexpected(ServiceError::IdError{std::move(id.error())});
  return from_config(std::move(ex), std::move(*id), std::move(config), std::move(options));
}

// Both sections are checked before the service is made, so a refused configuration creates no
// processor and no links. The first refusal is returned, the dataplane's before the controller's.
ServiceResult<std::shared_ptr<Service>> Service::from_config(asio::any_io_executor ex,
                                                             ComponentId id,
                                                             ServiceConfiguration config,
                                                             ServiceOptions options) {
  auto& dp = config.dataplane;
  if (auto ok = apply_pqc(dp.enforce_pqc, dp.servers, dp.clients, dp.base_clients); !ok)
    return std::unexpected(pqc_refusal(std::move(ok.error())));
  auto& cs = config.controller;
  if (auto ok =
          apply_pqc(cs.enforce_pqc, cs.config.servers, cs.config.clients, cs.config.base_clients);
      !ok)
    return std::unexpected(pqc_refusal(std::move(ok.error())));
  return std::make_shared<Service>(Private{}, std::move(ex), std::move(id), std::move(config),
                                   std::move(options));
}

// Does not go through the PQC pass of from_config(), and so has no error to return: the caller
// gets the service itself, not a ServiceResult.
std::shared_ptr<Service> Service::with_defaults(asio::any_io_executor ex, ComponentId id,
                                                ServiceOptions options) {
  return std::make_shared<Service>(Private{}, std::move(ex), std::move(id),
                                   ServiceConfiguration::default_config(), std::move(options));
}

Service::~Service() {
  // shutdown() sets this flag just before its drain. A service that was never shut down, or whose
  // shutdown did not get that far, is cleaned up here; otherwise nothing is left to do.
  if (shut_down_.exchange(true)) return;
  {
    std::lock_guard lock(peer_sync_mu_);
    if (peer_sync_token_) peer_sync_token_->cancel();
    peer_sync_token_.reset();
  }
  {
    std::unique_lock lock(servers_mu_);
    for (auto& [endpoint, server] : servers_) {
      log::debug(kServiceTarget, "cancelling server on drop", {{"endpoint", endpoint}});
      // Cancelling only asks the server to stop. A destructor cannot await ended(), so unlike
      // shutdown() it does not wait for the end.
      server.token.cancel();
    }
    servers_.clear();
  }
  std::map<std::string, std::uint64_t> clients;
  {
    std::unique_lock lock(clients_mu_);
    // The map is swapped out so that the lock is not held while the processor closes links.
    clients.swap(clients_);
  }
  for (const auto& [endpoint, conn] : clients) {
    log::debug(kServiceTarget, "disconnecting client on drop: " + endpoint +
                                   " (conn_id=" + std::to_string(conn) + ")");
    // A failed disconnect is logged and the loop goes on, so one bad link does not keep the others
    // open.
    if (auto r = processor_->disconnect(conn); !r)
      log::error(kServiceTarget, "disconnect error for " + endpoint + ": " + r.error().text());
  }
  // The drain cannot be awaited here: the processor's shutdown runs on, handed to the runtime
  // (which stops it and waits for it before it stops), keeping the processor until its tasks
  // have ended; it is bounded by the drain timeout, after which the processor cancels and joins
  // what is left. A service that is shut down before it goes leaves nothing running.
  rt::adopt(
      executor_,
      [](std::shared_ptr<datapath::MessageProcessor> p) -> asio::awaitable<void> {
        // The processor comes in as a parameter, not a capture. Parameters are copied into the
        // coroutine's frame, while captures would stay in the temporary lambda, which is gone
        // before the drain finishes.
        auto draining = p->shutdown(kDrainTimeout);
        co_await std::move(draining);
      }(processor_),
      "dropped service drain");
}

// A kind "kova" with the name "edge" gives "kova/edge"; with an empty name it gives "kova",
// without the slash.
std::string Service::id_text() const {
  if (id_.name().empty()) return id_.kind().text();
  return id_.kind().text() + "/" + id_.name();
}

// The key is the endpoint text exactly as configured. The address is copied out under the lock, so
// the caller holds no reference into a table that may change.
std::optional<std::string> Service::server_address(const std::string& endpoint) const {
  std::shared_lock lock(servers_mu_);
  auto it = servers_.find(endpoint);
  if (it == servers_.end()) return std::nullopt;
  return it->second.local_address;
}

// An endpoint gets its entry once connect_steps() has a link, and loses it in disconnect(),
// shutdown() or the destructor. A link that is down but not disconnected keeps its id here.
std::optional<std::uint64_t> Service::client_connection(const std::string& endpoint) const {
  std::shared_lock lock(clients_mu_);
  auto it = clients_.find(endpoint);
  if (it == clients_.end()) return std::nullopt;
  return it->second;
}

bool Service::has_controller() const {
  return controller_ != nullptr;
}

// ---- run ----------------------------------------------------------------------------------

asio::awaitable<ServiceResult<void>> Service::run() {
  log::debug(kServiceTarget, "starting service");
  auto span = std::make_shared<const log::Span>(log::Level::Info, kServiceTarget, "run",
                                                log::Fields{{"service_id", id_text()}});
  auto running = rt::in_span(std::move(span), run_steps());
  co_return co_await std::move(running);
}

// What was started before a failure is not rolled back here; it stays in the tables until
// shutdown() or the destructor closes it. Peer discovery and the controller come last, when the
// configured servers and links are in place.
asio::awaitable<ServiceResult<void>> Service::run_steps() {
  const auto& dp = config_.dataplane;
  // Only servers and clients count: a configuration with just a controller section or peer
  // discovery is refused as NoServerOrClient.
  if (dp.servers.empty() && dp.clients.empty())
    co_return std::unexpected(ServiceError::NoServerOrClient{});
  for (const auto& server : dp.servers) {
    auto starting = run_server(server);
    auto started = co_await std::move(starting);
    if (!started) co_return started;
  }
  for (const auto& client : dp.clients) {
    auto connecting = connect(client);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
  }
  // This only launches the discovery task and is not awaited, so run() can return before a peer
  // has been found.
  if (config_.peer_discovery) start_peer_sync(*config_.peer_discovery);
  auto starting = start_controller();
  co_return co_await std::move(starting);
}

// Checks the server against the processor's fixed rules, then starts it over WebSocket or gRPC.
// Both ways end in a RunningServer with a token to stop it, its address and a function to await
// its end, so the callers need not know the transport.
asio::awaitable<std::expected<RunningServer, datapath::DataPathError>>
Service::start_dataplane_server(const transport::ServerConfig& config) {
  using DPE = datapath::DataPathError;
  constexpr std::string_view kTarget = "kova_datapath::message_processing";
  if (log::enabled(log::Level::Debug, kTarget))
    log::debug(kTarget, "starting dataplane server", {{"config", transport::display_text(config)}});
  const auto& ps = processor_->settings();
  // A server that asks for more than its links get would be silently weakened: refused. One
  // that asks for less is told that its links get the processor's stricter rules.
  if (config.require_header_mac != ps.require_header_mac) {
    // If the first configured server does not require header MACs and the second does, the second
    // is refused here. The other way round, the second starts with a warning and its links still
    // require them.
    if (config.require_header_mac)
      co_return std::unexpected(DPE{DPE::ConfigurationError{
          "server require_header_mac is set but the node's links do not require header MACs"}});
    log::warn(kTarget,
              "server require_header_mac differs from MessageProcessor; inbound connections use "
              "the processor value set at construction (prefer "
              "MessageProcessor::new_with_server_config)",
              {{"configured", config.require_header_mac}, {"processor", ps.require_header_mac}});
  }
  const bool pqc = config.tls_setting.config.enforce_pqc;
  // Servers from a configuration that passed from_config() carry the dataplane section's flag,
  // which the processor was given as well. A difference therefore comes from a configuration
  // handed to run_server() directly.
  if (pqc != ps.enforce_pqc) {
    if (pqc)
      co_return std::unexpected(DPE{DPE::ConfigurationError{
          "server enforce_pqc is set but the node's links do not enforce it"}});
    log::warn(kTarget,
              "server enforce_pqc differs from MessageProcessor; inbound connections use the "
              "processor value set at construction",
              {{"configured", pqc}, {"processor", ps.enforce_pqc}});
  }
  // Fails once the processor is closed, so no server starts after a shutdown. The signal ties the
  // server to the processor's drain.
  auto drain = processor_->drain_handles();
  if (!drain) co_return std::unexpected(std::move(drain.error()));
  // WebSocket endpoints go to the starter in the options, which the constructor filled in if the
  // caller had not; the rest are set up below.
  if (transport::websocket_scheme(config)) {
    auto starting = options_.websocket_server(config, processor_, drain->signal);
    auto started = co_await std::move(starting);
    if (!started)
      co_return std::unexpected(DPE{DPE::ConfigurationError{std::move(started.error())}});
    co_return std::move(*started);
  }
  transport::ServerSetupOptions options;
  options.clock = &clock_;
  options.shutdown_grace = std::chrono::milliseconds(500);
  auto setting_up = datapath::setup_dataplane_server(processor_, config, drain->signal, options);
  auto handle = co_await std::move(setting_up);
  if (!handle) co_return std::unexpected(DPE{DPE::ConfigurationError{std::move(handle.error())}});
  transport::ServerHandle h = *handle;
  // As with the WebSocket server, the closure owns a copy of the handle and must outlive the
  // coroutine it returns.
  co_return RunningServer{h.token(), h.local_address(), [h]() -> asio::awaitable<void> {
                            auto ending = h.ended();
                            (void)co_await std::move(ending);
                          }};
}

asio::awaitable<ServiceResult<void>> Service::run_server(const transport::ServerConfig& config) {
  auto span = std::make_shared<const log::Span>(log::Level::Info, kServiceTarget, "run_server",
                                                log::Fields{{"service_id", id_text()}});
  // config travels on as a reference across suspensions, so the caller must keep it alive until
  // the result is there; run_steps() passes entries of config_.
  auto running = rt::in_span(std::move(span), run_server_steps(config));
  co_return co_await std::move(running);
}

asio::awaitable<ServiceResult<void>> Service::run_server_steps(
    const transport::ServerConfig& config) {
  auto starting = start_dataplane_server(config);
  auto started = co_await std::move(starting);
  // Returning before the table is touched means that a failed start leaves an earlier server on
  // this endpoint running.
  if (!started) co_return std::unexpected(ServiceError::datapath(std::move(started.error())));
  std::optional<rt::CancellationToken> replaced;
  {
    std::unique_lock lock(servers_mu_);
    auto it = servers_.find(config.endpoint);
    // The old token is copied out before its entry is overwritten, so it can be cancelled after
    // the lock is released.
    if (it != servers_.end()) replaced = it->second.token;
    servers_.insert_or_assign(config.endpoint, std::move(*started));
  }
  // The table keeps one server per endpoint: the one it forgets is stopped, not left running.
  if (replaced) replaced->cancel();
  log::info(kServiceTarget, "dataplane server started", {{"endpoint", config.endpoint}});
  co_return ServiceResult<void>{};
}

// ---- clients ------------------------------------------------------------------------------

asio::awaitable<ServiceResult<std::uint64_t>> Service::connect(const config::ClientConfig& config) {
  auto span = std::make_shared<const log::Span>(log::Level::Info, kServiceTarget, "connect",
                                                log::Fields{{"service_id", id_text()}});
  auto connecting = rt::in_span(std::move(span), connect_steps(config));
  co_return co_await std::move(connecting);
}

asio::awaitable<ServiceResult<std::uint64_t>> Service::connect_steps(
    const config::ClientConfig& config) {
  {
    // The lock ends with this block and is not held over the dial: a coroutine may resume on
    // another thread, and a mutex has to be unlocked by the thread that locked it.
    std::shared_lock lock(clients_mu_);
    if (clients_.contains(config.endpoint))
      co_return std::unexpected(ServiceError::ClientAlreadyConnected{config.endpoint});
  }
  auto connecting = processor_->connect_dataplane_client(*dialer_, config);
  auto connected = co_await std::move(connecting);
  // A failed dial leaves no entry, so the same endpoint can be tried again at once.
  if (!connected) co_return std::unexpected(ServiceError::datapath(std::move(connected.error())));
  {
    std::unique_lock lock(clients_mu_);
    clients_.insert_or_assign(config.endpoint, *connected);
  }
  link_states_->report(*connected, true);  // a fresh link under an id that may have been used
  log::info(kServiceTarget, "client connected",
            {{"endpoint", config.endpoint}, {"conn_id", *connected}});
  co_return *connected;
}

// The link is closed first and the table looked at afterwards. ConnectionNotFound and
// ConnectionIdMismatch thus speak only of the table: by then the link itself has been closed.
ServiceResult<void> Service::disconnect(std::uint64_t conn_id) {
  // Nothing suspends in this function, so the span is simply entered for its scope; the coroutines
  // go through rt::in_span instead.
  const log::Span span(log::Level::Info, kServiceTarget, "disconnect", {{"service_id", id_text()}});
  const auto entered = span.enter();
  auto closed = processor_->disconnect(conn_id);
  if (!closed) return std::unexpected(ServiceError::datapath(std::move(closed.error())));
  const std::string endpoint = closed->endpoint;
  {
    std::shared_lock lock(clients_mu_);
    auto it = clients_.find(endpoint);
    if (it == clients_.end()) return std::unexpected(ServiceError::ConnectionNotFound{endpoint});
    // If the table holds id 7 for the endpoint and 9 was closed, the error says expected 7, found
    // 9, and the entry for 7 stays.
    if (it->second != conn_id)
      return std::unexpected(ServiceError::ConnectionIdMismatch{endpoint, it->second, conn_id});
  }
  {
    std::unique_lock lock(clients_mu_);
    auto it = clients_.find(endpoint);
    // Checked again because the table may have changed between the two locks: an entry that now
    // belongs to a newer link must not be erased.
    if (it != clients_.end() && it->second == conn_id) clients_.erase(it);
  }
  log::debug(kServiceTarget, "removed client mapping", {{"endpoint", endpoint}});
  return {};
}

// ---- peer sync ----------------------------------------------------------------------------

void Service::start_peer_sync(const PeerDiscoveryConfig& discovery) {
  rt::CancellationToken token;
  std::optional<rt::CancellationToken> previous;
  {
    std::lock_guard lock(peer_sync_mu_);
    // The new token is stored before the task starts, so a shutdown in between already cancels it.
    // Its copies share one state, which is how the stored one stops the task.
    previous = std::exchange(peer_sync_token_, token);
  }
  // One discovery task at a time: the one replaced is stopped.
  if (previous) previous->cancel();
  // The Kubernetes form returns from this branch. What remains is read as StaticPeers, and
  // std::get would throw for a third alternative, so a new one needs its own branch.
  if (const auto* k = std::get_if<discovery::Kubernetes>(&discovery)) {
    // The discovery task logs "starting peer sync (kubernetes EndpointSlice discovery)".
    datapath::KubernetesSettings settings{k->namespace_name, k->service_name, k->port,
                                          std::nullopt};
    auto opener = options_.slice_opener ? options_.slice_opener
                                        : datapath::kubernetes_slice_opener(executor_, clock_);
    datapath::start_peer_sync(
        processor_, dialer_,
        datapath::kubernetes_peer_discovery(std::move(settings), std::move(opener)), token);
    return;
  }
  datapath::start_peer_sync(processor_, dialer_, std::get<discovery::StaticPeers>(discovery).peers,
                            token);
}

// ---- controller ---------------------------------------------------------------------------

asio::awaitable<ServiceResult<void>> Service::start_controller() {
  // A missing controller section is no error: run() succeeds and has_controller() stays false.
  if (config_.controller.empty()) {
    log::info(kServiceTarget, "no controller configuration provided, skipping controller startup");
    co_return ServiceResult<void>{};
  }
  log::debug(kServiceTarget, "starting controller service");
  // Stays null without an auth section, and the controller is then created without a provider.
  std::shared_ptr<auth::AuthProvider> provider;
  if (config_.auth) {
    if (!config_.domain_name)
      co_return std::unexpected(
          ServiceError::InvalidConfiguration{"domain_name must be set when auth is configured"});
    if (config_.node_id.empty())
      co_return std::unexpected(
          ServiceError::InvalidConfiguration{"node_id must be set when auth is configured"});
    // The identity is the domain and the node joined by a slash, for example "lab/n1", which is
    // why both are required above.
    auth::IdentityProviderConfig pc = auth::identity::SharedSecret{
        *config_.domain_name + "/" + config_.node_id, config_.auth->secret};
    auto built = auth::auth_provider_from_config(executor_, pc);
    if (!built)
      co_return std::unexpected(ServiceError::InvalidConfiguration{
          "failed to build auth provider: " + built.error().text()});
    auto initialising = (*built)->initialize();
    (void)co_await std::move(initialising);
    provider = std::move(*built);
  }
  controller::Controller::Options options;
  options.clock = &clock_;
  options.opener = options_.control_opener;
  auto created = controller::Controller::create(
      config_.controller.config, config_.node_id, config_.domain_name, processor_,
      config_.dataplane.servers, config_.dataplane.clients, std::move(provider), dialer_,
      std::move(options));
  if (!created)
    co_return std::unexpected(ServiceError::ControllerError{std::move(created.error())});
  std::unique_ptr<controller::Controller> c = std::move(*created);
  auto starting = c->start();
  // The new controller is started before it is stored. If that fails it is destroyed here, and one
  // already in controller_ stays in place.
  auto started = co_await std::move(starting);
  if (!started)
    co_return std::unexpected(ServiceError::ControllerError{std::move(started.error())});
  std::unique_ptr<controller::Controller> previous;
  {
    // This lock is awaited rather than blocking a thread, so it may be held across a suspension,
    // as shutdown() does. The inner block releases it before the previous controller is stopped.
    auto locking = controller_lock_.write();
    auto guard = co_await std::move(locking);
    previous = std::exchange(controller_, std::move(c));
  }
  if (previous) {
    auto stopping = previous->stop();
    (void)co_await std::move(stopping);
  }
  co_return ServiceResult<void>{};
}

// ---- shutdown -----------------------------------------------------------------------------

asio::awaitable<ServiceResult<void>> Service::shutdown() {
  log::debug(kServiceTarget, "shutting down service");
  {
    // Discovery is cancelled first, so that it is told to stop adding peers before the links are
    // taken down.
    std::lock_guard lock(peer_sync_mu_);
    if (peer_sync_token_) peer_sync_token_->cancel();
    peer_sync_token_.reset();
  }
  std::map<std::string, RunningServer> servers;
  {
    std::unique_lock lock(servers_mu_);
    // Moving the entries into a local map empties the table for a second caller and keeps the
    // servers' closures alive for the awaits further down.
    servers.swap(servers_);
    for (auto& [endpoint, server] : servers) {
      log::info(kServiceTarget, "stopping server", {{"endpoint", endpoint}});
      // All servers are told to stop before one is waited for, so they wind down side by side and
      // not one after the other.
      server.token.cancel();
    }
  }
  std::map<std::string, std::uint64_t> clients;
  {
    std::unique_lock lock(clients_mu_);
    clients.swap(clients_);
  }
  for (const auto& [endpoint, conn] : clients) {
    log::info(kServiceTarget,
              "disconnecting client: " + endpoint + " (conn_id=" + std::to_string(conn) + ")");
    if (auto r = processor_->disconnect(conn); !r)
      log::error(kServiceTarget,
                 "disconnect error for " + endpoint + ": " + common::error_chain(r.error()));
  }
  for (auto& [endpoint, server] : servers) {
    // A starter supplied through the options may leave ended unset, and calling an empty
    // std::function throws.
    if (!server.ended) continue;
    auto ending = server.ended();
    co_await std::move(ending);
  }
  // The exchange is evaluated first, so the flag is set whichever way this goes, and the
  // destructor will then do nothing. A second shutdown() finds it set and gets AlreadyClosedError.
  if (shut_down_.exchange(true) || !processor_->drain_handles())
    co_return std::unexpected(ServiceError::datapath(
        datapath::DataPathError{datapath::DataPathError::AlreadyClosedError{}}));
  auto draining = processor_->shutdown(kDrainTimeout);
  co_await std::move(draining);
  // Holding the read side keeps start_controller() from swapping the controller out while it is
  // being stopped.
  auto locking = controller_lock_.read();
  auto guard = co_await std::move(locking);
  if (controller_) {
    // The controller is stopped but kept in controller_, so has_controller() still answers true
    // after a shutdown.
    auto stopping = controller_->stop();
    auto stopped = co_await std::move(stopping);
    if (!stopped)
      co_return std::unexpected(ServiceError::ControllerError{std::move(stopped.error())});
  }
  co_return ServiceResult<void>{};
}

ServiceResult<App::Created> Service::create_app(const proto::Name& name,
                                                std::shared_ptr<auth::AuthProvider> provider,
                                                std::shared_ptr<const auth::AuthVerifier> verifier,
                                                session::SessionDirection direction,
                                                std::optional<session::StoreSettings> persistence,
                                                session::LayerOptions options) {
  // Without persistence this is the app of a direction alone, under a span of its own around
  // the one of the app with its persistence.
  std::optional<log::Span> outer;
  // With persistence given there is one span, without it two nested ones, both carrying the same
  // service_id.
  if (!persistence)
    outer.emplace(log::Level::Info, kServiceTarget, "create_app_with_direction",
                  log::Fields{{"service_id", id_text()}});
  // Declared after outer so that it is destroyed before it: the span is left before it ends.
  std::optional<log::Span::Entered> in_outer;
  if (outer) in_outer.emplace(*outer);
  const log::Span span(log::Level::Info, kServiceTarget,
                       "create_app_with_direction_and_persistence", {{"service_id", id_text()}});
  const auto entered = span.enter();
  // An app without a clock of its own runs on the service's, so that a clock set in ServiceOptions
  // governs both.
  if (!options.clock) options.clock = &clock_;
  // The app shares link_states_, so its watchers see what the processor reports about the
  // service's links.
  return App::create(processor_, id_text(), name, std::move(provider), std::move(verifier),
                     direction, std::move(persistence), false, std::move(options), link_states_);
}

// Replaces the earlier observer, though a report already under way may still call the old one. New
// entries start as up, so the first connection under an id is no change and is not told: the
// observer hears false when the link is lost, then true when it returns.
void Service::set_link_state_observer(LinkStates::Observer observer) {
  link_states_->set_observer(std::move(observer));
}

}  // namespace parlanx::fabric::service
