/*
 * Keeps the connection table and the subscription table in step, and remembers what was forwarded
 * over each connection. Forwarder lets a subscription in only while its connection is live, and on
 * a drop holds the connection's id back until its subscriptions are removed.
 * RemoteSubscriptionState is separate and has its own lock; dropping a connection in Forwarder
 * does not touch its records.
 */
#include "fabric/datapath/forwarder.h"

#include "fabric/datapath/peer_forwarder.h"
#include "fabric/datapath/subscription_forwards.h"
#include "log/log.h"

namespace parlanx::fabric::datapath {

Forwarder::Forwarder() : forward_waits_(make_forward_waits()) {}

std::uint64_t Forwarder::add_connection(DataplaneConnection conn,
                                        std::optional<std::uint64_t> index) {
  if (index) {
    connections_.insert_at(*index, std::move(conn));
    return *index;
  }
  return connections_.insert(std::move(conn));
}

RemovedSubscriptions Forwarder::on_connection_drop(std::uint64_t conn, ConnType category) {
  // The id stays out of circulation until the subscriptions are gone, and no subscription can
  // be added for it meanwhile (add_subscription checks liveness under the writer lock).
  connections_.remove_held(conn);
  auto removed = subscriptions_.remove_connection(conn, category);
  connections_.release_held(conn);
  // A failed removal is not passed on as an error: the caller gets an empty result, and the id has
  // already been released.
  if (!removed) {
    log::debug("kova_datapath::forwarder", "failed to remove subscriptions for connection",
               {{"conn_index", conn},
                {"category", conn_type_name(category)},
                {"e", removed.error().text()}});
    return {};
  }
  return std::move(*removed);
}

DataPathResult<bool> Forwarder::add_subscription(proto::Name name, std::uint64_t conn,
                                                 ConnType type, std::uint64_t subscription_id,
                                                 Holding holding, std::size_t max_routes) {
  return subscriptions_.add_subscription_if(
      std::move(name), conn, type, subscription_id,
      [&] { return connections_.get(conn) != nullptr; }, holding, max_routes);
}

std::vector<DataPathResult<bool>> Forwarder::add_subscriptions(
    std::span<NewSubscription> subscriptions) {
  return subscriptions_.add_subscriptions_if(
      subscriptions, [&](std::uint64_t conn) { return connections_.get(conn) != nullptr; });
}

std::size_t ForwardedSubscriptionHash::operator()(const ForwardedSubscription& s) const {
  // Only fields that operator== compares may be mixed in here, or two equal records could hash
  // apart and be stored twice.
  const NameHash names;
  std::size_t h = names(s.source);
  for (std::size_t part : {names(s.destination), std::hash<std::string>{}(s.identity),
                           std::hash<std::uint64_t>{}(s.subscription_id)})
    h = (h ^ part) * 1099511628211u;
  return h;
}

void RemoteSubscriptionState::on_forwarded_subscription(proto::Name source, proto::Name destination,
                                                        std::string identity, std::uint64_t conn,
                                                        bool add, std::uint64_t subscription_id) {
  // The record is built before the lock is taken, which keeps the lock for the set operation
  // alone.
  ForwardedSubscription rec{std::move(source), std::move(destination), std::move(identity),
                            subscription_id};
  std::unique_lock lock(mu_);
  if (add) {
    by_conn_[conn].insert(std::move(rec));
    return;
  }
  auto it = by_conn_.find(conn);
  if (it == by_conn_.end()) {
    // Unlocked first, so that writing the log event holds up no other caller.
    lock.unlock();
    log::error("kova_datapath::sync::remote",
               "on_forwarded_subscription(remove): connection not found", {{"conn", conn}});
    return;
  }
  // All four fields must match, the identity included; a withdrawal with another identity erases
  // nothing and logs nothing.
  it->second.erase(rec);
  // A connection without records has no entry, so withdrawing from it again ends in the error
  // event above.
  if (it->second.empty()) by_conn_.erase(it);
}

std::vector<ForwardedSubscription> RemoteSubscriptionState::get_subscriptions(
    std::uint64_t conn) const {
  std::shared_lock lock(mu_);
  auto it = by_conn_.find(conn);
  if (it == by_conn_.end()) return {};
  return std::vector<ForwardedSubscription>(it->second.begin(), it->second.end());
}

std::vector<ForwardedSubscription> RemoteSubscriptionState::remove_connection(std::uint64_t conn) {
  // The set is moved out under the lock and turned into a vector after it is released.
  Records taken;
  {
    std::unique_lock lock(mu_);
    auto it = by_conn_.find(conn);
    if (it == by_conn_.end()) return {};
    taken = std::move(it->second);
    by_conn_.erase(it);
  }
  // Set elements are const in place; extracting each node lets its record be moved out instead of
  // copied.
  std::vector<ForwardedSubscription> out;
  out.reserve(taken.size());
  while (!taken.empty()) out.push_back(std::move(taken.extract(taken.begin()).value()));
  return out;
}

}  // namespace parlanx::fabric::datapath
