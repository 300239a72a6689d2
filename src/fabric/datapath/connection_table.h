#pragma once
// The connection table: the node's live connections in a slot pool whose index is the
// connection id. Readers load an immutable snapshot without a lock; writers hold the table's
// writer lock, copy the pool (sharing the records), change the copy and publish it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fabric/datapath/connection.h"
#include "fabric/datapath/snapshot_cell.h"
#include "fabric/proto/control_plane.h"

namespace parlanx::fabric::datapath {

using ConnectionHandle = std::shared_ptr<const DataplaneConnection>;

/// Pool: shared records addressed by slot index. Ids are reused last-freed-first; slots are
/// never removed; walks follow `active_indexes`.
class Pool {
 public:
  static Pool with_capacity(std::size_t capacity);

  std::uint64_t insert(ConnectionHandle conn);
  void insert_at(std::uint64_t id, ConnectionHandle conn);
  bool remove(std::uint64_t id);
  /// remove_held is remove without handing the id out again until release_held(id).
  bool remove_held(std::uint64_t id);
  void release_held(std::uint64_t id);
  ConnectionHandle get(std::uint64_t id) const;
  /// find is get without a reference of its own: the record lives as long as this pool.
  const DataplaneConnection* find(std::uint64_t id) const;
  std::size_t len() const { return active_.size(); }
  std::size_t num_slots() const { return slots_.size(); }
  /// iter: the live (id, record) pairs in walk order.
  std::vector<std::pair<std::uint64_t, ConnectionHandle>> iter() const;

 private:
  struct Slot {
    ConnectionHandle conn;  // null: empty
    std::size_t position = 0;
  };
  bool take_out(std::uint64_t id);
  std::vector<Slot> slots_;
  std::vector<std::uint64_t> active_;
  std::vector<std::uint64_t> free_;
};

class ConnectionTable {
 public:
  ConnectionTable();

  std::shared_ptr<const Pool> snapshot() const { return snapshot_.load(); }
  ConnectionHandle get(std::uint64_t id) const { return snapshot()->get(id); }
  /// Reader: a hold on the current pool for a run of lookups (see SnapshotCell).
  using Reader = SnapshotCell<Pool>::Reader;
  /// find is get through `reader`: the record, valid while the reader holds its pool.
  const DataplaneConnection* find(std::uint64_t id, Reader& reader) const {
    return reader.get(snapshot_).find(id);
  }

  std::uint64_t insert(DataplaneConnection conn);
  void insert_at(std::uint64_t id, DataplaneConnection conn);
  bool remove(std::uint64_t id);
  /// remove_held unregisters the connection but keeps its id from new registrations until
  /// release_held: a connection registered meanwhile cannot inherit state kept under the id.
  bool remove_held(std::uint64_t id);
  void release_held(std::uint64_t id);
  /// set_conn_type replaces the record by a copy of the new kind; false when not live.
  bool set_conn_type(std::uint64_t id, ConnType kind);

 private:
  template <class F>
  auto write(F&& change);
  SnapshotCell<Pool> snapshot_;
  std::mutex writer_;
};

/// The scans over one snapshot.
std::vector<std::uint64_t> collect_remote_connection_ids(const ConnectionTable& table);
std::vector<std::string> collect_remote_link_ids(const ConnectionTable& table);
/// connection_entry fills a listing entry from a record; `connection_type` as given.
proto::control::ConnectionEntry connection_entry(std::uint64_t id, const DataplaneConnection& c,
                                                 std::int32_t connection_type);
std::vector<proto::control::ConnectionEntry> list_connection_entries(const ConnectionTable& t);
/// list_connection_entries_as_remote: the registration form, every connection_type 1.
std::vector<proto::control::ConnectionEntry> list_connection_entries_as_remote(
    const ConnectionTable& t);
std::optional<std::uint64_t> find_connection_by_link_id(const ConnectionTable& t,
                                                        std::string_view link_id);

/// masked_config_data is the JSON text of a link's settings as listings send it to the control
/// plane, with every secret (passwords, client secrets, refresh tokens, inline keys, header
/// values) replaced by "<redacted>"; "{}" when there are none or they cannot be written.
std::string masked_config_data(const config::ClientConfig* config);

/// LinkIdCache: link id to connection id, repaired when a lookup finds it stale.
class LinkIdCache {
 public:
  std::optional<std::uint64_t> lookup(const ConnectionTable& t, std::string_view link_id);
  void insert(std::string link_id, std::uint64_t id);
  void erase(std::string_view link_id);

 private:
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::uint64_t> map_;
};

}  // namespace parlanx::fabric::datapath
