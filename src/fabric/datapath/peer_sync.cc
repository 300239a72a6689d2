#include "fabric/datapath/peer_sync.h"

#include "fabric/datapath/forwarding.h"
#include "log/log.h"
#include "rt/loop.h"
#include "rt/select.h"

namespace parlanx::fabric::datapath {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kForwarderTarget = "kova_datapath::sync::forwarder";
constexpr std::string_view kPeerSyncTarget = "kova_datapath::sync::peer";

std::int64_t millis(rt::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The dial of one discovered peer, bounded so that one unreachable peer cannot hold up the
// events behind it.
asio::awaitable<DataPathResult<std::uint64_t>> bounded_connect(const PeerSyncContext& ctx,
                                                               config::ClientConfig config) {
  auto ev =
      co_await rt::select(ctx.processor->connect_dataplane_client(*ctx.dialer, std::move(config)),
                          ctx.processor->clock().sleep(ctx.connect_limit));
  if (std::holds_alternative<rt::Elapsed>(ev))
    co_return std::unexpected(DataPathError{DataPathError::ConnectionError{
        "the connect (TCP, TLS, WebSocket upgrade, link negotiation) did not finish within " +
        std::to_string(millis(ctx.connect_limit)) + " ms"}});
  co_return std::move(std::get<DataPathResult<std::uint64_t>>(ev));
}

// A peer that could not be reached, or whose dialled link was lost and not re-established, is
// dialled again, with back-off, until it is linked (by this task or by its own dial), discovery
// no longer lists it, or peer sync stops.
asio::awaitable<void> retry_unreached_peer(DiscoveredPeer peer, PeerSyncContext ctx,
                                           rt::CancellationToken token, rt::DrainSignal drain) {
  rt::Duration delay = ctx.retry.initial;
  for (;;) {
    log::info(kPeerSyncTarget, "peer unreached, dialling again after back-off",
              {{"peer_id", peer.peer_id}, {"delay_ms", millis(delay)}});
    auto ev = co_await rt::select(token.cancelled(), drain.started(),
                                  ctx.processor->clock().sleep(delay));
    if (!std::holds_alternative<rt::Elapsed>(ev)) break;
    if (ctx.listed) {
      auto now = ctx.listed->get(peer.peer_id);
      if (!now) {
        log::info(kPeerSyncTarget, "peer no longer listed by discovery, not dialling again",
                  {{"peer_id", peer.peer_id}});
        break;
      }
      peer = std::move(*now);  // its latest record: the endpoint may have changed
    }
    if (co_await peer_connection_manager(peer, ctx) != PeerConnectOutcome::Failed) break;
    delay = ctx.retry.next(delay);
  }
  if (ctx.listed) ctx.listed->end_redial(peer.peer_id);
}

// spawn_redial starts the redial task of `peer` in the processor's task set, unless one runs.
void spawn_redial(DiscoveredPeer peer, const PeerSyncContext& ctx, rt::CancellationToken token,
                  rt::DrainSignal drain) {
  if (ctx.listed && !ctx.listed->start_redial(peer.peer_id)) return;
  ctx.processor->spawn(
      retry_unreached_peer(std::move(peer), ctx, std::move(token), std::move(drain)), "peer_retry");
}

}  // namespace

void ListedPeers::put(const DiscoveredPeer& peer) {
  std::lock_guard lock(mu_);
  listed_.insert_or_assign(peer.peer_id, peer);
}

void ListedPeers::remove(const std::string& peer_id) {
  std::lock_guard lock(mu_);
  listed_.erase(peer_id);
}

std::optional<DiscoveredPeer> ListedPeers::get(const std::string& peer_id) const {
  std::lock_guard lock(mu_);
  auto it = listed_.find(peer_id);
  if (it == listed_.end()) return std::nullopt;
  return it->second;
}

bool ListedPeers::start_redial(const std::string& peer_id) {
  std::lock_guard lock(mu_);
  return redialling_.insert(peer_id).second;
}

void ListedPeers::end_redial(const std::string& peer_id) {
  std::lock_guard lock(mu_);
  redialling_.erase(peer_id);
}

std::string PeerDiscoveryError::text() const {
  if (auto* o = std::get_if<Other>(&kind)) return "peer discovery error: " + o->text;
  return "peer discovery stream closed";
}

asio::awaitable<PeerConnectOutcome> peer_connection_manager(DiscoveredPeer peer,
                                                            const PeerSyncContext& ctx) {
  // Of every pair of nodes, the one whose id sorts first (as bytes) dials.
  if (peer.peer_id == ctx.self_id) {
    log::debug(kPeerSyncTarget, "skipping self in peer discovery", {{"peer_id", peer.peer_id}});
    co_return PeerConnectOutcome::Skipped;
  }
  if (ctx.self_id > peer.peer_id) {
    log::debug(kPeerSyncTarget, "skipping outbound connection (waiting for incoming)",
               {{"peer_id", peer.peer_id}, {"self_id", ctx.self_id}});
    co_return PeerConnectOutcome::Skipped;
  }
  auto states = ctx.peers->peer_states();
  if (states && states->contains(peer.peer_id)) {
    log::debug(kPeerSyncTarget, "peer already connected, skipping", {{"peer_id", peer.peer_id}});
    co_return PeerConnectOutcome::Skipped;
  }
  const std::string endpoint = peer.config.endpoint;
  log::info(kPeerSyncTarget, "connecting to peer",
            {{"peer_id", peer.peer_id}, {"endpoint", endpoint}});
  auto connected = co_await bounded_connect(ctx, peer.config);
  if (!connected) {
    log::error(kPeerSyncTarget, "failed to connect to peer",
               {{"peer_id", peer.peer_id},
                {"endpoint", endpoint},
                {"error", connected.error().chain_text()}});
    co_return PeerConnectOutcome::Failed;
  }
  const std::uint64_t conn = *connected;
  if (auto link = ctx.processor->forwarder().get_connection(conn);
      !link || link->connection_type() != ConnType::Peer) {
    // The peer did not admit this node (its link stays Remote, and is dialled again as a peer
    // once it is lost).
    log::warn(kPeerSyncTarget, "peer did not admit this node as a peer",
              {{"peer_id", peer.peer_id}, {"conn_id", conn}});
    co_return PeerConnectOutcome::Withheld;
  }
  log::info(kPeerSyncTarget, "connected to peer", {{"peer_id", peer.peer_id}, {"conn_id", conn}});
  if (states) states->put(peer.peer_id, PeerState{endpoint, conn, true});
  ctx.peers->insert_peer_connection(conn);
  const SyncList list = peer_sync_list(*ctx.processor, conn, kPeerSyncKinds);
  auto synced =
      co_await full_subscription_sync(ctx.processor, conn, list, ctx.peers->peer_message_ttl());
  if (!synced) {
    log::warn(kPeerSyncTarget, "full sync failed after connecting to peer",
              {{"peer_id", peer.peer_id}, {"error", synced.error().text()}});
  } else {
    // Recorded like any forward, so that a name that later leaves this node (its connection
    // drops) is withdrawn from this peer too.
    for (const auto& [name, sub_id] : list) ctx.peers->record_forwarded_subscription(name, sub_id);
  }
  co_return PeerConnectOutcome::Connected;
}

void disconnect_departed_peer(const DiscoveredPeer& peer, const PeerSyncContext& ctx) {
  auto states = ctx.peers->peer_states();
  if (!states) return;
  auto gone = states->remove(peer.peer_id);
  if (!gone) return;
  log::info(kPeerSyncTarget, "peer left, disconnecting",
            {{"peer_id", peer.peer_id}, {"conn_id", gone->conn_id}});
  ctx.peers->remove_peer(gone->conn_id);
  // disconnect also answers an error for a link it did cancel but that has no client settings
  // to give back (an incoming peer): only an unknown link or one without a token failed.
  auto link = ctx.processor->forwarder().get_connection(gone->conn_id);
  auto r = ctx.processor->disconnect(gone->conn_id);
  if (!r && (!link || !link->cancellation_token()))
    log::warn(kPeerSyncTarget, "error disconnecting from peer",
              {{"peer_id", peer.peer_id}, {"error", r.error().text()}});
}

asio::awaitable<void> run_peer_sync(PeerDiscovery& discovery, PeerSyncContext ctx,
                                    rt::CancellationToken token) {
  log::info(kForwarderTarget, "peer sync starting",
            {{"self_id", ctx.self_id}, {"deployment_name", ctx.deployment_name}});
  auto started = co_await discovery.start();
  if (!started) {
    log::error(kForwarderTarget, "failed to start peer discovery",
               {{"error", started.error().text()}});
    co_return;
  }
  auto drain = ctx.processor->drain_handles();
  if (!drain) co_return;
  drain->hold.release();
  auto syncing = rt::loop_until_stopped(
      token, drain->signal, [&discovery] { return discovery.next(); },
      [&](DiscoveryResult<PeerEvent> got) -> asio::awaitable<rt::Flow> {
        if (!got) {
          log::error(kForwarderTarget, "peer discovery error, shutting down",
                     {{"error", got.error().text()}});
          co_return rt::Flow::Break;
        }
        auto states = ctx.peers->peer_states();
        if (auto* added = std::get_if<PeerEvent::Added>(&got->kind)) {
          if (ctx.listed) ctx.listed->put(added->peer);
          if (states) {
            // A link the node opened before it was reported stayed a plain link: closed, so
            // that the node dials again and is upgraded.
            for (auto held : states->note_discovered(added->peer.peer_id)) {
              log::info(kPeerSyncTarget, "closing a link opened before discovery reported its node",
                        {{"peer_id", added->peer.peer_id}, {"conn_id", held}});
              (void)ctx.processor->disconnect(held);
            }
          }
          DiscoveredPeer peer = added->peer;
          const auto outcome = co_await peer_connection_manager(std::move(added->peer), ctx);
          if (outcome == PeerConnectOutcome::Failed && discovery.retries_unreached())
            spawn_redial(std::move(peer), ctx, token, drain->signal);
        } else {
          auto& removed = std::get<PeerEvent::Removed>(got->kind);
          if (ctx.listed) ctx.listed->remove(removed.peer.peer_id);
          if (states) states->forget_discovered(removed.peer.peer_id);
          disconnect_departed_peer(removed.peer, ctx);
        }
        co_return rt::Flow::Continue;
      });
  const rt::LoopEnd end = co_await std::move(syncing);
  if (!std::holds_alternative<rt::Exited>(end))
    log::info(kForwarderTarget, "peer sync shutting down");
}

// ---- the static list ---------------------------------------------------------------------

StaticListDiscovery::StaticListDiscovery(const std::vector<StaticPeer>& peers,
                                         const std::string& self_id) {
  for (const auto& p : peers) {
    if (p.node_id == self_id) continue;
    config::ClientConfig cfg = p.config;
    cfg.link_id = self_id + ":" + p.node_id;
    peers_.push_back(DiscoveredPeer{p.node_id, std::move(cfg)});
  }
}

asio::awaitable<DiscoveryResult<void>> StaticListDiscovery::start() {
  if (!started_) {
    started_ = true;
    for (const auto& p : peers_) pending_.push_back(PeerEvent{PeerEvent::Added{p}});
  }
  co_return DiscoveryResult<void>{};
}

asio::awaitable<DiscoveryResult<PeerEvent>> StaticListDiscovery::next() {
  if (next_ < pending_.size()) co_return std::move(pending_[next_++]);
  co_await never_.cancelled();  // nothing more, ever; the caller's select ends the wait
  co_return std::unexpected(PeerDiscoveryError{PeerDiscoveryError::StreamClosed{}});
}

asio::awaitable<void> static_peer_discovery(std::vector<StaticPeer> peers, PeerSyncContext ctx,
                                            rt::CancellationToken token) {
  StaticListDiscovery discovery(peers, ctx.self_id);
  if (auto states = ctx.peers->peer_states())
    for (const auto& p : discovery.peers()) (void)states->note_discovered(p.peer_id);
  co_await run_peer_sync(discovery, std::move(ctx), std::move(token));
}

// ---- starting ----------------------------------------------------------------------------

void start_peer_sync(std::shared_ptr<MessageProcessor> processor,
                     std::shared_ptr<LinkDialer> dialer, DiscoveryTask task,
                     rt::CancellationToken token) {
  const auto& s = processor->settings();
  log::info(kForwarderTarget, "starting peer sync",
            {{"self_id", s.node_id}, {"deployment_name", s.deployment_name}});
  auto peers = std::make_shared<PeerForwarder>(std::make_shared<PeerStateTable>());
  processor->set_peer_forwarder(peers);
  auto listed = std::make_shared<ListedPeers>();
  // The handler keeps no handle on the processor (it is handed one), so that the processor
  // holding it keeps nothing alive in a cycle.
  processor->set_peer_link_lost(
      [peers, dialer, listed, token, self_id = s.node_id, deployment = s.deployment_name](
          std::shared_ptr<MessageProcessor> p, std::string node_id) {
        if (token.is_cancelled()) return;
        auto peer = listed->get(node_id);
        if (!peer) return;  // discovery no longer lists it
        auto drain = p->drain_handles();
        if (!drain) return;
        drain->hold.release();  // a redial never holds the drain open
        log::info(kPeerSyncTarget, "peer link lost for good, dialling the peer again",
                  {{"peer_id", node_id}});
        PeerSyncContext ctx{std::move(p), peers, dialer, self_id, deployment};
        ctx.listed = listed;
        spawn_redial(std::move(*peer), ctx, token, drain->signal);
      });
  PeerSyncContext ctx{processor, peers, std::move(dialer), s.node_id, s.deployment_name};
  ctx.listed = std::move(listed);
  auto* p = processor.get();
  p->spawn(task(std::move(ctx), std::move(token)), "peer_sync");
}

void start_peer_sync(std::shared_ptr<MessageProcessor> processor,
                     std::shared_ptr<LinkDialer> dialer, std::vector<StaticPeer> peers,
                     rt::CancellationToken token) {
  start_peer_sync(
      std::move(processor), std::move(dialer),
      [peers = std::move(peers)](PeerSyncContext ctx, rt::CancellationToken t) {
        return static_peer_discovery(peers, std::move(ctx), std::move(t));
      },
      std::move(token));
}

}  // namespace parlanx::fabric::datapath
