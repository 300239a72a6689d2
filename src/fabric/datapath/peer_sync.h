#pragma once
// Peer sync: a node of a mesh learns its peer nodes from a discovery source (a static list, or
// the EndpointSlices of a Kubernetes service) and keeps a link to each. One task per node runs
// run_peer_sync over the source: every peer that comes up goes to peer_connection_manager
// (dial it if this node's id sorts first, record it, send it the node's subscriptions), every
// peer that goes away to disconnect_departed_peer. The source's word is also what admits a
// node as a peer on the accepting side (PeerStateTable::note_discovered).
//
//   start_peer_sync(...)         install a peer-sync PeerForwarder and spawn the task
//   static_peer_discovery(...)   the task over a static list; a peer that cannot be reached
//                                is dialled again by a task of its own, with back-off
// A peer whose link this node dialled and lost, and could not re-establish, is dialled again
// the same way, whatever the source, for as long as the source lists it.
//   run_peer_sync(...)           the loop over any PeerDiscovery
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "fabric/config/client.h"
#include "fabric/datapath/message_processor.h"
#include "fabric/datapath/peer_forwarder.h"
#include "rt/cancellation.h"
#include "rt/clock.h"

namespace parlanx::fabric::datapath {

/// One peer as a discovery source reports it: its node id and the settings to dial it with
/// (link id "{self_id}:{peer_id}").
struct DiscoveredPeer {
  std::string peer_id;
  config::ClientConfig config;
  bool operator==(const DiscoveredPeer&) const = default;
};

struct PeerEvent {
  struct Added {
    DiscoveredPeer peer;
  };
  struct Removed {
    DiscoveredPeer peer;  // the last record the source held for it
  };
  std::variant<Added, Removed> kind;
};

struct PeerDiscoveryError {
  struct StreamClosed {};
  struct Other {
    std::string text;
  };
  std::variant<StreamClosed, Other> kind;
  /// text: "peer discovery stream closed" or "peer discovery error: {text}".
  std::string text() const;
};

template <class T>
using DiscoveryResult = std::expected<T, PeerDiscoveryError>;

/// A source of peer events, driven by run_peer_sync alone.
class PeerDiscovery {
 public:
  virtual ~PeerDiscovery() = default;
  virtual boost::asio::awaitable<DiscoveryResult<void>> start() = 0;
  /// next waits for the next event; the end of the source is StreamClosed.
  virtual boost::asio::awaitable<DiscoveryResult<PeerEvent>> next() = 0;
  /// retries_unreached: a peer whose dial failed is dialled again by a task of its own (a
  /// static list never reports a peer twice).
  virtual bool retries_unreached() const { return false; }
};

/// The back-off between attempts: `initial`, doubled after each failure up to `max`.
struct Backoff {
  rt::Duration initial = std::chrono::seconds(1);
  rt::Duration max = std::chrono::seconds(30);
  rt::Duration next(rt::Duration d) const { return d * 2 > max ? max : d * 2; }
};

/// ListedPeers: the peers the discovery source lists now (its last record of each), and the
/// peers that a task of their own is dialling again, so that one peer never has two.
class ListedPeers {
 public:
  void put(const DiscoveredPeer& peer);
  void remove(const std::string& peer_id);
  std::optional<DiscoveredPeer> get(const std::string& peer_id) const;
  /// start_redial: false when a task already dials `peer_id` again; else it is now marked.
  bool start_redial(const std::string& peer_id);
  void end_redial(const std::string& peer_id);

 private:
  mutable std::mutex mu_;
  std::map<std::string, DiscoveredPeer> listed_;
  std::set<std::string> redialling_;
};

/// What a peer sync task and the operations it calls share.
struct PeerSyncContext {
  std::shared_ptr<MessageProcessor> processor;
  std::shared_ptr<PeerForwarder> peers;
  std::shared_ptr<LinkDialer> dialer;
  std::string self_id;
  std::string deployment_name;
  /// The bound of one dial from discovery (the transport may retry inside it); a dial that
  /// takes longer counts as failed.
  rt::Duration connect_limit = std::chrono::seconds(10);
  /// The back-off of the task that dials an unreached peer again.
  Backoff retry;
  /// What discovery lists; none when the caller keeps no listing (then a redial task runs
  /// until the peer is linked or peer sync stops).
  std::shared_ptr<ListedPeers> listed;
};

/// Withheld: the link is up but the peer kept it a plain Remote link.
enum class PeerConnectOutcome { Skipped, Connected, Withheld, Failed };

/// peer_connection_manager: for a peer this node should dial and has no link to, dial it,
/// record it in the peer state table and the peer connections, and send it every
/// subscription of a Local, Remote or Edge connection.
boost::asio::awaitable<PeerConnectOutcome> peer_connection_manager(DiscoveredPeer peer,
                                                                   const PeerSyncContext& ctx);
/// disconnect_departed_peer forgets a peer that left and closes its link.
void disconnect_departed_peer(const DiscoveredPeer& peer, const PeerSyncContext& ctx);

/// run_peer_sync starts `discovery` and handles its events one at a time until `token` is
/// cancelled, the processor drains, or the source fails.
boost::asio::awaitable<void> run_peer_sync(PeerDiscovery& discovery, PeerSyncContext ctx,
                                           rt::CancellationToken token);

/// One entry of a static peer list.
struct StaticPeer {
  config::ClientConfig config;
  std::string node_id;
};

/// StaticListDiscovery announces each listed peer but the node itself once, in list order.
class StaticListDiscovery final : public PeerDiscovery {
 public:
  StaticListDiscovery(const std::vector<StaticPeer>& peers, const std::string& self_id);
  boost::asio::awaitable<DiscoveryResult<void>> start() override;
  /// next gives the queued events, then never completes.
  boost::asio::awaitable<DiscoveryResult<PeerEvent>> next() override;
  bool retries_unreached() const override { return true; }
  const std::vector<DiscoveredPeer>& peers() const { return peers_; }

 private:
  std::vector<DiscoveredPeer> peers_;
  std::vector<PeerEvent> pending_;
  std::size_t next_ = 0;
  bool started_ = false;
  rt::CancellationToken never_;
};

/// static_peer_discovery runs the peer sync over a static list. Every listed node is admitted
/// as a peer from the start, so a link it opens is upgraded whatever the order of the list.
boost::asio::awaitable<void> static_peer_discovery(std::vector<StaticPeer> peers,
                                                   PeerSyncContext ctx,
                                                   rt::CancellationToken token);

/// The task that runs a source other than the static list (a Kubernetes discovery, or a test's
/// own source): given the context, it runs run_peer_sync over its source.
using DiscoveryTask =
    std::function<boost::asio::awaitable<void>(PeerSyncContext, rt::CancellationToken)>;

/// start_peer_sync logs "starting peer sync", installs a PeerForwarder with a fresh peer state
/// table on the processor, and spawns the peer sync task in the processor's task set; the task
/// ends when `token` is cancelled or the processor shuts down. It also installs the processor's
/// PeerLinkLost handler: a peer whose dialled link could not be re-established is dialled again
/// with back-off, by a task of the processor's, for as long as discovery lists it.
void start_peer_sync(std::shared_ptr<MessageProcessor> processor,
                     std::shared_ptr<LinkDialer> dialer, std::vector<StaticPeer> peers,
                     rt::CancellationToken token);
void start_peer_sync(std::shared_ptr<MessageProcessor> processor,
                     std::shared_ptr<LinkDialer> dialer, DiscoveryTask task,
                     rt::CancellationToken token);

}  // namespace parlanx::fabric::datapath
