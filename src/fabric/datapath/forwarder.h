#pragma once
// The datapath's routing state: the connection table and the subscription table side by side,
// so that a connection and its subscriptions leave together; and the record of subscriptions
// this node forwarded over each connection, kept to restore them on a re-established link.
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "fabric/datapath/connection_table.h"
#include "fabric/datapath/subscription_table.h"

namespace parlanx::fabric::datapath {

class Forwarder {
 public:
  ConnectionTable& connections() { return connections_; }
  const ConnectionTable& connections() const { return connections_; }
  SubscriptionTable& subscriptions() { return subscriptions_; }
  const SubscriptionTable& subscriptions() const { return subscriptions_; }

  /// add_connection registers `conn` under `index` (replacing a live record there) or under a
  /// free id; returns the id.
  std::uint64_t add_connection(DataplaneConnection conn, std::optional<std::uint64_t> index);
  ConnectionHandle get_connection(std::uint64_t id) const { return connections_.get(id); }

  /// on_connection_drop unregisters the connection and removes the subscriptions it held under
  /// `category`, returning them (empty when it had none, after a debug event). Its id is handed
  /// out again only once its subscriptions are gone.
  RemovedSubscriptions on_connection_drop(std::uint64_t conn, ConnType category);

  /// add_subscription records a subscription for a connection that is live in the connection
  /// table (checked under the subscription table's writer lock); ConnectionNotFound otherwise,
  /// or the refusal of a link that holds the most subscriptions it may, or of a name that
  /// another connection serves (see Holding).
  DataPathResult<bool> add_subscription(proto::Name name, std::uint64_t conn, ConnType type,
                                        std::uint64_t subscription_id,
                                        Holding holding = Holding::Shared);

 private:
  ConnectionTable connections_;
  SubscriptionTable subscriptions_;
};

/// One subscription forwarded over a forward connection.
struct ForwardedSubscription {
  proto::Name source;
  proto::Name destination;
  std::string identity;
  std::uint64_t subscription_id = 0;
  bool operator==(const ForwardedSubscription&) const = default;
};

class RemoteSubscriptionState {
 public:
  /// on_forwarded_subscription records (`add`) or withdraws a subscription sent over `conn`.
  void on_forwarded_subscription(proto::Name source, proto::Name destination, std::string identity,
                                 std::uint64_t conn, bool add, std::uint64_t subscription_id);
  std::vector<ForwardedSubscription> get_subscriptions(std::uint64_t conn) const;
  std::vector<ForwardedSubscription> remove_connection(std::uint64_t conn);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::uint64_t, std::vector<ForwardedSubscription>> by_conn_;
};

}  // namespace parlanx::fabric::datapath
