/*
 * Keeps live connections in numbered slots and publishes each change as a fresh copy of the whole
 * pool, so a reader keeps a consistent view for as long as it holds a snapshot. Writers take turns
 * under one mutex: load the current pool, copy it, change the copy, store it. Inside a pool, a
 * dense list of live ids and each slot's position in that list must always agree. The scans walk
 * one snapshot to build listings, with secrets masked, and the link-id cache checks its hits
 * against the table before trusting them.
 */
#include "fabric/datapath/connection_table.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "common/text.h"
#include "log/log.h"

namespace parlanx::fabric::datapath {

namespace {

constexpr std::string_view kPoolTarget = "kova_datapath::tables::pool";

[[noreturn]] void broken_invariant() {
  std::fprintf(stderr, "active_indexes must point to live slots\n");
  std::abort();
}

}  // namespace

// ---- Pool --------------------------------------------------------------------------------

Pool Pool::with_capacity(std::size_t capacity) {
  Pool p;
  p.slots_.reserve(capacity);
  p.active_.reserve(capacity);
  return p;
}

// Prefers a freed id and grows the slots only when none is usable. With slots 0 to 2 live and 1
// removed, the next insert returns 1 and the one after returns 3.
std::uint64_t Pool::insert(ConnectionHandle conn) {
  std::optional<std::uint64_t> id;
  while (!free_.empty()) {
    const std::uint64_t i = free_.back();
    free_.pop_back();
    // A free-list entry is only a hint: insert_at may have filled the slot since, or the id may
    // have been listed twice. Such entries are dropped here, otherwise a live record would be
    // overwritten.
    if (i < slots_.size() && !slots_[i].conn) {
      id = i;
      break;
    }
  }
  if (!id) {
    id = slots_.size();
    slots_.emplace_back();
  }
  // The position is read before the push, so it equals the index the id is about to get in
  // active_.
  slots_[*id] = Slot{std::move(conn), active_.size()};
  active_.push_back(*id);
  log::trace(kPoolTarget, "pool insert", {{"pool_len", active_.size()}});
  return *id;
}

// Replacing a live record keeps its position and its place in the walk; only an empty slot gains
// an active_ entry, so an id is never listed twice.
void Pool::insert_at(std::uint64_t id, ConnectionHandle conn) {
  if (id >= slots_.size()) slots_.resize(id + 1);
  if (slots_[id].conn) {
    slots_[id].conn = std::move(conn);
    return;
  }
  slots_[id] = Slot{std::move(conn), active_.size()};
  active_.push_back(id);
}

// Removes in constant time by moving the last active id into the gap, which changes walk order.
// With active_ {4, 7, 9}, taking out 4 gives {9, 7} and slot 9's position becomes 0. The id is not
// put on the free list; that is left to the caller.
bool Pool::take_out(std::uint64_t id) {
  if (id >= slots_.size() || !slots_[id].conn) return false;
  const std::size_t p = slots_[id].position;
  active_[p] = active_.back();
  active_.pop_back();
  // False when the removed id was itself last: nothing moved, so no position needs updating.
  if (p < active_.size()) {
    auto& moved = slots_[active_[p]];
    if (!moved.conn) broken_invariant();
    moved.position = p;
  }
  slots_[id].conn.reset();
  return true;
}

bool Pool::remove(std::uint64_t id) {
  if (!take_out(id)) return false;
  free_.push_back(id);
  return true;
}

bool Pool::remove_held(std::uint64_t id) {
  return take_out(id);
}

// The empty check matters because insert_at can fill a held id; a live id must not be offered for
// reuse.
void Pool::release_held(std::uint64_t id) {
  if (id < slots_.size() && !slots_[id].conn) free_.push_back(id);
}

ConnectionHandle Pool::get(std::uint64_t id) const {
  if (id >= slots_.size()) return nullptr;
  return slots_[id].conn;
}

const DataplaneConnection* Pool::find(std::uint64_t id) const {
  if (id >= slots_.size()) return nullptr;
  return slots_[id].conn.get();
}

// The result owns a reference to each record, so callers may loop over it after the snapshot it
// came from is gone.
std::vector<std::pair<std::uint64_t, ConnectionHandle>> Pool::iter() const {
  std::vector<std::pair<std::uint64_t, ConnectionHandle>> out;
  out.reserve(active_.size());
  for (std::uint64_t id : active_) {
    if (id >= slots_.size() || !slots_[id].conn) broken_invariant();
    out.emplace_back(id, slots_[id].conn);
  }
  return out;
}

// ---- ConnectionTable ---------------------------------------------------------------------

ConnectionTable::ConnectionTable()
    : snapshot_(std::make_shared<const Pool>(Pool::with_capacity(100))) {}

// Runs one change under the writer lock and returns its result. The change must return a value,
// hence the dummy 0 in some callers. If it throws, the published pool stays as it was. It must not
// call another writer of this table, since the mutex is not recursive.
template <class F>
auto ConnectionTable::write(F&& change) {
  std::lock_guard lock(writer_);
  auto copy = std::make_shared<Pool>(*snapshot_.load());
  auto result = change(*copy);
  snapshot_.store(std::move(copy));
  return result;
}

std::uint64_t ConnectionTable::insert(DataplaneConnection conn) {
  auto handle = std::make_shared<const DataplaneConnection>(std::move(conn));
  return write([&](Pool& p) { return p.insert(handle); });
}

void ConnectionTable::insert_at(std::uint64_t id, DataplaneConnection conn) {
  auto handle = std::make_shared<const DataplaneConnection>(std::move(conn));
  write([&](Pool& p) {
    p.insert_at(id, handle);
    return 0;
  });
}

bool ConnectionTable::remove(std::uint64_t id) {
  return write([&](Pool& p) { return p.remove(id); });
}

bool ConnectionTable::remove_held(std::uint64_t id) {
  return write([&](Pool& p) { return p.remove_held(id); });
}

void ConnectionTable::release_held(std::uint64_t id) {
  write([&](Pool& p) {
    p.release_held(id);
    return 0;
  });
}

// Takes the lock itself rather than using write, so that an unknown id returns before the pool is
// copied. Handles obtained earlier keep showing the old kind.
bool ConnectionTable::set_conn_type(std::uint64_t id, ConnType kind) {
  std::lock_guard lock(writer_);
  auto current = snapshot_.load();
  auto old = current->get(id);
  if (!old) return false;
  auto copy = std::make_shared<Pool>(*current);
  auto changed = std::make_shared<DataplaneConnection>(*old);
  changed->set_connection_type(kind);
  copy->insert_at(id, std::move(changed));
  snapshot_.store(std::move(copy));
  return true;
}

// ---- scans -------------------------------------------------------------------------------

namespace {

bool is_dialled_remote(const DataplaneConnection& c) {
  return c.is_client_channel() && c.client_config() && c.connection_type() == ConnType::Remote;
}

}  // namespace

std::vector<std::uint64_t> collect_remote_connection_ids(const ConnectionTable& table) {
  std::vector<std::uint64_t> out;
  for (const auto& [id, c] : table.snapshot()->iter())
    if (is_dialled_remote(*c)) out.push_back(id);
  return out;
}

std::vector<std::string> collect_remote_link_ids(const ConnectionTable& table) {
  std::vector<std::string> out;
  for (const auto& [id, c] : table.snapshot()->iter()) {
    if (!is_dialled_remote(*c)) continue;
    auto link = c->link_id();
    if (link && !link->empty()) out.push_back(std::move(*link));
  }
  return out;
}

proto::control::ConnectionEntry connection_entry(std::uint64_t id, const DataplaneConnection& c,
                                                 std::int32_t connection_type) {
  proto::control::ConnectionEntry e;
  e.id = id;
  e.connection_type = connection_type;
  e.config_data = masked_config_data(c.client_config() ? &*c.client_config() : nullptr);
  e.link_id = c.link_id();
  // 0 only for a client channel that has a client config; everything else is 1.
  e.direction = (!c.is_client_channel() || !c.client_config()) ? 1 : 0;
  e.peer_node_id = c.remote_node_id();
  return e;
}

std::vector<proto::control::ConnectionEntry> list_connection_entries(const ConnectionTable& t) {
  std::vector<proto::control::ConnectionEntry> out;
  for (const auto& [id, c] : t.snapshot()->iter())
    out.push_back(connection_entry(id, *c, static_cast<std::int32_t>(c->connection_type())));
  return out;
}

std::vector<proto::control::ConnectionEntry> list_connection_entries_as_remote(
    const ConnectionTable& t) {
  std::vector<proto::control::ConnectionEntry> out;
  for (const auto& [id, c] : t.snapshot()->iter()) out.push_back(connection_entry(id, *c, 1));
  return out;
}

// If several connections share the link id, the first in walk order wins, and removals can change
// that order.
std::optional<std::uint64_t> find_connection_by_link_id(const ConnectionTable& t,
                                                        std::string_view link_id) {
  for (const auto& [id, c] : t.snapshot()->iter()) {
    auto link = c->link_id();
    if (link && *link == link_id) return id;
  }
  return std::nullopt;
}

// Masks a private copy, leaving the live record's settings intact. Optional secrets are replaced
// only when set, so a listing still shows whether one was configured.
std::string masked_config_data(const config::ClientConfig* config) {
  if (!config) return "{}";
  config::ClientConfig c = *config;
  const std::string redacted(config::debug::kRedacted);
  auto mask_tls = [&](config::TlsClientConfig& tls) {
    if (auto* pem = std::get_if<config::tls_source::Pem>(&tls.config.source)) pem->key = redacted;
  };
  mask_tls(c.tls_setting);
  mask_tls(c.proxy.tls_setting);
  for (auto& [name, value] : c.headers) value = redacted;
  for (auto& [name, value] : c.proxy.headers) value = redacted;
  if (c.proxy.password) c.proxy.password = redacted;
  std::visit(
      [&](auto& auth) {
        using A = std::decay_t<decltype(auth)>;
        if constexpr (std::is_same_v<A, config::basic::Config>) {
          auth.password = redacted;
        } else if constexpr (std::is_same_v<A, config::oidc::Config>) {
          if (auth.client_secret) auth.client_secret = redacted;
          if (auth.refresh_token) auth.refresh_token = redacted;
        } else if constexpr (std::is_same_v<A, config::jwt::Config>) {
          std::visit(
              [&](auto& key) {
                using K = std::decay_t<decltype(key)>;
                if constexpr (!std::is_same_v<K, config::jwt_key::Autoresolve>) {
                  // Only key data held inline is replaced; other kinds keep their text.
                  if (key.key.kind == config::KeyData::Kind::Data) key.key.text = redacted;
                }
              },
              auth.key);
        }
      },
      c.auth);
  return config::listing_text(&c);
}

// ---- link-id cache -----------------------------------------------------------------------

std::optional<std::uint64_t> LinkIdCache::lookup(const ConnectionTable& t,
                                                 std::string_view link_id) {
  std::optional<std::uint64_t> cached;
  {
    std::shared_lock lock(mu_);
    auto it = map_.find(std::string(link_id));
    if (it != map_.end()) cached = it->second;
  }
  if (cached) {
    auto c = t.get(*cached);
    if (c) {
      auto link = c->link_id();
      // Ids are reused, so a live id is not proof enough. If id 3 was cached for "a" and now
      // belongs to "b", the entry is dropped and the table scanned. Misses are not cached.
      if (link && *link == link_id) return cached;
    }
    erase(link_id);
  }
  auto found = find_connection_by_link_id(t, link_id);
  if (found) insert(std::string(link_id), *found);
  return found;
}

void LinkIdCache::insert(std::string link_id, std::uint64_t id) {
  std::unique_lock lock(mu_);
  map_[std::move(link_id)] = id;
}

void LinkIdCache::erase(std::string_view link_id) {
  std::unique_lock lock(mu_);
  map_.erase(std::string(link_id));
}

}  // namespace parlanx::fabric::datapath
