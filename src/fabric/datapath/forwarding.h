#pragma once
// Carrying subscriptions further than this node: to its peer nodes (with their
// acknowledgements counted for at most the ack timeout) and to a named forward connection
// (acknowledged, re-sent on silence), by one forwarder task per subscription among the
// processor's tasks, or, for a subscription whose only leg is a forward connection with room in
// its queue, by the processor's table of waits (subscription_forwards.h); and the restore of
// what was forwarded over a link that came back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "fabric/datapath/error.h"
#include "fabric/datapath/forwarder.h"
#include "fabric/datapath/message_processor.h"
#include "fabric/datapath/peer_forwarder.h"
#include "fabric/datapath/routing.h"

namespace parlanx::fabric::datapath {

/// The attempts on a forward connection: one send, then a re-send after each silent wait.
inline constexpr std::uint32_t kForwardAttempts = 4;

/// own_forwarding_id: the subscription id under which node `node_id` forwards `name` to its
/// peers for the subscribers it holds itself (not for a peer). Derived from the node id and the
/// name (SHA-256, never 0), so it is the same every time the node forwards or withdraws the
/// name, differs from node to node, and never depends on the ids its clients chose: two
/// clients that chose the same id never collide in a peer's tables or in the loop check.
std::uint64_t own_forwarding_id(std::string_view node_id, const proto::Name& name);

proto::MessageResult<proto::Message> build_peer_subscribe(const proto::Name& name,
                                                          std::uint64_t sub_id, std::uint32_t ttl);
proto::MessageResult<proto::Message> build_peer_unsubscribe(const proto::Name& name,
                                                            std::uint64_t sub_id,
                                                            std::uint32_t ttl);
/// peer_connection_label: the connection's remote node id, or its id in decimal.
std::string peer_connection_label(MessageProcessor& processor, std::uint64_t conn);

/// forward_to_peers sends the subscription (or unsubscription) to the selected peers and waits
/// for their acknowledgements, registered before the first send and awaited, sends included,
/// for at most the ack timeout; fails only when the peer message cannot be built.
boost::asio::awaitable<DataPathResult<void>> forward_to_peers(
    std::shared_ptr<MessageProcessor> processor, std::shared_ptr<PeerForwarder> peers,
    proto::Name name, std::uint64_t sub_id, bool add, ForwardTargets targets, std::uint32_t ttl);
/// notify_peers_of_unsubscription withdraws a name this node forwarded to its peers.
boost::asio::awaitable<void> notify_peers_of_unsubscription(
    std::shared_ptr<MessageProcessor> processor, std::shared_ptr<PeerForwarder> peers,
    proto::Name name);

/// The inputs of one subscription forwarder task.
struct ForwarderTaskInputs {
  ForwardTargets targets;
  std::optional<std::uint64_t> ack_subscription_id;
  proto::Name name;
  proto::Message message;
  std::uint64_t sub_id = 0;
  /// The id the peers are sent: own_forwarding_id for this node's own subscribers, the
  /// received id when passing on a peer's subscription.
  std::uint64_t peer_sub_id = 0;
  std::uint64_t in_connection = 0;
  std::uint32_t peer_ttl = 0;
  bool add = true;
  /// Held while the task runs: an unsubscription's mark of being forwarded.
  std::shared_ptr<void> hold;
};
/// acknowledge_at_once hands subscription `sub_id`'s acknowledgement (a failure carrying
/// `error`'s text when given) to `conn` when its queue has room now; false, with nothing sent,
/// when it has none or the connection is gone (send_subscription_ack then waits, or says why).
bool acknowledge_at_once(MessageProcessor& processor, std::uint64_t conn, std::uint64_t sub_id,
                         const DataPathError* error = nullptr);

/// ack_after_forwarding: the failure the subscriber's acknowledgement carries once its forward
/// connection came to `forward` (none when it held), with the debug line that says so.
std::optional<DataPathError> ack_after_forwarding(const DataPathResult<void>& forward,
                                                  std::uint64_t in_connection,
                                                  std::uint64_t subscription_id);
/// note_forwarded records that `message`, a subscription (`add`) or unsubscription, went over
/// forward connection `out_conn`, to be restored if that link comes back.
void note_forwarded(MessageProcessor& processor, const proto::Message& message,
                    std::uint64_t out_conn, bool add, std::uint64_t sub_id);

/// send_at_once hands a copy of `message`, readied for connection `conn`, to its queue when the
/// queue has room now; false, with nothing sent, when it has none, the connection is gone or the
/// message cannot be readied for it (send_to_connection then waits, or says why).
bool send_at_once(MessageProcessor& processor, const proto::Message& message, std::uint64_t conn);
/// peers_to_reach: the peer connections `targets` selects now.
std::vector<std::uint64_t> peers_to_reach(const ForwardTargets& targets,
                                          const PeerForwarder& peers);

/// spawn_subscription_forwarder carries a subscription whose only leg is its forward connection
/// without a task of its own while that connection's queue has room (forward_without_task), and
/// otherwise starts the task in the processor's join set; it stops, without
/// acknowledging, when the drain starts.
void spawn_subscription_forwarder(std::shared_ptr<MessageProcessor> processor,
                                  std::shared_ptr<PeerForwarder> peers, DrainHandles drain,
                                  ForwarderTaskInputs inputs);

/// restore_remote_subscriptions re-sends each record as a Subscribe with its own subscription
/// id on `conn`, with a fresh identity token when the processor has a refresher; a failed send
/// is logged and the next record goes on.
boost::asio::awaitable<void> restore_remote_subscriptions(
    std::shared_ptr<MessageProcessor> processor, std::uint64_t conn,
    std::vector<ForwardedSubscription> records);

/// The subscriptions a full sync sends: distinct (name, subscription id) pairs.
using SyncList = std::vector<std::pair<proto::Name, std::uint64_t>>;
/// The subscriber kinds a peer that connects or comes back is always sent: not Peer.
inline constexpr ConnKinds kPeerSyncKinds{true, true, false, true};

/// peer_sync_list: what a full sync sends the peer on `conn` (that peer's own subscriptions
/// left out), each name once: a name held by a Local, Remote or Edge connection (as `kinds`
/// selects) under this node's own_forwarding_id, a name held only by Peer connections (when
/// `kinds` selects Peer) under the id it was received with.
SyncList peer_sync_list(MessageProcessor& processor, std::uint64_t conn, const ConnKinds& kinds);

/// full_subscription_sync sends one Subscribe (name as source and destination, the pair's id,
/// `ttl`) per pair to the peer on `conn`, one after another; a pair whose message cannot be
/// built is skipped. The number of pairs, or the first failed send (the rest are not sent).
boost::asio::awaitable<DataPathResult<std::size_t>> full_subscription_sync(
    std::shared_ptr<MessageProcessor> processor, std::uint64_t conn, const SyncList& list,
    std::uint32_t ttl);

/// full_sync_task syncs a newly added peer connection with the forwarder's kinds and TTL and,
/// once every message went out, records the pairs as forwarded by this node.
boost::asio::awaitable<void> full_sync_task(std::shared_ptr<MessageProcessor> processor,
                                            std::shared_ptr<PeerForwarder> peers,
                                            std::uint64_t conn);

}  // namespace parlanx::fabric::datapath
