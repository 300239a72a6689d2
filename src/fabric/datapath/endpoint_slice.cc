/*
 * Turns the JSON of a Kubernetes EndpointSlice into client settings for dialling the other pods it
 * lists, keeping no state between calls. endpoint_slice_from_json copies the fields into a plain
 * struct and rejects the whole object on the first wrong type it meets. peers_from_endpoint_slice
 * then applies the selection rules to that struct, and peer_endpoint forms the URL of each peer it
 * keeps.
 */
#include "fabric/datapath/endpoint_slice.h"

#include "common/json/document.h"
#include "log/log.h"

namespace parlanx::fabric::datapath {

namespace {

constexpr std::string_view kSliceTarget = "kova_datapath::peer_discovery::kubernetes";

// Reads an optional string member; false when it is there with another type.
bool opt_string(const nlohmann::json& o, const char* key, std::optional<std::string>& out) {
  // An absent member and an explicit null are treated alike: both succeed and leave `out` as it
  // was.
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::optional<EndpointSlice> endpoint_slice_from_json(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  EndpointSlice slice;
  if (auto meta = object.find("metadata"); meta != object.end() && !meta->is_null()) {
    if (!meta->is_object() || !opt_string(*meta, "name", slice.name)) return std::nullopt;
  }
  if (auto ports = object.find("ports"); ports != object.end() && !ports->is_null()) {
    if (!ports->is_array()) return std::nullopt;
    // An empty array gives an engaged but empty list, while an absent or null one stays nullopt;
    // peers_from_endpoint_slice finds no exposed port in either case.
    slice.ports.emplace();
    for (const auto& p : *ports) {
      if (!p.is_object()) return std::nullopt;
      auto n = p.find("port");
      if (n == p.end() || n->is_null()) {
        slice.ports->push_back(std::nullopt);
      } else if (n->is_number_integer()) {
        // Only JSON integers pass: 8080.0 or "8080" rejects the whole object. The range is not
        // checked here.
        slice.ports->push_back(n->get<std::int64_t>());
      } else {
        return std::nullopt;
      }
    }
  }
  if (auto eps = object.find("endpoints"); eps != object.end() && !eps->is_null()) {
    if (!eps->is_array()) return std::nullopt;
    for (const auto& e : *eps) {
      if (!e.is_object()) return std::nullopt;
      EndpointSlice::Endpoint ep;
      if (auto a = e.find("addresses"); a != e.end() && !a->is_null()) {
        if (!a->is_array()) return std::nullopt;
        for (const auto& s : *a) {
          if (!s.is_string()) return std::nullopt;
          ep.addresses.push_back(s.get<std::string>());
        }
      }
      if (auto c = e.find("conditions"); c != e.end() && !c->is_null()) {
        if (!c->is_object()) return std::nullopt;
        if (auto r = c->find("ready"); r != c->end() && !r->is_null()) {
          if (!r->is_boolean()) return std::nullopt;
          ep.ready = r->get<bool>();
        }
      }
      if (auto t = e.find("targetRef"); t != e.end() && !t->is_null()) {
        if (!t->is_object()) return std::nullopt;
        ep.has_target_ref = true;
        if (!opt_string(*t, "kind", ep.target_kind) || !opt_string(*t, "name", ep.target_name))
          return std::nullopt;
      }
      slice.endpoints.push_back(std::move(ep));
    }
  }
  return slice;
}

std::string peer_endpoint(std::string_view scheme, std::string_view address, std::uint16_t port) {
  const bool v6 = address.find(':') != std::string_view::npos && !address.starts_with('[');
  std::string out(scheme);
  out += "://";
  if (v6) out += '[';
  out += address;
  if (v6) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

std::map<std::string, DiscoveredPeer> peers_from_endpoint_slice(const EndpointSlice& slice,
                                                                const PeerAddressing& addressing) {
  std::map<std::string, DiscoveredPeer> out;
  bool exposed = false;
  // The comparison is made in 64 bits, so a listed 73616 (8080 + 65536) does not match a
  // configured 8080.
  if (slice.ports)
    for (const auto& p : *slice.ports) exposed = exposed || (p && *p == addressing.port);
  if (!exposed) {
    log::warn(kSliceTarget, "EndpointSlice does not expose the configured port, skipping",
              {{"slice", slice.name.value_or("<unknown>")}, {"expected_port", addressing.port}});
    return out;
  }
  for (const auto& ep : slice.endpoints) {
    if (ep.ready && !*ep.ready) continue;
    if (!ep.has_target_ref || ep.target_kind != "Pod" || !ep.target_name) continue;
    const std::string& pod = *ep.target_name;
    // The node recognises itself by pod name, so local_id has to equal that name for the node to
    // be left out.
    if (pod == addressing.local_id || ep.addresses.empty()) continue;
    config::ClientConfig cfg = addressing.client_template.value_or(config::ClientConfig{});
    // Without a template the scheme is http, whatever the default settings say about TLS.
    const bool tls = addressing.client_template && !cfg.tls_setting.insecure;
    cfg.endpoint = peer_endpoint(tls ? "https" : "http", ep.addresses.front(), addressing.port);
    // The dialling side comes first: "a" dialling "b" uses "a:b", and the reverse link "b:a".
    cfg.link_id = addressing.local_id + ":" + pod;
    cfg.connection_type = ConnType::Peer;
    out.insert_or_assign(pod, DiscoveredPeer{pod, std::move(cfg)});
  }
  return out;
}

}  // namespace parlanx::fabric::datapath
