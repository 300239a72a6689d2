/*
 * Passes subscription changes on to the peers and over a forward connection, and brings a new or
 * re-established link up to date. spawn_subscription_forwarder starts a task, unless the work can
 * be done without one, and that task runs a peer leg and a forward-connection leg side by side.
 * Both legs register their wait for acknowledgements before sending, and only the
 * forward-connection leg decides what the originating connection is told. The sync and restore
 * functions send what is already known, one message after another, without waiting for
 * acknowledgements.
 */
#include "fabric/datapath/forwarding.h"

#include <algorithm>
#include <array>

#include <openssl/sha.h>

#include "fabric/datapath/sending.h"
#include "fabric/datapath/stream_task.h"
#include "fabric/datapath/subscription_forwards.h"
#include "fabric/proto/builder.h"
#include "log/log.h"
#include "rt/select.h"

namespace parlanx::fabric::datapath {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSyncTarget = "kova_datapath::sync::forwarder";
constexpr std::string_view kForwardPeerTarget = "kova_datapath::sync::peer";
constexpr std::string_view kRemoteTarget = "kova_datapath::sync::remote";

proto::MessageResult<proto::Message> build_peer(const proto::Name& name, std::uint64_t sub_id,
                                                std::uint32_t ttl, bool add) {
  proto::MessageBuilder b;
  // The name goes in as both source and destination; the subscription id is what the peer's
  // acknowledgement is matched by.
  b.source(name).destination(name).subscription_id(sub_id).ttl(ttl);
  return add ? b.build_subscribe() : b.build_unsubscribe();
}

using SendOutcome = std::pair<std::size_t, DataPathResult<void>>;

// start_sends starts one send of a copy of `msg` to each target, each in a task of its own;
// their outcomes come on the returned channel (target index, result), which ends once all have.
rt::Receiver<SendOutcome> start_sends(std::shared_ptr<MessageProcessor> processor,
                                      const proto::Message& msg,
                                      const std::vector<std::uint64_t>& targets) {
  // One slot per target means that no task finds the channel full when it reports with try_send.
  // An empty target list still gets a capacity of 1.
  auto [tx, rx] = rt::bounded_channel<SendOutcome>(targets.empty() ? 1 : targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // The lambda captures nothing and takes all it needs as parameters: those are kept in the
    // coroutine's frame, while captures would be gone with the temporary lambda.
    processor->spawn(
        [](std::shared_ptr<MessageProcessor> p, proto::Message m, std::uint64_t conn,
           std::size_t index, rt::Sender<SendOutcome> out) -> asio::awaitable<void> {
          auto r = co_await p->send_to_connection(std::move(m), conn);
          (void)out.try_send({index, std::move(r)});
        }(processor, msg, targets[i], i, tx),
        "peer_send");
  }
  // The local sender goes away on return, which leaves only the tasks' copies; the channel can
  // therefore end when the last task does. The explicit move is needed because a structured
  // binding is not moved implicitly.
  return std::move(rx);
}

}  // namespace

std::vector<std::uint64_t> peers_to_reach(const ForwardTargets& targets,
                                          const PeerForwarder& peers) {
  // No peer part in the targets means no peer at all, which is different from ForwardPeers::All,
  // where exclude stays empty.
  if (!targets.peers) return {};
  std::optional<std::uint64_t> exclude;
  if (auto* ex = std::get_if<ForwardPeers::ExcludeConn>(&targets.peers->kind)) exclude = ex->conn;
  return peers.peer_connections_except(exclude);
}

bool send_at_once(MessageProcessor& processor, const proto::Message& message, std::uint64_t conn) {
  // False leaves the caller to fall back on the awaiting send, which also reports the error if the
  // connection is gone.
  auto c = processor.forwarder().get_connection(conn);
  if (!c) return false;
  // prepare_send gets its own copy, so the caller's message is still as it was when the fallback
  // sends it.
  proto::Message copy = message;
  if (!prepare_send(copy, *c, conn)) return false;
  return c->try_send(copy).has_value();
}

std::string ForwardTargets::debug_text() const {
  std::string p = "None";
  if (peers) {
    if (std::holds_alternative<ForwardPeers::All>(peers->kind))
      p = "Some(All)";
    else
      p = "Some(ExcludeConn(" +
          std::to_string(std::get<ForwardPeers::ExcludeConn>(peers->kind).conn) + "))";
  }
  return "ForwardTargets { peers: " + p + ", forward_conn: " +
         (forward_conn ? "Some(" + std::to_string(*forward_conn) + ")" : std::string("None")) +
         " }";
}

// OpenSSL's own SHA-256 functions (deprecated in OpenSSL 3) keep their state on the stack: a
// one-shot digest through EVP looks the algorithm up and sets a context up for every call, which
// cost more than the hash of these few bytes, once for every subscription a node forwards.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::uint64_t own_forwarding_id(std::string_view node_id, const proto::Name& name) {
  // node id, a 0 separator, then the encoded name (components and identifier) as 8-byte words:
  // the same bytes the subscription table keys the name by.
  std::array<unsigned char, 1 + 3 * 8 + 1 + 2 * 8> tail{};
  // tail[0] stays 0 as the separator, so writing starts at index 1. The id depends on nothing but
  // the node id and the name: the same node gives a name the same id each time, for subscribe,
  // unsubscribe and sync alike.
  std::size_t n = 1;  // the separator
  auto word = [&tail, &n](std::uint64_t v) {
    // Least significant byte first, whatever the host's byte order: 0x0102 is appended as 02 01
    // and six zero bytes.
    for (int i = 0; i < 8; ++i) tail[n++] = static_cast<unsigned char>(v >> (8 * i));
  };
  if (name.name) {
    word(name.name->component_0);
    word(name.name->component_1);
    word(name.name->component_2);
    if (name.name->name_id) {
      // The marker byte is written only with an identifier, so the tail is 25 bytes long without
      // one and 42 with one, which is the array's full size.
      tail[n++] = 1;
      word(name.name->name_id->id_0);
      word(name.name->name_id->id_1);
    }
  }
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256_CTX ctx;
  bool ok = SHA256_Init(&ctx) == 1 && SHA256_Update(&ctx, node_id.data(), node_id.size()) == 1 &&
            SHA256_Update(&ctx, tail.data(), n) == 1;
  // SHA256_Final stands before ok so that it runs even after a failed step; the failure still
  // counts, since both must hold.
  ok = SHA256_Final(digest.data(), &ctx) == 1 && ok;
  // The first eight digest bytes are read most significant first: 00 00 00 00 00 00 01 02 gives
  // 258. If hashing failed, id stays 0 and comes out as 1 below.
  std::uint64_t id = 0;
  if (ok)
    for (int i = 0; i < 8; ++i) id = (id << 8) | digest[static_cast<std::size_t>(i)];
  return id == 0 ? 1 : id;  // 0 asks for no acknowledgement
}
#pragma GCC diagnostic pop

SyncList peer_sync_list(MessageProcessor& processor, std::uint64_t conn, const ConnKinds& kinds) {
  const auto& table = processor.forwarder().subscriptions();
  // The kind at index 2 is masked out here because its entries keep the ids they have in the
  // table, while the ids of the other kinds are replaced by this node's own.
  const ConnKinds own{kinds[0], kinds[1], false, kinds[3]};
  SyncList list = table.collect_subscriptions(conn, own);
  for (auto& [name, sub_id] : list) sub_id = own_forwarding_id(processor.settings().node_id, name);
  // A name is added only if the list does not have it yet, so the entry with this node's own id
  // wins. With A listed already, A/40 and B/41 from the table add only B/41.
  if (kinds[2]) {
    for (auto& [name, sub_id] : table.collect_subscriptions(conn, {false, false, true, false}))
      if (std::none_of(list.begin(), list.end(), [&](const auto& p) { return p.first == name; }))
        list.emplace_back(std::move(name), sub_id);
  }
  return list;
}

proto::MessageResult<proto::Message> build_peer_subscribe(const proto::Name& name,
                                                          std::uint64_t sub_id, std::uint32_t ttl) {
  return build_peer(name, sub_id, ttl, true);
}

proto::MessageResult<proto::Message> build_peer_unsubscribe(const proto::Name& name,
                                                            std::uint64_t sub_id,
                                                            std::uint32_t ttl) {
  return build_peer(name, sub_id, ttl, false);
}

std::string peer_connection_label(MessageProcessor& processor, std::uint64_t conn) {
  // The number serves as label when the connection is already gone or its node id is not known.
  auto c = processor.forwarder().get_connection(conn);
  if (c && c->remote_node_id()) return *c->remote_node_id();
  return std::to_string(conn);
}

asio::awaitable<DataPathResult<void>> forward_to_peers(std::shared_ptr<MessageProcessor> processor,
                                                       std::shared_ptr<PeerForwarder> peers,
                                                       proto::Name name, std::uint64_t sub_id,
                                                       bool add, ForwardTargets targets,
                                                       std::uint32_t ttl) {
  if (!targets.peers) co_return DataPathResult<void>{};
  const std::vector<std::uint64_t> conns = peers_to_reach(targets, *peers);
  if (conns.empty()) {
    log::debug(kSyncTarget, "no peer connections, skipping peer forwarding",
               {{"name", name.to_string()}});
    co_return DataPathResult<void>{};
  }
  const char* action = add ? "subscribe" : "unsubscribe";
  std::string list = "[";
  for (std::size_t i = 0; i < conns.size(); ++i) list += (i ? ", " : "") + std::to_string(conns[i]);
  log::debug(kSyncTarget, "forwarding to peers",
             {{"name", name.to_string()},
              {"sub_id", sub_id},
              {"action", action},
              {"peer_conns", list + "]"}});
  // This record is where notify_peers_of_unsubscription later finds the id. It changes before
  // anything is sent, and a send that fails does not change it back.
  if (add)
    peers->record_forwarded_subscription(name, sub_id);
  else
    peers->forget_forwarded_subscription(name, sub_id);
  auto msg = build_peer(name, sub_id, ttl, add);
  if (!msg) {
    log::warn(kSyncTarget, "failed to build peer message",
              {{"action", action}, {"error", msg.error().text()}, {"name", name.to_string()}});
    co_return std::unexpected(DataPathError{DataPathError::MalformedMessage{msg.error()}});
  }
  // The wait is registered before the first send, so that an acknowledgement that comes back
  // at once is counted, and it lasts the ack timeout from here, the sends included: a peer whose
  // link has no room holds nobody up for longer than that.
  auto wait = peers->register_pending_ack(sub_id, conns);
  rt::Clock& clock = processor->clock();
  const rt::TimePoint deadline = rt::deadline_after(clock.now(), processor->settings().ack_timeout);
  auto sends = start_sends(processor, *msg, conns);
  std::size_t unsent = conns.size(), reached = 0;
  // The wait's end: what the acknowledgements came to (empty: the sender was dropped), or
  // nothing once the deadline passed.
  std::optional<std::optional<AckOutcome>> answer;
  while (unsent > 0) {
    // Whichever comes first is handled: one finished send, the acknowledgements' outcome, or the
    // deadline.
    auto ev = co_await rt::select(sends.recv(), wait.outcome.recv(), clock.sleep_to(deadline));
    if (std::holds_alternative<rt::Elapsed>(ev)) break;
    if (auto* got = std::get_if<rt::Received<AckOutcome>>(&ev)) {
      // An outcome can arrive while sends are still under way. The loop ends, and the remaining
      // sends go on in their own tasks with nobody reading their results.
      answer = std::move(got->value);
      break;
    }
    auto& sent = std::get<rt::Received<SendOutcome>>(ev).value;
    if (!sent) {
      // With unsent at 0 the code after the loop still waits for acknowledgements until the
      // deadline.
      unsent = 0;  // the sends were stopped (the processor is closing)
      break;
    }
    --unsent;
    if (sent->second) {
      ++reached;
    } else {
      const std::uint64_t conn = conns[sent->first];
      log::warn(kSyncTarget, "failed to send to peer",
                {{"conn_id", conn},
                 {"peer", peer_connection_label(*processor, conn)},
                 {"error", sent->second.error().text()}});
      // A peer that was not reached cannot acknowledge; left in the wait, it would keep the wait
      // open until the deadline.
      peers->expect_no_ack_from(wait, conn);
    }
    // Can hold only after the last send has reported. With three peers, two failures and one
    // success leave reached at 1, and the wait goes on.
    if (unsent == 0 && reached == 0) {
      peers->remove_pending_ack(wait);  // nobody was reached: nothing to wait for
      co_return DataPathResult<void>{};
    }
  }
  // Skipped when the loop ended at the deadline, as unsent is then above 0. The deadline is the
  // one set before the sends: if they took 4 of 10 seconds, 6 are left here.
  if (!answer && unsent == 0) {
    auto ev = co_await rt::select(wait.outcome.recv(), clock.sleep_to(deadline));
    if (auto* got = std::get_if<rt::Received<AckOutcome>>(&ev)) answer = std::move(got->value);
  }
  // Tested from the outside in: no answer in time, then a sender dropped without an outcome, then
  // an outcome that is a failure.
  if (!answer) {
    log::warn(kSyncTarget, "peer ACK timeout", {{"name", name.to_string()}, {"sub_id", sub_id}});
    peers->remove_pending_ack(wait);
  } else if (!*answer) {
    log::debug(kSyncTarget, "peer ACK sender dropped",
               {{"name", name.to_string()}, {"sub_id", sub_id}});
  } else if (!**answer) {
    log::warn(kSyncTarget, "peer ACK aggregated failure",
              {{"name", name.to_string()},
               {"sub_id", sub_id},
               {"error", ack_error_text((*answer)->error())}});
  }
  // Failed sends, a time-out and refused acknowledgements are logged but still count as success;
  // only a message that could not be built is returned as an error.
  co_return DataPathResult<void>{};
}

asio::awaitable<void> notify_peers_of_unsubscription(std::shared_ptr<MessageProcessor> processor,
                                                     std::shared_ptr<PeerForwarder> peers,
                                                     proto::Name name) {
  // No id on record means the peers were not told of this name, or it was withdrawn already, so
  // there is nothing to take back.
  auto id = peers->forwarded_id(name);
  if (!id) co_return;
  ForwardTargets every_peer{ForwardPeers{ForwardPeers::All{}}, std::nullopt};
  auto r = co_await forward_to_peers(processor, peers, name, *id, false, std::move(every_peer),
                                     peers->peer_message_ttl());
  if (!r)
    log::warn(kSyncTarget, "failed to notify peers of unsubscription",
              {{"name", name.to_string()}, {"sub_id", *id}, {"error", r.error().text()}});
}

namespace {

// message is a reference used across suspensions, so the caller must keep it alive until this
// coroutine ends; the forwarder task does so by awaiting it while holding its inputs.
asio::awaitable<DataPathResult<void>> forward_to_forward_connection(
    std::shared_ptr<MessageProcessor> processor, std::shared_ptr<PeerForwarder> peers,
    const proto::Message& message, std::uint64_t out_conn, std::uint64_t sub_id, bool add) {
  log::debug(kSyncTarget, "forwarding subscription to forward connection",
             {{"out_conn", out_conn}, {"add", add}});
  auto wait = peers->register_pending_ack(sub_id, {out_conn});
  // The immediate send is tried first; only if it fails does the coroutine wait on
  // send_to_connection, and an error there ends the attempt with the wait removed.
  if (!send_at_once(*processor, message, out_conn)) {
    auto first = co_await processor->send_to_connection(message, out_conn);
    if (!first) {
      peers->remove_pending_ack(wait);
      co_return std::unexpected(std::move(first.error()));
    }
  }
  // Noted once, after the first send went through, so that a subscription that never left is not
  // restored later. Retries do not note it again.
  note_forwarded(*processor, message, out_conn, add, sub_id);
  DataPathResult<void> result{};
  // attempt counts the resends so far. Were kForwardAttempts 3, the message would go out three
  // times, each followed by a full ack_timeout, and the error would carry 2.
  for (std::uint32_t attempt = 0;; ++attempt) {
    auto ev = co_await rt::select(wait.outcome.recv(),
                                  processor->clock().sleep(processor->settings().ack_timeout));
    if (auto* acked = std::get_if<rt::Received<AckOutcome>>(&ev)) {
      auto& got = acked->value;
      // An empty value means the wait's sender was dropped without an outcome; the caller sees
      // that as a time-out too.
      if (got)
        result = std::move(*got);
      else
        result =
            std::unexpected(DataPathError{DataPathError::RemoteSubscriptionAckTimeout{attempt}});
      break;
    }
    if (attempt + 1 >= kForwardAttempts) {
      result = std::unexpected(DataPathError{DataPathError::RemoteSubscriptionAckTimeout{attempt}});
      break;
    }
    log::debug(kSyncTarget, "remote sub ack timeout, retrying", {{"attempt", attempt + 1}});
    auto again = co_await processor->send_to_connection(message, out_conn);
    if (!again) {
      result = std::unexpected(std::move(again.error()));
      break;
    }
  }
  // Every way out of the loop comes through here, so no wait for this id is left behind.
  peers->remove_pending_ack(wait);
  co_return result;
}

asio::awaitable<void> subscription_forwarder_task(std::shared_ptr<MessageProcessor> processor,
                                                  std::shared_ptr<PeerForwarder> peers,
                                                  DrainHandles drain, ForwarderTaskInputs in) {
  // The lambda captures by reference, which holds because it and the inputs live in this task's
  // frame until the select below is over.
  auto work = [&]() -> asio::awaitable<void> {
    // The two legs run side by side; the peers' leg in a task of its own, the forward
    // connection's here. With no peer to reach (a client's node), the peers' leg has nothing
    // to do and starts no task.
    std::optional<rt::OneshotReceiver<DataPathResult<void>>> peer_rx;
    if (!peers_to_reach(in.targets, *peers).empty()) {
      auto [peer_tx, rx] = rt::oneshot<DataPathResult<void>>();
      peer_rx.emplace(std::move(rx));
      // The peer leg gets copies of the inputs, since the other leg and the logging below still
      // read them.
      processor->spawn(
          [](std::shared_ptr<MessageProcessor> p, std::shared_ptr<PeerForwarder> f,
             proto::Name name, std::uint64_t sub_id, bool add, ForwardTargets targets,
             std::uint32_t ttl,
             rt::OneshotSender<DataPathResult<void>> out) -> asio::awaitable<void> {
            auto r = co_await forward_to_peers(p, f, std::move(name), sub_id, add,
                                               std::move(targets), ttl);
            (void)out.send(std::move(r));
          }(processor, peers, in.name, in.peer_sub_id, in.add, in.targets, in.peer_ttl,
                                                          std::move(peer_tx)),
          "forward_to_peers");
    }
    // Starts as success, so a subscription with no forward connection is acknowledged as accepted.
    DataPathResult<void> forward{};
    if (in.targets.forward_conn)
      forward = co_await forward_to_forward_connection(processor, peers, in.message,
                                                       *in.targets.forward_conn, in.sub_id, in.add);
    std::optional<DataPathResult<void>> peer_result;
    // The acknowledgement waits for the peer leg as well, even if the forward connection has
    // failed. The result is empty if that task ended without sending one.
    if (peer_rx) peer_result = co_await peer_rx->recv();
    // A peer failure is only logged, and only when the forward connection succeeded; it does not
    // change the acknowledgement.
    if (forward && peer_result && !*peer_result)
      log::warn(kSyncTarget, "peer subscription forwarding failed (non-fatal)",
                {{"error", peer_result->error().text()}, {"name", in.name.to_string()}});
    // Without an id the originator asked for no acknowledgement, so none is sent.
    if (!in.ack_subscription_id) co_return;
    const auto failed = ack_after_forwarding(forward, in.in_connection, *in.ack_subscription_id);
    const DataPathError* cause = failed ? &*failed : nullptr;
    if (!acknowledge_at_once(*processor, in.in_connection, *in.ack_subscription_id, cause))
      co_await processor->send_subscription_ack(in.in_connection, *in.ack_subscription_id, cause);
  };
  struct Forwarded {};
  // A drain that starts first ends this work, possibly before the acknowledgement has gone out.
  // The peer leg is a task of its own and is not ended by this select.
  auto ev = co_await rt::select(drain.signal.started(), rt::named<Forwarded>(work()));
  if (std::holds_alternative<rt::Draining>(ev))
    log::debug(kSyncTarget, "subscription forwarder stopped by drain",
               {{"in_connection", in.in_connection}, {"sub_id", in.sub_id}});
}

}  // namespace

std::optional<DataPathError> ack_after_forwarding(const DataPathResult<void>& forward,
                                                  std::uint64_t in_connection,
                                                  std::uint64_t subscription_id) {
  // Empty means success. A failure is wrapped by its detail, not its display text: if the remote
  // said "no route", the originator is told "no route" again, without another layer of wording
  // around it.
  std::optional<DataPathError> failed;
  if (!forward)
    failed = DataPathError{DataPathError::RemoteSubscriptionAckError{ack_detail(forward.error())}};
  // Asked first: the fields would be built for every forwarded subscription.
  if (log::enabled(log::Level::Debug, kSyncTarget))
    log::debug(kSyncTarget, "sending subscription ack after forwarding",
               {{"in_connection", in_connection},
                {"subscription_id", subscription_id},
                {"ok", !failed.has_value()}});
  return failed;
}

void note_forwarded(MessageProcessor& processor, const proto::Message& message,
                    std::uint64_t out_conn, bool add, std::uint64_t sub_id) {
  // Source, destination, identity and id together make up the record, so an unsubscribe removes it
  // only if its header carries the same values as the subscribe did.
  const auto& header = message.get_kova_header();
  processor.remote_subscriptions().on_forwarded_subscription(
      header.get_source(), header.get_destination(), header.identity, out_conn, add, sub_id);
}

bool acknowledge_at_once(MessageProcessor& processor, std::uint64_t conn, std::uint64_t sub_id,
                         const DataPathError* error) {
  auto c = processor.forwarder().get_connection(conn);
  if (!c) return false;
  // A null error makes this a positive acknowledgement. False means it was not sent, and the
  // caller then uses the awaiting send.
  proto::Message ack = subscription_ack(sub_id, error);
  return c->try_send(ack).has_value();
}

void spawn_subscription_forwarder(std::shared_ptr<MessageProcessor> processor,
                                  std::shared_ptr<PeerForwarder> peers, DrainHandles drain,
                                  ForwarderTaskInputs inputs) {
  // True means the forwarding was taken on without a task, and nothing more may be started for it
  // here.
  if (forward_without_task(processor, peers, drain, inputs)) return;
  // The plain pointer is taken because the shared one is moved into the task in the next
  // statement; the task's frame then keeps the processor alive.
  auto* p = processor.get();
  p->spawn(subscription_forwarder_task(std::move(processor), std::move(peers), std::move(drain),
                                       std::move(inputs)),
           "subscription_forwarder");
}

asio::awaitable<void> restore_remote_subscriptions(std::shared_ptr<MessageProcessor> processor,
                                                   std::uint64_t conn,
                                                   std::vector<ForwardedSubscription> records) {
  // The refresher may be unset, in which case the recorded identity is sent as it is. It is also
  // the fallback when a refresh fails, so the subscription is still offered.
  auto refresh = processor->identity_refresher();
  for (auto& rec : records) {
    // The token the subscription first went with may have expired since: the remote checks
    // the one it gets now.
    std::string identity = rec.identity;
    if (refresh) {
      if (auto fresh = co_await refresh(rec))
        identity = std::move(*fresh);
      else
        log::warn(kRemoteTarget, "could not refresh the identity of a restored subscription",
                  {{"name", rec.destination.to_string()}, {"conn_index", conn}});
    }
    proto::MessageBuilder b;
    b.source(rec.source).destination(rec.destination).identity(std::move(identity));
    // Id 0 asks for no acknowledgement, so the field is left unset.
    if (rec.subscription_id != 0) b.subscription_id(rec.subscription_id);
    auto msg = b.build_subscribe();
    if (!msg) continue;
    auto sent = co_await processor->send_to_connection(std::move(*msg), conn);
    // A failed send is logged and the next record is still tried, unlike in
    // full_subscription_sync, which stops at the first one.
    if (!sent)
      log::error(kRemoteTarget, "error restoring subscription on remote node",
                 {{"error", sent.error().chain_text()}, {"conn_index", conn}});
  }
}

asio::awaitable<DataPathResult<std::size_t>> full_subscription_sync(
    std::shared_ptr<MessageProcessor> processor, std::uint64_t conn, const SyncList& list,
    std::uint32_t ttl) {
  log::debug(kForwardPeerTarget, "sending full subscription sync to peer",
             {{"peer_conn_id", conn}, {"subscription_count", list.size()}});
  for (const auto& [name, sub_id] : list) {
    auto msg = build_peer_subscribe(name, sub_id, ttl);
    // An entry that cannot be built concerns that name alone, so the sync goes on with the next.
    if (!msg) {
      log::warn(kForwardPeerTarget, "failed to build sync subscribe message",
                {{"peer_conn_id", conn}, {"error", msg.error().text()}});
      continue;
    }
    auto sent = co_await processor->send_to_connection(std::move(*msg), conn);
    if (!sent) {
      log::warn(kForwardPeerTarget, "failed to send sync subscribe to peer, aborting full sync",
                {{"peer_conn_id", conn}, {"error", sent.error().text()}});
      // A send failure concerns the link itself, so the remaining entries are not tried and the
      // caller learns that the peer has only part of the list.
      co_return std::unexpected(std::move(sent.error()));
    }
  }
  log::debug(kForwardPeerTarget, "full subscription sync complete",
             {{"peer_conn_id", conn}, {"count", list.size()}});
  co_return list.size();
}

asio::awaitable<void> full_sync_task(std::shared_ptr<MessageProcessor> processor,
                                     std::shared_ptr<PeerForwarder> peers, std::uint64_t conn) {
  // The list is a snapshot that lives in this frame: full_subscription_sync holds a reference to
  // it while sending, and the same pairs are recorded afterwards.
  const SyncList list = peer_sync_list(*processor, conn, peers->sync_kinds());
  auto synced = co_await full_subscription_sync(processor, conn, list, peers->peer_message_ttl());
  if (!synced) {
    log::warn(kSyncTarget, "full sync failed for peer",
              {{"conn_id", conn}, {"error", synced.error().text()}});
    co_return;
  }
  log::info(kSyncTarget, "completed full sync for peer", {{"conn_id", conn}, {"count", *synced}});
  // Recorded only after the whole list was sent, with the very ids the peer received, so that a
  // later unsubscribe names the same subscription.
  for (const auto& [name, sub_id] : list) peers->record_forwarded_subscription(name, sub_id);
}

}  // namespace parlanx::fabric::datapath
