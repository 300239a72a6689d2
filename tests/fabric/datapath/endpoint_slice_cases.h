/*
 * Builds EndpointSlice JSON, pairs each object with the peers it should yield written as one
 * string, and checks a converted slice against that pair. The caller takes the cases from
 * slice_cases, turns each case's JSON into an EndpointSlice and hands both to check_slice_case,
 * which runs the conversion itself. No state is kept between calls.
 */
#pragma once
// EndpointSlice objects for the peer discovery tests, and the table of what peers a slice lists
// (port 7000, the local pod "self"). The unit tests read the objects directly; the interop test
// passes them through a scripted API server first.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/json/document.h"
#include "fabric/datapath/endpoint_slice.h"
#include "log/capture.h"

namespace parlanx::fabric::datapath::testing {

using Json = nlohmann::json;

// With null conditions the key is left out entirely, so the "none" endpoint of the readiness case
// tests a missing object rather than an empty one.
inline Json pod_endpoint(std::string pod, std::vector<std::string> addresses,
                         Json conditions = nullptr) {
  Json e{{"addresses", addresses}, {"targetRef", {{"kind", "Pod"}, {"name", pod}}}};
  if (!conditions.is_null()) e["conditions"] = conditions;
  return e;
}

// An empty name leaves out the metadata and null ports leave out that key; the "no ports at all"
// case uses both, and its warning must then name the slice "<unknown>".
inline Json slice_json(std::string name, Json ports, Json endpoints) {
  Json s{{"apiVersion", "discovery.k8s.io/v1"},
         {"kind", "EndpointSlice"},
         {"addressType", "IPv4"},
         {"endpoints", endpoints}};
  if (!name.empty()) s["metadata"] = {{"name", name}};
  if (!ports.is_null()) s["ports"] = ports;
  return s;
}

// The map iterates in key order, so the text is sorted by pod whatever the order in the slice:
// none, terminating, serving-only comes out as none, serving-only, terminating. No peers give an
// empty string.
inline std::string endpoints_of(const std::map<std::string, DiscoveredPeer>& peers) {
  std::string out;
  for (const auto& [pod, p] : peers)
    out += (out.empty() ? "" : " ") + pod + "=" + p.config.endpoint;
  return out;
}

struct SliceCase {
  const char* name;
  Json slice;
  std::string want;  // pod=endpoint, by pod name
  // Tells apart two reasons for an empty `want`: a port mismatch warns, while endpoints skipped
  // one by one, as in "references", do not.
  bool warned;       // "does not expose the configured port"
};

// Lists of one endpoint are spelled Json::array because nlohmann may take a single braced value as
// a copy of it, not as an array around it.
inline std::vector<SliceCase> slice_cases() {
  // The braces make an array holding one object, [{"port": 7000}].
  const Json web{{{"port", 7000}}};
  return {
      {"port entry without a number",
       slice_json("s", Json{{{"name", "kova"}}}, Json::array({pod_endpoint("p", {"10.0.0.1"})})),
       "", true},
      {"another port",
       slice_json("s", Json{{{"port", 7001}}}, Json::array({pod_endpoint("p", {"10.0.0.1"})})), "",
       true},
      {"no ports at all", slice_json("", nullptr, Json::array({pod_endpoint("p", {"10.0.0.1"})})),
       "", true},
      {"right number, other name and protocol",
       slice_json("s", Json{{{"name", "x"}, {"protocol", "UDP"}, {"port", 7000}}},
                  Json::array({pod_endpoint("p", {"10.0.0.1"})})),
       "p=http://10.0.0.1:7000", false},
      {"readiness",
       slice_json(
           "s", web,
           {pod_endpoint("none", {"10.0.0.1"}),
            pod_endpoint("notready", {"10.0.0.2"}, {{"ready", false}}),
            pod_endpoint("terminating", {"10.0.0.3"}, {{"ready", true}, {"terminating", true}}),
            pod_endpoint("serving-only", {"10.0.0.4"}, {{"serving", false}})}),
       "none=http://10.0.0.1:7000 serving-only=http://10.0.0.4:7000 "
       "terminating=http://10.0.0.3:7000",
       false},
      {"references",
       slice_json(
           "s", web,
           {Json{{"addresses", {"10.0.0.1"}}, {"targetRef", {{"kind", "pod"}, {"name", "lower"}}}},
            Json{{"addresses", {"10.0.0.2"}}, {"targetRef", {{"kind", "Node"}, {"name", "node"}}}},
            Json{{"addresses", {"10.0.0.3"}}, {"targetRef", {{"kind", "Pod"}}}},
            Json{{"addresses", {"10.0.0.4"}}}, pod_endpoint("noaddr", {})}),
       "", false},
      {"the node itself",
       slice_json("s", web,
                  {pod_endpoint("self", {"10.0.0.1"}), pod_endpoint("other", {"10.0.0.2"})}),
       "other=http://10.0.0.2:7000", false},
      {"first address, later endpoint of a pod wins",
       slice_json("s", web,
                  {pod_endpoint("p", {"10.0.0.1", "10.0.0.9"}), pod_endpoint("q", {"10.0.0.5"}),
                   pod_endpoint("q", {"10.0.0.6"})}),
       "p=http://10.0.0.1:7000 q=http://10.0.0.6:7000", false},
      // Mend: an IPv6 address is written in brackets.
      {"IPv6", slice_json("s", web, Json::array({pod_endpoint("v6", {"fd00::1"})})),
       "v6=http://[fd00::1]:7000", false},
  };
}

/// check_slice_case converts `slice` (the case's object, as read back) and checks the peers
/// and the warning against the case.
inline void check_slice_case(const SliceCase& c, const EndpointSlice& slice) {
  // Must exist before the conversion runs, or the warning would be missed.
  log::ScopedCapture cap;
  // The port and "self" have to agree with the table's slices and expected strings.
  auto peers = peers_from_endpoint_slice(slice, PeerAddressing{7000, "self", std::nullopt});
  EXPECT_EQ(endpoints_of(peers), c.want);
  auto warn = cap.find("EndpointSlice does not expose the configured port, skipping");
  // A mismatch returns from this function only, skipping the checks below; the caller goes on.
  ASSERT_EQ(warn.has_value(), c.warned);
  if (warn) {
    EXPECT_EQ(warn->level, log::Level::Warn);
    EXPECT_EQ(warn->field("slice"), slice.name.value_or("<unknown>"));
    EXPECT_EQ(warn->field("expected_port"), "7000");
  }
  for (const auto& [pod, p] : peers) {
    EXPECT_EQ(p.peer_id, pod);
    EXPECT_EQ(p.config.link_id, "self:" + pod) << "the reverse direction reads " << pod << ":self";
    EXPECT_EQ(p.config.connection_type, ConnType::Peer);
  }
}

}  // namespace parlanx::fabric::datapath::testing
