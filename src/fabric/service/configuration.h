#pragma once
// ServiceConfiguration: the settings one fabric service is created from: its node identity, the
// shared secret its controller authenticates with, the data-plane servers and clients, the
// controller's servers and control planes, and peer discovery.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fabric/config/client.h"
#include "fabric/controller/controller.h"
#include "fabric/datapath/message_processor.h"
#include "fabric/datapath/peer_sync.h"
#include "fabric/transport/server.h"

namespace parlanx::fabric::service {

/// The service's authentication towards its control planes: a shared secret, with an identity
/// that the controller always replaces by "{domain_name}/{node_id}".
struct SharedSecretAuth {
  std::string secret;
  std::optional<std::string> id;
};

/// The data-plane section: the servers `run` starts, the clients it connects, a second list of
/// clients that is only copied, the post-quantum rule every entry takes, and the most
/// subscriptions a peer's link may hold where the transport did not verify the peer's node (a
/// clear-text peer is trusted to that bound; a verified one is not bounded).
struct DataplaneSection {
  std::vector<transport::ServerConfig> servers;
  std::vector<config::ClientConfig> clients;
  std::vector<config::ClientConfig> base_clients;
  bool enforce_pqc = false;
  std::size_t max_subscriptions_per_unverified_peer =
      datapath::kDefaultMaxSubscriptionsPerUnverifiedPeer;
};

/// The controller section: empty (no controller) when its three lists are empty and its flag
/// is off.
struct ControllerSection {
  controller::ControllerConfig config;
  bool enforce_pqc = false;
  bool empty() const;
};

namespace discovery {
struct StaticPeers {
  std::vector<datapath::StaticPeer> peers;
};
struct Kubernetes {
  std::string namespace_name;
  std::string service_name;
  std::uint16_t port = 0;
};
}  // namespace discovery
using PeerDiscoveryConfig = std::variant<discovery::StaticPeers, discovery::Kubernetes>;

struct ServiceConfiguration {
  std::string node_id;
  /// The second identity text: copied, read by nothing here.
  std::string group_name;
  /// The node's deployment name (peer links of another deployment are refused).
  std::optional<std::string> domain_name;
  std::optional<SharedSecretAuth> auth;
  DataplaneSection dataplane;
  ControllerSection controller;
  std::optional<PeerDiscoveryConfig> peer_discovery;

  /// default_config: node_id "node-{random v4 UUID}" (41 characters), the same text as the
  /// second identity, everything else empty or absent.
  static ServiceConfiguration default_config();
};

}  // namespace parlanx::fabric::service
