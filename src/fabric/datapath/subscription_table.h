#pragma once
// The subscription table: which connections subscribed to which names, kept apart by
// connection kind, and the routing question of every publication: which connection (or which
// connections) receive a destination. Readers use an immutable snapshot without locking;
// writers serialise on the writer lock and publish a new snapshot that shares all but the
// changed name's path with the one before (a write costs O(log n), not a copy of every name).
// What a write replaces is freed once no snapshot that can reach it is held.
//
// A subscription record is keyed by its connection and its subscription id together, so that
// subscribers on two connections that use the same id (0 among them) never replace each other.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fabric/datapath/connection.h"
#include "fabric/datapath/error.h"
#include "fabric/datapath/routing.h"
#include "fabric/datapath/snapshot_cell.h"
#include "fabric/proto/control_plane.h"
#include "fabric/proto/messages.h"

namespace parlanx::fabric::datapath {

class ConnectionTable;

/// The connection id that excludes nothing.
inline constexpr std::uint64_t kNoConnection = ~std::uint64_t{0};
/// The route bound that bounds nothing.
inline constexpr std::size_t kUnlimitedRoutes = std::numeric_limits<std::size_t>::max();

/// The names a dropped connection held, each with the subscription ids removed under it, in the
/// order first met.
using RemovedSubscriptions = std::vector<std::pair<proto::Name, std::set<std::uint64_t>>>;

/// How a subscription holds its name. `Shared`: beside any other subscriber. `Served`: an
/// application's own name (the subscriber and the name subscribed are one), which belongs to
/// its connection: no other connection's subscription of that name (its three components,
/// whatever its id) is recorded while the serving connection holds it. A peer's link serves
/// nothing and is never refused: it carries what other nodes hold. `Routed`: a route, recorded
/// for the link it goes over, which neither serves its name nor is refused for it.
enum class Holding { Shared, Served, Routed };

/// One subscription of a batch given to SubscriptionTable::add_subscriptions_if: what
/// add_subscription_if takes for it.
struct NewSubscription {
  proto::Name name;
  std::uint64_t conn = 0;
  ConnType type = ConnType::Local;
  std::uint64_t subscription_id = 0;
  Holding holding = Holding::Shared;
  std::size_t max_routes = kUnlimitedRoutes;
};

class SubscriptionTable {
 public:
  SubscriptionTable();
  ~SubscriptionTable();

  /// add_subscription records `name` for `conn` of kind `type` under `subscription_id`; true
  /// when the name and id had no connection of that kind before.
  bool add_subscription(proto::Name name, std::uint64_t conn, ConnType type,
                        std::uint64_t subscription_id);
  /// add_subscription_if is add_subscription when `admit` (asked under the writer lock) says
  /// yes (ConnectionNotFound otherwise), and when the connection, unless it is Local, would not
  /// hold more than `max_routes` routes (name and id; a RemoteSubscriptionAckError that names
  /// the maximum otherwise), and when no other connection serves the name (see Holding; a
  /// RemoteSubscriptionAckError that names it otherwise); nothing changes when it fails.
  DataPathResult<bool> add_subscription_if(proto::Name name, std::uint64_t conn, ConnType type,
                                           std::uint64_t subscription_id,
                                           const std::function<bool()>& admit,
                                           Holding holding = Holding::Shared,
                                           std::size_t max_routes = kUnlimitedRoutes);
  /// add_subscriptions_if is add_subscription_if of each subscription in turn (`admit` asked
  /// with its connection), with the same answer for each, but all of them recorded under one
  /// new version of the table, published once the last is: readers see none of them before
  /// the call returns, and every one recorded once it has. Its names are taken.
  std::vector<DataPathResult<bool>> add_subscriptions_if(
      std::span<NewSubscription> subscriptions,
      const std::function<bool(std::uint64_t conn)>& admit);
  /// remove_subscription: true when no connection of `type` is left for the name and id.
  DataPathResult<bool> remove_subscription(const proto::Name& name, std::uint64_t conn,
                                           ConnType type, std::uint64_t subscription_id);
  /// remove_connection removes every subscription of `conn` (recorded under `type`);
  /// ConnectionIdNotFound when it had none.
  DataPathResult<RemovedSubscriptions> remove_connection(std::uint64_t conn, ConnType type);

  DataPathResult<std::uint64_t> match_one(const proto::Name& name, std::uint64_t incoming_conn,
                                          const ConnKinds& kinds) const;
  struct Snapshot;
  /// Versions: the snapshots still held, and what each write replaced (freed once no held
  /// snapshot can reach it).
  struct Versions;
  /// Reader: a hold on the current snapshot for a run of lookups (see SnapshotCell).
  using Reader = SnapshotCell<Snapshot>::Reader;
  /// match_one through `reader`, which keeps the snapshot for the lookups after it.
  DataPathResult<std::uint64_t> match_one(const proto::Name& name, std::uint64_t incoming_conn,
                                          const ConnKinds& kinds, Reader& reader) const;
  DataPathResult<std::vector<std::uint64_t>> match_all(const proto::Name& name,
                                                       std::uint64_t incoming_conn,
                                                       const ConnKinds& kinds) const;
  /// match_sole is match_all through `reader` for a caller that wants one connection only: the
  /// connection when exactly one matches, nullopt when more do; the errors of match_all.
  DataPathResult<std::optional<std::uint64_t>> match_sole(const proto::Name& name,
                                                          std::uint64_t incoming_conn,
                                                          const ConnKinds& kinds,
                                                          Reader& reader) const;
  /// SoleMatch: the last answer of match_sole with it, kept with what was asked (the table and
  /// the version of it that answered, the encoded name, the incoming connection, the kinds), so
  /// that a burst of publications to one name from one connection looks the name up once. A
  /// write to the table makes a new version: the answer kept is then asked again.
  struct SoleMatch {
    const SubscriptionTable* table = nullptr;
    std::uint64_t version = 0;
    proto::EncodedName name;
    std::uint64_t incoming_conn = 0;
    ConnKinds kinds{};
    std::optional<std::uint64_t> sole;
  };
  /// match_sole answering from `memo` when it holds the answer of the same question to the
  /// snapshot `reader` holds, and keeping a new answer (never an error) in it.
  DataPathResult<std::optional<std::uint64_t>> match_sole(const proto::Name& name,
                                                          std::uint64_t incoming_conn,
                                                          const ConnKinds& kinds, Reader& reader,
                                                          SoleMatch& memo) const;

  /// collect_local_subscription_names: every name (with its id) that a Local or Edge
  /// connection holds, for the control plane's replay.
  std::vector<proto::Name> collect_local_subscription_names() const;
  /// build_subscription_list: one route per name and id, with its connections (Local as stubs,
  /// the others resolved in `connections`; an id that does not resolve is logged and left out).
  std::vector<proto::control::RouteEntry> build_subscription_list(
      const ConnectionTable& connections) const;
  /// collect_local_routes: a Route per name and id whose Local or Edge list is not empty.
  std::vector<proto::control::Route> collect_local_routes() const;
  /// collect_subscriptions: distinct (name, subscription id) pairs of the selected kinds, the
  /// excluded connection left out; the first pair met for a name is kept.
  std::vector<std::pair<proto::Name, std::uint64_t>> collect_subscriptions(
      std::uint64_t excluded_conn, const ConnKinds& kinds) const;

 private:
  template <class Take>
  static bool each_match(const Snapshot& snap, const proto::EncodedName& encoded,
                         std::uint64_t incoming_conn, const ConnKinds& kinds, Take&& take);
  static DataPathResult<std::optional<std::uint64_t>> sole_in(const Snapshot& snap,
                                                              const proto::EncodedName& encoded,
                                                              std::uint64_t incoming_conn,
                                                              const ConnKinds& kinds);
  static void log_sole(std::uint64_t conn);
  static DataPathResult<std::uint64_t> match_one_in(const Snapshot& snap,
                                                    const proto::EncodedName& encoded,
                                                    std::uint64_t incoming_conn,
                                                    const ConnKinds& kinds);
  struct Record {
    proto::EncodedName name;
    ConnType type;
  };
  struct RecordKey {
    std::uint64_t conn;
    std::uint64_t subscription_id;
    bool operator==(const RecordKey&) const = default;
  };
  struct RecordKeyHash {
    std::size_t operator()(const RecordKey& k) const {
      return std::hash<std::uint64_t>{}(k.conn) * 31 +
             std::hash<std::uint64_t>{}(k.subscription_id);
    }
  };

  std::shared_ptr<const Snapshot> load() const;
  // add_locked: nullopt, with nothing changed, when the route would make the connection hold
  // more than `max_routes`. The trie's change goes into the write of `draft` (unpublished).
  struct Draft;
  std::optional<bool> add_locked(proto::Name name, std::uint64_t conn, ConnType type,
                                 std::uint64_t subscription_id, std::size_t max_routes,
                                 Draft& draft);
  // add_checked_locked: add_subscription_if's checks and add, into `draft`.
  DataPathResult<bool> add_checked_locked(proto::Name name, std::uint64_t conn, ConnType type,
                                          std::uint64_t subscription_id, Holding holding,
                                          std::size_t max_routes, Draft& draft);
  // publish_locked: the write of `draft`, when it changed the trie, is the newest version.
  void publish_locked(Draft& draft);

  std::shared_ptr<Versions> versions_;
  SnapshotCell<Snapshot> snapshot_;
  mutable std::mutex writer_;
  // The names held under each connection and id (several when one id, 0 among them, is used
  // for more than one name), so that the connection's drop removes every one of them.
  std::unordered_map<RecordKey, std::vector<Record>, RecordKeyHash> records_;
  // The ids each connection holds names under (those of its records), and how many
  // connections hold names under each id.
  std::unordered_map<std::uint64_t, std::unordered_set<std::uint64_t>> subs_by_conn_;
  std::unordered_map<std::uint64_t, std::size_t> conns_by_sub_;
  // The routes (name, id and kind) each connection is listed under.
  std::unordered_map<std::uint64_t, std::size_t> routes_by_conn_;
  // The connection that serves each served name, by its three components.
  using Components = std::array<std::uint64_t, 3>;
  std::map<Components, std::uint64_t> served_;
  // release_served: `conn` no longer serves `name` when it holds no id of it any more.
  void release_served(const proto::EncodedName& name, std::uint64_t conn);
};

}  // namespace parlanx::fabric::datapath
