// The controller's shared state and the small operations on it: the drain share, the pending
// notification queue, the route snapshot, and the acknowledged sends into the datapath.
#include <cerrno>
#include <functional>

#include "fabric/controller/controller.h"
#include "fabric/proto/codec.h"
#include "log/log.h"
#include "rt/select.h"

namespace parlanx::fabric::controller {

namespace asio = boost::asio;

// Folds each part of the key into one value: the three name components, the two halves of the name
// id when there is one, and the connection. A name without an id skips two rounds, so the same
// components with and without an id normally hash apart, and so do equal names held on different
// connections.
std::size_t RouteKeyHash::operator()(const RouteKey& k) const {
  std::size_t h = std::hash<std::uint64_t>{}(k.name.component_0);
  auto mix = [&h](std::uint64_t v) {
    // The shifted copies of h make the result depend on the order of the calls, so swapping two
    // components normally changes the hash.
    h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  };
  mix(k.name.component_1);
  mix(k.name.component_2);
  if (k.name.name_id) {
    mix(k.name.name_id->id_0);
    mix(k.name.name_id->id_1);
  }
  mix(k.conn);
  return h;
}

// Lists the causes outermost first: the text of the direct cause, then whatever that cause reports
// below it. The list is empty when the error has no cause.
std::vector<std::string> ReceiveError::cause_chain() const {
  if (!cause) return {};
  std::vector<std::string> out{cause->text()};
  for (auto& c : cause->cause_chain()) out.push_back(std::move(c));
  return out;
}

namespace {

// Adapts a channel of items to the ControlInbound interface. A closed channel ends the stream with
// nullopt, a message is passed on, and a status becomes a ReceiveError without a cause, so
// find_io_error finds no code in it.
class ItemInbound final : public ControlInbound {
 public:
  explicit ItemInbound(rt::Receiver<OutboundItem> rx) : rx_(std::move(rx)) {}
  asio::awaitable<std::optional<InboundItem>> next() override {
    std::optional<OutboundItem> item = co_await rx_.recv();
    if (!item) co_return std::nullopt;
    if (item->has_value()) co_return InboundItem(std::move(**item));
    co_return InboundItem(std::unexpected(ReceiveError{std::move(item->error()), std::nullopt}));
  }

 private:
  rt::Receiver<OutboundItem> rx_;
};

}  // namespace

std::unique_ptr<ControlInbound> inbound_from_items(rt::Receiver<OutboundItem> rx) {
  return std::make_unique<ItemInbound>(std::move(rx));
}

// Only a cause of kind Tcp carries a system error code. A missing cause or one of another kind
// gives nullopt, which means that no code is known, not that the receive succeeded.
std::optional<std::error_code> find_io_error(const ReceiveError& e) {
  if (!e.cause) return std::nullopt;
  if (const auto* tcp = std::get_if<net::NetError::Tcp>(&e.cause->kind)) return tcp->code;
  return std::nullopt;
}

bool is_broken_pipe(std::error_code ec) {
  // ESHUTDOWN has no std::errc enumerator to compare with, so it is matched by its number.
  return ec == std::errc::broken_pipe || ec.value() == ESHUTDOWN;
}

std::string io_error_kind_name(std::error_code ec) {
  // Tested through is_broken_pipe, so that a shut-down socket gets the same name as a broken pipe.
  if (is_broken_pipe(ec)) return "BrokenPipe";
  if (ec == std::errc::connection_reset) return "ConnectionReset";
  if (ec == std::errc::connection_aborted) return "ConnectionAborted";
  if (ec == std::errc::connection_refused) return "ConnectionRefused";
  if (ec == std::errc::not_connected) return "NotConnected";
  if (ec == std::errc::timed_out) return "TimedOut";
  // End of file is asio's own code, not a system one, and its number can mean something else in
  // another category. Both the category name and the value therefore have to match.
  if (std::string_view(ec.category().name()) == "asio.misc" && ec.value() == asio::error::eof)
    return "UnexpectedEof";
  return "Other";
}

// Members are initialised in the order the class declares them, not in the order written here:
// processor must be declared ahead of clock and tasks, which read it, and datapath_sender ahead of
// subscriptions, which moves from the same sender. The fallback opener keeps pointers to clock and
// tasks, so it must not be called once this state is gone.
ControllerState::ControllerState(Inputs in, datapath::InboundWriter sender, rt::DrainSignal drain)
    : node_id(std::move(in.node_id)),
      domain_name(std::move(in.domain_name)),
      connection_details(std::move(in.connection_details)),
      base_clients(std::move(in.base_clients)),
      data_plane_clients(std::move(in.data_plane_clients)),
      auth_provider(std::move(in.auth_provider)),
      processor(std::move(in.processor)),
      dialer(std::move(in.dialer)),
      clock(in.clock ? *in.clock : processor->clock()),
      opener(in.opener ? std::move(in.opener)
                       : StreamOpener([c = &clock, t = &tasks](const config::ClientConfig& cfg) {
                           return open_grpc_control_stream(cfg, *c, *t);
                         })),
      datapath_sender(sender),
      subscriptions(std::move(sender)),
      tasks(processor->executor()),
      run_(std::move(drain)) {}

// Copies the drain signal and takes a hold on it under one shared lock, so end_run cannot clear
// run_ between the two. Once end_run has been called, the answer is AlreadyStopped.
ControllerResult<DrainWatch> ControllerState::clone_drain_watch() const {
  std::shared_lock lock(run_mu_);
  if (!run_) return std::unexpected(ControllerError::AlreadyStopped{});
  return DrainWatch{*run_, run_->hold()};
}

// The exclusive lock waits for any clone_drain_watch in progress. Only the state's own copy of the
// signal is dropped; watches already handed out keep theirs. A second call changes nothing.
void ControllerState::end_run() {
  std::unique_lock lock(run_mu_);
  run_.reset();
}

void set_control_plane_sender(ControllerState& state, const std::string& key,
                              OutboundSender sender) {
  // Declared outside the locked block so that the old sender is destroyed after senders_mu is
  // released, and whatever its destruction sets off does not run under the lock.
  std::optional<OutboundSender> replaced;
  {
    std::unique_lock lock(state.senders_mu);
    // Taking the old entry out first also guarantees that the emplace below inserts, since emplace
    // leaves an existing key's value as it is.
    auto node = state.control_plane_senders.extract(key);
    if (!node.empty()) replaced.emplace(std::move(node.mapped()));
    state.control_plane_senders.emplace(key, std::move(sender));
  }
}

// ---- notifications -------------------------------------------------------------------------

void queue_control_plane_notification(ControlMessage message, ControllerState& state,
                                      const std::vector<config::ClientConfig>& control_planes) {
  // One acceptance is enough: with two control planes, one full and one accepting, the message is
  // not queued for the full one. It goes to the pending queue only when no channel took it, which
  // includes an empty list and endpoints without a sender.
  bool delivered = false;
  for (const auto& cp : control_planes) {
    std::optional<OutboundSender> sender;
    {
      std::shared_lock lock(state.senders_mu);
      auto it = state.control_plane_senders.find(cp.endpoint);
      if (it == state.control_plane_senders.end()) continue;
      // The sender is copied out so that the lock is not held while sending.
      sender = it->second;
    }
    // Each channel gets its own copy, because the original may still be needed for the pending
    // queue after the loop.
    auto placed = sender->try_send(OutboundItem(message));
    if (placed) {
      delivered = true;
    } else if (placed.error().is_full()) {
      log::debug(kTarget, "channel full, queuing notification instead of blocking",
                 {{"endpoint", cp.endpoint}});
    } else {
      log::debug(kTarget, "channel closed, queuing notification", {{"endpoint", cp.endpoint}});
    }
  }
  if (delivered) return;
  std::optional<ControlMessage> evicted;  // dropped after the lock is released
  {
    std::lock_guard lock(state.pending_mu);
    // At the limit the oldest entry makes way for the new one, so this push leaves the queue's
    // length unchanged.
    if (state.pending_notifications.size() >= kPendingNotificationLimit) {
      evicted = std::move(state.pending_notifications.front());
      state.pending_notifications.pop_front();
    }
    state.pending_notifications.push_back(std::move(message));
  }
  if (evicted) log::debug(kTarget, "queue full, removed oldest notification");
}

asio::awaitable<void> flush_queued_notifications(ControllerState& state, OutboundSender sender,
                                                 std::string endpoint) {
  std::deque<ControlMessage> taken;
  {
    std::lock_guard lock(state.pending_mu);
    // Swapping empties the queue in one step, so the mutex is not held across the awaits below.
    // Notifications queued in the meantime collect in the now empty deque.
    taken.swap(state.pending_notifications);
  }
  if (taken.empty()) co_return;
  log::debug(kTarget, "sending " + std::to_string(taken.size()) +
                          " queued subscription notifications to " + endpoint);
  std::vector<ControlMessage> unsent;
  for (auto& m : taken) {
    auto sending = sender.send(OutboundItem(std::move(m)));
    auto sent = co_await std::move(sending);
    if (!sent) {
      log::error(kTarget, "failed to send queued notification to control plane",
                 {{"error", sent.error().text()}, {"endpoint", endpoint}});
      // The failed send hands its item back. It was built from a message above, so dereferencing
      // it yields that message.
      unsent.push_back(std::move(*sent.error().item));
    }
  }
  if (unsent.empty()) co_return;
  std::lock_guard lock(state.pending_mu);
  // Unsent messages go behind those queued during the flush: if A and B fail while C arrives, the
  // queue reads C, A, B.
  for (auto& m : unsent) state.pending_notifications.push_back(std::move(m));
}

// ---- routes ----------------------------------------------------------------------------------

std::vector<proto::control::Route> snapshot_routes(ControllerState& state) {
  // Inverts the link table to look links up by connection. The links lock is released before the
  // routes lock is taken, so the two are never held together here, and a link changed in between
  // can leave the snapshot slightly out of step.
  std::unordered_map<std::uint64_t, std::string> connection_links;
  {
    std::shared_lock lock(state.links_mu);
    connection_links.reserve(state.link_connections.size());
    for (const auto& [link, conn] : state.link_connections) connection_links[conn] = link;
  }
  std::vector<proto::control::Route> out;
  std::lock_guard lock(state.routes_mu);
  out.reserve(state.control_routes.size());
  for (const auto& [key, held] : state.control_routes) {
    proto::control::Route r;
    r.name = held.name;
    // A route whose connection has no known link is still reported, with its link id unset.
    if (auto it = connection_links.find(key.conn); it != connection_links.end())
      r.link_id = it->second;
    out.push_back(std::move(r));
  }
  return out;
}

// ---- acknowledged sends ------------------------------------------------------------------------

asio::awaitable<ControllerResult<void>> send_message_to_datapath(ControllerState& state,
                                                                 proto::Message message) {
  // Success says only that the datapath's channel took the message. Whether a subscription change
  // was accepted comes back separately, through the waiter.
  datapath::InboundWriter writer = state.datapath_sender;
  auto sending = writer.send_message(std::move(message));
  const bool sent = co_await std::move(sending);
  if (!sent) {
    log::error(kTarget, "error sending message into datapath", {{"error", "channel closed"}});
    co_return std::unexpected(ControllerError::Datapath{
        datapath::DataPathError{datapath::DataPathError::ConnectionError{}}});
  }
  co_return ControllerResult<void>{};
}

namespace {

// Writes the id that ties the acknowledgement to its waiter. Other message types pass through
// unchanged.
void stamp(proto::Message& m, std::uint64_t id) {
  if (auto* s = std::get_if<proto::Subscribe>(&m.message_type)) s->subscription_id = id;
  if (auto* u = std::get_if<proto::Unsubscribe>(&m.message_type)) u->subscription_id = id;
}

// The 30-second wait: the waiter's result, or why it failed. A timed-out waiter is removed.
asio::awaitable<CommandResult<void>> wait_subscription_ack(ControllerState& state,
                                                           session::AckWaiter waiter,
                                                           std::uint64_t id) {
  auto received = waiter.recv();
  auto timer = state.clock.sleep(kAckTimeout);
  auto ev = co_await rt::select(std::move(received), std::move(timer));
  if (std::holds_alternative<rt::Elapsed>(ev)) {
    state.subscriptions.remove_waiter(id);
    co_return std::unexpected(CommandError::AckTimedOut{});
  }
  // Two layers are unwrapped here: an empty value means the channel closed before an answer came,
  // while a value holding an error is the datapath's refusal.
  auto& got = std::get<rt::Received<session::SubscriptionAckResult>>(ev).value;
  if (!got) co_return std::unexpected(CommandError::AckChannelClosed{});
  if (!*got) co_return std::unexpected(CommandError::AckRejected{got->error()});
  co_return CommandResult<void>{};
}

// The caller must register the waiter under this id before calling, so that an acknowledgement
// arriving right after the send finds it.
asio::awaitable<CommandResult<void>> send_and_wait(ControllerState& state, proto::Message message,
                                                   std::uint64_t id, session::AckWaiter waiter) {
  stamp(message, id);
  auto sending = send_message_to_datapath(state, std::move(message));
  auto sent = co_await std::move(sending);
  if (!sent) {
    // Nothing was sent, so no acknowledgement will come to use up the waiter; it is removed here.
    state.subscriptions.remove_waiter(id);
    co_return std::unexpected(CommandError::DatapathSend{std::move(sent.error())});
  }
  auto waiting = wait_subscription_ack(state, std::move(waiter), id);
  auto acked = co_await std::move(waiting);
  co_return acked;
}

}  // namespace

// Draws a fresh id together with its waiter and returns the id once the subscription is
// acknowledged.
asio::awaitable<CommandResult<std::uint64_t>> subscribe_with_ack(ControllerState& state,
                                                                 proto::Message message) {
  auto [id, waiter] = state.subscriptions.new_waiter();
  const std::uint64_t sub_id = id;
  auto sending = send_and_wait(state, std::move(message), sub_id, std::move(waiter));
  auto done = co_await std::move(sending);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return sub_id;
}

asio::awaitable<CommandResult<void>> unsubscribe_with_ack(ControllerState& state,
                                                          proto::Message message,
                                                          std::uint64_t subscription_id) {
  // Waits under the id passed in instead of drawing a new one, and the same id is stamped into the
  // message.
  auto waiter = state.subscriptions.register_waiter(subscription_id);
  auto sending = send_and_wait(state, std::move(message), subscription_id, std::move(waiter));
  auto done = co_await std::move(sending);
  co_return done;
}

std::string normalize_endpoint(std::string_view endpoint) {
  std::string out(endpoint);
  std::size_t prefix = 0;
  std::string_view port;
  if (endpoint.starts_with("https://")) {
    prefix = 8;
    port = "443";
  } else if (endpoint.starts_with("http://")) {
    prefix = 7;
    port = "80";
  } else {
    return out;
  }
  // The search starts after the scheme, whose own colon would otherwise count as a port separator.
  if (endpoint.find(':', prefix) != std::string_view::npos) return out;
  out += ':';
  out += port;
  return out;
}

}  // namespace parlanx::fabric::controller
