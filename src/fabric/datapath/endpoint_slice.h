#pragma once
// The peers a Kubernetes EndpointSlice lists: one per ready pod of the node's service other
// than the node itself, each with the client settings to dial it directly.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "fabric/config/client.h"
#include "fabric/datapath/peer_sync.h"

namespace parlanx::fabric::datapath {

/// The fields of a discovery.k8s.io/v1 EndpointSlice that peer discovery reads.
struct EndpointSlice {
  struct Endpoint {
    std::vector<std::string> addresses;
    std::optional<bool> ready;  // conditions.ready; absent counts as ready
    bool has_target_ref = false;
    std::optional<std::string> target_kind;
    std::optional<std::string> target_name;
  };
  std::optional<std::string> name;
  /// ports[].port; an entry without a number holds nullopt. Absent list: nullopt.
  std::optional<std::vector<std::optional<std::int64_t>>> ports;
  std::vector<Endpoint> endpoints;
};

/// endpoint_slice_from_json reads the fields above from an EndpointSlice object; nullopt when
/// the object is not one (not an object, or a field of the wrong type).
std::optional<EndpointSlice> endpoint_slice_from_json(const nlohmann::json& object);

/// How discovered pods are dialled.
struct PeerAddressing {
  std::uint16_t port = 0;
  std::string local_id;
  /// The node's client settings for its peers (TLS, CA, credentials). With one, a peer is
  /// dialled with a copy of it, over https unless its TLS is switched off; without one, with
  /// the default settings over http.
  std::optional<config::ClientConfig> client_template;
};

/// peer_endpoint: "{scheme}://{address}:{port}", an IPv6 address in brackets.
std::string peer_endpoint(std::string_view scheme, std::string_view address, std::uint16_t port);

/// peers_from_endpoint_slice: the slice's peers by pod name (empty, with a warning, when the
/// slice does not expose the port). A later endpoint of the same pod replaces an earlier one.
std::map<std::string, DiscoveredPeer> peers_from_endpoint_slice(const EndpointSlice& slice,
                                                                const PeerAddressing& addressing);

}  // namespace parlanx::fabric::datapath
