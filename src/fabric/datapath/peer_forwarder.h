#pragma once
// PeerForwarder: what a node keeps about its peer nodes and the subscriptions it passed on to
// them: the peer connections, the ids and names it forwarded (loop prevention, later
// withdrawal), the acknowledgements it still waits for, and on a node that runs peer discovery
// the table of peer nodes.
//
// A pending acknowledgement waits on the connections the subscription was sent to: an ack is
// counted only when it comes, with that subscription id, from one of them, once per connection.
// Two legs of one forwarded subscription (the peers, the forward connection) wait apart.
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include "fabric/datapath/error.h"
#include "fabric/datapath/subscription_table.h"
#include "rt/oneshot.h"

namespace parlanx::fabric::datapath {

/// NameHash hashes a Name for maps keyed by name equality: by its encoded form alone where it
/// has one (equal names have equal encoded forms; hashing the strings too only cost time), else
/// by its string form.
struct NameHash {
  std::size_t operator()(const proto::Name& n) const;
};

struct PeerState {
  std::string endpoint;  // empty for a peer that connected to this node
  std::uint64_t conn_id = 0;
  bool outbound = false;
};

/// PeerStateTable: the peer nodes of a node that runs peer discovery, by node id, with the link
/// to each; and the node ids that discovery reported (only those may become peers).
class PeerStateTable {
 public:
  /// insert: false, nothing changed, when `node_id` is present.
  bool insert(const std::string& node_id, PeerState state);
  /// put maps `node_id` to `state`, replacing any entry; the replaced entry.
  std::optional<PeerState> put(const std::string& node_id, PeerState state);
  std::optional<PeerState> remove(const std::string& node_id);
  /// remove_connection forgets the link `conn`: the entry whose link it is (its node id), and
  /// a link held back on it.
  std::optional<std::string> remove_connection(std::uint64_t conn);
  bool contains(const std::string& node_id) const;
  std::optional<PeerState> get(const std::string& node_id) const;
  std::size_t size() const;

  /// note_discovered records that discovery reported `node_id`; the links that node opened
  /// before and that were held back as non-peers, which the caller closes so that the node
  /// dials again and is upgraded.
  std::vector<std::uint64_t> note_discovered(const std::string& node_id);
  void forget_discovered(const std::string& node_id);
  bool is_discovered(const std::string& node_id) const;
  /// What a link held back waits for.
  enum class HeldUntil { Discovered, LinkEnds };
  /// hold_back remembers a link from `node_id` that asked to be a peer and stays a plain
  /// link for now, until discovery reports the node or the node's peer link ends. False, and
  /// nothing held, when that has already come (the link was judged before it, and is to be
  /// closed now, so that the node dials again and is upgraded).
  bool hold_back(const std::string& node_id, std::uint64_t conn, HeldUntil until);
  /// release_held forgets and gives the links held back for `node_id`, which the caller
  /// closes so that the node dials again and is upgraded.
  std::vector<std::uint64_t> release_held(const std::string& node_id);

 private:
  std::vector<std::uint64_t> release_held_locked(const std::string& node_id);

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, PeerState> by_node_;
  std::unordered_map<std::uint64_t, std::string> by_conn_;
  std::unordered_set<std::string> discovered_;
  std::unordered_map<std::uint64_t, std::string> held_back_;
};

using AckOutcome = DataPathResult<void>;

class PeerForwarder {
 public:
  struct PendingAck;
  /// The waiting end of register_pending_ack.
  struct AckWait {
    std::shared_ptr<PendingAck> entry;
    rt::OneshotReceiver<AckOutcome> outcome;
  };

  /// The forwarder every processor starts with: no peer states, peer TTL 8, all kinds synced.
  PeerForwarder();
  /// The forwarder of peer synchronisation: `states`, peer TTL 2, Local/Remote/Edge synced.
  explicit PeerForwarder(std::shared_ptr<PeerStateTable> states);

  void insert_peer_connection(std::uint64_t conn);
  void remove_peer(std::uint64_t conn);
  bool is_peer(std::uint64_t conn) const;
  /// peer_connections_except: every peer connection but `exclude`, in set order.
  std::vector<std::uint64_t> peer_connections_except(std::optional<std::uint64_t> exclude) const;

  void record_forwarded_subscription(const proto::Name& name, std::uint64_t sub_id);
  /// forget_forwarded_subscription removes `sub_id` and the id recorded for `name` from the
  /// forwarded ids, then the name.
  void forget_forwarded_subscription(const proto::Name& name, std::uint64_t sub_id);
  bool has_forwarded_subscription(std::uint64_t sub_id) const;
  std::optional<std::uint64_t> forwarded_id(const proto::Name& name) const;

  /// register_pending_ack waits for one acknowledgement of `sub_id` from each of `from`.
  AckWait register_pending_ack(std::uint64_t sub_id, const std::vector<std::uint64_t>& from);
  /// What completes a wait without a channel: `fn(context, token, outcome)`, called once on the
  /// thread that completes the wait, with no lock held; it must neither block nor wait.
  struct AckCallback {
    void (*fn)(const std::weak_ptr<void>& context, std::uint64_t token,
               AckOutcome outcome) = nullptr;
    std::weak_ptr<void> context;
    std::uint64_t token = 0;
  };
  /// register_pending_ack_entry: register_pending_ack for one connection, completed through
  /// on_pending_ack instead of a channel: the acknowledgements that come before then are kept for
  /// it.
  std::shared_ptr<PendingAck> register_pending_ack_entry(std::uint64_t sub_id, std::uint64_t from);
  /// on_pending_ack gives `entry` its callback: called at once, here, when the wait completed
  /// already, otherwise when it completes. A wait withdrawn first never calls it.
  void on_pending_ack(const std::shared_ptr<PendingAck>& entry, AckCallback done);
  /// remove_pending_ack withdraws that wait (nothing when it completed already).
  void remove_pending_ack(const AckWait& wait);
  void remove_pending_ack(const std::shared_ptr<PendingAck>& entry);
  /// expect_no_ack_from takes `conn` out of the wait (the send to it failed): the wait then
  /// completes once every other connection has answered, at once when they all have.
  void expect_no_ack_from(const AckWait& wait, std::uint64_t conn);
  /// handle_remote_ack counts an acknowledgement of `ack_id` received on `from_conn`; one that
  /// no wait expects from that connection is ignored.
  void handle_remote_ack(std::uint64_t from_conn, std::uint64_t ack_id, AckOutcome result);
  std::size_t num_pending_acks() const;

  std::uint32_t peer_message_ttl() const { return peer_message_ttl_; }
  const ConnKinds& sync_kinds() const { return sync_kinds_; }
  const std::shared_ptr<PeerStateTable>& peer_states() const { return peer_states_; }

 private:
  struct AckKey {
    std::uint64_t conn;
    std::uint64_t sub_id;
    bool operator==(const AckKey&) const = default;
  };
  struct AckKeyHash {
    std::size_t operator()(const AckKey& k) const;
  };
  struct Completion;
  static std::optional<Completion> count_down(PendingAck& entry);
  // The waits for one key, oldest first: nearly always one.
  using PendingList = boost::container::small_vector<std::shared_ptr<PendingAck>, 1>;

  mutable std::shared_mutex peers_mu_;
  std::unordered_set<std::uint64_t> peer_connections_;
  mutable std::shared_mutex forwarded_mu_;
  std::unordered_set<std::uint64_t> forwarded_subscriptions_;
  mutable std::shared_mutex names_mu_;
  std::unordered_map<proto::Name, std::uint64_t, NameHash> forwarded_names_;
  mutable std::mutex acks_mu_;
  std::unordered_map<AckKey, PendingList, AckKeyHash> pending_;
  std::shared_ptr<PeerStateTable> peer_states_;
  std::uint32_t peer_message_ttl_;
  ConnKinds sync_kinds_;
};

}  // namespace parlanx::fabric::datapath
