#pragma once
// The datapath's routing state: the connection table and the subscription table side by side,
// so that a connection and its subscriptions leave together; and the record of subscriptions
// this node forwarded over each connection, kept to restore them on a re-established link.
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fabric/datapath/connection_table.h"
#include "fabric/datapath/subscription_table.h"

namespace parlanx::fabric::datapath {

class ForwardWaits;

class Forwarder {
 public:
  Forwarder();

  ConnectionTable& connections() { return connections_; }
  const ConnectionTable& connections() const { return connections_; }
  SubscriptionTable& subscriptions() { return subscriptions_; }
  const SubscriptionTable& subscriptions() const { return subscriptions_; }

  /// add_connection registers `conn` under `index` (replacing a live record there) or under a
  /// free id; returns the id.
  std::uint64_t add_connection(DataplaneConnection conn, std::optional<std::uint64_t> index);
  ConnectionHandle get_connection(std::uint64_t id) const { return connections_.get(id); }
  /// forward_waits: the subscriptions forwarded over a forward connection whose acknowledgement
  /// is still awaited, without a task each (subscription_forwards.h).
  const std::shared_ptr<ForwardWaits>& forward_waits() const { return forward_waits_; }

  /// on_connection_drop unregisters the connection and removes the subscriptions it held under
  /// `category`, returning them (empty when it had none, after a debug event). Its id is handed
  /// out again only once its subscriptions are gone.
  RemovedSubscriptions on_connection_drop(std::uint64_t conn, ConnType category);

  /// add_subscription records a subscription for a connection that is live in the connection
  /// table (checked under the subscription table's writer lock); ConnectionNotFound otherwise,
  /// or the refusal of a link that holds `max_routes` subscriptions already, or of a name that
  /// another connection serves (see Holding).
  DataPathResult<bool> add_subscription(proto::Name name, std::uint64_t conn, ConnType type,
                                        std::uint64_t subscription_id,
                                        Holding holding = Holding::Shared,
                                        std::size_t max_routes = kUnlimitedRoutes);
  /// add_subscriptions is add_subscription of each in turn, the answers in the same order, all
  /// recorded under one version of the subscription table (see add_subscriptions_if).
  std::vector<DataPathResult<bool>> add_subscriptions(std::span<NewSubscription> subscriptions);

 private:
  ConnectionTable connections_;
  SubscriptionTable subscriptions_;
  std::shared_ptr<ForwardWaits> forward_waits_;
};

/// One subscription forwarded over a forward connection; two are the same record when all
/// four fields are equal.
struct ForwardedSubscription {
  proto::Name source;
  proto::Name destination;
  std::string identity;
  std::uint64_t subscription_id = 0;
  bool operator==(const ForwardedSubscription&) const = default;
};

/// ForwardedSubscriptionHash hashes all four fields of a record (each name as NameHash does).
struct ForwardedSubscriptionHash {
  std::size_t operator()(const ForwardedSubscription& s) const;
};

/// RemoteSubscriptionState: per connection, the set of subscriptions this node forwarded over
/// it and has not withdrawn since, to send them again on a re-established link. Each call is
/// one hash-set operation under the lock (a copy of the connection's records for the reads).
class RemoteSubscriptionState {
 public:
  /// on_forwarded_subscription records (`add`) or withdraws a subscription sent over `conn`;
  /// a record already there is not recorded twice.
  void on_forwarded_subscription(proto::Name source, proto::Name destination, std::string identity,
                                 std::uint64_t conn, bool add, std::uint64_t subscription_id);
  /// get_subscriptions: a copy of the records of `conn`, in no particular order.
  std::vector<ForwardedSubscription> get_subscriptions(std::uint64_t conn) const;
  /// remove_connection takes the records of `conn` out, in no particular order.
  std::vector<ForwardedSubscription> remove_connection(std::uint64_t conn);

 private:
  using Records = std::unordered_set<ForwardedSubscription, ForwardedSubscriptionHash>;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::uint64_t, Records> by_conn_;
};

}  // namespace parlanx::fabric::datapath
