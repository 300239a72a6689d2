#include "fabric/datapath/message_processor.h"

#include <algorithm>

#include "fabric/datapath/forwarding.h"
#include "fabric/datapath/processing_events.h"
#include "fabric/datapath/subscription_plan.h"
#include "fabric/proto/codec.h"
#include "log/log.h"
#include "rt/select.h"

// The processor's handling of a received subscription or unsubscription: the facts its plan is
// made of, the table's change, and the plan carried out.
namespace parlanx::fabric::datapath {

namespace asio = boost::asio;

namespace {

// verified_peer: the transport verified the node at the other end of a peer's link: the
// caller's certificate or token named the node (a link it opened; one that names another is
// never a peer's), or this node dialled it over TLS that checks the server's certificate.
bool verified_peer(const DataplaneConnection& c) {
  if (c.verified_identity()) return true;
  const auto& dialled = c.client_config();
  if (!dialled) return false;
  const std::string_view endpoint = dialled->endpoint;
  const bool tls = endpoint.starts_with("https://") || endpoint.starts_with("wss://");
  return tls && !dialled->tls_setting.insecure && !dialled->tls_setting.insecure_skip_verify;
}

// route_bound: the most subscriptions `c` may hold. A client's link holds one client's names; a
// peer's carries every name of its node, and is bounded only where its node was not verified,
// since anyone may claim a node id there.
std::size_t route_bound(const DataplaneConnection& c, const ProcessorSettings& settings) {
  if (c.connection_type() != ConnType::Peer) return settings.max_subscriptions_per_link;
  return verified_peer(c) ? kUnlimitedRoutes : settings.max_subscriptions_per_unverified_peer;
}

}  // namespace

DataPathResult<NewSubscription> MessageProcessor::subscription_to_record(
    const proto::Message& msg, std::uint64_t conn, bool add, std::uint64_t subscription_id) {
  proto::Name dst = msg.get_kova_header().get_destination();
  auto c = forwarder_.get_connection(conn);
  if (!c) return std::unexpected(DataPathError::connection_not_found(conn));
  const ConnType kind = c->connection_type();
  if (debug_on())
    log::debug(kProcessingTarget,
               add ? "processing subscription state" : "processing unsubscription state",
               {{"conn", conn}, {"dst", dst.to_string()}, {"is_local", kind == ConnType::Local}});
  // An application that subscribes its own name serves it. A route, recorded for the link it
  // goes over, neither serves a name nor is refused for one.
  const Holding holding = msg.get_kova_header().get_forwarding_info().recv_from ? Holding::Routed
                          : dst.components_equal(msg.get_kova_header().get_source())
                              ? Holding::Served
                              : Holding::Shared;
  return NewSubscription{std::move(dst),  conn,    kind,
                         subscription_id, holding, route_bound(*c, settings_)};
}

DataPathResult<SubscriptionUpdate> MessageProcessor::update_subscription_state(
    const proto::Message& msg, std::uint64_t conn, std::optional<std::uint64_t> forward_conn,
    bool add, std::uint64_t subscription_id) {
  auto s = subscription_to_record(msg, conn, add, subscription_id);
  if (!s) return std::unexpected(std::move(s.error()));
  DataPathResult<bool> changed =
      add ? forwarder_.add_subscription(std::move(s->name), conn, s->type, subscription_id,
                                        s->holding, s->max_routes)
          : forwarder_.subscriptions().remove_subscription(s->name, conn, s->type, subscription_id);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return SubscriptionUpdate{forward_conn, *changed, s->type == ConnType::Peer};
}

namespace {

// The events every received subscription or unsubscription writes.
void note_received(const proto::Message& msg, std::uint64_t in_conn, bool add,
                   std::uint64_t sub_id) {
  const char* un = add ? "" : "un";
  if (debug_on())
    log::debug(kProcessingTarget, std::string("received ") + un + "subscription",
               {{"in_connection", in_conn}, {"msg", proto::to_text(msg)}});
  counter("monotonic_counter.num_messages_by_type",
          CounterLabel{"message_type", add ? "subscribe" : "unsubscribe"});
  if (debug_on())
    log::debug(kProcessingTarget, "received subscription id",
               {{"subscription_id", sub_id != 0 ? std::to_string(sub_id) : std::string("None")}});
}

// passing_on_ttl: the TTL with which the subscription may go on to peers (below 2: it does not).
std::uint32_t passing_on_ttl(const proto::Message& msg, const SubscriptionRequest& request,
                             const PeerForwarder& peers, const ProcessorSettings& settings) {
  if (request.recorded_kind != ConnType::Peer) return msg.get_ttl();
  // A peer's subscription goes on to the other peers only where it can route: their
  // publications for the name would come in over a peer link, and go on over another only with
  // forward_between_peers. And it goes no further than this node's own subscriptions do: a peer
  // that sent them with peer_message_ttl has one hop less left here.
  if (!settings.forward_between_peers) return 0;
  const std::uint32_t own = peers.peer_message_ttl();
  return std::min(msg.get_ttl(), own == 0 ? 0 : own - 1);
}

}  // namespace

SubscriptionRequest MessageProcessor::subscription_request(const proto::Message& msg, bool add,
                                                           const PeerForwarder& peers) {
  SubscriptionRequest request;
  request.add = add;
  request.sub_id = add ? std::get<proto::Subscribe>(msg.message_type).subscription_id
                       : std::get<proto::Unsubscribe>(msg.message_type).subscription_id;
  const auto info = msg.get_kova_header().get_forwarding_info();
  request.recorded_for = info.recv_from.value_or(info.incoming_conn);
  request.routed = info.recv_from.has_value();
  if (auto c = forwarder_.get_connection(request.recorded_for))
    request.recorded_kind = c->connection_type();
  if (info.forward_to) {
    request.forward_to = info.forward_to;
    if (auto f = forwarder_.get_connection(*info.forward_to))
      request.forward_to_kind = f->connection_type();
  }
  request.forwarded_by_this_node =
      add && request.sub_id != 0 && peers.has_forwarded_subscription(request.sub_id);
  return request;
}

SubscriptionPlan MessageProcessor::record_subscription(const proto::Message& msg,
                                                       const SubscriptionRequest& request,
                                                       const PeerForwarder& peers) {
  return plan_recorded(
      msg, request,
      update_subscription_state(msg, request.recorded_for, forward_connection(request), request.add,
                                request.sub_id),
      peers);
}

SubscriptionPlan MessageProcessor::plan_recorded(const proto::Message& msg,
                                                 const SubscriptionRequest& request,
                                                 DataPathResult<SubscriptionUpdate> update,
                                                 const PeerForwarder& peers) {
  // The destination is there: the table's update read it.
  const proto::Name& name = *msg.get_kova_header().destination;
  RecordingOutcome outcome{std::move(update),
                           false,
                           passing_on_ttl(msg, request, peers, settings_),
                           peers.peer_message_ttl(),
                           settings_.node_id,
                           name,
                           std::nullopt};
  // Whether any peer would be sent the subscription, asked only where one would be: a first
  // subscription or last unsubscription of a name, or one a peer passes on.
  if (outcome.update && (outcome.update->first_or_last || outcome.update->from_peer)) {
    std::optional<std::uint64_t> exclude;
    if (outcome.update->from_peer) exclude = request.recorded_for;
    outcome.no_other_peers = peers.peer_connections_except(exclude).empty();
  }
  if (!request.add) {
    if (!outcome.update)
      outcome.removal_in_flight = removal_in_flight(request.recorded_for, request.sub_id);
    else
      outcome.forwarded_id = peers.forwarded_id(name);
  }
  return plan_after_recording(request, std::move(outcome));
}

std::vector<PlannedSubscription> MessageProcessor::plan_subscriptions(
    std::span<proto::Message* const> msgs, std::uint64_t in_conn, const PeerForwarder& peers) {
  const std::size_t n = msgs.size();
  std::vector<SubscriptionRequest> requests;
  requests.reserve(n);
  // Each message's plan made before the table is asked, or its update once it has answered.
  std::vector<std::optional<SubscriptionPlan>> plans(n);
  std::vector<std::optional<DataPathResult<SubscriptionUpdate>>> updates(n);
  std::vector<NewSubscription> adds;
  std::vector<std::size_t> added_for;  // the message of each of `adds`
  for (std::size_t i = 0; i < n; ++i) {
    const proto::Message& msg = *msgs[i];
    const SubscriptionRequest& request =
        requests.emplace_back(subscription_request(msg, true, peers));
    note_received(msg, in_conn, true, request.sub_id);
    plans[i] = plan_before_recording(request);
    if (plans[i]) continue;
    auto s = subscription_to_record(msg, request.recorded_for, true, request.sub_id);
    if (!s) {
      updates[i].emplace(std::unexpected(std::move(s.error())));
      continue;
    }
    adds.push_back(std::move(*s));
    added_for.push_back(i);
  }
  auto changed = forwarder_.add_subscriptions(adds);  // takes their names, not their kinds
  for (std::size_t k = 0; k < added_for.size(); ++k) {
    auto& update = updates[added_for[k]];
    if (!changed[k])
      update.emplace(std::unexpected(std::move(changed[k].error())));
    else
      update.emplace(SubscriptionUpdate{forward_connection(requests[added_for[k]]), *changed[k],
                                        adds[k].type == ConnType::Peer});
  }
  std::vector<PlannedSubscription> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!plans[i]) plans[i] = plan_recorded(*msgs[i], requests[i], std::move(*updates[i]), peers);
    out.push_back(PlannedSubscription{requests[i], std::move(*plans[i])});
  }
  return out;
}

namespace {

// acknowledgement_task sends a subscription's acknowledgement, or stops at the drain's start.
asio::awaitable<void> acknowledgement_task(std::shared_ptr<MessageProcessor> processor,
                                           DrainHandles drain, std::uint64_t conn,
                                           std::uint64_t sub_id) {
  struct Acknowledged {};
  auto ev = co_await rt::select(
      drain.signal.started(),
      rt::named<Acknowledged>(processor->send_subscription_ack(conn, sub_id, nullptr)));
  if (std::holds_alternative<rt::Draining>(ev))
    log::debug(kProcessingTarget, "subscription acknowledgement stopped by drain",
               {{"in_connection", conn}, {"sub_id", sub_id}});
}

// acknowledge_apart acknowledges subscription `sub_id` to `conn` at once where its channel has
// room, else starts the task that waits for room; false, with nothing sent or started, when it
// has no room and the processor is closing. (The drain's share is taken only for the task.)
bool acknowledge_apart(const std::shared_ptr<MessageProcessor>& processor, std::uint64_t conn,
                       std::uint64_t sub_id) {
  if (acknowledge_at_once(*processor, conn, sub_id)) return true;
  auto drain = processor->drain_handles();
  if (!drain) return false;
  processor->spawn(acknowledgement_task(processor, std::move(*drain), conn, sub_id),
                   "subscription_ack");
  return true;
}

}  // namespace

asio::awaitable<DataPathResult<void>> MessageProcessor::process_subscription(proto::Message msg,
                                                                             std::uint64_t in_conn,
                                                                             bool add) {
  auto peers = peer_forwarder();
  const SubscriptionRequest request = subscription_request(msg, add, *peers);
  note_received(msg, in_conn, add, request.sub_id);
  std::optional<SubscriptionPlan> plan = plan_before_recording(request);
  if (!plan) plan = record_subscription(msg, request, *peers);
  co_return co_await carry_out_subscription(std::move(msg), in_conn, request, std::move(*plan),
                                            std::move(peers));
}

std::optional<DataPathResult<void>> MessageProcessor::carry_out_now(
    const SubscriptionRequest& request, const SubscriptionPlan& plan, std::uint64_t in_conn) {
  if (plan.notify_control_plane) return std::nullopt;
  if (const auto* drop = std::get_if<SubscriptionPlan::Drop>(&plan.step)) {
    log::debug(kProcessingTarget, drop->why,
               {{"in_conn", request.recorded_for}, {"sub_id", request.sub_id}});
    return DataPathResult<void>{};
  }
  const auto* acknowledge = std::get_if<SubscriptionPlan::Acknowledge>(&plan.step);
  if (!acknowledge) return std::nullopt;
  if (!acknowledge->ack) return DataPathResult<void>{};
  if (acknowledge->apart && acknowledge_apart(shared_from_this(), in_conn, request.sub_id))
    return DataPathResult<void>{};
  return std::nullopt;
}

asio::awaitable<DataPathResult<void>> MessageProcessor::carry_out_subscription(
    proto::Message msg, std::uint64_t in_conn, SubscriptionRequest request, SubscriptionPlan plan,
    std::shared_ptr<PeerForwarder> peers) {
  if (plan.notify_control_plane) co_await notify_control_plane(msg, in_conn);
  if (auto* refuse = std::get_if<SubscriptionPlan::Refuse>(&plan.step)) {
    if (!refuse->why.empty())
      log::debug(kProcessingTarget, refuse->why,
                 {{"in_conn", request.recorded_for}, {"sub_id", request.sub_id}});
    if (refuse->ack) co_await send_subscription_ack(in_conn, request.sub_id, &refuse->error);
    if (refuse->fail)
      co_return std::unexpected(
          DataPathError::processing(std::move(refuse->error), std::move(msg)));
    co_return DataPathResult<void>{};
  }
  if (auto* drop = std::get_if<SubscriptionPlan::Drop>(&plan.step)) {
    log::debug(kProcessingTarget, drop->why,
               {{"in_conn", request.recorded_for}, {"sub_id", request.sub_id}});
    co_return DataPathResult<void>{};
  }
  bool ack = false;
  if (auto* forward = std::get_if<SubscriptionPlan::Forward>(&plan.step)) {
    if (start_forwarding(*forward, std::move(msg), request, in_conn, std::move(peers)))
      co_return DataPathResult<void>{};
    ack = forward->ack_sub_id.has_value();  // the processor is closing: nothing is forwarded
  } else {
    const auto& acknowledge = std::get<SubscriptionPlan::Acknowledge>(plan.step);
    if (acknowledge.ack && acknowledge.apart &&
        acknowledge_apart(shared_from_this(), in_conn, request.sub_id))
      co_return DataPathResult<void>{};
    ack = acknowledge.ack;
  }
  if (ack) {
    log::debug(kProcessingTarget, "sending immediate subscription ack (no forwarding)",
               {{"in_connection", in_conn}});
    co_await send_subscription_ack(in_conn, request.sub_id, nullptr);
  }
  co_return DataPathResult<void>{};
}

asio::awaitable<void> MessageProcessor::notify_control_plane(const proto::Message& msg,
                                                             std::uint64_t in_conn) {
  auto cp = control_plane_sender();
  if (!cp) co_return;
  auto ev = co_await rt::select(cp->send(ResponseItem(msg)), clock_.sleep(settings_.send_timeout));
  if (std::holds_alternative<rt::Elapsed>(ev))
    log::warn(kProcessingTarget, "control plane notification timed out", {{"conn_index", in_conn}});
}

bool MessageProcessor::start_forwarding(SubscriptionForward& forward, proto::Message msg,
                                        const SubscriptionRequest& request, std::uint64_t in_conn,
                                        std::shared_ptr<PeerForwarder> peers) {
  proto::Name dst = msg.get_kova_header().get_destination();
  if (debug_on())
    log::debug(kProcessingTarget, "spawning subscription forwarder task",
               {{"in_connection", in_conn},
                {"dst", dst.to_string()},
                {"remaining_ttl", msg.get_ttl()},
                {"peer_ttl", forward.peer_ttl},
                {"targets", forward.targets.debug_text()}});
  auto drain = drain_handles();
  if (!drain) return false;
  ForwarderTaskInputs inputs{std::move(forward.targets),
                             forward.ack_sub_id,
                             std::move(dst),
                             std::move(msg),
                             request.sub_id,
                             forward.peer_sub_id,
                             in_conn,
                             forward.peer_ttl,
                             request.add};
  if (forward.hold_removal) inputs.hold = hold_removal(request.recorded_for, request.sub_id);
  spawn_subscription_forwarder(shared_from_this(), std::move(peers), std::move(*drain),
                               std::move(inputs));
  return true;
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

}  // namespace parlanx::fabric::datapath
