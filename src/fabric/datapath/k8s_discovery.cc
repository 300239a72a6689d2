/*
 * Turns the items of an EndpointSlice list-and-watch into Added and Removed peer events and hands
 * them to the peer sync loop. Starting a discovery opens the stream and spawns a watcher task,
 * which feeds each good item to its own tracker and sends the resulting events through a bounded
 * channel that next() reads. The tracker keeps the peers of each slice apart from the set already
 * announced, so a peer listed by several slices is announced once and withdrawn once. start() has
 * to succeed before next() can yield events, and destroying the discovery cancels the watcher.
 */
#include "fabric/datapath/k8s_discovery.h"

#include "log/log.h"
#include "rt/select.h"

namespace parlanx::fabric::datapath {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kK8sDiscoveryTarget = "kova_datapath::peer_discovery::kubernetes";

PeerEvent added(const DiscoveredPeer& p) {
  return PeerEvent{PeerEvent::Added{p}};
}
PeerEvent removed(const DiscoveredPeer& p) {
  return PeerEvent{PeerEvent::Removed{p}};
}

}  // namespace

// ---- the tracker -------------------------------------------------------------------------

bool EndpointSliceTracker::listed_elsewhere(const std::string& key,
                                            const std::string& except_slice) const {
  // The slice being changed or dropped is skipped, so the answer is whether some other slice still
  // keeps the peer alive.
  for (const auto& [name, peers] : slices_)
    if (name != except_slice && peers.contains(key)) return true;
  return false;
}

// Compares the slice's new peers with those it held before. If s1 held {a, b} and now lists {b,
// c}, the result is Removed a, Added c; if s2 also lists a, only Added c comes out. A slice
// without a name cannot be tracked and causes no events.
std::vector<PeerEvent> EndpointSliceTracker::apply(const EndpointSlice& slice) {
  std::vector<PeerEvent> out;
  if (!slice.name) return out;
  const std::string& name = *slice.name;
  Peers now = peers_from_endpoint_slice(slice, addressing_);
  // While a listing runs, the slice is recorded twice: in relist_ to know what the listing
  // contained, and in slices_ below so that its events go out at once.
  if (relist_) (*relist_)[name] = now;
  Peers old;
  if (auto it = slices_.find(name); it != slices_.end()) old = std::move(it->second);
  slices_[name] = now;
  for (const auto& [key, peer] : old) {
    if (now.contains(key) || listed_elsewhere(key, name)) continue;
    // Nothing erased means the peer was not announced, so no Removed goes out without an earlier
    // Added.
    if (known_.erase(key) == 0) continue;
    log::info(kK8sDiscoveryTarget, "k8s peer removed from EndpointSlice", {{"peer_id", key}});
    out.push_back(removed(peer));
  }
  for (const auto& [key, peer] : now) {
    if (known_.contains(key)) continue;  // an announced peer keeps its first record
    log::info(kK8sDiscoveryTarget, "k8s peer discovered via EndpointSlice",
              {{"peer_id", key}, {"endpoint", peer.config.endpoint}});
    known_.emplace(key, peer);
    out.push_back(added(peer));
  }
  return out;
}

// Forgets a whole slice and withdraws the peers that no remaining slice lists. An unknown name
// gives no events. `name` is still read after the erase, so it must not refer to the key inside
// slices_.
std::vector<PeerEvent> EndpointSliceTracker::drop_slice(const std::string& name,
                                                        std::string_view message) {
  std::vector<PeerEvent> out;
  auto it = slices_.find(name);
  if (it == slices_.end()) return out;
  Peers gone = std::move(it->second);
  slices_.erase(it);
  for (const auto& [key, peer] : gone) {
    if (listed_elsewhere(key, name)) continue;
    if (known_.erase(key) == 0) continue;
    log::info(kK8sDiscoveryTarget, message, {{"peer_id", key}});
    out.push_back(removed(peer));
  }
  return out;
}

std::vector<PeerEvent> EndpointSliceTracker::handle(const SliceWatchItem& item) {
  std::vector<PeerEvent> out;
  if (std::holds_alternative<SliceWatchItem::Init>(item.kind)) {
    log::debug(kK8sDiscoveryTarget, "k8s EndpointSlice watcher initializing");
    // Starts from an empty record even if an earlier listing broke off before its InitDone, so a
    // partial listing is never used to decide which slices vanished.
    relist_.emplace();
  } else if (auto* a = std::get_if<SliceWatchItem::InitApply>(&item.kind)) {
    out = apply(a->slice);
  } else if (auto* a = std::get_if<SliceWatchItem::Apply>(&item.kind)) {
    out = apply(a->slice);
  } else if (auto* d = std::get_if<SliceWatchItem::Delete>(&item.kind)) {
    if (d->slice.name) out = drop_slice(*d->slice.name, "k8s peer gone (EndpointSlice deleted)");
  } else if (std::holds_alternative<SliceWatchItem::InitDone>(item.kind)) {
    // Without a preceding Init there is no record to compare with, and nothing is dropped.
    if (relist_) {
      auto listed = std::move(*relist_);
      relist_.reset();
      // The names are copied out first because drop_slice erases from slices_, which would
      // invalidate the iterator of a loop over it.
      std::vector<std::string> vanished;
      for (const auto& [name, peers] : slices_)
        if (!listed.contains(name)) vanished.push_back(name);
      // Slices seen in the new listing are already in slices_, so a pod that moved from a vanished
      // slice to a listed one causes no Removed. If two vanished slices share a pod, dropping the
      // first still finds it in the second, and only the second drop reports it.
      for (const auto& name : vanished) {
        auto gone = drop_slice(name, "k8s peer gone after re-list");
        out.insert(out.end(), gone.begin(), gone.end());
      }
      slices_ = std::move(listed);
    }
    log::info(kK8sDiscoveryTarget, "k8s EndpointSlice watcher initial sync complete",
              {{"num_peers", known_.size()}});
  }
  return out;
}

// ---- the watcher task --------------------------------------------------------------------

asio::awaitable<void> endpointslice_watcher(std::unique_ptr<SliceWatchStream> stream,
                                            PeerAddressing addressing, rt::Sender<PeerEvent> tx,
                                            rt::Clock& clock, Backoff backoff,
                                            rt::CancellationToken stop) {
  // The tracker lives as long as this task, so a new watcher knows no peers and announces all it
  // finds again.
  EndpointSliceTracker tracker(std::move(addressing));
  rt::Duration delay = backoff.initial;
  for (;;) {
    // Waiting on the stop token together with the stream lets a quiet watch end promptly on
    // cancellation.
    auto ev = co_await rt::select(stop.cancelled(), stream->next());
    if (std::holds_alternative<rt::Cancelled>(ev)) co_return;
    auto item = std::move(std::get<rt::Received<SliceWatchItem>>(ev).value);
    if (!item) {
      log::warn(kK8sDiscoveryTarget, "k8s EndpointSlice watcher stream ended");
      co_return;
    }
    if (auto* e = std::get_if<SliceWatchItem::Error>(&item->kind)) {
      // A failing API server is not read again at once: the wait grows up to the bound.
      log::warn(kK8sDiscoveryTarget, "k8s EndpointSlice watcher error, will retry",
                {{"error", e->text}});
      // Errors do not reach the tracker: announced peers stay announced while the API server is
      // failing.
      auto waited = co_await rt::select(stop.cancelled(), clock.sleep(delay));
      if (std::holds_alternative<rt::Cancelled>(waited)) co_return;
      delay = backoff.next(delay);
      continue;
    }
    // Any item other than an error resets the wait, including the Init of a new listing.
    delay = backoff.initial;
    for (auto& event : tracker.handle(*item)) {
      // The channel is bounded, so a slow reader can hold up the send; selecting on the stop token
      // keeps cancellation working meanwhile.
      auto sent = co_await rt::select(stop.cancelled(), tx.send(std::move(event)));
      auto* delivered = std::get_if<std::expected<void, rt::SendError<PeerEvent>>>(&sent);
      if (!delivered || !*delivered) co_return;  // stopped, or nobody listens any more
    }
  }
}

// ---- the discovery source ----------------------------------------------------------------

KubernetesDiscovery::KubernetesDiscovery(KubernetesSettings settings, std::string self_id,
                                         SliceWatchOpener open, rt::Owner watcher_owner,
                                         rt::Clock& clock, Backoff backoff)
    : settings_(std::move(settings)),
      self_id_(std::move(self_id)),
      open_(std::move(open)),
      watcher_owner_(watcher_owner),
      clock_(clock),
      backoff_(backoff) {}

// Only signals the watcher and does not wait for it. The task may outlive this object briefly, so
// the clock it refers to must live until the task has ended.
KubernetesDiscovery::~KubernetesDiscovery() {
  watcher_stop_.cancel();
}

// Opens the new stream before touching the old watcher, so a failed open leaves a running watcher
// and its channel as they were. For the service "web" the selector is
// "kubernetes.io/service-name=web".
asio::awaitable<DiscoveryResult<void>> KubernetesDiscovery::start() {
  const std::string selector = std::string(kServiceNameLabel) + "=" + settings_.service_name;
  auto stream = open_(settings_.namespace_name, selector);
  if (!stream)
    co_return std::unexpected(PeerDiscoveryError{
        PeerDiscoveryError::Other{"failed to create k8s client: " + stream.error()}});
  log::info(kK8sDiscoveryTarget, "starting k8s EndpointSlice watcher",
            {{"service", settings_.service_name},
             {"namespace", settings_.namespace_name},
             {"selector", selector}});
  // A second start replaces the watcher with a fresh one.
  watcher_stop_.cancel();
  // A cancelled token would stop the new task at once, so the new watcher gets a fresh one.
  watcher_stop_ = rt::CancellationToken{};
  auto [tx, rx] = rt::bounded_channel<PeerEvent>(kPeerEventCapacity);
  // Replaces any previous receiver, along with events still unread in it, so no next() should be
  // pending on the old one here.
  events_.emplace(std::move(rx));
  watcher_owner_.spawn(
      endpointslice_watcher(std::move(*stream),
                            PeerAddressing{settings_.port, self_id_, settings_.client_template},
                            std::move(tx), clock_, backoff_, watcher_stop_),
      "endpointslice_watcher");
  co_return DiscoveryResult<void>{};
}

asio::awaitable<DiscoveryResult<PeerEvent>> KubernetesDiscovery::next() {
  if (!events_)
    co_return std::unexpected(
        PeerDiscoveryError{PeerDiscoveryError::Other{"discovery not started"}});
  auto got = co_await events_->recv();
  // Receiving nothing means the channel has closed, as happens once the watcher returns and its
  // sender is destroyed.
  if (!got) co_return std::unexpected(PeerDiscoveryError{PeerDiscoveryError::StreamClosed{}});
  co_return std::move(*got);
}

namespace {

// The peer sync task: a coroutine of its own, so that it owns its inputs (a lambda coroutine
// would borrow the lambda's captures).
asio::awaitable<void> run_kubernetes_peer_sync(KubernetesSettings settings, SliceWatchOpener open,
                                               Backoff backoff, PeerSyncContext ctx,
                                               rt::CancellationToken token) {
  log::info("kova_datapath::sync::forwarder",
            "starting peer sync (kubernetes EndpointSlice discovery)");
  // Taken before ctx is moved away below. It is also declared ahead of the discovery, which is
  // therefore destroyed first, cancelling the watcher when the sync ends.
  auto processor = ctx.processor;
  KubernetesDiscovery discovery(std::move(settings), ctx.self_id, std::move(open),
                                processor->tasks(), processor->clock(), backoff);
  co_await run_peer_sync(discovery, std::move(ctx), std::move(token));
}

}  // namespace

DiscoveryTask kubernetes_peer_discovery(KubernetesSettings settings, SliceWatchOpener open,
                                        Backoff backoff) {
  return [settings = std::move(settings), open = std::move(open), backoff](
             PeerSyncContext ctx, rt::CancellationToken token) {
    // The captures are copied, not moved, so the returned task can be called more than once, and
    // each run owns its settings and opener.
    return run_kubernetes_peer_sync(settings, open, backoff, std::move(ctx), std::move(token));
  };
}

}  // namespace parlanx::fabric::datapath
