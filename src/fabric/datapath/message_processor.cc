/*
 * Holds the processor's shared state and turns new connections into running stream tasks. Dialed,
 * accepted and in-process connections differ in how their channels and settings are built, then
 * meet in process_stream, which spawns the task and returns a receiver for the set-up outcome. The
 * replaceable parts, such as the forwarder, the callbacks and the drain handle, sit behind
 * slots_mu_ and are handed out as copies. shutdown() clears the drain handle first, after which
 * process_stream refuses new work, and then waits for the tasks.
 */
#include "fabric/datapath/message_processor.h"

#include <ranges>

#include "fabric/datapath/stream_task.h"
#include "log/log.h"
#include "rt/select.h"
#include "rt/span.h"

namespace parlanx::fabric::datapath {

namespace asio = boost::asio;

namespace {

std::string opt_addr(const std::optional<SocketAddress>& a) {
  return a ? "Some(" + *a + ")" : "None";
}

}  // namespace

// The filter is asked about the metrics target while the event is logged under kProcessingTarget,
// so the metrics directive decides whether it is made at all. `delta` is a signed change, not a
// total.
void active_connections_event(int delta) {
  if (!log::enabled(log::Level::Info, kMetricsFilterTarget)) return;
  log::info(kProcessingTarget, "",
            {{"telemetry", true}, {"counter.num_active_connections", delta}});
}

// Metric events stay off unless the spec has a directive whose target is exactly
// kMetricsFilterTarget. Such a directive leaves the filter as it is, whatever its level; pieces
// that do not parse are passed over. With no spec the off directive is always added.
void metric_events_off_unless_named(log::Filter& filter, const std::optional<std::string>& spec) {
  if (spec) {
    for (const auto piece : std::views::split(std::string_view(*spec), ',')) {
      std::string reason;
      auto d = log::Directive::parse(std::string_view(piece.begin(), piece.end()), &reason);
      if (d && d->target == kMetricsFilterTarget) return;
    }
  }
  filter.add(log::Directive{std::string(kMetricsFilterTarget), log::kLevelOff});
}

// ---- settings and construction -----------------------------------------------------------

ProcessorSettings ProcessorSettings::defaults(std::string node_id, bool enforce_pqc) {
  ProcessorSettings s;
  s.node_id = std::move(node_id);
  s.enforce_pqc = enforce_pqc;
  return s;
}

ProcessorSettings ProcessorSettings::with_server(std::string node_id, std::string deployment_name,
                                                 bool require_header_mac,
                                                 rt::Duration negotiation_timeout,
                                                 bool forward_between_peers, bool enforce_pqc) {
  ProcessorSettings s = defaults(std::move(node_id), enforce_pqc);
  s.deployment_name = std::move(deployment_name);
  s.require_header_mac = require_header_mac;
  s.negotiation_timeout = negotiation_timeout;
  s.forward_between_peers = forward_between_peers;
  return s;
}

// Caps the value instead of letting the conversion overflow. The limit is Duration's maximum cut
// down to whole seconds, so values up to it convert exactly: with 64-bit nanoseconds it would be
// 9223372036, and 9223372037 would give Duration::max(). The comparison is unsigned, which keeps
// huge inputs from turning negative in the cast.
rt::Duration negotiation_timeout_from_secs(std::uint64_t secs) {
  constexpr auto kMaxSecs = std::chrono::duration_cast<std::chrono::seconds>(rt::Duration::max());
  if (secs > static_cast<std::uint64_t>(kMaxSecs.count())) return rt::Duration::max();
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

// drain_ is initialised from tasks_, so the class must declare tasks_ before it: members are built
// in declaration order, not in the order of this list.
MessageProcessor::MessageProcessor(asio::any_io_executor ex, rt::Clock& clock, ProcessorSettings s)
    : executor_(ex),
      clock_(clock),
      settings_(std::move(s)),
      peer_forwarder_(std::make_shared<PeerForwarder>()),
      tasks_(ex, clock, "message processor"),
      drain_(tasks_.drain()) {}

MessageProcessor::~MessageProcessor() = default;

std::shared_ptr<MessageProcessor> MessageProcessor::create(asio::any_io_executor ex,
                                                           rt::Clock& clock,
                                                           ProcessorSettings settings) {
  return std::make_shared<MessageProcessor>(std::move(ex), clock, std::move(settings));
}

// Returns a copy, so a caller keeps its forwarder alive even if set_peer_forwarder swaps it
// meanwhile, and calls into it run without slots_mu_ held. The callback getters below follow the
// same pattern.
std::shared_ptr<PeerForwarder> MessageProcessor::peer_forwarder() const {
  std::shared_lock lock(slots_mu_);
  return peer_forwarder_;
}

// `forwarder` must not be null: begin_processing and establish_client_connection call through
// peer_forwarder() without a check.
void MessageProcessor::set_peer_forwarder(std::shared_ptr<PeerForwarder> forwarder) {
  std::unique_lock lock(slots_mu_);
  peer_forwarder_ = std::move(forwarder);
}

std::optional<rt::Sender<ResponseItem>> MessageProcessor::control_plane_sender() const {
  std::shared_lock lock(slots_mu_);
  return control_plane_;
}

void MessageProcessor::set_peer_link_lost(PeerLinkLost handler) {
  std::unique_lock lock(slots_mu_);
  peer_link_lost_ = std::move(handler);
}

void MessageProcessor::set_reconnector(Reconnector reconnect) {
  std::unique_lock lock(slots_mu_);
  reconnector_ = std::move(reconnect);
}

void MessageProcessor::set_identity_refresher(IdentityRefresher refresh) {
  std::unique_lock lock(slots_mu_);
  identity_refresher_ = std::move(refresh);
}

void MessageProcessor::set_link_state_observer(LinkStateObserver observer) {
  std::unique_lock lock(slots_mu_);
  link_state_observer_ = std::move(observer);
}

MessageProcessor::LinkStateObserver MessageProcessor::link_state_observer() const {
  std::shared_lock lock(slots_mu_);
  return link_state_observer_;
}

MessageProcessor::IdentityRefresher MessageProcessor::identity_refresher() const {
  std::shared_lock lock(slots_mu_);
  return identity_refresher_;
}

// An empty drain_ means shutdown() has begun; the error lets callers refuse work before they
// create anything for it. Each successful call gives a hold of its own beside the signal.
DataPathResult<DrainHandles> MessageProcessor::drain_handles() const {
  std::shared_lock lock(slots_mu_);
  if (!drain_) return std::unexpected(DataPathError{DataPathError::AlreadyClosedError{}});
  return DrainHandles{*drain_, drain_->hold()};
}

void MessageProcessor::spawn(asio::awaitable<void> task, std::string name) {
  tasks_.spawn(std::move(task), std::move(name));
}

asio::awaitable<void> MessageProcessor::shutdown(rt::Duration grace) {
  {
    // Clearing drain_ first stops new streams from joining the tasks about to be waited for. The
    // inner scope frees the mutex before the co_await: running tasks may need it, for example in
    // peer_forwarder(), and the coroutine may resume on another thread, which must not unlock it.
    std::unique_lock lock(slots_mu_);
    drain_.reset();
  }
  co_await tasks_.shutdown(grace);
}

// ---- connection set-up -------------------------------------------------------------------

DataPathResult<SetupOutcome> MessageProcessor::process_stream(
    std::unique_ptr<LinkInbound> stream, ConnectionRegistration connection,
    std::optional<config::ClientConfig> client_config, rt::CancellationToken token,
    ConnType conn_type, bool from_control_plane) {
  // The handles are taken before the task is built, so a processor that is shutting down spawns
  // nothing. The inbound stream is then closed here, because no task will read it.
  auto drain = drain_handles();
  if (!drain) {
    stream->close();
    return std::unexpected(drain.error());
  }
  // StreamTask is filled by position, so these values must follow the order of its fields.
  // `outcome` and require_header_mac get their real values below.
  auto task = std::make_unique<StreamTask>(StreamTask{
      std::make_unique<ConnectionRegistration>(std::move(connection)),
      client_config ? std::make_unique<config::ClientConfig>(std::move(*client_config)) : nullptr,
      std::move(stream), std::move(*drain), std::move(token), std::nullopt, control_plane_sender(),
      conn_type, conn_type == ConnType::Local, false, from_control_plane});
  if (auto* n = std::get_if<ConnectionRegistration::New>(&task->registration->form)) {
    task->require_header_mac = n->connection.require_header_mac();
  } else {
    auto c = forwarder_.get_connection(
        std::get<ConnectionRegistration::Registered>(task->registration->form).index);
    task->require_header_mac = c && c->require_header_mac();
  }
  // The task reports over this channel, so a successful return means only that it was spawned; the
  // index or the set-up error comes later through the receiver.
  auto [tx, rx] = rt::oneshot<DataPathResult<std::uint64_t>>();
  task->outcome.emplace(std::move(tx));
  // The connection's task runs in its span (made only when the filter enables it).
  std::uint64_t index = 0;
  // Only a registered connection has a settled index at this point; a new one appears in the span
  // as conn_index 0, even if the caller asked for a certain index.
  if (auto* r = std::get_if<ConnectionRegistration::Registered>(&task->registration->form))
    index = r->index;
  auto span =
      std::make_shared<const log::Span>(log::Level::Info, kProcessingTarget, "process_stream",
                                        log::Fields{{"service_id", settings_.node_id},
                                                    {"conn_index", index},
                                                    {"is_local", conn_type == ConnType::Local}});
  tasks_.spawn(rt::in_span(std::move(span), run_stream(std::move(task))), "process_stream");
  return std::move(rx);
}

DataPathResult<SetupOutcome> MessageProcessor::start_local_connection_stream(
    LinkEnds link, const config::ClientConfig& config, std::optional<std::uint64_t> index,
    rt::CancellationToken token, std::optional<std::string> link_id) {
  DataplaneConnection conn(std::move(link.outbound), config.connection_type, link.remote_addr,
                           link.local_addr);
  // The same token goes to the connection here and to its task below, so that disconnect() can
  // reach the task through the connection table.
  conn = std::move(conn)
             .with_client_config(config)
             .with_require_header_mac(config.require_header_mac)
             .with_cancellation_token(token)
             .with_control(std::move(link.control));
  if (link_id) conn = std::move(conn).with_link_id(std::move(*link_id));
  log::debug(kProcessingTarget, "new connection initiated locally",
             {{"remote", opt_addr(link.remote_addr)},
              {"local", opt_addr(link.local_addr)},
              {"client_config.connection_type", conn_type_name(config.connection_type)}});
  return process_stream(std::move(link.inbound),
                        ConnectionRegistration{ConnectionRegistration::New{std::move(conn), index}},
                        config, std::move(token), config.connection_type, false);
}

asio::awaitable<DataPathResult<std::uint64_t>> MessageProcessor::establish_client_connection(
    LinkDialer& dialer, config::ClientConfig config, std::optional<std::uint64_t> index) {
  auto drain = drain_handles();
  if (!drain) co_return std::unexpected(drain.error());
  rt::CancellationToken token;
  // The dial races the start of draining, so shutdown need not wait for a slow remote. If draining
  // wins, the caller gets ShuttingDownError; had drain_ been cleared already, the check above
  // returned AlreadyClosedError.
  auto ev = co_await rt::select(dialer.dial(config, token), drain->signal.started());
  if (std::holds_alternative<rt::Draining>(ev))
    co_return std::unexpected(DataPathError{DataPathError::ShuttingDownError{}});
  auto link = std::move(std::get<DataPathResult<LinkEnds>>(ev));
  if (!link) co_return std::unexpected(std::move(link.error()));
  // The dial is over and process_stream takes handles of its own. If shutdown() comes in between,
  // process_stream fails and its error is returned below.
  drain->hold.release();
  std::optional<std::string> link_id = config.link_id;
  auto started =
      start_local_connection_stream(std::move(*link), config, index, token, std::move(link_id));
  if (!started) co_return std::unexpected(std::move(started.error()));
  // Failure has two layers: an empty receive means the task went away without reporting, while an
  // error inside it is the task's own reason. Past both checks, `**outcome` is the connection's
  // index.
  auto outcome = co_await started->recv();
  if (!outcome)
    co_return std::unexpected(
        DataPathError::negotiation("negotiation task terminated unexpectedly"));
  if (!*outcome) co_return std::unexpected(std::move(outcome->error()));
  const std::uint64_t id = **outcome;
  // A link the remote did not admit as a peer was made Remote by its task.
  if (auto c = forwarder_.get_connection(id);
      c && c->connection_type() == ConnType::Peer && !peer_forwarder()->peer_states())
    add_peer(id);
  co_return id;
}

DataPathResult<LocalConnection> MessageProcessor::register_local_connection(
    bool from_control_plane) {
  const log::Span span(log::Level::Info, kProcessingTarget, "register_local_connection",
                       {{"service_id", settings_.node_id}});
  const log::Span::Entered entered(span);
  auto [writer, inbound] = make_inbound_queue(kLocalChannelCapacity, settings_.limits);
  log::debug(kProcessingTarget, "establishing new local app connection");
  auto [out_tx, out_rx] =
      make_outbound_channel<ResponseItem>(kLocalChannelCapacity, settings_.limits);
  // The first control-plane connection wins and later ones leave the sender alone. This must come
  // before process_stream, which copies the sender into the task.
  if (from_control_plane) {
    std::unique_lock lock(slots_mu_);
    if (!control_plane_) control_plane_ = out_tx;
  }
  rt::CancellationToken token;
  DataplaneConnection conn(ServerChannel{out_tx}, ConnType::Local);
  conn = std::move(conn).with_cancellation_token(token);
  // The connection enters the table here, not in its task, so the id is known at once and is
  // returned without waiting for the outcome.
  const std::uint64_t id = forwarder_.connections().insert(std::move(conn));
  auto started = process_stream(
      std::move(inbound), ConnectionRegistration{ConnectionRegistration::Registered{id}},
      std::nullopt, std::move(token), ConnType::Local, from_control_plane);
  if (!started) {
    // Nothing will serve the connection: it leaves the table again.
    forwarder_.connections().remove(id);
    out_rx.close();
    return std::unexpected(std::move(started.error()));
  }
  log::debug(kProcessingTarget, "local connection established", {{"conn_id", id}});
  active_connections_event(1);
  return LocalConnection{std::move(writer), id, std::move(out_rx)};
}

void MessageProcessor::accept_link(LinkEnds link, rt::CancellationToken token) {
  DataplaneConnection conn(std::move(link.outbound), ConnType::Remote, link.remote_addr,
                           link.local_addr);
  // An accepted link has no client config, so strict mode comes from the processor's settings, and
  // prepare_send can take the link id only from the connection.
  conn = std::move(conn)
             .with_cancellation_token(token)
             .with_require_header_mac(settings_.require_header_mac)
             .with_verified_identity(std::move(link.verified_identity))
             .with_control(std::move(link.control));
  log::debug(kProcessingTarget, "new connection received from remote",
             {{"remote", opt_addr(link.remote_addr)}, {"local", opt_addr(link.local_addr)}});
  auto started = process_stream(
      std::move(link.inbound),
      ConnectionRegistration{ConnectionRegistration::New{std::move(conn), std::nullopt}},
      std::nullopt, std::move(token), ConnType::Remote, false);
  if (!started)
    log::error(kProcessingTarget, "error starting new processing stream",
               {{"error", started.error().chain_text()}});
}

std::expected<rt::Receiver<ResponseItem>, net::grpc::Status> MessageProcessor::accept_open_channel(
    std::unique_ptr<LinkInbound> incoming, std::optional<SocketAddress> remote_addr,
    std::optional<SocketAddress> local_addr, std::optional<std::string> verified_identity,
    net::grpc::ConnectionVouch vouch, LinkControl control) {
  // Unlike accept_link, this makes the outbound channel itself: the connection keeps the sending
  // end and the caller gets `rx` to read from.
  auto [tx, rx] = make_outbound_channel<ResponseItem>(kLinkChannelCapacity, settings_.limits);
  rt::CancellationToken token;
  DataplaneConnection conn(ServerChannel{std::move(tx), std::move(vouch)}, ConnType::Remote,
                           remote_addr, local_addr);
  conn = std::move(conn)
             .with_cancellation_token(token)
             .with_require_header_mac(settings_.require_header_mac)
             .with_verified_identity(std::move(verified_identity))
             .with_control(std::move(control));
  log::debug(kProcessingTarget, "new connection received from remote",
             {{"remote", opt_addr(remote_addr)}, {"local", opt_addr(local_addr)}});
  auto started = process_stream(
      std::move(incoming),
      ConnectionRegistration{ConnectionRegistration::New{std::move(conn), std::nullopt}},
      std::nullopt, std::move(token), ConnType::Remote, false);
  if (!started) {
    log::error(kProcessingTarget, "error starting new processing stream",
               {{"error", started.error().chain_text()}});
    rx.close();
    return std::unexpected(net::grpc::Status::with(
        net::grpc::Code::Unavailable, "error processing stream: " + started.error().debug_text()));
  }
  return std::move(rx);
}

DataPathResult<config::ClientConfig> MessageProcessor::disconnect(std::uint64_t conn) {
  auto c = forwarder_.get_connection(conn);
  if (!c) {
    log::error(kProcessingTarget, "error handling disconnect: connection unknown",
               {{"conn", conn}});
    return std::unexpected(DataPathError{DataPathError::DisconnectionError{conn}});
  }
  if (!c->cancellation_token()) {
    log::error(kProcessingTarget, "error handling disconnect: missing cancellation token",
               {{"conn", conn}});
    return std::unexpected(DataPathError{DataPathError::DisconnectionError{conn}});
  }
  // Cancelling only signals; the connection may still be in the table when this returns. An
  // accepted or in-process link is cancelled too but has no client config to return, so its caller
  // gets DisconnectionError although the cancel went through.
  c->cancellation_token()->cancel();
  if (!c->client_config())
    return std::unexpected(DataPathError{DataPathError::DisconnectionError{conn}});
  return *c->client_config();
}

}  // namespace parlanx::fabric::datapath
