#pragma once
// What a node does with a subscription or unsubscription it receives, decided from the message
// and what the tables say, without touching them: refuse it (an error acknowledgement, and a
// failure of the message where nobody is acknowledged), drop it, acknowledge it at once, or
// forward it to these targets under these ids. The decision has two steps around the one
// change it leads to, the subscription table's: plan_before_recording says whether the
// subscription is recorded at all, plan_after_recording what follows from the table's answer.
// MessageProcessor::process_subscription gathers the facts, changes the table and carries the
// plan out.
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "fabric/datapath/error.h"
#include "fabric/datapath/routing.h"
#include "fabric/proto/messages.h"

namespace parlanx::fabric::datapath {

/// What the decision reads of a received subscription (`add`) or unsubscription, and of the
/// connection table and the peer forwarder, before the subscription table changes.
struct SubscriptionRequest {
  bool add = true;
  /// The message's subscription id; 0 when it has none, and then nobody is acknowledged.
  std::uint64_t sub_id = 0;
  /// The connection the subscription is recorded for: the routing hint recv_from when the
  /// message has one (`routed`), else the connection it came on.
  std::uint64_t recorded_for = 0;
  bool routed = false;
  /// The kind of `recorded_for`; none when the connection is unknown.
  std::optional<ConnType> recorded_kind;
  /// This node forwarded a subscription under `sub_id` itself (a subscription only).
  bool forwarded_by_this_node = false;
  /// The routing hint forward_to, and the kind of the connection it names (none: unknown).
  std::optional<std::uint64_t> forward_to;
  std::optional<ConnType> forward_to_kind;
};

/// forward_connection: the connection a subscription is carried to besides the peers: the one
/// forward_to names, unless that is a local application (which holds its subscriptions here).
std::optional<std::uint64_t> forward_connection(const SubscriptionRequest& request);

/// What the decision reads once the subscription table has answered.
struct RecordingOutcome {
  /// The table's answer: the change (first or last holder of the name, from a peer), or why
  /// nothing was recorded or removed.
  DataPathResult<SubscriptionUpdate> update;
  /// (An unsubscription the table refused) an earlier copy of it is still being forwarded.
  bool removal_in_flight = false;
  /// The message's remaining TTL, and the TTL this node gives its own subscriptions to peers.
  std::uint32_t remaining_ttl = 0;
  std::uint32_t peer_message_ttl = 0;
  /// This node's id and the subscription's name, of which its own forwarding id is made.
  std::string_view node_id;
  const proto::Name& name;
  /// (An unsubscription) the id under which this node forwarded the name, if it did.
  std::optional<std::uint64_t> forwarded_id;
  /// The node has no peer connection but the one the subscription came over (when a peer's):
  /// nothing goes to peers, so a subscription with no forward connection is acknowledged at
  /// once. A peer whose link comes up later is sent the table's names by its sync.
  bool no_other_peers = false;
};

/// Recorded, and carried to `targets`: the peers are sent `peer_sub_id` with `peer_ttl`; the
/// sender is acknowledged under `ack_sub_id` once the targets have answered. An
/// unsubscription that is acknowledged is marked as being forwarded (`hold_removal`) until
/// then, so that a copy sent again meanwhile is dropped, not refused.
struct SubscriptionForward {
  ForwardTargets targets;
  std::optional<std::uint64_t> ack_sub_id;
  std::uint64_t peer_sub_id = 0;
  std::uint32_t peer_ttl = 0;
  bool hold_removal = false;
};

struct SubscriptionPlan {
  /// Not recorded: an error acknowledgement carrying `error` when `ack`, and the message fails
  /// with `error` when `fail`. `why` is the debug event that says so.
  struct Refuse {
    DataPathError error;
    bool ack = false;
    bool fail = false;
    std::string_view why;
  };
  /// Nothing more is done: no acknowledgement, no failure. `why` as Refuse's.
  struct Drop {
    std::string_view why;
  };
  /// Recorded, and nothing goes further: the sender is acknowledged at once (when `ack`), by a
  /// task of its own when `apart` (a subscription that would have gone to peers and finds
  /// none: its acknowledgement, like a forwarded one's, never holds up its link's reading).
  struct Acknowledge {
    bool ack = false;
    bool apart = false;
  };
  using Forward = SubscriptionForward;
  std::variant<Refuse, Drop, Acknowledge, Forward> step;
  /// The control plane is told of the message (a local application's first subscription to a
  /// name, or its last unsubscription), before the step.
  bool notify_control_plane = false;
};

/// A received subscription's facts and its plan.
struct PlannedSubscription {
  SubscriptionRequest request;
  SubscriptionPlan plan;
};

/// plan_before_recording: the plan when the subscription is not recorded (an unknown
/// connection, a route looped back to a local application, a subscription this node forwarded
/// itself); nullopt when the table is to record it for `recorded_for`.
std::optional<SubscriptionPlan> plan_before_recording(const SubscriptionRequest& request);

/// plan_after_recording: the plan once the table has answered `request` with `outcome` (whose
/// update it takes).
SubscriptionPlan plan_after_recording(const SubscriptionRequest& request, RecordingOutcome outcome);

}  // namespace parlanx::fabric::datapath
