#include "fabric/datapath/subscription_plan.h"

#include <string>
#include <utility>

#include "fabric/datapath/forwarding.h"

namespace parlanx::fabric::datapath {

namespace {

// A subscription that was not recorded is acknowledged as a failure carrying why.
DataPathError not_recorded(std::string_view why) {
  return DataPathError{
      DataPathError::RemoteSubscriptionAckError{"subscription not recorded: " + std::string(why)}};
}

// Not recorded, and nobody is failed: the sender (if it asked) is told why.
SubscriptionPlan not_recorded_plan(const SubscriptionRequest& request, std::string_view reason,
                                   std::string_view why) {
  if (request.sub_id == 0) return SubscriptionPlan{SubscriptionPlan::Drop{why}};
  return SubscriptionPlan{SubscriptionPlan::Refuse{not_recorded(reason), true, false, why}};
}

// Whom the subscription goes to, and with what TTL: a peer's subscription passes on to the
// other peers while its TTL lasts; a first subscription to a name (or its last unsubscription)
// held here goes to every peer; the forward connection, when there is one, in both cases.
std::pair<ForwardTargets, std::uint32_t> forwarding_targets(const SubscriptionRequest& request,
                                                            const SubscriptionUpdate& update,
                                                            const RecordingOutcome& outcome) {
  ForwardTargets targets{std::nullopt, update.forward_conn};
  std::uint32_t ttl = 0;
  if (update.from_peer) {
    if (outcome.remaining_ttl >= 2) {
      targets.peers = ForwardPeers{ForwardPeers::ExcludeConn{request.recorded_for}};
      ttl = outcome.remaining_ttl;
    }
  } else if (update.first_or_last) {
    targets.peers = ForwardPeers{ForwardPeers::All{}};
    ttl = outcome.peer_message_ttl;
  }
  return {targets, ttl};
}

}  // namespace

std::optional<std::uint64_t> forward_connection(const SubscriptionRequest& request) {
  if (request.forward_to && request.forward_to_kind != ConnType::Local) return request.forward_to;
  return std::nullopt;
}

std::optional<SubscriptionPlan> plan_before_recording(const SubscriptionRequest& request) {
  if (!request.recorded_kind) {
    return SubscriptionPlan{SubscriptionPlan::Refuse{
        DataPathError::connection_not_found(request.recorded_for), request.sub_id != 0, true,
        "connection not found, sending error ack"}};
  }
  if (request.routed && *request.recorded_kind == ConnType::Local) {
    return not_recorded_plan(request, "looped back to a local connection",
                             "subscription looped back to local connection, not recorded");
  }
  if (request.add && request.sub_id != 0 && request.forwarded_by_this_node) {
    return not_recorded_plan(
        request, "already forwarded by this node",
        "dropping subscription already forwarded by this node (loop prevention)");
  }
  return std::nullopt;
}

SubscriptionPlan plan_after_recording(const SubscriptionRequest& request,
                                      RecordingOutcome outcome) {
  const bool acked = request.sub_id != 0;
  if (!outcome.update) {
    // A copy of an unsubscription sent again (its sender's wait for the acknowledgement ran
    // out) while the first is still forwarded finds nothing left to remove; the first copy's
    // acknowledgement answers the sender, and refusing this one would fail an unsubscription
    // that succeeded.
    if (!request.add && acked && outcome.removal_in_flight)
      return SubscriptionPlan{
          SubscriptionPlan::Drop{"unsubscription sent again while its first is forwarded"}};
    return SubscriptionPlan{
        SubscriptionPlan::Refuse{std::move(outcome.update.error()), acked, !acked, {}}};
  }
  const SubscriptionUpdate& update = *outcome.update;
  SubscriptionPlan plan{SubscriptionPlan::Acknowledge{acked}};
  plan.notify_control_plane =
      request.recorded_kind == ConnType::Local && !update.from_peer && update.first_or_last;
  auto [targets, peer_ttl] = forwarding_targets(request, update, outcome);
  if (targets.peers && outcome.no_other_peers) {
    targets.peers.reset();
    if (!targets.forward_conn) {
      plan.step = SubscriptionPlan::Acknowledge{acked, true};
      return plan;
    }
  }
  if (!targets.peers && !targets.forward_conn) return plan;
  // A peer's subscription passes on under the id it came with (so that a copy that comes back
  // is known as a loop); this node's own subscribers' names go out under the node's own id for
  // the name, whatever ids the clients chose, and are withdrawn under the id they went out with.
  std::uint64_t peer_sub_id = request.sub_id;
  if (!update.from_peer) {
    peer_sub_id = !request.add && outcome.forwarded_id
                      ? *outcome.forwarded_id
                      : own_forwarding_id(outcome.node_id, outcome.name);
  }
  plan.step = SubscriptionPlan::Forward{
      targets, acked ? std::optional<std::uint64_t>(request.sub_id) : std::nullopt, peer_sub_id,
      peer_ttl, !request.add && acked};
  return plan;
}

}  // namespace parlanx::fabric::datapath
