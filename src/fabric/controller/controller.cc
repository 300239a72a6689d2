// The controller: construction over the datapath, start and stop, and the data-plane listener
// that reports new links and subscriptions to the control planes.
#include <boost/asio/co_spawn.hpp>

#include "common/error.h"
#include "fabric/controller/controller.h"
#include "fabric/proto/codec.h"
#include "fabric/transport/connection_details.h"
#include "log/log.h"
#include "net/tcp.h"
#include "rt/loop.h"
#include "rt/select.h"

namespace parlanx::fabric::controller {

namespace asio = boost::asio;
namespace pc = proto::control;

// Registers the controller with the datapath as a local connection and splits the resulting pair:
// the sending end goes into the shared state, the receiving end is kept by the controller until
// start hands it to the listener. A failed registration is returned before any state exists.
ControllerResult<std::unique_ptr<Controller>> Controller::create(
    const ControllerConfig& config, std::string node_id, std::optional<std::string> domain_name,
    std::shared_ptr<datapath::MessageProcessor> processor,
    const std::vector<transport::ServerConfig>& data_plane_servers,
    const std::vector<config::ClientConfig>& data_plane_clients,
    std::shared_ptr<auth::AuthProvider> auth_provider, std::shared_ptr<datapath::LinkDialer> dialer,
    Options options) {
  ControllerState::Inputs in;
  in.node_id = std::move(node_id);
  in.domain_name = std::move(domain_name);
  for (const auto& s : data_plane_servers)
    in.connection_details.push_back(transport::connection_details_for_server(s));
  in.base_clients = config.base_clients;
  in.data_plane_clients = data_plane_clients;
  in.auth_provider = std::move(auth_provider);
  // The processor is copied, not moved, because it is used again below to register the local
  // connection.
  in.processor = processor;
  in.dialer = std::move(dialer);
  in.clock = options.clock;
  in.opener = std::move(options.opener);
  auto local = processor->register_local_connection(true);
  if (!local) return std::unexpected(ControllerError::Datapath{std::move(local.error())});
  rt::DrainSignal drain;
  auto state =
      std::make_shared<ControllerState>(std::move(in), std::move(local->to_datapath), drain);
  return std::unique_ptr<Controller>(
      new Controller(config, std::move(state), std::move(local->from_datapath), std::move(drain)));
}

// The receiver and the drain signal also record progress. start takes the receiver and stop takes
// the signal, so an empty member means that step has already been used. Each can be taken once.
Controller::Controller(ControllerConfig config, std::shared_ptr<ControllerState> state,
                       rt::Receiver<datapath::ResponseItem> rx, rt::DrainSignal drain)
    : config_(std::move(config)),
      state_(std::move(state)),
      data_plane_rx_(std::move(rx)),
      drain_signal_(std::move(drain)) {}

// A destructor cannot await, so this gives the same stop signals as stop but does not wait for the
// tasks. After a completed stop the token map and the drain signal are already empty, and little
// is left to do.
Controller::~Controller() {
  // Whatever still runs is told to stop; its tasks release the state when they end.
  std::unordered_map<std::string, rt::CancellationToken> tokens;
  {
    // The map is swapped out under the lock and the tokens are cancelled after it is released, so
    // nothing triggered by a cancellation runs while the mutex is held.
    std::unique_lock lock(state_->tokens_mu);
    tokens.swap(state_->cancellation_tokens);
  }
  for (auto& [key, token] : tokens) token.cancel();
  state_->end_run();
  if (drain_signal_) drain_signal_->start();
  // The receiver is still here only if start was never called, as start takes it out first.
  if (data_plane_rx_) data_plane_rx_->close();
}

std::vector<std::pair<std::string, std::string>> Controller::server_addresses() const {
  return server_addresses_;
}

// Starts the servers, then the clients, then the data-plane listener, and ends at the first
// failure. It works once per controller: a second call finds no receiver and gives AlreadyStarted,
// even when the first one failed.
asio::awaitable<ControllerResult<void>> Controller::start() {
  std::optional<rt::Receiver<datapath::ResponseItem>> rx;
  {
    std::lock_guard lock(mu_);
    rx.swap(data_plane_rx_);
  }
  if (!rx) co_return std::unexpected(ControllerError::AlreadyStarted{});
  // A coroutine lambda reads its captures through the closure object. The closure is kept in a
  // named local that outlives the wait; calling a temporary lambda here would leave the captures
  // dangling.
  auto run = [&]() -> asio::awaitable<ControllerResult<void>> {
    for (const auto& s : config_.servers) {
      auto starting = start_server(s);
      auto r = co_await std::move(starting);
      if (!r) co_return r;
    }
    for (const auto& c : config_.clients) {
      auto starting = start_client(c);
      auto r = co_await std::move(starting);
      if (!r) co_return r;
    }
    co_return start_data_plane_listener(std::move(*rx));
  };
  auto running = run();
  auto started = co_await std::move(running);
  if (!started) {
    // Nothing of a failed start keeps running.
    rx.reset();
    // This uses up the drain signal as well, so after a failed start a later stop reports
    // AlreadyStopped. The result of this stop is dropped, and the caller gets the error that made
    // the start fail.
    auto stopping = stop();
    (void)co_await std::move(stopping);
  }
  co_return started;
}

namespace {

// True if a caller has to prove who it is, either by a token (JWT or OIDC) or by a client
// certificate. The certificate counts only with TLS on: a client CA on an insecure server gives
// false.
bool verifies_callers(const transport::ServerConfig& c) {
  if (std::holds_alternative<config::jwt::Config>(c.auth) ||
      std::holds_alternative<config::oidc::Config>(c.auth))
    return true;
  return !c.tls_setting.insecure &&
         !std::holds_alternative<config::ca_source::None>(c.tls_setting.client_ca);
}

}  // namespace

asio::awaitable<ControllerResult<void>> Controller::start_server(const transport::ServerConfig& c) {
  {
    // Servers and clients share this map, keyed by endpoint, so an endpoint used by one cannot be
    // used by the other. The shared lock covers only the lookup and is not held during the setup
    // below.
    std::shared_lock lock(state_->tokens_mu);
    if (state_->cancellation_tokens.contains(c.endpoint)) {
      lock.unlock();
      log::error(kTarget, "server is already running", {{"endpoint", c.endpoint}});
      co_return std::unexpected(ControllerError::ServerAlreadyRunning{c.endpoint});
    }
  }
  if (!verifies_callers(c)) {
    auto address = net::parse_socket_address(c.endpoint);
    if (address && !address->address().is_loopback())
      co_return std::unexpected(ControllerError::ConfigError{
          transport::ConfigError::with(transport::ConfigError::Kind::UnverifiedControlServer)});
  }
  auto service = make_control_service(state_);
  // The watch ties the server to the controller's drain signal. Once stop has begun no new server
  // should come up, and an error from here ends the start.
  auto watch = state_->clone_drain_watch();
  if (!watch) co_return std::unexpected(std::move(watch.error()));
  auto router = std::make_shared<net::grpc::Router>();
  datapath::ControllerServiceServer(service).add_to(*router);
  transport::ServerSetupOptions options;
  options.clock = &state_->clock;
  auto setting_up =
      transport::setup_grpc_server(c, router, watch->signal, state_->tasks, std::move(options));
  auto handle = co_await std::move(setting_up);
  if (!handle) co_return std::unexpected(ControllerError::ConfigError{std::move(handle.error())});
  {
    // The token is filed only after the setup has succeeded, so a failed setup does not leave the
    // endpoint marked as running. stop later finds the server through this entry.
    std::unique_lock lock(state_->tokens_mu);
    state_->cancellation_tokens.insert_or_assign(c.endpoint, handle->token());
  }
  {
    std::lock_guard lock(mu_);
    // Keeps the endpoint as configured next to the address the running server reports, for
    // server_addresses to return.
    server_addresses_.emplace_back(c.endpoint, handle->local_address());
  }
  log::info(kTarget, "started controlplane server", {{"config.endpoint", c.endpoint}});
  co_return ControllerResult<void>{};
}

asio::awaitable<ControllerResult<void>> Controller::start_client(const config::ClientConfig& c) {
  {
    std::shared_lock lock(state_->tokens_mu);
    if (state_->cancellation_tokens.contains(c.endpoint))
      co_return std::unexpected(ControllerError::ClientAlreadyRunning{c.endpoint});
  }
  // The token is made before the connection so that the connection can be given it from the start.
  // The same token is filed below, which is how stop reaches this client.
  rt::CancellationToken token;
  auto connecting = connect_to_control_plane(state_, c, token);
  auto sender = co_await std::move(connecting);
  if (!sender) co_return std::unexpected(std::move(sender.error()));
  {
    std::unique_lock lock(state_->tokens_mu);
    state_->cancellation_tokens.insert_or_assign(c.endpoint, token);
  }
  // The sender is set last, once the client is connected and can be cancelled. It is filed under
  // the endpoint too.
  set_control_plane_sender(*state_, c.endpoint, std::move(*sender));
  co_return ControllerResult<void>{};
}

// Starts the listener as a background task and returns without waiting for it. The task runs in
// state_->tasks, so the join in stop waits for its end.
ControllerResult<void> Controller::start_data_plane_listener(
    rt::Receiver<datapath::ResponseItem> rx) {
  rt::CancellationToken token;
  {
    std::unique_lock lock(state_->tokens_mu);
    // The listener is filed under a fixed key beside the endpoints, so stop cancels it in the same
    // loop as the servers and clients.
    state_->cancellation_tokens.insert_or_assign(std::string(kDataPlaneKey), token);
  }
  auto watch = state_->clone_drain_watch();
  if (!watch) {
    rx.close();
    return std::unexpected(std::move(watch.error()));
  }
  log::debug(kTarget, "Starting data plane listener");
  state_->tasks.spawn(
      data_plane_listener(config_.clients, std::move(*watch), std::move(rx), token, state_),
      "data_plane_listener");
  return {};
}

// Stops everything in a fixed order: cancel the tokens, end the run, start the drain, then wait
// for the drain and for the tasks. The signals must come before the waits, because tasks such as
// the listener run until they are told to stop. Neither mutex is held while waiting.
asio::awaitable<ControllerResult<void>> Controller::stop() {
  std::optional<rt::DrainSignal> signal;
  {
    // Taking the signal under the lock decides between concurrent calls: one gets it and does the
    // work, the others get AlreadyStopped without waiting for the first to finish.
    std::lock_guard lock(mu_);
    signal.swap(drain_signal_);
  }
  if (!signal) co_return std::unexpected(ControllerError::AlreadyStopped{});
  std::unordered_map<std::string, rt::CancellationToken> tokens;
  {
    std::unique_lock lock(state_->tokens_mu);
    tokens.swap(state_->cancellation_tokens);
  }
  for (auto& [endpoint, token] : tokens) {
    log::info(kTarget, "stopping", {{"endpoint", endpoint}});
    token.cancel();
  }
  state_->end_run();
  signal->start();
  auto draining = signal->drained();
  co_await std::move(draining);
  // The join comes last, so when stop returns the background tasks have ended, the listener among
  // them.
  auto joining = state_->tasks.join();
  co_await std::move(joining);
  co_return ControllerResult<void>{};
}

// ---- the data-plane listener
// ---------------------------------------------------------------------

namespace {

ControlMessage report(pc::ConfigurationCommand cmd) {
  return ControlMessage{config::new_link_id(), std::move(cmd)};
}

// Gives a pointer into the message, valid only as long as the message is. It is null for other
// message types and for a subscription without a header.
const proto::KovaHeader* header_of(const proto::Message& m) {
  if (const auto* s = std::get_if<proto::Subscribe>(&m.message_type))
    return s->header ? &*s->header : nullptr;
  if (const auto* u = std::get_if<proto::Unsubscribe>(&m.message_type))
    return u->header ? &*u->header : nullptr;
  return nullptr;
}

// Sorts one message from the data plane. Subscription acks are consumed here, subscription changes
// and new links are turned into commands for the control planes, and anything else is dropped with
// a debug line.
void handle_datapath_message(ControllerState& state,
                             const std::vector<config::ClientConfig>& clients, proto::Message msg) {
  // The level is tested first because the text is built before the log call, and without the test
  // each message would be formatted even with debug output off.
  if (log::enabled(log::Level::Debug, kTarget))
    log::debug(kTarget, "Received message " + proto::to_text(msg) +
                            " from data plane, forwarding to control plane");
  // Acks go to the same registry that hands out subscription ids, and are not reported to the
  // control planes.
  if (auto* ack = std::get_if<proto::SubscriptionAck>(&msg.message_type)) {
    state.subscriptions.on_subscription_ack(*ack);
    return;
  }
  const bool sub = std::holds_alternative<proto::Subscribe>(msg.message_type);
  const bool unsub = std::holds_alternative<proto::Unsubscribe>(msg.message_type);
  if (sub || unsub) {
    const proto::KovaHeader* h = header_of(msg);
    if (!h || !h->destination) {
      log::warn(kTarget,
                "dropping subscription message without header or destination from data plane");
      return;
    }
    pc::Route route;
    // The name is copied, since h points into the message and the unsubscribe branch below still
    // reads it after this.
    route.name = *h->destination;
    pc::ConfigurationCommand cmd;
    if (sub) {
      log::debug(kTarget, "handle_subscribe_message: sending route_to_set to control plane: " +
                              proto::to_text(route));
      cmd.routes_to_set.push_back(std::move(route));
    } else {
      if (h->destination->name) {
        const proto::EncodedName& gone = *h->destination->name;
        std::lock_guard lock(state.routes_mu);
        // Only the name is compared, so the held routes of that name go on every connection. The
        // next reconcile then sees them as missing and sets them again if they are still wanted.
        std::erase_if(state.control_routes, [&](const auto& e) { return e.first.name == gone; });
      }
      log::debug(kTarget, "handle_unsubscribe_message: sending route_to_delete to control plane: " +
                              proto::to_text(route));
      cmd.routes_to_delete.push_back(std::move(route));
    }
    queue_control_plane_notification(report(std::move(cmd)), state, clients);
    return;
  }
  if (const auto* link = std::get_if<proto::Link>(&msg.message_type)) {
    const auto* payload = std::get_if<proto::LinkNegotiationPayload>(&link->link_type);
    if (!payload) {
      log::debug(kTarget,
                 "handle_link_received: ignoring link message without negotiation payload");
      return;
    }
    // Without a link id the control plane could not refer to the link in a later command, so such
    // a message is not reported.
    if (payload->link_id.empty()) {
      log::debug(kTarget, "handle_link_received: ignoring link message with empty link_id");
      return;
    }
    log::debug(kTarget,
               "handle_link_received: notifying control-plane of new link_id: " + payload->link_id);
    pc::ConnectionEntry entry;
    entry.id = 0;
    entry.link_id = payload->link_id;
    entry.direction = 1;
    entry.connection_type = 1;
    pc::ConfigurationCommand cmd;
    cmd.connections_received.push_back(std::move(entry));
    queue_control_plane_notification(report(std::move(cmd)), state, clients);
    return;
  }
  log::debug(kTarget, "Ignoring unexpected message type from dataplane: " + proto::to_text(msg));
}

}  // namespace

// Takes its arguments by value because it runs as a spawned task that outlives the call which
// created it. The callbacks below refer to these parameters, and the loop is awaited here, so they
// stay valid throughout.
asio::awaitable<void> data_plane_listener(std::vector<config::ClientConfig> clients,
                                          DrainWatch drain, rt::Receiver<datapath::ResponseItem> rx,
                                          rt::CancellationToken cancel,
                                          std::shared_ptr<ControllerState> state) {
  auto serving = rt::loop_until_stopped(
      cancel, drain.signal, [&rx] { return rx.recv(); },
      [&](std::optional<datapath::ResponseItem> item) {
        // An empty item means that the channel is closed and no more can come, so the loop ends.
        if (!item) {
          log::debug(kTarget, "Data plane receiver channel closed.");
          return rt::Flow::Break;
        }
        // An error item is logged and skipped, so a single error does not cut off later messages.
        if (!item->has_value()) {
          log::error(kTarget, "received error from the data plane",
                     {{"error", status_text(item->error())}});
          return rt::Flow::Continue;
        }
        // The two dereferences unwrap the optional and then the result inside it. Both were
        // checked just above, so these checks have to stay first.
        handle_datapath_message(*state, clients, std::move(**item));
        return rt::Flow::Continue;
      });
  const rt::LoopEnd end = co_await std::move(serving);
  if (std::holds_alternative<rt::Cancelled>(end))
    log::debug(kTarget, "shutting down stream on cancellation token");
  if (std::holds_alternative<rt::Draining>(end))
    log::debug(kTarget, "shutting down stream on drain");
  // Reached after each way the loop can end: cancellation, drain or a closed channel. Closing the
  // receiver marks that nothing reads from it any more.
  rx.close();
}

}  // namespace parlanx::fabric::controller
