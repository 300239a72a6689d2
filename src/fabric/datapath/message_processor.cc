#include "fabric/datapath/message_processor.h"

#include <ranges>

#include "common/text.h"
#include "fabric/datapath/forwarding.h"
#include "fabric/datapath/header_mac.h"
#include "fabric/proto/codec.h"
#include "fabric/datapath/stream_task.h"
#include "log/log.h"
#include "rt/select.h"
#include "rt/spawn.h"

namespace parlanx::fabric::datapath {

namespace asio = boost::asio;

namespace {


// A counter's one label, as the texts it is made of: every message passes two counters, so
// nothing (not even the label's fields) is built when no one would see them.
struct CounterLabel {
  std::string_view key;
  std::string_view value;
};

void counter(std::string_view field, std::optional<CounterLabel> label = std::nullopt) {
  // Metrics travel as info events without a message: telemetry=true, the counter, its label.
  if (!log::enabled(log::Level::Info, kMetricsFilterTarget)) return;
  if (label)
    log::info(kProcessingTarget, "",
              {{"telemetry", true}, {field, 1}, {label->key, label->value}});
  else
    log::info(kProcessingTarget, "", {{"telemetry", true}, {field, 1}});
}

bool debug_on() { return log::enabled(log::Level::Debug, kProcessingTarget); }

bool is_routed(const proto::Message& m) {
  return std::holds_alternative<proto::Subscribe>(m.message_type) ||
         std::holds_alternative<proto::Unsubscribe>(m.message_type) ||
         std::holds_alternative<proto::Publish>(m.message_type);
}

std::string opt_addr(const std::optional<SocketAddress>& a) {
  return a ? "Some(" + *a + ")" : "None";
}

// A subscription that was not recorded is acknowledged as a failure carrying why.
DataPathError not_recorded(std::string why) {
  return DataPathError{DataPathError::RemoteSubscriptionAckError{"subscription not recorded: " +
                                                                 std::move(why)}};
}

}  // namespace

void active_connections_event(int delta) {
  if (!log::enabled(log::Level::Info, kMetricsFilterTarget)) return;
  log::info(kProcessingTarget, "", {{"telemetry", true}, {"counter.num_active_connections", delta}});
}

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

rt::Duration negotiation_timeout_from_secs(std::uint64_t secs) {
  constexpr auto kMaxSecs = std::chrono::duration_cast<std::chrono::seconds>(rt::Duration::max());
  if (secs > static_cast<std::uint64_t>(kMaxSecs.count())) return rt::Duration::max();
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

MessageProcessor::MessageProcessor(asio::any_io_executor ex, rt::Clock& clock,
                                   ProcessorSettings s)
    : executor_(ex),
      clock_(clock),
      settings_(std::move(s)),
      peer_forwarder_(std::make_shared<PeerForwarder>()),
      drain_(drain_signal_),
      tasks_(ex) {
  forwarder_.subscriptions().set_max_per_link(settings_.max_subscriptions_per_link);
}

MessageProcessor::~MessageProcessor() = default;

std::shared_ptr<MessageProcessor> MessageProcessor::create(asio::any_io_executor ex,
                                                           rt::Clock& clock,
                                                           ProcessorSettings settings) {
  return std::make_shared<MessageProcessor>(std::move(ex), clock, std::move(settings));
}

std::shared_ptr<PeerForwarder> MessageProcessor::peer_forwarder() const {
  std::shared_lock lock(slots_mu_);
  return peer_forwarder_;
}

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
    std::unique_lock lock(slots_mu_);
    drain_.reset();
  }
  drain_signal_.start();
  if (!co_await tasks_.join_within(clock_, grace)) tasks_.abort_all();
  co_await tasks_.join();
}

// ---- connection set-up -------------------------------------------------------------------

DataPathResult<SetupOutcome> MessageProcessor::process_stream(
    std::unique_ptr<LinkInbound> stream, ConnectionRegistration connection,
    std::optional<config::ClientConfig> client_config, rt::CancellationToken token,
    ConnType conn_type, bool from_control_plane) {
  auto drain = drain_handles();
  if (!drain) {
    stream->close();
    return std::unexpected(drain.error());
  }
  auto task = std::make_unique<StreamTask>(StreamTask{
      std::move(connection), std::move(client_config), std::move(stream), std::move(*drain),
      std::move(token), std::nullopt, control_plane_sender(), conn_type,
      conn_type == ConnType::Local, false, from_control_plane});
  if (auto* n = std::get_if<ConnectionRegistration::New>(&task->registration.form)) {
    task->require_header_mac = n->connection.require_header_mac();
  } else {
    auto c = forwarder_.get_connection(
        std::get<ConnectionRegistration::Registered>(task->registration.form).index);
    task->require_header_mac = c && c->require_header_mac();
  }
  auto [tx, rx] = rt::oneshot<DataPathResult<std::uint64_t>>();
  task->outcome.emplace(std::move(tx));
  tasks_.spawn(run_stream(std::move(task)), "process_stream");
  return std::move(rx);
}

DataPathResult<SetupOutcome> MessageProcessor::start_local_connection_stream(
    LinkEnds link, const config::ClientConfig& config, std::optional<std::uint64_t> index,
    rt::CancellationToken token, std::optional<std::string> link_id) {
  DataplaneConnection conn(std::move(link.outbound), config.connection_type, link.remote_addr,
                           link.local_addr);
  conn = std::move(conn)
             .with_client_config(config)
             .with_require_header_mac(config.require_header_mac)
             .with_cancellation_token(token);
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
  auto ev = co_await rt::select(dialer.dial(config, token), drain->signal.started());
  if (std::holds_alternative<rt::Draining>(ev))
    co_return std::unexpected(DataPathError{DataPathError::ShuttingDownError{}});
  auto link = std::move(std::get<DataPathResult<LinkEnds>>(ev));
  if (!link) co_return std::unexpected(std::move(link.error()));
  drain->hold.release();
  std::optional<std::string> link_id = config.link_id;
  auto started = start_local_connection_stream(std::move(*link), config, index, token,
                                               std::move(link_id));
  if (!started) co_return std::unexpected(std::move(started.error()));
  auto outcome = co_await started->recv();
  if (!outcome)
    co_return std::unexpected(DataPathError::negotiation("negotiation task terminated unexpectedly"));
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
  auto [writer, inbound] = make_inbound_queue(kLocalChannelCapacity, settings_.limits);
  log::debug(kProcessingTarget, "establishing new local app connection");
  auto [out_tx, out_rx] = rt::bounded_channel<ResponseItem>(kLocalChannelCapacity);
  if (from_control_plane) {
    std::unique_lock lock(slots_mu_);
    if (!control_plane_) control_plane_ = out_tx;
  }
  rt::CancellationToken token;
  DataplaneConnection conn(ServerChannel{out_tx}, ConnType::Local);
  conn = std::move(conn).with_cancellation_token(token);
  const std::uint64_t id = forwarder_.connections().insert(std::move(conn));
  auto started = process_stream(std::move(inbound),
                                ConnectionRegistration{ConnectionRegistration::Registered{id}},
                                std::nullopt, std::move(token), ConnType::Local,
                                from_control_plane);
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
  conn = std::move(conn)
             .with_cancellation_token(token)
             .with_require_header_mac(settings_.require_header_mac)
             .with_verified_identity(std::move(link.verified_identity));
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
    net::grpc::ConnectionVouch vouch) {
  auto [tx, rx] = rt::bounded_channel<ResponseItem>(kLinkChannelCapacity);
  rt::CancellationToken token;
  DataplaneConnection conn(ServerChannel{std::move(tx), std::move(vouch)}, ConnType::Remote,
                           remote_addr, local_addr);
  conn = std::move(conn)
             .with_cancellation_token(token)
             .with_require_header_mac(settings_.require_header_mac)
             .with_verified_identity(std::move(verified_identity));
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
    log::error(kProcessingTarget, "error handling disconnect: connection unknown", {{"conn", conn}});
    return std::unexpected(DataPathError{DataPathError::DisconnectionError{conn}});
  }
  if (!c->cancellation_token()) {
    log::error(kProcessingTarget, "error handling disconnect: missing cancellation token", {{"conn", conn}});
    return std::unexpected(DataPathError{DataPathError::DisconnectionError{conn}});
  }
  c->cancellation_token()->cancel();
  if (!c->client_config()) return std::unexpected(DataPathError{DataPathError::DisconnectionError{conn}});
  return *c->client_config();
}

// ---- sending -----------------------------------------------------------------------------

namespace {

// prepare_send readies `msg` for connection `conn`: routing hints cleared, the header signed on
// a keyed Remote or Edge link (refused on a strict one without a key), the MAC removed before a
// local application.
DataPathResult<void> prepare_send(proto::Message& msg, const DataplaneConnection& c,
                                  std::uint64_t conn) {
  if (!is_routed(msg)) return {};
  msg.clear_routing_hints();
  const ConnType kind = c.connection_type();
  const bool protected_kind = kind == ConnType::Remote || kind == ConnType::Edge;
  if (protected_kind && c.require_header_mac() && !c.link_mac_key())
    return std::unexpected(DataPathError::negotiation(std::string(kStrictMacNotInstalled)));
  if (protected_kind && c.link_mac_key()) {
    const std::string* link_id = c.link_id() ? &*c.link_id() : nullptr;
    if (!link_id && c.client_config()) link_id = &c.client_config()->link_id;
    if (!link_id || link_id->empty())
      return std::unexpected(DataPathError{DataPathError::HeaderMacAwaitingLinkNegotiation{conn}});
    if (auto signed_ = sign_header_mac(*c.link_mac_key(), msg.get_kova_header_mut(), *link_id);
        !signed_)
      return std::unexpected(DataPathError{DataPathError::HeaderIntegrity{signed_.error()}});
  }
  if (kind == ConnType::Local && !c.is_client_channel()) msg.get_kova_header_mut().header_mac.reset();
  return {};
}

}  // namespace

asio::awaitable<std::pair<DataPathResult<void>, std::optional<proto::Message>>>
MessageProcessor::send_keep(proto::Message&& msg, std::uint64_t conn) {
  using Out = std::pair<DataPathResult<void>, std::optional<proto::Message>>;
  auto c = forwarder_.get_connection(conn);
  if (!c) co_return Out{std::unexpected(DataPathError::connection_not_found(conn)), std::move(msg)};
  if (auto ready = prepare_send(msg, *c, conn); !ready)
    co_return Out{std::unexpected(std::move(ready.error())), std::move(msg)};
  co_return co_await send_prepared(std::move(msg), *c, conn);
}

asio::awaitable<std::pair<DataPathResult<void>, std::optional<proto::Message>>>
MessageProcessor::send_prepared(proto::Message&& msg, const DataplaneConnection& c,
                                std::uint64_t conn) {
  using Out = std::pair<DataPathResult<void>, std::optional<proto::Message>>;
  auto sent = co_await c.send_within(std::move(msg), clock_, settings_.send_timeout);
  if (sent) co_return Out{DataPathResult<void>{}, std::nullopt};
  if (sent.error().first == SendFailure::TimedOut)
    co_return Out{std::unexpected(DataPathError{DataPathError::ConnectionSendError{}}), std::nullopt};
  auto back = std::move(sent.error().second);
  if (back)
    co_return Out{std::unexpected(DataPathError::processing(DataPathError::connection_not_found(conn),
                                                            std::move(*back))),
                  std::nullopt};
  co_return Out{std::unexpected(DataPathError::connection_not_found(conn)), std::nullopt};
}

asio::awaitable<DataPathResult<void>> MessageProcessor::send_to_connection(proto::Message msg,
                                                                           std::uint64_t conn) {
  auto [result, back] = co_await send_keep(std::move(msg), conn);
  co_return std::move(result);
}

asio::awaitable<void> MessageProcessor::send_subscription_ack(std::uint64_t conn,
                                                              std::uint64_t subscription_id,
                                                              const DataPathError* error) {
  proto::Message ack;
  ack.message_type =
      proto::SubscriptionAck{subscription_id, error == nullptr, error ? ack_error_text(*error) : ""};
  auto sent = co_await send_to_connection(std::move(ack), conn);
  if (!sent)
    log::error(kProcessingTarget, "failed to send subscription ack", {{"error", sent.error().chain_text()}});
}

// ---- dispatch ----------------------------------------------------------------------------

std::optional<DataPathResult<void>> MessageProcessor::begin_processing(proto::Message& msg,
                                                                     std::uint64_t conn,
                                                                     ConnType conn_type,
                                                                     bool validated) {
  if (debug_on()) log::debug(kProcessingTarget, "received message from connection", {{"conn_index", conn}});
  counter("monotonic_counter.num_processed_messages");
  if (auto valid = validated ? proto::MessageResult<void>{} : msg.validate(); !valid) {
    counter("monotonic_counter.num_messages_by_type", CounterLabel{"message_type", "none"});
    return std::unexpected(DataPathError::processing(
        DataPathError{DataPathError::MalformedMessage{valid.error()}}, std::move(msg)));
  }
  if (msg.is_link()) {
    const auto payload = msg.get_link_negotiation_payload();
    if (conn_type == ConnType::Local)
      log::debug(kProcessingTarget, "ignoring link message received on local connection",
                 {{"conn_index", conn}});
    else
      log::debug(kProcessingTarget, "ignoring link negotiation message on already-negotiated connection",
                 {{"in_connection", conn},
                  {"link_id", payload ? payload->link_id : std::string()},
                  {"is_reply", payload && payload->is_reply}});
    return DataPathResult<void>{};
  }
  if (msg.is_subscription_ack()) {
    const auto& ack = msg.get_subscription_ack();
    AckOutcome result{};
    if (!ack.success)
      result = std::unexpected(DataPathError{DataPathError::RemoteSubscriptionAckError{ack.error}});
    peer_forwarder()->handle_remote_ack(conn, ack.subscription_id, std::move(result));
    return DataPathResult<void>{};
  }
  // Routing hints are for in-process clients only: a node's links cannot steer this node.
  if (conn_type != ConnType::Local) msg.clear_routing_hints();
  msg.set_incoming_conn(conn);
  if (conn_type != ConnType::Local && msg.decrement_ttl() == 0) {
    log::debug(kProcessingTarget, "dropping message: TTL expired", {{"conn_index", conn}});
    return std::unexpected(DataPathError{DataPathError::TtlExpired{}});
  }
  return std::nullopt;
}

std::optional<DataPathResult<void>> MessageProcessor::process_without_wait(proto::Message& msg,
                                                                         std::uint64_t conn,
                                                                         ConnType conn_type,
                                                                         TableReaders& readers,
                                                                         bool validated) {
  if (auto done = begin_processing(msg, conn, conn_type, validated)) return done;
  auto routed = publish_now(msg, conn, conn_type, readers);
  if (routed && !*routed) counter("monotonic_counter.num_message_process_errors");
  return routed;
}

asio::awaitable<DataPathResult<void>> MessageProcessor::route_message(proto::Message&& msg,
                                                                      std::uint64_t conn,
                                                                      ConnType conn_type) {
  DataPathResult<void> result;
  const bool publish = msg.is_publish();
  const bool subscribe = msg.is_subscribe();
  if (publish)
    result = co_await process_publish(std::move(msg), conn, conn_type);
  else
    result = co_await process_subscription(std::move(msg), conn, subscribe);
  if (!result) counter("monotonic_counter.num_message_process_errors");
  co_return result;
}

asio::awaitable<DataPathResult<void>> MessageProcessor::process_incoming_message(
    proto::Message&& msg, std::uint64_t conn, ConnType conn_type) {
  {
    TableReaders readers;  // for this message alone, let go before route_message waits
    if (auto done = process_without_wait(msg, conn, conn_type, readers))
      co_return std::move(*done);
  }
  co_return co_await route_message(std::move(msg), conn, conn_type);
}

namespace {

// A send's failure as the processing of a publication reports it: a strict refusal by a target
// fails this message, not the link it came on, so it comes back as MessageProcessingError (a
// bare NegotiationError would close the incoming link).
DataPathResult<void> publication_send_result(DataPathResult<void> result,
                                             std::optional<proto::Message> back) {
  if (!result && result.error().is<DataPathError::NegotiationError>() && back)
    return std::unexpected(DataPathError::processing(std::move(result.error()), std::move(*back)));
  return result;
}

}  // namespace

std::optional<DataPathResult<void>> MessageProcessor::publish_now(proto::Message& msg,
                                                                  std::uint64_t conn,
                                                                  ConnType conn_type,
                                                                  TableReaders& readers) {
  // Fan-outs to many, and debug logging, take the full path of process_publish.
  if (!msg.is_publish() || debug_on()) return std::nullopt;
  proto::KovaHeader& header = msg.get_kova_header_mut();
  const std::optional<std::uint64_t> forward_to = header.forward_to;
  if ((!forward_to && msg.get_fanout() != 1) || !header.destination) return std::nullopt;
  // Counted as process_publish counts it, once the publication is done with here.
  auto done = [](DataPathResult<void> result) -> std::optional<DataPathResult<void>> {
    counter("monotonic_counter.num_messages_by_type", CounterLabel{"method", "publish"});
    return result;
  };
  std::uint64_t target = 0;
  if (forward_to) {
    target = *forward_to;
  } else {
    ConnKinds kinds = kAllKinds;
    if (conn_type == ConnType::Peer) kinds[2] = settings_.forward_between_peers;
    auto one = forwarder_.subscriptions().match_one(*header.destination, conn, kinds,
                                                    readers.subscriptions);
    if (!one)
      return done(std::unexpected(DataPathError::processing(std::move(one.error()), std::move(msg))));
    target = *one;
  }
  // The record is the one the readers' pool holds: no reference of its own.
  const DataplaneConnection* c = forwarder_.connections().find(target, readers.connections);
  if (!c) return done(std::unexpected(DataPathError::connection_not_found(target)));
  const std::optional<std::uint64_t> recv_from = header.recv_from;
  if (auto ready = prepare_send(msg, *c, target); !ready)
    return done(publication_send_result(std::unexpected(std::move(ready.error())), std::move(msg)));
  if (c->try_send(msg)) return done(DataPathResult<void>{});
  // The target's channel is full (or closed): process_publish does it all again, with the
  // wait, from the message as it came.
  proto::KovaHeader& again = msg.get_kova_header_mut();
  again.forward_to = forward_to;
  again.recv_from = recv_from;
  return std::nullopt;
}

asio::awaitable<DataPathResult<void>> MessageProcessor::process_publish(proto::Message&& msg,
                                                                        std::uint64_t conn,
                                                                        ConnType conn_type) {
  const bool debug = debug_on();
  if (debug)
    log::debug(kProcessingTarget, "received publication",
               {{"in_connection", conn}, {"msg", proto::to_text(msg)}});
  counter("monotonic_counter.num_messages_by_type", CounterLabel{"method", "publish"});
  const std::uint32_t fanout = msg.get_fanout();
  ConnKinds kinds = kAllKinds;
  if (conn_type == ConnType::Peer) kinds[2] = settings_.forward_between_peers;
  // Read in place: the message is moved only once the destination is no longer used.
  const proto::Name& dst = msg.get_kova_header().get_destination();
  if (debug)
    log::debug(kProcessingTarget, "match and forward message", {{"name", dst.to_string()}, {"fanout", fanout}});

  // A strict refusal by a target fails this message, not the link it came on: it comes back
  // as MessageProcessingError (a bare NegotiationError would close the incoming link).
  // The message is lent to each send for its await only.
  auto send_one = [this](proto::Message&& m, std::uint64_t target)
      -> asio::awaitable<DataPathResult<void>> {
    auto [result, back] = co_await send_keep(std::move(m), target);
    co_return publication_send_result(std::move(result), std::move(back));
  };

  if (auto fwd = msg.get_forward_to()) {
    if (debug) log::debug(kProcessingTarget, "forwarding message to connection", {{"conn", *fwd}});
    co_return co_await send_one(std::move(msg), *fwd);
  }
  if (fanout == 1) {
    auto one = forwarder_.subscriptions().match_one(dst, conn, kinds);
    if (!one) {
      if (debug)
        log::debug(kProcessingTarget, "no match for publish destination",
                   {{"name", dst.to_string()}, {"fanout", fanout}, {"error", one.error().text()}});
      co_return std::unexpected(DataPathError::processing(std::move(one.error()), std::move(msg)));
    }
    co_return co_await send_one(std::move(msg), *one);
  }
  auto all = forwarder_.subscriptions().match_all(dst, conn, kinds);
  if (!all) {
    if (debug)
      log::debug(kProcessingTarget, "no match for publish destination",
                 {{"name", dst.to_string()}, {"fanout", fanout}, {"error", all.error().text()}});
    co_return std::unexpected(DataPathError::processing(std::move(all.error()), std::move(msg)));
  }
  const std::vector<std::uint64_t>& targets = *all;
  for (std::size_t i = 0; i + 1 < targets.size(); ++i) {
    proto::Message copy = msg;
    auto sent = co_await send_one(std::move(copy), targets[i]);
    if (!sent) co_return sent;
  }
  co_return co_await send_one(std::move(msg), targets.back());
}

DataPathResult<SubscriptionUpdate> MessageProcessor::update_subscription_state(
    const proto::Message& msg, std::uint64_t conn, std::optional<std::uint64_t> forward_conn,
    bool add, std::uint64_t subscription_id) {
  proto::Name dst = msg.get_kova_header().get_destination();
  auto c = forwarder_.get_connection(conn);
  if (!c) return std::unexpected(DataPathError::connection_not_found(conn));
  const ConnType kind = c->connection_type();
  log::debug(kProcessingTarget, add ? "processing subscription state" : "processing unsubscription state",
             {{"conn", conn}, {"dst", dst.to_string()}, {"is_local", kind == ConnType::Local}});
  // An application that subscribes its own name serves it. A route, recorded for the link it
  // goes over, neither serves a name nor is refused for one.
  const Holding holding = msg.get_kova_header().get_forwarding_info().recv_from
                              ? Holding::Routed
                          : dst.components_equal(msg.get_kova_header().get_source())
                              ? Holding::Served
                              : Holding::Shared;
  DataPathResult<bool> changed =
      add ? forwarder_.add_subscription(std::move(dst), conn, kind, subscription_id, holding)
          : forwarder_.subscriptions().remove_subscription(dst, conn, kind, subscription_id);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return SubscriptionUpdate{forward_conn, *changed, kind == ConnType::Peer};
}

asio::awaitable<DataPathResult<void>> MessageProcessor::process_subscription(proto::Message msg,
                                                                             std::uint64_t in_conn,
                                                                             bool add) {
  const char* un = add ? "" : "un";
  if (log::enabled(log::Level::Debug, kProcessingTarget))
    log::debug(kProcessingTarget, std::string("received ") + un + "subscription",
               {{"in_connection", in_conn}, {"msg", proto::to_text(msg)}});
  counter("monotonic_counter.num_messages_by_type",
          CounterLabel{"message_type", add ? "subscribe" : "unsubscribe"});
  const std::uint64_t raw_id =
      add ? std::get<proto::Subscribe>(msg.message_type).subscription_id
          : std::get<proto::Unsubscribe>(msg.message_type).subscription_id;
  const std::optional<std::uint64_t> sub_id =
      raw_id == 0 ? std::nullopt : std::optional<std::uint64_t>(raw_id);
  log::debug(kProcessingTarget, "received subscription id",
             {{"subscription_id", sub_id ? std::to_string(*sub_id) : std::string("None")}});

  const auto info = msg.get_kova_header().get_forwarding_info();
  const std::uint64_t recorded_for = info.recv_from.value_or(info.incoming_conn);
  std::optional<std::uint64_t> forward_conn;
  if (info.forward_to) {
    auto f = forwarder_.get_connection(*info.forward_to);
    if (!f || f->connection_type() != ConnType::Local) forward_conn = info.forward_to;
  }
  auto c = forwarder_.get_connection(recorded_for);
  if (!c) {
    auto err = DataPathError::connection_not_found(recorded_for);
    if (sub_id) {
      log::debug(kProcessingTarget, "connection not found, sending error ack", {{"in_conn", recorded_for}});
      co_await send_subscription_ack(in_conn, *sub_id, &err);
    }
    co_return std::unexpected(DataPathError::processing(std::move(err), std::move(msg)));
  }
  if (info.recv_from && c->connection_type() == ConnType::Local) {
    if (sub_id) {
      log::debug(kProcessingTarget, "subscription looped back to local connection, not recorded",
                 {{"in_conn", recorded_for}});
      auto err = not_recorded("looped back to a local connection");
      co_await send_subscription_ack(in_conn, *sub_id, &err);
    }
    co_return DataPathResult<void>{};
  }
  auto peers = peer_forwarder();
  if (add && raw_id != 0 && peers->has_forwarded_subscription(raw_id)) {
    log::debug(kProcessingTarget, "dropping subscription already forwarded by this node (loop prevention)",
               {{"in_conn", recorded_for}, {"sub_id", raw_id}});
    if (sub_id) {
      auto err = not_recorded("already forwarded by this node");
      co_await send_subscription_ack(in_conn, *sub_id, &err);
    }
    co_return DataPathResult<void>{};
  }
  auto update = update_subscription_state(msg, recorded_for, forward_conn, add, raw_id);
  if (!update && !add && sub_id && removal_in_flight(recorded_for, raw_id)) {
    // A copy of an unsubscription sent again (its sender's wait for the acknowledgement ran
    // out) while the first is still forwarded finds nothing left to remove; the first copy's
    // acknowledgement answers the sender, and refusing this one would fail an unsubscription
    // that succeeded.
    log::debug(kProcessingTarget, "unsubscription sent again while its first is forwarded",
               {{"in_conn", recorded_for}, {"sub_id", raw_id}});
    co_return DataPathResult<void>{};
  }
  if (!update) {
    if (sub_id) {
      co_await send_subscription_ack(in_conn, *sub_id, &update.error());
      co_return DataPathResult<void>{};
    }
    co_return std::unexpected(DataPathError::processing(std::move(update.error()), std::move(msg)));
  }
  if (c->connection_type() == ConnType::Local && !update->from_peer && update->first_or_last) {
    if (auto cp = control_plane_sender()) {
      auto ev = co_await rt::select(cp->send(ResponseItem(msg)), clock_.sleep(settings_.send_timeout));
      if (std::holds_alternative<rt::Elapsed>(ev))
        log::warn(kProcessingTarget, "control plane notification timed out", {{"conn_index", in_conn}});
    }
  }
  const std::uint32_t remaining_ttl = msg.get_ttl();
  std::optional<ForwardPeers> targets_peers;
  std::uint32_t peer_ttl = 0;
  if (update->from_peer) {
    if (remaining_ttl >= 2) {
      targets_peers = ForwardPeers{ForwardPeers::ExcludeConn{recorded_for}};
      peer_ttl = remaining_ttl;
    }
  } else if (update->first_or_last) {
    targets_peers = ForwardPeers{ForwardPeers::All{}};
    peer_ttl = peers->peer_message_ttl();
  }
  ForwardTargets targets{targets_peers, update->forward_conn};
  auto immediate_ack = [&]() -> asio::awaitable<void> {
    if (sub_id) {
      log::debug(kProcessingTarget, "sending immediate subscription ack (no forwarding)",
                 {{"in_connection", in_conn}});
      co_await send_subscription_ack(in_conn, *sub_id, nullptr);
    }
  };
  if (!targets.peers && !targets.forward_conn) {
    co_await immediate_ack();
    co_return DataPathResult<void>{};
  }
  proto::Name dst = msg.get_kova_header().get_destination();
  log::debug(kProcessingTarget, "spawning subscription forwarder task",
             {{"in_connection", in_conn},
              {"dst", dst.to_string()},
              {"remaining_ttl", remaining_ttl},
              {"peer_ttl", peer_ttl},
              {"targets", targets.debug_text()}});
  auto drain = drain_handles();
  if (!drain) {
    co_await immediate_ack();
    co_return DataPathResult<void>{};
  }
  // A peer's subscription passes on under the id it came with (so that a copy that comes back
  // is known as a loop); this node's own subscribers' names go out under the node's own id for
  // the name, whatever ids the clients chose, and are withdrawn under the id they went out with.
  std::uint64_t peer_sub_id = raw_id;
  if (!update->from_peer) {
    peer_sub_id = own_forwarding_id(settings_.node_id, dst);
    if (!add) peer_sub_id = peers->forwarded_id(dst).value_or(peer_sub_id);
  }
  ForwarderTaskInputs inputs{std::move(targets), sub_id, std::move(dst), std::move(msg), raw_id,
                            peer_sub_id, in_conn, peer_ttl, add};
  if (!add && sub_id) inputs.hold = hold_removal(recorded_for, raw_id);
  spawn_subscription_forwarder(shared_from_this(), std::move(peers), std::move(*drain),
                               std::move(inputs));
  co_return DataPathResult<void>{};
}

std::shared_ptr<void> MessageProcessor::hold_removal(std::uint64_t conn, std::uint64_t sub_id) {
  const std::pair key{conn, sub_id};
  {
    std::lock_guard lock(removals_mu_);
    ++removals_in_flight_[key];
  }
  std::weak_ptr<MessageProcessor> self = weak_from_this();
  return std::shared_ptr<void>(nullptr, [self, key](void*) {
    auto p = self.lock();
    if (!p) return;
    std::lock_guard lock(p->removals_mu_);
    auto it = p->removals_in_flight_.find(key);
    if (it != p->removals_in_flight_.end() && --it->second == 0) p->removals_in_flight_.erase(it);
  });
}

bool MessageProcessor::removal_in_flight(std::uint64_t conn, std::uint64_t sub_id) const {
  std::lock_guard lock(removals_mu_);
  return removals_in_flight_.contains({conn, sub_id});
}

// ---- peers -------------------------------------------------------------------------------

asio::awaitable<bool> MessageProcessor::upgrade_to_peer(const std::string& remote_node_id,
                                                        const std::string& remote_deployment,
                                                        std::uint64_t conn,
                                                        const std::string& link_id) {
  std::optional<std::string> refusal;
  if (remote_node_id == settings_.node_id) {
    log::warn(kProcessingTarget, "rejecting peer connection from self (same node_id)",
              {{"in_connection", conn}, {"link_id", link_id}});
    refusal = "self-connection rejected: same node_id";
  } else if (!settings_.deployment_name.empty() && settings_.deployment_name != remote_deployment) {
    log::warn(kProcessingTarget, "rejecting peer upgrade: deployment_name mismatch",
              {{"in_connection", conn},
               {"link_id", link_id},
               {"local_group", settings_.deployment_name},
               {"remote_group", remote_deployment}});
    refusal = "deployment_name mismatch";
  }
  if (refusal) {
    if (auto c = forwarder_.get_connection(conn))
      co_await c->send_status(net::grpc::Status::with(net::grpc::Code::PermissionDenied, *refusal));
    (void)disconnect(conn);
    co_return false;
  }
  log::info(kProcessingTarget, "upgrading server-side connection to Peer (negotiation)",
            {{"in_connection", conn}, {"link_id", link_id}, {"remote_node_id", remote_node_id}});
  forwarder_.connections().set_conn_type(conn, ConnType::Peer);
  register_incoming_peer(remote_node_id, conn);
  co_return true;
}

std::optional<std::string_view> MessageProcessor::peer_upgrade_withheld(
    const std::string& remote_node_id, const std::string& remote_deployment,
    const std::optional<std::string>& verified_identity) const {
  // The node itself and another deployment are refused outright by upgrade_to_peer.
  if (remote_node_id == settings_.node_id) return std::nullopt;
  if (!settings_.deployment_name.empty() && settings_.deployment_name != remote_deployment)
    return std::nullopt;
  // Fail closed: only a node of this deployment that discovery reported (and that the
  // transport verified as that node, where it verifies callers) becomes a peer, which skips
  // the header checks of its link.
  if (settings_.deployment_name.empty()) return kWithheldNoDeployment;
  auto states = peer_forwarder()->peer_states();
  if (!states || !states->is_discovered(remote_node_id)) return kWithheldNotDiscovered;
  if (verified_identity && *verified_identity != remote_node_id) return kWithheldIdentity;
  // Without a verified identity anyone may name the node: its live link is not given up for
  // the newcomer, which waits as a plain link until the live one ends.
  if (!verified_identity) {
    if (auto known = states->get(remote_node_id); known && forwarder_.get_connection(known->conn_id))
      return kWithheldAlreadyLinked;
  }
  return std::nullopt;
}

void MessageProcessor::register_incoming_peer(const std::string& node_id, std::uint64_t conn) {
  auto peers = peer_forwarder();
  if (auto states = peers->peer_states()) {
    auto known = states->get(node_id);
    // A node that dialled again replaces the entry of its earlier link (which it has given
    // up), so that the new link gets the full sync and the forwarded subscriptions. A link
    // this node dialled to it stays the peer link.
    if (known && (known->conn_id == conn || known->outbound)) {
      log::debug("kova_datapath::sync::forwarder", "incoming peer already registered, skipping",
                 {{"node_id", node_id}, {"conn_id", conn}});
      return;
    }
    if (known) {
      log::info("kova_datapath::sync::forwarder", "replacing peer state of a reconnected peer",
                {{"node_id", node_id}, {"old_conn_id", known->conn_id}, {"conn_id", conn}});
      peers->remove_peer(known->conn_id);
    } else {
      log::info("kova_datapath::sync::forwarder", "registering incoming peer in state table",
                {{"node_id", node_id}, {"conn_id", conn}});
    }
    states->put(node_id, PeerState{"", conn, false});
    if (known && forwarder_.get_connection(known->conn_id)) (void)disconnect(known->conn_id);
  }
  add_peer(conn);
}

void MessageProcessor::add_peer(std::uint64_t conn) {
  auto peers = peer_forwarder();
  peers->insert_peer_connection(conn);
  auto self = shared_from_this();
  spawn(full_sync_task(self, std::move(peers), conn), "full_sync");
}

std::optional<std::uint64_t> MessageProcessor::connection_id_by_link_id(std::string_view link_id) {
  return link_id_cache_.lookup(forwarder_.connections(), link_id);
}

std::optional<std::uint64_t> MessageProcessor::connection_id_for_optional_link_id(
    const std::optional<std::string>& link_id) {
  if (!link_id) return std::nullopt;
  auto trimmed = common::text::trim(*link_id);
  if (trimmed.empty()) return std::nullopt;
  return connection_id_by_link_id(trimmed);
}

}  // namespace parlanx::fabric::datapath
