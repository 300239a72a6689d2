#include "fabric/datapath/subscription_table.h"

#include <algorithm>
#include <bit>
#include <deque>

#include "fabric/datapath/connection_table.h"
#include "fabric/proto/same_name.h"
#include "log/log.h"

namespace parlanx::fabric::datapath {

namespace {

constexpr std::string_view kSubscriptionTarget = "kova_datapath::tables::subscription_table";

struct Key {
  std::uint64_t c0, c1, c2;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  std::size_t operator()(const Key& k) const {
    std::size_t h = std::hash<std::uint64_t>{}(k.c0);
    h = h * 1000003 ^ std::hash<std::uint64_t>{}(k.c1);
    return h * 1000003 ^ std::hash<std::uint64_t>{}(k.c2);
  }
};

Key key_of(const proto::EncodedName& e) {
  return Key{e.component_0, e.component_1, e.component_2};
}

struct IdConnections {
  std::vector<std::uint64_t> conns;
  mutable std::atomic<std::uint64_t> cursor{0};
  IdConnections() = default;
  IdConnections(const IdConnections& o) : conns(o.conns), cursor(o.cursor.load()) {}
  // A row moves (a new row into its entry, the rows of a growing entry) without copying a list.
  IdConnections(IdConnections&& o) noexcept : conns(std::move(o.conns)), cursor(o.cursor.load()) {}
  IdConnections& operator=(const IdConnections& o) {
    conns = o.conns;
    cursor = o.cursor.load();
    return *this;
  }
  IdConnections& operator=(IdConnections&& o) noexcept {
    conns = std::move(o.conns);
    cursor = o.cursor.load();
    return *this;
  }
};

// IdRow: one id of a name, with its connections of each kind, in one block.
struct IdRow {
  proto::Id128 id = proto::kNullId;
  std::array<IdConnections, 4> conns;
};

struct NameEntry {
  Key key{};  // the name's, by which the trie holds the entry
  std::vector<IdRow> rows;
  std::array<std::vector<std::uint64_t>, 4> type_conns;
  // The string form of the name it was first added with, shared with that name (and with the
  // names rebuilt from the entry) rather than copied.
  proto::Boxed<proto::StringName> strings;
  mutable std::atomic<std::uint64_t> cursor{0};
  std::uint64_t stamp = 0;  // the write that made it (see Write)
  NameEntry() = default;
  NameEntry(const NameEntry& o)
      : key(o.key),
        rows(o.rows),
        type_conns(o.type_conns),
        strings(o.strings),
        cursor(o.cursor.load()) {}

  std::optional<std::size_t> position(proto::Id128 id) const {
    auto it = std::find_if(rows.begin(), rows.end(), [id](const IdRow& r) { return r.id == id; });
    if (it == rows.end()) return std::nullopt;
    return static_cast<std::size_t>(it - rows.begin());
  }

  // remove_connection: true when the id's list of `type` is now empty.
  bool remove_connection(proto::Id128 id, std::uint64_t conn, std::size_t type) {
    auto pos = position(id);
    if (!pos) return false;
    auto& list = rows[*pos].conns[type].conns;
    if (auto it = std::find(list.begin(), list.end(), conn); it != list.end()) {
      *it = list.back();
      list.pop_back();
    }
    bool still = false;
    for (const auto& row : rows) {
      const auto& ic = row.conns[type].conns;
      still = still || std::find(ic.begin(), ic.end(), conn) != ic.end();
    }
    if (!still) {
      auto& tl = type_conns[type];
      if (auto it = std::find(tl.begin(), tl.end(), conn); it != tl.end()) {
        *it = tl.back();
        tl.pop_back();
      }
    }
    return rows[*pos].conns[type].conns.empty();
  }

  std::size_t compact() {
    std::size_t i = 0;
    bool removed = false;
    while (i < rows.size()) {
      bool empty = true;
      for (const auto& ic : rows[i].conns) empty = empty && ic.conns.empty();
      if (!empty) {
        ++i;
        continue;
      }
      if (i + 1 < rows.size()) rows[i] = std::move(rows.back());
      rows.pop_back();
      removed = true;
    }
    if (removed) {
      for (std::size_t t = 0; t < 4; ++t) {
        type_conns[t].clear();
        for (const auto& row : rows)
          for (auto c : row.conns[t].conns)
            if (std::find(type_conns[t].begin(), type_conns[t].end(), c) == type_conns[t].end())
              type_conns[t].push_back(c);
      }
    }
    return rows.size();
  }
};

proto::Name rebuild(const proto::EncodedName& encoded, const NameEntry* entry) {
  proto::Name n;
  n.name = encoded;
  if (entry) n.str_name = entry->strings;
  return n;
}

proto::Name rebuild_with_id(const Key& k, const NameEntry& entry, proto::Id128 id) {
  proto::EncodedName e{k.c0, k.c1, k.c2, std::nullopt};
  if (id != proto::kNullId)
    e.name_id = proto::NameId{static_cast<std::uint64_t>(id >> 64), static_cast<std::uint64_t>(id)};
  else
    e.name_id = proto::NameId{proto::kNullIdHalf, proto::kNullIdHalf};
  return rebuild(e, &entry);
}

std::string join_ids(const std::vector<std::uint64_t>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
  return out + "]";
}

std::array<std::uint64_t, 3> components_of(const proto::EncodedName& e) {
  return {e.component_0, e.component_1, e.component_2};
}

// served_name_text: the name as its owner wrote it ("org/ns/agent"), without the id.
std::string served_name_text(const proto::Name& name) {
  if (!name.str_name) return name.to_string();
  const auto& s = *name.str_name;
  return s.str_component_0 + "/" + s.str_component_1 + "/" + s.str_component_2;
}

DataPathError no_match(const proto::EncodedName& e) {
  return DataPathError{
      DataPathError::NoMatchEncoded{{e.component_0, e.component_1, e.component_2}, e.id_text()}};
}

void log_not_found(const proto::EncodedName& e) {
  log::debug(kSubscriptionTarget, "match not found for name",
             {{"component_0", e.component_0},
              {"component_1", e.component_1},
              {"component_2", e.component_2},
              {"component_3", e.id_text()}});
}

}  // namespace

// The table's state: a persistent hash trie from name key to the name's entry. A node is never
// changed once published; a write builds new nodes along the one path from the root to its
// key (at most 13 levels of up to 32 slots) and shares every other node with the snapshot
// before it, so that it costs O(log n) whatever the number of names, and a reader walks one
// consistent snapshot without a lock.
//
// The nodes hold each other by plain pointers, so that a copy of a node is a copy of its slots
// and touches none of the nodes below it (counting each shared node was most of a write's cost).
// What a write replaces stays until no snapshot that could reach it is held (see Versions); what
// a write made is its own until it is published, and later steps of the same write change it
// in place (see Write).
namespace {

struct Node;
// Leaf: one name, by its entry, which holds the name's key (a slot stays three words, so that a
// write's copy of each node on its path is small).
struct Leaf {
  const NameEntry* entry = nullptr;
  const Key& key() const { return entry->key; }
};
using Leaves = std::vector<Leaf>;
// A slot holds a deeper node, or else one name (whose entry a reader that finds it reads next)
// and, only once the whole hash is used up, the other names that share it.
struct Slot {
  const Node* child = nullptr;
  Leaf leaf;
  const Leaves* more = nullptr;
};

// Garbage: what a write took out of the trie, freed once no snapshot can reach it.
struct Garbage {
  std::vector<const Node*> nodes;
  std::vector<const NameEntry*> entries;
  std::vector<const Leaves*> leaves;
  void free();
};

// Write: one write's stamp (the version it builds) and what it replaced.
struct Write {
  std::uint64_t stamp;
  Garbage replaced;
};

struct Node {
  std::uint64_t stamp = 0;   // the write that made it
  std::uint32_t bitmap = 0;  // which of the 32 slots of this level are present
  std::vector<Slot> slots;   // the present ones, in slot order
  std::size_t size = 0;      // the names below this node

  static constexpr unsigned kBits = 5;

  static std::uint64_t hash(const Key& k) {
    std::uint64_t h = KeyHash{}(k);
    h ^= h >> 33;  // the components are spread over the word: mix them into the low bits too
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    return h ^ (h >> 33);
  }
  static std::uint32_t bit_of(std::uint64_t hash, unsigned shift) {
    return std::uint32_t{1} << ((hash >> shift) & 31);
  }
  std::size_t index_of(std::uint32_t bit) const {
    return static_cast<std::size_t>(std::popcount(bitmap & (bit - 1)));
  }

  const NameEntry* find(const Key& k) const {
    const std::uint64_t h = hash(k);
    const Node* node = this;
    for (unsigned shift = 0;; shift += kBits) {
      const std::uint32_t bit = bit_of(h, shift);
      if (!(node->bitmap & bit)) return nullptr;
      const Slot& slot = node->slots[node->index_of(bit)];
      if (slot.child) {
        node = slot.child;
        continue;
      }
      if (slot.leaf.key() == k) return slot.leaf.entry;
      if (slot.more)
        for (const auto& leaf : *slot.more)
          if (leaf.key() == k) return leaf.entry;
      return nullptr;
    }
  }

  template <class F>
  void for_each(F&& f) const {
    for (const auto& slot : slots) {
      if (slot.child) {
        slot.child->for_each(f);
        continue;
      }
      f(slot.leaf.key(), *slot.leaf.entry);
      if (slot.more)
        for (const auto& leaf : *slot.more) f(leaf.key(), *leaf.entry);
    }
  }

  // free_tree frees `node` and everything below it.
  static void free_tree(const Node* node) {
    for (const auto& slot : node->slots) {
      if (slot.child) {
        free_tree(slot.child);
        continue;
      }
      delete slot.leaf.entry;
      if (slot.more)
        for (const auto& leaf : *slot.more) delete leaf.entry;
      delete slot.more;
    }
    delete node;
  }
};

void Garbage::free() {
  for (const Node* n : nodes) delete n;
  for (const NameEntry* e : entries) delete e;
  for (const Leaves* l : leaves) delete l;
  nodes.clear();
  entries.clear();
  leaves.clear();
}

// own: `node` itself where this write made it, else a copy of it that this write makes (the
// node copied goes with what the write replaced).
Node* own(const Node* node, Write& w) {
  if (node->stamp == w.stamp) return const_cast<Node*>(node);  // made by this write: unpublished
  auto* copy = new Node(*node);
  copy->stamp = w.stamp;
  w.replaced.nodes.push_back(node);
  return copy;
}

// replace_entry: `slot` holds `entry` in place of the one it held.
void replace_entry(Leaf& leaf, const NameEntry* entry, Write& w) {
  if (leaf.entry != entry) w.replaced.entries.push_back(leaf.entry);
  leaf.entry = entry;
}

// with: `in` with `leaf` (of hash `hash`) put in (replacing the entry of its key), made or
// changed by `w`.
Node* with(const Node* in, Leaf leaf, std::uint64_t hash, unsigned shift, Write& w) {
  Node* out = own(in, w);
  const std::uint32_t bit = Node::bit_of(hash, shift);
  const std::size_t at = out->index_of(bit);
  if (!(out->bitmap & bit)) {
    out->bitmap |= bit;
    out->slots.insert(out->slots.begin() + static_cast<std::ptrdiff_t>(at), Slot{nullptr, leaf});
    ++out->size;
    return out;
  }
  Slot& slot = out->slots[at];
  if (slot.child) {
    const std::size_t before = slot.child->size;
    slot.child = with(slot.child, leaf, hash, shift + Node::kBits, w);
    out->size += slot.child->size - before;
    return out;
  }
  if (slot.leaf.key() == leaf.key()) {
    replace_entry(slot.leaf, leaf.entry, w);
    return out;
  }
  if (shift + Node::kBits >= 64) {  // the whole hash agrees: keep the names side by side
    auto* more = slot.more ? new Leaves(*slot.more) : new Leaves();
    if (slot.more) w.replaced.leaves.push_back(slot.more);
    auto same = std::find_if(more->begin(), more->end(),
                             [&](const Leaf& l) { return l.key() == leaf.key(); });
    if (same != more->end()) {
      replace_entry(*same, leaf.entry, w);
    } else {
      more->push_back(leaf);
      ++out->size;
    }
    slot.more = more;
    return out;
  }
  // Two names in one slot: the slot becomes a node of the next level holding both.
  auto* child = new Node();
  child->stamp = w.stamp;
  child = with(child, slot.leaf, Node::hash(slot.leaf.key()), shift + Node::kBits, w);
  slot.child = with(child, leaf, hash, shift + Node::kBits, w);
  slot.leaf = Leaf{};
  ++out->size;
  return out;
}

// kept: `more`, or nothing (and `more` freed) where it holds no name.
const Leaves* kept(Leaves* more) {
  if (!more->empty()) return more;
  delete more;
  return nullptr;
}

// without_leaf: `slot`, of a node this write owns, without `k`; true when it took a name out.
bool without_leaf(Slot& slot, const Key& k, Write& w) {
  if (slot.leaf.key() == k) {
    w.replaced.entries.push_back(slot.leaf.entry);
    slot.leaf = Leaf{};
    if (slot.more) {  // another name of the same hash takes its place
      auto* more = new Leaves(*slot.more);
      w.replaced.leaves.push_back(slot.more);
      slot.leaf = more->back();
      more->pop_back();
      slot.more = kept(more);
    }
    return true;
  }
  if (!slot.more) return false;
  auto it = std::find_if(slot.more->begin(), slot.more->end(),
                         [&](const Leaf& l) { return l.key() == k; });
  if (it == slot.more->end()) return false;
  w.replaced.entries.push_back(it->entry);
  auto* more = new Leaves(*slot.more);
  more->erase(more->begin() + (it - slot.more->begin()));
  w.replaced.leaves.push_back(slot.more);
  slot.more = kept(more);
  return true;
}

// without: `in` with `k` (of hash `h`, which `in` holds) taken out; nullptr once a node below
// the root holds nothing.
const Node* without(const Node* in, const Key& k, std::uint64_t h, unsigned shift, Write& w) {
  const std::uint32_t bit = Node::bit_of(h, shift);
  if (!(in->bitmap & bit)) return in;
  Node* out = own(in, w);
  const std::size_t at = out->index_of(bit);
  Slot& slot = out->slots[at];
  bool slot_empty = false;
  if (slot.child) {
    const std::size_t before = slot.child->size;
    slot.child = without(slot.child, k, h, shift + Node::kBits, w);
    out->size -= before - (slot.child ? slot.child->size : 0);
    slot_empty = !slot.child;
  } else if (without_leaf(slot, k, w)) {
    --out->size;
    slot_empty = slot.leaf.entry == nullptr;
  }
  if (slot_empty) {
    out->slots.erase(out->slots.begin() + static_cast<std::ptrdiff_t>(at));
    out->bitmap &= ~bit;
  }
  if (out->size == 0 && shift != 0) {
    delete out;  // this write's own, reached by nothing once its parent lets go of it
    return nullptr;
  }
  return out;
}

}  // namespace

// Snapshot: one published version of the trie.
struct SubscriptionTable::Snapshot {
  const Node* root;
  std::uint64_t version;
  std::shared_ptr<Versions> versions;  // told when the last holder lets go of it
  Snapshot(const Node* r, std::uint64_t v, std::shared_ptr<Versions> vs)
      : root(r), version(v), versions(std::move(vs)) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot();
  const NameEntry* find(const Key& k) const { return root->find(k); }
  template <class F>
  void for_each(F&& f) const {
    root->for_each(f);
  }
};

// Versions: every published version still held, oldest first, each with what the write after it
// replaced. What a write replaced is reachable from its version and older ones only, so it is
// freed once those are all let go of; the newest version's trie is freed with the table's last
// snapshot.
struct SubscriptionTable::Versions {
  struct Version {
    std::uint64_t version;
    bool released = false;
    Garbage replaced;  // by the write after it
  };
  std::mutex mu;
  std::deque<Version> held;
  // The newest version and its trie, which only the writer (under the table's writer lock)
  // reads and changes.
  std::uint64_t latest = 0;
  const Node* newest = nullptr;

  explicit Versions(const Node* root) : held{Version{0}}, newest(root) {}
  ~Versions() {
    for (auto& v : held) v.replaced.free();
    Node::free_tree(newest);
  }
  // release: the snapshot of `version` is let go of.
  void release(std::uint64_t version) {
    std::lock_guard lock(mu);
    held[version - held.front().version].released = true;
    collect();
  }
  // published: `root` is the newest version, after a write that replaced `replaced`.
  void published(const Node* root, std::uint64_t version, Garbage replaced) {
    std::lock_guard lock(mu);
    held.back().replaced = std::move(replaced);
    held.push_back(Version{version});
    newest = root;
    collect();
  }

 private:
  void collect() {
    while (held.size() > 1 && held.front().released) {
      held.front().replaced.free();
      held.pop_front();
    }
  }
};

SubscriptionTable::Snapshot::~Snapshot() {
  versions->release(version);
}

namespace {

using Versions = SubscriptionTable::Versions;
using Snapshot = SubscriptionTable::Snapshot;

// snapshot_of: version `version` of the trie at `root`, which hands itself back to `versions`
// when its last holder lets go of it.
std::shared_ptr<const Snapshot> snapshot_of(const Node* root, std::uint64_t version,
                                            std::shared_ptr<Versions> versions) {
  return std::make_shared<const Snapshot>(root, version, std::move(versions));
}

// begin: a write after the newest version.
Write begin(const Versions& versions) {
  return Write{versions.latest + 1, {}};
}

// publish: the trie at `root`, which write `w` made, is the newest version.
void publish(SnapshotCell<Snapshot>& cell, const std::shared_ptr<Versions>& versions,
             const Node* root, Write& w) {
  versions->latest = w.stamp;
  versions->published(root, w.stamp, std::move(w.replaced));
  cell.store(snapshot_of(root, w.stamp, versions));
}

// writable: `found` where write `w` made it, else a copy of it (or, without it, a new entry of
// `key`) that `w` makes.
NameEntry* writable(const NameEntry* found, const Key& key, const Write& w) {
  if (found && found->stamp == w.stamp) return const_cast<NameEntry*>(found);
  auto* entry = found ? new NameEntry(*found) : new NameEntry();
  entry->key = key;
  entry->stamp = w.stamp;
  return entry;
}

// put and erase: the trie after write `w` puts `entry` under `key` or takes `key` out.
const Node* put(const Node* root, const Key& key, const NameEntry* entry, Write& w) {
  return with(root, Leaf{entry}, Node::hash(key), 0, w);
}
const Node* erase(const Node* root, const Key& key, Write& w) {
  return without(root, key, Node::hash(key), 0, w);
}

// put_or_erase: the trie with `entry`, which write `w` made from `found`, under `key`, or
// without `key` where `entry` holds no connection any more.
const Node* put_or_erase(const Node* root, const Key& key, const NameEntry* found, NameEntry* entry,
                         Write& w) {
  if (entry->compact() != 0) return put(root, key, entry, w);
  if (entry != found) delete entry;
  return erase(root, key, w);
}

}  // namespace

SubscriptionTable::SubscriptionTable()
    : versions_(std::make_shared<Versions>(new Node())),
      snapshot_(snapshot_of(versions_->newest, 0, versions_)) {}

SubscriptionTable::~SubscriptionTable() = default;

std::shared_ptr<const SubscriptionTable::Snapshot> SubscriptionTable::load() const {
  return snapshot_.load();
}

namespace {

bool lists(const NameEntry* entry, proto::Id128 id, std::size_t type, std::uint64_t conn) {
  if (!entry) return false;
  auto pos = entry->position(id);
  if (!pos) return false;
  const auto& list = entry->rows[*pos].conns[type].conns;
  return std::find(list.begin(), list.end(), conn) != list.end();
}

}  // namespace

// Draft: a write in the making, and the trie it has made so far (the newest version's until
// its first change).
struct SubscriptionTable::Draft {
  Write w;
  const Node* root;
  bool changed = false;
};

void SubscriptionTable::publish_locked(Draft& draft) {
  if (draft.changed) publish(snapshot_, versions_, draft.root, draft.w);
}

std::optional<bool> SubscriptionTable::add_locked(proto::Name name, std::uint64_t conn,
                                                  ConnType type, std::uint64_t subscription_id,
                                                  std::size_t max_routes, Draft& draft) {
  const proto::EncodedName& encoded = *name.name;
  const Key key = key_of(encoded);
  const proto::Id128 id = encoded.id();
  const std::size_t t = static_cast<std::size_t>(type);

  const NameEntry* found = draft.root->find(key);
  const bool new_route = !lists(found, id, t, conn);
  std::size_t* routes = new_route ? &routes_by_conn_[conn] : nullptr;
  // Every link counts against the bound its caller gives; this node's own applications do not.
  if (routes && type != ConnType::Local && *routes >= max_routes) return std::nullopt;
  const bool name_was_held = found != nullptr;  // `found` is gone once the write is published
  Write& w = draft.w;
  NameEntry* entry = writable(found, key, w);
  if (!found) entry->strings = name.str_name;
  auto pos = entry->position(id);
  if (!pos) {
    entry->rows.emplace_back().id = id;
    pos = entry->rows.size() - 1;
  }
  auto& list = entry->rows[*pos].conns[t].conns;
  const bool first = list.empty();
  if (std::find(list.begin(), list.end(), conn) == list.end()) list.push_back(conn);
  auto& tl = entry->type_conns[t];
  if (std::find(tl.begin(), tl.end(), conn) == tl.end()) tl.push_back(conn);
  draft.root = put(draft.root, key, entry, w);
  draft.changed = true;

  if (routes) ++*routes;
  auto [record, new_record] = records_.try_emplace(RecordKey{conn, subscription_id});
  auto& held = record->second;
  // Every record's name is in the table: a name it did not hold is in no record yet, and the
  // records of one connection and id (an application's many names under id 0) are not read.
  auto same = name_was_held ? std::find_if(held.begin(), held.end(),
                                           [&](const Record& r) { return r.name == encoded; })
                            : held.end();
  if (same == held.end())
    held.push_back(Record{encoded, type});
  else
    same->type = type;
  if (new_record) {
    subs_by_conn_[conn].insert(subscription_id);
    ++conns_by_sub_[subscription_id];
  }
  if (log::enabled(log::Level::Debug, kSubscriptionTarget))
    log::debug(kSubscriptionTarget, "subscription table: add subscription",
               {{"name", name.to_string()}, {"conn", conn}});
  return first;
}

bool SubscriptionTable::add_subscription(proto::Name name, std::uint64_t conn, ConnType type,
                                         std::uint64_t subscription_id) {
  if (!name.name) return false;  // nothing to route by
  std::lock_guard lock(writer_);
  Draft draft{begin(*versions_), versions_->newest};
  const auto added =
      add_locked(std::move(name), conn, type, subscription_id, kUnlimitedRoutes, draft);
  publish_locked(draft);
  return added.value_or(false);
}

DataPathResult<bool> SubscriptionTable::add_checked_locked(proto::Name name, std::uint64_t conn,
                                                           ConnType type,
                                                           std::uint64_t subscription_id,
                                                           Holding holding, std::size_t max_routes,
                                                           Draft& draft) {
  const Components components = components_of(*name.name);
  if (type != ConnType::Peer && holding != Holding::Routed) {
    if (auto s = served_.find(components); s != served_.end() && s->second != conn) {
      log::debug(kSubscriptionTarget, "subscription refused: name served by another connection",
                 {{"name", name.to_string()}, {"conn", conn}, {"served_by", s->second}});
      return std::unexpected(DataPathError{DataPathError::RemoteSubscriptionAckError{
          "subscription not recorded: " + served_name_text(name) +
          " is already served on this node by another connection"}});
    }
  }
  auto added = add_locked(std::move(name), conn, type, subscription_id, max_routes, draft);
  if (!added) {
    log::debug(kSubscriptionTarget, "subscription refused: link at its subscription limit",
               {{"conn", conn}, {"max", max_routes}});
    return std::unexpected(DataPathError{DataPathError::RemoteSubscriptionAckError{
        "subscription not recorded: the link holds the maximum of " + std::to_string(max_routes) +
        " subscriptions"}});
  }
  if (holding == Holding::Served && type != ConnType::Peer) served_.emplace(components, conn);
  return *added;
}

DataPathResult<bool> SubscriptionTable::add_subscription_if(
    proto::Name name, std::uint64_t conn, ConnType type, std::uint64_t subscription_id,
    const std::function<bool()>& admit, Holding holding, std::size_t max_routes) {
  if (!name.name) return false;
  std::lock_guard lock(writer_);
  if (!admit()) return std::unexpected(DataPathError::connection_not_found(conn));
  Draft draft{begin(*versions_), versions_->newest};
  auto added =
      add_checked_locked(std::move(name), conn, type, subscription_id, holding, max_routes, draft);
  publish_locked(draft);
  return added;
}

std::vector<DataPathResult<bool>> SubscriptionTable::add_subscriptions_if(
    std::span<NewSubscription> subscriptions,
    const std::function<bool(std::uint64_t conn)>& admit) {
  std::vector<DataPathResult<bool>> out;
  out.reserve(subscriptions.size());
  std::lock_guard lock(writer_);
  Draft draft{begin(*versions_), versions_->newest};
  for (auto& s : subscriptions) {
    if (!s.name.name) {
      out.emplace_back(false);
    } else if (!admit(s.conn)) {
      out.emplace_back(std::unexpected(DataPathError::connection_not_found(s.conn)));
    } else {
      out.push_back(add_checked_locked(std::move(s.name), s.conn, s.type, s.subscription_id,
                                       s.holding, s.max_routes, draft));
    }
  }
  publish_locked(draft);
  return out;
}

void SubscriptionTable::release_served(const proto::EncodedName& name, std::uint64_t conn) {
  auto served = served_.find(components_of(name));
  if (served == served_.end() || served->second != conn) return;
  if (auto subs = subs_by_conn_.find(conn); subs != subs_by_conn_.end()) {
    for (auto id : subs->second) {
      auto rec = records_.find(RecordKey{conn, id});
      if (rec == records_.end()) continue;
      for (const auto& r : rec->second)
        if (key_of(r.name) == key_of(name)) return;
    }
  }
  served_.erase(served);
}

DataPathResult<bool> SubscriptionTable::remove_subscription(const proto::Name& name,
                                                            std::uint64_t conn, ConnType type,
                                                            std::uint64_t subscription_id) {
  if (!name.name)
    return std::unexpected(DataPathError{
        DataPathError::SubscriptionNotFound{std::make_shared<const proto::Name>(name)}});
  const proto::EncodedName& encoded = *name.name;
  const Key key = key_of(encoded);
  const proto::Id128 id = encoded.id();
  std::lock_guard lock(writer_);
  const Node* current = versions_->newest;
  const NameEntry* found = current->find(key);
  if (!found) {
    log::debug(kSubscriptionTarget, "subscription not found " + name.to_string());
    return std::unexpected(DataPathError{
        DataPathError::SubscriptionNotFound{std::make_shared<const proto::Name>(name)}});
  }
  if (!found->position(id)) {
    log::warn(kSubscriptionTarget, "not found", {{"id", encoded.id_text()}});
    return std::unexpected(DataPathError{DataPathError::IdNotFound{encoded.id_text()}});
  }
  auto rec = records_.find(RecordKey{conn, subscription_id});
  if (rec == records_.end()) {
    if (conns_by_sub_.contains(subscription_id))
      return std::unexpected(DataPathError{DataPathError::ConnectionIdNotFound{conn}});
    return std::unexpected(DataPathError{DataPathError::SubscriptionIdNotFound{subscription_id}});
  }
  auto& held = rec->second;
  auto match = std::find_if(held.begin(), held.end(), [&](const Record& r) {
    return r.name == encoded || (key_of(r.name) == key && r.name.id() == id &&
                                 r.name.name_id.has_value() == encoded.name_id.has_value());
  });
  if (match == held.end())
    return std::unexpected(DataPathError{DataPathError::SubscriptionIdNotFound{subscription_id}});

  held.erase(match);
  if (held.empty()) {
    records_.erase(rec);
    if (auto s = subs_by_conn_.find(conn); s != subs_by_conn_.end()) {
      s->second.erase(subscription_id);
      if (s->second.empty()) subs_by_conn_.erase(s);
    }
    if (auto c = conns_by_sub_.find(subscription_id); c != conns_by_sub_.end() && --c->second == 0)
      conns_by_sub_.erase(c);
  }
  if (auto s = subs_by_conn_.find(conn); s != subs_by_conn_.end()) {
    for (auto other : s->second)
      for (const auto& r : records_.at(RecordKey{conn, other}))
        if (key_of(r.name) == key && r.name.id() == id) return false;
  }
  if (lists(found, id, static_cast<std::size_t>(type), conn)) {
    if (auto n = routes_by_conn_.find(conn); n != routes_by_conn_.end() && --n->second == 0)
      routes_by_conn_.erase(n);
  }
  Write w = begin(*versions_);
  NameEntry* entry = writable(found, key, w);
  const bool last = entry->remove_connection(id, conn, static_cast<std::size_t>(type));
  publish(snapshot_, versions_, put_or_erase(current, key, found, entry, w), w);
  release_served(encoded, conn);
  return last;
}

DataPathResult<RemovedSubscriptions> SubscriptionTable::remove_connection(std::uint64_t conn,
                                                                          ConnType type) {
  std::lock_guard lock(writer_);
  routes_by_conn_.erase(conn);
  std::erase_if(served_, [conn](const auto& served) { return served.second == conn; });
  auto set = subs_by_conn_.find(conn);
  if (set == subs_by_conn_.end())
    return std::unexpected(DataPathError{DataPathError::ConnectionIdNotFound{conn}});
  std::unordered_set<std::uint64_t> subs = std::move(set->second);
  subs_by_conn_.erase(set);

  const Node* current = versions_->newest;
  RemovedSubscriptions out;
  std::vector<proto::EncodedName> distinct;
  std::vector<std::uint64_t> ordered(subs.begin(), subs.end());
  std::sort(ordered.begin(), ordered.end());
  for (auto sub : ordered) {
    auto rec = records_.find(RecordKey{conn, sub});
    if (rec == records_.end()) continue;
    std::vector<Record> held = std::move(rec->second);
    records_.erase(rec);
    if (auto c = conns_by_sub_.find(sub); c != conns_by_sub_.end() && --c->second == 0)
      conns_by_sub_.erase(c);
    for (const auto& r : held) {
      const proto::EncodedName& encoded = r.name;
      proto::Name name = rebuild(encoded, current->find(key_of(encoded)));
      auto slot =
          std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == name; });
      if (slot == out.end()) {
        out.emplace_back(std::move(name), std::set<std::uint64_t>{});
        slot = std::prev(out.end());
      }
      slot->second.insert(sub);
      if (std::find(distinct.begin(), distinct.end(), encoded) == distinct.end())
        distinct.push_back(encoded);
    }
  }

  Write w = begin(*versions_);
  for (const auto& encoded : distinct) {
    log::debug(kSubscriptionTarget, "remove subscription",
               {{"conn", conn},
                {"encoded", std::to_string(encoded.component_0) + "/" +
                                std::to_string(encoded.component_1) + "/" +
                                std::to_string(encoded.component_2) + "/" + encoded.id_text()}});
    const Key key = key_of(encoded);
    const NameEntry* found = current->find(key);
    if (!found) continue;
    NameEntry* entry = writable(found, key, w);
    entry->remove_connection(encoded.id(), conn, static_cast<std::size_t>(type));
    current = put_or_erase(current, key, found, entry, w);
  }
  publish(snapshot_, versions_, current, w);
  return out;
}

DataPathResult<std::uint64_t> SubscriptionTable::match_one(const proto::Name& name,
                                                           std::uint64_t incoming_conn,
                                                           const ConnKinds& kinds) const {
  if (!name.name) return std::unexpected(no_match(proto::EncodedName{}));
  auto snap = load();
  return match_one_in(*snap, *name.name, incoming_conn, kinds);
}

DataPathResult<std::uint64_t> SubscriptionTable::match_one(const proto::Name& name,
                                                           std::uint64_t incoming_conn,
                                                           const ConnKinds& kinds,
                                                           Reader& reader) const {
  if (!name.name) return std::unexpected(no_match(proto::EncodedName{}));
  return match_one_in(reader.get(snapshot_), *name.name, incoming_conn, kinds);
}

DataPathResult<std::uint64_t> SubscriptionTable::match_one_in(const Snapshot& snap,
                                                              const proto::EncodedName& encoded,
                                                              std::uint64_t incoming_conn,
                                                              const ConnKinds& kinds) {
  const NameEntry* found = snap.find(key_of(encoded));
  if (!found) {
    log_not_found(encoded);
    return std::unexpected(no_match(encoded));
  }
  const NameEntry& e = *found;
  const proto::Id128 id = encoded.id();
  if (id == proto::kNullId) {
    for (std::size_t t = 0; t < 4; ++t) {
      const auto& list = e.type_conns[t];
      if (!kinds[t] || list.empty()) continue;
      const std::size_t n = list.size();
      const std::size_t start = e.cursor.fetch_add(1) % n;
      for (std::size_t k = 0; k < n; ++k) {
        auto c = list[(start + k) % n];
        if (c != incoming_conn) return c;
      }
    }
    log::debug(kSubscriptionTarget, "no output connection available");
    return std::unexpected(no_match(encoded));
  }
  if (auto pos = e.position(id)) {
    for (std::size_t t = 0; t < 4; ++t) {
      if (!kinds[t]) continue;
      const auto& ic = e.rows[*pos].conns[t];
      const std::size_t n = ic.conns.size();
      if (n == 0) continue;
      if (n == 1) {
        if (ic.conns[0] != incoming_conn) return ic.conns[0];
        continue;
      }
      for (std::size_t k = 0; k < n; ++k) {
        auto c = ic.conns[ic.cursor.fetch_add(1) % n];
        if (c != incoming_conn) return c;
      }
    }
  }
  log::debug(kSubscriptionTarget, "match not found for name", {{"component_3", encoded.id_text()}});
  return std::unexpected(no_match(encoded));
}

// The connections of `encoded` among `kinds` but `incoming_conn`, each given to `take` in the
// table's order; false, with the lines match_all logs, when there is none.
template <class Take>
bool SubscriptionTable::each_match(const Snapshot& snap, const proto::EncodedName& encoded,
                                   std::uint64_t incoming_conn, const ConnKinds& kinds,
                                   Take&& take) {
  const NameEntry* found = snap.find(key_of(encoded));
  if (!found) {
    log_not_found(encoded);
    return false;
  }
  const NameEntry& e = *found;
  const proto::Id128 id = encoded.id();
  bool any = false;
  if (id == proto::kNullId) {
    for (std::size_t t = 0; t < 4; ++t)
      if (kinds[t])
        for (auto c : e.type_conns[t])
          if (c != incoming_conn) {
            take(c);
            any = true;
          }
    if (!any) log::debug(kSubscriptionTarget, "no connection available");
    return any;
  }
  auto pos = e.position(id);
  if (!pos) {
    log::debug(kSubscriptionTarget, "match not found for name",
               {{"component_3", encoded.id_text()}});
    return false;
  }
  for (std::size_t t = 0; t < 4; ++t)
    if (kinds[t])
      for (auto c : e.rows[*pos].conns[t].conns)
        if (c != incoming_conn) {
          take(c);
          any = true;
        }
  if (!any) log::debug(kSubscriptionTarget, "no connection available (local/remote/peer)");
  return any;
}

DataPathResult<std::vector<std::uint64_t>> SubscriptionTable::match_all(
    const proto::Name& name, std::uint64_t incoming_conn, const ConnKinds& kinds) const {
  if (!name.name) return std::unexpected(no_match(proto::EncodedName{}));
  const proto::EncodedName& encoded = *name.name;
  auto snap = load();
  std::vector<std::uint64_t> out;
  if (!each_match(*snap, encoded, incoming_conn, kinds, [&](std::uint64_t c) { out.push_back(c); }))
    return std::unexpected(no_match(encoded));
  // The list is written out only when the line is: a match is on every publication's way.
  if (log::enabled(log::Level::Debug, kSubscriptionTarget))
    log::debug(kSubscriptionTarget, "found connections", {{"out", join_ids(out)}});
  return out;
}

namespace {

// Compared in place (as the names are, proto::same_encoded): the comparison operators are calls,
// which cost as much as the rest of an answer found kept.
bool same_kinds(const ConnKinds& a, const ConnKinds& b) {
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3];
}

}  // namespace

DataPathResult<std::optional<std::uint64_t>> SubscriptionTable::sole_in(
    const Snapshot& snap, const proto::EncodedName& encoded, std::uint64_t incoming_conn,
    const ConnKinds& kinds) {
  std::uint64_t first = 0;
  std::size_t n = 0;
  if (!each_match(snap, encoded, incoming_conn, kinds, [&](std::uint64_t c) {
        if (n++ == 0) first = c;
      }))
    return std::unexpected(no_match(encoded));
  if (n != 1) return std::optional<std::uint64_t>{};
  log_sole(first);
  return std::optional<std::uint64_t>{first};
}

void SubscriptionTable::log_sole(std::uint64_t conn) {
  if (log::enabled(log::Level::Debug, kSubscriptionTarget))
    log::debug(kSubscriptionTarget, "found connections", {{"out", join_ids({conn})}});
}

DataPathResult<std::optional<std::uint64_t>> SubscriptionTable::match_sole(
    const proto::Name& name, std::uint64_t incoming_conn, const ConnKinds& kinds,
    Reader& reader) const {
  if (!name.name) return std::unexpected(no_match(proto::EncodedName{}));
  return sole_in(reader.get(snapshot_), *name.name, incoming_conn, kinds);
}

DataPathResult<std::optional<std::uint64_t>> SubscriptionTable::match_sole(
    const proto::Name& name, std::uint64_t incoming_conn, const ConnKinds& kinds, Reader& reader,
    SoleMatch& memo) const {
  if (!name.name) return std::unexpected(no_match(proto::EncodedName{}));
  const proto::EncodedName& encoded = *name.name;
  const Snapshot& snap = reader.get(snapshot_);
  if (memo.table == this && memo.version == snap.version && memo.incoming_conn == incoming_conn &&
      same_kinds(memo.kinds, kinds) && proto::same_encoded(memo.name, encoded)) {
    if (memo.sole) log_sole(*memo.sole);
    return memo.sole;
  }
  auto found = sole_in(snap, encoded, incoming_conn, kinds);
  if (found) memo = SoleMatch{this, snap.version, encoded, incoming_conn, kinds, *found};
  return found;
}

std::vector<proto::Name> SubscriptionTable::collect_local_subscription_names() const {
  std::vector<proto::Name> out;
  load()->for_each([&](const Key& key, const NameEntry& entry) {
    for (const auto& row : entry.rows)
      if (!row.conns[0].conns.empty() || !row.conns[3].conns.empty())
        out.push_back(rebuild_with_id(key, entry, row.id));
  });
  return out;
}

std::vector<proto::control::Route> SubscriptionTable::collect_local_routes() const {
  std::vector<proto::control::Route> out;
  for (auto& name : collect_local_subscription_names()) {
    proto::control::Route r;
    r.name = std::move(name);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<proto::control::RouteEntry> SubscriptionTable::build_subscription_list(
    const ConnectionTable& connections) const {
  std::vector<proto::control::RouteEntry> out;
  load()->for_each([&](const Key& key, const NameEntry& entry) {
    for (const auto& row : entry.rows) {
      proto::control::RouteEntry route;
      route.name = rebuild_with_id(key, entry, row.id);
      for (auto c : row.conns[0].conns) {
        proto::control::ConnectionEntry stub;
        stub.id = c;
        stub.config_data = "{}";
        route.connections.push_back(std::move(stub));
      }
      for (std::size_t t = 1; t < 4; ++t) {
        for (auto c : row.conns[t].conns) {
          auto rec = connections.get(c);
          if (!rec) {
            log::error("kova_controller::service", "no connection entry for id",
                       {{"cid", c}, {"ct", t}});
            continue;
          }
          route.connections.push_back(connection_entry(c, *rec, static_cast<std::int32_t>(t)));
        }
      }
      out.push_back(std::move(route));
    }
  });
  return out;
}

std::vector<std::pair<proto::Name, std::uint64_t>> SubscriptionTable::collect_subscriptions(
    std::uint64_t excluded_conn, const ConnKinds& kinds) const {
  std::vector<std::pair<proto::Name, std::uint64_t>> out;
  std::lock_guard lock(writer_);
  auto snap = load();
  for (const auto& [k, held] : records_) {
    if (k.conn == excluded_conn) continue;
    for (const auto& rec : held) {
      if (!kinds[static_cast<std::size_t>(rec.type)]) continue;
      proto::Name name = rebuild(rec.name, snap->find(key_of(rec.name)));
      if (std::none_of(out.begin(), out.end(), [&](const auto& p) { return p.first == name; }))
        out.emplace_back(std::move(name), k.subscription_id);
    }
  }
  return out;
}

}  // namespace parlanx::fabric::datapath
