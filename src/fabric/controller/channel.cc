// Control streams: opening one to a control plane over gRPC, serving the ones control planes
// open towards the node, and the connection task that drives each stream (registration, the
// flush of pending notifications, replay, the receive loop, and the reconnection of a client
// stream).
#include <random>

#include "common/error.h"
#include "fabric/controller/controller.h"
#include "fabric/proto/codec.h"
#include "fabric/transport/client.h"
#include "log/log.h"
#include "rt/join_set.h"
#include "rt/loop.h"
#include "rt/select.h"

namespace parlanx::fabric::controller {

namespace asio = boost::asio;
namespace pc = proto::control;
using net::grpc::Code;
using net::grpc::Status;

// ---- opening a stream over gRPC -------------------------------------------------------------

namespace {

std::string encoded(const ControlMessage& m) {
  auto bytes = proto::encode_to_bytes(m);
  return std::string(bytes.begin(), bytes.end());
}

// The request half: queued messages go out in order; a status item is dropped with an event.
asio::awaitable<void> send_outbound(std::shared_ptr<net::grpc::ClientCall> call,
                                    rt::Receiver<OutboundItem> queue) {
  for (;;) {
    auto receiving = queue.recv();
    std::optional<OutboundItem> item = co_await std::move(receiving);
    if (!item) break;
    if (!item->has_value()) {
      log::error(kTarget, "dropping outbound control message due to error",
                 {{"error", status_text(item->error())}});
      continue;
    }
    const std::string bytes = encoded(**item);
    auto writing = call->write(bytes);
    if (!co_await std::move(writing)) co_return;
  }
  auto ending = call->writes_done();
  co_await std::move(ending);
}

// The response half: decoded messages, then the status that ended the call when it is not OK,
// with the connection's failure under it. The queue is closed at the end, so that the request
// half ends too.
asio::awaitable<void> receive_inbound(std::shared_ptr<net::grpc::ClientCall> call,
                                      transport::GrpcClientChannel channel,
                                      rt::Sender<InboundItem> to_task,
                                      rt::Receiver<OutboundItem> queue) {
  for (;;) {
    auto reading = call->read();
    std::optional<std::string> next = co_await std::move(reading);
    if (!next) break;
    auto m = proto::decode_control_message(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(next->data()), next->size()));
    if (!m) {
      InboundItem failure = std::unexpected(
          ReceiveError{Status::with(Code::Internal, m.error().text()), std::nullopt});
      auto sending = to_task.send(std::move(failure));
      (void)co_await std::move(sending);
      auto cancelling = call->cancel();
      co_await std::move(cancelling);
      break;
    }
    auto sending = to_task.send(InboundItem(*std::move(m)));
    if (!co_await std::move(sending)) {
      auto cancelling = call->cancel();
      co_await std::move(cancelling);
      break;
    }
  }
  auto finishing = call->finish();
  Status status = co_await std::move(finishing);
  if (!status.ok()) {
    InboundItem failure =
        std::unexpected(ReceiveError{std::move(status), channel.channel().failure()});
    auto sending = to_task.send(std::move(failure));
    (void)co_await std::move(sending);
  }
  queue.close();
  channel.close();
}

// The inbound half of a client stream; dropping it ends the call's connection, and with it
// the call's two pumps.
class ClientInbound final : public ControlInbound {
 public:
  ClientInbound(rt::Receiver<InboundItem> rx, transport::GrpcClientChannel channel)
      : rx_(std::move(rx)), channel_(std::move(channel)) {}
  ~ClientInbound() override { channel_.close(); }
  asio::awaitable<std::optional<InboundItem>> next() override {
    auto receiving = rx_.recv();
    auto item = co_await std::move(receiving);
    co_return item;
  }

 private:
  rt::Receiver<InboundItem> rx_;
  transport::GrpcClientChannel channel_;
};

}  // namespace

asio::awaitable<ControllerResult<ControlStream>> open_grpc_control_stream(
    const config::ClientConfig& config, rt::Clock& clock, rt::JoinSet& pumps) {
  transport::ConnectOptions options;
  options.clock = &clock;
  auto connecting = transport::connect(config, options);
  auto connected = co_await std::move(connecting);
  if (!connected)
    co_return std::unexpected(ControllerError::ConfigError{std::move(connected.error())});
  auto* grpc = std::get_if<transport::GrpcClientChannel>(&*connected);
  if (!grpc)
    co_return std::unexpected(ControllerError::ConfigError{transport::ConfigError::with(
        transport::ConfigError::Kind::GrpcChannelUnsupportedTransport)});
  transport::GrpcClientChannel channel = *grpc;
  if (!channel.ready()) {
    auto failure = channel.channel().failure();
    co_return std::unexpected(ControllerError::GrpcError{Status::with(
        Code::Unknown,
        "Service was not ready: " + (failure ? failure->text() : std::string("not connected")))});
  }
  auto [out_tx, out_rx] = rt::bounded_channel<OutboundItem>(kOutboundCapacity);
  auto starting =
      channel.start(std::string(datapath::kOpenControlChannelPath), net::grpc::CallOptions{});
  auto started = co_await std::move(starting);
  if (!started) {
    channel.close();
    co_return std::unexpected(ControllerError::GrpcError{std::move(started.error())});
  }
  auto call = std::make_shared<net::grpc::ClientCall>(std::move(*started));
  auto [in_tx, in_rx] = rt::bounded_channel<InboundItem>(kOutboundCapacity);
  // The pumps end once the call does (the inbound half closes its connection when dropped), so
  // that a write in flight is never cut in the middle; `pumps` joins them.
  pumps.spawn(send_outbound(call, out_rx), "control stream writer");
  pumps.spawn(receive_inbound(call, channel, std::move(in_tx), out_rx), "control stream reader");
  co_return ControlStream{std::move(out_tx),
                          std::make_unique<ClientInbound>(std::move(in_rx), channel)};
}

// ---- the connection task ------------------------------------------------------------------------

namespace {

// Why the registration handshake ended without the control plane's reply.
enum class RegistrationFailure { Cancelled, StreamClosed, StreamError, Rejected };

std::string_view failure_text(RegistrationFailure f) {
  switch (f) {
    case RegistrationFailure::Cancelled:
      return "cancelled while waiting for registration response";
    case RegistrationFailure::StreamClosed:
      return "stream closed before registration response";
    case RegistrationFailure::StreamError:
      return "stream error waiting for registration response";
    case RegistrationFailure::Rejected:
      return "registration rejected by control plane";
  }
  return {};
}

using RegistrationOutcome = std::expected<pc::RegisterNodeResponse, RegistrationFailure>;

// Reads until the registration reply. Other messages are kept, in order, for the receive loop.
asio::awaitable<RegistrationOutcome> wait_registration_response(ControlInbound& inbound,
                                                                rt::CancellationToken token,
                                                                std::vector<ControlMessage>& kept) {
  for (;;) {
    auto next = inbound.next();
    auto ev = co_await rt::select(std::move(next), token.cancelled());
    if (std::holds_alternative<rt::Cancelled>(ev))
      co_return std::unexpected(RegistrationFailure::Cancelled);
    auto& item = std::get<rt::Received<InboundItem>>(ev).value;
    if (!item) co_return std::unexpected(RegistrationFailure::StreamClosed);
    if (!item->has_value()) co_return std::unexpected(RegistrationFailure::StreamError);
    ControlMessage m = std::move(**item);
    auto* reply = std::get_if<pc::RegisterNodeResponse>(&m.payload);
    if (!reply) {
      kept.push_back(std::move(m));
      continue;
    }
    if (!reply->success) co_return std::unexpected(RegistrationFailure::Rejected);
    log::info(kTarget, "registration acknowledged by control plane",
              {{"connections", reply->connections.size()}, {"routes", reply->routes.size()}});
    co_return std::move(*reply);
  }
}

rt::Duration jittered(rt::Duration d) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  const auto half = d.count() / 2;
  std::uniform_int_distribution<rt::Duration::rep> pick(half, d.count());
  return rt::Duration(pick(gen));
}

void forget_served_stream(ControllerState& state, const std::string& key, std::uint64_t task) {
  {
    std::lock_guard lock(state.stream_tasks_mu);
    auto it = state.control_stream_tasks.find(key);
    if (it == state.control_stream_tasks.end() || it->second != task) return;
    state.control_stream_tasks.erase(it);
  }
  std::optional<OutboundSender> sender;  // released after the lock
  {
    std::unique_lock lock(state.senders_mu);
    if (auto it = state.control_plane_senders.find(key); it != state.control_plane_senders.end()) {
      sender = std::move(it->second);
      state.control_plane_senders.erase(it);
    }
  }
  std::unique_lock lock(state.tokens_mu);
  state.cancellation_tokens.erase(key);
}

// Sleeps `d`; false when the token is cancelled or the controller drains first.
asio::awaitable<bool> backoff_sleep(ControllerState& state, rt::CancellationToken& token,
                                    rt::Duration d) {
  auto watch = state.clone_drain_watch();
  if (!watch) co_return false;
  auto sleeping = state.clock.sleep(jittered(d));
  auto ev = co_await rt::select(std::move(sleeping), token.cancelled(), watch->signal.started());
  co_return std::holds_alternative<rt::Elapsed>(ev);
}

// The wait before trying again after a registration that was refused or not answered: the
// reconnection back-off, grown by each such failure in a row, so that a control plane refusing
// every registration is not asked again at once.
rt::Duration after_failed_registration(ControllerState& state, const std::string& endpoint) {
  std::lock_guard lock(state.stream_tasks_mu);
  const std::uint32_t failures = ++state.failed_registrations[endpoint];
  rt::Duration wait = kReconnectInitialDelay;
  for (std::uint32_t i = 1; i < failures && wait < kReconnectMaxDelay; ++i) wait *= 2;
  return std::min(wait, kReconnectMaxDelay);
}

void registration_succeeded(ControllerState& state, const std::string& endpoint) {
  std::lock_guard lock(state.stream_tasks_mu);
  state.failed_registrations.erase(endpoint);
}

// Opens a new stream to the control plane, after `first_wait`, with back-off between attempts,
// until one opens, the token is cancelled or the controller drains.
asio::awaitable<void> reconnect_with_backoff(std::shared_ptr<ControllerState> state,
                                             config::ClientConfig config,
                                             rt::CancellationToken token, rt::Duration first_wait) {
  if (first_wait > rt::Duration::zero()) {
    auto waiting = backoff_sleep(*state, token, first_wait);
    if (!co_await std::move(waiting)) co_return;
  }
  log::info(kTarget, "retrying connection to control plane",
            {{"config.endpoint", config.endpoint}});
  rt::Duration delay = kReconnectInitialDelay;
  for (;;) {
    auto connecting = connect_to_control_plane(state, config, token);
    auto connected = co_await std::move(connecting);
    if (connected) {
      log::info(kTarget, "reconnected to control plane", {{"config.endpoint", config.endpoint}});
      set_control_plane_sender(*state, config.endpoint, std::move(*connected));
      co_return;
    }
    log::error(kTarget, "failed to reconnect to control plane",
               {{"error", common::error_chain(connected.error())}});
    if (connected.error().is<ControllerError::Canceled>() ||
        connected.error().is<ControllerError::AlreadyStopped>())
      co_return;
    auto waiting = backoff_sleep(*state, token, delay);
    if (!co_await std::move(waiting)) co_return;
    delay = std::min(delay * 2, kReconnectMaxDelay);
  }
}

// ConnectionTask: the task that drives one control stream, one function per step: the
// registration (credentials, the request, the control plane's reply and what it asks for), the
// flush of notifications queued meanwhile, the replay of local subscriptions, the receive loop,
// and, for a stream this node opened, the reconnection once the stream ends or the
// registration fails. A stream a control plane opened towards the node (served) registers
// nothing and is forgotten at its end.
class ConnectionTask {
 public:
  ConnectionTask(std::shared_ptr<ControllerState> state, std::optional<config::ClientConfig> config,
                 std::unique_ptr<ControlInbound> inbound, OutboundSender outbound,
                 rt::CancellationToken token, DrainWatch drain,
                 std::optional<std::string> served_key, std::uint64_t task_number)
      : state_(std::move(state)),
        config_(std::move(config)),
        inbound_(std::move(inbound)),
        outbound_(std::move(outbound)),
        token_(std::move(token)),
        drain_(std::move(drain)),
        served_key_(std::move(served_key)),
        task_number_(task_number),
        endpoint_(config_ ? config_->endpoint : std::string("unknown")) {}

  asio::awaitable<void> run() {
    log::info(kTarget, "connected to control plane", {{"endpoint", endpoint_}});
    auto registering = register_node();
    const Step registered = co_await std::move(registering);
    if (registered == Step::Stop) co_return;
    if (registered == Step::Retry) {
      auto retrying = retry_later();
      co_await std::move(retrying);
      co_return;
    }
    // Messages that came before the registration reply are served first, in order.
    for (auto& m : kept_) {
      auto handling = handle_control_message(state_, std::move(m), outbound_);
      co_await std::move(handling);
    }
    kept_.clear();
    auto serving = serve();
    const bool stream_ended = co_await std::move(serving);
    log::info(kTarget, "control plane stream closed", {{"endpoint", endpoint_}});
    inbound_.reset();
    forget_served();
    if (!config_ || !stream_ended) co_return;
    auto again = reconnect_with_backoff(state_, *config_, token_, rt::Duration::zero());
    co_await std::move(again);
  }

 private:
  // Step: how the registration ended: on to the receive loop, a new attempt after a wait, or
  // the end of the task.
  enum class Step { Serve, Retry, Stop };

  // register_node sends the registration of a stream this node opened and waits for its reply,
  // flushing what was queued for the control plane meanwhile; a served stream only flushes.
  asio::awaitable<Step> register_node() {
    auto building = registration_request();
    std::optional<pc::RegisterNodeRequest> request = co_await std::move(building);
    if (!request) {
      forget_served();
      co_return Step::Stop;
    }
    if (config_) {
      auto sending =
          outbound_.send(OutboundItem(ControlMessage{config::new_link_id(), std::move(*request)}));
      auto sent = co_await std::move(sending);
      if (!sent) {
        log::error(kTarget, "failed to send register request", {{"error", sent.error().text()}});
        co_return Step::Retry;
      }
    }
    auto flushing = flush_queued_notifications(*state_, outbound_, endpoint_);
    co_await std::move(flushing);
    if (!config_) co_return Step::Serve;
    auto waiting = await_registration();
    co_return co_await std::move(waiting);
  }

  // registration_request: what the node tells the control plane of itself, its connections and
  // routes, with the credentials of its provider; nullopt when none could be had.
  asio::awaitable<std::optional<pc::RegisterNodeRequest>> registration_request() {
    pc::RegisterNodeRequest request;
    request.connections =
        datapath::list_connection_entries_as_remote(state_->processor->forwarder().connections());
    request.routes = snapshot_routes(*state_);
    auto getting = credentials();
    std::optional<std::string> credentials = co_await std::move(getting);
    if (!credentials) {
      log::error(kTarget, "failed to obtain auth credentials, aborting registration",
                 {{"attempts", kCredentialAttempts}});
      co_return std::nullopt;
    }
    request.node_id = state_->node_id;
    request.connection_details = state_->connection_details;
    request.credentials = std::move(*credentials);
    request.domain_name = state_->domain_name;
    co_return request;
  }

  // credentials: the provider's token (empty without a provider), asked for up to
  // kCredentialAttempts times, kCredentialRetryWait apart.
  asio::awaitable<std::optional<std::string>> credentials() {
    if (!state_->auth_provider) co_return std::string();
    for (std::uint32_t attempt = 0; attempt < kCredentialAttempts; ++attempt) {
      auto token_text = state_->auth_provider->get_token();
      if (token_text) co_return std::move(*token_text);
      log::info(kTarget, "failed to get auth credentials, will retry",
                {{"error", token_text.error().text()},
                 {"attempt", attempt + 1},
                 {"max_attempts", kCredentialAttempts}});
      auto waiting = state_->clock.sleep_for(kCredentialRetryWait);
      co_await std::move(waiting);
    }
    co_return std::nullopt;
  }

  // await_registration waits for the control plane's reply, within kRegistrationTimeout, and
  // applies what an accepting reply asks for.
  asio::awaitable<Step> await_registration() {
    auto waiting = wait_registration_response(*inbound_, token_, kept_);
    auto timer = state_->clock.sleep(kRegistrationTimeout);
    auto ev = co_await rt::select(std::move(waiting), std::move(timer));
    const bool timed_out = std::holds_alternative<rt::Elapsed>(ev);
    if (timed_out) log::error(kTarget, "registration handshake timed out");
    auto* outcome = timed_out ? nullptr : &std::get<RegistrationOutcome>(ev);
    if (outcome && !*outcome)
      log::error(kTarget, "registration handshake failed", {{"e", failure_text(outcome->error())}});
    if (!outcome || !*outcome) {
      // A refused or unanswered registration leaves the node detached only while it waits to
      // try again; a cancelled one ends here.
      if (outcome && outcome->error() == RegistrationFailure::Cancelled) co_return Step::Stop;
      co_return Step::Retry;
    }
    registration_succeeded(*state_, endpoint_);
    auto applying = apply_registration(std::move(**outcome));
    co_await std::move(applying);
    co_return Step::Serve;
  }

  // apply_registration applies the connections and routes the reply names, as a reconciling
  // command, and replays the node's local subscriptions to the control plane.
  asio::awaitable<void> apply_registration(pc::RegisterNodeResponse reply) {
    if (!reply.connections.empty() || !reply.routes.empty()) {
      pc::ConfigurationCommand initial;
      initial.connections_to_create = std::move(reply.connections);
      initial.routes_to_set = std::move(reply.routes);
      initial.reconcile = true;
      auto handling = handle_control_message(
          state_, ControlMessage{config::new_link_id(), std::move(initial)}, outbound_);
      co_await std::move(handling);
    }
    auto routes = state_->processor->forwarder().subscriptions().collect_local_routes();
    if (routes.empty()) co_return;
    log::info(kTarget, "replaying local subscriptions to control plane",
              {{"count", routes.size()}});
    pc::ConfigurationCommand replay;
    replay.routes_to_set = std::move(routes);
    queue_control_plane_notification(ControlMessage{config::new_link_id(), std::move(replay)},
                                     *state_, {*config_});
  }

  // serve handles the stream's messages until it ends (true), or until the token is cancelled
  // or the controller drains (false). The task's drain share goes at its end, before any
  // reconnection.
  asio::awaitable<bool> serve() {
    bool stream_ended = false;
    DrainWatch hold = std::move(*drain_);
    drain_.reset();
    auto serving = rt::loop_until_stopped(
        token_, hold.signal, [this] { return inbound_->next(); },
        [&](std::optional<InboundItem> item) -> asio::awaitable<rt::Flow> {
          if (!item || !item->has_value()) {
            stream_ended = true;
            log_end(item);
            co_return rt::Flow::Break;
          }
          auto handling = handle_control_message(state_, std::move(**item), outbound_);
          co_await std::move(handling);
          co_return rt::Flow::Continue;
        });
    const rt::LoopEnd end = co_await std::move(serving);
    if (std::holds_alternative<rt::Cancelled>(end))
      log::debug(kTarget, "shutting down stream on cancellation token");
    if (std::holds_alternative<rt::Draining>(end))
      log::debug(kTarget, "shutting down stream on drain");
    co_return stream_ended;
  }

  // log_end tells how the stream ended: its end, the peer closing it, or an error.
  static void log_end(const std::optional<InboundItem>& item) {
    if (!item) {
      log::debug(kTarget, "end of stream");
      return;
    }
    const ReceiveError& e = item->error();
    if (auto io = find_io_error(e); io && is_broken_pipe(*io)) {
      log::info(kTarget, "connection closed by peer");
    } else if (io) {
      log::error(kTarget, "IO error receiving control messages",
                 {{"error", common::error_chain(e)}, {"io_error_kind", io_error_kind_name(*io)}});
    } else {
      log::error(kTarget, "error receiving control messages", {{"error", common::error_chain(e)}});
    }
  }

  // retry_later lets the stream go and opens a new one after the back-off of failed
  // registrations; the task holds no drain share while it waits.
  asio::awaitable<void> retry_later() {
    inbound_.reset();
    drain_.reset();
    auto again = reconnect_with_backoff(state_, *config_, token_,
                                        after_failed_registration(*state_, endpoint_));
    co_await std::move(again);
  }

  void forget_served() {
    if (served_key_) forget_served_stream(*state_, *served_key_, task_number_);
  }

  std::shared_ptr<ControllerState> state_;
  std::optional<config::ClientConfig> config_;  // set for a stream this node opened
  std::unique_ptr<ControlInbound> inbound_;
  OutboundSender outbound_;
  rt::CancellationToken token_;
  std::optional<DrainWatch> drain_;
  std::optional<std::string> served_key_;  // set for a served stream
  std::uint64_t task_number_;
  std::string endpoint_;
  // Messages that came before the registration reply, kept for the receive loop.
  std::vector<ControlMessage> kept_;
};

asio::awaitable<void> connection_task(std::shared_ptr<ControllerState> state,
                                      std::optional<config::ClientConfig> config,
                                      std::unique_ptr<ControlInbound> inbound,
                                      OutboundSender outbound, rt::CancellationToken token,
                                      DrainWatch drain, std::optional<std::string> served_key,
                                      std::uint64_t task_number) {
  ConnectionTask task(std::move(state), std::move(config), std::move(inbound), std::move(outbound),
                      std::move(token), std::move(drain), std::move(served_key), task_number);
  auto running = task.run();
  co_await std::move(running);
}

}  // namespace

ControllerResult<std::uint64_t> spawn_control_stream_task(
    const std::shared_ptr<ControllerState>& state, std::optional<config::ClientConfig> config,
    ControlStream stream, rt::CancellationToken token, std::optional<std::string> served_key,
    std::uint64_t number) {
  auto drain = state->clone_drain_watch();
  if (!drain) return std::unexpected(std::move(drain.error()));
  if (number == 0) number = state->next_task_number();
  state->tasks.spawn(connection_task(state, std::move(config), std::move(stream.inbound),
                                     std::move(stream.outbound), std::move(token),
                                     std::move(*drain), std::move(served_key), number),
                     "control_plane_connection_task");
  return number;
}

asio::awaitable<ControllerResult<OutboundSender>> connect_to_control_plane(
    std::shared_ptr<ControllerState> state, config::ClientConfig config,
    rt::CancellationToken token) {
  log::info(kTarget, "connecting to control plane", {{"config.endpoint", config.endpoint}});
  std::optional<ControlStream> stream;
  {
    auto watch = state->clone_drain_watch();
    if (!watch) co_return std::unexpected(std::move(watch.error()));
    auto opening = state->opener(config);
    auto ev = co_await rt::select(std::move(opening), token.cancelled(), watch->signal.started());
    if (std::holds_alternative<rt::Cancelled>(ev)) {
      log::debug(kTarget, "connection cancelled during setup");
      co_return std::unexpected(ControllerError::Canceled{});
    }
    if (std::holds_alternative<rt::Draining>(ev)) {
      log::debug(kTarget, "drain signal received during connection setup");
      co_return std::unexpected(ControllerError::Canceled{});
    }
    auto& opened = std::get<ControllerResult<ControlStream>>(ev);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    stream.emplace(std::move(*opened));
  }

  // Clean restart, once the new stream is open: the links this controller made go, and the
  // routes and links it remembers are forgotten, so the control plane rebuilds them.
  std::vector<std::uint64_t> ids;
  {
    std::shared_lock lock(state->links_mu);
    for (const auto& [link, conn] : state->link_connections) ids.push_back(conn);
  }
  for (auto id : ids) {
    if (auto d = state->processor->disconnect(id); !d)
      log::debug(kTarget, "failed to disconnect remote connection",
                 {{"conn_id", id}, {"error", d.error().text()}});
  }
  if (!ids.empty())
    log::info(kTarget, "disconnected remote connections for clean restart",
              {{"count", ids.size()}});
  {
    std::lock_guard lock(state->routes_mu);
    state->control_routes.clear();
  }
  {
    std::unique_lock lock(state->links_mu);
    state->link_connections.clear();
  }

  OutboundSender sender = stream->outbound;
  const std::string endpoint = config.endpoint;
  auto spawned = spawn_control_stream_task(state, std::move(config), std::move(*stream), token,
                                           std::nullopt, 0);
  if (!spawned) co_return std::unexpected(std::move(spawned.error()));
  {
    std::lock_guard lock(state->stream_tasks_mu);
    state->control_stream_tasks[endpoint] = *spawned;
  }
  co_return sender;
}

// ---- served streams
// ------------------------------------------------------------------------------

namespace {

class ControlService final : public datapath::ControllerService {
 public:
  explicit ControlService(std::shared_ptr<ControllerState> state) : state_(std::move(state)) {}

  asio::awaitable<std::expected<rt::Receiver<datapath::ControlItem>, Status>> open_control_channel(
      datapath::OpenControlChannelRequest request) override {
    // Each call has a key of its own: a second call from the same address never replaces it.
    const std::string key = (request.peer.empty() ? std::string("unknown") : request.peer) + "#" +
                            std::to_string(state_->next_task_number());
    auto [tx, rx] = rt::bounded_channel<OutboundItem>(kOutboundCapacity);
    rt::CancellationToken token;
    // The entries are written before the task starts, so that the task's removal of them at its
    // end always comes after.
    const std::uint64_t number = state_->next_task_number();
    {
      std::lock_guard lock(state_->stream_tasks_mu);
      state_->control_stream_tasks[key] = number;
    }
    set_control_plane_sender(*state_, key, tx);
    {
      std::unique_lock lock(state_->tokens_mu);
      state_->cancellation_tokens.insert_or_assign(key, token);
    }
    auto spawned = spawn_control_stream_task(
        state_, std::nullopt, ControlStream{tx, inbound_from_items(std::move(request.incoming))},
        token, key, number);
    if (!spawned) {
      forget_served_stream(*state_, key, number);
      log::error(kTarget, "error processing control message stream",
                 {{"error", common::error_chain(spawned.error())}});
      co_return std::unexpected(
          Status::with(Code::Unavailable, "failed to process control message stream"));
    }
    co_return std::move(rx);
  }

 private:
  std::shared_ptr<ControllerState> state_;
};

}  // namespace

std::shared_ptr<datapath::ControllerService> make_control_service(
    std::shared_ptr<ControllerState> state) {
  return std::make_shared<ControlService>(std::move(state));
}

}  // namespace parlanx::fabric::controller
