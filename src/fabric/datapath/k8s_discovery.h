#pragma once
// Peer discovery from the EndpointSlices of a Kubernetes service. A watcher task follows the
// service's slices (a listing, then changes) and turns them into peer events: a pod is Added
// the first time any slice lists it and Removed when the last slice that listed it drops it,
// is deleted, or is missing from a fresh listing. KubernetesDiscovery hands the events to
// run_peer_sync.
//
//   SliceWatchStream         the items of the Kubernetes list-and-watch (k8s_client.h over
//                            HTTP, or a test's script)
//   EndpointSliceTracker     slices and announced peers -> the events of one item
//   endpointslice_watcher    the task: stream -> tracker -> channel, with back-off on errors
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "fabric/datapath/endpoint_slice.h"
#include "fabric/datapath/peer_sync.h"
#include "rt/cancellation.h"
#include "rt/channel.h"
#include "rt/clock.h"
#include "rt/owner.h"

namespace parlanx::fabric::datapath {

/// One item of a list-and-watch of EndpointSlices.
struct SliceWatchItem {
  struct Init {};  // a listing begins
  struct InitApply {
    EndpointSlice slice;
  };
  struct InitDone {};  // the listing is complete
  struct Apply {
    EndpointSlice slice;
  };  // created or changed
  struct Delete {
    EndpointSlice slice;
  };
  struct Error {
    std::string text;
  };  // the stream may be read again after it
  std::variant<Init, InitApply, InitDone, Apply, Delete, Error> kind;
};

class SliceWatchStream {
 public:
  virtual ~SliceWatchStream() = default;
  /// next: the next item; nullopt once the stream has ended. Cancellable inside rt::select.
  virtual boost::asio::awaitable<std::optional<SliceWatchItem>> next() = 0;
};

/// The label that names the service an EndpointSlice belongs to.
inline constexpr std::string_view kServiceNameLabel = "kubernetes.io/service-name";

/// EndpointSliceTracker: the peers of each slice as last seen and the peers announced so far.
class EndpointSliceTracker {
 public:
  explicit EndpointSliceTracker(PeerAddressing addressing) : addressing_(std::move(addressing)) {}
  /// handle: the events one (non-error) item causes, removals before additions.
  std::vector<PeerEvent> handle(const SliceWatchItem& item);
  std::size_t num_peers() const { return known_.size(); }

 private:
  using Peers = std::map<std::string, DiscoveredPeer>;
  std::vector<PeerEvent> apply(const EndpointSlice& slice);
  std::vector<PeerEvent> drop_slice(const std::string& name, std::string_view message);
  bool listed_elsewhere(const std::string& key, const std::string& except_slice) const;

  PeerAddressing addressing_;
  std::map<std::string, Peers> slices_;
  Peers known_;
  std::optional<std::map<std::string, Peers>> relist_;
};

/// endpointslice_watcher feeds `tx` until the stream ends, a send fails (the receiver is gone)
/// or `stop` is cancelled. After a stream error it waits (back-off from `backoff.initial`,
/// doubling to `backoff.max`, reset by the next good item) before reading again.
boost::asio::awaitable<void> endpointslice_watcher(std::unique_ptr<SliceWatchStream> stream,
                                                   PeerAddressing addressing,
                                                   rt::Sender<PeerEvent> tx, rt::Clock& clock,
                                                   Backoff backoff, rt::CancellationToken stop);

struct KubernetesSettings {
  std::string namespace_name;
  std::string service_name;
  std::uint16_t port = 0;
  /// The node's client settings for peers (see PeerAddressing).
  std::optional<config::ClientConfig> client_template;
};

/// Opens the list-and-watch of the slices matching a label selector; an error text when the
/// client cannot be made ("failed to create k8s client: {}" is added around it).
using SliceWatchOpener =
    std::function<std::expected<std::unique_ptr<SliceWatchStream>, std::string>(
        const std::string& namespace_name, const std::string& label_selector)>;
class KubernetesDiscovery final : public PeerDiscovery {
 public:
  KubernetesDiscovery(KubernetesSettings settings, std::string self_id, SliceWatchOpener open,
                      rt::Owner watcher_owner, rt::Clock& clock, Backoff backoff = {});
  /// The watcher stops with its discovery.
  ~KubernetesDiscovery() override;
  boost::asio::awaitable<DiscoveryResult<void>> start() override;
  boost::asio::awaitable<DiscoveryResult<PeerEvent>> next() override;

 private:
  KubernetesSettings settings_;
  std::string self_id_;
  SliceWatchOpener open_;
  rt::Owner watcher_owner_;
  rt::Clock& clock_;
  Backoff backoff_;
  std::optional<rt::Receiver<PeerEvent>> events_;
  rt::CancellationToken watcher_stop_;
};

/// The event channel's capacity.
inline constexpr std::size_t kPeerEventCapacity = 64;

/// kubernetes_peer_discovery: the DiscoveryTask of start_peer_sync over the service's slices.
DiscoveryTask kubernetes_peer_discovery(KubernetesSettings settings, SliceWatchOpener open,
                                        Backoff backoff = {});

}  // namespace parlanx::fabric::datapath
