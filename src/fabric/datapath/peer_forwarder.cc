/*
 * Keeps the shared state behind links to peer nodes: which connection serves which node, which
 * links are held back, which subscriptions were forwarded, and which acknowledgements are still
 * awaited. PeerStateTable guards its maps with one lock, so a node and its connection change
 * together. PeerForwarder has separate locks for peers, forwarded ids, forwarded names and waits.
 * A wait is registered under each connection it expects an ack from, counted down as acks arrive
 * or are given up, and completed through a channel or callback after the lock is released.
 */
#include "fabric/datapath/peer_forwarder.h"

#include <algorithm>

#include "log/log.h"

namespace parlanx::fabric::datapath {

namespace {
constexpr std::string_view kPeerForwarderTarget = "kova_datapath::sync::forwarder";

// Multiplying after each xor makes the result depend on order, so the same components in another
// order generally hash differently.
void mix(std::size_t& h, std::uint64_t v) {
  h = (h ^ std::hash<std::uint64_t>{}(v)) * 1099511628211u;
}
}  // namespace

std::size_t NameHash::operator()(const proto::Name& n) const {
  std::size_t h = 14695981039346656037u;
  // The numeric form takes precedence: when it is present, the string form adds nothing to the
  // hash.
  if (n.name) {
    mix(h, n.name->component_0);
    mix(h, n.name->component_1);
    mix(h, n.name->component_2);
    if (n.name->name_id) {
      mix(h, n.name->name_id->id_0);
      mix(h, n.name->name_id->id_1);
    }
    return h;
  }
  if (n.str_name) {
    mix(h, std::hash<std::string>{}(n.str_name->str_component_0));
    mix(h, std::hash<std::string>{}(n.str_name->str_component_1));
    mix(h, std::hash<std::string>{}(n.str_name->str_component_2));
  }
  return h;
}

// ---- PeerStateTable ----------------------------------------------------------------------

bool PeerStateTable::insert(const std::string& node_id, PeerState state) {
  std::unique_lock lock(mu_);
  // Checked before either map is written, so a refused state leaves no connection entry behind.
  if (by_node_.contains(node_id)) return false;
  // The connection id has to be read before the state is moved into by_node_ on the next line.
  by_conn_[state.conn_id] = node_id;
  by_node_.emplace(node_id, std::move(state));
  return true;
}

// Replaces the node's state whether or not one exists and hands back the old one, so the caller
// can still deal with the link it named.
std::optional<PeerState> PeerStateTable::put(const std::string& node_id, PeerState state) {
  std::unique_lock lock(mu_);
  std::optional<PeerState> old;
  if (auto it = by_node_.find(node_id); it != by_node_.end()) {
    old = std::move(it->second);
    // The reverse entry goes only while it still names this node, since another node may have been
    // recorded under the same connection id since.
    if (auto c = by_conn_.find(old->conn_id); c != by_conn_.end() && c->second == node_id)
      by_conn_.erase(c);
    by_node_.erase(it);
  }
  by_conn_[state.conn_id] = node_id;
  by_node_.emplace(node_id, std::move(state));
  return old;
}

std::optional<PeerState> PeerStateTable::remove(const std::string& node_id) {
  std::unique_lock lock(mu_);
  auto it = by_node_.find(node_id);
  if (it == by_node_.end()) return std::nullopt;
  PeerState out = std::move(it->second);
  by_node_.erase(it);
  if (auto c = by_conn_.find(out.conn_id); c != by_conn_.end() && c->second == node_id)
    by_conn_.erase(c);
  return out;
}

// Returns the node that the connection served, or nullopt when it served none. If put moved a node
// from connection 5 to 9, the end of 5 finds no entry and the node stays on 9.
std::optional<std::string> PeerStateTable::remove_connection(std::uint64_t conn) {
  std::unique_lock lock(mu_);
  // Done before the lookup, because a held link may have no node state and its hold must still end
  // with it.
  held_back_.erase(conn);
  auto c = by_conn_.find(conn);
  if (c == by_conn_.end()) return std::nullopt;
  std::string node = std::move(c->second);
  by_conn_.erase(c);
  if (auto it = by_node_.find(node); it != by_node_.end() && it->second.conn_id == conn)
    by_node_.erase(it);
  return node;
}

bool PeerStateTable::contains(const std::string& node_id) const {
  std::shared_lock lock(mu_);
  return by_node_.contains(node_id);
}

std::optional<PeerState> PeerStateTable::get(const std::string& node_id) const {
  std::shared_lock lock(mu_);
  auto it = by_node_.find(node_id);
  if (it == by_node_.end()) return std::nullopt;
  return it->second;
}

std::size_t PeerStateTable::size() const {
  std::shared_lock lock(mu_);
  return by_node_.size();
}

std::vector<std::uint64_t> PeerStateTable::note_discovered(const std::string& node_id) {
  std::unique_lock lock(mu_);
  // Marking the node and collecting its held links under one lock leaves no gap in which a new
  // hold could miss the discovery.
  discovered_.insert(node_id);
  return release_held_locked(node_id);
}

std::vector<std::uint64_t> PeerStateTable::release_held(const std::string& node_id) {
  std::unique_lock lock(mu_);
  return release_held_locked(node_id);
}

// Called with mu_ held exclusively. The map is keyed by connection, so the whole of it is scanned
// for the node, and each link found is taken out so that no later call returns it again.
std::vector<std::uint64_t> PeerStateTable::release_held_locked(const std::string& node_id) {
  std::vector<std::uint64_t> held;
  for (auto it = held_back_.begin(); it != held_back_.end();) {
    if (it->second == node_id) {
      held.push_back(it->first);
      it = held_back_.erase(it);
    } else {
      ++it;
    }
  }
  return held;
}

void PeerStateTable::forget_discovered(const std::string& node_id) {
  std::unique_lock lock(mu_);
  discovered_.erase(node_id);
}

bool PeerStateTable::is_discovered(const std::string& node_id) const {
  std::shared_lock lock(mu_);
  return discovered_.contains(node_id);
}

bool PeerStateTable::hold_back(const std::string& node_id, std::uint64_t conn, HeldUntil until) {
  std::unique_lock lock(mu_);
  // Under the lock that note_discovered and remove_connection take: whichever comes first,
  // the hold or the event, the link is released once.
  const bool passed =
      until == HeldUntil::Discovered ? discovered_.contains(node_id) : !by_node_.contains(node_id);
  // False means that the awaited condition is already met and nothing was recorded, so no later
  // release will return this link.
  if (passed) return false;
  held_back_[conn] = node_id;
  return true;
}

// ---- PeerForwarder -----------------------------------------------------------------------

struct PeerForwarder::PendingAck {
  std::uint64_t sub_id = 0;
  // How the wait completes: its channel, or (tx empty) its callback, once given; until then an
  // outcome is kept.
  std::optional<rt::OneshotSender<AckOutcome>> tx;
  AckCallback done;
  std::optional<AckOutcome> kept;
  // Set once the outcome has been made, so further countdowns cannot produce a second one.
  bool completed = false;
  std::vector<std::string> errors;
  std::size_t remaining = 0;
  // Kept so that remove_pending_ack can rebuild the map keys without scanning every wait.
  boost::container::small_vector<std::uint64_t, 1> waiting_on;
};

// The end of a completed wait, carried out once the lock is released.
struct PeerForwarder::Completion {
  std::optional<rt::OneshotSender<AckOutcome>> tx;
  AckCallback done;
  AckOutcome outcome;

  // Consumes the completion, as the outcome is moved out. It must run without acks_mu_, so that a
  // callback can call the ack methods again without deadlock.
  void run() && {
    if (tx)
      (void)tx->send(std::move(outcome));
    else if (done.fn)
      done.fn(done.context, done.token, std::move(outcome));
  }
};

std::size_t PeerForwarder::AckKeyHash::operator()(const AckKey& k) const {
  // The multiplication keeps swapped pairs apart: a plain xor would give (1, 2) and (2, 1) the
  // same value, 3.
  return std::hash<std::uint64_t>{}(k.conn * 0x9e3779b97f4a7c15u ^ k.sub_id);
}

PeerForwarder::PeerForwarder() : peer_message_ttl_(8), sync_kinds_{true, true, true, true} {}

// Given a state table, the forwarder uses a message TTL of 2 instead of 8 and switches the third
// sync kind off.
PeerForwarder::PeerForwarder(std::shared_ptr<PeerStateTable> states)
    : peer_states_(std::move(states)), peer_message_ttl_(2), sync_kinds_{true, true, false, true} {}

void PeerForwarder::insert_peer_connection(std::uint64_t conn) {
  std::unique_lock lock(peers_mu_);
  peer_connections_.insert(conn);
}

void PeerForwarder::remove_peer(std::uint64_t conn) {
  std::unique_lock lock(peers_mu_);
  peer_connections_.erase(conn);
}

bool PeerForwarder::is_peer(std::uint64_t conn) const {
  std::shared_lock lock(peers_mu_);
  return peer_connections_.contains(conn);
}

// Returns a copy, so the caller can go through the connections without holding the lock; a
// connection may be removed in the meantime.
std::vector<std::uint64_t> PeerForwarder::peer_connections_except(
    std::optional<std::uint64_t> exclude) const {
  std::shared_lock lock(peers_mu_);
  std::vector<std::uint64_t> out;
  for (auto c : peer_connections_)
    if (!exclude || c != *exclude) out.push_back(c);
  return out;
}

void PeerForwarder::record_forwarded_subscription(const proto::Name& name, std::uint64_t sub_id) {
  {
    std::unique_lock lock(forwarded_mu_);
    forwarded_subscriptions_.insert(sub_id);
  }
  std::unique_lock lock(names_mu_);
  forwarded_names_[name] = sub_id;
}

// The locks are taken one after another and never nested. forwarded_id takes names_mu_ itself, so
// it must be called before this method locks it.
void PeerForwarder::forget_forwarded_subscription(const proto::Name& name, std::uint64_t sub_id) {
  // The id recorded for the name may differ from the one withdrawn (a full sync recorded the
  // first subscriber's id): both go, or the recorded one would keep dropping that
  // subscription as a loop when it comes back.
  const std::optional<std::uint64_t> recorded = forwarded_id(name);
  {
    std::unique_lock lock(forwarded_mu_);
    forwarded_subscriptions_.erase(sub_id);
    if (recorded) forwarded_subscriptions_.erase(*recorded);
  }
  std::unique_lock lock(names_mu_);
  forwarded_names_.erase(name);
}

bool PeerForwarder::has_forwarded_subscription(std::uint64_t sub_id) const {
  std::shared_lock lock(forwarded_mu_);
  return forwarded_subscriptions_.contains(sub_id);
}

std::optional<std::uint64_t> PeerForwarder::forwarded_id(const proto::Name& name) const {
  std::shared_lock lock(names_mu_);
  auto it = forwarded_names_.find(name);
  if (it == forwarded_names_.end()) return std::nullopt;
  return it->second;
}

// Queues one shared entry under every connection in `from`: for connections 3 and 7 and id 42 it
// sits under (3, 42) and (7, 42) with 2 remaining. Register before the subscription is sent,
// because an ack that finds no entry is ignored. With an empty `from` nothing is queued, so no ack
// can complete the wait.
PeerForwarder::AckWait PeerForwarder::register_pending_ack(std::uint64_t sub_id,
                                                           const std::vector<std::uint64_t>& from) {
  auto [tx, rx] = rt::oneshot<AckOutcome>();
  auto entry = std::make_shared<PendingAck>();
  entry->sub_id = sub_id;
  entry->tx.emplace(std::move(tx));
  entry->remaining = from.size();
  entry->waiting_on.assign(from.begin(), from.end());
  std::lock_guard lock(acks_mu_);
  for (auto conn : from) pending_[AckKey{conn, sub_id}].push_back(entry);
  return AckWait{std::move(entry), std::move(rx)};
}

// The variant for one connection and without a channel: the outcome goes to the callback given to
// on_pending_ack, or is kept in the entry until that call.
std::shared_ptr<PeerForwarder::PendingAck> PeerForwarder::register_pending_ack_entry(
    std::uint64_t sub_id, std::uint64_t from) {
  auto entry = std::make_shared<PendingAck>();
  entry->sub_id = sub_id;
  entry->remaining = 1;
  entry->waiting_on.push_back(from);
  std::lock_guard lock(acks_mu_);
  pending_[AckKey{from, sub_id}].push_back(entry);
  return entry;
}

// The callback may be given before or after the ack arrives. Both cases are settled under
// acks_mu_, so the outcome is neither lost nor delivered twice, and a kept outcome is delivered on
// the calling thread.
void PeerForwarder::on_pending_ack(const std::shared_ptr<PendingAck>& entry, AckCallback done) {
  std::optional<AckOutcome> kept;
  {
    std::lock_guard lock(acks_mu_);
    if (!entry->kept) {
      entry->done = std::move(done);
      return;
    }
    kept = std::move(entry->kept);
    entry->kept.reset();
  }
  if (done.fn) done.fn(done.context, done.token, std::move(*kept));
}

void PeerForwarder::remove_pending_ack(const AckWait& wait) {
  remove_pending_ack(wait.entry);
}

// Withdraws the wait without completing it. An entry left behind would sit in its queue and take
// an ack meant for a later wait with the same connection and id.
void PeerForwarder::remove_pending_ack(const std::shared_ptr<PendingAck>& entry) {
  std::lock_guard lock(acks_mu_);
  for (auto conn : entry->waiting_on) {
    auto it = pending_.find(AckKey{conn, entry->sub_id});
    // The key is already gone when that connection's ack has arrived and no other wait shares the
    // key.
    if (it == pending_.end()) continue;
    auto& q = it->second;
    q.erase(std::remove(q.begin(), q.end(), entry), q.end());
    if (q.empty()) pending_.erase(it);
  }
}

void PeerForwarder::expect_no_ack_from(const AckWait& wait, std::uint64_t conn) {
  std::optional<Completion> done;
  {
    std::lock_guard lock(acks_mu_);
    auto it = pending_.find(AckKey{conn, wait.entry->sub_id});
    if (it == pending_.end()) return;
    auto& q = it->second;
    const auto before = q.size();
    q.erase(std::remove(q.begin(), q.end(), wait.entry), q.end());
    const bool found = q.size() != before;
    if (q.empty()) pending_.erase(it);
    // Counted only if the entry was still queued; if the ack came first, a second count for the
    // same connection would end the wait too early.
    if (found) done = count_down(*wait.entry);
  }
  if (done) std::move(*done).run();
}

void PeerForwarder::handle_remote_ack(std::uint64_t from_conn, std::uint64_t ack_id,
                                      AckOutcome result) {
  std::optional<Completion> done;
  std::shared_ptr<PendingAck> entry;  // released after the lock
  {
    std::lock_guard lock(acks_mu_);
    auto it = pending_.find(AckKey{from_conn, ack_id});
    if (it == pending_.end()) return;  // no wait expects this ack from this connection
    // Acks carry only the id, so with several waits on the same connection and id the oldest one
    // gets the ack.
    entry = std::move(it->second.front());
    it->second.erase(it->second.begin());
    if (it->second.empty()) pending_.erase(it);
    if (log::enabled(log::Level::Debug, kPeerForwarderTarget))
      log::debug(kPeerForwarderTarget, "subscription: remote ack received",
                 {{"ack_id", ack_id}, {"remaining", entry->remaining}});
    // A failure is only collected here; the wait still goes on until its other connections are
    // done.
    if (!result) entry->errors.push_back(ack_detail(result.error()));
    done = count_down(*entry);
  }
  if (done) std::move(*done).run();
}

// count_down counts one connection of `entry` as done; once none is left, the completion to
// carry out (the errors collected, joined with "; "), or none when its callback is not given
// yet (the outcome is then kept for it). Called with the lock held.
std::optional<PeerForwarder::Completion> PeerForwarder::count_down(PendingAck& entry) {
  const std::size_t r = entry.remaining;
  entry.remaining = r == 0 ? 0 : r - 1;
  // With 2 remaining, the first call leaves 1 and returns here, and the second leaves 0 and goes
  // on to complete. The completed flag stops any further call.
  if (r >= 2 || entry.completed) return std::nullopt;
  entry.completed = true;
  AckOutcome outcome{};
  // One failed connection makes the whole outcome an error, even if the others succeeded: errors
  // "a" and "b" become "a; b".
  if (!entry.errors.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < entry.errors.size(); ++i)
      joined += (i ? "; " : "") + entry.errors[i];
    outcome = std::unexpected(
        DataPathError{DataPathError::RemoteSubscriptionAckError{std::move(joined)}});
  }
  if (entry.tx) {
    Completion c{std::move(entry.tx), {}, std::move(outcome)};
    // Moving from an optional leaves it engaged, so it is reset to show that the sender is gone.
    entry.tx.reset();
    return c;
  }
  if (!entry.done.fn) {
    entry.kept = std::move(outcome);
    return std::nullopt;
  }
  return Completion{std::nullopt, std::move(entry.done), std::move(outcome)};
}

// Counts queue places, not waits: a wait on three connections, one of which has answered, counts
// as 2.
std::size_t PeerForwarder::num_pending_acks() const {
  std::lock_guard lock(acks_mu_);
  std::size_t n = 0;
  for (const auto& [k, q] : pending_) n += q.size();
  return n;
}

}  // namespace parlanx::fabric::datapath
